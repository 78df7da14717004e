// SPDX-License-Identifier: Apache-2.0
// ksp_provider.h - the CNG key storage provider: its function table, the
// provider handle and the one-time start (the registration with CNG is
// cng_registration.h's).
#ifndef VORAXCSP_KSP_PROVIDER_H
#define VORAXCSP_KSP_PROVIDER_H

#include <string>

#include "common/config_bag.h"
#include "ksp/cng_registration.h"
#include "ncrypt_types.h"

class VelkorClient;

inline constexpr DWORD kKspProviderMagic = 0x1564B1E0;
inline constexpr const WCHAR* kKspProviderNameW = u"Velkor HSM Cryptographic Provider";

struct KSP_PROVIDER {
  DWORD cbLength;  // the record plus the name, its NUL included
  DWORD dwMagic;
  DWORD dwFlags;
  LPWSTR pszName;  // just behind the record, in the same block
  bool bIsVSProvider;
};

extern "C" {
KSP_EXPORT SECURITY_STATUS GetKeyStorageInterface(LPCWSTR provider_name, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table,
                                       DWORD flags);
}

SECURITY_STATUS VQCngKspOpenProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags);
SECURITY_STATUS VQCngKspFreeProvider(NCRYPT_PROV_HANDLE provider);
SECURITY_STATUS VQCngKspGetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE output,
                                            DWORD output_len, DWORD* result, DWORD flags);
SECURITY_STATUS VQCngKspSetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE input,
                                            DWORD input_len, DWORD flags);

bool InitializeCNG();
// Opens the provider's CNG log from the user's settings, as InitializeCNG
// does, for the entry points that need no HSM (the registration calls): a
// log that is off stays closed, so a later call that finds it switched on
// opens it then; once open it stays.
void OpenCNGLog();
// Closes the CNG log and forgets that it was set up, so that the next open
// sets it up again from the settings, as in a new process (tests only: a
// process keeps the log its first open set up).
void ResetCNGLogForTest();
SECURITY_STATUS IsHSMAvailable(ConfigLocation location);
SECURITY_STATUS GenerateProviderHandle(LPCWSTR name, DWORD name_size, NCRYPT_PROV_HANDLE* provider);
KSP_PROVIDER* CheckKspProvHandle(NCRYPT_PROV_HANDLE provider);
ConfigLocation KspFlags2ConfigLocation(DWORD flags);

// The connection record of a location's configuration (host, port, user,
// password); the caller wipes it. False when a text is too long for it.
bool KspAuthRecord(const CConfigBag& config, AUTH_PWD_EX* record);
// Connects client with record's user and password, unless the HSM refused
// that password to this process before: then the refusal's code, and
// nothing is presented. client's own result otherwise.
int ConnectWithRecord(VelkorClient* client, const AUTH_PWD_EX& record);

#endif  // VORAXCSP_KSP_PROVIDER_H
