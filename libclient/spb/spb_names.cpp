// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_names.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "certs/spb_cert.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_client_helper.h"

namespace {

// Turns the text of an SPB identifier into separate fields and into HSM object names, working on
// buffers the caller owns and keeping nothing between calls. ParseSPBId splits the text and, for a
// certificate, pads the serial and hands it to CalculateCA_SN_MapName, which hashes CA and serial
// into a name. ParseEncDecSPBObjName can run that parse first and then copies the resulting server
// string into a request field. The Encode functions go the other way and join given parts into a
// name; of these, EncodeMAPMemberName alone checks its parts.
const char* Text(const char* s) { return s != nullptr ? s : "NULL"; }

// An empty string passes, so callers that need characters check the length as well. The cast
// matters because isalnum is undefined for a negative char.
bool AllAlnum(const char* s) {
  for (; *s != '\0'; ++s)
    if (!isalnum(static_cast<unsigned char>(*s))) return false;
  return true;
}

bool AllHex(const char* s) {
  for (; *s != '\0'; ++s)
    if (!isxdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Stops at n or at the terminator, whichever comes first.
void UpperInPlace(char* s, size_t n) {
  for (size_t i = 0; i < n && s[i] != '\0'; ++i) s[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
}

// Local names are cut to the 49 characters of their buffer.
void CopyCut(char* out, const std::string& name) {
  const size_t n = std::min(name.size(), kSpbNameBufLen - 1);
  memmove(out, name.data(), n);
  out[n] = '\0';
}

// The parse's steps run in a lambda; their refusals are logged under the
// parse's own name.
int ParseRefusal(int rv, const char* message) {
  // __LINE__ expands here, so all parse refusals pass the same line number and the message is what
  // tells them apart.
  return LogRefusal("ParseSPBId", __FILE__, __LINE__, nullptr, rv, message, nullptr);
}
int Refuse(const char* message) { return ParseRefusal(D_INVALID_SPB_ID, message); }

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// The first '/' ends the owner and the first '@' after it splits the rest; the length before the
// '@' picks the kind, 2 for a certificate and 8 for a participant. A null or overlong input leaves
// *pstParse untouched, while a later refusal may leave some fields filled with nType still 0. szID
// must not lie inside *pstParse, because it is read again after the clearing.
int ParseSPBId(const char* szID, tag_SPB_PARSE* pstParse) {
  VQ_LOG_ENTRY(nullptr, "id=\"%.60s\" parse=%p", Text(szID), static_cast<void*>(pstParse));
  // The lambda gives every return one way out, so the exit log below sees each result.
  int rv = [&]() -> int {
    if (szID == nullptr || pstParse == nullptr) return ParseRefusal(D_INVALID_PARAM, "Invalid parameter.");
    if (strnlen(szID, kSpbMaxIdLen + 1) > kSpbMaxIdLen) return Refuse("Error. ID lenght too big.");
    // Splitting writes terminators and changes case, so it is done on a copy. The 52-character
    // limit checked above leaves the last byte zero.
    char work[kSpbMaxIdLen + 1] = {};
    memcpy(work, szID, strlen(szID));
    memset(pstParse, 0, sizeof(*pstParse));

    char* id = work;
    if (char* slash = strchr(work, '/'); slash != nullptr) {
      *slash = '\0';
      // At most 16 characters, checked before the copy so that the terminator still fits.
      if (strlen(work) > sizeof(pstParse->szUserId) - 1) return Refuse("Invalid User ID.");
      memcpy(pstParse->szUserId, work, strlen(work) + 1);
      id = slash + 1;
    }
    // Only the part after the owner changes case: "op/part0001" becomes "op/PART0001". The bound
    // counts from id, not from work, so it is the terminator that ends the loop.
    UpperInPlace(id, kSpbMaxIdLen);
    // A leading slash with nothing before it counts as no owner: "/PART0001" gives the server
    // string "PART0001".
    const bool has_owner = pstParse->szUserId[0] != '\0';

    char* at = strchr(id, '@');
    if (at == nullptr) {
      const size_t len = strlen(id);
      if (len == 2) return Refuse("Error. Certificate Serial Number(SN) is required for CA@SN type SPB IDs.");
      if (len != 8 || !AllAlnum(id)) return Refuse("Invalid ISPB format.");
      memcpy(pstParse->szISPB, id, 9);
      if (has_owner)
        CopyCut(pstParse->szOutServerString, std::string(pstParse->szUserId) + "/" + id);
      else
        memcpy(pstParse->szOutServerString, id, 9);
      pstParse->nType = kSpbParseParticipant;
      return D_SUCCESS;
    }
    *at = '\0';
    const char* first = id;
    const char* second = at + 1;
    switch (strlen(first)) {
      case 2: {
        // An empty serial passes here: "0A@" ends up with a serial of 32 zeros.
        if (!AllHex(first) || !AllHex(second)) return Refuse("Invalid CA or DOMAIN format.");
        memcpy(pstParse->szCA, first, 3);
        if (SPBSNPadding(second, pstParse->szSN) != D_SUCCESS) return Refuse("Certificate Serial Number(SN) is invalid");
        // Needs the padded serial from the step above, since the hash reads a fixed number of
        // digits. Its own error code is passed on, so a hash failure is not reported as a bad
        // identifier.
        const int hv = CalculateCA_SN_MapName(has_owner ? pstParse->szUserId : nullptr, pstParse->szCA, pstParse->szSN,
                                              pstParse->szOutServerString);
        if (hv != D_SUCCESS) return ParseRefusal(hv, "Failed to calculate Map name.");
        pstParse->nType = kSpbParseCertificate;
        return D_SUCCESS;
      }
      case 8: {
        if (strlen(second) > sizeof(pstParse->szDomain) - 1 || !AllAlnum(first) || !AllAlnum(second))
          return Refuse("Invalid ISPB or DOMAIN format.");
        // The fields get upper-case text, but the server string below is taken from szID and keeps
        // the caller's case: "op/part0001@abc" stays as it is.
        memcpy(pstParse->szISPB, first, 9);
        memcpy(pstParse->szDomain, second, strlen(second) + 1);
        // At most 16 + 1 + 8 + 1 + 5 characters here: it fits its field.
        CopyCut(pstParse->szOutServerString, szID);
        pstParse->nType = kSpbParseParticipant;
        return D_SUCCESS;
      }
      default:
        return Refuse("Invalid ID.");
    }
  }();
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

int CalculateCA_SN_MapName(const char* szUser, char* szCA, char* szSN, char* szKeyName) {
  VQ_LOG_ENTRY(nullptr, "user=\"%.20s\" ca=\"%.2s\" sn=\"%.32s\" out=%p", Text(szUser), Text(szCA), Text(szSN),
               static_cast<void*>(szKeyName));
  if (szCA == nullptr || szSN == nullptr || szKeyName == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return VQ_REFUSE(nullptr, D_INIT_HASH_FAILED, "Failed to init hash.", nullptr);
  // Done before hashing so that "0a" and "0A" lead to the same name.
  UpperInPlace(szCA, 2);
  if (EVP_DigestUpdate(ctx.get(), szCA, 2) != 1)
    return VQ_REFUSE(nullptr, D_INVALID_HASH_STATE, "Failed to update hash(CA).", nullptr);
  UpperInPlace(szSN, kSpbSerialLen);
  // Reads the full serial length even if a terminator comes sooner, so szSN must already be
  // padded.
  if (EVP_DigestUpdate(ctx.get(), szSN, kSpbSerialLen) != 1)
    return VQ_REFUSE(nullptr, D_INVALID_HASH_STATE, "Failed to update hash(SN).", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1 || md_len != 16)
    return VQ_REFUSE(nullptr, D_END_HASH_FAILED, "Failed to finalize hash.", nullptr);
  char hex[33];
  // Each terminator is overwritten by the next pair; the last one lands in hex[32].
  for (unsigned i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02X", md[i]);
  // An owner of 16 gives 16 + 1 + 32 = 49 characters, exactly what the buffer holds. A longer one
  // would cut digits off the digest.
  if (szUser != nullptr && szUser[0] != '\0')
    CopyCut(szKeyName, std::string(szUser) + "/" + hex);
  else
    memcpy(szKeyName, hex, sizeof(hex));
  VQ_LOG_STEP(nullptr, nullptr, "name=\"%s\"", szKeyName);
  VQ_LOG_EXIT(nullptr, D_SUCCESS);
  return D_SUCCESS;
}

char* EncodeSPBObjectNameAt(const char* szUser, const char* szISPB, const char* szDomain, DWORD dwKeyType,
                            char* szOutObjName, time_t now) {
  if (szOutObjName == nullptr) return nullptr;
  struct tm t {};
  gmtime_r(&now, &t);
  // Any type other than kSpbKeyTypeCert yields 'k'; the value is not checked here.
  const char letter = dwKeyType == kSpbKeyTypeCert ? 'c' : 'k';
  const char* ispb = szISPB != nullptr ? szISPB : "";
  const char* domain = szDomain != nullptr ? szDomain : "";
  char stamp[32];
  // The remainders cap each number at its width, so the stamp is always 14 digits.
  snprintf(stamp, sizeof(stamp), "%04u%02u%02u%02u%02u%02u", static_cast<unsigned>(t.tm_year + 1900) % 10000u,
           static_cast<unsigned>(t.tm_mon + 1) % 100u, static_cast<unsigned>(t.tm_mday) % 100u,
           static_cast<unsigned>(t.tm_hour) % 100u, static_cast<unsigned>(t.tm_min) % 100u,
           static_cast<unsigned>(t.tm_sec) % 100u);
  std::string name;
  if (szUser != nullptr && szUser[0] != '\0') name = std::string(szUser) + "/";
  // A missing domain keeps both underscores, as in "k_PART0001__20240305070809". A name over 49
  // characters loses the end of its stamp.
  name += std::string(1, letter) + "_" + ispb + "_" + domain + "_" + stamp;
  CopyCut(szOutObjName, name);
  return szOutObjName;
}

char* EncodeSPBObjectName(const char* szUser, const char* szISPB, const char* szDomain, DWORD dwKeyType,
                          char* szOutObjName) {
  return EncodeSPBObjectNameAt(szUser, szISPB, szDomain, dwKeyType, szOutObjName, time(nullptr));
}

char* EncodeActiveMAPName(const char* szUsr, const char* szISPB, const char* szDomain, char* szOutObjName,
                          bool bRawName) {
  if (szOutObjName == nullptr) return nullptr;
  const bool owner = szUsr != nullptr && szUsr[0] != '\0';
  const bool domain = szDomain != nullptr && szDomain[0] != '\0';
  std::string name = owner ? std::string(szUsr) + "/" : std::string();
  name += szISPB != nullptr ? szISPB : "";
  // Unlike the key names above, an absent domain drops its separator too.
  if (domain) name += std::string(bRawName ? "_" : "@") + szDomain;
  CopyCut(szOutObjName, name);
  return szOutObjName;
}

char* EncodeMAPMemberName(const char* user, const char* object, char* out) {
  if (out == nullptr) return nullptr;
  std::string name;
  if (object != nullptr && IsValidUserId(user, 0) && IsValidObjectId(object, 0) && strchr(object, '/') == nullptr) {
    name = std::string(user) + "/" + object;
    // If the joined name is not valid the result is empty; it does not fall back to the object
    // alone.
    if (!IsValidObjectId(name.c_str(), 0)) name.clear();
  } else if (object != nullptr && IsValidObjectId(object, 0)) {
    name = object;
  }
  // Copying only once the name is complete is what lets out alias object. Nothing is cut here, so
  // out needs room for the whole name.
  memcpy(out, name.c_str(), name.size() + 1);
  return out;
}

int ParseEncDecSPBObjName(const char* in_ispb, char* out_ispb, size_t out_ispb_len, bool is_id_only) {
  if (in_ispb == nullptr || out_ispb == nullptr || out_ispb_len == 0)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  const char* text = in_ispb;
  tag_SPB_PARSE parse{};
  if (!is_id_only) {
    VQ_RETURN_IF_ERROR(ParseSPBId(in_ispb, &parse));
    if (parse.nType == kSpbParseParticipant || parse.nType == kSpbParseCertificate) text = parse.szOutServerString;
  }
  // A field left without a terminator would let the HSM read past it.
  const size_t len = strnlen(text, out_ispb_len);
  if (len >= out_ispb_len)
    return VQ_REFUSE(nullptr, D_INVALID_SPB_ID, "Participant text too long for its field.", "len_max=%zu",
                     out_ispb_len - 1);
  // Copies no terminator; the text ends only because the caller zeroed the field beforehand.
  memcpy(out_ispb, text, len);
  return D_SUCCESS;
}
