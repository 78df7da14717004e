// SPDX-License-Identifier: Apache-2.0
// ksp_provider.h - the CNG key storage provider: its function table, the
// provider handle, the one-time start and the registration with CNG.
#ifndef VORAXCSP_KSP_PROVIDER_H
#define VORAXCSP_KSP_PROVIDER_H

#include <string>

#include "common/config_bag.h"
#include "ncrypt_types.h"

inline constexpr DWORD kKspProviderMagic = 0x1564B1E0;
inline constexpr const WCHAR* kKspProviderNameW = u"Velkor HSM Cryptographic Provider";

struct KSP_PROVIDER {
  DWORD cbLength;  // the record plus the name, its NUL included
  DWORD dwMagic;
  DWORD dwFlags;
  LPWSTR pszName;  // just behind the record, in the same block
  bool bIsVSProvider;
};

#define KSP_EXPORT __attribute__((visibility("default")))
extern "C" {
KSP_EXPORT SECURITY_STATUS GetKeyStorageInterface(LPCWSTR provider_name, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table,
                                       DWORD flags);
KSP_EXPORT bool DRegisterCNGProvider(bool overwrite);
KSP_EXPORT bool DRegisterCNGProviderOverwrite();
KSP_EXPORT bool DUnregisterCNGProvider();
KSP_EXPORT bool DIsRegisteredCNGProvider();
}

SECURITY_STATUS VQCngKspOpenProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags);
SECURITY_STATUS VQCngKspFreeProvider(NCRYPT_PROV_HANDLE provider);
SECURITY_STATUS VQCngKspGetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE output,
                                            DWORD output_len, DWORD* result, DWORD flags);
SECURITY_STATUS VQCngKspSetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE input,
                                            DWORD input_len, DWORD flags);

bool InitializeCNG();
SECURITY_STATUS IsHSMAvailable(ConfigLocation location);
SECURITY_STATUS GenerateProviderHandle(LPCWSTR name, DWORD name_size, NCRYPT_PROV_HANDLE* provider);
KSP_PROVIDER* CheckKspProvHandle(NCRYPT_PROV_HANDLE provider);
ConfigLocation KspFlags2ConfigLocation(DWORD flags);

// The connection record of a location's configuration (host, port, user,
// password); the caller wipes it. False when a text is too long for it.
bool KspAuthRecord(const CConfigBag& config, AUTH_PWD_EX* record);

bool RegisterVelkorCNGProvider(bool overwrite);
bool UnRegisterVelkorCNGProvider();
bool IsVelkorProviderRegistered();
// Where the CNG registrations are kept: $HSM_CNG_REGISTRY_DIR, else the
// machine configuration folder's VelkorNetworks/cng.
std::string CngRegistryDir();

#endif  // VORAXCSP_KSP_PROVIDER_H
