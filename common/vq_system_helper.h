// SPDX-License-Identifier: Apache-2.0
// vq_system_helper.h - environment, current user, executable path, date
// texts, whole files, the UTC time conversion and VQUniquePtr with its
// release functions. Nothing here logs or keeps state between calls.
#ifndef VQ_SYSTEM_HELPER_H
#define VQ_SYSTEM_HELPER_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "velkor.h"

// The integer at the start of the variable (the C library's leading-integer reading, a value past
// int read as its nearer end), or default_value when it is not set.
int GetIntEnvVar(const char* name, int default_value);

// The current thread id (4 bytes, least significant first) as 8 upper-case
// hexadecimal digits and a terminator; null for a null buffer or a size of 8
// or less.
char* GetFormattedThreadId(char* buffer, size_t size);

// The process's (effective) user as "host\user"; empty when any step fails.
std::wstring GetCurrentSidUser();
std::wstring VQ_GetCurrentUser();

// Full path of the process's executable (not of the library), at most
// size - 1 characters, terminated; null when it cannot be read.
char* VQ_GetModulePath(char* buffer, size_t size);

// That path up to (not including) its last '/' or '\'; "." when it has
// neither; empty when the path cannot be read.
std::string VQ_GetModuleDir();

uint32_t VQ_GetProcessId();

// Forms of an access token's expiry: 1 for null; 0 when a character is
// neither a digit nor a blank; else 1 for a length of 6, 8 or 15, 0 otherwise.
int CheckATokenDateTime(const char* text);

// The documented form of an access token's expiry, as a real date: eight
// digits YYYYMMDD (1970 to 9999), optionally a blank and six digits hhmmss.
bool IsATokenDateTime(const char* text);

// Reads "%4d%2d%2d %2d%2d%2d" (YYYYMMDD hhmmss) into *tm (year from 1900,
// month from 0, no daylight saving); fields missing from the text stay 0.
void TextDate2tm(const char* text, struct tm* tm);

// Offset of local time from UTC now, in whole hours (-12 to +14).
int GetTimezoneDifferenceInSec();

// The text read with TextDate2tm taken as a UTC date and time, as seconds
// since 1970-01-01 00:00:00 UTC, whatever the local time zone; out-of-range
// fields carry over as in mktime. -1 for a null text.
int64_t StrDate2Timet64(const char* text);

// Whole file into a malloc'd buffer (release with free). False, with the
// file closed, when it cannot be opened, sized, allocated or read, when it
// is not a regular file, or when it is larger than kReadFile2BufferLimit.
inline constexpr size_t kReadFile2BufferLimit = size_t{256} << 20;
bool ReadFile2Buffer(const char* name, uint8_t** out, size_t* out_len);
bool ReadFile2Buffer(const char* name, std::vector<uint8_t>& out);
// Empty on failure (or for an empty file).
std::vector<uint8_t> ReadFile2Buffer(const char* name);

// Creates or truncates the file and writes the bytes; false when it cannot
// be opened or written. A file in place whose folder could not be synced is
// written; the writer's thread record (vq::platform::TakeFolderSyncFailure)
// names it for a caller that tells a person.
bool WriteBufferToFile(const char* name, const uint8_t* bytes, size_t count);

// UTC broken-down time to seconds since 1970-01-01 00:00:00 UTC. Rejects
// (-1) a null input, a year outside 0..9999 and any field outside its range
// (no normalisation). Sets tm_wday, tm_yday and tm_isdst = 0.
int64_t aix_timegm(struct tm* tm);

// Owning holder with a fixed release function.
//
// For library handles T is the handle type (itself a pointer) and the holder
// keeps the address of the caller's handle variable; the D* destroy function
// receives that address and nulls the variable, so the holder may keep
// pointing at it after Free and be reused. For memory and OpenSSL objects the
// holder keeps the object itself, and Free forgets it once released so the
// destructor can never release it a second time.
template <typename T, void (*Release)(T*)>
class VQUniquePtr {
 public:
  VQUniquePtr() noexcept = default;
  explicit VQUniquePtr(T* p) noexcept : m_p(p) {}
  ~VQUniquePtr() { CleanUp(); }
  VQUniquePtr(const VQUniquePtr&) = delete;
  VQUniquePtr& operator=(const VQUniquePtr&) = delete;

  void CleanUp() noexcept {
    Free();
    Detach();
  }
  void Free() noexcept {
    if (m_p != nullptr) {
      Release(m_p);
      if constexpr (!kHoldsHandleSlot) m_p = nullptr;
    }
  }
  T* Detach() noexcept {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  // Takes p without releasing what was held before.
  void Attach(T* p) noexcept { m_p = p; }
  T* Get() const noexcept { return m_p; }

 private:
  static constexpr bool kHoldsHandleSlot = std::is_pointer_v<T>;
  T* m_p = nullptr;
};

// Release function for memory from the C run time's allocator.
void DestroyLocalMemory(void* p);

// OpenSSL objects.
using VQEvpPkeyPtr = VQUniquePtr<EVP_PKEY, &EVP_PKEY_free>;
using VQEvpPkeyCtxPtr = VQUniquePtr<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using VQEvpMdCtxPtr = VQUniquePtr<EVP_MD_CTX, &EVP_MD_CTX_free>;
using VQEcdsaSigPtr = VQUniquePtr<ECDSA_SIG, &ECDSA_SIG_free>;
using VQX509Ptr = VQUniquePtr<X509, &X509_free>;
// RSA is deprecated in OpenSSL 3 but some key formats still hand one out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using VQRsaPtr = VQUniquePtr<RSA, &RSA_free>;
#pragma GCC diagnostic pop

#endif  // VQ_SYSTEM_HELPER_H
