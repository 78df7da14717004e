// SPDX-License-Identifier: Apache-2.0
#include <memory>
#include <utility>
#include <vector>

#include "log/p11_log.h"
#include "module_state.h"
#include "operation/cipher_buffer.h"
#include "operation/cipher_ops.h"
#include "operation/crypto_common.h"
#include "operation/operation.h"
#include "session/handle_table.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_params.h"

namespace vp11 {
namespace {

// Turns a key handle and a mechanism into a ready encryption or decryption operation. StartCipher
// works on its own key copy: it checks usage, swaps an RSA private key for its public half when
// encrypting, and sets IV, mode and padding. Key copy and buffer stay with local owners until
// everything has succeeded, so an early return releases them. StartCipherOperation then moves the
// result into the session's slot for that direction.
constexpr DWORD kPublicBit = 0x80000000;
constexpr size_t kPublicBlobMax = 2048;
constexpr DWORD kPadBlock = 1;

// The RSA private key's public half as a temporary, local key handle.
bool SwitchToPublicKey(P11Session* s, KeyCopy* copy, DWORD* alg) {
  std::vector<BYTE> blob(kPublicBlobMax);
  // Carries the buffer's capacity into the export and the blob's real length out of it, which the
  // import then uses.
  DWORD len = static_cast<DWORD>(blob.size());
  int code = DExportKey(copy->get(), nullptr, PUBLICKEY_BLOB, 0, blob.data(), &len);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to export public key.");
    return false;
  }
  HKEYCTX pub = nullptr;
  code = DImportKey(s->ctx, nullptr, nullptr, PUBLICKEY_BLOB, static_cast<int>(*alg | kPublicBit), 0, blob.data(), len,
                    &pub);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to import public key");
    return false;
  }
  // Releases the private key copy and takes over the public one. It comes after the import so that
  // a failure leaves both copy and alg as they were.
  copy->Reset(pub);
  *alg |= kPublicBit;
  return true;
}

}  // namespace

CK_RV StartCipher(P11Session* s, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool encrypt,
                  CipherStart* out) {
  KeyCopy copy;
  if (!copy.Acquire(s, key)) {
    // The reason matters to the application: a missing key, a lost connection and a session that
    // is no longer logged in give different codes.
    const CK_RV failed = copy.FailureRv(s);
    P11_LOG_ERROR(failed, "Invalid key handle: %lu", key);
    return failed;
  }
  // Only an attribute stored as false refuses the key; one that cannot be read counts as
  // permitted.
  CK_RV rv = CheckKeyUsage(key, encrypt ? kMetaEncrypt : kMetaDecrypt);
  if (rv != CKR_OK) return rv;
  // Read from the handle, so it still says private key after the copy has been switched to the
  // public half.
  const int type = HM_GetKeyType(key);
  // Decryption needs the private (or secret) key.
  if (!encrypt && type == HM_PUBLIC_KEY) {
    P11_LOG_ERROR(CKR_KEY_TYPE_INCONSISTENT, "A public key cannot decrypt. Key: %lu", key);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (const CK_RV probe = ProbeBeforeOperation(s, copy.get()); probe != CKR_OK) return probe;
  int ret = 0;
  DWORD alg = GetKeyAlgId(copy.get(), ret);
  if (ret != 0) {
    P11_LOG_ERROR(CKR_KEY_HANDLE_INVALID, "Failed to recover key algorithm.");
    return CKR_KEY_HANDLE_INVALID;
  }
  CipherParams params;
  rv = GetEncDecMechanism2LibParams(mechanism, &params);
  if (rv != CKR_OK) return rv;
  const bool symmetric = IsSymKey(alg) != 0;
  // Taken before the switch below changes alg, because the padding step still needs to know what
  // the key was.
  const bool private_key = IsAsymSecrecyPrivKey(alg);
  if (encrypt && private_key && !SwitchToPublicKey(s, &copy, &alg)) return CKR_KEY_HANDLE_INVALID;
  DWORD block = 0;
  if (symmetric) {
    block = GetKeyBlockSize(copy.get(), ret);
    // When the key reports no block size, the length of its IV stands in for it.
    if (block == 0) block = static_cast<DWORD>(GetKeyIv(copy.get(), ret).size());
    const bool has_param = mechanism->pParameter != nullptr && mechanism->ulParameterLen != 0;
    // CBC needs its IV, of one block: the key's own IV (all zeros) would
    // make equal first blocks give equal ciphertexts.
    if (params.symmetric_cbc && (!has_param || mechanism->ulParameterLen != block)) {
      P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Failed to set IV param. Mechanism: %lu Iv: %p Iv len: %lu",
                    mechanism->mechanism, mechanism->pParameter, mechanism->ulParameterLen);
      return CKR_MECHANISM_PARAM_INVALID;
    }
    // Without a parameter, as in the tests' ECB case, the key copy keeps the IV it has.
    if (has_param) {
      P11_LOG_DEBUG("IV size: %lu", mechanism->ulParameterLen);
      if (DSetKeyParam(copy.get(), DKP_IV, static_cast<BYTE*>(mechanism->pParameter),
                       static_cast<DWORD>(mechanism->ulParameterLen), 0) != 0) {
        P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "DSetKeyParam failed(DKP_IV)");
        return CKR_MECHANISM_PARAM_INVALID;
      }
    }
  }
  // OAEP fills in only the padding and leaves the mode at 0, so the copy's mode is not touched.
  if (params.mode != 0) {
    DWORD mode = params.mode;
    if (DSetKeyParam(copy.get(), DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0) != 0) {
      P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "DSetKeyParam failed(DKP_MODE)");
      return CKR_MECHANISM_PARAM_INVALID;
    }
  }
  // type and private_key describe the key before the switch, so an RSA private key used for
  // encryption gets its padding set on the public copy too.
  if (type == HM_SECRET_KEY || type == HM_PRIVATE_KEY || symmetric || private_key) {
    if (SetKeyPadding(copy.get(), params.padding) != 0) {
      P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "DSetKeyParam failed(DKP_MODE)");
      return CKR_MECHANISM_PARAM_INVALID;
    }
  }
  std::unique_ptr<CipherBuffer> buffer;
  // RSA keys get no buffer, and the null pointer passes through release unchanged.
  if (symmetric) buffer = std::make_unique<CipherBuffer>(block, params.padding == kPadBlock);
  // No step after this point can fail, so out is either filled completely or left untouched. The
  // caller then owns both key and buffer.
  out->alg = alg;
  out->flags = params.flags;
  out->block = block;
  out->buffer = buffer.release();
  out->key = copy.Take();
  return CKR_OK;
}

CK_RV StartCipherOperation(P11Session* session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool encrypt) {
  CipherStart start;
  CK_RV rv = StartCipher(session, mechanism, key, encrypt, &start);
  if (rv != CKR_OK) return rv;
  Operation op;
  op.mechanism = mechanism->mechanism;
  op.key = start.key;
  // The application's handle is kept beside the key copy, so that EndOperationAfter can detach it
  // if the HSM no longer has the key.
  op.key_handle = key;
  op.alg = start.alg;
  op.flags = start.flags;
  op.buffer = start.buffer;
  op.block = start.block;
  // StartOperation overwrites the slot without looking at it, so an operation already active has
  // to be ruled out before this.
  StartOperation(session, encrypt ? OpKind::kEncrypt : OpKind::kDecrypt, std::move(op));
  return CKR_OK;
}

}  // namespace vp11
