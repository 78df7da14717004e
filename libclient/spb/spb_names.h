// SPDX-License-Identifier: Apache-2.0
// spb_names.h - SPB identifiers (participants and certificates) and the names
// of the HSM objects they denote. Local string work and one MD5 digest.
#ifndef VQ_LIBCLIENT_SPB_SPB_NAMES_H
#define VQ_LIBCLIENT_SPB_SPB_NAMES_H

#include <cstddef>
#include <ctime>

#include "velkor.h"

constexpr size_t kSpbMaxIdLen = 52;
constexpr size_t kSpbNameBufLen = 50;  // every derived name: 49 characters and the terminator
constexpr int kSpbParseParticipant = 1;
constexpr int kSpbParseCertificate = 2;
constexpr DWORD kSpbKeyTypeKey = 1;
constexpr DWORD kSpbKeyTypeCert = 2;

// Fields of a parsed identifier; unset fields are all zero.
struct tag_SPB_PARSE {
  char szISPB[9];
  char szDomain[6];
  char szCA[3];
  char szSN[33];
  char szUserId[17];
  char szOutServerString[kSpbNameBufLen];
  int nType;
};

// Clears *pstParse and fills it from szID; 0 or D_INVALID_SPB_ID (or a hash
// failure), each failure logged with its reason.
int ParseSPBId(const char* szID, tag_SPB_PARSE* pstParse);

// 32 upper-case hex digits of MD5(CA || SN) (34 bytes), after "owner/" when
// szUser is non-null and non-empty. Upper-cases szCA and szSN in place.
int CalculateCA_SN_MapName(const char* szUser, char* szCA, char* szSN, char* szKeyName);

// "[owner/]t_ISPB_DOMAIN_YYYYMMDDhhmmss" (t: "k" key, "c" certificate), UTC.
char* EncodeSPBObjectName(const char* szUser, const char* szISPB, const char* szDomain, DWORD dwKeyType,
                          char* szOutObjName);
// The same at a given time (tests use a fixed clock).
char* EncodeSPBObjectNameAt(const char* szUser, const char* szISPB, const char* szDomain, DWORD dwKeyType,
                            char* szOutObjName, time_t now);

// "[owner/]ISPB[@DOMAIN]" (request form) or "[owner/]ISPB[_DOMAIN]" (object
// form, bRawName).
char* EncodeActiveMAPName(const char* szUsr, const char* szISPB, const char* szDomain, char* szOutObjName,
                          bool bRawName);

// "user/object" when both are valid and object has no owner; else object if
// valid; else "". out may alias object.
char* EncodeMAPMemberName(const char* user, const char* object, char* out);

// The participant text a message-protection request carries in its
// out_ispb_len-byte field (zero-filled by the caller): the text verbatim
// (is_id_only) or the identifier's server string. A text that would fill
// the field without a terminator gives D_INVALID_SPB_ID.
int ParseEncDecSPBObjName(const char* in_ispb, char* out_ispb, size_t out_ispb_len, bool is_id_only);

#endif  // VQ_LIBCLIENT_SPB_SPB_NAMES_H
