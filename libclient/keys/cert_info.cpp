// SPDX-License-Identifier: Apache-2.0
#include "keys/cert_info.h"

#include <openssl/bn.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_memory.h"
#include "vq_number.h"

namespace {

// Reads X.509 fields with OpenSSL and assembles them into the certificate summary record.
// X509ToCERT_X509_INFO parses the DER, then collects subject, issuer, serial number and the two
// validity dates in that order, stopping at the first failure. Names and serial are copied into
// library buffers owned by the record, which CleanCertX509Info releases; dates are stored inline.
// Both ASN.1 time forms go through one path that differs only in the width of the year.
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Reads `count` decimal digits at text; false when one is not a digit.
bool Digits(const char* text, int count, int* value) {
  // The view is cut to exactly count characters, so the digits of the next field are not read
  // along; 9999 leaves room for a four-digit year.
  return vq::ParseNumberAs<int>(std::string_view(text, static_cast<size_t>(count)), 0, 9999, value);
}

// Month, day, hour, minute and optional seconds after the year.
int ReadRest(const char* p, int len, int year_digits, struct tm* out) {
  // year_digits (2 or 4) is the offset at which the month starts, so one routine serves both time
  // forms. Only the month is range-checked here.
  int month = 0;
  if (!Digits(p + year_digits, 2, &month) || month < 1 || month > 12) return 0;
  out->tm_mon = month - 1;
  // The results of these three calls can be ignored because both callers have already checked that
  // the characters up to the minutes are digits.
  Digits(p + year_digits + 2, 2, &out->tm_mday);
  Digits(p + year_digits + 4, 2, &out->tm_hour);
  Digits(p + year_digits + 6, 2, &out->tm_min);
  int sec = 0;
  // Seconds are read only when the text is long enough: from 12 characters with a two-digit year,
  // 14 with a four-digit one. Otherwise tm_sec keeps the 0 the caller set.
  if (len >= year_digits + 10 && Digits(p + year_digits + 8, 2, &sec)) out->tm_sec = sec;
  return 1;
}

// tm_isdst 0 and normalised as UTC (fills weekday and day of year).
void NormaliseUtc(struct tm* out) {
  out->tm_isdst = 0;
  // timegm reads the fields as UTC whatever the local time zone; mktime would shift them.
  time_t t = timegm(out);
  gmtime_r(&t, out);
}

}  // namespace

int GetCertOptDER(int which, X509* cert, const BYTE** out, DWORD* out_len) {
  X509_NAME* name = nullptr;
  if (cert != nullptr && which == kCertOptSubject) name = X509_get_subject_name(cert);
  if (cert != nullptr && which == kCertOptIssuer) name = X509_get_issuer_name(cert);
  const unsigned char* der = nullptr;
  size_t der_len = 0;
  // An unknown selector and a null certificate both leave name null, so this one test covers them
  // along with a failed or empty encoding.
  if (name == nullptr || X509_NAME_get0_der(name, &der, &der_len) != 1 || der_len == 0) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Failed to recover X.509 DER field.", nullptr);
    return D_INTERNAL_ERROR;
  }
  *out = der;
  *out_len = static_cast<DWORD>(der_len);
  return D_SUCCESS;
}

// Copies the borrowed bytes, so the result outlives the certificate. The outputs are written only
// on success.
int GetCertOptDERInAlloc(int which, X509* cert, BYTE** out, DWORD* out_len) {
  const BYTE* der = nullptr;
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(GetCertOptDER(which, cert, &der, &len));
  auto* copy = static_cast<BYTE*>(Malloc(len));
  if (copy == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  memcpy(copy, der, len);
  *out = copy;
  *out_len = len;
  return D_SUCCESS;
}

int GetSerialBinary(X509* cert, BYTE* out, DWORD* out_len) {
  std::unique_ptr<BIGNUM, BnDeleter> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return D_INTERNAL_ERROR;
  // Rounds bits up to whole bytes: a serial of 0x01FF has 9 bits and needs 2 bytes, and a serial
  // of 0 needs none.
  DWORD needed = static_cast<DWORD>((BN_num_bits(bn.get()) + 7) / 8);
  if (out == nullptr) {
    *out_len = needed;
    return D_SUCCESS;
  }
  if (*out_len < needed) return D_MORE_DATA;
  *out_len = static_cast<DWORD>(BN_bn2bin(bn.get(), out));
  return D_SUCCESS;
}

int ASN1UTCTimeToTm(const ASN1_TIME* time, struct tm* out) {
  const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  int len = ASN1_STRING_length(time);
  // Ten characters are the shortest form accepted: two each for year, month, day, hour and minute.
  if (len < 10) return 0;
  int yy = 0;
  for (int i = 0; i < 10; ++i)
    if (!isdigit(static_cast<unsigned char>(p[i]))) return 0;
  *out = {};
  Digits(p, 2, &yy);
  // tm_year counts from 1900, and two-digit years pivot at 50: 49 becomes 149 (2049), 50 stays 50
  // (1950).
  out->tm_year = yy < 50 ? yy + 100 : yy;
  if (!ReadRest(p, len, 2, out)) return 0;
  NormaliseUtc(out);
  return 1;
}

int ASN1GeneralizedTimeToTm(const ASN1_TIME* time, struct tm* out) {
  const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  int len = ASN1_STRING_length(time);
  // Two characters more than the UTCTime form, for the four-digit year.
  if (len < 12) return 0;
  for (int i = 0; i < 12; ++i)
    if (!isdigit(static_cast<unsigned char>(p[i]))) return 0;
  *out = {};
  int yyyy = 0;
  Digits(p, 4, &yyyy);
  out->tm_year = yyyy - 1900;
  if (!ReadRest(p, len, 4, out)) return 0;
  NormaliseUtc(out);
  return 1;
}

// Chooses by the ASN.1 type tag, not by the text: the first characters mean different things in
// the two forms.
int ASN1DateToTm(const ASN1_TIME* time, struct tm* out) {
  if (time == nullptr || out == nullptr) return 0;
  switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME:
      return ASN1UTCTimeToTm(time, out);
    case V_ASN1_GENERALIZEDTIME:
      return ASN1GeneralizedTimeToTm(time, out);
    default:
      VQ_LOG_ERROR(nullptr, 0, "Invalid ASN1 Date Type.", nullptr);
      return 0;
  }
}

bool ASN1DateToP11Date(const ASN1_TIME* time, P11_DATE* out) {
  struct tm tm {};
  if (!ASN1DateToTm(time, &tm)) {
    VQ_LOG_ERROR(nullptr, 0, "Failed to convert time.", nullptr);
    return false;
  }
  char text[48];
  // The remainder holds the year to four digits, so month and day stay at offsets 4 and 6: 5 March
  // 2031 gives "20310305". The three copies below take the digits without a terminator.
  snprintf(text, sizeof(text), "%04d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday);
  memcpy(out->year, text, 4);
  memcpy(out->month, text + 4, 2);
  memcpy(out->day, text + 6, 2);
  return true;
}

int X509ToCERT_X509_INFO(const BYTE* der, DWORD der_len, CERT_X509_INFO* info) {
  if (der == nullptr || info == nullptr) return D_INVALID_PARAM;
  const unsigned char* p = der;
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der_len)));
  if (!cert) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Failed parse the certificate.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  // Must come before the first step that can fail: the cleanup at the end frees all three blob
  // pointers, and those not yet filled have to be null.
  memset(info, 0, sizeof(*info));
  BYTE* buf = nullptr;
  DWORD len = 0;
  int rv = GetCertOptDERInAlloc(kCertOptSubject, cert.get(), &buf, &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover SUBJECT DER from X.509.", nullptr);
  } else {
    // Each buffer is handed to the record as soon as it exists, so a later failure releases it
    // through the record; buf is then reused.
    info->dbSubject = DBLOB{buf, len};
    rv = GetCertOptDERInAlloc(kCertOptIssuer, cert.get(), &buf, &len);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, "Failed to recover ISSUER DER from X.509.", nullptr);
  }
  if (rv == D_SUCCESS) {
    info->dbIssuer = DBLOB{buf, len};
    rv = GetSerialBinary(cert.get(), nullptr, &len);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, "Failed to recover Serial Number from X.509(size).", nullptr);
  }
  if (rv == D_SUCCESS) {
    // A serial of 0 has length 0; one byte is still requested, so that a null result can only mean
    // that memory ran out.
    buf = static_cast<BYTE*>(Malloc(len == 0 ? 1 : len));
    if (buf == nullptr) {
      rv = D_MEMORY_ALLOC;
      VQ_LOG_ERROR(nullptr, rv, "Can't allocate memory.", nullptr);
    } else {
      rv = GetSerialBinary(cert.get(), buf, &len);
      if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, "Failed to recover Serial Number from X.509.", nullptr);
      // The buffer is stored even when the read failed, with length 0, so that the cleanup below
      // finds and frees it.
      info->dbSerialNumber = DBLOB{buf, rv == D_SUCCESS ? len : 0};
    }
  }
  if (rv == D_SUCCESS && !ASN1DateToP11Date(X509_get0_notBefore(cert.get()), &info->dtNotBefore)) {
    rv = D_CERTIFICATE_PARSE_FAILED;
    VQ_LOG_ERROR(nullptr, rv, "Failed to parse 'Not Before' date from certificate.", nullptr);
  }
  if (rv == D_SUCCESS && !ASN1DateToP11Date(X509_get0_notAfter(cert.get()), &info->dtNotAfter)) {
    rv = D_CERTIFICATE_PARSE_FAILED;
    VQ_LOG_ERROR(nullptr, rv, "Failed to parse 'Not After' date from certificate.", nullptr);
  }
  if (rv != D_SUCCESS) CleanCertX509Info(info);
  return rv;
}

// Freed pointers are reset to null, so cleaning the same record twice does not free a buffer
// twice.
void CleanCertX509Info(CERT_X509_INFO* pstCert) {
  // The record is packed: its blobs are reached as members, never through
  // a DBLOB pointer, which would be misaligned.
  Free(pstCert->dbIssuer.pvData);
  pstCert->dbIssuer = DBLOB{nullptr, 0};
  Free(pstCert->dbSerialNumber.pvData);
  pstCert->dbSerialNumber = DBLOB{nullptr, 0};
  Free(pstCert->dbSubject.pvData);
  pstCert->dbSubject = DBLOB{nullptr, 0};
  memset(pstCert, 0, sizeof(*pstCert));
}
