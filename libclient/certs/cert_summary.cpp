// SPDX-License-Identifier: Apache-2.0
#include "certs/cert_summary.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "certs/spb_cert.h"
#include "core/lib_log.h"
#include "keys/cert_info.h"
#include "keys/pubkey_alg_id.h"
#include "vq_system_helper.h"
#include "vq_memory.h"
#include "ssl_error_queue.h"

namespace {

using BioPtr = VQUniquePtr<BIO, &BIO_free_all>;
using BnPtr = VQUniquePtr<BIGNUM, &BN_free>;

// Copies at most size - 1 bytes and always terminates.
void CopyText(char* out, size_t size, const char* text, size_t text_len) {
  // A zero size has to stop here: size - 1 below would wrap round to the largest size_t and lift
  // the bound on the copy.
  if (out == nullptr || size == 0) return;
  // With size 4 and ten characters of text, n is 3 and the NUL lands in out[3].
  const size_t n = text_len < size - 1 ? text_len : size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// Writes the name in OpenSSL's one-line form, cut at the field size: "/C=BR/CN=test" in an 8-byte
// field becomes "/C=BR/C". A missing name or a failed allocation leaves an empty string.
void NameText(X509_NAME* name, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  // The whole text first, then a bounded copy: OpenSSL's own bounded form
  // drops the last entries whole instead of cutting the text at the field.
  char* text = name != nullptr ? X509_NAME_oneline(name, nullptr, 0) : nullptr;
  if (text != nullptr) CopyText(out, size, text, strlen(text));
  OPENSSL_free(text);
}

void AlgText(X509* cert, char* out, size_t size) {
  const int nid = X509_get_signature_nid(cert);
  const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  if (name != nullptr) {
    CopyText(out, size, name, strlen(name));
    return;
  }
  // An algorithm OpenSSL has no name for is shown by its object identifier.
  const X509_ALGOR* alg = nullptr;
  // alg and oid point into the certificate, so neither is freed here.
  X509_get0_signature(nullptr, &alg, cert);
  const ASN1_OBJECT* oid = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  // Stays empty when no identifier is found. The final 1 passed to OBJ_obj2txt asks for the dotted
  // numbers even where a name exists.
  out[0] = '\0';
  if (oid != nullptr && size <= static_cast<size_t>(INT32_MAX)) OBJ_obj2txt(out, static_cast<int>(size), oid, 1);
}

const char* OsslError(char* buf, size_t size) {
  // ERR_get_error returns the oldest queued entry and removes it, so a second call would not
  // report the same entry again.
  ERR_error_string_n(ERR_get_error(), buf, size);
  return buf;
}

void ReleaseBlob(DBLOB* blob) {
  Free(blob->pvData);
  blob->pvData = nullptr;
  blob->dwDataLen = 0;
}

int FillSpbInfo(X509* cert, SPB_CERT_X509_INFO* info) {
  // Zeroed before anything can fail: on failure X509_2_CERT_INFO hands dbPublicKey to ReleaseBlob,
  // which would otherwise free whatever pointer the caller's memory happened to hold. The key is
  // fetched last, so no later step can fail with its buffer already allocated.
  memset(info, 0, sizeof(*info));
  int rv = GetX509CertCommonInfo(cert, &info->dwVersion, info->szAlgId, sizeof(info->szAlgId), info->szSubject,
                                 sizeof(info->szSubject), info->szIssuer, sizeof(info->szIssuer),
                                 &info->tmNotBefore, &info->tmNotAfter);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover X509 common info(P2C_SPB_CERT_INFO).", nullptr);
    return rv;
  }
  char ispb[kSpbIspbLen] = {};
  rv = GetX509CertSPBInfo(cert, info->szSN, ispb, info->szCA, sizeof(info->szCA));
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover X509 SPB info(P2C_SPB_CERT_INFO).", nullptr);
    return rv;
  }
  // ispb is copied by its fixed length and so needs no terminator of its own; CopyText adds the
  // one in szISPB.
  CopyText(info->szISPB, sizeof(info->szISPB), ispb, kSpbIspbLen);
  DBLOB key{};
  rv = GetX509CertPEMPublicKey(cert, &key);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover X509 public key(PEM)(P2C_SPB_CERT_INFO).", nullptr);
    return rv;
  }
  info->dbPublicKey = key;
  return D_SUCCESS;
}

int FillBasicInfo(X509* cert, CERT_X509_BASIC_INFO* info) {
  memset(info, 0, sizeof(*info));
  int rv = GetX509CertCommonInfo(cert, &info->dwVersion, info->szAlgId, sizeof(info->szAlgId), info->szSubject,
                                 sizeof(info->szSubject), info->szIssuer, sizeof(info->szIssuer),
                                 &info->tmNotBefore, &info->tmNotAfter);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover X509 basic info(P2C_CERT_BASIC_INFO).", nullptr);
    return rv;
  }
  char* serial = GetSerialString(cert);
  if (serial == nullptr) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Failed to recover X509 serial number.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  CopyText(info->szSN, sizeof(info->szSN), serial, strlen(serial));
  // The hex text comes from OpenSSL's allocator, not Malloc. Releasing it before the key step
  // spares the error return below a second cleanup.
  OPENSSL_free(serial);
  DBLOB key{};
  rv = GetX509CertDERPublicKey(cert, &key);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to recover X509 public key(DER).", nullptr);
    return rv;
  }
  info->dbPublicKey = key;
  // Worked out from the DER key just stored. Neither this nor the e-mail lookup changes the result
  // code: a certificate without an address still succeeds, with szEmail empty.
  info->nPubKeyHSMAlgId = PubKeyDER2AlgId(static_cast<const BYTE*>(key.pvData), key.dwDataLen);
  GetSubjectEmail(cert, info->szEmail, sizeof(info->szEmail));
  return D_SUCCESS;
}

}  // namespace

char* GetSerialString(X509* cert) {
  BnPtr bn(GetSerialBigNum(cert));
  // BN_bn2hex writes whole bytes in upper case, so serial 1000 comes out as "03E8". The caller
  // frees the text with OPENSSL_free; the BIGNUM is freed here.
  return bn.Get() != nullptr ? BN_bn2hex(bn.Get()) : nullptr;
}

BIGNUM* GetSerialBigNum(X509* cert) {
  if (cert == nullptr) return nullptr;
  // The null second argument makes OpenSSL allocate a new BIGNUM, which the caller must release
  // with BN_free.
  return ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
}

void GetSubjectEmail(X509* cert, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  X509_NAME* name = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  // Starting at -1 searches from the first entry, so the first of several addresses wins. Only the
  // subject name is searched, not the alternative names extension.
  const int i = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_pkcs9_emailAddress, -1) : -1;
  if (i < 0) return;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  // A value with an embedded NUL ends there, as a C reader would see it.
  CopyText(out, size, text, strnlen(text, static_cast<size_t>(ASN1_STRING_length(value))));
}

int GetX509CertCommonInfo(X509* cert, DWORD* version, char* alg, size_t alg_size, char* subject,
                          size_t subject_size, char* issuer, size_t issuer_size, struct tm* not_before,
                          struct tm* not_after) {
  if (cert == nullptr) return D_INVALID_PARAM;
  // X509_get_version counts from zero, so a v3 certificate is reported as 2.
  if (version != nullptr) *version = static_cast<DWORD>(X509_get_version(cert));
  if (alg != nullptr && alg_size > 0) AlgText(cert, alg, alg_size);
  NameText(X509_get_subject_name(cert), subject, subject_size);
  NameText(X509_get_issuer_name(cert), issuer, issuer_size);
  // The dates come last, so when one can't be parsed the version, algorithm and names have already
  // been written. Null output pointers are skipped throughout.
  if (not_before != nullptr && !ASN1DateToTm(X509_get0_notBefore(cert), not_before)) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Failed to parse 'Not Before' date from certificate.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  if (not_after != nullptr && !ASN1DateToTm(X509_get0_notAfter(cert), not_after)) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Failed to parse 'Not After' date from certificate.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  return D_SUCCESS;
}

int GetX509CertPEMPublicKey(X509* cert, DBLOB* out) {
  if (cert == nullptr || out == nullptr) return D_INVALID_PARAM;
  char err[256];
  // A borrowed pointer that lives as long as the certificate; it must not be freed.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Error decoding public key.", "openssl_error=\"%s\"",
                 OsslError(err, sizeof(err)));
    return D_BAD_DATA;
  }
  // Only plain RSA keys get through. EC keys, and RSA-PSS keys, which have a type of their own,
  // are refused, so FillSpbInfo fails for such certificates while FillBasicInfo, using the DER
  // form, has no such limit.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    VQ_LOG_ERROR(nullptr, D_INVALID_KEY_ALG, "Error decoding RSA public key.", "key_type=%d",
                 EVP_PKEY_get_base_id(key));
    return D_INVALID_KEY_ALG;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio.Get() == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not alocate memory to encode public key in PEM format.", nullptr);
    return D_BAD_DATA;
  }
  if (PEM_write_bio_PUBKEY(bio.Get(), key) != 1) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not encode public key in PEM format.", nullptr);
    return D_BAD_DATA;
  }
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.Get(), &text);
  if (len <= 0 || text == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not recover encoded public key in PEM format.", nullptr);
    return D_BAD_DATA;
  }
  // One byte more than reported, so a caller that reads the text as a C
  // string stops inside the buffer.
  auto* buf = static_cast<char*>(Malloc(static_cast<DWORD>(len) + 1));
  if (buf == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Could not alocate memory to copy the public key in PEM format.", nullptr);
    return D_BAD_DATA;
  }
  memcpy(buf, text, static_cast<size_t>(len));
  buf[len] = '\0';
  out->pvData = buf;
  // The length leaves out the NUL added above.
  out->dwDataLen = static_cast<DWORD>(len);
  return D_SUCCESS;
}

int GetX509CertDERPublicKey(X509* cert, DBLOB* out) {
  if (cert == nullptr || out == nullptr) return D_INVALID_PARAM;
  // Cleared before the key is read, so each failure below leaves an empty blob rather than a stale
  // pointer.
  out->pvData = nullptr;
  out->dwDataLen = 0;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    char err[256];
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Error decoding public key.", "openssl_error=\"%s\"",
                 OsslError(err, sizeof(err)));
    return D_BAD_DATA;
  }
  // Measures first, then encodes into a buffer of that size. The result is the
  // SubjectPublicKeyInfo structure, algorithm identifier included, not the bare key bits.
  const int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Error encoding public key.", nullptr);
    return D_BAD_DATA;
  }
  auto* buf = static_cast<BYTE*>(Malloc(static_cast<DWORD>(len)));
  if (buf == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  unsigned char* p = buf;
  if (i2d_PUBKEY(key, &p) != len) {
    Free(buf);
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Error encoding public key.", nullptr);
    return D_BAD_DATA;
  }
  out->pvData = buf;
  out->dwDataLen = static_cast<DWORD>(len);
  return D_SUCCESS;
}

// Parses the DER once and lets out_type choose both the filler and the structure that out is cast
// to, so the two must match: nothing here can check what out really points to. Bad arguments, an
// unreadable certificate and an unknown out_type return with out untouched. On success the caller
// owns the buffer in dbPublicKey.
int X509_2_CERT_INFO(const BYTE* der, DWORD der_len, DWORD out_type, void* out) {
  if (der == nullptr || out == nullptr || der_len > static_cast<DWORD>(INT32_MAX)) return D_INVALID_PARAM;
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  const unsigned char* p = der;
  VQX509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der_len)));
  if (cert.Get() == nullptr) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Failed parse the certificate.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  if (out_type == P2C_SPB_CERT_INFO) {
    auto* info = static_cast<SPB_CERT_X509_INFO*>(out);
    const int rv = FillSpbInfo(cert.Get(), info);
    // Leaves the key blob null and empty after a failure; the other fields keep what was filled
    // before the failing step.
    if (rv != D_SUCCESS) ReleaseBlob(&info->dbPublicKey);
    return rv;
  }
  if (out_type == P2C_CERT_BASIC_INFO) {
    auto* info = static_cast<CERT_X509_BASIC_INFO*>(out);
    const int rv = FillBasicInfo(cert.Get(), info);
    if (rv != D_SUCCESS) ReleaseBlob(&info->dbPublicKey);
    return rv;
  }
  VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid OutType.", "out_type=%u", out_type);
  return D_INVALID_PARAM;
}
