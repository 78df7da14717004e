// SPDX-License-Identifier: Apache-2.0
// ksp_ops.h - the cryptographic slots of the key storage provider: RSA
// encryption and decryption, signing, public-key import, public-key and
// PKCS#8 export, and the enumeration of its algorithm and keys.
#ifndef VORAXCSP_KSP_OPS_H
#define VORAXCSP_KSP_OPS_H

#include <cstddef>
#include <string>
#include <vector>

#include "common/config_bag.h"
#include "ksp/ksp_key.h"
#include "ncrypt_types.h"

// ---- encryption and decryption ----------------------------------------------
// The library padding of exactly one CNG padding flag (the silent bit aside):
// 4 for PKCS#1 v1.5, 0 for raw RSA; -1 for any other combination.
int EncDecFlags2HsmPadding(DWORD flags);

SECURITY_STATUS VQCngKspEncrypt(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_len,
                                void* padding_info, PBYTE output, DWORD output_len, DWORD* result, DWORD flags);
SECURITY_STATUS VQCngKspDecrypt(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_len,
                                void* padding_info, PBYTE output, DWORD output_len, DWORD* result, DWORD flags);

// ---- signing ---------------------------------------------------------------------
inline constexpr DWORD kSignWithHashId = 2;  // the HSM signs under the hash id and padding
inline constexpr DWORD kSignBareHash = 1;    // PKCS#1 v1.5 over the bytes, no DigestInfo

// The HSM hash id of a CNG hash name (exact, case included); 0 when none.
int GetPaddingAlgId(LPCWSTR name);
SECURITY_STATUS GetPkcs1PaddingParams(const BCRYPT_PKCS1_PADDING_INFO* info, int* hash_id, DWORD* padding,
                                      DWORD* sign_flags);
SECURITY_STATUS GetPssPaddingParams(const BCRYPT_PSS_PADDING_INFO* info, int* hash_id, DWORD* padding);
SECURITY_STATUS GetPaddingParams(DWORD flags, const void* padding_info, int* hash_id, DWORD* padding,
                                 DWORD* sign_flags);

SECURITY_STATUS VQCngKspSignHash(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, void* padding_info, PBYTE hash,
                                 DWORD hash_len, PBYTE signature, DWORD signature_len, DWORD* result, DWORD flags);
SECURITY_STATUS VQCngKspVerifySignature(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, void* padding_info,
                                        PBYTE hash, DWORD hash_len, PBYTE signature, DWORD signature_len,
                                        DWORD flags);

// ---- import and export ------------------------------------------------------------
inline constexpr DWORD kPkcs8SizeEstimate = 5120;
inline constexpr size_t kPkcs8PwdMin = 8;
inline constexpr size_t kPkcs8PwdMax = 16;
inline constexpr const char* kOidPbeSha1TripleDes = "1.2.840.113549.1.12.1.3";
inline constexpr const char* kOidPbes2 = "1.2.840.113549.1.5.13";

// PKCS#1 RSAPublicKey of an RSA public blob of len bytes; empty when the
// magic is not the public one or the numbers do not lie within the data.
std::vector<BYTE> RsaPubKeyBlob2Der(const BYTE* blob, size_t len);
bool IsValidHsmOpModeAndExportAlg(DWORD hsm_op_mode, bool is_aes);
// Reads the parameter list: the password (into pwd, a zeroed buffer of
// pwd_size bytes; *pwd set to null for an empty secret) and the algorithm OID,
// which must be the one the HSM's operation mode uses.
SECURITY_STATUS GetExportPkcs8Params(const NCryptBufferDesc* params, char** pwd, size_t pwd_size,
                                     DWORD hsm_op_mode);
SECURITY_STATUS ExportRsaPublicBlob(const KspKey& key, PBYTE output, DWORD output_len, DWORD* result);
SECURITY_STATUS ExportPkcs8PrivateKeyBlob(const KspKey& key, PBYTE output, DWORD output_len, DWORD* result,
                                          const NCryptBufferDesc* params);

SECURITY_STATUS VQCngKspImportKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                  NCryptBufferDesc* params, NCRYPT_KEY_HANDLE* key, PBYTE data, DWORD data_len,
                                  DWORD flags);
SECURITY_STATUS VQCngKspExportKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE export_key,
                                  LPCWSTR blob_type, NCryptBufferDesc* params, PBYTE output, DWORD output_len,
                                  DWORD* result, DWORD flags);

// ---- enumeration ---------------------------------------------------------------------
inline constexpr DWORD kEnumKeysStateMagic = 0x4B4E4556;  // "VENK"

#pragma pack(push, 1)
struct EnumKeyInfo {
  char container[kContainerNameLen];
  char key_id[kContainerKeyIdLen];
  char cng_utf_8_id[kKspCngUtf8Len];
  DWORD key_type;  // 0 an HSM key, AT_KEYEXCHANGE or AT_SIGNATURE a container's
  DWORD flags;     // NCRYPT_MACHINE_KEY_FLAG when built for the machine
  // The name CNG lists: the container's, else the CNG name, else the key id.
  std::u16string GetCngKeyIdW() const;
};
#pragma pack(pop)
static_assert(sizeof(EnumKeyInfo) == 602);

// The state block handed to CNG: this header, then max_count entries.
struct EnumKeysStateHeader {
  DWORD magic;
  DWORD reserved;
  size_t index;
  size_t max_count;
};
static_assert(sizeof(EnumKeysStateHeader) == 24);

size_t CalculateEnumKeyStateLen(size_t count);
// The state's header when the block is one this provider made (its magic,
// its heap size matching its count, an index within it), else null.
EnumKeysStateHeader* CheckEnumKeysState(void* state);
bool CopyEnumKeyInfo(EnumKeyInfo* entry, const char* container, const char* key_id, const char* cng_utf_8_id,
                     DWORD key_type, bool local_machine);
SECURITY_STATUS NewEnumKeyState(void** state, ConfigLocation location, bool local_machine);
SECURITY_STATUS AddHsmKeys2EnumState(void** state, ConfigLocation location, bool local_machine);
SECURITY_STATUS AddContainers2EnumState(void** state, ConfigLocation location, bool local_machine);

SECURITY_STATUS VQCngKspIsAlgSupported(NCRYPT_PROV_HANDLE prov, LPCWSTR alg_id, DWORD flags);
SECURITY_STATUS VQCngKspEnumAlgorithms(NCRYPT_PROV_HANDLE prov, DWORD alg_operations, DWORD* alg_count,
                                       NCryptAlgorithmName** alg_list, DWORD flags);
SECURITY_STATUS VQCngKspEnumKeys(NCRYPT_PROV_HANDLE prov, LPCWSTR scope, NCryptKeyName** key_name, void** state,
                                 DWORD flags);

#endif  // VORAXCSP_KSP_OPS_H
