// SPDX-License-Identifier: Apache-2.0
#include "certs/cert_convert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "core/lib_log.h"
#include "vq_system_helper.h"
#include "vq_memory.h"
#include "ssl_error_queue.h"

namespace {

using BioPtr = VQUniquePtr<BIO, &BIO_free_all>;
using OctetPtr = VQUniquePtr<ASN1_OCTET_STRING, &ASN1_OCTET_STRING_free>;

// Bin2X509 compares the input with this text to choose between PEM and DER. Only the very first
// bytes count: a PEM certificate with a blank line or other text ahead of the marker takes the DER
// path and fails there.
constexpr char kPemCertBegin[] = "-----BEGIN CERTIFICATE-----";

// OpenSSL's latest error text for a log line.
const char* OsslError(char* buf, size_t size) {
  ERR_error_string_n(ERR_get_error(), buf, size);
  return buf;
}

}  // namespace

int Bin2X509(const BYTE* data, DWORD data_len, X509** out) {
  // A length above INT32_MAX would turn negative in the int cast below, and BIO_new_mem_buf takes
  // a negative length as a request to measure the input with strlen. Zero passes this test and
  // fails in d2i_X509, with the same D_INVALID_PARAM.
  if (data == nullptr || out == nullptr || data_len > static_cast<DWORD>(INT32_MAX)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Error decoding certificate.", nullptr);
    return D_INVALID_PARAM;
  }
  // sizeof counts the terminating NUL, so 28 - 1 leaves the 27 visible characters.
  const size_t prefix_len = sizeof(kPemCertBegin) - 1;
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  X509* cert = nullptr;
  // The length is tested first, so memcmp does not read past the end of an input shorter than the
  // marker.
  if (data_len >= prefix_len && memcmp(data, kPemCertBegin, prefix_len) == 0) {
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(data_len)));
    if (bio.Get() != nullptr) cert = PEM_read_bio_X509(bio.Get(), nullptr, nullptr, nullptr);
  } else {
    const unsigned char* p = data;
    cert = d2i_X509(nullptr, &p, static_cast<long>(data_len));
  }
  if (cert == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Error decoding certificate.", nullptr);
    return D_INVALID_PARAM;
  }
  *out = cert;
  return D_SUCCESS;
}

// Both formats write *out and *out_len only once the finished buffer exists, so a failed call
// leaves the caller's variables as they were. The certificate stays with the caller.
int ConvertX509(X509* cert, DWORD out_format, BYTE** out, DWORD* out_len) {
  if (cert == nullptr || out == nullptr || out_len == nullptr) return D_INVALID_PARAM;
  if (out_format == kCertFormatDer) {
    // With a null target i2d_X509 only reports how many bytes the encoding takes; the second call
    // fills a buffer of just that size.
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Error converting certificate to DER.", nullptr);
      return D_INVALID_PARAM;
    }
    auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(len)));
    if (buf == nullptr) {
      VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", "out_cert_len=%u", static_cast<unsigned>(len));
      return D_MEMORY_ALLOC;
    }
    // i2d_X509 leaves p just past the last byte written, so buf has to keep the start for Free and
    // for *out.
    unsigned char* p = buf;
    if (i2d_X509(cert, &p) != len) {
      Free(buf);
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Error converting certificate to DER.", nullptr);
      return D_INVALID_PARAM;
    }
    *out = buf;
    *out_len = static_cast<DWORD>(len);
    return D_SUCCESS;
  }
  if (out_format == kCertFormatPem) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio.Get() == nullptr) {
      VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate PEM memory.", nullptr);
      return D_MEMORY_ALLOC;
    }
    if (PEM_write_bio_X509(bio.Get(), cert) != 1) {
      char err[256];
      VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Error converting certificate to PEM.", "openssl_error=\"%s\"",
                   OsslError(err, sizeof(err)));
      return D_INTERNAL_ERROR;
    }
    char* text = nullptr;
    // text points into memory that the BIO owns and frees on return, so the bytes are copied out,
    // with no NUL after them. A 1000-byte DER certificate becomes 1336 base64 characters on 21
    // lines, 1411 bytes with the line breaks and the two marker lines.
    const long len = BIO_get_mem_data(bio.Get(), &text);
    auto* buf = len > 0 ? static_cast<BYTE*>(Malloc(static_cast<DWORD>(len))) : nullptr;
    if (buf == nullptr) {
      VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", "out_cert_len=%ld", len);
      return D_MEMORY_ALLOC;
    }
    memcpy(buf, text, static_cast<size_t>(len));
    *out = buf;
    *out_len = static_cast<DWORD>(len);
    return D_SUCCESS;
  }
  VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid output format.", "out_format=%u", out_format);
  return D_INVALID_PARAM;
}

int ConvertCert(const BYTE* data, DWORD data_len, DWORD out_format, BYTE** out, DWORD* out_len) {
  X509* raw = nullptr;
  int rv = Bin2X509(data, data_len, &raw);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Error decoding certificate.", nullptr);
    return rv;
  }
  // Owned from here on, so the X509 is freed whether the conversion succeeds or not. Null output
  // pointers and an unknown format are noticed only in ConvertX509, after the decode.
  VQX509Ptr cert(raw);
  rv = ConvertX509(cert.Get(), out_format, out, out_len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, "Can't convert X509 to PEM/DER format.", nullptr);
  return rv;
}

int ReadPEMKey(const BYTE* pem, DWORD pem_len, EVP_PKEY** out, const char* password) {
  if (pem == nullptr || out == nullptr || pem_len > static_cast<DWORD>(INT32_MAX)) return D_INVALID_PARAM;
  // Set up before the first OpenSSL call, so the text OsslError logs below comes from this decode
  // and not from an error the application had queued earlier.
  const vq::platform::SslErrorsSetAside aside;
  BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(pem_len)));
  if (bio.Get() == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Error decoding PEM key.", nullptr);
    return D_INVALID_PARAM;
  }
  // A null password must not fall back to a terminal prompt: an empty one is
  // handed to OpenSSL instead.
  void* pass = const_cast<char*>(password != nullptr ? password : "");
  // With a null callback OpenSSL reads the last argument as a NUL-terminated passphrase, and only
  // for an encrypted key; a password given with a plain one has no effect.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.Get(), nullptr, nullptr, pass);
  if (key == nullptr) {
    char err[256];
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Error decoding private key.", "openssl_error=\"%s\"",
                 OsslError(err, sizeof(err)));
    return D_INVALID_PARAM;
  }
  *out = key;
  return D_SUCCESS;
}

// DER puts a tag and a length ahead of the bytes: a 65-byte point becomes 04 41 and the point, 67
// bytes in all, while 200 bytes need the longer header 04 81 C8 and take 203.
int CreateASN1OctetString(const BYTE* data, DWORD data_len, BYTE** out, DWORD* out_len) {
  // Null data is accepted when the length is zero and gives the two bytes 04 00.
  if ((data == nullptr && data_len != 0) || out == nullptr || out_len == nullptr ||
      data_len > static_cast<DWORD>(INT32_MAX)) {
    return D_INVALID_PARAM;
  }
  OctetPtr octets(ASN1_OCTET_STRING_new());
  if (octets.Get() == nullptr || ASN1_OCTET_STRING_set(octets.Get(), data, static_cast<int>(data_len)) != 1) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Failed to set ASN1 octed string.", nullptr);
    return D_INTERNAL_ERROR;
  }
  const int len = i2d_ASN1_OCTET_STRING(octets.Get(), nullptr);
  if (len <= 0) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Failed convert ASN1 octet string.", nullptr);
    return D_INTERNAL_ERROR;
  }
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(len)));
  if (buf == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to allocate memory.", "mem_len=%u", static_cast<unsigned>(len));
    return D_MEMORY_ALLOC;
  }
  unsigned char* p = buf;
  i2d_ASN1_OCTET_STRING(octets.Get(), &p);
  *out = buf;
  *out_len = static_cast<DWORD>(len);
  return D_SUCCESS;
}
