// SPDX-License-Identifier: Apache-2.0
#include "object/computed_attrs.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/key_template.h"
#include "ossl_gate.h"
#include "session/handle_table.h"
#include "session/making_names.h"
#include "session/session.h"
#include "status.h"
#include "vq_alg_helper.h"

namespace vp11 {
namespace {

using Getter = CK_RV (*)(P11Session*, CK_OBJECT_HANDLE, int, CK_ATTRIBUTE*);

// Lets a getter fail in one return statement. PKCS#11 callers read this length as "no value", so
// it must replace whatever buffer size they passed in; the code in rv tells them why.
CK_RV Unavailable(CK_ATTRIBUTE* attribute, CK_RV rv) {
  attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
  return rv;
}

// Certificates and other non-key objects fall outside this set, so the getters that test it answer
// them with CKR_ATTRIBUTE_TYPE_INVALID before touching the HSM.
bool IsKeyHandleType(int type) { return type == HM_SECRET_KEY || type == HM_PRIVATE_KEY || type == HM_PUBLIC_KEY; }

// Wiped on release: the content may be key material.
struct SecureBytes {
  std::vector<CK_BYTE> bytes;
  ~SecureBytes() {
    // OPENSSL_cleanse rather than memset, because a compiler may drop a plain write to memory that
    // is about to be freed.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// State shared between ReadObjectBlob and its callback. The vector belongs to the caller of
// ReadObjectBlob; failed is the only way for the callback to report that a chunk was lost.
struct Collector {
  std::vector<CK_BYTE>* out;
  bool failed = false;
};

// The library does not fail a read whose receiver fails, so the receiver
// remembers it: a content that could not be kept whole is no content.
int CollectChunk(BYTE* data, DWORD length, void* param, BOOL) {
  auto* collector = static_cast<Collector*>(param);
  try {
    // Chunks are appended in the order they arrive, so the vector ends up as the whole content; an
    // empty or null chunk is skipped and still counts as success.
    if (data != nullptr && length != 0) collector->out->insert(collector->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    // The exception is stopped here because it must not unwind through the library's own frames,
    // which called this function as a plain callback.
    collector->failed = true;
    return D_MEMORY_ALLOC;
  }
  return 0;
}

// Adds one pairing to the usual translation: running out of memory while collecting content is
// reported as the host's shortage, CKR_HOST_MEMORY.
CK_RV ReadFailureRv(int code) { return LibRv(code, {{D_MEMORY_ALLOC, CKR_HOST_MEMORY}}); }

// The OpenSSL work below runs inside the image's gate, so a fork never
// leaves a child one of OpenSSL's locks held by a thread reading an
// attribute. The gate covers OpenSSL calls only: the object's content is
// read from the HSM before it, and every object is freed before it ends,
// so no deleter runs later outside it.
using vq::platform::OsslCall;

// A field of a certificate, DER encoded.
enum class CertField { kSubject, kIssuer, kSerialNumber };

// The DER OpenSSL gave as bytes of ours; empty when it gave none.
std::vector<CK_BYTE> CopyDer(const unsigned char* der, int length) {
  std::vector<CK_BYTE> out;
  // The i2d functions return a negative length on failure, so the length is checked along with the
  // pointer before it is used as an end offset.
  if (der != nullptr && length > 0) out.assign(der, der + length);
  return out;
}

bool CertificateDecodes(const std::vector<CK_BYTE>& content) { return IsCertificateDer(content.data(), content.size()); }

// Decodes the certificate, re-encodes the chosen part and returns a copy of it. Each failure,
// whether in decoding or encoding, comes out as an empty vector, which PutDer turns into an error.
std::vector<CK_BYTE> CertificateFieldDer(const std::vector<CK_BYTE>& content, CertField field) {
  OsslCall gate;
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy of the
  // address.
  const unsigned char* p = content.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(content.size()));
  // A null der makes the i2d call allocate the buffer itself, which is why OPENSSL_free releases
  // it below. The length starts at -1 so that an undecodable certificate gives an empty result.
  unsigned char* der = nullptr;
  int der_len = -1;
  if (cert != nullptr) {
    if (field == CertField::kSubject)
      der_len = i2d_X509_NAME(X509_get_subject_name(cert), &der);
    else if (field == CertField::kIssuer)
      der_len = i2d_X509_NAME(X509_get_issuer_name(cert), &der);
    else
      der_len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
  }
  // The name and serial number pointers used above belong to the certificate, so it can be freed
  // only once they have been encoded; der is a separate buffer and outlives it.
  X509_free(cert);
  std::vector<CK_BYTE> out = CopyDer(der, der_len);
  OPENSSL_free(der);
  return out;
}

// The certificate's start (or end) date as broken-down time.
bool CertificateDate(const std::vector<CK_BYTE>& content, bool start, struct tm* out) {
  OsslCall gate;
  const unsigned char* p = content.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(content.size()));
  // These accessors lend a pointer into the certificate; the conversion to broken-down time
  // therefore has to come before X509_free.
  const ASN1_TIME* when =
      cert == nullptr ? nullptr : start ? X509_get0_notBefore(cert) : X509_get0_notAfter(cert);
  // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, so an
  // undecodable certificate would otherwise yield today's date.
  const bool ok = when != nullptr && ASN1_TIME_to_tm(when, out) == 1;
  X509_free(cert);
  return ok;
}

// The EC point of a SubjectPublicKeyInfo as a DER OCTET STRING.
std::vector<CK_BYTE> EcPointDer(const std::vector<CK_BYTE>& spki) {
  OsslCall gate;
  const unsigned char* p = spki.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  unsigned char* point = nullptr;
  // The call allocates the point and returns its length, or 0 on failure. The copy is independent
  // of the key, so the key can be freed at once.
  const size_t point_len = pkey != nullptr ? EVP_PKEY_get1_encoded_public_key(pkey, &point) : 0;
  EVP_PKEY_free(pkey);
  unsigned char* der = nullptr;
  int der_len = -1;
  // Wraps the raw point in tag and length. An uncompressed P-256 point of 65 bytes becomes 04 41
  // followed by those 65 bytes, 67 in all.
  if (point_len != 0) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (octets != nullptr && ASN1_OCTET_STRING_set(octets, point, static_cast<int>(point_len)) == 1)
      der_len = i2d_ASN1_OCTET_STRING(octets, &der);
    ASN1_OCTET_STRING_free(octets);
  }
  OPENSSL_free(point);
  std::vector<CK_BYTE> out = CopyDer(der, der_len);
  OPENSSL_free(der);
  return out;
}

// The certificate stored in a certificate object, checked to decode.
CK_RV ReadCertificate(P11Session* s, CK_OBJECT_HANDLE object, std::vector<CK_BYTE>* content) {
  // The object's HSM name is the key to its content; without one there is nothing to read and the
  // caller gets CKR_GENERAL_ERROR.
  const std::string name = HM_GetHSMObjId(object);
  if (name.empty()) return CKR_GENERAL_ERROR;
  const int code = ReadObjectBlob(s, name.c_str(), content);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to read certificate blob. Error: %d SessionPtr: %p hObject: %lu target: %s",
                      code, static_cast<void*>(s), object, name.c_str());
    return ReadFailureRv(code);
  }
  // Content that is not exactly one certificate is refused here, so the field, date and check
  // value getters work only on bytes that have already decoded once.
  if (!CertificateDecodes(*content)) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Stored certificate cannot be decoded. hObject: %lu", object);
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

// Empty DER is how the conversion helpers signal failure, so it is never passed on as a
// zero-length value.
CK_RV PutDer(CK_ATTRIBUTE* attribute, const std::vector<CK_BYTE>& der) {
  if (der.empty()) return Unavailable(attribute, CKR_GENERAL_ERROR);
  return PutAttrValue(attribute, der.data(), der.size());
}

// ---- getters ----

CK_RV GetAttrCKA_ALWAYS_AUTHENTICATE(P11Session*, CK_OBJECT_HANDLE, int, CK_ATTRIBUTE* a) {
  // The same answer for every kind of object: neither the handle nor its type is looked at.
  const CK_BBOOL value = CK_FALSE;
  return PutAttrValue(a, &value, 1);
}

CK_RV GetAttrEmpty(P11Session*, CK_OBJECT_HANDLE, int, CK_ATTRIBUTE* a) {
  // Succeeds with a length of zero, which tells the caller that the attribute exists but is empty,
  // unlike the unavailable length set on errors. The caller's buffer is left alone.
  a->ulValueLen = 0;
  return CKR_OK;
}

CK_RV GetAttrCKA_VALUE_LEN(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  if (!IsKeyHandleType(type)) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  // The size is fixed, so a size query, and below it a buffer that is too small, is answered
  // without opening a key context on the HSM.
  if (a->pValue == nullptr) {
    a->ulValueLen = sizeof(CK_ULONG);
    return CKR_OK;
  }
  if (a->ulValueLen < sizeof(CK_ULONG)) return Unavailable(a, CKR_BUFFER_TOO_SMALL);
  HKEYCTX key = nullptr;
  int code = HM_GetHsmKeyCtx(s, object, &key);
  DWORD key_len = 0;
  if (code == 0) {
    DWORD len = sizeof(key_len);
    // Asked only when the context was obtained; otherwise the code from HM_GetHsmKeyCtx is kept
    // and reported below.
    code = DGetKeyParam(key, DKP_KEYLEN, reinterpret_cast<BYTE*>(&key_len), &len, 0);
  }
  // Released before the result is examined, so the error return below cannot leave the context
  // open.
  HM_ReleaseHsmKeyCtx(&key);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to read the key length. hObject: %lu", object);
    return Unavailable(a, LibRv(code));
  }
  P11_LOG_DEBUG("KeyLen: %lu", static_cast<unsigned long>(key_len));
  // The library reports a DWORD, while PKCS#11 defines this attribute as a CK_ULONG, which is
  // wider on many platforms. Widening into a variable of the right type keeps the copy from
  // reading beyond key_len.
  const CK_ULONG value = key_len;
  return PutAttrValue(a, &value, sizeof(value));
}

// Checks the object's own attributes, then reads the content from the HSM and hands it over. The
// length is known only after the read, so a size query fetches the content too.
CK_RV GetAttrCKA_VALUE(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  // Decided before any read, so a key marked sensitive or not extractable is refused without its
  // content being requested from the HSM.
  if (!IsValueReadable(object, type)) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_SENSITIVE, "Key value is sensitive or not extractable. hObject: %lu", object);
    return Unavailable(a, CKR_ATTRIBUTE_SENSITIVE);
  }
  const std::string name = HM_GetHSMObjId(object);
  if (name.empty()) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR,
                  "HM_GetHSMObjMetaAttrib failed to retrieve HSM object name. hSession: %p  hObject: %lu",
                  static_cast<void*>(s), object);
    return Unavailable(a, CKR_GENERAL_ERROR);
  }
  SecureBytes content;
  const int code = ReadObjectBlob(s, name.c_str(), &content.bytes);
  // The HSM may refuse a key that the attributes allowed, for instance one with no CKA_EXTRACTABLE
  // stored. The caller sees the same CKR_ATTRIBUTE_SENSITIVE as for a refusal by attribute.
  if (code == D_ERR_OBJ_NOT_EXPORTABLE) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_SENSITIVE, "Object is not exportable. Key name: '%s' hObject: %lu", name.c_str(),
                  object);
    return Unavailable(a, CKR_ATTRIBUTE_SENSITIVE);
  }
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to read object blob. hObject: %lu", object);
    return Unavailable(a, ReadFailureRv(code));
  }
  const CK_RV rv = PutAttrValue(a, content.bytes.data(), content.bytes.size());
  if (rv == CKR_BUFFER_TOO_SMALL) P11_LOG_ERROR(rv, "Buffer too small. hObject: %lu", object);
  return rv;
}

// One getter for six attributes: it exports the whole private key as PKCS#8, decodes it and picks
// the component named by the attribute type. Asking for all six therefore exports the key six
// times.
CK_RV GetAttrRsaPrivateComponents(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  const int alg = HM_GetHSMObjAlg(object);
  // These attributes exist only for RSA private keys. Both the handle type and the HSM algorithm
  // must agree before the question of sensitivity is raised.
  if (type != HM_PRIVATE_KEY || !IsRSAPrivKey(static_cast<DWORD>(alg))) {
    P11_LOG_DEBUG("Invalid algorithm. SessionPtr: %p hObject: %lu alg: %lu", static_cast<void*>(s), object,
                  static_cast<unsigned long>(alg));
    return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  if (!IsValueReadable(object, type)) return Unavailable(a, CKR_ATTRIBUTE_SENSITIVE);
  const std::string name = HM_GetHSMObjId(object);
  if (name.empty()) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to get HSM object id. SessionPtr: %p hObject: %lu",
                  static_cast<void*>(s), object);
    return Unavailable(a, CKR_GENERAL_ERROR);
  }
  int code = 0;
  SecureBytes pkcs8;
  pkcs8.bytes = GetKeyPkcs8(s, name.c_str(), &code);
  if (code == D_ERR_OBJ_NOT_EXPORTABLE) return Unavailable(a, CKR_ATTRIBUTE_SENSITIVE);
  // An export that reports success but yields no bytes is also a failure; it has no library code
  // to translate, so it becomes CKR_GENERAL_ERROR.
  if (code != 0 || pkcs8.bytes.empty()) return Unavailable(a, code != 0 ? LibRv(code) : CKR_GENERAL_ERROR);
  auto info = std::make_unique<VQ_RSA_PRIVATE_KEY_INFO>();
  code = DRSAPrivateKey2Info(pkcs8.bytes.data(), static_cast<DWORD>(pkcs8.bytes.size()), VQ_KEY_IN_DER, info.get(), 0);
  // From here on the branches set rv instead of returning, so that both a failed and a successful
  // decode reach the wipe at the end.
  CK_RV rv = CKR_OK;
  if (code != 0) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to get key info. SessionPtr: %p hObject: %lu", static_cast<void*>(s),
                  object);
    rv = Unavailable(a, CKR_GENERAL_ERROR);
  } else {
    const BYTE* value = nullptr;
    DWORD length = 0;
    // The cases match the rows of kGetters that point here. A type without a case leaves value
    // null and ends in CKR_GENERAL_ERROR, so a new row needs a new case.
    switch (a->type) {
      case CKA_PRIVATE_EXPONENT: value = info->pbPrivExponent; length = info->dwPrivExponentLen; break;
      case CKA_PRIME_1: value = info->pbPrime1; length = info->dwPrime1Len; break;
      case CKA_PRIME_2: value = info->pbPrime2; length = info->dwPrime2Len; break;
      case CKA_EXPONENT_1: value = info->pbExponent1; length = info->dwExponent1Len; break;
      case CKA_EXPONENT_2: value = info->pbExponent2; length = info->dwExponent2Len; break;
      case CKA_COEFFICIENT: value = info->pbCoefficient; length = info->dwCoefficientLen; break;
      default: break;
    }
    rv = value != nullptr ? PutAttrValue(a, value, length) : Unavailable(a, CKR_GENERAL_ERROR);
  }
  // Must follow PutAttrValue, which still reads the component through info, and precede the
  // release of the structure, which holds the decoded private key.
  OPENSSL_cleanse(info.get(), sizeof(*info));
  return rv;
}

// The public key of an object as a SubjectPublicKeyInfo: from the stored
// CKA_PUBLIC_KEY_INFO when the record has it, else from a public-key
// object's content.
CK_RV ReadPublicKeyInfo(P11Session* s, CK_OBJECT_HANDLE object, int type, std::vector<CK_BYTE>* spki) {
  // A null pValue makes the first lookup a size query; the second, with a buffer of that size,
  // fetches the bytes.
  CK_ATTRIBUTE probe{CKA_PUBLIC_KEY_INFO, nullptr, 0};
  CK_RV rv = CKR_OK;
  if (HM_GetP11AttrFromObjMeta(object, &probe, &rv) && rv == CKR_OK && probe.ulValueLen != 0) {
    spki->resize(probe.ulValueLen);
    probe.pValue = spki->data();
    if (HM_GetP11AttrFromObjMeta(object, &probe, &rv) && rv == CKR_OK) {
      // Trims the vector to the length the second lookup reported, so no padding from the first
      // answer is handed to the decoder.
      spki->resize(probe.ulValueLen);
      return CKR_OK;
    }
  }
  // Only a public-key object holds a public key as its content. A private key without the stored
  // attribute stops here, before its content is read.
  if (type != HM_PUBLIC_KEY) return CKR_ATTRIBUTE_TYPE_INVALID;
  const std::string name = HM_GetHSMObjId(object);
  if (name.empty()) return CKR_GENERAL_ERROR;
  // ReadObjectBlob clears the vector before filling it, so nothing remains of a failed attempt at
  // the stored attribute.
  const int code = ReadObjectBlob(s, name.c_str(), spki);
  return code == 0 ? CKR_OK : ReadFailureRv(code);
}

CK_RV GetAttrCKA_EC_POINT(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  CK_ULONG key_type = 0;
  // Relies on the key type stored with the object and does not fall back to the HSM algorithm as
  // ObjectKeyType does.
  if (!HM_GetObjType(object, &key_type) || key_type != CKK_EC) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  std::vector<CK_BYTE> spki;
  CK_RV rv = ReadPublicKeyInfo(s, object, type, &spki);
  if (rv != CKR_OK) return Unavailable(a, rv);
  // The point travels as a DER OCTET STRING.
  const std::vector<CK_BYTE> der = EcPointDer(spki);
  if (der.empty()) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to convert the public key to an EC point. hObject: %lu", object);
    return Unavailable(a, CKR_GENERAL_ERROR);
  }
  return PutDer(a, der);
}

CK_RV GetAttrCKA_DATE(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  CK_RV rv = CKR_OK;
  // The record has priority: a false result means the handle could not be looked up, while rv
  // carries the answer for the attribute itself.
  if (!HM_GetP11AttrFromObjMeta(object, a, &rv)) return Unavailable(a, CKR_OBJECT_HANDLE_INVALID);
  // Only "the record has no such attribute" leads on to the computed date. A stored value, or
  // another error about it, is final and goes back unchanged.
  if (rv != CKR_ATTRIBUTE_TYPE_INVALID) return rv;
  P11_LOG_DEBUG("Date not defined in metadata. Using default.");
  if (type != HM_CERTIFICATE) {
    P11_LOG_DEBUG("Not a Certificate object len: %lu", 0UL);
    // For objects other than certificates a missing date is reported as an empty value, not as an
    // error.
    a->ulValueLen = 0;
    return CKR_OK;
  }
  // CK_DATE has a fixed size, so the length checks come first and spare the HSM read when no date
  // would be written.
  if (a->pValue == nullptr) {
    a->ulValueLen = sizeof(CK_DATE);
    return CKR_OK;
  }
  if (a->ulValueLen < sizeof(CK_DATE)) return Unavailable(a, CKR_BUFFER_TOO_SMALL);
  std::vector<CK_BYTE> content;
  rv = ReadCertificate(s, object, &content);
  if (rv != CKR_OK) return Unavailable(a, rv);
  struct tm tm {};
  if (!CertificateDate(content, a->type == CKA_START_DATE, &tm)) return Unavailable(a, CKR_GENERAL_ERROR);
  char text[40];
  // CK_DATE is eight digits without a terminator. For 5 March 2027 the fields are tm_year 127,
  // tm_mon 2 and tm_mday 5, giving 2027, 03 and 05, so "20270305". The remainders bound the width
  // of each number; the copy below takes the eight digits and leaves the terminating zero behind.
  std::snprintf(text, sizeof(text), "%04d%02d%02d", (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100,
                tm.tm_mday % 100);
  return PutAttrValue(a, text, sizeof(CK_DATE));
}

// Yields three bytes by one of two routes: the start of the SHA-1 digest for a certificate, or the
// start of an encrypted zero block for a DES or AES secret key. Other objects do not have the
// attribute.
CK_RV GetAttrCKA_CHECK_VALUE(P11Session* s, CK_OBJECT_HANDLE object, int, CK_ATTRIBUTE* a) {
  CK_ULONG object_class = 0;
  CK_ULONG key_type = 0;
  if (!HM_GetObjClass(object, &object_class)) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to get object class. SessionPtr: %p hObject: %lu", static_cast<void*>(s),
                  object);
    return Unavailable(a, CKR_GENERAL_ERROR);
  }
  // The key type matters only for secret keys. For a certificate it stays 0, which
  // IsSupportedKcvObject does not look at.
  if (object_class == CKO_SECRET_KEY && !HM_GetObjType(object, &key_type)) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to get object type. SessionPtr: %p hObject: %lu", static_cast<void*>(s),
                  object);
    return Unavailable(a, CKR_GENERAL_ERROR);
  }
  if (!IsSupportedKcvObject(object_class, key_type)) {
    P11_LOG_DEBUG("Object type not supported class: %lu type: %lu", object_class, key_type);
    return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  // The check value has three bytes on both routes, so size queries and short buffers are settled
  // before any hashing or HSM work.
  if (a->pValue == nullptr) {
    a->ulValueLen = 3;
    return CKR_OK;
  }
  if (a->ulValueLen < 3) return Unavailable(a, CKR_BUFFER_TOO_SMALL);
  // Sized for a whole SHA-1 digest of 20 bytes, which P11Sha1 writes here; only the first three
  // are returned.
  uint8_t kcv[20] = {};
  // Failure is the starting assumption; rv becomes CKR_OK only when one of the routes has really
  // filled kcv.
  CK_RV rv = CKR_GENERAL_ERROR;
  if (object_class == CKO_CERTIFICATE) {
    std::vector<CK_BYTE> der;
    rv = ReadCertificate(s, object, &der);
    if (rv == CKR_OK) rv = P11Sha1(der.data(), der.size(), kcv);
  } else {
    // The check value of a secret key is the HSM's: the value never leaves it.
    HKEYCTX key = nullptr;
    int code = HM_GetHsmKeyCtx(s, object, &key);
    if (code == 0) {
      // Encrypting one block of zeros in ECB gives the standard check value.
      DWORD mode = 1;
      DWORD padding = 0;
      DWORD block = 0;
      DWORD len = sizeof(block);
      // Each step runs only if the one before it succeeded, and code keeps the first failure for
      // the log. Mode and padding have to be set before the encryption that depends on them.
      code = DGetKeyParam(key, DKP_BLOCK_SIZE, reinterpret_cast<BYTE*>(&block), &len, 0);
      if (code == 0) code = DSetKeyParam(key, DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0);
      if (code == 0) code = DSetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
      // Serves as both input and output: it starts as zeros and is encrypted in place.
      BYTE data[32] = {};
      DWORD data_len = block;
      // The block length comes from the key, so it is checked against the buffer before use. With
      // AES it is 16: data_len is 16, the first 16 zero bytes are encrypted, and bytes 0 to 2 of
      // the result become the check value.
      if (code == 0 && (block == 0 || block > sizeof(data))) code = D_INVALID_DATA_LENGTH;
      if (code == 0) code = DEncrypt(key, nullptr, TRUE, 0, data, &data_len, sizeof(data));
      // A result shorter than three bytes leaves rv at CKR_GENERAL_ERROR even though the library
      // reported success.
      if (code == 0 && data_len >= 3) {
        std::memcpy(kcv, data, 3);
        rv = CKR_OK;
      }
    }
    HM_ReleaseHsmKeyCtx(&key);
    if (code != 0) P11_LOG_LIB_ERROR(kLogError, code, "Failed to get kcv. Error: %d hObject: %lu", code, object);
  }
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "Failed to get KCV. SessionPtr: %p  hObject: %lu", static_cast<void*>(s), object);
    // A removed device keeps its own code so that the application can tell it apart; other
    // failures are merged into CKR_GENERAL_ERROR, with the detail left in the log.
    return Unavailable(a, rv == CKR_DEVICE_REMOVED ? rv : CKR_GENERAL_ERROR);
  }
  return PutAttrValue(a, kcv, 3);
}


CK_RV GetAttrCKA_ALLOWED_MECHANISMS(P11Session*, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  CK_KEY_TYPE key_type = 0;
  if (!IsKeyHandleType(type) || !ObjectKeyType(object, &key_type)) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  const std::vector<CK_MECHANISM_TYPE>& list = AllowedMechanisms(key_type);
  // The length is in bytes, not entries: the six mechanisms of an EC key take 48 bytes where
  // CK_MECHANISM_TYPE has 8. A key type without a list gives a length of zero.
  return PutAttrValue(a, list.data(), list.size() * sizeof(CK_MECHANISM_TYPE));
}

CK_RV GetAttrCKA_WRAP_TEMPLATE(P11Session*, CK_OBJECT_HANDLE object, int, CK_ATTRIBUTE* a) {
  const int alg = HM_GetHSMObjAlg(object);
  // Serves both template attributes. Which one was asked for decides whether the key must be able
  // to wrap or to unwrap; a key that can gets an empty template, meaning no restrictions are
  // listed.
  const bool can = a->type == CKA_WRAP_TEMPLATE ? IsSupportedWrapKeyAlg(alg) : IsSupportedUnwrapKeyAlg(alg);
  if (!can) return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  a->ulValueLen = 0;
  return CKR_OK;
}

CK_RV GetAttrCKA_KEY_GEN_MECHANISM(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  CK_KEY_TYPE key_type = 0;
  CK_MECHANISM_TYPE mechanism = 0;
  if (!IsKeyHandleType(type) || !ObjectKeyType(object, &key_type) || !KeyType2GenMechanism(key_type, &mechanism)) {
    P11_LOG_DEBUG("CKA_KEY_GEN_MECHANISM is not supported for this object class. SessionPtr: %p hObject: %lu",
                  static_cast<void*>(s), object);
    return Unavailable(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  // Starts as false so that a key whose origin cannot be determined counts as not generated
  // locally.
  CK_BBOOL local = CK_FALSE;
  HM_GetObjLocal(object, &local);
  // For a key that was not generated locally the call still succeeds, and
  // CK_UNAVAILABLE_INFORMATION is the value itself. That differs from Unavailable, which puts the
  // same constant into the length and returns an error.
  const CK_MECHANISM_TYPE value = local ? mechanism : CK_UNAVAILABLE_INFORMATION;
  return PutAttrValue(a, &value, sizeof(value));
}

// Certificate fields come from the stored certificate itself, so they can
// never disagree with CKA_VALUE.
CK_RV GetAttrCertificateField(P11Session* s, CK_OBJECT_HANDLE object, int type, CK_ATTRIBUTE* a) {
  // Keys can carry some of these attributes too, such as a subject. They have no certificate to
  // derive them from, so the record's answer is passed on as it is.
  if (type != HM_CERTIFICATE) {
    CK_RV rv = CKR_OK;
    if (!HM_GetP11AttrFromObjMeta(object, a, &rv)) return Unavailable(a, CKR_OBJECT_HANDLE_INVALID);
    return rv;
  }
  // Answered without reading the object, as X.509 is the one kind of certificate this getter
  // handles.
  if (a->type == CKA_CERTIFICATE_TYPE) {
    const CK_CERTIFICATE_TYPE value = CKC_X_509;
    return PutAttrValue(a, &value, sizeof(value));
  }
  std::vector<CK_BYTE> content;
  const CK_RV rv = ReadCertificate(s, object, &content);
  if (rv != CKR_OK) return Unavailable(a, rv);
  // The serial number is the fallback, which holds because kGetters sends only four types here and
  // the certificate type has already returned. A further row would need its own branch.
  const CertField field = a->type == CKA_SUBJECT  ? CertField::kSubject
                          : a->type == CKA_ISSUER ? CertField::kIssuer
                                                  : CertField::kSerialNumber;
  return PutDer(a, CertificateFieldDer(content, field));
}

// Ties one attribute type to the function that answers it. Several rows may share a getter, which
// then tells them apart by the type field of the attribute.
struct GetterRow {
  CK_ATTRIBUTE_TYPE type;
  Getter getter;
};

// Both GetNonNativeP11Attributes and IsComputedP11Attribute search this table. Adding a row
// therefore also makes the type count as computed, unless it is listed in the switch of
// IsComputedP11Attribute as one that is stored as well.
constexpr GetterRow kGetters[] = {
    {CKA_ALWAYS_AUTHENTICATE, GetAttrCKA_ALWAYS_AUTHENTICATE},
    {CKA_VALUE_LEN, GetAttrCKA_VALUE_LEN},
    {CKA_VALUE, GetAttrCKA_VALUE},
    {CKA_PRIVATE_EXPONENT, GetAttrRsaPrivateComponents},
    {CKA_PRIME_1, GetAttrRsaPrivateComponents},
    {CKA_PRIME_2, GetAttrRsaPrivateComponents},
    {CKA_EXPONENT_1, GetAttrRsaPrivateComponents},
    {CKA_EXPONENT_2, GetAttrRsaPrivateComponents},
    {CKA_COEFFICIENT, GetAttrRsaPrivateComponents},
    {CKA_EC_POINT, GetAttrCKA_EC_POINT},
    {CKA_START_DATE, GetAttrCKA_DATE},
    {CKA_END_DATE, GetAttrCKA_DATE},
    {CKA_CHECK_VALUE, GetAttrCKA_CHECK_VALUE},
    {CKA_URL, GetAttrEmpty},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, GetAttrEmpty},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, GetAttrEmpty},
    {CKA_ALLOWED_MECHANISMS, GetAttrCKA_ALLOWED_MECHANISMS},
    {CKA_UNWRAP_TEMPLATE, GetAttrCKA_WRAP_TEMPLATE},
    {CKA_WRAP_TEMPLATE, GetAttrCKA_WRAP_TEMPLATE},
    {CKA_KEY_GEN_MECHANISM, GetAttrCKA_KEY_GEN_MECHANISM},
    {CKA_SUBJECT, GetAttrCertificateField},
    {CKA_ISSUER, GetAttrCertificateField},
    {CKA_SERIAL_NUMBER, GetAttrCertificateField},
    {CKA_CERTIFICATE_TYPE, GetAttrCertificateField},
};

}  // namespace

// The stored type wins because it can be more precise than the algorithm; the HSM algorithm is
// consulted only when the record has none. On false the caller has no usable key type.
bool ObjectKeyType(CK_OBJECT_HANDLE object, CK_KEY_TYPE* key_type) {
  CK_ULONG stored = 0;
  if (HM_GetObjType(object, &stored)) {
    *key_type = stored;
    return true;
  }
  return AlgId2P11KeyType(HM_GetHSMObjAlg(object), key_type);
}

bool IsComputedP11Attribute(CK_ATTRIBUTE_TYPE type) {
  // These types have getters in kGetters, yet must be reported as not computed, so they are sorted
  // out before the table is searched.
  switch (type) {
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_CERTIFICATE_TYPE:
      return false;  // stored as well: searches and changes go through the record
    default:
      break;
  }
  for (const GetterRow& row : kGetters)
    if (row.type == type) return true;
  return false;
}

// Finds the getter for the attribute type and runs it. The return value says only whether the type
// is in the table; success or failure of the read is in *rv, which is left untouched when the
// answer is false.
bool GetNonNativeP11Attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int handle_type,
                               CK_ATTRIBUTE* attribute, CK_RV* rv) {
  for (const GetterRow& row : kGetters) {
    if (row.type != attribute->type) continue;
    *rv = CKR_OK;
    // The session is resolved only after a row matched, so a type that is not in the table gives
    // false even with an invalid session. For a matching type a bad session is an answer of its
    // own: true, with an error in *rv.
    P11Session* s = FindSession(session);
    if (s == nullptr) {
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "Invalid session: %lu", session);
      *rv = CKR_GENERAL_ERROR;
      return true;
    }
    P11_LOG_DEBUG("hSession: %lu  hObject: %lu", session, object);
    *rv = row.getter(s, object, handle_type, attribute);
    return true;
  }
  return false;
}

int ReadObjectBlob(P11Session* session, const char* object_name, std::vector<CK_BYTE>* content) {
  // The zeroed buffer has one byte more than strncpy may write, so the name is terminated even at
  // full length. A name longer than kHsmObjIdMax is cut.
  char name[kHsmObjIdMax + 1] = {};
  std::strncpy(name, object_name, kHsmObjIdMax);
  int code = 0;
  Collector collector{content};
  AutoReconnect(&code, session, nullptr, "Failed to read the object.", [&] {
    // The read may be run again after a reconnect. Without this reset a second run would append to
    // the chunks of the first, and an earlier collection failure would spoil a good read.
    content->clear();
    collector.failed = false;
    const int rv = DReadFile(session->ctx, name, CollectChunk, &collector);
    // A library error takes precedence. If the library reports success but a chunk was lost, the
    // result becomes D_MEMORY_ALLOC, so a shortened content is not mistaken for a whole one.
    return rv == 0 && collector.failed ? static_cast<int>(D_MEMORY_ALLOC) : rv;
  });
  // A read that broke off may have left part of a key behind; it is wiped and the vector emptied,
  // so callers get either the whole content or none.
  if (code != 0 && !content->empty()) {
    OPENSSL_cleanse(content->data(), content->size());
    content->clear();
  }
  return code;
}

// The HSM library allocates the exported key; it is copied into a vector and the library's buffer
// given back with DFree. The outcome is in *library_code, and the vector is filled only when that
// is 0.
std::vector<CK_BYTE> GetKeyPkcs8(P11Session* session, const char* key_name, int* library_code) {
  char name[kHsmObjIdMax + 1] = {};
  std::strncpy(name, key_name, kHsmObjIdMax);
  BYTE* envelope = nullptr;
  DWORD length = 0;
  AutoReconnect(library_code, session, nullptr, "Failed to export key PKCS#8.", [&] {
    // On a repeated attempt the buffer of the earlier one is returned first, and the pointer is
    // reset so that a failed export cannot leave it pointing at freed memory.
    if (envelope != nullptr) DFree(envelope);
    envelope = nullptr;
    return DPKCS8ExportKey(session->ctx, name, nullptr, &envelope, &length);
  });
  std::vector<CK_BYTE> out;
  if (*library_code == 0 && envelope != nullptr) out.assign(envelope, envelope + length);
  if (envelope != nullptr) DFree(envelope);
  if (*library_code != 0) P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to export key PKCS#8.");
  return out;
}

std::string GenerateRndObjName(P11Session* session) {
  BYTE random[7] = {};
  int code = DGetRandom(session->ctx, random, sizeof(random));
  // One retry at most, and only if automatic reconnection is on, the failure was a lost connection
  // and the reconnect succeeded. Otherwise the first error code stands.
  if (g_flags.auto_reconnect && ConnectionLost(session, code) && ReconnectSession(session) == 0)
    code = DGetRandom(session->ctx, random, sizeof(random));
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "DGetRandom failed.");
    return {};
  }
  char text[33] = {};
  // Two digits per byte, with a leading zero where needed: 0x0a gives "0a". Each call also writes
  // a terminator, which the next one overwrites; the last byte, i = 6, fills positions 12 and 13
  // and ends the text at 14.
  for (size_t i = 0; i < sizeof(random); ++i) std::snprintf(text + 2 * i, 3, "%02x", random[i]);
  // Noted before the HSM is asked to make anything under it.
  NoteNameDrawn(text);
  return text;
}

bool IsSupportedKcvKeyType(CK_KEY_TYPE key_type) {
  return key_type == CKK_DES || key_type == CKK_DES2 || key_type == CKK_DES3 || key_type == CKK_AES;
}

// Guards the check value getter. The key type is ignored for certificates and decides only for
// secret keys; public and private keys have no check value here.
bool IsSupportedKcvObject(CK_OBJECT_CLASS object_class, CK_KEY_TYPE key_type) {
  return object_class == CKO_CERTIFICATE || (object_class == CKO_SECRET_KEY && IsSupportedKcvKeyType(key_type));
}

bool IsSupportedWrapKeyAlg(int alg) {
  const DWORD a = static_cast<DWORD>(alg);
  // Wrapping takes the public half of an RSA pair and unwrapping the private half, so the RSA
  // tests differ from those in IsSupportedUnwrapKeyAlg. DES and triple DES keys do both and appear
  // in each.
  return IsRSAPubKey(a) || IsRSAPubKeyBlob(a) || IsDES(a) || Is3DES(a);
}

bool IsSupportedUnwrapKeyAlg(int alg) {
  const DWORD a = static_cast<DWORD>(alg);
  return IsRSAPrivKey(a) || IsDES(a) || Is3DES(a);
}

// Returns a reference to a list that is built once, on the first call, and lives until the program
// ends, so callers may keep it and must not expect a copy of their own.
const std::vector<CK_MECHANISM_TYPE>& AllowedMechanisms(CK_KEY_TYPE key_type) {
  static const std::vector<CK_MECHANISM_TYPE> kRsa = {
      CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_RSA_X_509, CKM_SHA1_RSA_PKCS, CKM_SHA1_RSA_PKCS_PSS, CKM_MD5_RSA_PKCS,
      CKM_SHA224_RSA_PKCS, CKM_SHA3_224_RSA_PKCS_PSS, CKM_SHA3_256_RSA_PKCS_PSS, CKM_SHA3_384_RSA_PKCS_PSS,
      CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS,
      CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS_OAEP};
  static const std::vector<CK_MECHANISM_TYPE> kEc = {CKM_ECDSA_SHA1,   CKM_ECDSA_SHA224, CKM_ECDSA_SHA256,
                                                     CKM_ECDSA_SHA384, CKM_ECDSA_SHA512, CKM_ECDSA};
  static const std::vector<CK_MECHANISM_TYPE> kSha1Hmac = {CKM_SHA_1_HMAC};
  static const std::vector<CK_MECHANISM_TYPE> kMd5Hmac = {CKM_MD5_HMAC};
  static const std::vector<CK_MECHANISM_TYPE> kSha224Hmac = {CKM_SHA224_HMAC};
  static const std::vector<CK_MECHANISM_TYPE> kSha256Hmac = {CKM_SHA256_HMAC};
  static const std::vector<CK_MECHANISM_TYPE> kSha384Hmac = {CKM_SHA384_HMAC};
  static const std::vector<CK_MECHANISM_TYPE> kSha512Hmac = {CKM_SHA512_HMAC};
  static const std::vector<CK_MECHANISM_TYPE> kRc4 = {CKM_RC4};
  static const std::vector<CK_MECHANISM_TYPE> kDes = {CKM_DES_CBC, CKM_DES_ECB, CKM_DES_CBC_PAD,
                                                      CKM_DES_ECB_ENCRYPT_DATA, CKM_DES_CBC_ENCRYPT_DATA};
  static const std::vector<CK_MECHANISM_TYPE> kDes3 = {CKM_DES3_CBC, CKM_DES3_ECB, CKM_DES3_CBC_PAD,
                                                       CKM_DES3_ECB_ENCRYPT_DATA, CKM_DES3_CBC_ENCRYPT_DATA};
  static const std::vector<CK_MECHANISM_TYPE> kAes = {CKM_AES_CBC, CKM_AES_ECB, CKM_AES_CBC_PAD,
                                                      CKM_AES_ECB_ENCRYPT_DATA, CKM_AES_CBC_ENCRYPT_DATA};
  static const std::vector<CK_MECHANISM_TYPE> kNone;
  switch (key_type) {
    case CKK_RSA: return kRsa;
    case CKK_EC: return kEc;
    case CKK_SHA_1_HMAC: return kSha1Hmac;
    case CKK_MD5_HMAC: return kMd5Hmac;
    case CKK_SHA224_HMAC: return kSha224Hmac;
    case CKK_SHA256_HMAC: return kSha256Hmac;
    case CKK_SHA384_HMAC: return kSha384Hmac;
    case CKK_SHA512_HMAC: return kSha512Hmac;
    case CKK_RC4: return kRc4;
    case CKK_DES: return kDes;
    // Two-key and three-key triple DES use the same mechanisms and share a list;
    // KeyType2GenMechanism, in contrast, has to tell them apart.
    case CKK_DES2:
    case CKK_DES3: return kDes3;
    case CKK_AES: return kAes;
    // An empty list instead of an error, so callers need no special case; CKK_GENERIC_SECRET, for
    // example, ends up here.
    default: return kNone;
  }
}

bool KeyType2GenMechanism(CK_KEY_TYPE key_type, CK_MECHANISM_TYPE* mechanism) {
  switch (key_type) {
    case CKK_RSA: *mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN; return true;
    case CKK_EC: *mechanism = CKM_EC_KEY_PAIR_GEN; return true;
    case CKK_GENERIC_SECRET: *mechanism = CKM_GENERIC_SECRET_KEY_GEN; return true;
    case CKK_RC4: *mechanism = CKM_RC4_KEY_GEN; return true;
    case CKK_DES: *mechanism = CKM_DES_KEY_GEN; return true;
    case CKK_DES2: *mechanism = CKM_DES2_KEY_GEN; return true;
    case CKK_DES3: *mechanism = CKM_DES3_KEY_GEN; return true;
    case CKK_AES: *mechanism = CKM_AES_KEY_GEN; return true;
    case CKK_HOTP: *mechanism = CKM_HOTP_KEY_GEN; return true;
    // *mechanism is not written for an unknown type, so the result must be tested before it is
    // used.
    default: return false;
  }
}

// Used before a value or an RSA private component is read. Either attribute alone is enough to
// refuse: a key that is extractable but also sensitive is not readable.
bool IsValueReadable(CK_OBJECT_HANDLE object, int handle_type) {
  if (handle_type != HM_SECRET_KEY && handle_type != HM_PRIVATE_KEY) return true;
  CK_BBOOL sensitive = CK_FALSE;
  CK_BBOOL extractable = CK_FALSE;
  // A key whose record has no CKA_SENSITIVE is not refused on this ground; the check on
  // CKA_EXTRACTABLE still follows.
  if (HM_GetObjBoolAttr(object, CKA_SENSITIVE, &sensitive) && sensitive) return false;
  // A key without the attribute is left to the HSM's own export rule.
  if (HM_GetObjBoolAttr(object, CKA_EXTRACTABLE, &extractable) && !extractable) return false;
  return true;
}

bool IsCertificateDer(const void* value, size_t length) {
  // d2i_X509 takes its length as a long, so a larger size_t is refused before the cast could
  // change its value.
  if (value == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) return false;
  OsslCall gate;
  const auto* start = static_cast<const unsigned char*>(value);
  const unsigned char* p = start;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  X509_free(cert);
  // The decoder stops at the end of the certificate and leaves p there, so the comparison detects
  // trailing bytes. A 900-byte certificate in a 910-byte value leaves p at start + 900 and the
  // answer is false.
  return cert != nullptr && p == start + length;
}

}  // namespace vp11
