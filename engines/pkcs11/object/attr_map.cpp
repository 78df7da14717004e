// SPDX-License-Identifier: Apache-2.0
#include "object/attr_map.h"

#include <cstring>
#include <memory>
#include <vector>

#include "locks.h"
#include "log/p11_log.h"
#include "module_state.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "vq_number.h"

namespace vp11 {
namespace {

// Translates PKCS#11 attributes to and from the HSM's object metadata, driven by one table that
// gives an attribute its metadata id and value kind. Templates go in through
// P11Attributes2HSMObjMetadata, which treats CKA_VALUE and CKA_VALUE_LEN itself and passes the
// rest to SetP11Attr2HSMObjMetadata for checking, conversion and storing.
// GetHSMObjMetadata2P11Attr is the way back and answers through PutAttrValue. UpdateKeyMetadata
// re-reads a record and stamps it, and HM_ReplaceHsmP11ObjectMeta uses the stamp, under the handle
// table's write lock, to decide whether the record replaces the one a handle holds.
struct AttrRow {
  CK_ATTRIBUTE_TYPE type;
  DWORD id;
  AttrKind kind;
};

// A type needs exactly one row, because FindRow stops at the first match. The kind selects both
// the size rule and the conversion, so changing it changes the stored format. Ids may repeat
// (CKA_SENSITIVE and CKA_ALWAYS_SENSITIVE share 4), so a lookup from id to type would be
// ambiguous. CKA_VALUE and CKA_VALUE_LEN have no row and are handled separately.
constexpr AttrRow kAttrRows[] = {
    {CKA_CLASS, 2, AttrKind::kNumber},
    {CKA_TOKEN, 15, AttrKind::kBool},
    {CKA_PRIVATE, 26, AttrKind::kBool},
    {CKA_LABEL, 27, AttrKind::kText},
    {CKA_APPLICATION, 29, AttrKind::kText},
    {CKA_OBJECT_ID, 24, AttrKind::kHex},
    {CKA_CERTIFICATE_TYPE, 7, AttrKind::kNumber},
    {CKA_ISSUER, 13, AttrKind::kHex},
    {CKA_SERIAL_NUMBER, 14, AttrKind::kHex},
    {CKA_TRUSTED, 30, AttrKind::kBool},
    {CKA_CERTIFICATE_CATEGORY, 32, AttrKind::kNumber},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, 31, AttrKind::kNumber},
    {CKA_KEY_TYPE, 1, AttrKind::kNumber},
    {CKA_SUBJECT, 12, AttrKind::kHex},
    {CKA_ID, 28, AttrKind::kHex},
    {CKA_SENSITIVE, 4, AttrKind::kBool},
    {CKA_ENCRYPT, 22, AttrKind::kBool},
    {CKA_DECRYPT, 23, AttrKind::kBool},
    {CKA_WRAP, 18, AttrKind::kBool},
    {CKA_UNWRAP, 19, AttrKind::kBool},
    {CKA_SIGN, 20, AttrKind::kBool},
    {CKA_SIGN_RECOVER, 36, AttrKind::kBool},
    {CKA_VERIFY, 21, AttrKind::kBool},
    {CKA_VERIFY_RECOVER, 37, AttrKind::kBool},
    {CKA_DERIVE, 17, AttrKind::kBool},
    {CKA_START_DATE, 38, AttrKind::kDate},
    {CKA_END_DATE, 39, AttrKind::kDate},
    {CKA_MODULUS, 8, AttrKind::kHex},
    {CKA_MODULUS_BITS, 25, AttrKind::kNumber},
    {CKA_PUBLIC_EXPONENT, 9, AttrKind::kHex},
    {CKA_PUBLIC_KEY_INFO, 10, AttrKind::kHex},
    {CKA_EXTRACTABLE, 3, AttrKind::kBool},
    {CKA_LOCAL, 6, AttrKind::kBool},
    {CKA_NEVER_EXTRACTABLE, 5, AttrKind::kBool},
    {CKA_ALWAYS_SENSITIVE, 4, AttrKind::kBool},
    {CKA_KEY_GEN_MECHANISM, 33, AttrKind::kNumber},
    {CKA_MODIFIABLE, 16, AttrKind::kBool},
    {CKA_EC_PARAMS, 11, AttrKind::kHex},
    {CKA_WRAP_WITH_TRUSTED, 34, AttrKind::kBool},
};

// The result points into the constant table, so it stays valid and is not freed.
const AttrRow* FindRow(CK_ATTRIBUTE_TYPE type) {
  for (const AttrRow& row : kAttrRows)
    if (row.type == type) return &row;
  return nullptr;
}

// Converted text comes from the library's allocator and has to go back through DFree, not delete.
struct DFreeDeleter {
  void operator()(char* p) const { DFree(p); }
};
using DText = std::unique_ptr<char, DFreeDeleter>;

// Takes both letter cases; -1 marks a character that is no hex digit, which DecodeHex tests for as
// a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex text (no terminator) to bytes; false on an odd length or a bad digit.
bool DecodeHex(const char* text, size_t length, std::vector<CK_BYTE>* out) {
  if (length % 2 != 0) return false;
  // Empty text passes the length check and gives an empty vector with a true result.
  out->resize(length / 2);
  for (size_t i = 0; i < length / 2; ++i) {
    // The high digit comes first: "4F" gives 4 and 15, and 4 << 4 | 15 is 0x4F. On a bad digit the
    // vector is left partly filled, so its contents count only when the result is true.
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<CK_BYTE>(hi << 4 | lo);
  }
  return true;
}

// Marks the attribute itself as failed and hands rv back, so an error path can do both in one
// return. The length tells the application which entry of its template has no value.
CK_RV Unavailable(CK_ATTRIBUTE* attribute, CK_RV rv) {
  attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
  return rv;
}

}  // namespace

// 0 stands for "no such attribute"; no row may use it as an id.
DWORD P11Attr2HSMAttr(CK_ATTRIBUTE_TYPE type) {
  const AttrRow* row = FindRow(type);
  return row != nullptr ? row->id : 0;
}

AttrKind P11AttrKind(CK_ATTRIBUTE_TYPE type) {
  const AttrRow* row = FindRow(type);
  return row != nullptr ? row->kind : AttrKind::kNone;
}

// True for attributes whose bytes are kept as hex text. CKA_VALUE has no row, so it gives false.
bool IsByteArrayP11Attribute(CK_ATTRIBUTE_TYPE type) { return P11AttrKind(type) == AttrKind::kHex; }

bool IsP11DateAttribute(CK_ATTRIBUTE_TYPE type) { return type == CKA_START_DATE || type == CKA_END_DATE; }

// A day that exists in the Gregorian calendar, years 1 to 9999.
bool IsValidP11Date(const CK_ATTRIBUTE& attribute) {
  // The exact length has to be checked before the view is built: CK_DATE is eight characters,
  // YYYYMMDD, with no terminator to stop at.
  if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_DATE)) return false;
  const std::string_view d(static_cast<const char*>(attribute.pValue), sizeof(CK_DATE));
  int year = 0;
  int month = 0;
  int day = 0;
  // The month has to be proven within 1 to 12 here because it indexes kDays below.
  if (!vq::ParseNumberAs<int>(d.substr(0, 4), 1, 9999, &year) || !vq::ParseNumberAs<int>(d.substr(4, 2), 1, 12, &month))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 divides by 100 but not by 400, so its February ends on the 28th; 2000 divides by 400, so
  // its February ends on the 29th.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return vq::ParseNumberAs<int>(d.substr(6, 2), 1, last, &day);
}

// Builds the stored form of a date value that is not a valid CK_DATE: the prefix "hex:" and two
// upper-case digits for each byte. On success the caller owns the text and releases it with DFree;
// on failure both outputs stay null and 0.
CK_RV EncodeRawP11Date(const CK_ATTRIBUTE& attribute, char** text, size_t* text_length) {
  *text = nullptr;
  *text_length = 0;
  if (attribute.pValue == nullptr || attribute.ulValueLen == 0 || attribute.ulValueLen > kRawDateMax)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  // Three bytes need 4 + 2 * 3 = 10 characters, and 11 are allocated. The length handed back is
  // 10, without the terminator.
  const size_t needed = 4 + 2 * attribute.ulValueLen;
  char* out = static_cast<char*>(DAlloc(static_cast<DWORD>(needed + 1)));
  if (out == nullptr) return CKR_HOST_MEMORY;
  std::memcpy(out, "hex:", 4);
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(attribute.pValue);
  for (CK_ULONG i = 0; i < attribute.ulValueLen; ++i) {
    // Byte i fills positions 4 + 2i and 5 + 2i: a second byte of 0x2F puts '2' at 6 and 'F' at 7.
    out[4 + 2 * i] = kHex[bytes[i] >> 4];
    out[5 + 2 * i] = kHex[bytes[i] & 0xF];
  }
  out[needed] = '\0';
  *text = out;
  *text_length = needed;
  return CKR_OK;
}

// Dates are not limited here, since a length other than that of CK_DATE is allowed and
// EncodeRawP11Date applies its own limit. A type without a row passes too; callers have to look
// the type up themselves.
CK_RV CheckAttrValueSize(const CK_ATTRIBUTE& attribute) {
  const AttrKind kind = P11AttrKind(attribute.type);
  if (kind == AttrKind::kNumber && attribute.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (kind == AttrKind::kBool && attribute.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // A value whose stored form cannot fit the object's metadata document is
  // refused before anything reads it: a length such as
  // CK_UNAVAILABLE_INFORMATION, or one the 32-bit record length would cut.
  if (kind == AttrKind::kText && attribute.ulValueLen > kMetaDocMax) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Hex text takes 2n characters plus a terminator. Dividing the limit instead of doubling the
  // length keeps a huge ulValueLen from wrapping round to a small number that would pass.
  if (kind == AttrKind::kHex && attribute.ulValueLen > (kMetaDocMax - 1) / 2) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// The one place where store errors become PKCS#11 codes. A code without a case of its own turns
// into CKR_GENERAL_ERROR, and only the log keeps the library's number.
CK_RV SetObjMetadata(HOBJMETACTX meta, DWORD id, const void* data, DWORD length) {
  const int code = DSetObjMetadata(meta, id, data, length, 0);
  if (code == 0) return CKR_OK;
  switch (code) {
    case D_INVALID_PARAM:
      P11_LOG_ERROR(CKR_ATTRIBUTE_TYPE_INVALID, "Failed set object metadata attribute(value type is invalid).");
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case D_BAD_DATA:
      P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "Failed set object metadata attribute(value is invalid).");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    case kLibMetaReadOnly:
      P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "Failed set object metadata attribute(type is read only).");
      return CKR_ATTRIBUTE_READ_ONLY;
    default:
      P11_LOG_LIB_ERROR(kLogError, code, "Failed set object metadata attribute.");
      return CKR_GENERAL_ERROR;
  }
}

// Stores one attribute in the form its kind calls for: hex text for byte arrays, 0 or 1 for
// booleans, eight characters or "hex:" text for dates, the caller's bytes for the rest. The checks
// run before anything reads through pValue.
CK_RV SetP11Attr2HSMObjMetadata(const CK_ATTRIBUTE& attribute, HOBJMETACTX meta) {
  if (attribute.pValue == nullptr || attribute.ulValueLen == 0) {
    // An attribute without a value is logged and left out, and the call still succeeds, so it does
    // not fail the whole template. This comes before the type lookup, so even an unknown type
    // passes when it is empty.
    P11_LOG_ERROR(CKR_OK, "Data is NULL or 0 length.");
    return CKR_OK;
  }
  const AttrRow* row = FindRow(attribute.type);
  if (row == nullptr) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_TYPE_INVALID, "Attribute type not recognized. 0x%lx", attribute.type);
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  // Read-only: the sensitivity history is the HSM's, never the caller's.
  if (attribute.type == CKA_ALWAYS_SENSITIVE) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_READ_ONLY, "CKA_ALWAYS_SENSITIVE is read only.");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // The boolean conversion and the debug log read the value as a fixed-size object, which is only
  // valid once its length has been checked.
  CK_RV rv = CheckAttrValueSize(attribute);
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "Invalid value size. Type: %s (0x%lx) len: %lu", AttributeTypeName(attribute.type),
                  attribute.type, attribute.ulValueLen);
    return rv;
  }
  // Owns converted text until the function returns. data may point into it, so it has to outlive
  // the SetObjMetadata call.
  DText converted;
  const void* data = attribute.pValue;
  size_t length = attribute.ulValueLen;
  CK_BBOOL normalized = CK_FALSE;
  // A valid CK_DATE matches none of these branches and is stored as its eight characters. Other
  // date values get the "hex:" prefix, which no valid date can start with, so
  // GetP11DateFromObjMeta can tell the two forms apart.
  if (row->kind == AttrKind::kDate && !IsValidP11Date(attribute)) {
    char* text = nullptr;
    rv = EncodeRawP11Date(attribute, &text, &length);
    if (rv != CKR_OK) {
      P11_LOG_ERROR(rv, "Invalid raw date. Type: %s (0x%lx) len: %lu max: %lu", AttributeTypeName(attribute.type),
                    attribute.type, attribute.ulValueLen, static_cast<unsigned long>(kRawDateMax));
      return rv;
    }
    converted.reset(text);
    data = text;
    P11_LOG_DEBUG("Raw (non CK_DATE) date stored. Type: %s (0x%lx) len: %lu", AttributeTypeName(attribute.type),
                  attribute.type, attribute.ulValueLen);
  } else if (row->kind == AttrKind::kHex) {
    char* text = nullptr;
    rv = P11Buff2HexString(attribute.pValue, attribute.ulValueLen, &text, &length);
    if (rv != CKR_OK) {
      P11_LOG_ERROR(CKR_HOST_MEMORY, "Failed to convert buffer to hex string.");
      return CKR_HOST_MEMORY;
    }
    converted.reset(text);
    data = text;
    // The text goes into the record without its terminator: other HSM
    // clients and searches compare the plain hex text.
    length = std::strlen(text);
  } else if (row->kind == AttrKind::kBool) {
    // A true value may arrive as some other non-zero byte; 0x02, for example, is stored as 1.
    normalized = *static_cast<const CK_BBOOL*>(attribute.pValue) != CK_FALSE ? CK_TRUE : CK_FALSE;
    data = &normalized;
  }
  LogDebugAttribute(kLogDebug, attribute);
  // The cast to a 32-bit length relies on the limits applied above: CheckAttrValueSize for text
  // and byte arrays, kRawDateMax for raw dates.
  rv = SetObjMetadata(meta, row->id, data, static_cast<DWORD>(length));
  if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed set object metadata attribute. Type: 0x%x.", static_cast<unsigned>(attribute.type));
  return rv;
}

// Answers in the manner of C_GetAttributeValue. For a 20-byte value, a null pValue gets the length
// 20 and CKR_OK, a 16-byte buffer gets CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL, and a
// 32-byte buffer gets the bytes and the length 20.
CK_RV PutAttrValue(CK_ATTRIBUTE* attribute, const void* value, size_t length) {
  if (attribute->pValue == nullptr) {
    attribute->ulValueLen = length;
    return CKR_OK;
  }
  if (attribute->ulValueLen < length) return Unavailable(attribute, CKR_BUFFER_TOO_SMALL);
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (length != 0) std::memcpy(attribute->pValue, value, length);
  attribute->ulValueLen = length;
  return CKR_OK;
}

CK_RV GetP11DateFromObjMeta(CK_ATTRIBUTE* attribute, DWORD id, HOBJMETACTX meta) {
  // Room for the four-character prefix and 64 hex digits, that is 32 raw bytes. A kRawDateMax
  // above 32 would need a larger buffer here.
  char stored[68] = {};
  DWORD length = sizeof(stored);
  const int code = DGetObjMetadata(meta, id, stored, &length, 0);
  if (code == static_cast<int>(kLibValueNotFound)) {
    P11_LOG_DEBUG("Date not in metadata. Type: %s", AttributeTypeName(attribute->type));
    return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed get date from object metadata.");
    return Unavailable(attribute, CKR_GENERAL_ERROR);
  }
  // At least one character has to follow the prefix. "hex:3130" has length 8, so four digits are
  // decoded into the bytes 0x31 0x30; text without the prefix is returned as stored.
  if (length >= 5 && std::memcmp(stored, "hex:", 4) == 0) {
    std::vector<CK_BYTE> raw;
    if (!DecodeHex(stored + 4, length - 4, &raw) || raw.size() > kRawDateMax) {
      P11_LOG_ERROR(CKR_GENERAL_ERROR, "Malformed raw date in object metadata. Type: %s len: %lu",
                    AttributeTypeName(attribute->type), static_cast<unsigned long>(length));
      return Unavailable(attribute, CKR_GENERAL_ERROR);
    }
    return PutAttrValue(attribute, raw.data(), raw.size());
  }
  return PutAttrValue(attribute, stored, length);
}

// Reads the class as a 32-bit number and widens it. On failure object_class is left untouched, so
// the return value has to be checked first.
CK_RV GetObjClassFromMeta(HOBJMETACTX meta, CK_OBJECT_CLASS* object_class) {
  uint32_t value = 0;
  DWORD length = sizeof(value);
  const int code = DGetObjMetadata(meta, kMetaClass, &value, &length, 0);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to get object class from metadata.");
    return code == static_cast<int>(kLibValueNotFound) ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_GENERAL_ERROR;
  }
  *object_class = value;
  return CKR_OK;
}

// Reads one attribute back into the application's form. Each failure goes through Unavailable, so
// the length field and the return code always agree; a size query takes the same path as a read
// and differs only inside PutAttrValue.
CK_RV GetHSMObjMetadata2P11Attr(CK_ATTRIBUTE* attribute, HOBJMETACTX meta) {
  const AttrRow* row = FindRow(attribute->type);
  if (row == nullptr) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_TYPE_INVALID, "Attribute type not recognized. 0x%lx", attribute->type);
    return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  if (row->kind == AttrKind::kDate) return GetP11DateFromObjMeta(attribute, row->id, meta);

  int code = 0;
  CK_RV rv = CKR_OK;
  switch (row->kind) {
    case AttrKind::kNumber: {
      uint32_t stored = 0;
      DWORD length = sizeof(stored);
      code = DGetObjMetadata(meta, row->id, &stored, &length, 0);
      if (code == 0) {
        // Numbers are read as 32 bits, while the application expects a CK_ULONG, which is wider on
        // many platforms. Copying stored directly would give the wrong length.
        const CK_ULONG value = stored;
        return PutAttrValue(attribute, &value, sizeof(value));
      }
      break;
    }
    case AttrKind::kBool: {
      CK_BBOOL stored = CK_FALSE;
      DWORD length = 1;
      code = DGetObjMetadata(meta, row->id, &stored, &length, 0);
      if (code == 0) return PutAttrValue(attribute, &stored, 1);
      break;
    }
    case AttrKind::kText:
    case AttrKind::kHex: {
      // The first call, with no buffer, asks for the length and the second fetches the text. An
      // empty value skips the second call.
      DWORD length = 0;
      code = DGetObjMetadata(meta, row->id, nullptr, &length, 0);
      if (code != 0) break;
      // The extra byte keeps the vector non-empty, so data() can be used even when the length is
      // 0.
      std::vector<char> text(length + 1, '\0');
      if (length != 0) code = DGetObjMetadata(meta, row->id, text.data(), &length, 0);
      if (code != 0) break;
      if (row->kind == AttrKind::kText) return PutAttrValue(attribute, text.data(), length);
      std::vector<CK_BYTE> bytes;
      // A stored terminator (written by older clients) is not part of the value.
      while (length > 0 && text[length - 1] == '\0') --length;
      // Works on the length left after trailing zeros are dropped; a counted terminator would make
      // the digit count odd and fail the decoding.
      if (!DecodeHex(text.data(), length, &bytes)) {
        P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to convert hex string to byte.");
        return Unavailable(attribute, CKR_GENERAL_ERROR);
      }
      rv = PutAttrValue(attribute, bytes.data(), bytes.size());
      if (rv == CKR_BUFFER_TOO_SMALL) P11_LOG_ERROR(rv, "Failed get object metadata attribute(more data needed).");
      return rv;
    }
    default:
      break;
  }
  // The successful reads have returned by now; what follows sorts out the library code that ended
  // the switch.
  if (code == D_MORE_DATA) {
    P11_LOG_ERROR(CKR_BUFFER_TOO_SMALL, "Failed get object metadata attribute(more data needed).");
    return Unavailable(attribute, CKR_BUFFER_TOO_SMALL);
  }
  if (code == static_cast<int>(kLibValueNotFound)) {
    // An object's id and label default to empty, which tools read as such.
    if (attribute->type == CKA_ID || attribute->type == CKA_LABEL) {
      attribute->ulValueLen = 0;
      return CKR_OK;
    }
    if (attribute->type == CKA_SUBJECT) {
      // A missing subject reads as empty only for public and private keys. For another class, or
      // when the class cannot be read, it is reported as unavailable below.
      CK_OBJECT_CLASS object_class = 0;
      if (GetObjClassFromMeta(meta, &object_class) == CKR_OK &&
          (object_class == CKO_PUBLIC_KEY || object_class == CKO_PRIVATE_KEY)) {
        attribute->ulValueLen = 0;
        return CKR_OK;
      }
    }
    P11_LOG_DEBUG("Failed get object metadata attribute(value not found). Type: %s",
                  AttributeTypeName(attribute->type));
    return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  P11_LOG_LIB_ERROR(kLogError, code, "Failed get object metadata attribute.");
  return Unavailable(attribute, CKR_GENERAL_ERROR);
}

// Returns the first entry of that type, as a pointer into the caller's array that is valid only as
// long as the array is. A null array gives null whatever the count.
const CK_ATTRIBUTE* SelectP11Attribute(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  if (attributes == nullptr) return nullptr;
  for (CK_ULONG i = 0; i < count; ++i)
    if (attributes[i].type == type) return &attributes[i];
  return nullptr;
}

// Both the type and the length in bytes have to match a row: CKK_AES with 32 gives 9, CKK_AES with
// 20 gives 0. The caller treats 0 as an invalid combination, so no row may use it.
int CalculateHSMKeyType(CK_KEY_TYPE key_type, CK_ULONG value_length) {
  struct Row {
    CK_KEY_TYPE type;
    CK_ULONG length;
    int alg;
  };
  static constexpr Row kRows[] = {
      {CKK_DES, 8, 1},   {CKK_DES2, 16, 2}, {CKK_DES3, 24, 3}, {CKK_AES, 16, 7},
      {CKK_AES, 24, 8},  {CKK_AES, 32, 9},  {CKK_RC4, 16, 10},
  };
  for (const Row& row : kRows)
    if (row.type == key_type && row.length == value_length) return row.alg;
  return 0;
}

// The buffer's size is not passed in, so the caller has to make sure that ulValueLen bytes fit.
// With a null buffer or value nothing is written, not even the length, so the caller should set
// that beforehand.
void CopyAttr2Buffer(const CK_ATTRIBUTE& attribute, void* buffer, CK_ULONG* length) {
  if (buffer == nullptr || attribute.pValue == nullptr) return;
  std::memcpy(buffer, attribute.pValue, attribute.ulValueLen);
  if (length != nullptr) *length = attribute.ulValueLen;
}

// Each step runs only if the one before it succeeded, and the first error is the one reported. The
// digest is valid only when CKR_OK is returned.
CK_RV P11Sha1(const void* data, size_t length, uint8_t digest[20]) {
  HHASHCTX hash = nullptr;
  int code = DCreateHash(nullptr, 2, nullptr, OFFLINE_HASH, &hash);
  // A hash over no bytes still has to be started.
  static BYTE empty = 0;
  if (code == 0)
    code = DHashData(hash, length != 0 ? static_cast<BYTE*>(const_cast<void*>(data)) : &empty,
                     static_cast<DWORD>(length), 0);
  if (code == 0) {
    DWORD out_len = 20;
    code = DGetHashParam(hash, DHP_HASH_VALUE, digest, &out_len, 0);
    // A digest of another size is turned into an error, since callers use all 20 bytes.
    if (code == 0 && out_len != 20) code = D_INVALID_DATA_LENGTH;
  }
  // Outside the success checks, so the hash is released after a failed step as well.
  if (hash != nullptr) DDestroyHash(&hash);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to hash with SHA-1.");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

// Hashes the value, then hashes the 20 binary bytes of that digest, not their hex text. The second
// digest becomes 40 upper-case hex characters. text is left unchanged on failure.
CK_RV GenHSM_OBJ_PVALUE(const void* data, size_t length, std::string* text) {
  uint8_t first[20];
  uint8_t second[20];
  if (P11Sha1(data, length, first) != CKR_OK) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to generate CK_HANDLE first stage hash.");
    return CKR_GENERAL_ERROR;
  }
  if (P11Sha1(first, sizeof(first), second) != CKR_OK) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to generate CK_HANDLE second stage hash.");
    return CKR_GENERAL_ERROR;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  text->clear();
  for (uint8_t b : second) {
    text->push_back(kHex[b >> 4]);
    text->push_back(kHex[b & 0xF]);
  }
  return CKR_OK;
}

// Puts the double hash of the value into the metadata in place of the value, so two objects can be
// compared by value without the value being stored there.
CK_RV SetObjMetadataHSM_OBJ_PVALUE(HOBJMETACTX meta, const void* data, size_t length) {
  std::string text;
  if (GenHSM_OBJ_PVALUE(data, length, &text) != CKR_OK) {
    P11_LOG_ERROR(CKR_ATTRIBUTE_VALUE_INVALID, "Failed to generate CK_HANDLE value.");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const CK_RV rv = SetObjMetadata(meta, kMetaHsmObjPValue, text.data(), static_cast<DWORD>(text.size()));
  if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed to set CK_HANDLE value.");
  return rv;
}

// Stops at the first attribute that fails. Those before it are already in meta, so after an error
// the record is only partly filled.
CK_RV P11Attributes2HSMObjMetadata(const CK_ATTRIBUTE* attributes, CK_ULONG count, HOBJMETACTX meta) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    CK_RV rv = CKR_OK;
    if (a.type == CKA_VALUE) {
      // A null pointer is hashed as an empty value whatever length came with it.
      rv = SetObjMetadataHSM_OBJ_PVALUE(meta, a.pValue, a.pValue != nullptr ? a.ulValueLen : 0);
      if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed set object metadata CKA_VALUE attribute. Type: 0x%x.", 0x11u);
    } else if (a.type == CKA_VALUE_LEN) {
      // A length alone does not name an algorithm, so the key type is taken from the same
      // template. The whole array is searched, so the order of the two attributes does not matter.
      const CK_ATTRIBUTE* key_type = SelectP11Attribute(attributes, count, CKA_KEY_TYPE);
      if (key_type == nullptr) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        P11_LOG_ERROR(rv, "Failed find needed CKA_KEY_TYPE for CKA_VALUE_LEN. Type: 0x%x.", 0x161u);
      } else if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG) || key_type->pValue == nullptr ||
                 key_type->ulValueLen != sizeof(CK_ULONG)) {
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
        P11_LOG_ERROR(rv, "Invalid CKA_KEY_TYPE or CKA_VALUE_LEN size.");
      } else {
        // Both values were checked for null and for the size of a CK_ULONG above, which these
        // reads depend on.
        const CK_ULONG type = *static_cast<const CK_ULONG*>(key_type->pValue);
        const CK_ULONG length = *static_cast<const CK_ULONG*>(a.pValue);
        const uint32_t alg = static_cast<uint32_t>(CalculateHSMKeyType(type, length));
        if (alg == 0) {
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
          P11_LOG_ERROR(rv, "Invalid CKA_KEY_TYPE and CKA_VALUE_LEN. Type: %lu Value len: %lu", type, length);
        } else {
          // CKK_AES with a length of 32, for instance, is stored as the number 9. The length
          // itself is not stored.
          rv = SetObjMetadata(meta, kMetaHsmObjType, &alg, sizeof(alg));
          if (rv != CKR_OK) P11_LOG_ERROR(rv, "Failed set object metadata attribute. Type: %lu.", type);
        }
      }
    } else {
      rv = SetP11Attr2HSMObjMetadata(a, meta);
    }
    if (rv != CKR_OK) {
      P11_LOG_ERROR(rv, "Failed to include template in search params. Template type: %s (0x%x)  len: %lu  pointer: %p",
                    AttributeTypeName(a.type), static_cast<unsigned>(a.type), a.ulValueLen, a.pValue);
      return rv;
    }
  }
  return CKR_OK;
}

// Sends pending changes to the HSM when *meta holds a record, then reads the object's metadata
// afresh. On success the caller owns the new record in *meta; if the update fails, *meta is still
// the record passed in.
int UpdateKeyMetadata(P11Session* session, const char* object_name, HOBJMETACTX* meta, uint64_t* stamp) {
  char name[kHsmObjIdMax + 1] = {};
  // At most kHsmObjIdMax characters are copied, and the array has one more, already zero, so the
  // name is terminated even when it is cut.
  std::strncpy(name, object_name, kHsmObjIdMax);
  int code = 0;
  if (*meta != nullptr) {
    AutoReconnect(&code, session, nullptr, "Failed to update object metadata.",
                  [&] { return DManageObjMetadata(session->ctx, MNG_OBJ_META_UPDATE, name, *meta, nullptr, 0); });
    if (code != 0) {
      P11_LOG_LIB_ERROR(kLogError, code, "Failed to update object metadata. Object name: %s", name);
      return code;
    }
    DDestroyObjMetadata(meta, 0);
  }
  // Taken before the read starts. Taken afterwards, a slow read could put a late stamp on old data
  // and win over a newer record in HM_ReplaceHsmP11ObjectMeta.
  if (stamp != nullptr) *stamp = HM_NextMetaStamp();
  HOBJMETACTX fresh = nullptr;
  AutoReconnect(&code, session, nullptr, "Failed to retrieve object metadata.",
                [&] { return DManageObjMetadata(session->ctx, MNG_OBJ_META_READ, name, nullptr, &fresh, 0); });
  if (code != 0) {
    if (fresh != nullptr) DDestroyObjMetadata(&fresh, 0);
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to retrieve object metadata. Object name: %s", name);
    return code;
  }
  *meta = fresh;
  return 0;
}

// False means the handle has no key or no metadata, and *rv is not set. True means only that the
// lookup ran; the outcome, good or bad, is in *rv. The read lock is held throughout, so the record
// cannot be replaced and destroyed during the read.
bool HM_GetP11AttrFromObjMeta(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attribute, CK_RV* rv) {
  HandleReadLock lock(HandleTableLock());
  const P11Key* key = GetKeyByHandle_Unlocked(handle);
  if (key == nullptr || key->hObjectMeta == nullptr) return false;
  *rv = GetHSMObjMetadata2P11Attr(attribute, key->hObjectMeta);
  return true;
}

// When it returns true, the function has taken over *meta, installing or destroying it, and has
// set it to null. When it returns false, the record still belongs to the caller.
bool HM_ReplaceHsmP11ObjectMeta(CK_OBJECT_HANDLE handle, HOBJMETACTX* meta, uint64_t stamp) {
  HandleWriteLock lock(HandleTableLock());
  P11Key* key = GetKeyByHandle_Unlocked(handle);
  if (key == nullptr || key->hObjectMeta == nullptr) return false;
  // If reads stamped 5 and 6 finish in reverse order, 6 is installed first and 5 is dropped here.
  // An equal stamp still replaces the record.
  if (stamp < key->meta_stamp) {
    // Read before the record the handle holds: that one is kept.
    if (*meta != nullptr) DDestroyObjMetadata(meta, 0);
    *meta = nullptr;
    return true;
  }
  HOBJMETACTX old = key->hObjectMeta;
  key->hObjectMeta = *meta;
  key->meta_stamp = stamp;
  // Both usage fields start again from 0, so nothing noted from the old record is applied to the
  // new one.
  key->usage_known.store(0, std::memory_order_release);
  key->usage_false.store(0, std::memory_order_relaxed);
  *meta = nullptr;
  // Destroyed while the write lock is still held and the key already points to the new record, so
  // no reader under the read lock can be using it.
  DDestroyObjMetadata(&old, 0);
  return true;
}

// False covers a null output, a type that is not boolean and a failed metadata lookup; value is
// then untouched. A stored non-zero byte comes back as CK_TRUE.
bool HM_GetObjBoolAttr(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) {
  if (value == nullptr || P11AttrKind(type) != AttrKind::kBool) return false;
  DWORD length = 1;
  CK_BBOOL stored = CK_FALSE;
  if (!HM_GetHSMObjMetaAttrib(handle, P11Attr2HSMAttr(type), &stored, &length)) return false;
  *value = stored != CK_FALSE ? CK_TRUE : CK_FALSE;
  return true;
}

// Only a stored false refuses the use. When the attribute cannot be read the answer is true, so
// true does not prove that the attribute is set.
bool IsKeyFunctionPermitted(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE usage) {
  CK_BBOOL value = CK_TRUE;
  if (!HM_GetObjBoolAttr(handle, usage, &value)) return true;
  return value != CK_FALSE;
}

// Copies a value of known length into a terminated string for the log. Apart from the null
// returned for a missing or zero-size buffer, the result is buffer itself.
const char* Attr2String(const void* value, size_t length, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  if (value == nullptr || length == 0) {
    buffer[0] = '\0';
    return buffer;
  }
  // Strictly less, so that one byte remains for the terminator.
  if (length < size) {
    std::memcpy(buffer, value, length);
    buffer[length] = '\0';
    return buffer;
  }
  if (size < 4) {
    buffer[0] = '\0';
    return buffer;
  }
  // Ten characters "ABCDEFGHIJ" in a buffer of 8 keep the first four and become "ABCD..."; the
  // fourth byte copied from "..." is its terminator.
  std::memcpy(buffer, value, size - 4);
  std::memcpy(buffer + size - 4, "...", 4);
  return buffer;
}

// Lists the types whose contents stay out of the log. A new type that carries key material has to
// be added here, above all if it also gets a row in kAttrRows.
bool IsSecretP11Attribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

void LogDebugAttribute(int level, const CK_ATTRIBUTE& attribute) {
  if (IsSkipLog(level) || attribute.pValue == nullptr || attribute.ulValueLen == 0) return;
  // Comes before the lookup of the kind, so a listed type is never printed, whatever the table
  // says about it.
  if (IsSecretP11Attribute(attribute.type)) {
    Log(level, "LogDebugAttribute", "   ", nullptr, nullptr, "Template type: %s (0x%lx) DataLen: %lu (value not shown)",
        AttributeTypeName(attribute.type), attribute.type, attribute.ulValueLen);
    return;
  }
  const AttrKind kind = P11AttrKind(attribute.type);
  if (kind == AttrKind::kNone) return;
  char shown[1024];
  // The sizes are tested again because this function does not require CheckAttrValueSize to have
  // run. A number or boolean of the wrong size matches no branch and is not logged.
  if (kind == AttrKind::kNumber && attribute.ulValueLen == sizeof(CK_ULONG)) {
    Log(level, "LogDebugAttribute", "   ", nullptr, nullptr, "Template type: %s (0x%lx) DataLen: %u Data: %lu",
        AttributeTypeName(attribute.type), attribute.type, static_cast<unsigned>(attribute.ulValueLen),
        *static_cast<const CK_ULONG*>(attribute.pValue));
  } else if (kind == AttrKind::kBool && attribute.ulValueLen == 1) {
    Log(level, "LogDebugAttribute", "   ", nullptr, nullptr, "Template type: %s (0x%lx) DataLen: %u Data: %u",
        AttributeTypeName(attribute.type), attribute.type, 1u,
        static_cast<unsigned>(*static_cast<const CK_BBOOL*>(attribute.pValue)));
  } else if (kind == AttrKind::kHex || (kind == AttrKind::kDate && !IsValidP11Date(attribute))) {
    char* hex = nullptr;
    size_t hex_len = 0;
    if (P11Buff2HexString(attribute.pValue, attribute.ulValueLen, &hex, &hex_len) != CKR_OK) {
      P11_LOG_ERROR(CKR_HOST_MEMORY, "Failed to convert buffer to hex string.");
      return;
    }
    Log(level, "LogDebugAttribute", "   ", nullptr, nullptr, "Template type: %s (0x%lx) InternalDataLen: %u Data: %s",
        AttributeTypeName(attribute.type), attribute.type, static_cast<unsigned>(hex_len),
        Attr2String(hex, hex_len, shown, sizeof(shown)));
    // Attr2String copied the text into shown, which cuts it to 1020 characters and "..." when it
    // does not fit; the hex text itself still has to be released here.
    DFree(hex);
  } else if (kind == AttrKind::kText || kind == AttrKind::kDate) {
    // The length logged is the full one, even when the text shown has been cut.
    Log(level, "LogDebugAttribute", "   ", nullptr, nullptr, "Template type: %s (0x%lx) InternalDataLen: %u Data: %s",
        AttributeTypeName(attribute.type), attribute.type, static_cast<unsigned>(attribute.ulValueLen),
        Attr2String(attribute.pValue, attribute.ulValueLen, shown, sizeof(shown)));
  }
}

}  // namespace vp11
