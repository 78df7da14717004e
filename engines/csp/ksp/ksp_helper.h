// SPDX-License-Identifier: Apache-2.0
// ksp_helper.h - the CNG key storage provider's own runtime: the heap every
// block handed to CNG comes from, the US-ASCII conversion of CNG names, and
// its log (one Logger over one file sink, apart from the CryptoAPI log).
#ifndef VORAXCSP_KSP_HELPER_H
#define VORAXCSP_KSP_HELPER_H

#include <cstdarg>
#include <cstddef>
#include <string>

#include "common/config_bag.h"
#include "ncrypt_types.h"
#include "vq_log.h"

struct KSP_PROVIDER;

inline constexpr const char* kKspSource = "vq_cng_ksp";
inline constexpr const char* kKspHelperSource = "vq_cng_ksp_helper";
inline constexpr const char* kKspLogSource = "log";

// Heap blocks carry their size in front, so a grown block's new tail can be
// zero-filled and FreeBuffer can take back any block the provider handed out.
void* KSPAlloc(size_t size, bool zero);
void* KSPReAlloc(void* block, size_t size, bool zero);
void KSPFree(void* block);
// The size a block was allocated with (0 for null).
size_t KSPBlockSize(const void* block);
void KSPZeroMemory(void* block, size_t len);
void KSPSecureFree(void* block, size_t len);

// The text as US-ASCII with its terminator in out, or null when it does not
// fit or holds a character outside US-ASCII.
char* WideCharToAscii(const WCHAR* text, char* out, size_t size);
size_t WideLen(const WCHAR* text);
// A wide text as UTF-8 for a log field ("NULL" when absent).
std::string WideForLog(const WCHAR* text);

std::string GenCNGFileName(const char* file_name);
Logger::Level CSPLogLevel2LoggerLevel(int csp_level);

VQFileLog& CNGLogFileSink();
Logger& CNGLogger();

int LogCNG(Logger::Level level, const char* function, const char* source, int line, const char* message,
           const KSP_PROVIDER* provider, Logger::FunctionPosition position, SECURITY_STATUS status, bool show_status,
           const char* format, ...) __attribute__((format(printf, 10, 11)));
void LogCBagInfo(const CConfigBag& config);
void LogCNGInfo();

char* GetHashAlgName(int hash_id, char* out, Logger::Level level);
char* GetKeyAlgName(int alg_id, char* out, Logger::Level level);
inline constexpr size_t kAlgNameLen = 21;

// The table slots the provider does not offer.
SECURITY_STATUS VQCngKspPromptUser(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, LPCWSTR operation, DWORD flags);
SECURITY_STATUS VQCngKspNotifyChangeKey(NCRYPT_PROV_HANDLE prov, HANDLE* event, DWORD flags);
SECURITY_STATUS VQCngKspSecretAgreement(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE priv_key,
                                        NCRYPT_KEY_HANDLE pub_key, NCRYPT_SECRET_HANDLE* secret, DWORD flags);
SECURITY_STATUS VQCngKspDeriveKey(NCRYPT_PROV_HANDLE prov, NCRYPT_SECRET_HANDLE secret, LPCWSTR kdf,
                                  NCryptBufferDesc* params, PBYTE derived, DWORD derived_len, DWORD* result,
                                  ULONG flags);
SECURITY_STATUS VQCngKspFreeSecret(NCRYPT_PROV_HANDLE prov, NCRYPT_SECRET_HANDLE secret);

#define KSP_DEBUG(pos, ...) LogCNG(Logger::kDebug, kFunc, kKspSource, __LINE__, nullptr, nullptr, pos, 0, false, __VA_ARGS__)
#endif  // VORAXCSP_KSP_HELPER_H
