// SPDX-License-Identifier: Apache-2.0
// rsa_method.cpp - the engine's RSA method.
#include "rsa_method.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>

#include "hsm_session.h"
#include "velkor.h"
#include "velkor_err.h"
#include "vq_secure.h"

namespace velkor {
namespace {

// OpenSSL takes 0 from a private-key operation as an empty result and goes
// on (an empty signature or plaintext reported as success); -1 is a failure.
constexpr int kFailed = -1;

const PRIV_KEY_VOR_APP_DATA* KeyRecordOf(const RSA* rsa) {
  return static_cast<const PRIV_KEY_VOR_APP_DATA*>(RSA_get_app_data(rsa));
}

int velkor_public_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return RSA_meth_get_pub_enc(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, padding);
}

int velkor_public_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return RSA_meth_get_pub_dec(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, padding);
}

int velkor_rsa_init(RSA*) { return 1; }

int velkor_rsa_finish(RSA* rsa) {
  auto* record = static_cast<PRIV_KEY_VOR_APP_DATA*>(RSA_get_app_data(rsa));
  if (record != nullptr) {
    RSA_set_app_data(rsa, nullptr);
    FreeKeyRecord(record);
  }
  return 1;
}

}  // namespace

RSA_METHOD* NewVelkorRsaMethod() {
  const RSA_METHOD* software = RSA_PKCS1_OpenSSL();
  RSA_METHOD* method = RSA_meth_new("Velkor PKCS#1 RSA", RSA_METHOD_FLAG_NO_CHECK);
  if (method == nullptr) return nullptr;
  if (RSA_meth_set_pub_enc(method, velkor_public_encrypt) != 1 ||
      RSA_meth_set_pub_dec(method, velkor_public_decrypt) != 1 ||
      RSA_meth_set_priv_enc(method, velkor_private_encrypt) != 1 ||
      RSA_meth_set_priv_dec(method, velkor_private_decrypt) != 1 ||
      RSA_meth_set_mod_exp(method, RSA_meth_get_mod_exp(software)) != 1 ||
      RSA_meth_set_bn_mod_exp(method, RSA_meth_get_bn_mod_exp(software)) != 1 ||
      RSA_meth_set_init(method, velkor_rsa_init) != 1 || RSA_meth_set_finish(method, velkor_rsa_finish) != 1) {
    RSA_meth_free(method);
    return nullptr;
  }
  return method;
}

bool AttachRsaKeyRecord(RSA* rsa, PRIV_KEY_VOR_APP_DATA* record) { return RSA_set_app_data(rsa, record) == 1; }

namespace {

// A signature is a number below the key's modulus: a reply of the right size
// that is not (garbled on the way) is no signature of this key.
bool BelowModulus(const RSA* rsa, const unsigned char* value, DWORD len) {
  const BIGNUM* n = nullptr;
  RSA_get0_key(rsa, &n, nullptr, nullptr);
  BIGNUM* v = BN_bin2bn(value, static_cast<int>(len), nullptr);
  const bool below = n != nullptr && v != nullptr && BN_cmp(v, n) < 0;
  BN_free(v);
  return below;
}

}  // namespace

// The signing primitive: OpenSSL hands over the DigestInfo (or the caller's
// raw data) and wants the PKCS#1 v1.5 type 1 signature block.
int velkor_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (padding != RSA_PKCS1_PADDING) {
    VELKOR_RAISE(kFuncPrivateEncrypt, kReasonBadPadding);
    return kFailed;
  }
  const PRIV_KEY_VOR_APP_DATA* record = KeyRecordOf(rsa);
  if (record == nullptr) return kFailed;
  HsmKey hsm;
  if (!hsm.Open(kFuncPrivateEncrypt, record->szKeyName, record->szUsrPwd)) return kFailed;

  DWORD required = 0;
  if (flen < 0) {
    hsm.Close();
    VELKOR_RAISE(kFuncPrivateEncrypt, kReasonPrivateEncrypt);
    return kFailed;
  }
  // Where the HSM or the library answered, its code goes with the reason.
  if (const int rv = DEncrypt(hsm.key(), nullptr, TRUE, RSA_SIGN_OP, nullptr, &required, 0); rv != D_SUCCESS) {
    hsm.Close();
    VELKOR_RAISE_RESULT(kFuncPrivateEncrypt, OperationReason(rv, kReasonPrivateEncrypt), rv);
    return kFailed;
  }
  // The caller's buffer holds RSA_size bytes of the key OpenSSL knows; a key
  // of another size in the HSM must not write past it.
  const int out_room = RSA_size(rsa);
  if (required == 0 || required > static_cast<DWORD>(out_room) || static_cast<DWORD>(flen) > required) {
    hsm.Close();
    VELKOR_RAISE(kFuncPrivateEncrypt, kReasonPrivateEncrypt);
    return kFailed;
  }
  vq::SecureVector block(from, from + flen);
  block.resize(required);
  DWORD len = static_cast<DWORD>(flen);
  if (const int rv = DEncrypt(hsm.key(), nullptr, TRUE, RSA_SIGN_OP, block.data(), &len, required);
      rv != D_SUCCESS) {
    hsm.Close();
    VELKOR_RAISE_RESULT(kFuncPrivateEncrypt, OperationReason(rv, kReasonPrivateEncrypt), rv);
    return kFailed;
  }
  if (len != required || !BelowModulus(rsa, block.data(), len)) {
    hsm.Close();
    VELKOR_RAISE(kFuncPrivateEncrypt, kReasonPrivateEncrypt);
    return kFailed;
  }
  memcpy(to, block.data(), len);
  return static_cast<int>(len);
}

int velkor_private_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (padding != RSA_PKCS1_PADDING) {
    VELKOR_RAISE(kFuncPrivateDecrypt, kReasonBadPadding);
    return kFailed;
  }
  const PRIV_KEY_VOR_APP_DATA* record = KeyRecordOf(rsa);
  if (record == nullptr) return kFailed;
  HsmKey hsm;
  if (!hsm.Open(kFuncPrivateDecrypt, record->szKeyName, record->szUsrPwd)) return kFailed;

  // The library reads one whole modulus-sized block: a ciphertext whose
  // leading zero bytes were dropped is given them back.
  DWORD key_len = 0;
  DWORD param_len = sizeof(key_len);
  const int out_room = RSA_size(rsa);
  if (DGetKeyParam(hsm.key(), DKP_KEYLEN, reinterpret_cast<BYTE*>(&key_len), &param_len, 0) != D_SUCCESS ||
      key_len == 0 || flen < 0 || static_cast<DWORD>(flen) > key_len) {
    hsm.Close();
    VELKOR_RAISE(kFuncPrivateDecrypt, kReasonPrivateDecrypt);
    return kFailed;
  }
  vq::SecureVector block(key_len, 0);
  memcpy(block.data() + (key_len - static_cast<DWORD>(flen)), from, static_cast<size_t>(flen));
  DWORD len = key_len;
  if (const int rv = DDecrypt(hsm.key(), nullptr, TRUE, RSA_SIGN_OP, block.data(), &len); rv != D_SUCCESS) {
    hsm.Close();
    VELKOR_RAISE_RESULT(kFuncPrivateDecrypt, OperationReason(rv, kReasonPrivateDecrypt), rv);
    return kFailed;
  }
  if (len > static_cast<DWORD>(out_room)) {
    hsm.Close();
    VELKOR_RAISE(kFuncPrivateDecrypt, kReasonPrivateDecrypt);
    return kFailed;
  }
  memcpy(to, block.data(), len);
  return static_cast<int>(len);
}

}  // namespace velkor
