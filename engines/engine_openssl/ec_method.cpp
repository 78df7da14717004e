// SPDX-License-Identifier: Apache-2.0
// ec_method.cpp - the engine's EC key method.
#include "ec_method.h"

#include <array>
#include <mutex>
#include <vector>

#include "fork_locks.h"
#include "hsm_session.h"
#include "util.h"
#include "velkor.h"
#include "velkor_err.h"
#include "helpers/vq_client_handles.h"
#include "vq_system_helper.h"

namespace velkor {
namespace {

// Builds an OpenSSL EC key method whose signatures come from the HSM, and keeps each key's record
// in an ex_data slot on the key. NewVelkorEcMethod registers the slot, AttachEcKeyRecord fills it,
// and velkor_ecdsa_do_sign reads it back to open the HSM key and sign. The slot index is
// process-wide state under g_index_lock, so a method must exist before a record can be attached.
constexpr DWORD kStackSignatureLen = 512;

vq::platform::ListedMutex g_index_lock("engine EC key index", vq::platform::fork_order::kEngineEcIndex);
int g_record_index = -1;

int RecordIndex() {
  std::lock_guard lock(g_index_lock);
  return g_record_index;
}

// Copies of the key (EC_KEY_dup) get their own record.
int local_priv_key_dup_func(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from_d, int, long, void*) {
  // A key without a record copies successfully and its copy has none either.
  if (from_d == nullptr || *from_d == nullptr) return 1;
  PRIV_KEY_VOR_APP_DATA* copy = CopyKeyRecord(static_cast<const PRIV_KEY_VOR_APP_DATA*>(*from_d));
  if (copy == nullptr) {
    VELKOR_RAISE(kFuncLoadPrivateKey, kReasonAlloc);
    *from_d = nullptr;
    return 0;
  }
  *from_d = copy;
  return 1;
}

void local_priv_key_free_func(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  FreeKeyRecord(static_cast<PRIV_KEY_VOR_APP_DATA*>(ptr));
}

// Nothing to precompute: velkor_ecdsa_do_sign ignores both BIGNUM arguments, so success is
// reported with the outputs untouched.
int velkor_ecdsa_sign_setup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) { return 1; }

}  // namespace

EC_KEY_METHOD* NewVelkorEcMethod() {
  EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
  if (method == nullptr) return nullptr;
  int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
              EC_KEY*) = nullptr;
  EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), &sign, nullptr, nullptr);
  // OpenSSL's own sign() encodes what sign_sig() returns, so only the
  // signature itself comes from the HSM.
  EC_KEY_METHOD_set_sign(method, sign, velkor_ecdsa_sign_setup, velkor_ecdsa_do_sign);
  std::lock_guard lock(g_index_lock);
  // A slot that is already registered is reused; holding the lock across test and registration
  // stops two threads from each taking one.
  if (g_record_index < 0) {
    g_record_index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, local_priv_key_dup_func, local_priv_key_free_func);
    if (g_record_index < 0) {
      EC_KEY_METHOD_free(method);
      return nullptr;
    }
  }
  return method;
}

void FreeVelkorEcMethod(EC_KEY_METHOD* method) {
  EC_KEY_METHOD_free(method);
  std::lock_guard lock(g_index_lock);
  if (g_record_index >= 0) {
    CRYPTO_free_ex_index(CRYPTO_EX_INDEX_EC_KEY, g_record_index);
    // Back to -1, attaching returns false and signing finds no record, until NewVelkorEcMethod
    // registers a new slot.
    g_record_index = -1;
  }
}

// On false the key has not taken the record, so freeing it stays with the caller.
bool AttachEcKeyRecord(EC_KEY* key, PRIV_KEY_VOR_APP_DATA* record) {
  const int index = RecordIndex();
  return index >= 0 && EC_KEY_set_ex_data(key, index, record) == 1;
}

ECDSA_SIG* velkor_ecdsa_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM*, const BIGNUM*,
                                EC_KEY* key) {
  const int index = RecordIndex();
  const auto* record =
      index >= 0 ? static_cast<const PRIV_KEY_VOR_APP_DATA*>(EC_KEY_get_ex_data(key, index)) : nullptr;
  if (record == nullptr) {
    VELKOR_RAISE(kFuncEcdsaSign, kReasonNoKeyRecord);
    return nullptr;
  }
  HsmKey hsm;
  if (!hsm.Open(kFuncEcdsaSign, record->szKeyName, record->szUsrPwd)) return nullptr;

  // The length test comes first because a negative int cast to size_t would become a huge size.
  const int hash_id = dgst_len > 0 ? SizeToHSMHashType(static_cast<size_t>(dgst_len)) : 0;
  if (hash_id == 0) {
    hsm.Close();
    VELKOR_RAISE(kFuncEcdsaSign, kReasonDigestAlgorithm);
    return nullptr;
  }
  std::vector<BYTE> digest(dgst, dgst + dgst_len);
  DWORD required = 0;
  // With a null output buffer this call only asks for the signature's size.
  if (const int rv = DSignHashedData(hsm.key(), digest.data(), static_cast<DWORD>(digest.size()), hash_id, 0,
                                     nullptr, &required);
      rv != D_SUCCESS) {
    hsm.Close();
    VELKOR_RAISE_RESULT(kFuncEcdsaSign, OperationReason(rv, kReasonSignature), rv);
    return nullptr;
  }
  std::array<BYTE, kStackSignatureLen> stack_buffer{};
  VQUniquePtr<void, DestroyDMemory> heap_buffer;
  BYTE* signature = stack_buffer.data();
  if (required > kStackSignatureLen) {
    heap_buffer.Attach(DAlloc(required));
    if (heap_buffer.Get() == nullptr) {
      hsm.Close();
      VELKOR_RAISE(kFuncEcdsaSign, kReasonAlloc);
      return nullptr;
    }
    signature = static_cast<BYTE*>(heap_buffer.Get());
  }
  // Capacity going in, actual length coming out: a required size of 72 still offers all 512 bytes,
  // while 600 offers the 600 allocated.
  DWORD len = required > kStackSignatureLen ? required : kStackSignatureLen;
  if (const int rv =
          DSignHashedData(hsm.key(), digest.data(), static_cast<DWORD>(digest.size()), hash_id, 0, signature, &len);
      rv != D_SUCCESS) {
    hsm.Close();
    VELKOR_RAISE_RESULT(kFuncEcdsaSign, OperationReason(rv, kReasonSignature), rv);
    return nullptr;
  }
  hsm.Close();
  const unsigned char* cursor = signature;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(len));
  // d2i advances cursor past what it parsed, so trailing bytes are refused too: with len 72 and a
  // structure ending at 70, the pointers differ.
  if (sig == nullptr || cursor != signature + len) {
    ECDSA_SIG_free(sig);
    VELKOR_RAISE(kFuncEcdsaSign, kReasonSignatureEncoding);
    return nullptr;
  }
  return sig;
}

}  // namespace velkor
