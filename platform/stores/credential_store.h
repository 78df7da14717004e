// SPDX-License-Identifier: Apache-2.0
// Per-user store of saved credentials (target name -> user name and secret).
//
// One file, "credentials", inside the folder "velkor" of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config). The folder is
// mode 0700 and the file 0600, both owned by the user; a store whose
// permissions are wider, or that is not ours, is refused and never read.
// Every deliverable that keeps credentials uses this one format. Each entry
// carries a checksum and the file an end line (the first form, without
// them, is still read); a store that fails either is refused whole.
//
// Secrets pass through buffers that are wiped before they are released.
#ifndef PLATFORM_CREDENTIAL_STORE_H
#define PLATFORM_CREDENTIAL_STORE_H

#include <cstddef>
#include <string>
#include <vector>

namespace vq::platform {

// Limits of one entry. The secret limit is counted in UTF-16 code units, as
// the stored text is measured by the programs that share these entries.
inline constexpr size_t kCredMaxTargetLen = 32767;
inline constexpr size_t kCredMaxUserLen = 513;
inline constexpr size_t kCredMaxSecretUnits = 2560;

enum class CredStatus {
  kOk = 0,
  kNotFound,        // no entry for the target (or no store at all)
  kInvalidArgument, // empty target, over-long field, secret not valid UTF-8
  kUnsafeStore,     // folder or file not private to the user, or not a plain file
  kCorruptStore,    // not in the store format, cut short, damaged, or two entries for one target
  kIoError,         // the file or folder could not be read or written
};

// std::vector whose storage is wiped before it is freed.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n);
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};
using SecretBytes = std::vector<char, WipingAllocator<char>>;

void SecureWipe(void* p, size_t n);

template <typename T>
void WipingAllocator<T>::deallocate(T* p, size_t n) {
  SecureWipe(p, n * sizeof(T));
  ::operator delete(p);
}

struct StoredCredential {
  std::string user;
  SecretBytes secret;
};

// Path of the store file ("" when no configuration folder can be found).
std::string CredentialStorePath();

// Reads the entry of `target`. `error` (optional) receives a message for
// any status other than kOk and kNotFound; it never contains a secret.
CredStatus CredStoreRead(const std::string& target, StoredCredential* out, std::string* error = nullptr);

// Writes or replaces the entry of `target`, creating the folder (0700) and
// the file (0600) when they do not exist.
CredStatus CredStoreWrite(const std::string& target, const std::string& user, const char* secret,
                          size_t secret_len, std::string* error = nullptr);

// Removes the entry of `target`; kNotFound when there is none.
CredStatus CredStoreDelete(const std::string& target, std::string* error = nullptr);

// Removes the store file when it holds no entry (kOk, also when there is
// no file): for an operation that made the store and took its entries back.
CredStatus CredStoreRemoveIfEmpty(std::string* error = nullptr);

const char* CredStatusText(CredStatus status);

}  // namespace vq::platform

#endif  // PLATFORM_CREDENTIAL_STORE_H
