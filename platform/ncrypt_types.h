// SPDX-License-Identifier: Apache-2.0
// ncrypt_types.h - the CNG key storage provider's records and constants:
// the function table CNG takes from GetKeyStorageInterface, the key and
// algorithm name records, the parameter buffers, the padding records and the
// property and blob-type names (UTF-16 texts, as CNG passes them).
#ifndef PLATFORM_NCRYPT_TYPES_H
#define PLATFORM_NCRYPT_TYPES_H

#include "win_types.h"

using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using NCRYPT_HASH_HANDLE = ULONG_PTR;
using NCRYPT_SECRET_HANDLE = ULONG_PTR;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using PBYTE = BYTE*;

// BufferType says how the cbBuffer bytes at pvBuffer are read. The record only points at them, so
// they must outlive the call it is passed to.
struct NCryptBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
// Entries are identified by BufferType, not by position, so a reader walks all cBuffers of them to
// find the one it wants.
struct NCryptBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  NCryptBuffer* pBuffers;
};
struct NCryptAlgorithmName {
  LPWSTR pszName;
  DWORD dwClass;
  DWORD dwAlgOperations;
  DWORD dwFlags;
};
struct NCryptKeyName {
  LPWSTR pszName;
  LPWSTR pszAlgid;
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
};
// pszAlgId names the hash whose identifier goes into the signature's DigestInfo; CNG lets it be
// null, and then no identifier is added.
struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  ULONG cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  PBYTE pbLabel;
  ULONG cbLabel;
};
struct BCRYPT_INTERFACE_VERSION {
  WORD MajorVersion;
  WORD MinorVersion;
};

// The 27 slots in the order CNG calls them through.
struct NCRYPT_KEY_STORAGE_FUNCTION_TABLE {
  // Has to stay first. Callers reach each slot by its offset, so inserting, removing or reordering
  // a member sends later calls to the wrong function.
  BCRYPT_INTERFACE_VERSION Version;
  SECURITY_STATUS (*OpenProvider)(NCRYPT_PROV_HANDLE*, LPCWSTR, DWORD);
  SECURITY_STATUS (*OpenKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD);
  // A null key name asks for an ephemeral key. Either way the key is not ready for use until
  // FinalizeKey, which leaves time to set properties such as its length.
  SECURITY_STATUS (*CreatePersistedKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD);
  SECURITY_STATUS (*GetProviderProperty)(NCRYPT_PROV_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
  // Follows CNG's two-call pattern: with a null output buffer the call only reports the needed
  // byte count through the DWORD pointer, and the caller then comes back with a buffer of that
  // size.
  SECURITY_STATUS (*GetKeyProperty)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*SetProviderProperty)(NCRYPT_PROV_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD);
  SECURITY_STATUS (*SetKeyProperty)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD);
  SECURITY_STATUS (*FinalizeKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
  // Success also frees the key handle, so the caller must not pass it to FreeKey afterwards.
  SECURITY_STATUS (*DeleteKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
  SECURITY_STATUS (*FreeProvider)(NCRYPT_PROV_HANDLE);
  SECURITY_STATUS (*FreeKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE);
  SECURITY_STATUS (*FreeBuffer)(void*);
  // The void* is a padding record whose type depends on the padding flag in the last argument, so
  // check the flags before casting it.
  SECURITY_STATUS (*Encrypt)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, PBYTE, DWORD, void*, PBYTE, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*Decrypt)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, PBYTE, DWORD, void*, PBYTE, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*IsAlgSupported)(NCRYPT_PROV_HANDLE, LPCWSTR, DWORD);
  SECURITY_STATUS (*EnumAlgorithms)(NCRYPT_PROV_HANDLE, DWORD, DWORD*, NCryptAlgorithmName**, DWORD);
  // The void** carries the enumeration's state from call to call. It points to null on the first
  // call, and the caller releases the final state through FreeBuffer.
  SECURITY_STATUS (*EnumKeys)(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName**, void**, DWORD);
  SECURITY_STATUS (*ImportKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*, NCRYPT_KEY_HANDLE*,
                               PBYTE, DWORD, DWORD);
  SECURITY_STATUS (*ExportKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*,
                               PBYTE, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*SignHash)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, void*, PBYTE, DWORD, PBYTE, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*VerifySignature)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, void*, PBYTE, DWORD, PBYTE, DWORD, DWORD);
  SECURITY_STATUS (*PromptUser)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, DWORD);
  SECURITY_STATUS (*NotifyChangeKey)(NCRYPT_PROV_HANDLE, HANDLE*, DWORD);
  SECURITY_STATUS (*SecretAgreement)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*,
                                     DWORD);
  SECURITY_STATUS (*DeriveKey)(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE, LPCWSTR, NCryptBufferDesc*, PBYTE, DWORD,
                               DWORD*, ULONG);
  SECURITY_STATUS (*FreeSecret)(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE);
  SECURITY_STATUS (*KeyDerivation)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCryptBufferDesc*, PBYTE, DWORD, DWORD*,
                                   ULONG);
};

// Changes the type and keeps the bits, so a table slot can return the codes below. As a 32-bit
// signed status, NTE_INVALID_HANDLE (0x80090026) becomes -2146893786, and a negative status is a
// failure.
constexpr SECURITY_STATUS kNteStatus(DWORD code) { return static_cast<SECURITY_STATUS>(code); }
constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
constexpr DWORD NTE_INVALID_HANDLE = 0x80090026;
constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027;
constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
constexpr DWORD NTE_INTERNAL_ERROR = 0x8009002D;

constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;
constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x80;
constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;
constexpr DWORD NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG = 0x200;
constexpr DWORD NCRYPT_PERSIST_FLAG = 0x80000000;
constexpr DWORD NCRYPT_PERSIST_ONLY_FLAG = 0x40000000;
// This bit and the next belong to the Export Policy property, the following ones to Key Usage.
// Their values overlap: 0x1 means export in the first and decrypt in the second, so a mask has no
// meaning without its property.
constexpr DWORD NCRYPT_ALLOW_EXPORT_FLAG = 0x1;
constexpr DWORD NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG = 0x2;
constexpr DWORD NCRYPT_ALLOW_DECRYPT_FLAG = 0x1;
constexpr DWORD NCRYPT_ALLOW_SIGNING_FLAG = 0x2;
constexpr DWORD NCRYPT_ALLOW_KEY_AGREEMENT_FLAG = 0x4;
constexpr DWORD NCRYPT_ALLOW_ALL_USAGES = 0x00FFFFFF;

// Registration: interface, flags and priority of the CNG configuration calls.
constexpr DWORD NCRYPT_KEY_STORAGE_INTERFACE = 0x00010001;
// Selects a configuration table, while CRYPT_OVERWRITE is a flag. Both are 1 but go into different
// arguments, so they are not to be combined.
constexpr DWORD CRYPT_LOCAL = 0x1;
constexpr DWORD CRYPT_OVERWRITE = 0x1;
constexpr DWORD CRYPT_PRIORITY_BOTTOM = 0xFFFFFFFF;

// These are pointers, so == compares addresses; match a caller's name by its characters.
inline constexpr const WCHAR* NCRYPT_RSA_ALGORITHM = u"RSA";
inline constexpr const WCHAR* NCRYPT_ALGORITHM_PROPERTY = u"Algorithm Name";
inline constexpr const WCHAR* NCRYPT_ALGORITHM_GROUP_PROPERTY = u"Algorithm Group";
inline constexpr const WCHAR* NCRYPT_LENGTH_PROPERTY = u"Length";
inline constexpr const WCHAR* NCRYPT_LENGTHS_PROPERTY = u"Lengths";
inline constexpr const WCHAR* NCRYPT_NAME_PROPERTY = u"Name";
inline constexpr const WCHAR* NCRYPT_UNIQUE_NAME_PROPERTY = u"Unique Name";
inline constexpr const WCHAR* NCRYPT_EXPORT_POLICY_PROPERTY = u"Export Policy";
inline constexpr const WCHAR* NCRYPT_KEY_USAGE_PROPERTY = u"Key Usage";
inline constexpr const WCHAR* NCRYPT_KEY_TYPE_PROPERTY = u"Key Type";
// Counted in bytes where Length counts bits: an RSA key of Length 2048 has a block of 256.
inline constexpr const WCHAR* NCRYPT_BLOCK_LENGTH_PROPERTY = u"Block Length";
inline constexpr const WCHAR* NCRYPT_PROVIDER_HANDLE_PROPERTY = u"Provider Handle";
inline constexpr const WCHAR* NCRYPT_SECURITY_DESCR_PROPERTY = u"Security Descr";
inline constexpr const WCHAR* NCRYPT_WINDOW_HANDLE_PROPERTY = u"HWND Handle";
inline constexpr const WCHAR* NCRYPT_USE_CONTEXT_PROPERTY = u"Use Context";
inline constexpr const WCHAR* BCRYPT_RSAPUBLIC_BLOB = u"RSAPUBLICBLOB";
inline constexpr const WCHAR* NCRYPT_PKCS8_PRIVATE_KEY_BLOB = u"PKCS8_PRIVATEKEY";

#endif  // PLATFORM_NCRYPT_TYPES_H
