// SPDX-License-Identifier: Apache-2.0
// ec_key_info.cpp - EC key encodings to records and SubjectPublicKeyInfo.
//
// Works on OpenSSL's EC_KEY, the one object that carries a group, a point
// and the SPKI/ECPrivateKey codecs together; OpenSSL 3 marks it deprecated
// but keeps it unchanged.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/asn1.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/lib_log.h"
#include "keys/key_info.h"
#include "vq_secure.h"
#include "vq_memory.h"

namespace {

// Translates between DER encodings of EC keys and the library's flat records, using OpenSSL
// objects in between. The property readers decode a key, describe its curve through
// GetEC_GroupProperty and copy each number with CopyOsslBN2VQ_BN in the format the caller chose.
// In the other direction, two converters obtain a curve, one from a hint key and one from a curve
// OID, and share PointToSpki, which validates the point and encodes the key. OpenSSL objects are
// held by owning pointers, so early returns release them; result blobs are separate library
// buffers that pass to the caller.
template <typename T, void (*FreeFn)(T*)>
struct Deleter {
  void operator()(T* p) const { FreeFn(p); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, Deleter<EC_KEY, EC_KEY_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Asn1ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// OPENSSL_free is a macro, so it cannot be a template argument of Deleter like the real free
// functions.
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OsslBytes = std::unique_ptr<unsigned char, OpensslFree>;

// Each byte takes two hex digits and one byte of the field is kept back, so the text always ends
// in a zero.
constexpr DWORD kEcBnHexMaxBytes = (sizeof(VQ_EC_BIG_NUMBER::pbData) - 1) / 2;  // room for the terminator

// DER lengths are DWORDs for callers and longs for OpenSSL.
bool FitsLong(DWORD len) { return len <= static_cast<DWORD>(INT_MAX); }

EcKeyPtr DecodeEcSpki(const BYTE* der, DWORD der_len) {
  if (der == nullptr || der_len == 0 || !FitsLong(der_len)) return nullptr;
  // d2i functions advance the pointer they are given, so a copy is passed and der keeps its value.
  const unsigned char* p = der;
  return EcKeyPtr(d2i_EC_PUBKEY(nullptr, &p, static_cast<long>(der_len)));
}

// Copies DER bytes into a new DAlloc buffer and sets the blob.
int SetBlob(const unsigned char* der, int der_len, DBLOB* blob) {
  // OpenSSL's buffer is not passed on: the caller releases the blob with the library's own free,
  // so the bytes move to a library buffer. On failure the blob is left as it was.
  void* buf = Malloc(static_cast<DWORD>(der_len));
  if (buf == nullptr) return D_MEMORY_ALLOC;
  memcpy(buf, der, static_cast<size_t>(der_len));
  blob->pvData = buf;
  blob->dwDataLen = static_cast<DWORD>(der_len);
  return D_SUCCESS;
}

// The bytes as a DER OCTET STRING in a new DAlloc buffer.
int WrapOctetString(const unsigned char* data, size_t len, DBLOB* out) {
  // The DER form puts a tag and a length before the data: a 65-byte P-256 point becomes 04 41 and
  // then the 65 bytes, 67 in all.
  OctetPtr octets(ASN1_OCTET_STRING_new());
  if (!octets || len > static_cast<size_t>(INT_MAX) ||
      ASN1_OCTET_STRING_set(octets.get(), data, static_cast<int>(len)) != 1)
    return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to set ASN1 octed string.", nullptr);
  unsigned char* der = nullptr;
  const int der_len = i2d_ASN1_OCTET_STRING(octets.get(), &der);
  // Takes ownership before the length is checked, so each return below frees the encoding.
  OsslBytes owner(der);
  if (der_len <= 0) return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed convert ASN1 octet string.", nullptr);
  int rv = SetBlob(der, der_len, out);
  if (rv != D_SUCCESS) return VQ_REFUSE(nullptr, rv, "Failed to allocate memory.", nullptr);
  return D_SUCCESS;
}

// Puts point on a key of group, checks it, and writes the key as an SPKI
// with the point uncompressed. off_curve is the message for a point that is
// not on the curve.
int PointToSpki(const EC_GROUP* group, const BYTE* octets, size_t octets_len, const char* off_curve, DBLOB* spki) {
  // The curve comes from the caller and is taken as given, while the octets are untrusted input.
  // Failures that stem from the octets return D_INVALID_KEY; failures to build or encode objects
  // return D_INTERNAL_ERROR.
  EcKeyPtr key(EC_KEY_new());
  if (!key) return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to allocate new EC_KEY.", nullptr);
  if (EC_KEY_set_group(key.get(), group) != 1)
    return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to set EC group.", nullptr);
  // Fixes the output form whatever the input was: a compressed point is expanded and written as
  // 04, X, Y.
  EC_KEY_set_conv_form(key.get(), POINT_CONVERSION_UNCOMPRESSED);
  // EC_KEY_set_group stores a copy of the group, so the point is created on the key's own copy,
  // the one it is later set on.
  const EC_GROUP* key_group = EC_KEY_get0_group(key.get());
  EcPointPtr point(EC_POINT_new(key_group));
  if (!point) return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to allocate EC_POINT.", nullptr);
  if (EC_POINT_oct2point(key_group, point.get(), octets, octets_len, nullptr) != 1)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to convert octet string to EC_POINT.", nullptr);
  // Asked separately, ahead of the full key check, so that the caller's more specific message can
  // be given.
  if (EC_POINT_is_on_curve(key_group, point.get(), nullptr) != 1)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, off_curve, nullptr);
  if (EC_KEY_set_public_key(key.get(), point.get()) != 1)
    return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to set public key point.", nullptr);
  // Goes beyond the curve equation: it also refuses the point at infinity and a point outside the
  // subgroup that the generator spans.
  if (EC_KEY_check_key(key.get()) != 1) return VQ_REFUSE(nullptr, D_INVALID_KEY, "EC key validation failed.", nullptr);
  unsigned char* der = nullptr;
  const int der_len = i2d_EC_PUBKEY(key.get(), &der);
  OsslBytes owner(der);
  if (der_len <= 0) return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to encode EC public key to SPKI.", nullptr);
  if (SetBlob(der, der_len, spki) != D_SUCCESS)
    return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to allocate output buffer.", nullptr);
  return D_SUCCESS;
}

// Expects a value from 0 to 15; letters come out in upper case.
char HexDigit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10)); }

}  // namespace

// Writes bn as big-endian bytes or as upper-case hex text. The record is zeroed first, so a
// refused number leaves it empty, and hex text is terminated without a separate step. False means
// a null argument, an unknown format or a number too large for the field; nothing is cut short.
bool CopyOsslBN2VQ_BN(const BIGNUM* bn, VQ_EC_BIG_NUMBER* out, DWORD out_format) {
  if (out == nullptr) return false;
  memset(out, 0, sizeof(*out));
  if (bn == nullptr) return false;
  const int len = BN_num_bytes(bn);
  if (len < 0) return false;
  const DWORD bytes = static_cast<DWORD>(len);
  if (out_format == kBnBinary) {
    if (bytes > sizeof(out->pbData)) return false;
    // No leading zeros are added, so a coordinate with a zero top byte comes out shorter than the
    // field size of its curve. Callers that need a fixed width must pad it.
    out->dwDataLen = static_cast<DWORD>(BN_bn2bin(bn, out->pbData));
    return true;
  }
  if (out_format == kBnHex) {
    if (bytes > kEcBnHexMaxBytes) return false;
    // Zero has no bytes in OpenSSL's representation, so the loop below would write nothing; the
    // digit is set by hand.
    if (bytes == 0) {
      out->pbData[0] = '0';
      return true;
    }
    BYTE raw[kEcBnHexMaxBytes];
    BN_bn2bin(bn, raw);
    // Two digits per byte, high half first, so the text always has an even number of digits: 5
    // gives "05" and 256 gives "0100".
    for (DWORD i = 0; i < bytes; ++i) {
      out->pbData[2 * i] = static_cast<BYTE>(HexDigit(raw[i] >> 4));
      out->pbData[2 * i + 1] = static_cast<BYTE>(HexDigit(raw[i] & 0x0F));
    }
    vq::SecureZero(raw, bytes);  // may be a private value
    out->dwDataLen = 2 * bytes;
    return true;
  }
  return false;
}

// Describes the curve itself: field, coefficients, generator, cofactor and order. Both key readers
// call it before they handle the key's own value. It fills info step by step, so after a failure
// the record can hold the numbers copied so far and must not be used.
int GetEC_GroupProperty(const EC_GROUP* group, VQ_EC_GROUP_INFO* info, DWORD bn_out_format) {
  if (info == nullptr) return D_INVALID_PARAM;
  memset(info, 0, sizeof(*info));
  if (group == nullptr || EC_GROUP_method_of(group) == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC key method.", nullptr);
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (!p || !a || !b || !gx || !gy)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to allocate EC Fp/F2m curve BIG numbers.", nullptr);
  const EC_POINT* generator = EC_GROUP_get0_generator(group);
  // The field type decides which family of calls is valid and what P means: the prime modulus for
  // a prime field, the reduction polynomial for a binary one.
  switch (EC_GROUP_get_field_type(group)) {
    case NID_X9_62_prime_field:
      info->nFieldType = VQ_EC_FIELD_PRIME;
      if (EC_GROUP_get_curve_GFp(group, p.get(), a.get(), b.get(), nullptr) != 1)
        return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC Fp curve parameters.", nullptr);
      if (generator == nullptr ||
          EC_POINT_get_affine_coordinates_GFp(group, generator, gx.get(), gy.get(), nullptr) != 1)
        return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC Fp generator(x,y) coordinate.", nullptr);
      break;
    case NID_X9_62_characteristic_two_field:
      info->nFieldType = VQ_EC_FIELD_BINARY;
      if (EC_GROUP_get_curve_GF2m(group, p.get(), a.get(), b.get(), nullptr) != 1)
        return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC F2m curve parameters.", nullptr);
      if (generator == nullptr ||
          EC_POINT_get_affine_coordinates_GF2m(group, generator, gx.get(), gy.get(), nullptr) != 1)
        return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC F2M generator(x,y) coordinate.", nullptr);
      break;
    default:
      // Another field type is not an error: the curve numbers are reported as zero, and cofactor
      // and order are still read below.
      info->nFieldType = VQ_EC_FIELD_OTHER;
      BN_zero(p.get());
      BN_zero(a.get());
      BN_zero(b.get());
      BN_zero(gx.get());
      BN_zero(gy.get());
      break;
  }
  if (!CopyOsslBN2VQ_BN(p.get(), &info->bnP, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number P.", nullptr);
  if (!CopyOsslBN2VQ_BN(a.get(), &info->bnA, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number A.", nullptr);
  if (!CopyOsslBN2VQ_BN(b.get(), &info->bnB, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number B.", nullptr);
  if (!CopyOsslBN2VQ_BN(gx.get(), &info->stGeneratorPoint.bnX, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number generator X.", nullptr);
  if (!CopyOsslBN2VQ_BN(gy.get(), &info->stGeneratorPoint.bnY, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number generator Y.", nullptr);

  BnPtr cofactor(BN_new());
  if (!cofactor) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to allocate EC cofactor BIG number.", nullptr);
  if (EC_GROUP_get_cofactor(group, cofactor.get(), nullptr) != 1)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC cofactor.", nullptr);
  if (!CopyOsslBN2VQ_BN(cofactor.get(), &info->bnCofactor, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number Cofactor.", nullptr);

  BnPtr order(BN_new());
  if (!order) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to allocate EC generator order BIG number.", nullptr);
  if (EC_GROUP_get_order(group, order.get(), nullptr) != 1)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC generator order.", nullptr);
  if (!CopyOsslBN2VQ_BN(order.get(), &info->bnOrder, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number Generator Order.", nullptr);
  return D_SUCCESS;
}

// Fills the curve part first, because the field type it records decides how the public point is
// read. For VQ_EC_FIELD_OTHER neither branch runs, and x and y keep the zero that BN_new gives
// them.
int GetECPublic_DERProperty(const BYTE* der, DWORD der_len, VQ_EC_PUB_KEY_INFO* info, DWORD bn_out_format) {
  if (info == nullptr) return D_INVALID_PARAM;
  memset(info, 0, sizeof(*info));
  EcKeyPtr key = DecodeEcSpki(der, der_len);
  if (!key) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decode EC public key.", nullptr);
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  if (group == nullptr) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC public key group.", nullptr);
  int rv = GetEC_GroupProperty(group, &info->stGroupInfo, bn_out_format);
  if (rv != D_SUCCESS) return VQ_REFUSE(nullptr, rv, "Failed to decode EC public key group properties.", nullptr);

  BnPtr x(BN_new()), y(BN_new());
  if (!x || !y) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to allocate EC Public Key BIG numbers.", nullptr);
  const EC_POINT* point = EC_KEY_get0_public_key(key.get());
  if (info->stGroupInfo.nFieldType == VQ_EC_FIELD_PRIME) {
    if (point == nullptr || EC_POINT_get_affine_coordinates_GFp(group, point, x.get(), y.get(), nullptr) != 1)
      return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC Fp public key point(x,y) coordinate.", nullptr);
  } else if (info->stGroupInfo.nFieldType == VQ_EC_FIELD_BINARY) {
    if (point == nullptr || EC_POINT_get_affine_coordinates_GF2m(group, point, x.get(), y.get(), nullptr) != 1)
      return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC F2M public key point(x,y) coordinate.", nullptr);
  }
  if (!CopyOsslBN2VQ_BN(x.get(), &info->stPublicPoint.bnX, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number public key X.", nullptr);
  if (!CopyOsslBN2VQ_BN(y.get(), &info->stPublicPoint.bnY, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number public key Y.", nullptr);
  return D_SUCCESS;
}

// Produces the point in the form that ConvertECPubKeyPartsToSPKI accepts as dbEcPoint, a DER OCTET
// STRING around the uncompressed octets. The caller's blob is set only on success.
int GetECPublic_DERECPoint(const BYTE* der, DWORD der_len, DBLOB* point_blob) {
  if (point_blob == nullptr) return D_INVALID_PARAM;
  EcKeyPtr key = DecodeEcSpki(der, der_len);
  if (!key) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decode EC public key.", nullptr);
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  const EC_POINT* point = EC_KEY_get0_public_key(key.get());
  if (group == nullptr || point == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decode EC public point.", nullptr);
  unsigned char* octets = nullptr;
  // Allocates the buffer itself and returns 0 on failure. For P-256 it yields 1 + 32 + 32 = 65
  // bytes.
  const size_t octets_len = EC_POINT_point2buf(group, point, POINT_CONVERSION_UNCOMPRESSED, &octets, nullptr);
  OsslBytes owner(octets);
  if (octets_len == 0) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to convert EC public point to DER.", nullptr);
  DBLOB wrapped{};
  if (WrapOctetString(octets, octets_len, &wrapped) != D_SUCCESS || wrapped.pvData == nullptr)
    return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed create public key DER octet string.", nullptr);
  *point_blob = wrapped;
  return D_SUCCESS;
}

// The hint key supplies only the curve; its own public point plays no part in the result. The
// octets are the bare point, without an OCTET STRING wrapper.
int ConvertECOctetStringToSPKI(const VQ_EC_RAW_OCTET_WITH_HINT& in, DBLOB* spki) {
  if (spki == nullptr) return D_INVALID_PARAM;
  // Clears the output at the start, so a failure leaves an empty blob. A buffer the caller still
  // keeps there is not released.
  memset(spki, 0, sizeof(*spki));
  if (in.pbHintSPKI == nullptr || in.dwHintSPKILen == 0 || !FitsLong(in.dwHintSPKILen))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decode hint SPKI.", nullptr);
  const unsigned char* p = in.pbHintSPKI;
  using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
  PkeyPtr hint(d2i_PUBKEY(nullptr, &p, static_cast<long>(in.dwHintSPKILen)));
  if (!hint) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decode hint SPKI.", nullptr);
  // Borrowed from hint, as is the group taken from it, so hint has to stay alive until PointToSpki
  // has returned. An RSA hint, for example, gives null here.
  const EC_KEY* hint_ec = EVP_PKEY_get0_EC_KEY(hint.get());
  if (hint_ec == nullptr) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Hint key is not an EC key.", nullptr);
  const EC_GROUP* group = EC_KEY_get0_group(hint_ec);
  if (group == nullptr) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to get EC group from hint key.", nullptr);
  if (in.pbRawOctetString == nullptr || in.dwRawOctetStringLen == 0)
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to convert octet string to EC_POINT.", nullptr);
  return PointToSpki(group, in.pbRawOctetString, in.dwRawOctetStringLen,
                     "EC point is not on curve - incompatible with hint key.", spki);
}

// Takes the two parts in the form PKCS#11 gives them, both DER-encoded: the curve as an object
// identifier and the point as an OCTET STRING. A bad curve part returns D_INVALID_PARAM and a bad
// point part D_INVALID_KEY, so the caller can tell which one was refused.
int ConvertECPubKeyPartsToSPKI(const EC_PUB_KEY_PARTS& in, DBLOB* spki) {
  if (spki == nullptr) return D_INVALID_PARAM;
  memset(spki, 0, sizeof(*spki));
  Asn1ObjPtr oid;
  if (in.dbEcParams.pvData != nullptr && in.dbEcParams.dwDataLen != 0 && FitsLong(in.dbEcParams.dwDataLen)) {
    const unsigned char* p = static_cast<const unsigned char*>(in.dbEcParams.pvData);
    // Only a named curve decodes here; parameters written out in full are a SEQUENCE, not an
    // object identifier, and are refused.
    oid.reset(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(in.dbEcParams.dwDataLen)));
  }
  if (!oid) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Failed to decode EC parameters (curve OID).", nullptr);
  const int nid = OBJ_obj2nid(oid.get());
  if (nid == NID_undef) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Unsupported or invalid EC curve OID.", nullptr);
  // An identifier OpenSSL knows is not necessarily a curve: one for RSA encryption passes the test
  // above and fails here.
  EcKeyPtr curve_key(EC_KEY_new_by_curve_name(nid));
  if (!curve_key) return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to create EC_KEY with curve.", nullptr);
  // Points into curve_key, which therefore has to live until the end of the function.
  const EC_GROUP* group = EC_KEY_get0_group(curve_key.get());
  if (group == nullptr) return VQ_REFUSE(nullptr, D_INTERNAL_ERROR, "Failed to get EC_GROUP from EC_KEY.", nullptr);

  OctetPtr point;
  if (in.dbEcPoint.pvData != nullptr && in.dbEcPoint.dwDataLen != 0 && FitsLong(in.dbEcPoint.dwDataLen)) {
    const unsigned char* p = static_cast<const unsigned char*>(in.dbEcPoint.pvData);
    point.reset(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(in.dbEcPoint.dwDataLen)));
  }
  if (!point) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decode CKA_EC_POINT (DER OCTET STRING).", nullptr);
  const int octets_len = ASN1_STRING_length(point.get());
  // An OCTET STRING can be well formed and still hold no bytes, so the content is checked
  // separately from the decoding.
  if (octets_len <= 0) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Invalid EC point data in OCTET STRING.", nullptr);
  return PointToSpki(group, ASN1_STRING_get0_data(point.get()), static_cast<size_t>(octets_len),
                     "EC point is not on curve.", spki);
}

int GetECPrivate_DERProperty(const BYTE* der, DWORD der_len, VQ_EC_PRIV_KEY_INFO* info, DWORD bn_out_format) {
  if (info == nullptr) return D_INVALID_PARAM;
  memset(info, 0, sizeof(*info));
  EcKeyPtr key;
  if (der != nullptr && der_len != 0 && FitsLong(der_len)) {
    const unsigned char* p = der;
    // Expects the plain ECPrivateKey structure, not a PKCS#8 wrapper. No group is passed in, so
    // the encoding has to carry its own curve parameters.
    key.reset(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der_len)));
  }
  if (!key) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to decoce EC private key.", nullptr);
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  if (group == nullptr) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC private key group.", nullptr);
  int rv = GetEC_GroupProperty(group, &info->stGroupInfo, bn_out_format);
  if (rv != D_SUCCESS) return VQ_REFUSE(nullptr, rv, "Failed to decode EC private key group properties.", nullptr);
  // Read last, so the private value is copied into the caller's record only after all the curve
  // data has succeeded. The pointer belongs to key and must not be freed here.
  const BIGNUM* value = EC_KEY_get0_private_key(key.get());
  if (value == nullptr) return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to retrieve EC private key value.", nullptr);
  if (!CopyOsslBN2VQ_BN(value, &info->bnPrivatevalue, bn_out_format))
    return VQ_REFUSE(nullptr, D_INVALID_KEY, "Failed to copy Big number private key value.", nullptr);
  return D_SUCCESS;
}
