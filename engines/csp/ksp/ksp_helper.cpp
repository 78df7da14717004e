// SPDX-License-Identifier: Apache-2.0
// ksp_helper.cpp - heap, text and log helpers of the CNG key storage provider.
#include "ksp/ksp_helper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win_types.h"

namespace {

// Keeps the caller's block aligned as malloc's would be.
struct alignas(std::max_align_t) BlockHeader {
  // Payload size as the caller asked for it, header not counted. KSPReAlloc reads it to find where
  // the old bytes end, and KSPBlockSize reports it.
  size_t size;
};

// Steps back one whole header from the pointer the caller holds. The block must be non-null and
// come from KSPAlloc or KSPReAlloc; for a pointer from elsewhere the bytes in front are not a
// header.
BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

struct AlgTypeName {
  const char* pszAlgId;
  int nAlgId;
};

// Searched from the front by find_alg_name, which stops at the first matching id. The rows need
// not be sorted.
constexpr AlgTypeName kHashNames[] = {
    {"identity-func", 255}, {"md5", 1},      {"sha1", 2},      {"sha224", 7},    {"sha256", 4},   {"sha384", 5},
    {"sha512", 6},          {"sha3-224", 8}, {"sha3-256", 9}, {"sha3-384", 10}, {"sha3-512", 11}};

// Two ids appear twice: 26 is ecc_secp192r1 and ecc_x9_62_prime192v1, 30 is ecc_secp256r1 and
// ecc_x9_62_prime256v1. The first row wins, so the secp rows must stay ahead of the prime rows to
// keep the logged names as they are.
constexpr AlgTypeName kKeyAlgNames[] = {
    {"des", 1},
    {"desx", 91},
    {"3des112", 2},
    {"3des168", 3},
    {"aes128", 7},
    {"aes192", 8},
    {"aes256", 9},
    {"arc4", 10},
    {"rsa512", 4},
    {"rsa1024", 5},
    {"rsa1152", 121},
    {"rsa1408", 122},
    {"rsa1536", 131},
    {"rsa1976", 130},
    {"rsa1984", 123},
    {"rsa2048", 6},
    {"rsa4096", 11},
    {"rsa8192", 124},
    {"rsa2304", 126},
    {"rsa2560", 127},
    {"rsa2816", 128},
    {"rsa3072", 129},
    {"ecc_secp112r1", 18},
    {"ecc_secp112r2", 19},
    {"ecc_secp128r1", 20},
    {"ecc_secp128r2", 21},
    {"ecc_secp160k1", 22},
    {"ecc_secp160r1", 23},
    {"ecc_secp160r2", 24},
    {"ecc_secp192k1", 25},
    {"ecc_secp192r1", 26},
    {"ecc_secp224k1", 27},
    {"ecc_secp224r1", 28},
    {"ecc_secp256k1", 29},
    {"ecc_secp256r1", 30},
    {"ecc_secp384r1", 31},
    {"ecc_secp521r1", 32},
    {"ecc_x9_62_prime192v1", 26},
    {"ecc_x9_62_prime192v2", 33},
    {"ecc_x9_62_prime192v3", 34},
    {"ecc_x9_62_prime239v1", 35},
    {"ecc_x9_62_prime239v2", 36},
    {"ecc_x9_62_prime239v3", 37},
    {"ecc_x9_62_prime256v1", 30},
    {"ec_Ed25519", 201},
    {"ec_Ed448", 202},
    {"ec_X25519", 203},
    {"ec_X448", 204},
};
// Pins the row count, so adding or dropping a row stops the build until the number is changed as
// well.
static_assert(sizeof(kHashNames) / sizeof(kHashNames[0]) == 11);
static_assert(sizeof(kKeyAlgNames) / sizeof(kKeyAlgNames[0]) == 48);

// Shared lookup behind GetHashAlgName and GetKeyAlgName. N is deduced from the table, so one body
// serves both lengths, and the result is the caller's own buffer, which lets the call stand
// directly inside a log argument list.
template <size_t N>
char* find_alg_name(const AlgTypeName (&table)[N], int id, char* out, Logger::Level level) {
  // The name is wanted for a log line, so when that level is not being logged the search is
  // skipped and the buffer keeps its old content. Callers must therefore initialise it before use.
  if (out == nullptr || CNGLogger().ShouldSkipLog(level)) return out;
  // An id that is not in the table yields an empty string instead of whatever the buffer held.
  out[0] = '\0';
  for (const AlgTypeName& row : table) {
    if (row.nAlgId == id) {
      // The buffer must hold kAlgNameLen bytes. The longest name, ecc_x9_62_prime192v1, has 20
      // characters and with its terminator fills the 21 exactly; a longer row would be cut.
      std::snprintf(out, kAlgNameLen, "%s", row.pszAlgId);
      break;
    }
  }
  return out;
}

}  // namespace

// The caller gets the address just behind the header. A size of 0 still gives a distinct non-null
// block, because the header itself is allocated.
void* KSPAlloc(size_t size, bool zero) {
  // Without this check a size near SIZE_MAX would wrap when the header is added and a tiny block
  // would pass for a huge one.
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(zero ? std::calloc(1, sizeof(BlockHeader) + size)
                                                : std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  return header + 1;
}

// Follows realloc: a null block means a plain allocation, and on failure the result is null while
// the old block stays valid and still belongs to the caller.
void* KSPReAlloc(void* block, size_t size, bool zero) {
  if (block == nullptr) return KSPAlloc(size, zero);
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  // Must be read before realloc, which may move the block and release the old header.
  const size_t old_size = header_of(block)->size;
  auto* header = static_cast<BlockHeader*>(std::realloc(header_of(block), sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  // Covers the new bytes alone: growing from 8 to 4096 clears offsets 8 to 4095. Shrinking, or
  // keeping the size, clears nothing.
  if (zero && size > old_size) std::memset(reinterpret_cast<BYTE*>(header + 1) + old_size, 0, size - old_size);
  return header + 1;
}

void KSPFree(void* block) {
  if (block != nullptr) std::free(header_of(block));
}

size_t KSPBlockSize(const void* block) {
  return block != nullptr ? (static_cast<const BlockHeader*>(block) - 1)->size : 0;
}

// explicit_bzero is used because a plain memset just before a free may be dropped by the optimiser
// as a dead store.
void KSPZeroMemory(void* block, size_t len) {
  if (block != nullptr) explicit_bzero(block, len);
}

// Wiping has to come before the free, since the memory is no longer ours afterwards. The length is
// the caller's figure and is not compared with the block's recorded size, so it must not exceed
// it. Null passes through both steps.
void KSPSecureFree(void* block, size_t len) {
  KSPZeroMemory(block, len);
  KSPFree(block);
}

size_t WideLen(const WCHAR* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

// All checks run before the first write, so a refused text leaves out untouched.
char* WideCharToAscii(const WCHAR* text, char* out, size_t size) {
  if (text == nullptr || out == nullptr) return nullptr;
  const size_t len = WideLen(text);
  // Equality is refused too, as the terminator needs a place: a 17-byte buffer takes 16
  // characters, not 17.
  if (len >= size) return nullptr;
  // Code page 20127 is 7-bit: anything above would need a default character.
  for (size_t i = 0; i < len; ++i)
    if (text[i] >= 0x80) return nullptr;
  // Runs up to and including len, so the terminator is copied by the same loop.
  for (size_t i = 0; i <= len; ++i) out[i] = static_cast<char>(text[i]);
  return out;
}

// Absent text and text that cannot be converted stay apart in the log: the first reads NULL, the
// second a question mark.
std::string WideForLog(const WCHAR* text) {
  if (text == nullptr) return "NULL";
  std::string out;
  if (!vq::platform::Utf16ToUtf8(std::u16string_view(text, WideLen(text)), &out)) return "?";
  return out;
}

// Puts the suffix in front of the last dot, so voraxcsp.log becomes voraxcsp_cng.log, or at the
// end when there is no dot. Null counts as an empty name and gives _cng.
std::string GenCNGFileName(const char* file_name) {
  std::string name = file_name != nullptr ? file_name : "";
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + "_cng";
  return name.insert(dot, "_cng");
}

// Values other than 0, 1 and 2 switch the log off, so 7 or a negative number disables it and does
// not mean more detail. Level 0 still lets errors through.
Logger::Level CSPLogLevel2LoggerLevel(int csp_level) {
  switch (csp_level) {
    case 0:
    case 1:
      return Logger::kError;
    case 2:
      return Logger::kDebug;
    default:
      return Logger::kDisabled;
  }
}

// Made on first use and never destroyed, so lines logged while the process
// ends still find a sink; the file is closed by the sink's owner at exit.
VQFileLog& CNGLogFileSink() {
  // A function-local static is initialised once even when several threads arrive together, so Init
  // runs a single time.
  static VQFileLog* sink = [] {
    auto* made = new VQFileLog();
    made->Init("logfile.log", false);
    return made;
  }();
  return *sink;
}

// The logger lives until the process ends, like the sink. It writes nothing until Init binds it to
// a sink and a level.
Logger& CNGLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

// The result is 0 in all cases, so a caller cannot learn whether a line was written.
int LogCNG(Logger::Level level, const char* function, const char* source, int line, const char* message,
           const KSP_PROVIDER* provider, Logger::FunctionPosition position, SECURITY_STATUS status, bool show_status,
           const char* format, ...) {
  Logger& logger = CNGLogger();
  // Comes first to spare the formatting below. The arguments themselves were already evaluated by
  // the caller, so a WideForLog in the argument list runs even for a skipped line.
  if (logger.ShouldSkipLog(level)) return 0;
  char status_text[512] = "";
  if (show_status) std::snprintf(status_text, sizeof(status_text), "%s=0x%08x", "rv", static_cast<DWORD>(status));
  char context[512] = "";
  // Source name and line are added for errors alone, and then just when the caller passes a
  // provider, which here acts as a switch and is not read.
  if (level == Logger::kError && provider != nullptr)
    std::snprintf(context, sizeof(context), "file=\"%s\" line=%d", source != nullptr ? source : "", line);
  va_list args;
  va_start(args, format);
  logger.LogVaList(level, function, message, nullptr, position, show_status ? status_text : nullptr,
                   level == Logger::kError && context[0] != '\0' ? context : nullptr, format, args);
  va_end(args);
  return 0;
}

// Writes one debug line with the settings in force, then one error line for each note kept from
// reading the configuration. Null and empty strings are both shown as NULL, so a %s never receives
// a null pointer.
void LogCBagInfo(const CConfigBag& config) {
  auto text = [](const char* s) { return s != nullptr && s[0] != '\0' ? s : "NULL"; };
  // Kept in locals so that the c_str() pointers handed to LogCNG stay valid for the whole call.
  const std::string user_path = CConfigBag::get_path(kCurrentUser);
  const std::string machine_path = CConfigBag::get_path(kLocalMachine);
  LogCNG(Logger::kDebug, "LogCBagInfo", kKspHelperSource, __LINE__, nullptr, nullptr, Logger::kMid, 0, false,
         "hsm_host=\"%s\" hsm_port=%d hsm_user=\"%s\" timeout=%d show_dialog=%s log_level=%d log_level_log=%d "
         "force_legacy_key_spec=\"%s\" encrypted_session=%s config_path_user=\"%s\" "
         "config_path_local_machine=\"%s\"",
         text(config.GetHost()), config.GetPort(), text(config.GetUserId()), config.GetTimeout(),
         config.GetShowDlg() ? "TRUE" : "FALSE", config.GetDebugLevel(), config.GetDebugLevel(),
         config.GetForceLegacyKeySpec() ? "yes" : "no", config.GetEncSession() ? "TRUE" : "FALSE",
         text(user_path.c_str()), text(machine_path.c_str()));
  // The file was read before this log was open: what it refused is said here.
  for (const std::string& note : config.read_notes())
    LogCNG(Logger::kError, "LogCBagInfo", kKspHelperSource, __LINE__, nullptr, nullptr, Logger::kMid, 0, false,
           "msg=\"%s\"", note.c_str());
}

void LogCNGInfo() {
  LogCNG(Logger::kDebug, "LogCNGInfo", kKspLogSource, __LINE__, nullptr, nullptr, Logger::kMid, 0, false,
         "library_version=%s", "4.31.0.0");
}

char* GetHashAlgName(int hash_id, char* out, Logger::Level level) {
  return find_alg_name(kHashNames, hash_id, out, level);
}

char* GetKeyAlgName(int alg_id, char* out, Logger::Level level) {
  return find_alg_name(kKeyAlgNames, alg_id, out, level);
}

namespace {

// Common end of the unsupported slots. The refusal is logged at debug level, so with the log set
// to errors these calls leave no trace in it.
SECURITY_STATUS not_supported_exit(const char* func) {
  const SECURITY_STATUS rv = kNteStatus(NTE_NOT_SUPPORTED);
  LogCNG(Logger::kDebug, func, kKspSource, __LINE__, nullptr, nullptr, Logger::kEnd, rv, true, nullptr);
  return rv;
}

}  // namespace

// Like the other slots below, it logs its arguments without checking the handles, so the answer is
// the same for valid, null and invalid input.
SECURITY_STATUS VQCngKspPromptUser(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, LPCWSTR operation, DWORD flags) {
  static const char* kFunc = "VQCngKspPromptUser";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p key_handle=%p operation=\"%s\" flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(key), WideForLog(operation).c_str(), flags);
  return not_supported_exit(kFunc);
}

SECURITY_STATUS VQCngKspNotifyChangeKey(NCRYPT_PROV_HANDLE prov, HANDLE* event, DWORD flags) {
  static const char* kFunc = "VQCngKspNotifyChangeKey";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p event=%p flags=0x%08x", reinterpret_cast<void*>(prov),
            static_cast<void*>(event), flags);
  return not_supported_exit(kFunc);
}

SECURITY_STATUS VQCngKspSecretAgreement(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE priv_key,
                                        NCRYPT_KEY_HANDLE pub_key, NCRYPT_SECRET_HANDLE* secret, DWORD flags) {
  static const char* kFunc = "VQCngKspSecretAgreement";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p priv_key=%p pub_key=%p agred_secret=%p flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(priv_key), reinterpret_cast<void*>(pub_key),
            static_cast<void*>(secret), flags);
  return not_supported_exit(kFunc);
}

// The output buffer and the length behind result are not written. The length is read for the log,
// and a null result is logged as 0.
SECURITY_STATUS VQCngKspDeriveKey(NCRYPT_PROV_HANDLE prov, NCRYPT_SECRET_HANDLE secret, LPCWSTR kdf,
                                  NCryptBufferDesc* params, PBYTE derived, DWORD derived_len, DWORD* result,
                                  ULONG flags) {
  static const char* kFunc = "VQCngKspDeriveKey";
  KSP_DEBUG(Logger::kInit,
            "provider_handle=%p shared_secret_handle=%p kdf=\"%s\" parameter_list=%p derived_key=%p "
            "derived_key_len=%lu result=%lu flags=0x%08x",
            reinterpret_cast<void*>(prov), reinterpret_cast<void*>(secret), WideForLog(kdf).c_str(),
            static_cast<void*>(params), static_cast<void*>(derived), static_cast<unsigned long>(derived_len),
            static_cast<unsigned long>(result != nullptr ? *result : 0), flags);
  return not_supported_exit(kFunc);
}

SECURITY_STATUS VQCngKspFreeSecret(NCRYPT_PROV_HANDLE prov, NCRYPT_SECRET_HANDLE secret) {
  static const char* kFunc = "VQCngKspFreeSecret";
  KSP_DEBUG(Logger::kInit, "provider_handle=%p shared_secret_handle=%p", reinterpret_cast<void*>(prov),
            reinterpret_cast<void*>(secret));
  return not_supported_exit(kFunc);
}
