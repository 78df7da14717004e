// SPDX-License-Identifier: Apache-2.0
// ksp_key.h - the key storage provider's key handle: the record behind it,
// how CNG names map onto HSM key ids and CSP containers, and the key slots
// of the function table (life cycle and properties).
#ifndef VORAXCSP_KSP_KEY_H
#define VORAXCSP_KSP_KEY_H

#include <memory>
#include <string>

#include "common/config_bag.h"
#include "ksp/ksp_provider.h"
#include "velkor.h"

class VelkorClient;

inline constexpr DWORD kKspKeyMagic = 0xB712CB1A;
inline constexpr DWORD kHsmObjCngUtf8Id = 508;
inline constexpr DWORD kKeyAttrExportable = 0x1;
inline constexpr DWORD kKeyAttrTemporary = 0x4;
inline constexpr DWORD kKeyUsageSign = 0x01000000;
inline constexpr DWORD kKeyUsageDecrypt = 0x02000000;
inline constexpr DWORD kKeyUsageAgreement = 0x05000000;
inline constexpr DWORD kKeyUsageMask = 0xFF000000;
inline constexpr size_t kKspKeyIdLen = 50;
inline constexpr size_t kKspCngUtf8Len = 257;

class KspKey {
 public:
  bool IsTemporary() const { return (key_flags_ & kKeyAttrTemporary) != 0; }
  int IsExportable() const { return (key_flags_ & kKeyAttrExportable) != 0 ? 1 : 0; }
  bool FillKeyProperties();
  // A handle of the key on the given session, owned by the caller.
  HKEYCTX GetKeyHandle(HSESSIONCTX session);

  DWORD length_;
  DWORD magic_;
  char key_id_[kKspKeyIdLen];
  char container_id_[kContainerNameLen];
  char cng_utf_8_id_[kKspCngUtf8Len];
  ConfigLocation location_;
  bool is_finished_;
  bool remove_before_create_;
  DWORD gen_legacy_flags_;
  int alg_id_;
  DWORD key_flags_;
  HKEYCTX pub_key_;
};

KspKey* CheckKspKeyHandle(NCRYPT_KEY_HANDLE key);
// Both handles checked, each refusal logged as func's (NTE_INVALID_HANDLE).
SECURITY_STATUS CheckKspHandles(const char* func, NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key_handle,
                                KspKey** key);
// A key session on the HSM of a location's configuration; null when the
// session cannot be opened (logged as func's, with the address and user).
std::unique_ptr<VelkorClient> OpenKeySession(ConfigLocation location, const char* func, const char* key_id);
bool IsLegacyKeySpec(DWORD spec);

char* ConvertKeyId(LPCWSTR name, char* key_id, std::string* utf8_name);
void CalculateCNGKeyId(const std::string& utf8_name, char* key_id);
void CalculateKeyId(LPCWSTR name, char* key_id);
SECURITY_STATUS HasHSMKey(const char* key_id, ConfigLocation location);
SECURITY_STATUS HasContainer(const char* container, bool is_vs, DWORD legacy_spec, ConfigLocation location);
SECURITY_STATUS GetKeyAndContainerId(const KSP_PROVIDER* provider, LPCWSTR name, DWORD legacy_spec,
                                     ConfigLocation location, char* key_id, char* container, std::string* utf8_name);
SECURITY_STATUS CalculateKeyAndContainerId(const KSP_PROVIDER* provider, LPCWSTR name, DWORD legacy_spec, DWORD flags,
                                           char* key_id, char* container, std::string* utf8_name);
SECURITY_STATUS GenerateKeyHandle(const char* key_id, const char* container, const std::string& utf8_name,
                                  ConfigLocation location, KspKey** out, bool is_finished);
SECURITY_STATUS CreateKeyHandle(const KSP_PROVIDER* provider, NCRYPT_KEY_HANDLE* out, HKEYCTX pub_key, int alg_id,
                                LPCWSTR name, DWORD legacy_spec, DWORD flags);
int SetCngUtf8Metadata(VelkorClient& client, const char* key_id, const char* utf8_name);
int GetCngUtf8Metadata(VelkorClient& client, const char* key_id, char* out);
NCryptKeyName* NewNcryptKeyName(LPCWSTR name, LPCWSTR alg_name, DWORD legacy_spec, DWORD flags);

int GetDefaultGenKeyAlgId(LPCWSTR alg_name);
bool ShouldAddContainer(bool forced, DWORD legacy_spec, DWORD flags);
DWORD KeyFlags2KeyUsageFlags(DWORD key_flags);
bool IsIgnorableKeyProperty(LPCWSTR property);

SECURITY_STATUS VQCngKspOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD);
SECURITY_STATUS VQCngKspCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD);
SECURITY_STATUS VQCngKspGetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD);
SECURITY_STATUS VQCngKspSetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD);
SECURITY_STATUS VQCngKspFinalizeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
SECURITY_STATUS VQCngKspDeleteKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
SECURITY_STATUS VQCngKspFreeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE);
SECURITY_STATUS VQCngKspFreeBuffer(void*);

#endif  // VORAXCSP_KSP_KEY_H
