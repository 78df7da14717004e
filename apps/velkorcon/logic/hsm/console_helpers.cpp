// SPDX-License-Identifier: Apache-2.0
#include "hsm/console_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <utility>
#include <vector>

#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/catalogue.h"
#include "stores/settings_store.h"
#include "hsm/user_interaction.h"
#include "velkor.h"

namespace velkorcon {
namespace {

// Answers small questions for the console's pages, some by asking the HSM and some from the local
// system. The functions that ask the HSM open a session held by a ScopedHsmSession and send their
// requests through RunHsmCall; on failure they give a fallback value, an empty string or the
// failing code. The digest functions share DigestSteps, which opens the session and runs HashSteps
// as one piece of work, and differ in how they report a failure. The catalog test starts from the
// program's own path.
constexpr const char* kCatalogFile = "/pt_BR/VelkorCon.mo";

// Destroys the hash on whichever return HashSteps takes. A handle still null means none was
// created.
struct HashOwner {
  HHASHCTX handle = nullptr;
  ~HashOwner() {
    if (handle != nullptr) DDestroyHash(&handle);
  }
};

// Frees with DFree what DAlloc gave, so memory from another allocator must not be put here.
struct LibraryBuffer {
  BYTE* data = nullptr;
  ~LibraryBuffer() { DFree(data); }
};

}  // namespace

void TelemetryStatusText(std::string* text, bool activated) {
  if (text == nullptr) return;
  text->append(activated ? Tr("Telemetry activated.") : Tr("Telemetry not activated."));
}

uint32_t GetStoredUserAcl() {
  ScopedHsmSession session;
  if (OpenStoredSession(false, session.out()) != D_SUCCESS) return 1;
  std::string stored_user;
  vq::SecureString password;
  // Starts at 1 so that a credential that cannot be loaded gives the same answer as a session that
  // cannot be opened.
  DWORD mask = 1;
  if (LoadSecret(kHsmUserTarget, &stored_user, &password)) {
    std::string user = SplitStoredUser(stored_user).user;
    if (RunHsmCall([&] { return DGetUserAcl(session.get(), user.data(), &mask); }) != D_SUCCESS) {
      Ui().ShowMessage(Tr("Error getting user permissons."), Tr("Error"), MessageKind::kError);
    }
  }
  return mask;
}

std::string GetLastHsmSerial(int* result) {
  int ignored = D_SUCCESS;
  // Pointing at a local lets the code below store its result without testing for null each time.
  if (result == nullptr) result = &ignored;
  ScopedHsmSession session;
  if ((*result = OpenAnonymousSession(GetLastIp(), session.out())) != D_SUCCESS) return std::string();
  HP11ATTRCTX info = nullptr;
  if ((*result = RunHsmCall([&] { return DGetHSMP11Info(session.get(), &info, 0); })) != D_SUCCESS) {
    return std::string();
  }
  std::vector<char> buffer(4096, '\0');
  // One byte less than the buffer is offered, 4095 of 4096, so the last zero stays and ends the
  // text.
  DWORD length = static_cast<DWORD>(buffer.size() - 1);
  const bool ok = ReadP11InfoAttr(info, kP11InfoSerial, buffer.data(), &length);
  // Released before the outcome is looked at, so the failing path frees it too.
  DDestroyHSMP11Info(&info, 0);
  if (!ok) {
    *result = D_INVALID_RESPONSE;
    return std::string();
  }
  return std::string(buffer.data());
}

namespace {

// The digest's steps; `opened` tells whether a session was had.
int HashSteps(HSESSIONCTX session, const std::string& text, std::string* digest);

// Returns the first failing code. With opened still false the failure came from opening the
// session, which is how HsmDigest knows when to show its message.
int DigestSteps(const std::string& text, std::string* digest, bool* opened) {
  *opened = false;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  *opened = true;
  // Every step asks the HSM: off the window's thread.
  return RunHsmCall([&] { return HashSteps(session.get(), text, digest); });
}

int HashSteps(HSESSIONCTX session, const std::string& text, std::string* digest) {
  HashOwner hash;
  if (const int rv = DCreateHash(session, ALG_SHA2_256, nullptr, 0, &hash.handle); rv != D_SUCCESS) return rv;
  std::vector<BYTE> bytes(text.begin(), text.end());
  if (const int rv = DHashData(hash.handle, bytes.data(), static_cast<DWORD>(bytes.size()), 0); rv != D_SUCCESS) {
    return rv;
  }
  DWORD size = 0;
  DWORD size_len = sizeof(size);
  // The size is asked first to allocate the value. A size of 0 reported as success is turned into
  // an error, so an empty digest does not pass for a result.
  if (const int rv = DGetHashParam(hash.handle, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&size), &size_len, 0);
      rv != D_SUCCESS || size == 0) {
    return rv != D_SUCCESS ? rv : D_ERR_UNKNOWN;
  }
  LibraryBuffer value;
  value.data = static_cast<BYTE*>(DAlloc(size));
  if (value.data == nullptr) return D_MEMORY_ALLOC;
  DWORD value_len = size;
  if (const int rv = DGetHashParam(hash.handle, DHP_HASH_VALUE, value.data, &value_len, 0); rv != D_SUCCESS) {
    return rv;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Bounded by both lengths, so a longer reported length cannot lead past the allocation. The high
  // half of a byte goes first: 0x3F gives "3f".
  for (DWORD i = 0; i < value_len && i < size; ++i) {
    digest->push_back(kHex[value.data[i] >> 4]);
    digest->push_back(kHex[value.data[i] & 0x0F]);
  }
  return D_SUCCESS;
}

}  // namespace

bool HsmDigest(const std::string& text, std::string* digest) {
  if (digest == nullptr) return false;
  bool opened = false;
  if (DigestSteps(text, digest, &opened) == D_SUCCESS) return true;
  // Digits written before a failure are dropped. A failure after the session opened gives false
  // without a message.
  digest->clear();
  if (!opened) Ui().ShowMessage(Tr("Could not connect to HSM."), Tr("ERROR"), MessageKind::kInfo);
  return false;
}

int HsmDigestQuiet(const std::string& text, std::string* digest) {
  if (digest == nullptr) return D_INVALID_PARAM;
  bool opened = false;
  const int rv = DigestSteps(text, digest, &opened);
  if (rv != D_SUCCESS) digest->clear();
  return rv;
}

std::string HsmDigestHex(const std::string& text) {
  std::string digest;
  // An empty result stands for failure; the message, if one is due, was shown by HsmDigest.
  if (!HsmDigest(text, &digest)) return std::string();
  return digest;
}

int RandomInRange(int low, int high) {
  // The distribution requires low <= high, so (5, 3) is drawn as 3 to 5.
  if (high < low) std::swap(low, high);
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> range(low, high);
  return range(engine);
}

vq::SecureString GetP11CredentialPassword() { return GetSecretPassword(kP11HsmTarget); }

std::string GetExecutablePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
  // shortened path and counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

bool HasTranslationCatalogBeside(const std::string& program_path) {
  const size_t slash = program_path.rfind('/');
  if (slash == std::string::npos) return false;
  // The folder is taken without its slash because kCatalogFile begins with one: "/bin/velkorcon"
  // gives "/bin/pt_BR/VelkorCon.mo".
  const std::string path = program_path.substr(0, slash) + kCatalogFile;
  struct stat st {};
  // A folder of that name does not count as a catalog.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasTranslationCatalog() { return HasTranslationCatalogBeside(GetExecutablePath()); }

}  // namespace velkorcon
