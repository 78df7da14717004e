// SPDX-License-Identifier: Apache-2.0
#include "kem/kem.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace {

// Checks a caller's KEM record and parameters, sends them to the HSM as one request and unpacks
// the reply into the caller's result record. Both ModCore functions take the same path: session,
// parameters, destination id, private copy of the record, exchange. The parameter check has to
// come first, because TerminateDst writes into the caller's record and WireInfo builds on a record
// that passed. Encapsulation, and decapsulation with operation 1, then hand the reply to a result
// setter; decapsulation into a new key ends with the return code.
constexpr size_t kNameField = VQ_OBJ_FQN_FIELD;
constexpr size_t kSecretField = VQ_KEM_SECRET_FIELD;
constexpr vq::wire::IdRule kDecapsKeyName{.text = "Invalid decapsulation key name."};

// The record that travels: operation 1 sends its operation alone, whatever
// else the caller's record holds; operations 2 and 3 the caller's record
// with the destination id zero-filled after its terminator, so no byte the
// caller left behind the name reaches the HSM. Only for a checked record.
VQ_KEM_INFO WireInfo(const VQ_KEM_INFO& info) {
  // Starts as all zeros, so for operation 1 the id, type, attributes and context go out as zero
  // bytes and the record keeps its full size on the wire.
  VQ_KEM_INFO sent{};
  sent.bOp = info.bOp;
  if (!IsKemOptNewKey(info.bOp)) return sent;
  sent = info;
  vq::wire::PutId(sent.szDst, sizeof(sent.szDst), info.szDst);
  return sent;
}

// The last byte of the caller's destination id is a terminator. Done once
// the record passed its check, so an id that fills the field is refused,
// never cut to another name.
void TerminateDst(void* in) {
  auto* info = static_cast<VQ_KEM_INFO*>(in);
  if (IsKemOptNewKey(info->bOp)) info->szDst[sizeof(info->szDst) - 1] = '\0';
}

}  // namespace

// A range test, so it relies on the operation codes being consecutive: 1 to 3 pass, 0 and 4 do
// not.
bool IsValidKemInfoOp(BYTE op) { return op >= KEM_OP_SHARED_SECRET && op <= KEM_OP_NEW_KEY_2; }

// The operation is judged before the other fields because it decides whether they count. With
// operation 1 the function returns early, so a record with an empty id and an RSA type still
// passes.
int CheckKemInfo(const VQ_KEM_INFO* info) {
  if (info == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "KEM info cannot be NULL.", nullptr);
  if (!IsValidKemInfoOp(info->bOp)) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid KEM operation.", nullptr);
  if (!IsKemOptNewKey(info->bOp)) return D_SUCCESS;
  // The field size is the bound for the terminator: 50 characters without one are refused with
  // D_INVALID_KEY_ID, while 49 fit.
  VQ_RETURN_IF_ERROR(
      vq::wire::CheckId(info->szDst, sizeof(info->szDst), {.text = "Invalid destination object ID FQN."}));
  if (!IsSymKey(info->dwType) && !IsMacObj(info->dwType) && !IsCspObj(info->dwType))
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid destination object type.", nullptr);
  return D_SUCCESS;
}

int CheckKemEncapsParams(DWORD opt, const void* in, const BYTE* key, DWORD key_len, const void* out, DWORD reserved) {
  if (in == nullptr || key == nullptr || out == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Input data, encapsulation key or output data cannot be NULL.", nullptr);
  // The option says what kind of record the input is, so it must be settled before the cast below.
  if (opt != KEM_OPT_INFO) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid option value.", nullptr);
  const int rv = CheckKemInfo(static_cast<const VQ_KEM_INFO*>(in));
  // The inner code is passed on, so a bad destination id reaches the caller as D_INVALID_KEY_ID
  // and not as a general parameter error.
  if (rv != D_SUCCESS) return VQ_REFUSE(nullptr, rv, "Invalid KEM info.", nullptr);
  if (key_len == 0 || key_len > KEM_MAX_DATA_LEN)
    return VQ_REFUSE(nullptr, D_INVALID_DATA_LENGTH, "Invalid encapsulation key length.", nullptr);
  if (reserved != 0) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Reserved parameter must be zero.", nullptr);
  return D_SUCCESS;
}

int CheckKemDecapsParams(DWORD opt, const void* in, const char* key_name, const BYTE* ciphertext, DWORD ct_len,
                         const void* out, DWORD reserved) {
  if (in == nullptr || key_name == nullptr || ciphertext == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Input data, decapsulation key or ciphertext cannot be NULL.", nullptr);
  if (opt != KEM_OPT_INFO) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid option value.", nullptr);
  const auto* info = static_cast<const VQ_KEM_INFO*>(in);
  const int rv = CheckKemInfo(info);
  if (rv != D_SUCCESS) return VQ_REFUSE(nullptr, rv, "Invalid KEM info.", nullptr);
  // This needs the operation, hence its place after CheckKemInfo: operations 2 and 3 produce no
  // output record, operation 1 has nowhere else to put the secret.
  if (out == nullptr && !IsKemOptNewKey(info->bOp))
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Output data can only be NULL for new key options.", nullptr);
  VQ_RETURN_IF_ERROR(vq::wire::CheckId(key_name, kNameField, kDecapsKeyName));
  if (ct_len == 0 || ct_len > KEM_MAX_DATA_LEN)
    return VQ_REFUSE(nullptr, D_INVALID_DATA_LENGTH, "Invalid ciphertext length.", nullptr);
  if (reserved != 0) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Reserved parameter must be zero.", nullptr);
  return D_SUCCESS;
}

// All three length checks come before the first write, so a refused reply leaves the result record
// as it was passed in.
int SetKemEncapsResult(BYTE op, DWORD key_len, const BYTE* reply, size_t reply_len, VQ_KEM_ENCAPS_RESULT* out) {
  // Equality is refused too, since 64 bytes hold the secret field and no ciphertext. Anything
  // shorter would wrap the unsigned subtraction below.
  if (reply_len <= kSecretField) {
    VQ_LOG_ERROR(nullptr, D_INVALID_RESPONSE, "Encapsulation result without a ciphertext.", "reply_len=%zu",
                 reply_len);
    return D_INVALID_RESPONSE;
  }
  const size_t ct_len = reply_len - kSecretField;
  if (ct_len > sizeof(out->pbCiphertext)) {
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "Encapsulation result larger than its record.", "ciphertext_len=%zu",
                 ct_len);
    return D_MORE_DATA;
  }
  // A DER key of 822 bytes demands a ciphertext of 768. A raw key of 1184 bytes matches no
  // parameter set by size, the expected size is 0, and whatever length arrived is kept.
  const DWORD expected = GetMlKemCiphertextSize(MlKemPubDerSize2Alg(key_len));
  if (expected != 0 && ct_len != expected) {
    VQ_LOG_ERROR(nullptr, D_INVALID_RESPONSE, "Ciphertext of the wrong size for the key.",
                 "ciphertext_len=%zu expected_len=%u", ct_len, expected);
    return D_INVALID_RESPONSE;
  }
  std::memcpy(out->pbSharedSecret, reply, kSecretField);
  std::memcpy(out->pbCiphertext, reply + kSecretField, ct_len);
  // The secret field was copied for each operation; this length tells the caller whether to use
  // it: 32 for operation 1, 0 when the secret became an HSM object.
  out->dwSharedSecretLen = op == KEM_OP_SHARED_SECRET ? KEM_SHARED_SECRET_LEN : 0;
  out->dwCiphertextLen = static_cast<DWORD>(ct_len);
  return D_SUCCESS;
}

int SetKemDecapsResult(const BYTE* reply, size_t reply_len, VQ_KEM_DECAPS_RESULT* out) {
  // The lower limit is the 32-byte secret, not the 64-byte field, so a reply of the bare secret is
  // accepted.
  if (reply_len < KEM_SHARED_SECRET_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_RESPONSE, "Decapsulation result too short.", "reply_len=%zu", reply_len);
    return D_INVALID_RESPONSE;
  }
  if (reply_len > sizeof(*out)) {
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "Decapsulation result larger than its record.", "reply_len=%zu", reply_len);
    return D_MORE_DATA;
  }
  // At most the 64-byte field is copied: a reply of 32 bytes copies 32, one of 68 copies 64. Bytes
  // after the field are ignored, and the length reported below is fixed.
  std::memcpy(out->pbSharedSecret, reply, reply_len < kSecretField ? reply_len : kSecretField);
  out->dwSharedSecretLen = KEM_SHARED_SECRET_LEN;
  return D_SUCCESS;
}

int ModCoreKemEncaps(HSESSIONCTX session, DWORD opt, void* in, const BYTE* key, DWORD key_len, void* out,
                     DWORD reserved) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckKemEncapsParams(opt, in, key, key_len, out, reserved);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  TerminateDst(in);
  VQ_KEM_INFO info;
  // The request and the choice of result length both use this copy, so they agree on the
  // operation.
  std::memcpy(&info, in, sizeof(info));
  const VQ_KEM_INFO sent = WireInfo(info);
  vq::wire::Request req(VQ_REQ_KEM_ENCAPS);
  req.Record(sent).Trailing(key, key_len);
  auto* result = static_cast<VQ_KEM_ENCAPS_RESULT*>(out);
  // Cleared before the exchange, so a call that fails from here on does not leave an earlier
  // secret or ciphertext in the record.
  std::memset(result, 0, sizeof(*result));
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply}));
  return SetKemEncapsResult(info.bOp, key_len, reply.data(), reply.size(), result);
}

int ModCoreKemDecaps(HSESSIONCTX session, DWORD opt, void* in, const char* key_name, const BYTE* ciphertext,
                     DWORD ct_len, void* out, DWORD reserved) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckKemDecapsParams(opt, in, key_name, ciphertext, ct_len, out, reserved);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  TerminateDst(in);
  VQ_KEM_INFO info;
  std::memcpy(&info, in, sizeof(info));
  // The request is written as name field, then record; this ties the two pieces to the size of the
  // head they have to form.
  static_assert(sizeof(CoreKemDecapsHead) == kNameField + sizeof(VQ_KEM_INFO), "decapsulation head layout");
  vq::wire::Request req(VQ_REQ_KEM_DECAPS);
  req.IdField(key_name, kNameField, kDecapsKeyName).Record(WireInfo(info)).Trailing(ciphertext, ct_len);
  // The output pointer may be null here, so this return must stay ahead of the memset.
  if (IsKemOptNewKey(info.bOp)) return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  auto* result = static_cast<VQ_KEM_DECAPS_RESULT*>(out);
  std::memset(result, 0, sizeof(*result));
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply}));
  return SetKemDecapsResult(reply.data(), reply.size(), result);
}
