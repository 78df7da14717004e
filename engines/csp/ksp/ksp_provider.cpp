// SPDX-License-Identifier: Apache-2.0
// ksp_provider.cpp - the provider handle, the function table CNG takes, the
// one-time start of the provider and its registration with CNG.
#include "ksp/ksp_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "app_folders.h"
#include "atomic_file.h"
#include "file_reader.h"
#include "ksp/ksp_helper.h"
#include "ksp/ksp_ops.h"
#include "wrapper/velkor_client.h"
#include "vq_secure.h"
#include "win_sync.h"

// The key slots live in ksp_key.cpp.
SECURITY_STATUS VQCngKspOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD);
SECURITY_STATUS VQCngKspCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD);
SECURITY_STATUS VQCngKspGetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
SECURITY_STATUS VQCngKspSetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD);
SECURITY_STATUS VQCngKspFinalizeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
SECURITY_STATUS VQCngKspDeleteKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
SECURITY_STATUS VQCngKspFreeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE);
SECURITY_STATUS VQCngKspFreeBuffer(void*);

namespace {

constexpr const char* kProviderName = "Velkor HSM Cryptographic Provider";
constexpr const char* kKeyStorageFunction = "KEY_STORAGE";
constexpr const char* kDefaultContext = "Default";

NCRYPT_KEY_STORAGE_FUNCTION_TABLE g_ksp_table = {
    {1, 0},
    VQCngKspOpenProvider,
    VQCngKspOpenKey,
    VQCngKspCreatePersistedKey,
    VQCngKspGetProviderProperty,
    VQCngKspGetKeyProperty,
    VQCngKspSetProviderProperty,
    VQCngKspSetKeyProperty,
    VQCngKspFinalizeKey,
    VQCngKspDeleteKey,
    VQCngKspFreeProvider,
    VQCngKspFreeKey,
    VQCngKspFreeBuffer,
    VQCngKspEncrypt,
    VQCngKspDecrypt,
    VQCngKspIsAlgSupported,
    VQCngKspEnumAlgorithms,
    VQCngKspEnumKeys,
    VQCngKspImportKey,
    VQCngKspExportKey,
    VQCngKspSignHash,
    VQCngKspVerifySignature,
    VQCngKspPromptUser,
    VQCngKspNotifyChangeKey,
    VQCngKspSecretAgreement,
    VQCngKspDeriveKey,
    VQCngKspFreeSecret,
    nullptr,  // KeyDerivation
};

vq::platform::CriticalSection& cng_init_lock() {
  static vq::platform::CriticalSection cs;
  return cs;
}
bool g_cng_initialized = false;

// The start-up lock exists before any entry point can run.
__attribute__((constructor)) static void ksp_process_attach() { cng_init_lock(); }

#define KSP_ERROR(pos, rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, nullptr, pos, rv, true, __VA_ARGS__)

SECURITY_STATUS exit_with(const char* func, SECURITY_STATUS rv) {
  LogCNG(rv == 0 ? Logger::kDebug : Logger::kError, func, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv,
         true, "%s", "");
  return rv;
}

// ---- the registration store -----------------------------------------------
// One file per provider (its registration record) and one per context
// function (the providers behind it, in priority order), written whole
// through a temporary file so a reader never sees half of one.

std::string provider_file(const std::string& name) { return CngRegistryDir() + "/providers/" + name; }

std::string function_file(DWORD iface, const char* function) {
  char folder[16];
  std::snprintf(folder, sizeof(folder), "%08x", iface);
  return CngRegistryDir() + "/contexts/" + kDefaultContext + "/" + folder + "/" + function;
}

// The store is the machine's: a folder that cannot be made or read, or a
// looping link in it, is an answer of false, never an exception (the host
// is not ours to end). Only the system's calls are used here.
bool make_folders(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_folders(folder.substr(0, slash))) return false;
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// 1 when the path is there, 0 when it is not, -1 when that cannot be told
// (a looping link, a folder that cannot be searched).
int path_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

void log_store_failure(const char* where, const std::string& path, int err) {
  LogCNG(Logger::kError, where, kKspSource, __LINE__, "Registration store not usable.", nullptr, Logger::kMid, 0, false,
         "path='%s' cause='%s'", path.c_str(), std::strerror(err));
}

bool write_whole(const std::string& path, const std::string& text, bool exclusive) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash))) {
    log_store_failure("write_whole", path.substr(0, slash), errno);
    return false;
  }
  // Registrations are read by every user's processes; without overwrite an
  // existing one stays and the call fails.
  int sync_error = 0;
  if (!vq::platform::WriteFileAtomically(path, text, 0644, exclusive, vq::platform::Links::kFollowOwn, &sync_error))
    return false;
  // The registration is in place and counts as made; that it may be gone
  // after a crash is the log's to hear (no one else is there to tell).
  if (sync_error != 0) {
    LogCNG(Logger::kError, "write_whole", kKspSource, __LINE__,
           "Registration written, but its folder could not be synced.", nullptr, Logger::kMid, 0, false,
           "path='%s' cause='%s'", path.c_str(), std::strerror(sync_error));
  }
  return true;
}

bool read_lines(const std::string& path, std::vector<std::string>* lines) {
  // A registration is a handful of short lines.
  constexpr size_t kRegistrationLimit = 64 * 1024;
  std::string text;
  if (const int err = vq::platform::ReadWholeFile(path, kRegistrationLimit, &text); err != 0) {
    log_store_failure("read_lines", path, err);
    return false;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines->push_back(line);
  return true;
}

bool register_provider(const char* name, DWORD flags) {
  char text[256];
  std::snprintf(text, sizeof(text),
                "mode=user\nimage=voraxcsp.dll\ninterface=0x%08x\ninterface_flags=0x%08x\nfunction=%s\n",
                NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, kKeyStorageFunction);
  return write_whole(provider_file(name), text, (flags & CRYPT_OVERWRITE) == 0);
}

bool add_context_function(DWORD iface, const char* function, DWORD priority) {
  const std::string path = function_file(iface, function);
  const int state = path_state(path);
  if (state != 0) return state == 1;
  char text[64];
  std::snprintf(text, sizeof(text), "priority=0x%08x\n", priority);
  return write_whole(path, text, true) || path_state(path) == 1;
}

bool add_context_function_provider(DWORD iface, const char* function, const char* provider, DWORD priority) {
  const std::string path = function_file(iface, function);
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) return false;
  const std::string entry = std::string("provider=") + provider;
  std::string text;
  bool listed = false;
  for (const std::string& line : lines) {
    listed = listed || line == entry;
    text += line + "\n";
  }
  if (listed) return true;
  // Bottom priority goes last; anything else goes in front of the list.
  if (priority == CRYPT_PRIORITY_BOTTOM) {
    text += entry + "\n";
  } else {
    text.clear();
    for (const std::string& line : lines)
      if (line.rfind("provider=", 0) != 0) text += line + "\n";
    text += entry + "\n";
    for (const std::string& line : lines)
      if (line.rfind("provider=", 0) == 0) text += line + "\n";
  }
  return write_whole(path, text, false);
}

bool remove_context_function_provider(DWORD iface, const char* function, const char* provider) {
  const std::string path = function_file(iface, function);
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) return false;
  const std::string entry = std::string("provider=") + provider;
  std::string text;
  bool found = false;
  for (const std::string& line : lines) {
    if (line == entry) {
      found = true;
      continue;
    }
    text += line + "\n";
  }
  return found && write_whole(path, text, false);
}

bool unregister_provider(const char* name) {
  // Only a registration that was there and is gone answers true.
  if (path_state(provider_file(name)) != 1) return false;
  return vq::platform::RemoveFile(provider_file(name)) == 0;
}

bool enum_registered_providers(std::vector<std::string>* names) {
  const std::string dir = CngRegistryDir() + "/providers";
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    if (errno == ENOENT) return true;
    log_store_failure("enum_registered_providers", dir, errno);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) {
        log_store_failure("enum_registered_providers", dir, errno);
        ok = false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.find(".tmp.") != std::string::npos) continue;
    // A link that loops or leads nowhere is no registration.
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names->push_back(name);
  }
  ::closedir(folder);
  return ok;
}

}  // namespace

std::string CngRegistryDir() {
  const char* dir = std::getenv("HSM_CNG_REGISTRY_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return vq::platform::MachineAppDataPath() + "/" + kCspAppFolder + "/cng";
}

bool RegisterVelkorCNGProvider(bool overwrite) {
  if (!register_provider(kProviderName, overwrite ? CRYPT_OVERWRITE : 0)) return false;
  if (!add_context_function(NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, CRYPT_PRIORITY_BOTTOM)) return false;
  return add_context_function_provider(NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, kProviderName,
                                       CRYPT_PRIORITY_BOTTOM);
}

bool UnRegisterVelkorCNGProvider() {
  if (!remove_context_function_provider(NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, kProviderName))
    return false;
  return unregister_provider(kProviderName);
}

bool IsVelkorProviderRegistered() {
  std::vector<std::string> names;
  if (!enum_registered_providers(&names)) return false;
  for (const std::string& name : names)
    if (name == kProviderName) return true;
  return false;
}

extern "C" {

SECURITY_STATUS GetKeyStorageInterface(LPCWSTR provider_name, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table,
                                       DWORD flags) {
  static const char* kFunc = "GetKeyStorageInterface";
  KSP_DEBUG(Logger::kInit, "provider_name=\"%s\" function_table=%p flags=0x%08x",
            WideForLog(provider_name).c_str(), static_cast<void*>(table), flags);
  // CNG always passes the out pointer; a null one is refused, not written.
  if (table == nullptr) return exit_with(kFunc, kNteStatus(NTE_INVALID_PARAMETER));
  *table = &g_ksp_table;
  return exit_with(kFunc, 0);
}

// No exception leaves the provider: the host gets false.
bool DRegisterCNGProvider(bool overwrite) {
  try {
    return RegisterVelkorCNGProvider(overwrite);
  } catch (...) {
    return false;
  }
}
bool DRegisterCNGProviderOverwrite() { return DRegisterCNGProvider(true); }
bool DUnregisterCNGProvider() {
  try {
    return UnRegisterVelkorCNGProvider();
  } catch (...) {
    return false;
  }
}
bool DIsRegisteredCNGProvider() {
  try {
    return IsVelkorProviderRegistered();
  } catch (...) {
    return false;
  }
}

}  // extern "C"

ConfigLocation KspFlags2ConfigLocation(DWORD flags) {
  return (flags & NCRYPT_MACHINE_KEY_FLAG) != 0 ? kLocalMachine : kCurrentUser;
}

KSP_PROVIDER* CheckKspProvHandle(NCRYPT_PROV_HANDLE provider) {
  auto* record = reinterpret_cast<KSP_PROVIDER*>(provider);
  if (record == nullptr || record->cbLength < sizeof(KSP_PROVIDER) || record->dwMagic != kKspProviderMagic)
    return nullptr;
  return record;
}

bool InitializeCNG() {
  vq::platform::CriticalSection& cs = cng_init_lock();
  cs.Enter();
  CConfigBag& config = CConfigBag::GetInstance(kCurrentUser);
  config.disable_autosave();
  // A file written after the first look is found at a later open.
  if (!config.IsLoaded()) config.refresh();
  if (!config.IsLoaded()) {
    cs.Leave();
    vq::platform::SetLastError(NTE_FAIL);
    return false;
  }
  if (!g_cng_initialized) {
    VQFileLog& sink = CNGLogFileSink();
    if (config.IsStdoutLog())
      sink.InitStdout(true);
    else
      sink.Init(GenCNGFileName(config.GetLogFile()).c_str(), true);
    CNGLogger().Init(&sink, CSPLogLevel2LoggerLevel(config.GetDebugLevel()));
    DInitialize(0);
    LogCBagInfo(config);
    g_cng_initialized = true;
    LogCNGInfo();
  }
  cs.Leave();
  return true;
}

bool KspAuthRecord(const CConfigBag& config, AUTH_PWD_EX* record) {
  std::memset(record, 0, sizeof(*record));
  const char* host = config.GetHost();
  const char* user = config.GetUserId();
  const char* pwd = config.GetPwd();
  if (std::strlen(host) >= sizeof(record->szAddr) || std::strlen(user) >= sizeof(record->szUserId) ||
      std::strlen(pwd) >= sizeof(record->szPassword))
    return false;
  std::memcpy(record->szAddr, host, std::strlen(host));
  record->nPort = config.GetPort();
  std::memcpy(record->szUserId, user, std::strlen(user));
  std::memcpy(record->szPassword, pwd, std::strlen(pwd));
  record->dwAuthType = STRONG_AUTH_NONE;
  return true;
}

SECURITY_STATUS IsHSMAvailable(ConfigLocation location) {
  static const char* kFunc = "IsHSMAvailable";
  CConfigBag& config = CConfigBag::GetInstance(location);
  AUTH_PWD_EX record;
  int rv = D_INVALID_PARAM;
  if (KspAuthRecord(config, &record)) {
    VelkorClient client(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<const BYTE*>(&record), sizeof(record),
                        ENCRYPTED_CONN);
    rv = client.Connect();
  }
  vq::SecureZero(&record, sizeof(record));
  if (rv != D_SUCCESS) {
    auto text = [](const char* s) { return s != nullptr && s[0] != '\0' ? s : "NULL"; };
    KSP_ERROR(Logger::kMid, kNteStatus(NTE_INTERNAL_ERROR), "Failed to connect o HSM.",
              "hsm_address=\"%s\" user_id=\"%s\"", text(config.GetHost()), text(config.GetUserId()));
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  return 0;
}

SECURITY_STATUS GenerateProviderHandle(LPCWSTR name, DWORD name_size, NCRYPT_PROV_HANDLE* provider) {
  static const char* kFunc = "GenerateProviderHandle";
  if (provider == nullptr) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INTERNAL_ERROR), "Invalid provider ptr. Cannot be NULL.", "%s", "");
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  const size_t size = sizeof(KSP_PROVIDER) + name_size;
  auto* record = static_cast<KSP_PROVIDER*>(KSPAlloc(size, true));
  if (record == nullptr) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_NO_MEMORY), "Could not allocate provider handle.", "size=%lu",
              static_cast<unsigned long>(size));
    return kNteStatus(NTE_NO_MEMORY);
  }
  record->cbLength = static_cast<DWORD>(size);
  record->dwMagic = kKspProviderMagic;
  record->dwFlags = 0;
  record->pszName = reinterpret_cast<LPWSTR>(record + 1);
  std::memcpy(record->pszName, name, name_size);
  record->bIsVSProvider = false;
  *provider = reinterpret_cast<NCRYPT_PROV_HANDLE>(record);
  return 0;
}

SECURITY_STATUS VQCngKspOpenProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags) {
  static const char* kFunc = "VQCngKspOpenProvider";
  if (!InitializeCNG()) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INTERNAL_ERROR), "Failed to initialize CNG.", "%s", "");
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  KSP_DEBUG(Logger::kInit, "provider=%p provider_name=\"%s\" flags=0x%08x", static_cast<void*>(provider),
            WideForLog(name).c_str(), flags);
  if (provider == nullptr) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INVALID_PARAMETER), "Provider cannot be NULL.", "%s", "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  if (name == nullptr) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INVALID_PARAMETER), "Provider name cannot be NULL.", "%s", "");
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  const size_t name_size = (WideLen(name) + 1) * sizeof(WCHAR);
  if (name_size >= 65536) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INVALID_PARAMETER), "Provider name too long.", "name_size=%lu",
              static_cast<unsigned long>(name_size));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  SECURITY_STATUS rv = IsHSMAvailable(kCurrentUser);
  if (rv != 0) {
    KSP_ERROR(Logger::kEnd, rv, "HSM is not available.", "%s", "");
    return rv;
  }
  rv = GenerateProviderHandle(name, static_cast<DWORD>(name_size), provider);
  if (rv != 0) {
    KSP_ERROR(Logger::kEnd, rv, "Could not generate provider handle.", "%s", "");
    return rv;
  }
  return exit_with(kFunc, 0);
}

SECURITY_STATUS VQCngKspFreeProvider(NCRYPT_PROV_HANDLE provider) {
  static const char* kFunc = "VQCngKspFreeProvider";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p", reinterpret_cast<void*>(provider));
  KSP_PROVIDER* record = CheckKspProvHandle(provider);
  if (record == nullptr) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INVALID_HANDLE), "Invalid provider handle.", "provider_handle=%p",
              reinterpret_cast<void*>(provider));
    return kNteStatus(NTE_INVALID_HANDLE);
  }
  KSPFree(record);
  return exit_with(kFunc, 0);
}

SECURITY_STATUS VQCngKspGetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE output,
                                            DWORD output_len, DWORD* result, DWORD flags) {
  static const char* kFunc = "VQCngKspGetProviderProperty";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p property=\"%s\" output=%p output_len=%lu result=%p flags=0x%08x",
            reinterpret_cast<void*>(provider), WideForLog(property).c_str(), static_cast<void*>(output),
            static_cast<unsigned long>(output_len), static_cast<void*>(result), flags);
  return exit_with(kFunc, kNteStatus(NTE_NOT_SUPPORTED));
}

SECURITY_STATUS VQCngKspSetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE input,
                                            DWORD input_len, DWORD flags) {
  static const char* kFunc = "VQCngKspSetProviderProperty";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p property=\"%s\" input=%p input_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(provider), WideForLog(property).c_str(), static_cast<void*>(input),
            static_cast<unsigned long>(input_len), flags);
  return exit_with(kFunc, kNteStatus(NTE_NOT_SUPPORTED));
}
