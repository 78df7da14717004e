// SPDX-License-Identifier: Apache-2.0
#include "agree/key_agree.h"

#include <cstring>
#include <functional>

#include "agree/agree_secret.h"

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

// What differs between the ECDH and the DH request.
struct AgreeKind {
  const char* too_large;      // message for public key + KDF data above the room
  const char* bad_record;     // message for an operation-2 input of the wrong size
  DWORD max_out_len;          // answer of a size query
  bool (*secret_len_of_peer)(const BYTE* peer, size_t peer_len, size_t secret_len);
};
constexpr AgreeKind kEcdh{"Invalid public key and/or KDF length.", "Invalid GEN_ECDH_X9_63 structure.",
                          ECDH_GEN_KEY_MAX_OUT_LEN, IsEcdhSecretLenOfPeer};
constexpr AgreeKind kDh{"Public key and/or KDF data too large.", "Invalid GEN_DH_KDF structure.",
                        DH_GEN_KEY_MAX_OUT_LEN, IsDhSecretLenOfPeer};

// What the reply's payload must be, from the request: the raw secret of
// the peer's curve or group, the derived bytes (a DES or AES key as long as
// its algorithm's keys; never empty), or nothing when the key was made in
// the HSM.
bool IsReplyLenOfRequest(const AgreeKind& kind, BYTE op, bool returns_bytes, DWORD target_alg, const BYTE* pub,
                         DWORD pub_len, DWORD got) {
  // A key kept in the HSM may come with a null output buffer, so a non-empty reply must fail here,
  // before Exchange copies it.
  if (!returns_bytes) return got == 0;
  if (op == 1) return kind.secret_len_of_peer(pub, pub_len, got);
  // The two sizes are joined with OR, which gives the key length as long as at most one of them is
  // non-zero: ALG_AES_256 gives 32, so 31 and 33 are refused. With both zero, a reply of one byte
  // or more passes.
  const DWORD key_len = GetDESKeySize(target_alg) | GetAESKeySize(target_alg);
  return got != 0 && (key_len == 0 || got == key_len);
}

// Checks the caller's input and lays it out as one request record. rec and send_len must not be
// null; both are written before the first check, so after an error neither holds a request to
// send.
template <class Rec>
int FillKeyAgree(Rec* rec, DWORD request_id, const AgreeKind& kind, BYTE op, const char* priv_key,
                 const char* target, DWORD target_alg, DWORD target_attrs, const BYTE* pub, DWORD pub_len,
                 const BYTE* kdf, DWORD kdf_len, DWORD* send_len) {
  constexpr size_t kRoom = sizeof(rec->info);
  *send_len = static_cast<DWORD>(VQ_KEY_AGREE_FIXED_LEN + static_cast<uint64_t>(pub_len) + kdf_len);
  // The caller may hand in an uninitialised record. Zeroing it keeps stack bytes out of the
  // request and gives the fields skipped below the value 0.
  std::memset(rec, 0, sizeof(*rec));
  // A null pointer with length 0 is accepted, as operation 1 passes for its missing KDF data.
  if ((pub == nullptr && pub_len != 0) || (kdf == nullptr && kdf_len != 0)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Public key or KDF data pointer cannot be NULL.",
                 "pub_key_len=%u kdf_data_len=%u", pub_len, kdf_len);
    return D_INVALID_PARAM;
  }
  // The sum is taken in 64 bits because two DWORD lengths can wrap: 0xFFFFFFFF + 2 would come out
  // as 1 and pass. It also covers the send length above, whose cast to DWORD can drop high bits.
  if (static_cast<uint64_t>(pub_len) + kdf_len > kRoom) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, kind.too_large, "pub_key_len=%u kdf_data_len=%u max_data_len=%zu",
                 pub_len, kdf_len, kRoom);
    return D_INVALID_DATA_LENGTH;
  }
  if (priv_key == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Private key name cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // Ids are refused, never cut: a cut name can address another key.
  VQ_RETURN_IF_ERROR(vq::wire::PutId(rec->priv_key_id, sizeof(rec->priv_key_id), priv_key));
  // A null or empty target leaves the field zero, which the attribute step below reads as no
  // target object.
  VQ_RETURN_IF_ERROR(
      vq::wire::PutId(rec->target_id, sizeof(rec->target_id), target, {.null_ok = true, .empty_ok = true}));
  rec->header = MSG_HEADER(request_id, *send_len - sizeof(MSG_HEADER));
  rec->op = op;
  rec->target_key_type = target_alg;
  // Attributes given without a target name are dropped; the field stays 0 from the memset.
  if (rec->target_id[0] != '\0') rec->target_attribute = target_attrs;
  rec->pub_key_len = pub_len;
  rec->kdf_data_len = kdf_len;
  if (pub_len != 0) std::memcpy(rec->info, pub, pub_len);
  // The KDF data follows the public key without a gap; pub_key_len tells where one ends and the
  // other starts.
  if (kdf_len != 0) std::memcpy(rec->info + pub_len, kdf, kdf_len);
  return D_SUCCESS;
}

// Sends the filled part of the record and reads the secret or derived bytes
// into the caller's buffer (none when the key was created in the HSM).
template <class Rec>
int Exchange(HSESSIONCTX session, const Rec& rec, DWORD send_len, BYTE* out, DWORD* out_len,
             const std::function<bool(DWORD)>& len_ok) {
  vq::wire::Request req(rec.header.dwID);
  // The Request gets the id separately, so the body starts behind the header, and it ends at
  // send_len so that the unused rest of info stays out.
  req.Bytes(reinterpret_cast<const BYTE*>(&rec) + sizeof(MSG_HEADER), send_len - sizeof(MSG_HEADER));
  DWORD no_room = 0;
  DWORD* len = out_len ? out_len : &no_room;
  const DWORD room = *len;
  // Read aside (wiped when freed): the caller's buffer receives only a
  // reply of the length the agreement gives.
  vq::SecureVector aside(out != nullptr ? room : 0);
  DWORD got = room;
  vq::wire::ReplyHeader header;
  const int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{out != nullptr ? aside.data() : nullptr, &got},
                                    {.header = &header});
  // got now holds the length needed, which the caller learns without receiving a byte; on other
  // errors the caller's length is left as it was.
  if (rv == D_MORE_DATA) *len = got;
  VQ_RETURN_IF_ERROR(rv);
  if (header.id != 0) {
    VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  if (!len_ok(got)) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Reply of another length than the agreement gives.",
                 "reply_len=%u op=%u", got, rec.op);
    return D_INVALID_RESPONSE;
  }
  // By now out is non-null whenever got is not 0: a null out gets this far just for a key kept in
  // the HSM, whose reply must be empty.
  if (got != 0) std::memcpy(out, aside.data(), got);
  *len = got;
  return D_SUCCESS;
}

// Runs both operations for both protocols: Rec is the request record, Record the structure the
// caller passes for operation 2. The input is checked and the record filled first, then a size
// query is answered, and last comes the exchange, so a size query with a bad key name fails like a
// real call.
template <class Rec, class Record>
int GenKey(HSESSIONCTX session, DWORD request_id, const AgreeKind& kind, BYTE op, const char* priv_key,
           const void* in, DWORD in_len, DWORD* out_len, BYTE* out) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (in_len == 0) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid input data size.", "in_data_len=%u", in_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (in == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Input data cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  Rec rec;
  DWORD send_len = 0;
  bool returns_bytes = true;
  const BYTE* peer = static_cast<const BYTE*>(in);
  DWORD peer_len = in_len, target_alg = 0;
  int rv = D_SUCCESS;
  if (op == 1) {
    rv = FillKeyAgree(&rec, request_id, kind, op, priv_key, nullptr, 0, 0, static_cast<const BYTE*>(in), in_len,
                      nullptr, 0, &send_len);
  } else if (op == 2) {
    if (in_len != sizeof(Record)) {
      VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, kind.bad_record, "in_data_len=%u expected_len=%zu", in_len,
                   sizeof(Record));
      return D_INVALID_DATA_LENGTH;
    }
    Record kdf_rec;
    // Copied out because the caller's void pointer may not be aligned for the record. The blobs
    // inside still point to the caller's memory.
    std::memcpy(&kdf_rec, in, sizeof(kdf_rec));
    returns_bytes = kdf_rec.szTargetKeyName[0] == '\0';
    peer = static_cast<const BYTE*>(kdf_rec.dbPubKey.pvData);
    peer_len = kdf_rec.dbPubKey.dwDataLen;
    target_alg = kdf_rec.dwTargetKeyAlg;
    // The name is not yet known to be terminated, so the format stops after 49 characters.
    VQ_LOG_STEP(session, nullptr, "target_name=\"%.49s\" target_alg=%u target_attributes=%u pub_key_len=%u "
                "kdf_data_len=%u", kdf_rec.szTargetKeyName, kdf_rec.dwTargetKeyAlg,
                kdf_rec.dwTargetKeyAttributes, kdf_rec.dbPubKey.dwDataLen, kdf_rec.dbKDFData.dwDataLen);
    rv = FillKeyAgree(&rec, request_id, kind, op, priv_key, kdf_rec.szTargetKeyName, kdf_rec.dwTargetKeyAlg,
                      kdf_rec.dwTargetKeyAttributes, static_cast<const BYTE*>(kdf_rec.dbPubKey.pvData),
                      kdf_rec.dbPubKey.dwDataLen, static_cast<const BYTE*>(kdf_rec.dbKDFData.pvData),
                      kdf_rec.dbKDFData.dwDataLen, &send_len);
  } else {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid operation value.", "op=%u", op);
    return D_INVALID_PARAM;
  }
  if (rv != D_SUCCESS) return rv;
  if (returns_bytes && out_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Output length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (returns_bytes && out == nullptr) {
    // Size query: the largest secret or derived key, without asking the HSM.
    *out_len = kind.max_out_len;
    return D_SUCCESS;
  }
  return Exchange(session, rec, send_len, out, out_len, [&](DWORD got) {
    return IsReplyLenOfRequest(kind, op, returns_bytes, target_alg, peer, peer_len, got);
  });
}

}  // namespace

int FillCoreEcdhGenKey(CoreEcdhGenKey* rec, BYTE op, const char* priv_key, const char* target, DWORD target_alg,
                       DWORD target_attrs, const BYTE* pub, DWORD pub_len, const BYTE* kdf, DWORD kdf_len,
                       DWORD* send_len) {
  return FillKeyAgree(rec, VQ_REQ_ECDH_GEN_KEY, kEcdh, op, priv_key, target, target_alg, target_attrs, pub, pub_len,
                      kdf, kdf_len, send_len);
}

int FillCoreDhGenKey(CoreDhGenKey* rec, BYTE op, const char* priv_key, const char* target, DWORD target_alg,
                     DWORD target_attrs, const BYTE* pub, DWORD pub_len, const BYTE* kdf, DWORD kdf_len,
                     DWORD* send_len) {
  return FillKeyAgree(rec, VQ_REQ_DH_GEN_KEY, kDh, op, priv_key, target, target_alg, target_attrs, pub, pub_len, kdf,
                      kdf_len, send_len);
}

// Compares the full DWORD, so a value that would become a valid operation once cut to one byte,
// such as 257, is not supported.
bool IsSupportedDhKeyOp(DWORD op) { return op == DH_GEN_KEY_RAW_SECRET || op == DH_GEN_KEY_X9_63; }

// For operation 1, in is the peer's public key itself; for operation 2 it is a GEN_ECDH_X9_63 of
// exactly that size.
int Mod_Core_Ecdh_Gen_Key(HSESSIONCTX session, BYTE op, const char* priv_key, const void* in, DWORD in_len,
                          DWORD* out_len, BYTE* out) {
  return GenKey<CoreEcdhGenKey, GEN_ECDH_X9_63>(session, VQ_REQ_ECDH_GEN_KEY, kEcdh, op, priv_key, in, in_len,
                                                out_len, out);
}

int ModCoreDhGenKey(HSESSIONCTX session, BYTE op, const char* priv_key, const void* in, DWORD in_len,
                    DWORD* out_len, BYTE* out) {
  return GenKey<CoreDhGenKey, GEN_DH_KDF>(session, VQ_REQ_DH_GEN_KEY, kDh, op, priv_key, in, in_len, out_len, out);
}
