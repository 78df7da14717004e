// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_issuer.h"

#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/sig_value.h"
#include "eft/eft_request.h"
#include "keys/public_key.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

using eft::CheckText;
using eft::PutText;
using eft::Require;

// Turns issuer-key calls into HSM requests: static data signatures, card certificates, card master
// keys and certificate signing requests. Each entry point checks the session, pointers and text
// lengths, fills a fixed record, adds any variable data behind it and hands the request to a reply
// helper. Signatures pass through IssuerSignatureReply, which tests them against the issuer key
// before the caller sees a byte; the other replies go straight to the caller's buffer.
// GenerateEmvCsrEx sits on top of Mod_Eft_Emv_CSR, calling it once for the size and once for the
// data, then splits the reply into request and hash.
constexpr size_t kKey = VQ_EFT_KEY_FIELD;
constexpr size_t kPan = VQ_EFT_PAN_FIELD;

// Holds a request record and wipes it when the scope ends, on early error returns too. It is used
// for the records that carry a PAN.
template <class T>
struct WipedBody {
  // Zeroed, so the bytes behind a short text go out as zeros and not as old stack contents.
  T body{};
  ~WipedBody() { vq::SecureZero(&body, sizeof(body)); }
};

// A range test: it relies on the operation codes running from VISA to JCB without foreign values
// between them. A code added inside the range is accepted here and gets the MasterCard layout in
// Mod_Eft_Emv_CSR unless it has its own branch.
bool IsCsrOp(BYTE op) { return op >= EFT_CSR_OP_VISA && op <= EFT_CSR_OP_JCB; }

// Hash the HSM appends to a request of this scheme (0: none to split off).
size_t CsrHashLen(BYTE op) {
  if (op == EFT_CSR_OP_VISA) return EFT_CSR_VISA_HASH_LEN;
  if (op == EFT_CSR_OP_MASTERCARD) return EFT_CSR_MC_HASH_LEN;
  // For these schemes the whole reply is the request; the caller's hash pointer may be null and is
  // not written.
  return 0;
}

const char* CsrAllocMessage(BYTE op) {
  if (op == EFT_CSR_OP_VISA) return "Can't allocate VISA CSR Buffer.";
  if (op == EFT_CSR_OP_MASTERCARD) return "Can't allocate MasterCard/JCB CSR Buffer.";
  return "Can't allocate ELO CSR Buffer.";
}

// The issuer key signs in EMV's recovery format: the reply is one block of
// the key's size, a number below its modulus. The caller only names the key,
// so its modulus is read from its public half before anything is handed on.
int IssuerSignatureReply(HSESSIONCTX session, const char* ik, const vq::wire::Request& req, BYTE* sig,
                         DWORD* sig_len) {
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
  // The capacity is saved before *sig_len is overwritten with the real size. With room for 100
  // bytes and a 128-byte signature the caller gets D_MORE_DATA, *sig_len of 128 and an untouched
  // buffer.
  const DWORD have = *sig_len;
  *sig_len = static_cast<DWORD>(reply.size());
  // A null buffer asks for the size only. The request has already been sent by then, so the query
  // costs a full operation, and the signature is dropped unchecked.
  if (sig == nullptr) return D_SUCCESS;
  if (have < reply.size()) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Output buffer too small.", "buffer_len=%u expected_len=%zu", have,
                 reply.size());
    return D_MORE_DATA;
  }
  // The issuer key's bound, kept by the process (read once, and again when
  // this signature falls outside it).
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKeyNameFitting(
      session, ik,
      [&](const SigBound& b) {
        // Sizes are compared first, so the range check only ever sees a reply as long as the
        // modulus.
        return b.kind == SigBound::kRsa && reply.size() == b.number.size() &&
               IsSignatureValueInRange(b, reply.data(), reply.size());
      },
      &bound));
  // The bound can still be unfit after the second reading, so kind and size are tested again here.
  // A 128-byte reply for a key with a 256-byte modulus ends here.
  if (bound.kind != SigBound::kRsa || reply.size() != bound.number.size()) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Signature of a size the issuer key cannot make.",
                 "sig_len=%zu rsa=%d modulus_len=%zu", reply.size(), bound.kind == SigBound::kRsa ? 1 : 0,
                 bound.number.size());
    return D_INVALID_RESPONSE;
  }
  // Both checks come before the copy, so a refused signature leaves sig as it was, though *sig_len
  // already holds its size.
  VQ_RETURN_IF_ERROR(CheckSignatureValue(session, bound, reply.data(), reply.size()));
  VQ_RETURN_IF_ERROR(CheckPaddedRsaValue(session, reply.data(), reply.size()));
  std::memcpy(sig, reply.data(), reply.size());
  return D_SUCCESS;
}

// Logs and returns the refusal, so both CSR entry points answer a bad operation alike.
int InvalidOp(HSESSIONCTX session, BYTE op) {
  VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid operation.", "op=0x%02x", op);
  return D_INVALID_PARAM;
}

}  // namespace

// The record is fixed and the data to sign follows it with its own length. dac has no length
// argument: the caller must supply as many bytes as pbDAC holds.
int Mod_Eft_Emv_Sda(HSESSIONCTX session, const char* ik, const BYTE* dac, DWORD data_len, const BYTE* data,
                    DWORD* sig_len, BYTE* sig) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, ik, "ik"));
  VQ_RETURN_IF_ERROR(Require(session, dac, "dac"));
  VQ_RETURN_IF_ERROR(Require(session, sig_len, "sig_len"));
  // Null data is allowed when data_len is 0; the request then carries the record alone.
  if (data_len != 0) VQ_RETURN_IF_ERROR(Require(session, data, "sda_data"));
  // Must come before PutText, which copies the name into a field of fixed size.
  VQ_RETURN_IF_ERROR(CheckText(session, ik, kKey, "Invalid Issuer key name length."));
  EFT_EMV_SDA body{};
  PutText(body.szIK, ik);
  std::memcpy(body.pbDAC, dac, sizeof(body.pbDAC));
  vq::wire::Request req(VQ_REQ_EFT_EMV_SDA);
  req.Record(body).Trailing(data, data_len);
  return IssuerSignatureReply(session, ik, req, sig, sig_len);
}

int Mod_Eft_Emv_Dda_Cert(HSESSIONCTX session, BYTE op, const char* ik, const char* pan, DWORD data_len,
                         const BYTE* data, DWORD* sig_len, BYTE* sig) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, ik, "ik"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, sig_len, "sig_len"));
  if (data_len != 0) VQ_RETURN_IF_ERROR(Require(session, data, "dda_data"));
  VQ_RETURN_IF_ERROR(CheckText(session, ik, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  // Declared after the checks, so from here on every way out wipes the PAN.
  WipedBody<EFT_EMV_DDA_CERT> w;
  w.body.bOP = op;
  PutText(w.body.szIK, ik);
  PutText(w.body.szPAN, pan);
  vq::wire::Request req(VQ_REQ_EFT_EMV_DDA_CERT);
  req.Record(w.body).Trailing(data, data_len);
  return IssuerSignatureReply(session, ik, req, sig, sig_len);
}

// The reply is an envelope and not a signature, so it skips the modulus checks and follows the
// ordinary caller-buffer rules.
int Mod_Eft_Emv_Gen_Icc_Mk(HSESSIONCTX session, BYTE op, const char* ik, const char* kek, const char* pan,
                           const BYTE* seq, DWORD* envelope_len, BYTE* envelope) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, ik, "ik"));
  VQ_RETURN_IF_ERROR(Require(session, kek, "kek"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, seq, "seq"));
  VQ_RETURN_IF_ERROR(Require(session, envelope_len, "envelope_len"));
  VQ_RETURN_IF_ERROR(CheckText(session, ik, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, kek, kKey, "Invalid KeK name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  WipedBody<EFT_EMV_GEN_ICC_MK> w;
  w.body.bOP = op;
  PutText(w.body.szIK, ik);
  PutText(w.body.szKeK, kek);
  PutText(w.body.szPAN, pan);
  std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
  vq::wire::Request req(VQ_REQ_EFT_EMV_GEN_ICC_MK);
  req.Record(w.body);
  return eft::CallerBufferReply(session, req, envelope, envelope_len);
}

// One argument list serves three record layouts, and op decides where each value lands. Copy
// lengths come from the destination fields, so the number of bytes the caller's pointers must hold
// depends on op too.
int Mod_Eft_Emv_CSR(HSESSIONCTX session, BYTE op, const char* ik, const BYTE* track_num, const BYTE* service_id,
                    const BYTE* issuer_id, const BYTE* exp_date, DWORD* csr_len, BYTE* csr) {
  // Logged before any check, hence the null tests on ik and csr_len; the precision limits the name
  // to 40 characters.
  VQ_LOG_ENTRY(session, "session_ptr=%p op=%u ik=\"%.40s\" csr_len=%lu csr=%p", session, op,
               ik != nullptr ? ik : "NULL", csr_len != nullptr ? static_cast<unsigned long>(*csr_len) : 0UL,
               static_cast<void*>(csr));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (!IsCsrOp(op)) return InvalidOp(session, op);
  VQ_RETURN_IF_ERROR(Require(session, ik, "ik"));
  VQ_RETURN_IF_ERROR(Require(session, track_num, "track_num"));
  // The ELO record has no place for service_id, so null is accepted for that scheme alone.
  if (op != EFT_CSR_OP_ELO) VQ_RETURN_IF_ERROR(Require(session, service_id, "service_id"));
  VQ_RETURN_IF_ERROR(Require(session, issuer_id, "issuer_id"));
  VQ_RETURN_IF_ERROR(Require(session, exp_date, "exp_date"));
  VQ_RETURN_IF_ERROR(Require(session, csr_len, "csr_len"));
  VQ_RETURN_IF_ERROR(CheckText(session, ik, kKey, "Invalid Issuer key name length."));

  vq::wire::Request req(VQ_REQ_EFT_EMV_CSR);
  if (op == EFT_CSR_OP_VISA) {
    EFT_EMV_CSR_VISA body{};
    body.bOP = EFT_CSR_OP_VISA;
    PutText(body.szIK, ik);
    std::memcpy(body.pbTRACK_NUM, track_num, sizeof(body.pbTRACK_NUM));
    std::memcpy(body.pbSERVICE_ID, service_id, sizeof(body.pbSERVICE_ID));
    std::memcpy(body.pbISSUER_ID, issuer_id, sizeof(body.pbISSUER_ID));
    std::memcpy(body.pbEXP_DATE, exp_date, sizeof(body.pbEXP_DATE));
    req.Record(body);
  } else if (op == EFT_CSR_OP_ELO) {
    EFT_EMV_CSR_ELO body{};
    body.bOP = op;
    PutText(body.szIK, ik);
    std::memcpy(body.pbISSUER_BIN, issuer_id, sizeof(body.pbISSUER_BIN));
    // For ELO the track_num argument carries the key ID, just as issuer_id carries the BIN above.
    std::memcpy(body.pbKEY_ID, track_num, sizeof(body.pbKEY_ID));
    std::memcpy(body.pbEXP_DATE, exp_date, sizeof(body.pbEXP_DATE));
    req.Record(body);
  } else {
    // Shared by the remaining schemes; bOP tells the HSM which one is meant. Here service_id
    // carries the public key index.
    EFT_EMV_CSR_MASTER body{};
    body.bOP = op;
    PutText(body.szIK, ik);
    std::memcpy(body.pbISSUER_ID, issuer_id, sizeof(body.pbISSUER_ID));
    std::memcpy(body.pbEXP_DATE, exp_date, sizeof(body.pbEXP_DATE));
    std::memcpy(body.pbTRACK_NUM, track_num, sizeof(body.pbTRACK_NUM));
    std::memcpy(body.pbPubKeyIndex, service_id, sizeof(body.pbPubKeyIndex));
    req.Record(body);
  }
  return eft::CallerBufferReply(session, req, csr, csr_len);
}

// On success the caller owns the buffer in csr->pvData. The checks on ik and the other inputs are
// left to Mod_Eft_Emv_CSR.
int GenerateEmvCsrEx(HSESSIONCTX session, BYTE op, const char* ik, const BYTE* track_num, const BYTE* service_id,
                     const BYTE* issuer_id, const BYTE* exp_date, DBLOB* csr, BYTE* hash) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (!IsCsrOp(op)) return InvalidOp(session, op);
  VQ_RETURN_IF_ERROR(Require(session, csr, "csr"));
  const size_t hash_len = CsrHashLen(op);
  if (hash_len != 0) VQ_RETURN_IF_ERROR(Require(session, hash, "hash"));

  // The HSM makes a request for each call; the first only tells its size.
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(Mod_Eft_Emv_CSR(session, op, ik, track_num, service_id, issuer_id, exp_date, &len, nullptr));
  // Never an empty buffer: a null one would turn the second call into
  // another size query and let a longer second reply through.
  std::vector<BYTE> reply(len != 0 ? len : 1);
  VQ_RETURN_IF_ERROR(Mod_Eft_Emv_CSR(session, op, ik, track_num, service_id, issuer_id, exp_date, &len, reply.data()));
  // Without this test the subtraction below would wrap around to a huge size for a reply shorter
  // than its hash.
  if (len < hash_len) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%u hash_len=%zu",
                 len, hash_len);
    return D_INVALID_RESPONSE;
  }
  // The hash is the tail of the reply. With 200 bytes and a 20-byte hash, the first 180 are the
  // request and the hash starts at offset 180.
  const size_t request_len = len - hash_len;
  // At least one byte: a zero-byte request still hands out a buffer.
  auto* out = static_cast<BYTE*>(Malloc(static_cast<uint32_t>(request_len != 0 ? request_len : 1)));
  if (out == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, CsrAllocMessage(op), "len=%zu", request_len);
    // Leaves no stale pointer for the caller to free; hash has not been written at this point.
    csr->pvData = nullptr;
    return D_MEMORY_ALLOC;
  }
  if (request_len != 0) std::memcpy(out, reply.data(), request_len);
  if (hash_len != 0) std::memcpy(hash, reply.data() + request_len, hash_len);
  // The blob is set last, so the earlier error returns, apart from the failed allocation, leave it
  // as the caller passed it.
  csr->pvData = out;
  csr->dwDataLen = static_cast<DWORD>(request_len);
  return D_SUCCESS;
}
