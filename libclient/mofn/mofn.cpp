// SPDX-License-Identifier: Apache-2.0
#include "mofn/mofn.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_client_helper_sc.h"
#include "vq_secure.h"

namespace {

// Has the HSM split a secret into n parts, of which m rebuild it, and later put it together again.
// GenerateSVMK and RecoverSVMK choose by shadow version: version 1 goes through the plain part
// calls and is repacked by SplitInfo2Shadow, version 2 has its own pair of requests. Arguments are
// checked before a request is sent. Replies land in local buffers and are copied out after their
// size, and for splits the head of each part, has been checked, so a refused reply leaves the
// caller's memory as it was.
constexpr DWORD kPartLen = sizeof(VQ_M_OF_N_PART);
constexpr DWORD kShadowLen = VQ_SC_SHADOW_LEN;
constexpr DWORD kMinCount = VQ_M_OF_N_MIN_PARTS;
constexpr DWORD kMaxCount = VQ_M_OF_N_MAX_PARTS;
constexpr size_t kSplitReplyMax = sizeof(VQ_M_OF_N_SPLIT_INFO) - sizeof(DWORD);  // 492 - the count field

// 56 + 16 * 27 = 488, the split info without its count. The reply is copied straight over the
// struct, so a change of layout has to stop the build here.
static_assert(VQ_MOFN_SPLIT_REPLY_HEAD + kMaxCount * kPartLen == kSplitReplyMax);
// The copies below read sizeof(k) bytes from the caller's key, so these sizes decide how much the
// caller must supply: 24 bytes for the first record, 56 for the second.
static_assert(sizeof(CoreMofNSplit::k) == VQ_M_OF_N_SECRET_LEN);
static_assert(sizeof(CoreMofNSplit2::k) == VQ_SC_SHADOW_V2_MATERIAL);

// Range of a number of parts handed in for recovery. Whether that number reaches the threshold m
// is not checked here; the HSM decides it.
bool IsValidCount(DWORD count) { return count >= kMinCount && count <= kMaxCount; }

// Request records that carry key material are wiped when done.
template <class T>
struct WipedRecord {
  // Must start zeroed: a null key is sent by leaving k untouched.
  T rec{};
  // A plain memset just before the object dies could be optimized away; OPENSSL_cleanse is not. As
  // a destructor it also covers the early returns.
  ~WipedRecord() { OPENSSL_cleanse(&rec, sizeof(rec)); }
};

// Reads a reply into a wiped local buffer of `room` bytes and hands it on
// only when it is exactly `want` bytes: a longer one is D_MORE_DATA (as for
// any caller buffer), a shorter one D_INVALID_RESPONSE - a short key must
// never pass for a whole one.
int ExchangeFixed(HSESSIONCTX session, const vq::wire::Request& req, size_t want, BYTE* out) {
  // The buffer has no spare byte, so a longer reply already fails inside Exchange and just the
  // short ones are left for the check below.
  vq::SecureVector buf(want);
  DWORD len = static_cast<DWORD>(buf.size());
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{buf.data(), &len}));
  if (len != want) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid reply length.", "reply_len=%u expected_len=%zu", len, want);
    return D_INVALID_RESPONSE;
  }
  memcpy(out, buf.data(), want);
  return D_SUCCESS;
}

// Each part of a split the HSM answers starts with its head: position,
// m and n. A split is the one asked for only when it holds exactly n parts,
// each with the m and n of the request and its own position in 1..n: a part
// missing, repeated or of another split could not rebuild the secret, and
// nobody would learn it before the key was needed.
int CheckSplitParts(HSESSIONCTX session, const BYTE* parts, DWORD count, size_t stride, BYTE m, BYTE n) {
  // Comes first because callers go on to treat n as the number of parts present, and because n <=
  // 16 keeps the loop inside seen.
  if (count != n) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Split reply with another number of parts than asked for.",
                 "part_count=%u expected_part_count=%u", count, n);
    return D_INVALID_RESPONSE;
  }
  // Indexed by position, which counts from 1, hence the extra slot.
  bool seen[kMaxCount + 1] = {};
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* head = parts + i * stride;
    const BYTE pos = head[0];
    // The range tests stand before seen[pos] so that a position from the reply cannot index past
    // the array. With n parts, no repeats and positions within 1..n, none can be missing:
    // positions 1, 2, 2, 4 fail at the third part.
    if (head[1] != m || head[2] != n || pos < 1 || pos > n || seen[pos]) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Split reply part of another split.",
                   "part=%u position=%u m=%u n=%u expected_m=%u expected_n=%u expected_position=1..%u_once", i, pos,
                   head[1], head[2], m, n, n);
      return D_INVALID_RESPONSE;
    }
    seen[pos] = true;
  }
  return D_SUCCESS;
}

}  // namespace

bool IsValidMofN(BYTE m, BYTE n) { return n >= kMinCount && n <= kMaxCount && m >= kMinCount && m <= n; }

bool IsValidScShadowType(int type) { return type == VQ_SC_SHADOW_V1 || type == VQ_SC_SHADOW_V2; }

int MofNSplitPartCount(size_t reply_len, DWORD* part_count) {
  // The lower bound must be tested before the subtraction, which would wrap around on an unsigned
  // length. 110 bytes give (110 - 56) / 27 = 2 parts; 109 leave a remainder of 26 and are refused.
  // A bare head of 56 bytes counts as 0 parts and is left for CheckSplitParts to refuse.
  if (reply_len < VQ_MOFN_SPLIT_REPLY_HEAD || reply_len > kSplitReplyMax ||
      (reply_len - VQ_MOFN_SPLIT_REPLY_HEAD) % kPartLen != 0)
    return D_INVALID_RESPONSE;
  *part_count = static_cast<DWORD>((reply_len - VQ_MOFN_SPLIT_REPLY_HEAD) / kPartLen);
  return D_SUCCESS;
}

// Sends the secret with m and n and fills split_info with the reply: the head, which holds the
// secret itself, then the parts. The caller therefore has to protect and wipe the whole struct,
// not just the parts.
int ModCoreMofNSplit(HSESSIONCTX session, BYTE m, BYTE n, const BYTE* data, DWORD data_len,
                     VQ_M_OF_N_SPLIT_INFO* split_info) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (!IsValidMofN(m, n)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid m or n values.", "m=%u n=%u", m, n);
    return D_INVALID_PARAM;
  }
  if (split_info == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Split info cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // The length matters just when there is data; with a null pointer it is ignored.
  if (data != nullptr && data_len != VQ_M_OF_N_SECRET_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u expected_len=%d", data_len,
                 VQ_M_OF_N_SECRET_LEN);
    return D_INVALID_DATA_LENGTH;
  }
  WipedRecord<CoreMofNSplit> body;
  if (data != nullptr) memcpy(body.rec.k, data, sizeof(body.rec.k));
  body.rec.m = m;
  body.rec.n = n;
  vq::wire::Request req(VQ_REQ_MOFN_SPLIT);
  req.BodyOf(body.rec);

  // Room for the whole split info, as the reply is laid over it; whether
  // it holds whole parts is checked before anything is counted.
  vq::SecureVector reply(sizeof(VQ_M_OF_N_SPLIT_INFO));
  // The room is 492 bytes, 4 more than the longest valid reply. Lengths of 489 to 492 are
  // therefore refused by MofNSplitPartCount, and longer ones by Exchange with D_MORE_DATA.
  DWORD len = static_cast<DWORD>(reply.size());
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{reply.data(), &len}));
  DWORD part_count = 0;
  if (MofNSplitPartCount(len, &part_count) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid split reply length.", "reply_len=%u", len);
    return D_INVALID_RESPONSE;
  }
  VQ_RETURN_IF_ERROR(
      CheckSplitParts(session, reply.data() + VQ_MOFN_SPLIT_REPLY_HEAD, part_count, kPartLen, m, n));
  // Copies len bytes and no more, so entries of pstParts past the last part keep what the caller
  // had in them. The count is not in the reply and is set separately.
  memcpy(split_info, reply.data(), len);
  split_info->dwPartCount = part_count;
  VQ_LOG_STEP(session, nullptr, "part_count=%u", part_count);
  return D_SUCCESS;
}

int ModCoreMofNRecover(HSESSIONCTX session, const VQ_M_OF_N_PART* parts, DWORD part_count, BYTE* secret) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (secret == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Secret cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (parts == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parts cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // Limits the trailing data to 16 * 27 = 432 bytes. Note the code: a bad count is
  // D_INVALID_DATA_LENGTH here but D_INVALID_PARAM in the shadow functions.
  if (!IsValidCount(part_count)) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid parts count.", "parts_count=%u", part_count);
    return D_INVALID_DATA_LENGTH;
  }
  vq::wire::Request req(VQ_REQ_MOFN_RECOVER);
  req.Trailing(parts, static_cast<size_t>(part_count) * kPartLen);
  return ExchangeFixed(session, req, VQ_M_OF_N_SECRET_LEN, secret);
}

// The key is left unnamed because null is a valid value for it: the HSM then makes one. There is
// no session argument, so messages are logged without one.
int CheckCoreMofNSplit2(int type, const BYTE* /*key*/, BYTE m, BYTE n, const VQ_SC_M_OF_N_SHADOW* shadows) {
  if (!IsValidMofN(m, n)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid m or n values.", "m=%u n=%u", m, n);
    return D_INVALID_PARAM;
  }
  if (!IsValidScShadowType(type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadow type.", "type=%d", type);
    return D_INVALID_PARAM;
  }
  if (shadows == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Shadows cannot be null.", nullptr);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int CheckCoreMofNRecover2Params(const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count, const BYTE* key) {
  if (shadows == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Shadows cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (!IsValidCount(shadow_count)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadows count.", "shadows_count=%u", shadow_count);
    return D_INVALID_PARAM;
  }
  if (key == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Key cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// RecoverSVMK relies on this before it reads shadows[0]: the pointer is not null and the count is
// at least 2.
int CheckRecoverSvmkParams(const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count, const BYTE* key, DWORD reserved) {
  if (shadows == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Shadows cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (key == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Key cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (reserved != 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid reserved value.", "reserved=%u", reserved);
    return D_INVALID_PARAM;
  }
  if (!IsValidCount(shadow_count)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadows count.", "shadows_count=%u", shadow_count);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// Asks for n shadows of 59 bytes and stamps them as version 2. shadows must have room for n
// entries; entries after those are not touched.
int ModCoreMofNSplit2(HSESSIONCTX session, int type, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckCoreMofNSplit2(type, key, m, n, shadows);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", nullptr);
    return rv;
  }
  WipedRecord<CoreMofNSplit2> body;
  // The key comes without a length, so 56 bytes are read from whatever the caller passes.
  if (key != nullptr) memcpy(body.rec.k, key, sizeof(body.rec.k));
  body.rec.m = m;
  body.rec.n = n;
  vq::wire::Request req(VQ_REQ_MOFN_SPLIT2);
  req.BodyOf(body.rec);

  // Exactly n shadows: anything else is not the split that was asked for.
  vq::SecureVector reply(static_cast<size_t>(n) * kShadowLen);
  // For n = 3 the reply must be 177 bytes. Unlike in ExchangeFixed, a reply that is too long ends
  // in D_INVALID_RESPONSE as well.
  rv = vq::wire::Exchange(session, req, vq::wire::ExactSize{reply.data(), reply.size()});
  if (rv == D_SUCCESS) rv = CheckSplitParts(session, reply.data(), n, kShadowLen, m, n);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
    return rv;
  }
  for (DWORD i = 0; i < n; ++i) {
    shadows[i].nVersion = VQ_SC_SHADOW_V2;
    memcpy(shadows[i].pbShadow, reply.data() + static_cast<size_t>(i) * kShadowLen, kShadowLen);
  }
  return D_SUCCESS;
}

int ModCoreMofNRecover2(HSESSIONCTX session, const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count, BYTE* key) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckCoreMofNRecover2Params(shadows, shadow_count, key);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", nullptr);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_MOFN_RECOVER2);
  // Added one by one because nVersion belongs to each array entry and is not sent; version-1 parts
  // have no such field and go out in one piece.
  for (DWORD i = 0; i < shadow_count; ++i) req.Trailing(shadows[i].pbShadow, kShadowLen);
  rv = ExchangeFixed(session, req, VQ_SC_SHADOW_V2_MATERIAL, key);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  return rv;
}

int SplitInfo2Shadow(const VQ_M_OF_N_SPLIT_INFO* split_info, VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadow_count) {
  if (split_info == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Split info cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (shadows == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Shadows cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // The second test guards the reads from pstParts, since a split info filled by a caller may hold
  // any count.
  if (shadow_count < split_info->dwPartCount || split_info->dwPartCount > kMaxCount) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadows count.", "shadows_count=%u part_count=%u", shadow_count,
                 split_info->dwPartCount);
    return D_INVALID_PARAM;
  }
  for (DWORD i = 0; i < split_info->dwPartCount; ++i) {
    shadows[i].nVersion = VQ_SC_SHADOW_V1;
    memcpy(shadows[i].pbShadow, split_info->pstParts[i].pbPart, kPartLen);
  }
  return D_SUCCESS;
}

int MofNSplit(HSESSIONCTX session, BYTE m, BYTE n, const BYTE* secret, DWORD secret_len,
              VQ_M_OF_N_SPLIT_INFO* split_info) {
  return ModCoreMofNSplit(session, m, n, secret, secret_len, split_info);
}

int MofNRecover(HSESSIONCTX session, const VQ_M_OF_N_PART* parts, DWORD part_count, BYTE* secret) {
  return ModCoreMofNRecover(session, parts, part_count, secret);
}

// The key has no length argument: version 1 reads 24 bytes from it and version 2 reads 56. A null
// key makes the HSM choose the secret, and then the shadows are all the caller gets of it.
int GenerateSVMK(HSESSIONCTX session, int version, const BYTE* key, BYTE m, BYTE n, VQ_SC_M_OF_N_SHADOW* shadows,
                 DWORD reserved) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (reserved != 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid reserved value.", "reserved=%u", reserved);
    return D_INVALID_PARAM;
  }
  if (version == VQ_SC_SHADOW_V1) {
    // Refused before the HSM splits anything that could not be handed back.
    if (shadows == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Shadows cannot be NULL.", nullptr);
      return D_INVALID_PARAM;
    }
    // Holds the secret in clear beside all its parts, hence the wiped wrapper.
    WipedRecord<VQ_M_OF_N_SPLIT_INFO> info;
    int rv = ModCoreMofNSplit(session, m, n, key, GetScMofNShadowMaterialLen(version), &info.rec);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Failed to split secret v1.", nullptr);
      return rv;
    }
    // n is enough room, as CheckSplitParts has already made sure that the split has exactly n
    // parts.
    rv = SplitInfo2Shadow(&info.rec, shadows, n);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to convert split info to shadows.", nullptr);
    return rv;
  }
  if (version == VQ_SC_SHADOW_V2) {
    int rv = ModCoreMofNSplit2(session, version, key, m, n, shadows);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to split secret v2.", nullptr);
    return rv;
  }
  VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid shadow type.", "version=%d", version);
  return D_INVALID_PARAM;
}

// key needs room for 24 bytes when the first shadow is version 1 and for 56 when it is version 2,
// so a caller who does not know the version should provide 56.
int RecoverSVMK(HSESSIONCTX session, const VQ_SC_M_OF_N_SHADOW* shadows, BYTE shadow_count, BYTE* key,
                DWORD reserved) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckRecoverSvmkParams(shadows, shadow_count, key, reserved);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", nullptr);
    return rv;
  }
  // The first shadow's version chooses the road for all of them.
  const int version = shadows[0].nVersion;
  if (version == VQ_SC_SHADOW_V1) {
    WipedRecord<VQ_M_OF_N_PART[VQ_M_OF_N_MAX_PARTS]> parts;
    // Takes the 27-byte part from the front of each 59-byte shadow; the other 32 bytes mean
    // nothing in version 1 and are dropped.
    for (DWORD i = 0; i < shadow_count; ++i) memcpy(parts.rec[i].pbPart, shadows[i].pbShadow, kPartLen);
    rv = ModCoreMofNRecover(session, parts.rec, shadow_count, key);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to recover secret v1.", nullptr);
    return rv;
  }
  if (version == VQ_SC_SHADOW_V2) {
    rv = ModCoreMofNRecover2(session, shadows, shadow_count, key);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Failed to recover secret v2.", nullptr);
    return rv;
  }
  VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid shadow type.", "version=%d", version);
  return D_INVALID_PARAM;
}
