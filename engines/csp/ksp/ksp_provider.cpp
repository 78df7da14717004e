// SPDX-License-Identifier: Apache-2.0
// ksp_provider.cpp - the provider handle, the function table CNG takes and
// the one-time start of the provider (and of its log).
#include "ksp/ksp_provider.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ksp/ksp_helper.h"
#include "ksp/ksp_ops.h"
#include "wrapper/velkor_client.h"
#include "vq_refused_passwords.h"
#include "vq_secure.h"
#include "win_sync.h"

// The key slots live in ksp_key.cpp.
SECURITY_STATUS VQCngKspOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD);
// Declared at global scope because the table below sits in an unnamed namespace; declared in
// there, these names would mean other functions without a definition.
SECURITY_STATUS VQCngKspCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD);
SECURITY_STATUS VQCngKspGetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
SECURITY_STATUS VQCngKspSetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD);
SECURITY_STATUS VQCngKspFinalizeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
SECURITY_STATUS VQCngKspDeleteKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
SECURITY_STATUS VQCngKspFreeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE);
SECURITY_STATUS VQCngKspFreeBuffer(void*);

namespace {

// Filled by position, so the order must follow the structure CNG defines, after the interface
// version 1.0. The compiler does not catch every mix-up: FinalizeKey and DeleteKey have the same
// signature, and swapping them would still build.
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

// Process-wide, so in the lock list: a fork while another thread starts the
// provider must not leave the child's first open waiting on it.
vq::platform::CriticalSection& cng_init_lock() {
  // Built on the first call, which ksp_process_attach makes at load time.
  static vq::platform::CriticalSection cs("CNG provider start-up", vq::platform::fork_order::kCngInit,
                                          vq::platform::AcrossFork::kHeldAcrossFork);
  return cs;
}
// Read and written under the start-up lock, like the two flags below. Unlike them it is not
// cleared by ResetCNGLogForTest, so DInitialize runs once per process.
bool g_cng_initialized = false;
bool g_cng_log_open = false;
// The settings and the library's version head the log once per set-up.
bool g_cng_info_logged = false;

// The start-up lock and the log sink exist before any entry point can run:
// the sink's lock joins the lock list when it is made, which must not
// happen under the start-up lock (a fork in between would wait on both).
__attribute__((constructor)) static void ksp_process_attach() {
  // Called only so that the lock object gets constructed; nothing is locked here.
  cng_init_lock();
  CNGLogFileSink();
}

// Needs a local kFunc in the calling function. At least one argument must follow the format, so
// calls with nothing to add pass "%s" and "".
#define KSP_ERROR(pos, rv, msg, ...) \
  LogCNG(Logger::kError, kFunc, kKspSource, __LINE__, msg, nullptr, pos, rv, true, __VA_ARGS__)

// Under the start-up lock.
void open_cng_log_locked(const CConfigBag& config) {
  // Once opened, the log keeps its sink and level, and later settings do not alter it. A disabled
  // level returns below without setting the flag, so a later call looks at the level again.
  if (g_cng_log_open) return;
  const Logger::Level level = CSPLogLevel2LoggerLevel(config.GetDebugLevel());
  if (level == Logger::kDisabled) return;
  VQFileLog& sink = CNGLogFileSink();
  if (config.IsStdoutLog()) {
    sink.InitStdout(true);
  } else {
    // Receives the reason when the log folder cannot be made. That reason is reported in place of
    // errno, which would only describe the failed open that follows from it.
    std::string why;
    const bool folder = make_default_log_folder(config, &why);
    sink.Init(GenCNGFileName(config.GetLogFile()).c_str(), true);
    // Opened now, so that a log asked for that cannot be written is said.
    errno = 0;
    // errno was cleared above, so a value left by an earlier call is not reported. If the open
    // fails without setting errno, EIO stands in, since strerror(0) would describe a success.
    if (!sink.Open()) tell_log_not_opened(sink.GenLogFileName(), folder ? std::strerror(errno != 0 ? errno : EIO) : why);
  }
  CNGLogger().Init(&sink, level);
  // Set even when the file could not be opened, so the user is told once and not at each provider
  // open.
  g_cng_log_open = true;
}

// Logs the end of an entry point, at debug level for 0 and at error level otherwise, and hands the
// status back so callers can return the call itself.
SECURITY_STATUS exit_with(const char* func, SECURITY_STATUS rv) {
  LogCNG(rv == 0 ? Logger::kDebug : Logger::kError, func, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv,
         true, "%s", "");
  return rv;
}

}  // namespace

extern "C" {

// The entry point CNG looks up by name, hence the C linkage. It hands out the address of the one
// static table, which callers share and must not free. Name and flags are only logged, and the
// provider is not started here: that waits for VQCngKspOpenProvider.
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

}  // extern "C"

// Tests the machine bit alone, so the silent flag or others set beside it do not change the
// result.
ConfigLocation KspFlags2ConfigLocation(DWORD flags) {
  return (flags & NCRYPT_MACHINE_KEY_FLAG) != 0 ? kLocalMachine : kCurrentUser;
}

// Turns a CNG handle, which is the record's address, back into the record, or gives null if it is
// not one of ours. The fields are read through the handle, so a non-null value must point to
// readable memory.
KSP_PROVIDER* CheckKspProvHandle(NCRYPT_PROV_HANDLE provider) {
  auto* record = reinterpret_cast<KSP_PROVIDER*>(provider);
  // The length is compared with "less than" because cbLength also counts the name stored behind
  // the structure. Null is tested first, before the fields are touched.
  if (record == nullptr || record->cbLength < sizeof(KSP_PROVIDER) || record->dwMagic != kKspProviderMagic)
    return nullptr;
  return record;
}

// Runs at each provider open and does only what is still undone: load the settings, open the log,
// start the library, write the log's head. The start-up lock is held throughout, so two threads
// opening at once cannot start the library twice.
bool InitializeCNG() {
  vq::platform::CriticalSection& cs = cng_init_lock();
  cs.Enter();
  CConfigBag& config = CConfigBag::GetInstance(kCurrentUser);
  config.disable_autosave();
  // A file written after the first look is found at a later open.
  if (!config.IsLoaded()) config.refresh();
  if (!config.IsLoaded()) {
    // The lock is released by hand, so each way out of this function needs its own Leave. No flag
    // has been set yet, and the next open tries again from the start.
    cs.Leave();
    vq::platform::SetLastError(NTE_FAIL);
    return false;
  }
  // Before DInitialize and the two info calls, so that the log is there to take what they write.
  open_cng_log_locked(config);
  if (!g_cng_initialized) {
    DInitialize(0);
    g_cng_initialized = true;
  }
  // Kept apart from g_cng_initialized so that the head can be written again after a log reset
  // without starting the library a second time.
  if (!g_cng_info_logged) {
    LogCBagInfo(config);
    LogCNGInfo();
    g_cng_info_logged = true;
  }
  cs.Leave();
  return true;
}

// Opens the log without starting the library or writing the head, which is left to InitializeCNG.
// Missing settings are not an error here: the log is then set up from whatever the configuration
// object returns.
void OpenCNGLog() {
  vq::platform::CriticalSection& cs = cng_init_lock();
  cs.Enter();
  // Releases the lock on return and also when something below throws.
  struct Leave {
    vq::platform::CriticalSection& cs;
    ~Leave() { cs.Leave(); }
  } leave{cs};
  CConfigBag& config = CConfigBag::GetInstance(kCurrentUser);
  // A file written after the first look is found here too.
  if (!config.IsLoaded()) config.refresh();
  open_cng_log_locked(config);
}

// The logger is disabled before its sink is closed, so it does not go on writing to a closed file.
// With both flags cleared, the next open sets up the log and writes its head again.
void ResetCNGLogForTest() {
  vq::platform::CriticalSection& cs = cng_init_lock();
  cs.Enter();
  CNGLogger().Init(&CNGLogFileSink(), Logger::kDisabled);
  CNGLogFileSink().Close();
  g_cng_log_open = false;
  g_cng_info_logged = false;
  cs.Leave();
}

// Fills the login record from the settings and returns false if host, user or password does not
// fit. The lengths are checked before the first copy, so a refused record stays all zero and is
// never half filled.
bool KspAuthRecord(const CConfigBag& config, AUTH_PWD_EX* record) {
  std::memset(record, 0, sizeof(*record));
  const char* host = config.GetHost();
  const char* user = config.GetUserId();
  const char* pwd = config.GetPwd();
  // The comparison is "greater or equal" because a byte must remain for the terminator. The copies
  // below leave the terminator out and rely on the memset above.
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

// The client must have been built from this same record, because the record is used here only as
// the key for remembering refused logins. A remembered refusal is returned without contacting the
// HSM.
int ConnectWithRecord(VelkorClient* client, const AUTH_PWD_EX& record) {
  // The length is bounded by the field, so a text without a terminator is not read past its end.
  const std::string_view address(record.szAddr, strnlen(record.szAddr, sizeof(record.szAddr)));
  const std::string_view user(record.szUserId, strnlen(record.szUserId, sizeof(record.szUserId)));
  const std::string_view password(record.szPassword, strnlen(record.szPassword, sizeof(record.szPassword)));
  // A configured password the HSM refused (changed on the HSM since) is not
  // presented again: every operation would be one more refused login
  // toward blocking the user.
  if (const int refused = vq::RefusedLoginCode(address, user, password); refused != 0) return refused;
  const int rv = client->Connect();
  // Reported after each real attempt, whatever the result; without this a refusal would not be
  // known at the next call.
  vq::NoteLoginAnswer(address, user, password, rv);
  return rv;
}

// Tests the settings by making one real connection and dropping it again. The provider handle does
// not keep this client, so success says only that the HSM answered at that moment.
SECURITY_STATUS IsHSMAvailable(ConfigLocation location) {
  static const char* kFunc = "IsHSMAvailable";
  CConfigBag& config = CConfigBag::GetInstance(location);
  AUTH_PWD_EX record;
  // Stays in place when the record cannot be filled, so settings that are too long take the
  // failure path without a connection attempt.
  int rv = D_INVALID_PARAM;
  if (KspAuthRecord(config, &record)) {
    // Limited to this block, so the client that was given the record's address is gone before the
    // record is wiped.
    VelkorClient client(AUTH_TYPE_USER_PWD_EX, reinterpret_cast<const BYTE*>(&record), sizeof(record),
                        ENCRYPTED_CONN);
    rv = ConnectWithRecord(&client, record);
  }
  // Runs on success and failure alike, as the record holds the password in the clear. A plain
  // memset of a local that is not read again could be dropped by the compiler.
  vq::SecureZero(&record, sizeof(record));
  if (rv != D_SUCCESS) {
    // Passing a null pointer to "%s" is undefined, so null and empty settings are logged as the
    // word NULL.
    auto text = [](const char* s) { return s != nullptr && s[0] != '\0' ? s : "NULL"; };
    KSP_ERROR(Logger::kMid, kNteStatus(NTE_INTERNAL_ERROR), "Failed to connect o HSM.",
              "hsm_address=\"%s\" user_id=\"%s\"", text(config.GetHost()), text(config.GetUserId()));
    return kNteStatus(NTE_INTERNAL_ERROR);
  }
  return 0;
}

// Allocates the record and the name as one block, so a single KSPFree releases both. name must not
// be null, and name_size is in bytes with the terminator included: "Box" takes (3 + 1) * 2 = 8.
// The handle is written only on success.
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
  // The whole block including the name, which is what CheckKspProvHandle measures against the bare
  // structure.
  record->cbLength = static_cast<DWORD>(size);
  record->dwMagic = kKspProviderMagic;
  record->dwFlags = 0;
  // Points just behind the structure, into the same block, so it must not be freed by itself.
  record->pszName = reinterpret_cast<LPWSTR>(record + 1);
  std::memcpy(record->pszName, name, name_size);
  record->bIsVSProvider = false;
  *provider = reinterpret_cast<NCRYPT_PROV_HANDLE>(record);
  return 0;
}

// The start comes first so that the log is open for the messages that follow. Arguments are
// checked before the HSM is contacted, and the handle is made last, so a failure at an earlier
// step leaves nothing to free and the caller's handle untouched.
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
  // A name of 32766 characters gives 65534 bytes and passes; one more gives 65536 and is refused.
  // The limit also keeps the later cast to DWORD exact.
  if (name_size >= 65536) {
    KSP_ERROR(Logger::kEnd, kNteStatus(NTE_INVALID_PARAMETER), "Provider name too long.", "name_size=%lu",
              static_cast<unsigned long>(name_size));
    return kNteStatus(NTE_INVALID_PARAMETER);
  }
  // The current user's settings are used whatever the flags say.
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

// The handle is checked before the free, so null or a block without the provider's magic is
// refused. No connection has to be closed, as the record holds none.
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

// No provider property is offered. The arguments are logged but not checked, so even a bad handle
// gets NTE_NOT_SUPPORTED, and neither output nor result is written.
SECURITY_STATUS VQCngKspGetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE output,
                                            DWORD output_len, DWORD* result, DWORD flags) {
  static const char* kFunc = "VQCngKspGetProviderProperty";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p property=\"%s\" output=%p output_len=%lu result=%p flags=0x%08x",
            reinterpret_cast<void*>(provider), WideForLog(property).c_str(), static_cast<void*>(output),
            static_cast<unsigned long>(output_len), static_cast<void*>(result), flags);
  return exit_with(kFunc, kNteStatus(NTE_NOT_SUPPORTED));
}

// The counterpart for setting: the input is logged by address and length only, its content is not
// read, and the call is refused.
SECURITY_STATUS VQCngKspSetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE input,
                                            DWORD input_len, DWORD flags) {
  static const char* kFunc = "VQCngKspSetProviderProperty";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p property=\"%s\" input=%p input_len=%lu flags=0x%08x",
            reinterpret_cast<void*>(provider), WideForLog(property).c_str(), static_cast<void*>(input),
            static_cast<unsigned long>(input_len), flags);
  return exit_with(kFunc, kNteStatus(NTE_NOT_SUPPORTED));
}
