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

namespace vq::platform {

// The calling thread's last error, as SetLastError/GetLastError keep it.
void SetLastError(DWORD error);
DWORD GetLastError();

// UTF-8 <-> UTF-16. Invalid input gives an empty result and false.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);
bool Utf16ToUtf8(std::u16string_view in, std::string* out);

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
constexpr DWORD NTE_BAD_HASH_STATE = 0x80090007;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_FAIL = 0x80090020;

#endif  // PLATFORM_WIN_TYPES_H
