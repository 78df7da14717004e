// SPDX-License-Identifier: Apache-2.0
#include "object/key_template.h"

#include <cstring>

#include "log/p11_log.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "operation/mechanisms.h"
#include "vq_alg_helper.h"

namespace vp11 {
namespace {

// Turns a PKCS#11 attribute template into the algorithm, length, flags and key parts the HSM
// library takes, and moves algorithm numbers and key settings between the two interfaces.
// GetKeyInfoFromP11TemplateList walks the entries; for each one a switch fills the caller's
// KeyTemplateInfo and decides by its return code whether the entry is also stored in the object's
// metadata. Rules that span several entries, and the choice of algorithm, wait until the walk is
// over. SetKeyProtectionMetadata then works from the finished KeyTemplateInfo, so it has to be
// called after a successful read. The remaining functions are lookups and thin wrappers around
// library key parameters; the policy switches come from the global g_flags.
constexpr const char* kNonPrivateVar = "HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT";
constexpr const char* kConflictVar = "HSM_PKCS11_DISABLE_CONFLICTING_ATTR";
// Upper limit in bytes for an RSA number taken from a template. CopyRsaPart relies on it to bound
// its memcpy, so it must not exceed the size of the library's key fields.
constexpr size_t kRsaPartMax = 1025;
// The smallest RSA key the module makes (512 bits): a shorter modulus is no
// key anyone can use, and would only be stored.
constexpr size_t kRsaModulusMin = 64;

// Bytes of a big-endian number without its leading zero bytes.
size_t SignificantLength(const CK_ATTRIBUTE& a) {
  // The caller has to rule out a null pointer first. The test of n comes before the read of *p, so
  // a value made up only of zero bytes ends at 0 without reading past its end. A modulus of 65
  // bytes with one leading zero counts as 64 and still meets kRsaModulusMin.
  const auto* p = static_cast<const CK_BYTE*>(a.pValue);
  size_t n = a.ulValueLen;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  return n;
}

// The length must match exactly before the value is read through a typed pointer. On failure *out
// keeps its old value and the caller answers with BadSize.
bool ReadBool(const CK_ATTRIBUTE& a, CK_BBOOL* out) {
  if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_BBOOL)) return false;
  *out = *static_cast<const CK_BBOOL*>(a.pValue);
  return true;
}

// Same contract as ReadBool, for CK_ULONG values: a null pointer or another width is refused, so a
// 4-byte number fails where CK_ULONG has 8 bytes.
bool ReadULong(const CK_ATTRIBUTE& a, CK_ULONG* out) {
  if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
  *out = *static_cast<const CK_ULONG*>(a.pValue);
  return true;
}

// Logs and returns in one step, so the switch below can leave with a single statement. It reads
// only the type and the length, which makes it usable when pValue is null.
CK_RV BadSize(const CK_ATTRIBUTE& a) {
  P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "Invalid value size. Type: %s (0x%lx) len: %lu",
                AttributeTypeName(a.type), a.type, a.ulValueLen);
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

// Copies one big-endian number into a fixed field of the private key structure. Leading zeros are
// kept and *length is the count as given. Both outputs stay untouched when the value is null,
// empty or longer than kRsaPartMax.
CK_RV CopyRsaPart(const CK_ATTRIBUTE& a, BYTE* field, DWORD* length) {
  if (a.pValue == nullptr || a.ulValueLen == 0 || a.ulValueLen > kRsaPartMax) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "RSA component does not fit. Type: %s len: %lu",
                  AttributeTypeName(a.type), a.ulValueLen);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::memcpy(field, a.pValue, a.ulValueLen);
  *length = static_cast<DWORD>(a.ulValueLen);
  return CKR_OK;
}

// State needed for one walk over a template but not handed back as such. template_alg is set by
// CKA_EC_PARAMS alone and 0 means no curve was given; key_type_given lets the later mechanism
// check be skipped when the template has no CKA_KEY_TYPE.
struct Pass {
  KeyTemplateInfo* info;
  int template_alg = 0;
  bool key_type_given = false;
};

// One entry; CKR_ATTRIBUTE_TYPE_INVALID means "not interpreted: store it".
CK_RV GetKeyInfoFromP11Template(const CK_ATTRIBUTE& a, Pass* pass) {
  KeyTemplateInfo* info = pass->info;
  CK_BBOOL b = CK_FALSE;
  CK_ULONG n = 0;
  // Three kinds of result leave this switch: CKR_OK means the entry is dealt with and stays out of
  // the metadata, CKR_ATTRIBUTE_TYPE_INVALID means it goes on to the metadata, and another code
  // ends the whole read. A new case must pick between the first two with care, since the wrong one
  // silently drops or stores an attribute.
  switch (a.type) {
    case CKA_CLASS:
      if (!ReadULong(a, &n)) return BadSize(a);
      info->object_class = n;
      return CKR_ATTRIBUTE_TYPE_INVALID;  // also stored
    case CKA_TOKEN:
      if (!ReadBool(a, &b)) return BadSize(a);
      if (!b) info->key_flags |= kKeyTemporary;
      info->token_false = !b;
      return CKR_ATTRIBUTE_TYPE_INVALID;  // also stored: session objects are known by it
    case CKA_PRIVATE:
      if (!ReadBool(a, &b)) return BadSize(a);
      // With this setting either value is accepted, and CKR_OK keeps the attribute out of the
      // metadata. The size check above still applies.
      if (g_flags.non_private_objects) {
        P11_LOG_DEBUG("CKA_PRIVATE set to TRUE. (Non private objects support).");
        return CKR_OK;
      }
      if (!b) {
        P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID,
                      "CKA_PRIVATE must always be TRUE. Set env var %s=1 to workaround this issue.", kNonPrivateVar);
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case CKA_VALUE:
      // Only the entry's address is kept, so the caller's template must outlive info. The byte
      // count becomes the key length, which later picks the algorithm: an AES value of 24 bytes
      // selects the 24-byte AES algorithm.
      if (info->want_value) {
        info->value = &a;
        info->key_length = a.ulValueLen;
      }
      P11_LOG_DEBUG("CKA_VALUE len: %lu", a.ulValueLen);
      return CKR_OK;
    case CKA_CERTIFICATE_TYPE:
      P11_LOG_DEBUG("CKA_CERTIFICATE_TYPE is a read only attribute. Recovered directly from certificate. Ignored!");
      return CKR_OK;
    case CKA_ISSUER:
      P11_LOG_DEBUG("CKA_ISSUER is a read only attribute. Recovered directly from certificate. Ignored!");
      return CKR_OK;
    case CKA_SERIAL_NUMBER:
      P11_LOG_DEBUG("CKA_SERIAL_NUMBER len: %lu", a.ulValueLen);
      return CKR_OK;
    case CKA_KEY_TYPE:
      if (!ReadULong(a, &n)) return BadSize(a);
      info->key_type = n;
      pass->key_type_given = true;
      return CKR_ATTRIBUTE_TYPE_INVALID;
    // Only noted here, together with the fact that it was given, because its default depends on
    // CKA_EXTRACTABLE. SetKeyProtectionMetadata writes the final value, so CKR_OK keeps this one
    // from being stored as well.
    case CKA_SENSITIVE:
      if (!ReadBool(a, &b)) return BadSize(a);
      info->sensitive_given = true;
      info->sensitive = b != CK_FALSE;
      return CKR_OK;
    // Handled like CKA_SENSITIVE. The exportable flag is not set at this point, because the
    // conflict check after the loop has to see both attributes first.
    case CKA_EXTRACTABLE:
      if (!ReadBool(a, &b)) return BadSize(a);
      info->extractable_given = true;
      info->extractable = b != CK_FALSE;
      return CKR_OK;
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
      // Facts about the key's history, kept by the module and the HSM.
      P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "Read only attribute in template. Type: %s", AttributeTypeName(a.type));
      return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_MODULUS:
      // SignificantLength reads the bytes, so it has to stay last in this condition, after the
      // null and length tests.
      if (a.pValue == nullptr || a.ulValueLen == 0 || a.ulValueLen > kRsaPartMax ||
          SignificantLength(a) < kRsaModulusMin)
        return BadSize(a);
      // The public part borrows the caller's buffer, while the private structure below gets its
      // own copy.
      info->rsa_public.dbModulus.pvData = static_cast<BYTE*>(a.pValue);
      info->rsa_public.dbModulus.dwDataLen = static_cast<DWORD>(a.ulValueLen);
      // A successful copy must be turned into the "store it" code, or the modulus would be missing
      // from the metadata.
      if (info->rsa_private != nullptr)
        return CopyRsaPart(a, info->rsa_private->pbModulus, &info->rsa_private->dwModulusLen) == CKR_OK
                   ? CKR_ATTRIBUTE_TYPE_INVALID
                   : CKR_ATTRIBUTE_VALUE_INVALID;
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case CKA_MODULUS_BITS:
      if (!ReadULong(a, &n)) return BadSize(a);
      // This length is in bits, while CKA_VALUE and CKA_VALUE_LEN give bytes. All three write the
      // same field, so the last one in the template counts, and the algorithm lookup reads the
      // number in the unit of its key type.
      info->key_length = n;
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case CKA_PUBLIC_EXPONENT: {
      if (a.pValue == nullptr || a.ulValueLen == 0 || a.ulValueLen > kRsaPartMax) return BadSize(a);
      info->rsa_public.dbPubExponent.pvData = static_cast<BYTE*>(a.pValue);
      info->rsa_public.dbPubExponent.dwDataLen = static_cast<DWORD>(a.ulValueLen);
      // The result can be left aside because the check above has already applied the same limits
      // as CopyRsaPart.
      if (info->rsa_private != nullptr)
        CopyRsaPart(a, info->rsa_private->pbPubExponent, &info->rsa_private->dwPubExponentLen);
      const auto* e = static_cast<const CK_BYTE*>(a.pValue);
      // Two encodings pass: the single byte 03 and the three bytes 01 00 01. The comparison is on
      // bytes, not on the number, so 00 01 00 01 is refused although it also equals 65537.
      if (a.ulValueLen == 1 && e[0] == 0x03) {
        P11_LOG_DEBUG("Using public exponent: 0x03");
        info->key_flags |= kKeyRsaExp3;
      } else if (a.ulValueLen == 3 && e[0] == 0x01 && e[1] == 0x00 && e[2] == 0x01) {
        P11_LOG_DEBUG("Using default public exponent: 0x010001 (65537)");
      } else {
        P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "Invalid public exponent: size(%lu)", a.ulValueLen);
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: {
      P11_LOG_DEBUG("%s len: %lu", AttributeTypeName(a.type), a.ulValueLen);
      // Without a private key structure to fill, the component is accepted and dropped. This case
      // never returns the "store it" code, so private RSA numbers do not reach the metadata.
      if (info->rsa_private == nullptr) return CKR_OK;
      VQ_RSA_PRIVATE_KEY_INFO* r = info->rsa_private;
      switch (a.type) {
        case CKA_PRIVATE_EXPONENT: return CopyRsaPart(a, r->pbPrivExponent, &r->dwPrivExponentLen);
        case CKA_PRIME_1: return CopyRsaPart(a, r->pbPrime1, &r->dwPrime1Len);
        case CKA_PRIME_2: return CopyRsaPart(a, r->pbPrime2, &r->dwPrime2Len);
        case CKA_EXPONENT_1: return CopyRsaPart(a, r->pbExponent1, &r->dwExponent1Len);
        case CKA_EXPONENT_2: return CopyRsaPart(a, r->pbExponent2, &r->dwExponent2Len);
        // The outer case labels leave only CKA_COEFFICIENT for this branch. A component added to
        // those labels needs its own line here, or it would overwrite the coefficient.
        default: return CopyRsaPart(a, r->pbCoefficient, &r->dwCoefficientLen);
      }
    }
    // Length in bytes for a key to be made. It is consumed here and not stored.
    case CKA_VALUE_LEN:
      if (!ReadULong(a, &n)) return BadSize(a);
      info->key_length = n;
      return CKR_OK;
    case CKA_MODIFIABLE:
      if (!ReadBool(a, &b)) return BadSize(a);
      if (!b) {
        P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "CKA_MODIFIABLE must always be TRUE.");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case CKA_EC_PARAMS: {
      int alg = 0;
      // A null value skips the library call and takes the same error path as parameters the
      // library does not know.
      const int code = a.pValue != nullptr
                           ? DECParam2AlgId(static_cast<BYTE*>(a.pValue), static_cast<DWORD>(a.ulValueLen), &alg, 0)
                           : D_INVALID_PARAM;
      if (code != 0) {
        P11_LOG_LIB_ERROR(kLogError, code, "Invalid or unsupported ECparam: size(%lu)", a.ulValueLen);
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      // The curve alone fixes the algorithm. After the loop this number takes precedence over
      // whatever the mechanism or the key type would give.
      pass->template_alg = alg;
      info->ec_public.dbEcParams.pvData = static_cast<BYTE*>(a.pValue);
      info->ec_public.dbEcParams.dwDataLen = static_cast<DWORD>(a.ulValueLen);
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // Only pointer and length are passed on, without looking at the encoding; the buffer stays the
    // caller's.
    case CKA_EC_POINT:
      info->ec_public.dbEcPoint.pvData = static_cast<BYTE*>(a.pValue);
      info->ec_public.dbEcPoint.dwDataLen = static_cast<DWORD>(a.ulValueLen);
      return CKR_OK;
    // FALSE is accepted but not stored; TRUE is refused.
    case CKA_ALWAYS_AUTHENTICATE:
      if (!ReadBool(a, &b)) return BadSize(a);
      if (b) {
        P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "CKA_ALWAYS_AUTHENTICATE must always be FALSE, if defined.");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      return CKR_OK;
    case CKA_MECHANISM_TYPE:
      // The size is checked now because the value is read through this pointer only after the
      // loop, where no further check is made.
      if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return BadSize(a);
      info->mechanism_type = &a;
      return CKR_OK;
    // Labels, identifiers, usage flags and other attributes with no meaning for the key parameters
    // end up here and are stored as given.
    default:
      P11_LOG_DEBUG("Not recognized attribute(expected). Type: %s (0x%x) Value: %p Len: %lu",
                    AttributeTypeName(a.type), static_cast<unsigned>(a.type), a.pValue, a.ulValueLen);
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

}  // namespace

// Reads all entries first, then applies the rules that need more than one of them, then settles
// the algorithm. An error ends the work at once and leaves meta with the entries stored up to that
// point, so a caller should discard it after a failure. info must arrive with its defaults or with
// the caller's want_alg, want_value and rsa_private set.
CK_RV GetKeyInfoFromP11TemplateList(const CK_ATTRIBUTE* attributes, CK_ULONG count, HOBJMETACTX meta,
                                    const CK_MECHANISM* mechanism, KeyTemplateInfo* info) {
  P11_LOG_ENTRY("Template: %p Count: %lu Meta: %p Mechanism: %p", static_cast<const void*>(attributes), count, meta,
                static_cast<const void*>(mechanism));
  // A null pointer with a count of 0 is an empty template and goes on; the loop then does nothing.
  if (attributes == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  Pass pass{info};
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    P11_LOG_DEBUG("Template type: %s (0x%x)  len: %lu  pointer: %p", AttributeTypeName(a.type),
                  static_cast<unsigned>(a.type), a.ulValueLen, a.pValue);
    CK_RV rv = GetKeyInfoFromP11Template(a, &pass);
    // This code is a signal between the two functions here, not an error. The attribute mapping
    // gets the entry, and its own result decides whether the walk continues.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
      rv = SetP11Attr2HSMObjMetadata(a, meta);
      if (rv != CKR_OK) {
        P11_LOG_ERROR(rv, "Failed to include template in metadata object. Template type: %s (0x%x)  len: %lu  pointer: %p",
                      AttributeTypeName(a.type), static_cast<unsigned>(a.type), a.ulValueLen, a.pValue);
        return rv;
      }
    } else if (rv != CKR_OK) {
      P11_LOG_ERROR(rv, "Invalid metadata(failed in pre metadata check). Template type: %s (0x%x)  len: %lu  pointer: %p",
                    AttributeTypeName(a.type), static_cast<unsigned>(a.type), a.ulValueLen, a.pValue);
      return rv;
    }
  }
  // Checked after the loop because the two attributes may come in either order. Both fields
  // default to false, so the conflict needs both to be given as TRUE.
  if (!g_flags.disable_conflicting_attr && info->sensitive && info->extractable) {
    P11_LOG_ERROR(CKR_TEMPLATE_INCONSISTENT,
                  "Sensitive and Extractable attributes are conflicting. Sensitive: %d Extractable: %d. Set env var %s=1 "
                  "to workaround this issue.",
                  1, 1, kConflictVar);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // A key leaves the HSM only when the caller asked for it by CKA_EXTRACTABLE.
  if (info->extractable_given && info->extractable) info->key_flags |= kKeyExportable;

  // The value -1 stands for "no mechanism". CKA_MECHANISM_TYPE from the template wins over the
  // mechanism of the call.
  CK_MECHANISM_TYPE mech = static_cast<CK_MECHANISM_TYPE>(-1);
  if (info->mechanism_type != nullptr)
    mech = *static_cast<const CK_ULONG*>(info->mechanism_type->pValue);
  else if (mechanism != nullptr)
    mech = mechanism->mechanism;
  const bool mech_known = mech != static_cast<CK_MECHANISM_TYPE>(-1);
  // Compared only when both sides are known. CKK_AES with CKM_DES3_KEY_GEN fails here; a template
  // without CKA_KEY_TYPE passes and the mechanism alone decides.
  if (mech_known && pass.key_type_given && !CheckGenKeyTypeMechanismRelation(info->key_type, mech)) {
    P11_LOG_ERROR(CKR_TEMPLATE_INCONSISTENT, "Mechanism and key type do not match. KeyType: %lu Mechanism: %lu",
                  info->key_type, mech);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // CKA_SUBJECT has no case of its own in the switch and goes the way of stored attributes, so it
  // can only be taken out once the loop is done.
  if (info->object_class == CKO_CERTIFICATE) {
    P11_LOG_DEBUG("CKA_SUBJECT(read only) removed from CKO_CERTIFICATE metadata handle.");
    DUnsetObjMetadata(meta, kMetaSubject, 0);
  }

  // The algorithm comes from the first source that applies: curve, mechanism, object class, key
  // type. If none applies, alg_id keeps its value and the result is still CKR_OK, so a caller that
  // needs an algorithm has to look for 0.
  CK_RV rv = CKR_OK;
  // The caller expects no algorithm from this template, so a missing one is not an error; a curve
  // is still reported if there was one.
  if (!info->want_alg) {
    info->alg_id = pass.template_alg;
  } else if (pass.template_alg != 0 || info->object_class == CKO_PRIVATE_KEY) {
    info->alg_id = pass.template_alg;
  } else if (mech_known) {
    // Reached only when no curve was given, since a curve would have matched the branch above. No
    // length can replace it, hence "incomplete" and not "invalid".
    if (mech == CKM_EC_KEY_PAIR_GEN) {
      P11_LOG_ERROR(CKR_TEMPLATE_INCOMPLETE, "An EC key needs CKA_EC_PARAMS.");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    // A length of 0 asks for the mechanism's default. For CKM_AES_KEY_GEN, 0 gives 9 and 24 gives
    // 8, while 20 gives 0 and ends as an invalid value.
    info->alg_id = CalculateAlgId(mech, info->key_length);
    if (info->alg_id == 0) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      P11_LOG_ERROR(rv, "Invalid key length for this mechanism. Mechanism: %lu KeyLen: %d", mech,
                    static_cast<int>(info->key_length));
    }
  } else if (info->object_class == CKO_DATA || info->object_class == CKO_CERTIFICATE) {
    // Data and certificates are stored as blobs and marked exportable without CKA_EXTRACTABLE, as
    // public keys are below.
    info->alg_id = kAlgBlob;
    info->key_flags |= kKeyExportable;
  } else if (info->object_class == CKO_PUBLIC_KEY) {
    info->alg_id = kAlgPubKey;
    info->key_flags |= kKeyExportable;
  } else if (!IsNoKeyType(info->key_type)) {
    // Last resort, for a typed key that comes without a mechanism, such as one whose value is
    // supplied. The length must already be in the unit the key type uses: bits for RSA, bytes for
    // AES.
    info->alg_id = CalculateKeyType2AlgId(info->key_type, info->key_length);
    if (info->alg_id == 0) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      P11_LOG_ERROR(rv, "Invalid key length for this key type. KeyType: %lu KeyLen: %lu", info->key_type,
                    info->key_length);
    }
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, "Alg: %d Len: %lu Class: %ld Flags: 0x%x", info->alg_id,
                 info->key_length, static_cast<long>(info->object_class), static_cast<unsigned>(info->key_flags));
  return rv;
}

// Other classes are left alone and give CKR_OK. Extractability is taken from key_flags, where the
// reader has put its final decision. Without CKA_SENSITIVE a key is sensitive exactly when it is
// not extractable: an empty template gives extractable 0, sensitive 1, never-extractable 1. An
// explicit CKA_SENSITIVE of FALSE is kept and does not make the key extractable. The first failing
// write stops the rest, so meta may then hold only part of the three values.
CK_RV SetKeyProtectionMetadata(const KeyTemplateInfo& info, CK_OBJECT_CLASS object_class, HOBJMETACTX meta) {
  if (object_class != CKO_SECRET_KEY && object_class != CKO_PRIVATE_KEY) return CKR_OK;
  const CK_BBOOL extractable = (info.key_flags & kKeyExportable) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL sensitive = info.sensitive_given ? (info.sensitive ? CK_TRUE : CK_FALSE) : (extractable ? CK_FALSE : CK_TRUE);
  const CK_BBOOL never_extractable = extractable ? CK_FALSE : CK_TRUE;
  CK_RV rv = SetObjMetadata(meta, kMetaExtractable, &extractable, 1);
  if (rv == CKR_OK) rv = SetObjMetadata(meta, kMetaSensitive, &sensitive, 1);
  if (rv == CKR_OK) rv = SetObjMetadata(meta, kMetaNeverExtractable, &never_extractable, 1);
  return rv;
}

bool IsHMACSHA3GenKeyMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_SHA3_256_KEY_GEN || m == CKM_SHA3_224_KEY_GEN || m == CKM_SHA3_384_KEY_GEN ||
         m == CKM_SHA3_512_KEY_GEN;
}

// Key types without a case never fit, so a new type has to be added here before a template can
// name it together with a mechanism.
bool CheckGenKeyTypeMechanismRelation(CK_KEY_TYPE key_type, CK_MECHANISM_TYPE mechanism) {
  bool fits = false;
  switch (key_type) {
    case CKK_RSA: fits = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN; break;
    case CKK_EC: fits = mechanism == CKM_EC_KEY_PAIR_GEN; break;
    case CKK_GENERIC_SECRET:
    case CKK_MD5_HMAC:
    case CKK_SHA_1_HMAC:
    case CKK_SHA256_HMAC:
    case CKK_SHA384_HMAC:
    case CKK_SHA512_HMAC:
    case CKK_SHA224_HMAC:
    // These four values are the ones AlgId2P11KeyType returns for algorithms 98 to 101; the two
    // places must stay in step.
    case 0x36:
    case 0x37:
    case 0x38:
    case 0x39:
      fits = mechanism == CKM_GENERIC_SECRET_KEY_GEN || IsHMACSHA3GenKeyMechanism(mechanism);
      break;
    case CKK_RC4: fits = mechanism == CKM_RC4_KEY_GEN; break;
    case CKK_DES: fits = mechanism == CKM_DES_KEY_GEN; break;
    case CKK_DES2: fits = mechanism == CKM_DES2_KEY_GEN; break;
    case CKK_DES3: fits = mechanism == CKM_DES3_KEY_GEN; break;
    case CKK_AES: fits = mechanism == CKM_AES_KEY_GEN; break;
    default: break;
  }
  P11_LOG_DEBUG("Key type: %lu Mechanism type: %lu", key_type, mechanism);
  return fits;
}

// Returns 0 when the mechanism has no row, its row has no generation algorithm, or the length is
// not supported; callers treat 0 as failure. For CKM_DES3_KEY_GEN a length of 0 gives 3, 16 gives
// 2 and 8 gives 0.
int CalculateAlgId(CK_MECHANISM_TYPE mechanism, CK_ULONG key_length) {
  P11_LOG_DEBUG("Mechanism: 0x%lx KeyLen: %d", mechanism, static_cast<int>(key_length));
  // The mechanism table's row: its algorithm without a length, or the one
  // the length picks.
  const MechanismRow* row = FindMechanism(mechanism);
  int alg = 0;
  // gen_alg is tested first, so gen_by_length is called only for rows that can generate a key.
  if (row != nullptr && row->gen_alg != 0) alg = key_length == 0 ? row->gen_alg : row->gen_by_length(key_length);
  if (alg == 0) P11_LOG_DEBUG("Algorithm: key length not supported. Key length: %d", static_cast<int>(key_length));
  return alg;
}

// The counterpart of CalculateAlgId for templates without a mechanism. RSA and AES have a default
// for length 0, and RC4 and the DES types ignore the length. HMAC types tied to one hash have no
// case and give 0, so CKK_SHA256_HMAC with 32 bytes is not resolved here.
int CalculateKeyType2AlgId(CK_KEY_TYPE key_type, CK_ULONG key_length) {
  switch (key_type) {
    case CKK_RSA: return key_length == 0 ? 6 : RsaAlgByBits(key_length);
    case CKK_GENERIC_SECRET: return HmacAlgByBytes(key_length);
    case CKK_RC4: return 10;
    case CKK_DES: return 1;
    case CKK_DES2: return 2;
    case CKK_DES3: return 3;
    case CKK_AES: return key_length == 0 ? 9 : AesAlgByBytes(key_length);
    default: return 0;
  }
}

// Families are recognised by the library helpers first, single numbers after that. *key_type is
// written only on success; a blob (12) returns false and leaves it alone. The numbers 98 to 101
// map in order, so 100 gives 0x38.
bool AlgId2P11KeyType(int alg, CK_KEY_TYPE* key_type) {
  const DWORD a = static_cast<DWORD>(alg);
  CK_KEY_TYPE t = 0;
  if (IsRSAKey(a)) t = CKK_RSA;
  else if (IsECKey(a)) t = CKK_EC;
  else if (IsAESKey(alg)) t = CKK_AES;
  else if (alg == 1) t = CKK_DES;
  else if (alg == 2) t = CKK_DES2;
  else if (alg == 3) t = CKK_DES3;
  else if (alg == 10) t = CKK_RC4;
  else if (alg == 92) t = CKK_MD5_HMAC;
  else if (alg == 93) t = CKK_SHA_1_HMAC;
  else if (alg == 94) t = CKK_SHA256_HMAC;
  else if (alg == 95) t = CKK_SHA384_HMAC;
  else if (alg == 96) t = CKK_SHA512_HMAC;
  else if (alg == 97) t = CKK_SHA224_HMAC;
  else if (alg >= 98 && alg <= 101) t = 0x36 + static_cast<CK_KEY_TYPE>(alg - 98);
  else return false;
  *key_type = t;
  return true;
}

// Relies on the standard numbering, where data, certificate, public, private and secret key are 0
// to 4. The type is unsigned, so the "no class" value -1 is the largest number and is refused.
bool IsSupportedCreateObject(CK_OBJECT_CLASS c) { return c <= CKO_SECRET_KEY; }
bool IsSupportedDeriveObject(CK_OBJECT_CLASS c) { return c == CKO_DATA || c == CKO_SECRET_KEY; }
bool IsSupportedUnwrapObject(CK_OBJECT_CLASS c) {
  return c == CKO_DATA || c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY;
}

// Thresholds run from long to short and the first match wins, so the order of the lines matters. A
// length of 47 misses 48 and gives 4; anything below 16 gives 0.
int GetCKA_ECDHDataLen2HashAlg(CK_ULONG length) {
  if (length >= 64) return 6;
  if (length >= 48) return 5;
  if (length >= 32) return 4;
  if (length >= 28) return 7;
  if (length >= 20) return 2;
  if (length >= 16) return 1;
  return 0;
}

// Applies padding, then mode, then IV, and stops at the first failure with the library's code;
// what was set before stays on the key. A null key is accepted as nothing to do and gives 0.
int SetKeyProperties(HKEYCTX key, DWORD padding, DWORD mode, const void* iv, CK_ULONG iv_length) {
  P11_LOG_ENTRY("hKey: %p Padding: %lu Mode: %lu IV: %p IVLen: %lu", key, static_cast<unsigned long>(padding),
                static_cast<unsigned long>(mode), iv, iv_length);
  if (key == nullptr) return 0;
  int rv = 0;
  // Zero is passed on as a real padding value, which is why "keep it" needs a separate number,
  // unlike the mode below.
  if (padding != kNoPaddingChange) {
    rv = DSetKeyParam(key, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
    if (rv != 0) {
      P11_LOG_LIB_ERROR(kLogError, rv, "Failed to set padding type.");
      return rv;
    }
  }
  if (mode != 0) {
    rv = DSetKeyParam(key, DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0);
    if (rv != 0) {
      P11_LOG_LIB_ERROR(kLogError, rv, "Failed to set mode type.");
      return rv;
    }
  }
  // The block size is asked from the key itself, so the check follows the cipher. An IV of the
  // wrong length is caught before the library sees it, though padding and mode have been changed
  // by then.
  if (mode == 2) {
    DWORD block = 0;
    DWORD len = sizeof(block);
    rv = DGetKeyParam(key, DKP_BLOCK_SIZE, reinterpret_cast<BYTE*>(&block), &len, 0);
    if (rv == 0 && (iv == nullptr || iv_length != block)) {
      P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "The IV must be one block long. IVLen: %lu Block: %lu", iv_length,
                    static_cast<unsigned long>(block));
      return D_INVALID_DATA_LENGTH;
    }
    if (rv == 0)
      rv = DSetKeyParam(key, DKP_IV, static_cast<BYTE*>(const_cast<void*>(iv)), static_cast<DWORD>(iv_length), 0);
    if (rv != 0) {
      P11_LOG_LIB_ERROR(kLogError, rv, "Failed to set IV.");
      return rv;
    }
  }
  return 0;
}

// *alg is written only on success. A number with the top bit set becomes negative as an int;
// AlgId2P11KeyType turns it back into a DWORD before asking the library helpers.
int GetKeyAlg(HKEYCTX key, int* alg) {
  DWORD value = 0;
  DWORD len = sizeof(value);
  const int rv = DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(&value), &len, 0);
  if (rv == 0) *alg = static_cast<int>(value);
  return rv;
}

}  // namespace vp11
