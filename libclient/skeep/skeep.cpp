// SPDX-License-Identifier: Apache-2.0
#include "skeep/skeep.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_secure.h"

namespace {

// Builds the secret-keeping requests, exchanges them with the HSM and vets the replies before the
// caller sees them. Each request function checks the session, then the parameters, and only then
// sends, so bad input never costs an exchange. Creation and deletion share SpecRequest and need
// just a status; replies that carry data go through ExchangeFixed into a temporary SecureVector
// and are copied out only once they pass. The share checksum at the end is computed locally and
// needs no session.
constexpr WORD kTypeMask = SKEEP_AUTH_M_OF_N | SKEEP_AUTH_OAUTH | SKEEP_AUTH_X509;
constexpr BYTE kMinCount = 2;
constexpr BYTE kMaxCount = 16;
// Remainders run from 0 to 9972, so a checksum always fits in four digits.
constexpr DWORD kCksModulus = 9973;  // prime
constexpr BYTE kMatchOnly = 0;
constexpr BYTE kRecover = 1;

bool Terminated(const char* text, size_t field) { return memchr(text, 0, field) != nullptr; }

// The 50-byte id field after the id check.
int CheckId(HSESSIONCTX session, const char* id) {
  // CheckFQNKeyId reports its reason through rv, and that code is passed on unchanged, so an id
  // error stays distinct from D_INVALID_PARAM.
  int rv = D_SUCCESS;
  if (!CheckFQNKeyId(id, rv, false)) {
    VQ_LOG_ERROR(session, rv, "Invalid id.", "id=\"%.50s\"", id ? id : "NULL");
    return rv;
  }
  return D_SUCCESS;
}

// The order of the calls is the byte order on the wire: type, level, then the id field. The split
// request appends m and n after it.
void PutSpec(vq::wire::Request& req, const char* id, BYTE sec_level, WORD type) {
  req.U16(type).U8(sec_level).IdField(id, VQ_SKEEP_ID_FIELD);
}

// Creation and deletion differ only in the request code, so both get their checks and their error
// logging here.
int SpecRequest(HSESSIONCTX session, DWORD code, const char* id, BYTE sec_level, WORD type) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckSKeepSSpecParams(id, sec_level, type);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", nullptr);
    return rv;
  }
  vq::wire::Request req(code);
  PutSpec(req, id, sec_level, type);
  // Ties the message struct to the spec struct at compile time. It compares struct sizes, not the
  // bytes PutSpec writes, so a changed field has to be changed in both places.
  static_assert(sizeof(SKeepSpecReq) - sizeof(MSG_HEADER) == sizeof(SKeepSSpec));
  rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  return rv;
}

// A reply of exactly `want` bytes into a wiped buffer: longer is
// D_MORE_DATA, shorter D_INVALID_RESPONSE.
int ExchangeFixed(HSESSIONCTX session, const vq::wire::Request& req, vq::SecureVector& buf) {
  const size_t want = buf.size();
  // Goes in as the room available and comes back as the length received, which is why it is
  // compared with want afterwards.
  DWORD len = static_cast<DWORD>(want);
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{buf.data(), &len}));
  if (len != want) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid reply length.", "reply_len=%u expected_len=%zu", len, want);
    return D_INVALID_RESPONSE;
  }
  return D_SUCCESS;
}

}  // namespace

// Any bit outside the mask refuses the type: 5 (bits 4 and 1) passes, 8 leaves 8 and fails, and 0
// passes.
bool IsValidSKeepType(WORD type) { return (type & ~kTypeMask) == 0; }

bool IsValidSKeepSecLevel(BYTE sec_level) {
  return sec_level >= SKEEP_SEC_LEVEL_64 && sec_level <= SKEEP_SEC_LEVEL_160;
}

int CheckSKeepSSpecParams(const char* id, BYTE sec_level, WORD type) {
  if (!IsValidSKeepType(type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid type.", "type=%u", type);
    return D_INVALID_PARAM;
  }
  if (!IsValidSKeepSecLevel(sec_level)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid sec_level.", "sec_level=%u", sec_level);
    return D_INVALID_PARAM;
  }
  return CheckId(nullptr, id);
}

// The first rule broken picks the message. For example, m=3 n=5 passes, m=1 n=5 gives "Invalid
// m.", and m=5 n=3 has both in range but fails as n < m.
int CheckMofNParams(BYTE m, BYTE n) {
  const char* why = nullptr;
  if (m < kMinCount || m > kMaxCount) why = "Invalid m.";
  else if (n < kMinCount || n > kMaxCount) why = "Invalid n.";
  else if (n < m) why = "Invalid m and n.";
  if (why == nullptr) return D_SUCCESS;
  VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, why, "m=%u n=%u", m, n);
  return D_INVALID_PARAM;
}

// Spec errors keep their own code, so a bad id is told apart from bad counts or a null shares
// pointer, which both give D_INVALID_PARAM.
int CheckSKeepSplitSecretParams(const char* id, BYTE sec_level, WORD type, BYTE m, BYTE n, const SKeepShare* shares) {
  VQ_RETURN_IF_ERROR(CheckSKeepSSpecParams(id, sec_level, type));
  if (CheckMofNParams(m, n) != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid m and n.", nullptr);
    return D_INVALID_PARAM;
  }
  if (shares == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shares. Cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int CheckSKeepSsScheme(const SKeepShare* shares, DWORD count) {
  const char* why = nullptr;
  if (shares == nullptr) why = "Invalid info.";
  else if (count < kMinCount || count > kMaxCount) why = "Invalid info_len.";
  if (why == nullptr) return D_SUCCESS;
  VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, why, "shares_ptr=%p count=%u", static_cast<const void*>(shares), count);
  return D_INVALID_PARAM;
}

int ModSKeepNewSecret(HSESSIONCTX session, const char* id, BYTE sec_level, WORD type) {
  return SpecRequest(session, VQ_REQ_SKEEP_NEW, id, sec_level, type);
}

int ModSKeepDelSecret(HSESSIONCTX session, const char* id, BYTE sec_level, WORD type) {
  return SpecRequest(session, VQ_REQ_SKEEP_DEL, id, sec_level, type);
}

// The caller's array is written only after the whole reply has passed, so a failure leaves shares
// as it was.
int ModSKeepSplitSecret(HSESSIONCTX session, const char* id, BYTE sec_level, WORD type, BYTE m, BYTE n,
                        SKeepShare* shares) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckSKeepSplitSecretParams(id, sec_level, type, m, n, shares);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", nullptr);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_SKEEP_SPLIT);
  PutSpec(req, id, sec_level, type);
  req.U8(m).U8(n);
  static_assert(sizeof(SKeepSplitSecret) == sizeof(MSG_HEADER) + sizeof(SKeepSSpec) + 2);

  // The checks above hold n to 2 to 16, so this buffer is never empty and its size stays small.
  vq::SecureVector reply(static_cast<size_t>(n) * sizeof(SKeepShare));
  rv = ExchangeFixed(session, req, reply);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
    return rv;
  }
  // A share the caller would read past its field is no share; nor is an
  // empty text, and a share given twice counts once: a custodian would be
  // handed something that rebuilds nothing, learnt only when it is needed.
  for (BYTE i = 0; i < n; ++i) {
    const char* share = reinterpret_cast<const char*>(reply.data()) + i * sizeof(SKeepShare);
    // Has to come before the text comparison below: strcmp relies on share i, and each earlier
    // share, having a terminator within its field.
    if (!Terminated(share, sizeof(SKeepShare))) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Share without terminator.", "index=%u", i);
      return D_INVALID_RESPONSE;
    }
    if (share[0] == '\0') {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Empty share.", "index=%u", i);
      return D_INVALID_RESPONSE;
    }
    // Compares with the earlier shares only, which covers each pair once; for n=3 the pairs are
    // 1-0, 2-0 and 2-1. Bytes after a terminator do not count.
    for (BYTE j = 0; j < i; ++j) {
      if (std::strcmp(share, reinterpret_cast<const char*>(reply.data()) + j * sizeof(SKeepShare)) == 0) {
        VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Share given twice.", "index=%u same_as_index=%u", i, j);
        return D_INVALID_RESPONSE;
      }
    }
  }
  memcpy(shares, reply.data(), reply.size());
  return D_SUCCESS;
}

// The secret is looked up by id alone; no type or level is sent. On failure info is left
// unwritten.
int ModSKeepProbeSecret(HSESSIONCTX session, const char* id, SKeepProbeInfo* info) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(CheckId(session, id));
  vq::wire::Request req(VQ_REQ_SKEEP_PROBE);
  req.IdField(id, VQ_SKEEP_ID_FIELD);
  static_assert(sizeof(SKeepProbeSecret) == sizeof(MSG_HEADER) + VQ_SKEEP_ID_FIELD);
  // Without a record the answer is drained and the caller told D_MORE_DATA.
  if (info == nullptr) {
    DWORD len = 0;
    int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{nullptr, &len});
    if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
    return rv;
  }
  vq::SecureVector reply(sizeof(SKeepProbeInfo));
  int rv = ExchangeFixed(session, req, reply);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
    return rv;
  }
  memcpy(info, reply.data(), sizeof(*info));
  return D_SUCCESS;
}

// One request serves both matching and recovery; the mode byte after the id tells the HSM which is
// wanted, and the reply is read accordingly.
int ModSKeepMatchSecret(HSESSIONCTX session, const char* id, const SKeepShare* shares, DWORD count, bool recover,
                        SKeepRecoverInfo* recover_info) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(CheckId(session, id));
  if (CheckSKeepSsScheme(shares, count) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid info.", nullptr);
    return D_INVALID_PARAM;
  }
  // Checked before sending, so that the secret is not requested when there is nowhere to put it.
  if (recover && recover_info == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid recover_info.", nullptr);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_SKEEP_MATCH);
  req.IdField(id, VQ_SKEEP_ID_FIELD).U8(recover ? kRecover : kMatchOnly);
  static_assert(sizeof(SKeepMatchSecret) == sizeof(MSG_HEADER) + VQ_SKEEP_ID_FIELD + 1);
  // The shares follow the fixed part as whole fixed-size fields; count was limited to 2 to 16
  // above.
  req.Trailing(shares, static_cast<size_t>(count) * sizeof(SKeepShare));
  int rv;
  if (recover) {
    vq::SecureVector reply(sizeof(SKeepRecoverInfo));
    rv = ExchangeFixed(session, req, reply);
    if (rv == D_SUCCESS) {
      const auto* got = reinterpret_cast<const SKeepRecoverInfo*>(reply.data());
      // Callers treat the secret as text, so it must end inside its field before it is copied out.
      if (!Terminated(got->szSecret, sizeof(got->szSecret))) {
        VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Secret without terminator.", nullptr);
        return D_INVALID_RESPONSE;
      }
      memcpy(recover_info, reply.data(), sizeof(*recover_info));
    }
  } else {
    rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  }
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  return rv;
}

// Both pointers must be non-null and share terminated; cks needs room for SKEEP_CKS_LEN
// characters. DSKeepCalcShareCks does the null checks.
int CalcSKeepCks(const char* share, char* cks) {
  BYTE digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(share), strlen(share), digest);
  // Each byte is widened to DWORD first, since shifting a byte of 0x80 or more left by 24 as an
  // int would reach the sign bit.
  const DWORD v = (DWORD{digest[0]} << 24) | (DWORD{digest[1]} << 16) | (DWORD{digest[2]} << 8) | DWORD{digest[3]};
  OPENSSL_cleanse(digest, sizeof(digest));
  // Zero padding keeps the width at four: first bytes 00 00 27 10 make 10000, the remainder is 27,
  // and the text is "0027".
  snprintf(cks, SKEEP_CKS_LEN, "%04u", static_cast<unsigned>(v % kCksModulus));
  return D_SUCCESS;
}
