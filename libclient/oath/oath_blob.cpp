// SPDX-License-Identifier: Apache-2.0
// OATH blobs: issuing, decoding, checks, resynchronisation, the next OTP
// and PSKC translation.
#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/encrypt.h"
#include "keys/key_handle.h"
#include "keys/key_params.h"
#include "oath/oath.h"
#include "oath/oath_wire.h"
#include "transport/wire.h"
#include "util/shared_utils.h"
#include "vq_memory.h"

namespace {

constexpr DWORD kModeCbc = 2;
constexpr DWORD kModeAuthenticated = 32;
constexpr DWORD kNoPadding = 0;
constexpr size_t kInfoLen = sizeof(ISSUE_OATH_INFO_t);
// Offsets into a second-layout blob: 148 bytes of encrypted state, the IV in bytes 148 to 163 and
// the tag in bytes 164 to 179, 180 in all. They come from the shared struct, so a change of the
// struct moves them as well.
constexpr size_t kIvOffset = offsetof(ISSUE_OATH_BLOB_t_v2, pbIV);
constexpr size_t kTagOffset = offsetof(ISSUE_OATH_BLOB_t_v2, pad_cks_tag);
constexpr size_t kTagLen = sizeof(ISSUE_OATH_BLOB_t_v2::pad_cks_tag);
constexpr size_t kIvLen = sizeof(ISSUE_OATH_BLOB_t_v2::pbIV);
constexpr DWORD kPskcEntryLen = sizeof(OATH_PSKC_TRANSLATE_OUTPUT);
constexpr DWORD kMaxPskLen = sizeof(OATH_PSKC_TRANSLATE::pbPSK);

// A key handle closed on every path.
struct MasterKey {
  HKEYCTX h = nullptr;
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  ~MasterKey() {
    if (h != nullptr) FreeKeyHandle(AsKey(h));
  }
  tag_KEY_CTX* get() const { return AsKey(h); }
};

// Leaves the handle in key, whose destructor closes it on whichever path the caller returns. The
// id is tested for null first because the failure log prints it, cut to 50 characters.
int OpenMasterKey(HSESSIONCTX session, const char* id, MasterKey& key, const char* fail_message) {
  if (id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Master key id cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const int rv = GetUserKeyImpl(session, id, 0, &key.h);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, fail_message, "master_key_id=\"%.50s\"", id);
  return rv;
}

int SetU32Param(tag_KEY_CTX* key, DWORD param, DWORD value) {
  return SetKeyParamImpl(key, param, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// Padding, then mode, then the IV when one is given.
int SetEncParams(tag_KEY_CTX* key, DWORD padding, DWORD mode, const BYTE* iv, DWORD iv_len) {
  VQ_RETURN_IF_ERROR(SetU32Param(key, DKP_PADDING, padding));
  VQ_RETURN_IF_ERROR(SetU32Param(key, DKP_MODE, mode));
  if (iv != nullptr && iv_len != 0) VQ_RETURN_IF_ERROR(SetKeyParamImpl(key, DKP_IV, iv, iv_len));
  return D_SUCCESS;
}

// A blob the HSM hands back has one of the two layouts; any other size
// (none at all included) is no blob, and taking it would report a check as
// passed or overwrite the caller's token state with garbage.
int CheckReplyBlob(HSESSIONCTX session, const vq::SecureVector& reply) {
  // Callers run this before comparing capacities, so an odd size is refused outright and never
  // written to *blob_len as the length to provide.
  if (reply.size() == OATH_BLOB_V1_LEN || reply.size() == OATH_BLOB_V2_LEN) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response from server.", "blob_len=%zu", reply.size());
  return D_INVALID_RESPONSE;
}

// Serves as the type check too: IssueOATHBlob refuses a type for which this returns null, so a new
// blob type must be added here before it can be issued.
const char* IssueTypeName(DWORD type) {
  switch (type) {
    case ISSUE_OATH_GENERATE_HOTP:
      return "ISSUE_OATH_GENERATE_HOTP";
    case ISSUE_OATH_GENERATE_TOTP:
      return "ISSUE_OATH_GENERATE_TOTP";
    case ISSUE_OATH_IMPORT_HOTP:
      return "ISSUE_OATH_IMPORT_HOTP";
    case ISSUE_OATH_IMPORT_TOTP:
      return "ISSUE_OATH_IMPORT_TOTP";
    default:
      return nullptr;
  }
}

// Request 70001: the HSM draws the seed and answers the blob.
int Mod_Oath_Issue_Otp_Blob(HSESSIONCTX session, const char* master_key, DWORD type, const ISSUE_OTP_BLOB& param,
                            BYTE* blob, DWORD* blob_len) {
  if (blob == nullptr) {
    *blob_len = OATH_BLOB_V2_LEN;
    return D_SUCCESS;
  }
  const bool totp = type == ISSUE_OATH_GENERATE_TOTP;
  vq::wire::Request req(VQ_REQ_OATH_ISSUE_BLOB);
  req.IdField(master_key, VQ_OBJ_ID_FIELD)
      .U8(param.bSeedLen)
      .U8(param.bTruncationOffset)
      .U16(totp ? param.wTimeStep : 0)
      .U64(totp ? param.otT0 : 0);
  // 33 bytes of key id, one of seed length, one of truncation offset, two of time step and eight
  // of start time: 33 + 1 + 1 + 2 + 8 = 45.
  static_assert(sizeof(OATH_ISSUE_OTP_BLOB) - sizeof(MSG_HEADER) == 45);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(vq::oath::ExchangeOath(session, req, &reply));
  VQ_RETURN_IF_ERROR(CheckReplyBlob(session, reply));
  // The reply has been received in full by now, so a short buffer leaves the session usable for
  // the next request. For a 180-byte reply a buffer of 179 stays untouched and gets 180 as its
  // length.
  if (*blob_len < reply.size()) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Insufficient buffer.", "blob_len=%u expected_blob_len=%zu", *blob_len,
                 reply.size());
    *blob_len = static_cast<DWORD>(reply.size());
    return D_MORE_DATA;
  }
  memcpy(blob, reply.data(), reply.size());
  *blob_len = static_cast<DWORD>(reply.size());
  return D_SUCCESS;
}

// Requests 70002 and 70005 share everything but the OTP fields.
int CheckOrResync(HSESSIONCTX session, DWORD code, const char* master_key, const char* otp1, const char* otp2,
                  BYTE* blob, DWORD* blob_len, DWORD flags) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (blob == nullptr || blob_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Blob and its length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // *blob_len has two roles: the room in the buffer and, without the first-layout flag, the number
  // of blob bytes to send. With the flag, a 180-byte buffer holding an imported blob sends its 160
  // bytes and still has room for a 180-byte answer.
  const DWORD capacity = *blob_len;
  const bool v1_in_larger = (flags & OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER) != 0;
  const DWORD send_len = v1_in_larger ? OATH_BLOB_V1_LEN : capacity;
  // Can be true with the flag alone, since otherwise both are equal. A capacity of 100 would make
  // the request read 60 bytes beyond the caller's buffer.
  if (send_len > capacity) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Blob buffer shorter than a first-layout blob.", "blob_len=%u", capacity);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(code);
  req.IdField(master_key, VQ_OBJ_ID_FIELD);
  if (code == VQ_REQ_OATH_CHECK_OTP) {
    // The OTP field's last byte carries the look-ahead window.
    BYTE field[VQ_OATH_OTP_FIELD] = {};
    // Sixteen characters is the most that fits: they fill bytes 0 to 15, and byte 16 is kept for
    // the window. Errors are noted in the request rather than returned here; the tests expect the
    // call to end with that code and nothing sent.
    if (otp1 == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "OTP cannot be NULL.", nullptr);
      req.Fail(D_INVALID_PARAM);
    } else if (strnlen(otp1, VQ_OATH_OTP_FIELD) >= VQ_OATH_OTP_FIELD) {
      VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid OTP length.", "max_otp_len=%d", OATH_MAX_OTP_LEN);
      req.Fail(D_INVALID_DATA_LENGTH);
    } else {
      memcpy(field, otp1, strlen(otp1));
    }
    // The mask keeps the layout flag out of the byte. With flags 0x80000003 the HSM gets window 3,
    // in body byte 33 + 16 = 49.
    field[VQ_OATH_OTP_FIELD - 1] = static_cast<BYTE>(flags & OATH_LOOK_AHEAD_MASK);
    req.Bytes(field, sizeof(field));
    vq::SecureZero(field, sizeof(field));
    static_assert(sizeof(OATH_CHECK_OTP) - sizeof(MSG_HEADER) == 50);
  } else {
    vq::oath::PutOtp(req, otp1);
    vq::oath::PutOtp(req, otp2);
    static_assert(sizeof(OATH_OTP_BLOB_RESYNC) - sizeof(MSG_HEADER) == 67);
  }
  req.Trailing(blob, send_len);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(vq::oath::ExchangeOath(session, req, &reply));
  VQ_RETURN_IF_ERROR(CheckReplyBlob(session, reply));
  if (capacity < reply.size()) {
    *blob_len = static_cast<DWORD>(reply.size());
    // A capacity of exactly 160 marks a buffer made for the first layout. Its own code tells the
    // caller to move to 180 bytes, while another short capacity, such as 170, ends in D_MORE_DATA.
    // In both cases the blob keeps its old contents.
    if (capacity == OATH_BLOB_V1_LEN) {
      VQ_LOG_ERROR(session, D_OATH_BLOB_UPDATE,
                   "The oath blob must be updated. Please see the function's documentation.",
                   "blob_len=%u expected_blob_len=%zu", capacity, reply.size());
      return D_OATH_BLOB_UPDATE;
    }
    VQ_LOG_ERROR(session, D_MORE_DATA, "Insufficient buffer.", "blob_len=%u expected_blob_len=%zu", capacity,
                 reply.size());
    return D_MORE_DATA;
  }
  memcpy(blob, reply.data(), reply.size());
  *blob_len = static_cast<DWORD>(reply.size());
  return D_SUCCESS;
}

}  // namespace

// Compares the three words after the 148-byte state with the fixed tag. A wrong key or a damaged
// last block makes them differ, which CBC itself would not report. The length test keeps the
// reads, up to byte 159, inside the buffer.
bool CheckOATHBlobTag(const BYTE* decrypted, size_t len) {
  if (decrypted == nullptr || len < sizeof(ISSUE_OATH_BLOB_t)) return false;
  for (size_t i = 0; i < 3; ++i) {
    const BYTE* w = decrypted + kInfoLen + 4 * i;
    const DWORD word = static_cast<DWORD>(w[0]) | (static_cast<DWORD>(w[1]) << 8) | (static_cast<DWORD>(w[2]) << 16) |
                       (static_cast<DWORD>(w[3]) << 24);
    if (word != OATH_BLOB_TAG_WORD) return false;
  }
  return true;
}

int GenerateOATHBlobOffline(HSESSIONCTX session, const char* master_key, DWORD type, const ISSUE_OTP_BLOB& param,
                            uint64_t now, BYTE* blob, DWORD* blob_len) {
  if (param.bSeedLen > OATH_MAX_SEED_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid seed length.", "seed_len=%u max_seed_len=%d", param.bSeedLen,
                 OATH_MAX_SEED_LEN);
    return D_INVALID_PARAM;
  }
  const bool totp = type == ISSUE_OATH_IMPORT_TOTP;
  // The default moving factor counts steps, so the step divides the elapsed time. Zero is refused
  // even when the caller gives the factor, because the step is stored in the blob.
  if (totp && param.wTimeStep == 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid time step.", "time_step=0");
    return D_INVALID_PARAM;
  }
  if (blob == nullptr) {
    *blob_len = OATH_BLOB_V1_LEN;
    return D_SUCCESS;
  }
  if (*blob_len < OATH_BLOB_V1_LEN) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Insufficient buffer.", "blob_len=%u expected_blob_len=%d", *blob_len,
                 OATH_BLOB_V1_LEN);
    *blob_len = OATH_BLOB_V1_LEN;
    return D_MORE_DATA;
  }
  // The clear record stays in a wiped buffer; the caller's buffer only
  // ever receives ciphertext.
  vq::SecureVector work(OATH_BLOB_V1_LEN, 0);
  auto* rec = reinterpret_cast<ISSUE_OATH_BLOB_t*>(work.data());
  rec->stInfo.seed_len = param.bSeedLen;
  memcpy(rec->stInfo.seed, param.pbSeed, param.bSeedLen);
  rec->stInfo.truncation_offset = param.bTruncationOffset;
  if (totp) {
    uint64_t mf = param.otMovingFactor;
    // The value 1 asks for the default, which the tests place five steps before the current one:
    // with start time 0, step 30 and now 1700000000, the current step is 56666666 and the factor
    // 56666661. If fewer than five steps have passed, it is 0. Other flag values keep
    // otMovingFactor.
    if (param.bUseDefaultMovingFactor == 1) VQ_RETURN_IF_ERROR(TotpInfo2Mf(now, param.otT0, param.wTimeStep, &mf));
    rec->stInfo.moving_factor = mf;
    rec->stInfo.time_step = param.wTimeStep;
    rec->stInfo.T0 = param.otT0;
  } else {
    // An imported HOTP token starts at counter 1 and otMovingFactor is ignored, so the OTP for
    // counter 1 is accepted without a window.
    rec->stInfo.moving_factor = 1;
  }
  for (size_t i = 0; i < 3; ++i) {
    BYTE* w = work.data() + kInfoLen + 4 * i;  // little-endian, like every field
    for (size_t b = 0; b < 4; ++b) w[b] = static_cast<BYTE>(OATH_BLOB_TAG_WORD >> (8 * b));
  }

  MasterKey key;
  VQ_RETURN_IF_ERROR(OpenMasterKey(session, master_key, key, "Failed to get user key."));
  // Padding, mode and the absence of an IV must match the first-layout branch of DecodeOATHBlob.
  // With padding on, the ciphertext would outgrow 160 bytes, as the record already fills ten
  // 16-byte blocks.
  int rv = SetU32Param(key.get(), DKP_PADDING, kNoPadding);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set key padding.", nullptr);
    return rv;
  }
  rv = SetU32Param(key.get(), DKP_MODE, kModeCbc);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set key mode.", nullptr);
    return rv;
  }
  DWORD len = OATH_BLOB_V1_LEN;
  rv = EncryptImpl(key.h, nullptr, TRUE, 0, work.data(), &len, OATH_BLOB_V1_LEN);
  if (rv == D_SUCCESS && len != OATH_BLOB_V1_LEN) rv = D_INVALID_RESPONSE;
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to encrypt data blob.", "encrypted_len=%u", len);
    return rv;
  }
  memcpy(blob, work.data(), OATH_BLOB_V1_LEN);
  *blob_len = OATH_BLOB_V1_LEN;
  return D_SUCCESS;
}

// Routes by type: generated tokens go to the HSM, which draws the seed and answers 180 bytes,
// while imported ones are built from the caller's seed and take 160. Parameters are tested after
// the size query, so that query may pass a null param.
int IssueOATHBlob(HSESSIONCTX session, const char* master_key, DWORD type, const ISSUE_OTP_BLOB* param, BYTE* blob,
                  DWORD* blob_len) {
  const char* name = IssueTypeName(type);
  if (name == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid blob type.", "param_blob_type=%u", type);
    return D_INVALID_PARAM;
  }
  VQ_LOG_STEP(session, nullptr, "ParamBlobType: %s", name);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (blob_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Blob length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const bool generated = type == ISSUE_OATH_GENERATE_HOTP || type == ISSUE_OATH_GENERATE_TOTP;
  // A size query reads nothing else.
  if (blob == nullptr) {
    *blob_len = generated ? OATH_BLOB_V2_LEN : OATH_BLOB_V1_LEN;
    return D_SUCCESS;
  }
  if (param == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parameter blob cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (generated) return Mod_Oath_Issue_Otp_Blob(session, master_key, type, *param, blob, blob_len);
  return GenerateOATHBlobOffline(session, master_key, type, *param, static_cast<uint64_t>(time(nullptr)), blob,
                                 blob_len);
}

// Decrypts either layout in a private buffer and copies out after the checks have passed, so a
// failure leaves out untouched. The caller chooses the bare 148-byte state or a 160-byte record.
// Sizes are settled before the key is opened, so a size query does not look the key up.
int DecodeOATHBlob(HSESSIONCTX session, const char* master_key, const BYTE* in, DWORD in_len, DWORD out_type, BYTE* out,
                   DWORD* out_len) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (in == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Blob and output length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (in_len != OATH_BLOB_V1_LEN && in_len != OATH_BLOB_V2_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid intput blob len.", "in_blob_len=%u", in_len);
    return D_INVALID_PARAM;
  }
  DWORD needed;
  if (out_type == OATH_BLOB_INFO_BLOB) {
    needed = OATH_BLOB_V1_LEN;
  } else if (out_type == OATH_BLOB_INFO_TOKEN) {
    needed = kInfoLen;
  } else {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid output blob type.", "out blob type=%u", out_type);
    return D_INVALID_PARAM;
  }
  if (out == nullptr) {
    *out_len = needed;
    return D_SUCCESS;
  }
  if (*out_len < needed) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Insuficient output buffer length.", "out_len=%u expected_out_len=%u", *out_len,
                 needed);
    *out_len = needed;
    return D_MORE_DATA;
  }
  MasterKey key;
  VQ_RETURN_IF_ERROR(OpenMasterKey(session, master_key, key, "Failed to get key."));

  vq::SecureVector work(OATH_BLOB_V2_LEN, 0);
  memcpy(work.data(), in, in_len);
  DWORD len;
  int rv;
  if (in_len == OATH_BLOB_V1_LEN) {
    rv = SetEncParams(key.get(), kNoPadding, kModeCbc, nullptr, 0);
    len = OATH_BLOB_V1_LEN;
  } else {
    // The IV is read from the input, not from work, because the next step overwrites it there: the
    // tag moves from offset 164 down to 148, so that ciphertext and tag form 148 + 16 = 164
    // contiguous bytes.
    rv = SetEncParams(key.get(), kNoPadding, kModeAuthenticated, in + kIvOffset, kIvLen);
    // Mode 32 takes the ciphertext followed by its tag.
    memcpy(work.data() + kInfoLen, in + kTagOffset, kTagLen);
    len = kInfoLen + kTagLen;
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to set key params.", nullptr);
    return rv;
  }
  rv = DecryptImpl(key.h, nullptr, TRUE, 0, work.data(), &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to decrypt blob.", nullptr);
    return rv;
  }
  const DWORD plain_len = in_len == OATH_BLOB_V1_LEN ? OATH_BLOB_V1_LEN : static_cast<DWORD>(kInfoLen);
  if (len != plain_len) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Failed to decrypt blob.", "plain_len=%u", len);
    return D_INVALID_RESPONSE;
  }
  // What follows the state of a second-layout blob (its tag) is no part of
  // the answer.
  memset(work.data() + plain_len, 0, work.size() - plain_len);
  // The second layout is authenticated by its mode; the first one by its tag,
  // checked before anything reaches the caller.
  if (in_len == OATH_BLOB_V1_LEN && !CheckOATHBlobTag(work.data(), OATH_BLOB_V1_LEN)) {
    VQ_LOG_ERROR(session, D_BAD_DATA, "Invalid decrypted blob.", nullptr);
    return D_BAD_DATA;
  }
  // A second-layout blob asked for as a whole record yields its 148 bytes of state followed by 12
  // zero bytes, where a first-layout blob has its tag words.
  memcpy(out, work.data(), needed);
  *out_len = needed;
  return D_SUCCESS;
}

int Mod_Oath_Check_Otp(HSESSIONCTX session, const char* master_key, const char* otp, BYTE* blob, DWORD* blob_len,
                       DWORD flags) {
  return CheckOrResync(session, VQ_REQ_OATH_CHECK_OTP, master_key, otp, nullptr, blob, blob_len, flags);
}

int Mod_Oath_Otp_Blob_Resync(HSESSIONCTX session, const char* master_key, const char* otp1, const char* otp2,
                             BYTE* blob, DWORD* blob_len, DWORD flags) {
  return CheckOrResync(session, VQ_REQ_OATH_BLOB_RESYNC, master_key, otp1, otp2, blob, blob_len, flags);
}

int Mod_Oath_Get_Next_Otp(HSESSIONCTX session, const char* master_key, BYTE otp_len, const BYTE* blob, DWORD blob_len,
                          char* otp) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (otp == nullptr || blob == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Blob and OTP buffer cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (otp_len > OATH_MAX_OTP_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid OTP length.", "otp_len=%u max_otp_len=%d", otp_len,
                 OATH_MAX_OTP_LEN);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_OATH_GET_NEXT_OTP);
  // The key id field is 50 bytes here, against 33 in the issue and check requests, so 50 + 1 = 51
  // bytes precede the blob.
  req.IdField(master_key, VQ_OBJ_FQN_FIELD).U8(otp_len);
  static_assert(sizeof(OATH_GET_NEXT_OTP) - sizeof(MSG_HEADER) == 51);
  req.Trailing(blob, blob_len);
  vq::SecureVector reply(VQ_OATH_REPLY_OTP_LEN, 0);
  DWORD got = VQ_OATH_REPLY_OTP_LEN;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{reply.data(), &got}));
  return vq::oath::TakeOtpReply(session, reply.data(), got, otp_len, otp);
}

int Mod_Oath_Pskc_Translate(HSESSIONCTX session, const char* master_key, const BYTE* psk, BYTE psk_len,
                            const BYTE* pskc, DWORD pskc_len, void** out, DWORD* count) {
  // Outputs are cleared before any test, so whatever error follows, the caller finds a null list
  // and a zero count, not a stale pointer.
  if (out != nullptr) *out = nullptr;
  if (count != nullptr) *count = 0;
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid context.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (out == nullptr || count == nullptr || (psk == nullptr && psk_len != 0) || pskc == nullptr || pskc_len == 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  // psk_len is a byte, so with a 255-byte field the zero fill cannot drop below zero. A 16-byte
  // key gets 239 zeros, and 50 + 1 + 255 = 306 bytes come before the container.
  static_assert(kMaxPskLen == 255);
  vq::wire::Request req(VQ_REQ_OATH_PSKC_TRANSLATE);
  req.IdField(master_key, VQ_OBJ_FQN_FIELD).U8(psk_len).Bytes(psk, psk_len).Zeros(kMaxPskLen - psk_len);
  static_assert(sizeof(OATH_PSKC_TRANSLATE) - sizeof(MSG_HEADER) == 306);
  req.Trailing(pskc, pskc_len);
  // Errors noted while the request was built, such as a key id of 50 characters, end the call
  // before the listing starts.
  if (req.status() != D_SUCCESS) return req.status();

  std::vector<BYTE> all;
  vq::wire::ListingHooks hooks;
  // Pieces are joined and measured as a whole at the end, so an entry may be split between two
  // list items.
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    all.insert(all.end(), item.begin(), item.end());
    return D_SUCCESS;
  };
  VQ_RETURN_IF_ERROR(vq::wire::RunListing(session, req, hooks));
  // A remainder would mean a cut entry. The upper limit exists because the allocation takes a
  // 32-bit size: a larger total would wrap and the copy would overrun the buffer.
  if (all.size() % kPskcEntryLen != 0 || all.size() > 0xFFFFFFFFu) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response from server.", "result_len=%zu entry_len=%u",
                 all.size(), kPskcEntryLen);
    return D_INVALID_RESPONSE;
  }
  // An empty list is a success with a null pointer and count 0. Otherwise the caller owns the
  // array allocated next and releases it with one DFree.
  if (all.empty()) return D_SUCCESS;
  void* buf = Malloc(static_cast<uint32_t>(all.size()));
  if (buf == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Can't allocate memory.", "size=%zu", all.size());
    return D_MEMORY_ALLOC;
  }
  memcpy(buf, all.data(), all.size());
  *out = buf;
  *count = static_cast<DWORD>(all.size() / kPskcEntryLen);
  return D_SUCCESS;
}
