// SPDX-License-Identifier: Apache-2.0
#include "xmlsig/pix_sign.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/lib_log.h"
#include "crypto/sig_value.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "util/encoding.h"
#include "xmlsig/xml_sign.h"

namespace {

// Signs and verifies PIX XML and JWS messages through the HSM session. The XML calls only choose a
// request code, an element filter and switches, then hand over to mod_xml_sign or Mod_Xml_Verify.
// The JWS calls build their own wire request and answer a null output buffer with the capacity to
// provide. A generated JWS is checked against the named key's bound before the caller may keep it;
// a JWS check splits one reply into header and payload.
constexpr char kEnvelopeFilter[] = "|Envelope|";
// Counts the characters of the filter without its terminator.
constexpr DWORD kEnvelopeFilterLen = 10;
constexpr BYTE kPixHashMode = 37;
constexpr DWORD kReqJwsGen = 90003;
constexpr DWORD kReqJwsCheck = 90004;
constexpr size_t kIdField = 50;
// Size of the three 32-bit words (return code, header length, payload length) ahead of the texts
// in a check reply.
constexpr size_t kJwsCheckHead = 12;

const BYTE* EnvelopeFilter() { return reinterpret_cast<const BYTE*>(kEnvelopeFilter); }

int NullChain(HSESSIONCTX session) {
  return VQ_REFUSE(session, D_INVALID_PARAM, "Chain id cannot be NULL.", nullptr);
}

int InvalidJws(HSESSIONCTX session, const char* why, DWORD jws_len) {
  return VQ_REFUSE(session, D_INVALID_RESPONSE, "JWS in the reply is not one of the request.", "reason=%s jws_len=%u",
                   why, jws_len);
}

// The compact JWS the HSM answers is three base64url parts, header "."
// payload "." signature, and its signature one the named key can make:
// RS256 one block below the modulus, of its size; ES256 r || s of the
// order's width, each in 1..order-1. (Which header the HSM signs is its own:
// the flags may ask it to add fields.)
int CheckJwsReply(HSESSIONCTX session, const char* key_id, const BYTE* jws, DWORD jws_len) {
  std::string text(reinterpret_cast<const char*>(jws), jws_len);
  // One trailing NUL is dropped from the copy, or it would count as part of the signature.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  const size_t first = text.find('.');
  const size_t last = text.rfind('.');
  // Refuses an empty header, a single dot, an empty signature and more than two dots. An empty
  // payload passes: in "abc..sig" the dots are at 3 and 4, and the search from 4 finds the last
  // one.
  if (first == std::string::npos || first == 0 || last == first || last + 1 >= text.size() ||
      text.find('.', first + 1) != last)
    return InvalidJws(session, "not_three_parts", jws_len);
  // Base642Byte takes only padded standard Base64, so the signature is translated first. A
  // 256-byte signature arrives as 342 characters and is padded to 344. Characters of the standard
  // alphabet are refused here because the decoder would accept them.
  std::string sig64 = text.substr(last + 1);
  for (char& c : sig64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return InvalidJws(session, "signature_not_base64url", jws_len);
  }
  while (sig64.size() % 4 != 0) sig64 += '=';
  // The text length is above any decoded size, so the decoder cannot cut the signature short and
  // sig_len is its true length.
  std::vector<BYTE> sig(sig64.size());
  DWORD sig_len = static_cast<DWORD>(sig.size());
  if (Base642Byte(sig64.c_str(), static_cast<DWORD>(sig64.size()), sig.data(), &sig_len) == nullptr)
    return InvalidJws(session, "signature_not_base64url", jws_len);
  // The named key's bound, kept by the process; read again once when the
  // signature falls outside it (the name may hold another key now).
  const auto fits = [&](const SigBound& b) {
    // For RSA the number is as long as the signature; otherwise r and s each take its length, so a
    // 32-byte order asks for 64 bytes.
    const size_t want = b.kind == SigBound::kRsa ? b.number.size() : 2 * b.number.size();
    if (b.kind == SigBound::kNone || sig_len != want) return false;
    return IsSignatureValueInRange(b, sig.data(), sig_len, b.kind != SigBound::kRsa);
  };
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKeyName(session, key_id, &bound));
  // Only a misfit costs the second read. If the fresh bound does not fit either, the checks below
  // choose the refusal.
  if (!fits(bound)) {
    SigBound fresh;
    VQ_RETURN_IF_ERROR(SigBoundOfKeyName(session, key_id, &fresh, true));
    bound = std::move(fresh);
  }
  // Worked out again because bound may have been replaced since fits ran.
  const size_t want = bound.kind == SigBound::kRsa ? bound.number.size() : 2 * bound.number.size();
  if (bound.kind == SigBound::kNone || sig_len != want)
    return InvalidJws(session, "signature_of_a_size_the_key_cannot_make", jws_len);
  if (bound.kind == SigBound::kRsa) {
    // The range check comes first; the padded-value check then looks at the RSA value itself.
    VQ_RETURN_IF_ERROR(CheckSignatureValue(session, bound, sig.data(), sig_len));
    return CheckPaddedRsaValue(session, sig.data(), sig_len);
  }
  return CheckSignatureValue(session, bound, sig.data(), sig_len, true);
}

}  // namespace

int PixSign(HSESSIONCTX session, const char* key_id, const char* cert_id, DWORD flags, DWORD unsigned_len,
            const BYTE* unsigned_xml, DWORD* signed_len, BYTE** signed_xml) {
  // The flag asks to keep relative namespaces, while mod_xml_sign takes the opposite sense.
  const bool no_relative_namespace = !IsFlagDefined(flags, kPixSignKeepRelativeNs);
  return mod_xml_sign(VQ_REQ_PIX_XML_SIGN, session, key_id, cert_id, kPixHashMode, unsigned_xml, unsigned_len,
                      EnvelopeFilter(), kEnvelopeFilterLen, signed_xml, signed_len, true, true, no_relative_namespace);
}

// Differs from PixSign in its request code, in passing no element filter and in having no flags:
// the last switch is fixed to false.
int PixDictSign(HSESSIONCTX session, const char* key_id, const char* cert_id, DWORD unsigned_len,
                const BYTE* unsigned_xml, DWORD* signed_len, BYTE** signed_xml) {
  return mod_xml_sign(VQ_REQ_PIX_XML_SIGN2, session, key_id, cert_id, kPixHashMode, unsigned_xml, unsigned_len,
                      nullptr, 0, signed_xml, signed_len, true, true, false);
}

int PixVerify(HSESSIONCTX session, const char* chain_id, const char* crl_id, DWORD signed_len, const BYTE* signed_xml) {
  // The chain is required and refused here; crl_id is handed on as given.
  if (chain_id == nullptr) return NullChain(session);
  return Mod_Xml_Verify(VQ_REQ_PIX_XML_VERIFY, session, chain_id, crl_id, signed_xml, signed_len, EnvelopeFilter(),
                        kEnvelopeFilterLen, true);
}

int PixDictVerify(HSESSIONCTX session, const char* chain_id, const char* crl_id, DWORD signed_len,
                  const BYTE* signed_xml) {
  if (chain_id == nullptr) return NullChain(session);
  return Mod_Xml_Verify(VQ_REQ_PIX_XML_VERIFY2, session, chain_id, crl_id, signed_xml, signed_len, nullptr, 0, true);
}

int mod_pix_jws_gen(HSESSIONCTX session, const char* key_id, DWORD flags, const BYTE* header, DWORD header_len,
                    const BYTE* payload, DWORD payload_len, BYTE* jws, DWORD* jws_len) {
  if (jws_len == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "JWS length cannot be NULL.", nullptr);
  // Answered before the session is looked at, so the size can be asked for without one.
  if (jws == nullptr) {
    *jws_len = kPixJwsCapacity;
    return D_SUCCESS;
  }
  if (session == nullptr) return VQ_REFUSE(session, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
  if ((header == nullptr && header_len != 0) || (payload == nullptr && payload_len != 0))
    return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid JWS header or payload.", nullptr);
  vq::wire::Request req(kReqJwsGen);
  req.U32(flags).U32(header_len).U32(payload_len).IdField(key_id, kIdField);
  req.Bytes(header, header_len).Bytes(payload, payload_len);
  // Exchange overwrites *jws_len with the reply's length, so the capacity is kept to restore it
  // when the reply is refused.
  const DWORD capacity = *jws_len;
  const int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{jws, jws_len});
  if (rv == D_SUCCESS && *jws_len == 0) {
    // A signature is never empty: an empty success reply signed nothing.
    *jws_len = capacity;
    return VQ_REFUSE(session, D_INVALID_RESPONSE, "Empty JWS in the reply.", nullptr);
  }
  if (rv != D_SUCCESS) return rv;
  // The reply already lies in the caller's buffer at this point, which is why a failed check has
  // to wipe it.
  const int checked = CheckJwsReply(session, key_id, jws, *jws_len);
  if (checked != D_SUCCESS) {
    // The caller's buffer holds no JWS it may hand on.
    std::memset(jws, 0, *jws_len);
    *jws_len = capacity;
  }
  return checked;
}

int mod_spi_jws_check(HSESSIONCTX session, DWORD flags, const char* chain_id, const char* crl_id, const BYTE* jws,
                      DWORD jws_len, BYTE* header, DWORD* header_len, BYTE* payload, DWORD* payload_len) {
  if (header_len == nullptr || payload_len == nullptr)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Header and payload lengths cannot be NULL.", nullptr);
  // Either output being null makes the whole call a size query, and both lengths are set.
  if (header == nullptr || payload == nullptr) {
    *header_len = kPixJwsCapacity;
    *payload_len = kPixJwsCapacity;
    return D_SUCCESS;
  }
  if (session == nullptr) return VQ_REFUSE(session, D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
  if (chain_id == nullptr) return NullChain(session);
  if (jws == nullptr && jws_len != 0) return VQ_REFUSE(session, D_INVALID_PARAM, "JWS cannot be NULL.", nullptr);
  vq::wire::IdRule crl_rule;
  // The CRL is optional, unlike the chain refused above.
  crl_rule.null_ok = true;
  vq::wire::Request req(kReqJwsCheck);
  req.U32(flags).IdField(chain_id, kIdField).IdField(crl_id, kIdField, crl_rule).Bytes(jws, jws_len);
  // Header and payload come back in one block behind the three words, so the reply is received
  // here and split afterwards.
  std::vector<BYTE> reply(kPixJwsCapacity, 0);
  DWORD got = kPixJwsCapacity;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{reply.data(), &got}));
  vq::wire::Reader rd(reply.data(), got);
  const DWORD ext_rcode = rd.U32();
  const DWORD hdr = rd.U32();
  const DWORD pld = rd.U32();
  // The sum is taken in 64 bits: lengths of 0xFFFFFFFF and 1 would wrap to 0 in 32 bits and pass.
  if (rd.status() != D_SUCCESS || uint64_t{hdr} + pld > rd.remaining())
    return VQ_REFUSE(session, D_INVALID_RESPONSE, "Invalid JWS check reply.", "reply_len=%u header_len=%u payload_len=%u",
                     got, hdr, pld);
  // If either buffer is short nothing is copied, and both needed sizes are reported so that one
  // retry is enough.
  if (*header_len < hdr || *payload_len < pld) {
    const DWORD have_hdr = *header_len, have_pld = *payload_len;
    *header_len = hdr;
    *payload_len = pld;
    return VQ_REFUSE(session, D_MORE_DATA, "More data needed to receive buffer.",
                     "header_len=%u min_header_len=%u payload_len=%u min_payload_len=%u", have_hdr, hdr, have_pld, pld);
  }
  *header_len = hdr;
  *payload_len = pld;
  // With a header of 10 bytes and a payload of 20, the header starts at offset 12 and the payload
  // at 22.
  if (hdr != 0) memcpy(header, reply.data() + kJwsCheckHead, hdr);
  if (pld != 0) memcpy(payload, reply.data() + kJwsCheckHead + hdr, pld);
  // The reply's own code is the result, so a non-zero return can come with both buffers filled.
  return static_cast<int>(ext_rcode);
}
