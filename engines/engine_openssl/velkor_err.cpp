// SPDX-License-Identifier: Apache-2.0
// velkor_err.cpp - the engine's error library.
#include "velkor_err.h"

#include <openssl/err.h>

#include <atomic>
#include <mutex>

#include "fork_locks.h"

namespace {

// Raises the engine's errors on OpenSSL's queue and registers the texts printed with them. A raise
// gets the process-wide code from LibraryCode, opens a queue record and fills it with the
// location, the function text and the reason. Reason texts are loaded separately, because OpenSSL
// looks them up when an error is printed. bind_velkor loads them and velkor_destroy unloads them
// with the last bound engine; a flag under g_strings_lock turns repeated loads or unloads into
// no-ops.
struct FunctionRow {
  int code;
  const char* text;
};

// In table order. Every code the engine raises has a text, so that
// ERR_print_errors names the operation that failed.
constexpr FunctionRow VELKOR_str_functs[] = {
    {velkor::kFuncBnrefModExp, "BNREF_MOD_EXP"},
    {velkor::kFuncCtrl, "CIPHER_DES_CBC_CODE"},
    {velkor::kFuncModExp, "VELKOR_MOD_EXP"},
    {velkor::kFuncPrivateDecrypt, "VELKOR_PRIVATE_DECRYPT"},
    {velkor::kFuncPrivateEncrypt, "VELKOR_PRIVATE_ENCRYPT"},
    {velkor::kFuncPublicDecrypt, "VELKOR_PUBLIC_DECRYPT"},
    {velkor::kFuncPublicEncrypt, "VELKOR_PUBLIC_ENCRYPT"},
    {velkor::kFuncLoadPrivateKey, "VELKOR_LOAD_PRIVATE_KEY"},
    {velkor::kFuncRsaPrivateDecrypt, "RSA_PRIVATE_DECRYPT"},
    {velkor::kFuncRsaPrivateEncrypt, "RSA_PRIVATE_ENCRYPT"},
    {velkor::kFuncRsaPublicDecrypt, "RSA_PUBLIC_DECRYPT"},
    {velkor::kFuncRsaPublicEncrypt, "RSA_PUBLIC_ENCRYPT"},
    {velkor::kFuncEcdsaSign, "VELKOR_ECDSA_SIGN"},
};

// ERR_load_strings adds the library code to each row, so the table is
// written once per process (under g_strings_lock) and then only read.
ERR_STRING_DATA VELKOR_str_reasons[] = {
    {ERR_PACK(0, 0, velkor::kReasonContentEncoding), "content encoding"},
    {ERR_PACK(0, 0, velkor::kReasonData), "data"},
    {ERR_PACK(0, 0, velkor::kReasonDigestAlgorithm), "digest algorithm"},
    {ERR_PACK(0, 0, velkor::kReasonEncoding), "encoding"},
    {ERR_PACK(0, 0, velkor::kReasonEncryptionAlgorithm), "encryption algorithm"},
    {ERR_PACK(0, 0, velkor::kReasonKey), "key"},
    {ERR_PACK(0, 0, velkor::kReasonKeyEncoding), "key encoding"},
    {ERR_PACK(0, 0, velkor::kReasonLen), "len"},
    {ERR_PACK(0, 0, velkor::kReasonLengthNotBlockAligned), "length not block aligned"},
    {ERR_PACK(0, 0, velkor::kReasonModulusLen), "modulus len"},
    {ERR_PACK(0, 0, velkor::kReasonNeedRandom), "need random"},
    {ERR_PACK(0, 0, velkor::kReasonPrivateKey), "private key"},
    {ERR_PACK(0, 0, velkor::kReasonPublicKey), "public key"},
    {ERR_PACK(0, 0, velkor::kReasonSignature), "signature"},
    {ERR_PACK(0, 0, velkor::kReasonSignatureEncoding), "signature encoding"},
    {ERR_PACK(0, 0, velkor::kReasonUnknownFault), "unknown fault"},
    {ERR_PACK(0, 0, velkor::kReasonPkeyAlloc), "EVP_PKEY allocation failed"},
    {ERR_PACK(0, 0, velkor::kReasonNoPassword), "password not informed"},
    {ERR_PACK(0, 0, velkor::kReasonSessionNetwork), "failed to open HSM session(Network)"},
    {ERR_PACK(0, 0, velkor::kReasonSession), "failed to open HSM session"},
    {ERR_PACK(0, 0, velkor::kReasonExportPublicKey), "failed to export public key"},
    {ERR_PACK(0, 0, velkor::kReasonAccessKey), "failed to access user key"},
    {ERR_PACK(0, 0, velkor::kReasonAlloc), "failed allocate memory"},
    {ERR_PACK(0, 0, velkor::kReasonPrivateDecrypt), "private decrypt failed"},
    {ERR_PACK(0, 0, velkor::kReasonPrivateEncrypt), "private encrypt failed"},
    {ERR_PACK(0, 0, velkor::kReasonKeyKind), "key is neither RSA nor elliptic-curve"},
    {ERR_PACK(0, 0, velkor::kReasonTooLong), "value too long for its field"},
    {ERR_PACK(0, 0, velkor::kReasonBadPadding), "unsupported padding: the engine signs and decrypts with PKCS#1 v1.5 only"},
    {ERR_PACK(0, 0, velkor::kReasonCredentials), "HSM refused the user or password"},
    {ERR_PACK(0, 0, velkor::kReasonKeyNotFound), "key not found in the HSM"},
    {ERR_PACK(0, 0, velkor::kReasonPasswordRefused), "USR_PWD was refused (longer than 16 characters); no password set"},
    {ERR_PACK(0, 0, velkor::kReasonAddressRefused),
     "IP was refused (longer than 32 characters); no address set"},
    {ERR_PACK(0, 0, velkor::kReasonUserRefused),
     "USR was refused (longer than 16 characters); no user set"},
    {ERR_PACK(0, 0, velkor::kReasonUserBlocked),
     "HSM user is blocked (too many refused logins, or by policy): every login fails, with any password, "
     "until an HSM administrator unblocks it"},
    {ERR_PACK(0, 0, velkor::kReasonPasswordExpired), "HSM password expired: change it with the console"},
    {ERR_PACK(0, 0, velkor::kReasonConnectionLost), "connection to the HSM lost (closed or reset)"},
    {ERR_PACK(0, 0, velkor::kReasonNoAnswer), "no answer from the HSM within the receive time-out"},
    {ERR_PACK(0, 0, velkor::kReasonCredentialsUsrPwd),
     "HSM refused the user or password (password from USR_PWD; every refused try counts toward blocking the "
     "user)"},
    {ERR_PACK(0, 0, velkor::kReasonCredentialsAsked),
     "HSM refused the user or password (password read through the application: -passin, -pass or its prompt; "
     "every refused try counts toward blocking the user)"},
    {ERR_PACK(0, 0, velkor::kReasonCredentialsCallerText),
     "HSM refused the user or password (password the application passed as callback data; every refused try "
     "counts toward blocking the user)"},
    {0, nullptr},
};

// Writable because the library code is known only at run time: the first load writes it into row
// 0. With code 128, for example, ERR_PACK(128, 0, 0) is 128 << 23, or 0x40000000, in OpenSSL 3.0.
ERR_STRING_DATA VELKOR_lib_name[] = {
    {0, "velkor engine"},
    {0, nullptr},
};

// 0 means that no code has been taken yet. Unloading the texts leaves the value alone, so errors
// already queued still match the texts after a reload.
std::atomic<int> VELKOR_lib_error_code{0};
// Guards the two flags below and the writes to the string tables. bind_velkor and velkor_destroy
// reach it while holding g_bind_lock, so code that holds this lock must not go on to take that
// one.
vq::platform::ListedMutex g_strings_lock("engine error strings", vq::platform::fork_order::kEngineErrorStrings);
bool VELKOR_error_init = true;  // true while the strings are not loaded
// Stays true after an unload, since the rows keep the library code that the first load wrote into
// them.
bool g_tables_patched = false;

}  // namespace

namespace velkor {

// Linear search of the table: 104 gives "VELKOR_PRIVATE_ENCRYPT", while 107 has no row and gives
// null. The texts are string literals, so the caller must not free them.
const char* FunctionText(int function) {
  for (const auto& row : VELKOR_str_functs) {
    if (row.code == function) return row.text;
  }
  return nullptr;
}

// The plain load serves callers once the code is set; those that still see 0 meet in call_once,
// where one takes the code and the rest wait for it.
int LibraryCode() {
  int code = VELKOR_lib_error_code.load();
  if (code == 0) {
    static std::once_flag once;
    // ERR_get_next_error_library hands out a new number on each call. Without the once flag, two
    // threads could take different numbers, and errors raised under one would not find texts
    // registered under the other.
    std::call_once(once, [] { VELKOR_lib_error_code.store(ERR_get_next_error_library()); });
    code = VELKOR_lib_error_code.load();
  }
  return code;
}

}  // namespace velkor

void ERR_VELKOR_error(int function, int reason, const char* file, int line) {
  const int lib = velkor::LibraryCode();
  // ERR_new must come first: the next two calls write into the newest record, which would
  // otherwise be an earlier error still in the queue.
  ERR_new();
  ERR_set_debug(file, line, velkor::FunctionText(function));
  ERR_set_error(lib, reason, nullptr);
}

void ERR_VELKOR_error_result(int function, int reason, int result, const char* file, int line) {
  const int lib = velkor::LibraryCode();
  ERR_new();
  ERR_set_debug(file, line, velkor::FunctionText(function));
  // The result is passed as an argument to a fixed format, so -1 becomes "library result=-1".
  ERR_set_error(lib, reason, "library result=%d", result);
}

// Loads are not counted: a second call returns at the flag, and a single unload undoes however
// many loads came before it.
void ERR_load_VELKOR_strings() {
  const int lib = velkor::LibraryCode();
  std::lock_guard lock(g_strings_lock);
  if (!VELKOR_error_init) return;
  VELKOR_error_init = false;
  if (!g_tables_patched) {
    // ERR_load_strings adds the library code to every row; the name row
    // must carry it already, since a zero code ends a table.
    VELKOR_lib_name[0].error = ERR_PACK(lib, 0, 0);
    // The const variant registers the row as it stands, which works here because the line above
    // has already packed the library code into it.
    ERR_load_strings_const(VELKOR_lib_name);
    ERR_load_strings(lib, VELKOR_str_reasons);
    g_tables_patched = true;
  } else {
    // On a reload both tables already carry the library code, so they are registered without being
    // written again.
    ERR_load_strings_const(VELKOR_lib_name);
    ERR_load_strings_const(VELKOR_str_reasons);
  }
}

// Does nothing unless the texts are loaded. That check also keeps the tables from being handed
// over before the first load has put the library code in their rows, which is what OpenSSL finds
// the entries by.
void ERR_unload_VELKOR_strings() {
  const int lib = velkor::LibraryCode();
  std::lock_guard lock(g_strings_lock);
  if (VELKOR_error_init) return;
  ERR_unload_strings(lib, VELKOR_str_reasons);
  ERR_unload_strings(lib, VELKOR_lib_name);
  // Lets the next load register the texts again, as happens when an engine is bound after the last
  // one was destroyed.
  VELKOR_error_init = true;
}
