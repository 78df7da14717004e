// SPDX-License-Identifier: Apache-2.0
// attr_map.h - PKCS#11 attributes as the HSM object metadata every HSM
// client reads: which attribute types are stored and under which metadata
// id, how values are encoded (numbers, booleans, text, uppercase hex,
// dates), search parameters, and writing a changed record back.
#ifndef VORAXP11_ATTR_MAP_H
#define VORAXP11_ATTR_MAP_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

struct P11Session;

// Metadata ids the module reads beyond the attribute table.
inline constexpr DWORD kMetaKeyType = 1;
inline constexpr DWORD kMetaClass = 2;
inline constexpr DWORD kMetaExtractable = 3;
inline constexpr DWORD kMetaSensitive = 4;
inline constexpr DWORD kMetaNeverExtractable = 5;
inline constexpr DWORD kMetaLocal = 6;
inline constexpr DWORD kMetaSubject = 12;
inline constexpr DWORD kMetaToken = 15;
inline constexpr DWORD kMetaModifiable = 16;
inline constexpr DWORD kMetaKeyGenMechanism = 33;
inline constexpr DWORD kMetaHsmObjType = 503;
inline constexpr DWORD kMetaHsmObjId = 506;
inline constexpr DWORD kMetaHsmObjPValue = 507;
inline constexpr size_t kHsmObjIdMax = 50;
inline constexpr size_t kRawDateMax = 32;
// The largest metadata document the HSM keeps for one object.
inline constexpr size_t kMetaDocMax = 15360;
inline constexpr DWORD kLibValueNotFound = 1067;
inline constexpr int kLibMetaReadOnly = 5597;

// How a stored attribute's value travels.
enum class AttrKind { kNone, kNumber, kBool, kText, kHex, kDate };

DWORD P11Attr2HSMAttr(CK_ATTRIBUTE_TYPE type);
AttrKind P11AttrKind(CK_ATTRIBUTE_TYPE type);
bool IsByteArrayP11Attribute(CK_ATTRIBUTE_TYPE type);
bool IsP11DateAttribute(CK_ATTRIBUTE_TYPE type);
bool IsDigits(const char* text, size_t count);
bool IsValidP11Date(const CK_ATTRIBUTE& attribute);
// "hex:" and the uppercase hex of 1..32 bytes, in a DAlloc block.
CK_RV EncodeRawP11Date(const CK_ATTRIBUTE& attribute, char** text, size_t* text_length);

// A number must be exactly a CK_ULONG and a boolean exactly one byte; a
// text or byte array must fit the metadata document once stored.
CK_RV CheckAttrValueSize(const CK_ATTRIBUTE& attribute);
CK_RV SetObjMetadata(HOBJMETACTX meta, DWORD id, const void* data, DWORD length);
CK_RV SetP11Attr2HSMObjMetadata(const CK_ATTRIBUTE& attribute, HOBJMETACTX meta);
// Reads one stored attribute under the PKCS#11 length rules.
CK_RV GetHSMObjMetadata2P11Attr(CK_ATTRIBUTE* attribute, HOBJMETACTX meta);
CK_RV GetP11DateFromObjMeta(CK_ATTRIBUTE* attribute, DWORD id, HOBJMETACTX meta);
CK_RV GetObjClassFromMeta(HOBJMETACTX meta, CK_OBJECT_CLASS* object_class);
// A template turned into search parameters.
CK_RV P11Attributes2HSMObjMetadata(const CK_ATTRIBUTE* attributes, CK_ULONG count, HOBJMETACTX meta);

CK_RV P11Sha1(const void* data, size_t length, uint8_t digest[20]);
// SHA-1 of SHA-1 of the value, 40 uppercase hex digits.
CK_RV GenHSM_OBJ_PVALUE(const void* data, size_t length, std::string* text);
CK_RV SetObjMetadataHSM_OBJ_PVALUE(HOBJMETACTX meta, const void* data, size_t length);

const CK_ATTRIBUTE* SelectP11Attribute(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
int CalculateHSMKeyType(CK_KEY_TYPE key_type, CK_ULONG value_length);
void CopyAttr2Buffer(const CK_ATTRIBUTE& attribute, void* buffer, CK_ULONG* length);

// Writes the record (when given) to the object, then reads the object's
// whole record back into *meta; *stamp (when given) gets the reading's
// HM_NextMetaStamp(), taken after the write. Library result code.
int UpdateKeyMetadata(P11Session* session, const char* object_name, HOBJMETACTX* meta, uint64_t* stamp = nullptr);

// The value out by the PKCS#11 rule: size query, copy, or
// CKR_BUFFER_TOO_SMALL with an unavailable length.
CK_RV PutAttrValue(CK_ATTRIBUTE* attribute, const void* value, size_t length);

// ---- handle-table readers of the cached record ----
bool HM_GetP11AttrFromObjMeta(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attribute, CK_RV* rv);
// The object's record becomes *meta, read under stamp (HM_NextMetaStamp()),
// unless the one it holds was read under a greater stamp: then *meta is
// dropped. Either way *meta is taken (set null). False, *meta left, when the
// handle has no record.
bool HM_ReplaceHsmP11ObjectMeta(CK_OBJECT_HANDLE handle, HOBJMETACTX* meta, uint64_t stamp);
// A stored boolean of an object (CKA_SIGN, CKA_DECRYPT, CKA_SENSITIVE, ...):
// false when the object has no such value.
bool HM_GetObjBoolAttr(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);
// Whether an object may be used for the usage attribute (CKA_SIGN,
// CKA_ENCRYPT, ...): an explicit false forbids; an object without the value
// (made by another HSM client) allows every use.
bool IsKeyFunctionPermitted(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE usage);

const char* Attr2String(const void* value, size_t length, char* buffer, size_t size);
// Template values of secret-bearing attributes are logged by length only.
bool IsSecretP11Attribute(CK_ATTRIBUTE_TYPE type);
void LogDebugAttribute(int level, const CK_ATTRIBUTE& attribute);

}  // namespace vp11

#endif  // VORAXP11_ATTR_MAP_H
