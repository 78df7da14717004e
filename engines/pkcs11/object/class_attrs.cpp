// SPDX-License-Identifier: Apache-2.0
#include "object/class_attrs.h"

#include "object/attr_map.h"
#include "object/computed_attrs.h"
#include "session/handle_table.h"

namespace vp11 {
namespace {

// Handle types as bits, so a row names the classes it belongs to.
constexpr unsigned Bit(int handle_type) { return 1u << handle_type; }
// One bit per handle type, so a row's classes are joined with | and tested with a single &. A
// handle type outside kAll matches no row and gets no default.
constexpr unsigned kSecret = Bit(HM_SECRET_KEY);
constexpr unsigned kPrivate = Bit(HM_PRIVATE_KEY);
constexpr unsigned kPublic = Bit(HM_PUBLIC_KEY);
constexpr unsigned kCert = Bit(HM_CERTIFICATE);
constexpr unsigned kData = Bit(HM_DATA);
constexpr unsigned kKeys = kSecret | kPrivate | kPublic;
constexpr unsigned kAll = kKeys | kCert | kData;

// kFalse and kTrue are fixed booleans, kUsage is a boolean worked out by KeyCan for the key at
// hand, kEmpty is a value of length zero, and kNumber returns the row's number.
enum class Answer { kFalse, kTrue, kEmpty, kNumber, kUsage };

// The lookup stops at the first row with the wanted type, so a type must have just one row, with
// all its classes in it; a second row would not be reached.
struct DefaultRow {
  CK_ATTRIBUTE_TYPE type;
  unsigned classes;
  Answer answer;
  // Read for kNumber rows only; the others carry 0 as a filler.
  CK_ULONG number;  // kNumber
};

// Every object in the HSM belongs to the logged-in user; objects are
// destroyed and changed through the module but never copied
// (C_CopyObject is not supported). Usage flags answer what the module does
// with a key of that type, which is what a key without the flag may do.
constexpr DefaultRow kDefaults[] = {
    {CKA_PRIVATE, kAll, Answer::kTrue, 0},
    {CKA_MODIFIABLE, kAll, Answer::kTrue, 0},
    {CKA_COPYABLE, kAll, Answer::kFalse, 0},
    {CKA_DESTROYABLE, kAll, Answer::kTrue, 0},
    {CKA_LABEL, kAll, Answer::kEmpty, 0},
    {CKA_APPLICATION, kData, Answer::kEmpty, 0},
    {CKA_OBJECT_ID, kData, Answer::kEmpty, 0},
    {CKA_TRUSTED, kCert | kPublic | kSecret, Answer::kFalse, 0},
    {CKA_CERTIFICATE_CATEGORY, kCert, Answer::kNumber, 0},  // unspecified
    {CKA_CHECK_VALUE, kCert | kSecret, Answer::kEmpty, 0},
    {CKA_PUBLIC_KEY_INFO, kCert | kPublic | kPrivate, Answer::kEmpty, 0},
    {CKA_START_DATE, kCert | kKeys, Answer::kEmpty, 0},
    {CKA_END_DATE, kCert | kKeys, Answer::kEmpty, 0},
    {CKA_ID, kCert | kKeys, Answer::kEmpty, 0},
    {CKA_SUBJECT, kCert | kPublic | kPrivate, Answer::kEmpty, 0},
    {CKA_URL, kCert, Answer::kEmpty, 0},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, kCert, Answer::kEmpty, 0},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, kCert, Answer::kEmpty, 0},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, kCert, Answer::kNumber, 0},  // unspecified
    {CKA_NAME_HASH_ALGORITHM, kCert, Answer::kNumber, CKM_SHA_1},
    {CKA_LOCAL, kKeys, Answer::kFalse, 0},
    {CKA_KEY_GEN_MECHANISM, kKeys, Answer::kNumber, CK_UNAVAILABLE_INFORMATION},
    {CKA_ALLOWED_MECHANISMS, kKeys, Answer::kEmpty, 0},
    {CKA_DERIVE, kKeys, Answer::kUsage, 0},
    {CKA_ENCRYPT, kPublic | kSecret, Answer::kUsage, 0},
    {CKA_VERIFY, kPublic | kSecret, Answer::kUsage, 0},
    {CKA_WRAP, kPublic | kSecret, Answer::kUsage, 0},
    {CKA_DECRYPT, kPrivate | kSecret, Answer::kUsage, 0},
    {CKA_SIGN, kPrivate | kSecret, Answer::kUsage, 0},
    {CKA_UNWRAP, kPrivate | kSecret, Answer::kUsage, 0},
    {CKA_VERIFY_RECOVER, kPublic, Answer::kFalse, 0},  // no recovering mechanisms
    {CKA_SIGN_RECOVER, kPrivate, Answer::kFalse, 0},
    {CKA_WRAP_TEMPLATE, kPublic | kSecret, Answer::kEmpty, 0},
    {CKA_UNWRAP_TEMPLATE, kPrivate | kSecret, Answer::kEmpty, 0},
    {CKA_WRAP_WITH_TRUSTED, kPrivate | kSecret, Answer::kFalse, 0},
    {CKA_ALWAYS_AUTHENTICATE, kPrivate, Answer::kFalse, 0},
};

bool IsCipherKeyType(CK_KEY_TYPE t) { return t == CKK_AES || t == CKK_DES || t == CKK_DES2 || t == CKK_DES3; }
// AES and DES keys are not among these, so such a key without a stored flag answers false for
// CKA_SIGN and CKA_VERIFY.
bool IsMacKeyType(CK_KEY_TYPE t) {
  return t == CKK_GENERIC_SECRET || t == CKK_MD5_HMAC || t == CKK_SHA_1_HMAC || t == CKK_SHA224_HMAC ||
         t == CKK_SHA256_HMAC || t == CKK_SHA384_HMAC || t == CKK_SHA512_HMAC;
}

// What the module does with a key of this type and class.
bool KeyCan(CK_OBJECT_HANDLE object, int handle_type, CK_ATTRIBUTE_TYPE usage) {
  CK_KEY_TYPE t = 0;
  // A key whose type cannot be found answers false for every usage.
  if (!ObjectKeyType(object, &t)) return false;
  switch (usage) {
    case CKA_ENCRYPT:
    case CKA_WRAP:
      // An RSA key counts only on its public side, and RC4 encrypts but does not wrap. EC is
      // missing here because its keys only sign, verify and derive.
      return (t == CKK_RSA && handle_type == HM_PUBLIC_KEY) || IsCipherKeyType(t) ||
             (t == CKK_RC4 && usage == CKA_ENCRYPT);
    case CKA_DECRYPT:
    case CKA_UNWRAP:
      // The mirror of the case above: the private side of RSA, and RC4 for decryption but not
      // unwrapping.
      return (t == CKK_RSA && handle_type == HM_PRIVATE_KEY) || IsCipherKeyType(t) ||
             (t == CKK_RC4 && usage == CKA_DECRYPT);
    case CKA_SIGN:
      return ((t == CKK_RSA || t == CKK_EC) && handle_type == HM_PRIVATE_KEY) || IsMacKeyType(t);
    case CKA_VERIFY:
      return ((t == CKK_RSA || t == CKK_EC) && handle_type == HM_PUBLIC_KEY) || IsMacKeyType(t);
    // The table gives CKA_DERIVE to all key classes, so the handle type has to be checked here: an
    // EC public key answers false.
    case CKA_DERIVE:
      // ECDH with a private key; the encrypt-data derivations with a cipher key.
      return (t == CKK_EC && handle_type == HM_PRIVATE_KEY) || IsCipherKeyType(t);
    // Each kUsage row in the table has a case above. A new one without a case would end here and
    // answer false.
    default:
      return false;
  }
}

}  // namespace

// True means the table decided and *rv holds the outcome, which can still be an error such as
// CKR_BUFFER_TOO_SMALL. False means there is no default for this object, and neither *attribute
// nor *rv has been touched.
bool GetClassAttributeDefault(CK_OBJECT_HANDLE object, int handle_type, CK_ATTRIBUTE* attribute, CK_RV* rv) {
  // Bit() shifts a 32-bit one, and a negative count or one of 32 and more is undefined, so the
  // range is checked before any shift.
  if (handle_type <= 0 || handle_type >= 32) return false;
  for (const DefaultRow& row : kDefaults) {
    if (row.type != attribute->type) continue;
    // The type is known but does not belong to this class, such as CKA_DECRYPT on a public key.
    // Ending the search here relies on each type having one row.
    if ((row.classes & Bit(handle_type)) == 0) return false;
    switch (row.answer) {
      case Answer::kEmpty:
        // pValue is not looked at, so a size query and a read with any buffer both succeed with
        // length 0.
        attribute->ulValueLen = 0;
        *rv = CKR_OK;
        return true;
      // For CKA_KEY_GEN_MECHANISM the number itself is CK_UNAVAILABLE_INFORMATION: it is copied
      // out as an ordinary value with a normal length, unlike the unavailable length that marks a
      // failed read.
      case Answer::kNumber:
        *rv = PutAttrValue(attribute, &row.number, sizeof(row.number));
        return true;
      default: {
        // KeyCan is asked for kUsage rows only; a kFalse row falls through both tests to false.
        const bool yes = row.answer == Answer::kTrue ||
                         (row.answer == Answer::kUsage && KeyCan(object, handle_type, row.type));
        const CK_BBOOL value = yes ? CK_TRUE : CK_FALSE;
        *rv = PutAttrValue(attribute, &value, sizeof(value));
        return true;
      }
    }
  }
  // The type has no row at all, so the caller learns that no default exists, not that the value is
  // empty.
  return false;
}

}  // namespace vp11
