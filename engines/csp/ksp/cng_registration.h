// SPDX-License-Identifier: Apache-2.0
// cng_registration.h - the provider's registration with CNG, kept in a store
// of files of its own: the provider's registration record and the context
// function's list of providers. Every call opens the provider's CNG log
// first (from the user's settings, as the other entry points do), so what
// goes wrong in the store is said there.
#ifndef VORAXCSP_CNG_REGISTRATION_H
#define VORAXCSP_CNG_REGISTRATION_H

#include <sys/types.h>

#include <string>
#include <vector>

#ifndef KSP_EXPORT
#define KSP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
KSP_EXPORT bool DRegisterCNGProvider(bool overwrite);
KSP_EXPORT bool DRegisterCNGProviderOverwrite();
KSP_EXPORT bool DUnregisterCNGProvider();
KSP_EXPORT bool DIsRegisteredCNGProvider();
}

// True only when the provider is registered afterwards, found by the same
// listing IsVelkorProviderRegistered uses; a call that fails part-way takes
// back what it changed.
bool RegisterVelkorCNGProvider(bool overwrite);
// True only when the provider was registered and is no longer; a call that
// fails part-way puts back what it changed.
bool UnRegisterVelkorCNGProvider();
bool IsVelkorProviderRegistered();
// Where the CNG registrations are kept: $HSM_CNG_REGISTRY_DIR, else the
// machine configuration folder's VelkorNetworks/cng.
std::string CngRegistryDir();

// What one registration call changed in the store, in order, so that a call
// that fails part-way takes back exactly that: a folder it made while it is
// still empty; a file while it still is the one the call put there with the
// bytes it wrote (put back as it was before, or removed when it was not
// there). Whatever cannot be taken back is said in the log, with its path.
class CngStoreChanges {
 public:
  CngStoreChanges() = default;
  ~CngStoreChanges();
  CngStoreChanges(const CngStoreChanges&) = delete;
  CngStoreChanges& operator=(const CngStoreChanges&) = delete;

  void FolderMade(const std::string& path);
  // `before` is what the file held (with its mode) when it was there and
  // could be read. `held` is a descriptor of the file the call put in place,
  // owned here from now on: while it is open, no other file can take that
  // file's identity, so a file put there by anyone else is told apart.
  void FileWritten(const std::string& path, bool existed, bool before_known, const std::string& before,
                   mode_t before_mode, const std::string& written, int held);
  // Newest change first; forgets them all.
  void TakeBack(const char* where);
  bool empty() const { return changes_.empty(); }

 private:
  struct Change {
    bool folder = false;
    std::string path;
    bool existed = false;
    bool before_known = false;
    std::string before;
    mode_t before_mode = 0;
    std::string written;
    int held = -1;
  };
  void Forget();
  std::vector<Change> changes_;
};

// The store's one writer: `text` whole at `path` through a temporary file
// (the folders on the way made as needed), each change noted in `changes`.
// False with errno on failure, which is logged under `where` unless it is
// an exclusive write finding the file there (EEXIST: an answer, not a fault).
bool CngStoreWrite(const char* where, const std::string& path, const std::string& text, bool exclusive,
                   CngStoreChanges* changes);

#endif  // VORAXCSP_CNG_REGISTRATION_H
