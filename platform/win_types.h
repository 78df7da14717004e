// SPDX-License-Identifier: Apache-2.0
// win_types.h - the Windows integer, handle and text types, the thread's last
// error, and the CryptoAPI constants that the CryptoAPI/CNG provider's code
// is written against. Sizes follow the Windows ABI the provider's records
// were laid out for: DWORD and LONG are 32 bits (never unsigned long), BOOL
// an int, WCHAR a UTF-16 unit, handles pointer-sized.
#ifndef PLATFORM_WIN_TYPES_H
#define PLATFORM_WIN_TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Same types as the public header's, so both may be included together.
using DWORD = uint32_t;
using BYTE = uint8_t;
using BOOL = int;
using LONG = int32_t;
using ULONG = uint32_t;
using WORD = uint16_t;
using WCHAR = char16_t;
using ULONG_PTR = uintptr_t;
using HANDLE = void*;
using ALG_ID = uint32_t;
using HRESULT = int32_t;
using SECURITY_STATUS = int32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(ULONG_PTR) == sizeof(void*));

// The calling thread's last error lives in one shared object for the whole
// process (libvq_last_error, last_error.cpp), so a provider and the program
// that loaded it read and write the same value, as on Windows. Its C entry
// points are what a foreign host resolves.
extern "C" {
void VQSetLastError(DWORD error);
DWORD VQGetLastError();
}

namespace vq::platform {

inline void SetLastError(DWORD error) { VQSetLastError(error); }
inline DWORD GetLastError() { return VQGetLastError(); }

// UTF-8 <-> UTF-16. Invalid input gives an empty result and false.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
// UTF-16 code units of a UTF-8 text, counted without a copy; -1 when it is
// not UTF-8.
long Utf16Length(std::string_view in);

}  // namespace vq::platform

// CryptoAPI algorithm identifiers, key specs and modes the provider names.
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_DES = 0x6601;
constexpr ALG_ID CALG_RC2 = 0x6602;
constexpr ALG_ID CALG_3DES = 0x6603;
constexpr ALG_ID CALG_DESX = 0x6604;
constexpr ALG_ID CALG_3DES_112 = 0x6609;
constexpr ALG_ID CALG_AES_128 = 0x660E;
constexpr ALG_ID CALG_AES_192 = 0x660F;
constexpr ALG_ID CALG_AES_256 = 0x6610;
constexpr ALG_ID CALG_AES = 0x6611;
constexpr ALG_ID CALG_RC4 = 0x6801;
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD PKCS5_PADDING = 1;
constexpr DWORD RANDOM_PADDING = 2;
constexpr DWORD ZERO_PADDING = 3;
constexpr DWORD CRYPT_MODE_CBC = 1;
constexpr DWORD CRYPT_MODE_ECB = 2;

// System and CryptoAPI error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_FAIL = 0x80090020;

// The CryptoAPI provider interface: handles, the provider-call record, the
// key blob layouts and the constants its entry points answer with.
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

// What CryptoAPI hands to CPAcquireContext (version 3 carries the provider name).
struct VTableProvStruc {
  DWORD Version;
  void* FuncVerifyImage;
  void* FuncReturnhWnd;
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  char* pszProvName;
};

#pragma pack(push, 1)
// BLOBHEADER: the first 8 bytes of every key blob.
struct PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};
#pragma pack(pop)
static_assert(sizeof(PUBLICKEYSTRUC) == 8 && sizeof(RSAPUBKEY) == 12);

// The rows of PP_ENUMALGS and PP_ENUMALGS_EX.
struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
};
struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS) == 32 && sizeof(PROV_ENUMALGS_EX) == 88);

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CUR_BLOB_VERSION = 2;
constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1"
constexpr DWORD RSA2_MAGIC = 0x32415352;  // "RSA2"

constexpr BYTE SIMPLEBLOB = 1;
constexpr BYTE PUBLICKEYBLOB = 6;
constexpr BYTE PRIVATEKEYBLOB = 7;
constexpr BYTE PLAINTEXTKEYBLOB = 8;
constexpr BYTE OPAQUEKEYBLOB = 9;

constexpr ALG_ID CALG_MD4 = 0x8002;
constexpr ALG_ID CALG_MAC = 0x8005;
constexpr ALG_ID CALG_HMAC = 0x8009;

// CPAcquireContext flags.
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
constexpr DWORD CRYPT_SILENT = 0x40;
// Key, hash and blob flags.
constexpr DWORD CRYPT_EXPORTABLE = 0x1;
constexpr DWORD CRYPT_USER_PROTECTED = 0x2;
constexpr DWORD CRYPT_DESTROYKEY = 0x4;
constexpr DWORD CRYPT_ARCHIVABLE = 0x4000;
constexpr DWORD CRYPT_USERDATA = 0x1;
constexpr DWORD CRYPT_NOHASHOID = 0x1;
constexpr DWORD CRYPT_LITTLE_ENDIAN = 0x1;
constexpr DWORD CRYPT_FIRST = 0x1;

// Provider parameters.
constexpr DWORD PP_ENUMALGS = 1;
constexpr DWORD PP_ENUMCONTAINERS = 2;
constexpr DWORD PP_IMPTYPE = 3;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_VERSION = 5;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_KEYSET_SEC_DESCR = 8;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_KEYSTORAGE = 17;
constexpr DWORD PP_ENUMALGS_EX = 22;
constexpr DWORD PP_KEYSET_TYPE = 27;
constexpr DWORD PP_SIG_KEYSIZE_INC = 34;
constexpr DWORD PP_KEYX_KEYSIZE_INC = 35;
constexpr DWORD PP_UNIQUE_CONTAINER = 36;
constexpr DWORD PP_USE_HARDWARE_RNG = 38;
constexpr DWORD PP_KEYSPEC = 39;
constexpr DWORD PP_SMARTCARD_READER = 43;
constexpr DWORD PP_SMARTCARD_GUID = 45;
constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
constexpr DWORD CRYPT_SEC_DESCR = 1;

// Key parameters.
constexpr DWORD KP_IV = 1;
constexpr DWORD KP_SALT = 2;
constexpr DWORD KP_PADDING = 3;
constexpr DWORD KP_MODE = 4;
constexpr DWORD KP_MODE_BITS = 5;
constexpr DWORD KP_PERMISSIONS = 6;
constexpr DWORD KP_ALGID = 7;
constexpr DWORD KP_BLOCKLEN = 8;
constexpr DWORD KP_KEYLEN = 9;
constexpr DWORD KP_SALT_EX = 10;
constexpr DWORD KP_EFFECTIVE_KEYLEN = 19;
constexpr DWORD CRYPT_MODE_CFB = 4;

// Hash parameters.
constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD NTE_BAD_UID = 0x80090001;
constexpr DWORD NTE_BAD_VER = 0x80090007;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_PERM = 0x80090010;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;

#endif  // PLATFORM_WIN_TYPES_H
