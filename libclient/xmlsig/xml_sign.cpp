// SPDX-License-Identifier: Apache-2.0
#include "xmlsig/xml_sign.h"

#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/hash_ctx.h"
#include "keys/key_handle.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

// Builds the HSM requests that sign and verify XML, and hands back the signed document or the
// verdict. The exported bodies at the end choose the id form, hash mode and options, then call
// mod_xml_sign or Mod_Xml_Verify. Those two check the arguments, make sure the payload leaves the
// length word's flag bits free, write the fields in wire order and exchange the request. Ids
// travel in fixed fields of 33 or 50 bytes, and both ids of a request share one width. Nothing is
// kept between calls.
constexpr size_t kShortId = VQ_OBJ_ID_FIELD;  // 33
constexpr size_t kLongId = VQ_OBJ_FQN_FIELD;  // 50
// One byte of the field stays free for the terminator, which leaves 32 characters.
constexpr size_t kMaxShortIdLen = kShortId - 1;
constexpr uint64_t kSignLimit = VQ_XML_LEN_NO_REL_NS;  // the lowest flag bit
// Verification sets no length flag other than VQ_XML_LEN_FQN, so its payload may grow up to that
// bit.
constexpr uint64_t kVerifyLimit = VQ_XML_LEN_FQN;

// Payload sizes are computed from these structs while the fields are written with kShortId and
// kLongId. If the two disagreed, the size check would measure a different request from the one
// sent.
static_assert(sizeof(NFE_SIGN_XML_PART1_OBJ_ID::key_id) == kShortId);
static_assert(sizeof(NFE_SIGN_XML_PART1_FQN::key_id) == kLongId);
static_assert(sizeof(NFE_VERIFY_SIGNED_XML_PART1_OBJ_ID::cbCertsId) == kShortId);
static_assert(sizeof(NFE_VERIFY_SIGNED_XML_PART1_FQN::cbCertsId) == kLongId);

// strnlen stops after 33 bytes, enough to decide: 32 characters give false, 33 or more give true.
// A null id counts as not long.
bool IsLong(const char* id) { return id != nullptr && strnlen(id, kMaxShortIdLen + 1) > kMaxShortIdLen; }

bool IsSignCode(DWORD code) {
  return code == VQ_REQ_XML_SIGN || code == VQ_REQ_PIX_XML_SIGN || code == VQ_REQ_PIX_XML_SIGN2;
}

constexpr BYTE kHashModeMd5 = 1;
constexpr BYTE kHashModeSha1 = 2;
constexpr BYTE kHashModeSha256 = 3;

}  // namespace

// A null id gives false and not an error; mod_xml_sign refuses it afterwards.
bool SignXMLIsFQN(const char* key_id, const char* cert_id) {
  return key_id != nullptr && cert_id != nullptr && (IsLong(key_id) || IsLong(cert_id));
}

// One long id is enough to widen both fields: a 20-character chain id with a 40-character CRL id
// sends both in 50 bytes.
bool VerifyXMLIsFQN(const char* chain_id, const char* crl_id) { return IsLong(chain_id) || IsLong(crl_id); }

DWORD XmlSignLengthFlags(bool use_fqn, bool no_one_liner, bool no_relative_namespace) {
  return (use_fqn ? VQ_XML_LEN_FQN : 0u) | (no_one_liner ? VQ_XML_LEN_NO_ONE_LINER : 0u) |
         (no_relative_namespace ? VQ_XML_LEN_NO_REL_NS : 0u);
}

// The comparison is strict because a length equal to the limit would itself be the flag bit. For
// signing, 0x1FFFFFFF passes and 0x20000000 is refused.
int CheckXmlPayloadLen(uint64_t payload_len, uint64_t limit) {
  return payload_len < limit ? D_SUCCESS : D_INVALID_DATA_LENGTH;
}

// Algorithm ids and hash modes are separate numberings: id 4 becomes mode 3. The 0 for other ids
// is no valid mode, and SignXml treats it as an error.
BYTE XmlHashModeOf(int hash_alg) {
  switch (hash_alg) {
    case 1:
      return kHashModeMd5;
    case 2:
      return kHashModeSha1;
    case 4:
      return kHashModeSha256;
    default:
      return 0;
  }
}

// Arguments and size are checked before anything is built, and the out arguments are written only
// after a non-empty reply has been copied.
int mod_xml_sign(DWORD code, HSESSIONCTX session, const char* key_id, const char* cert_id, BYTE hash_mode,
                 const BYTE* unsigned_xml, DWORD unsigned_xml_len, const BYTE* filter, DWORD filter_len,
                 BYTE** signed_xml, DWORD* signed_xml_len, bool use_fqn, bool no_one_liner,
                 bool no_relative_namespace) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (key_id == nullptr || cert_id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Key/Cert id cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (signed_xml == nullptr || signed_xml_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Signed xml out arguments cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (!IsSignCode(code)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid AAP ID.", "aap=%u", code);
    return D_INVALID_PARAM;
  }
  // The PIX signer always takes the long head; only use_fqn sets its bit.
  const bool long_head = code == VQ_REQ_PIX_XML_SIGN || use_fqn;
  // A PIX request with use_fqn false thus has 50-byte id fields and the FQN bit clear.
  // VQ_REQ_PIX_XML_SIGN2 follows use_fqn like the plain request.
  const size_t width = long_head ? kLongId : kShortId;
  const size_t head = long_head ? sizeof(NFE_SIGN_XML_PART1_FQN) : sizeof(NFE_SIGN_XML_PART1_OBJ_ID);
  // The sum is made in 64 bits so that large 32-bit lengths cannot wrap and slip under the limit.
  // The head struct includes MSG_HEADER, which is not part of the payload and is taken off.
  const uint64_t payload = (head - sizeof(MSG_HEADER)) + uint64_t{unsigned_xml_len} + sizeof(NFE_SIGN_XML_PART2) +
                           filter_len;
  if (CheckXmlPayloadLen(payload, kSignLimit) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Document too long.", "payload_len=%llu",
                 static_cast<unsigned long long>(payload));
    return D_INVALID_DATA_LENGTH;
  }
  VQ_LOG_STEP(session, nullptr, "aap=%u key_id=\"%s\" cert_id=\"%s\" hash_mode=%u xml_len=%u filter_len=%u fqn=%d",
              code, key_id, cert_id, hash_mode, unsigned_xml_len, filter_len, long_head);

  vq::wire::Request req(code);
  // The calls append in wire order: both ids, hash mode, document length and document, then filter
  // length and filter. Reordering them changes the message.
  req.IdField(key_id, width).IdField(cert_id, width).U8(hash_mode).U32(unsigned_xml_len);
  req.Bytes(unsigned_xml, unsigned_xml_len).U32(filter_len).Bytes(filter, filter_len);
  req.LengthFlags(XmlSignLengthFlags(use_fqn, no_one_liner, no_relative_namespace));
  // Field errors are collected in the request and looked at once here, before anything is sent.
  if (req.status() != D_SUCCESS) {
    VQ_LOG_ERROR(session, req.status(), "Invalid request arguments.", "key_id_len=%zu cert_id_len=%zu width=%zu",
                 strlen(key_id), strlen(cert_id), width);
    return req.status();
  }

  std::vector<BYTE> reply;
  // The reply's size is not known beforehand, so it is gathered in a growing vector and copied to
  // the caller's buffer afterwards.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  // A signed document is never empty.
  if (reply.empty()) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Empty signed xml.", nullptr);
    return D_INVALID_RESPONSE;
  }
  auto* out = static_cast<BYTE*>(Malloc(static_cast<DWORD>(reply.size())));
  if (out == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Can't allocate memory.", "len=%zu", reply.size());
    return D_MEMORY_ALLOC;
  }
  memcpy(out, reply.data(), reply.size());
  *signed_xml = out;
  *signed_xml_len = static_cast<DWORD>(reply.size());
  return D_SUCCESS;
}

int Mod_Xml_Verify(DWORD code, HSESSIONCTX session, const char* chain_id, const char* crl_id, const BYTE* signed_xml,
                   DWORD signed_xml_len, const BYTE* filter, DWORD filter_len, bool use_fqn) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (chain_id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Certificate chain id cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const size_t width = use_fqn ? kLongId : kShortId;
  // Without a CRL the field is left out of the request altogether, so it adds nothing to the size.
  const size_t crl_width = crl_id != nullptr ? width : 0;
  const size_t head = use_fqn ? sizeof(NFE_VERIFY_SIGNED_XML_PART1_FQN) : sizeof(NFE_VERIFY_SIGNED_XML_PART1_OBJ_ID);
  const uint64_t payload =
      head + uint64_t{signed_xml_len} + sizeof(NFE_VERIFY_SIGNED_XML_PART2) + filter_len + crl_width;
  if (CheckXmlPayloadLen(payload, kVerifyLimit) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Document too long.", "payload_len=%llu",
                 static_cast<unsigned long long>(payload));
    return D_INVALID_DATA_LENGTH;
  }
  VQ_LOG_STEP(session, crl_id ? "Using CRL." : "Not using CRL.", "aap=%u chain_id=\"%s\" xml_len=%u filter_len=%u fqn=%d",
              code, chain_id, signed_xml_len, filter_len, use_fqn);

  vq::wire::Request req(code);
  req.IdField(chain_id, width).U32(signed_xml_len).Bytes(signed_xml, signed_xml_len);
  // The filter length shares its word with VQ_XML_FILTER_CRL, which is set exactly when the CRL
  // field is appended after the filter. The two conditions must stay the same.
  req.U32(filter_len | (crl_id != nullptr ? VQ_XML_FILTER_CRL : 0u)).Bytes(filter, filter_len);
  if (crl_id != nullptr) req.TextField(crl_id, width, D_INVALID_KEY_ID);
  if (use_fqn) req.LengthFlags(VQ_XML_LEN_FQN);
  if (req.status() != D_SUCCESS) {
    VQ_LOG_ERROR(session, req.status(), "Invalid request arguments.", "chain_id_len=%zu width=%zu", strlen(chain_id),
                 width);
    return req.status();
  }
  // The result of the check is the reply's code; no data is expected back.
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int SignXml(HKEYCTX key, HHASHCTX hash, const char* cert_id, DWORD unsigned_xml_len, const BYTE* unsigned_xml,
            DWORD filter_len, const BYTE* filter, DWORD* signed_xml_len, BYTE** signed_xml) {
  // The order of the tests matters: key must be known non-null before its session is read. No
  // session is certain yet, so the error is logged without one.
  if (key == nullptr || AsKey(key)->hSession == nullptr || hash == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_CONTEXT, "Key, session and hash cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  HSESSIONCTX session = AsKey(key)->hSession;
  const BYTE hash_mode = XmlHashModeOf(AsHash(hash)->byAlgId);
  if (hash_mode == 0) {
    VQ_LOG_ERROR(session, D_INVALID_ALG_ID, "Invalid hash algorithm.", "hash_alg=%u", AsHash(hash)->byAlgId);
    return D_INVALID_ALG_ID;
  }
  // A named local, because the id string is used until mod_xml_sign returns.
  const HandleKeyId key_id(AsKey(key));
  // The handle-based form has no flags argument, so both XML options are sent as false.
  return mod_xml_sign(VQ_REQ_XML_SIGN, session, key_id.c_str(), cert_id, hash_mode, unsigned_xml, unsigned_xml_len,
                      filter, filter_len, signed_xml, signed_xml_len, SignXMLIsFQN(key_id.c_str(), cert_id), false,
                      false);
}

// Takes the hash mode as the HSM expects it, without the mapping SignXml applies to a hash handle,
// and turns the two flag bits into the options.
int SignXml2(HSESSIONCTX session, BYTE hash_mode, DWORD flags, const char* key_id, const char* cert_id,
             DWORD unsigned_xml_len, const BYTE* unsigned_xml, DWORD filter_len, const BYTE* filter,
             DWORD* signed_xml_len, BYTE** signed_xml) {
  return mod_xml_sign(VQ_REQ_XML_SIGN, session, key_id, cert_id, hash_mode, unsigned_xml, unsigned_xml_len, filter,
                      filter_len, signed_xml, signed_xml_len, SignXMLIsFQN(key_id, cert_id),
                      IsFlagDefined(flags, XML_SIGN_NO_ONE_LINER), IsFlagDefined(flags, XML_SIGN_NO_RELATIVE_NAMESPACE));
}

// The ids alone decide the form; a null crl_id is allowed and means a check without a CRL.
int VerifySignedXmlEx(HSESSIONCTX session, const char* chain_id, DWORD signed_xml_len, const BYTE* signed_xml,
                      DWORD filter_len, const BYTE* filter, const char* crl_id) {
  return Mod_Xml_Verify(VQ_REQ_XML_VERIFY, session, chain_id, crl_id, signed_xml, signed_xml_len, filter, filter_len,
                        VerifyXMLIsFQN(chain_id, crl_id));
}
