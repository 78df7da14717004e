// SPDX-License-Identifier: Apache-2.0
// key_loader.cpp - loading HSM keys into OpenSSL key objects.
#include "key_loader.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "ec_method.h"
#include "engine_settings.h"
#include "hsm_session.h"
#include "key_record.h"
#include "public_key_export.h"
#include "rsa_method.h"
#include "velkor_err.h"
#include "vq_alg_helper.h"
#include "vq_secure.h"
#include "vq_system_helper.h"

namespace velkor {
namespace {

void FreeRsa(RSA* rsa) { RSA_free(rsa); }
void FreeEcKey(EC_KEY* key) { EC_KEY_free(key); }
void FreePkey(EVP_PKEY* pkey) { EVP_PKEY_free(pkey); }
void FreeRecord(PRIV_KEY_VOR_APP_DATA* record) { FreeKeyRecord(record); }
using RsaPtr = VQUniquePtr<RSA, FreeRsa>;
using EcKeyPtr = VQUniquePtr<EC_KEY, FreeEcKey>;
using PkeyPtr = VQUniquePtr<EVP_PKEY, FreePkey>;
using RecordPtr = VQUniquePtr<PRIV_KEY_VOR_APP_DATA, FreeRecord>;

void Fail(int reason) { VELKOR_RAISE(kFuncLoadPrivateKey, reason); }

// An RSA object of the engine's method with the exported modulus and exponent.
bool BuildRsaKey(ENGINE* engine, const std::vector<BYTE>& der, RecordPtr& record, EVP_PKEY* pkey) {
  RsaPtr rsa(RSA_new_method(engine));
  if (rsa.Get() == nullptr) {
    Fail(kReasonAlloc);
    return false;
  }
  const unsigned char* cursor = der.data();
  RsaPtr decoded(d2i_RSAPublicKey(nullptr, &cursor, static_cast<long>(der.size())));
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  if (decoded.Get() != nullptr) RSA_get0_key(decoded.Get(), &n, &e, nullptr);
  BIGNUM* n_copy = n ? BN_dup(n) : nullptr;
  BIGNUM* e_copy = e ? BN_dup(e) : nullptr;
  if (n_copy == nullptr || e_copy == nullptr || RSA_set0_key(rsa.Get(), n_copy, e_copy, nullptr) != 1) {
    BN_free(n_copy);
    BN_free(e_copy);
    Fail(kReasonEncoding);
    return false;
  }
  if (!AttachRsaKeyRecord(rsa.Get(), record.Get())) {
    Fail(kReasonAttachRecord);
    return false;
  }
  record.Detach();  // the key's finish releases it now
  if (EVP_PKEY_assign_RSA(pkey, rsa.Get()) != 1) {
    Fail(kReasonAssignKey);
    return false;
  }
  rsa.Detach();
  return true;
}

// An EC key of the engine's method with the exported curve and point.
bool BuildEcKey(ENGINE* engine, const std::vector<BYTE>& der, RecordPtr& record, EVP_PKEY* pkey) {
  EcKeyPtr key(EC_KEY_new_method(engine));
  if (key.Get() == nullptr) {
    Fail(kReasonAlloc);
    return false;
  }
  const unsigned char* cursor = der.data();
  EcKeyPtr decoded(d2i_EC_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (decoded.Get() == nullptr || EC_KEY_set_group(key.Get(), EC_KEY_get0_group(decoded.Get())) != 1 ||
      EC_KEY_set_public_key(key.Get(), EC_KEY_get0_public_key(decoded.Get())) != 1) {
    Fail(kReasonEncoding);
    return false;
  }
  EC_KEY_set_conv_form(key.Get(), EC_KEY_get_conv_form(decoded.Get()));
  if (!AttachEcKeyRecord(key.Get(), record.Get())) {
    Fail(kReasonAttachRecord);
    return false;
  }
  record.Detach();  // the key's ex-data release frees it now
  if (EVP_PKEY_assign_EC_KEY(pkey, key.Get()) != 1) {
    Fail(kReasonAssignKey);
    return false;
  }
  key.Detach();
  return true;
}

// Room for what an application's UI may answer: enough to tell an over-long
// password from one that fits, and refuse it rather than cut it.
constexpr int kAskedRoom = 1024;

// Asks the application's UI method for the password, with the callback data
// as the UI's data: that is how `openssl` hands over -passin and -pass (its
// reader answers a default-password prompt from its own record) and how a
// terminal prompt is made otherwise. False when the UI gave no text.
bool AskPassword(UI_METHOD* ui_method, void* callback_data, const char* key_id, vq::SecureString& password) {
  // A UI with nothing to answer queues its own errors; the engine's reason
  // says it better, and an application's marks must stay as they were.
  ERR_set_mark();
  UI* ui = UI_new_method(ui_method);
  if (ui == nullptr) {
    ERR_pop_to_mark();
    return false;
  }
  if (callback_data != nullptr) UI_add_user_data(ui, callback_data);
  char* prompt = UI_construct_prompt(ui, "HSM password", key_id);
  vq::SecureVector answer(kAskedRoom + 1, 0);
  bool got = false;
  if (prompt != nullptr &&
      UI_add_input_string(ui, prompt, UI_INPUT_FLAG_DEFAULT_PWD, reinterpret_cast<char*>(answer.data()), 0,
                          kAskedRoom) >= 0 &&
      UI_process(ui) == 0) {
    answer.back() = 0;
    password.assign(reinterpret_cast<const char*>(answer.data()));
    got = password.c_str()[0] != '\0';
  }
  OPENSSL_free(prompt);
  UI_free(ui);
  ERR_pop_to_mark();
  return got;
}

EVP_PKEY* local_load_key(ENGINE* engine, const char* key_id, UI_METHOD* ui_method, void* callback_data) {
  PkeyPtr pkey(EVP_PKEY_new());
  if (pkey.Get() == nullptr) {
    Fail(kReasonPkeyAlloc);
    return nullptr;
  }
  // One snapshot for the whole load: the settings hold the password, and a
  // copy of them is one more copy of it to wipe.
  const SessionSettings settings = CurrentSettings();
  // A refused address or user leaves the engine without the settings the
  // configuration held after it: say which one, rather than what is
  // missing in consequence, and never fall back to another address.
  if (settings.address_refused || settings.user_refused) {
    Fail(settings.address_refused ? kReasonAddressRefused : kReasonUserRefused);
    return nullptr;
  }
  // Every refused login counts toward blocking the user, so only what was
  // given as a password is ever sent. With a UI method the callback data
  // belongs to that UI (`openssl` passes its own record there, not text):
  // the password is USR_PWD when set, so a configured engine never prompts,
  // else whatever the UI answers. Only without a UI method is the callback
  // data the caller's password text.
  vq::SecureString password;
  int credentials_reason = kReasonCredentialsUsrPwd;
  const char* given = ui_method == nullptr ? static_cast<const char*>(callback_data) : nullptr;
  if (given != nullptr && given[0] != '\0') {
    password.assign(given);
    credentials_reason = kReasonCredentialsCallerText;
  } else if (settings.has_password) {
    password = settings.password;
  } else if (settings.password_refused) {
    Fail(kReasonPasswordRefused);
    return nullptr;
  } else if (ui_method != nullptr && AskPassword(ui_method, callback_data, key_id, password)) {
    credentials_reason = kReasonCredentialsAsked;
  } else {
    Fail(kReasonNoPassword);
    return nullptr;
  }
  if (strnlen(password.c_str(), kMaxPasswordLen + 1) > kMaxPasswordLen) {
    Fail(kReasonTooLong);
    return nullptr;
  }
  if (key_id == nullptr) {
    Fail(kReasonAccessKey);
    return nullptr;
  }
  if (strnlen(key_id, kMaxKeyNameLen + 1) > kMaxKeyNameLen) {
    Fail(kReasonTooLong);
    return nullptr;
  }

  HsmKey hsm;
  hsm.set_credentials_reason(credentials_reason);
  if (!hsm.Open(kFuncLoadPrivateKey, key_id, password.c_str())) return nullptr;
  DWORD alg = 0;
  DWORD alg_len = sizeof(alg);
  if (DGetKeyParam(hsm.key(), DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &alg_len, 0) != D_SUCCESS ||
      alg_len != sizeof(alg)) {
    hsm.Close();
    Fail(kReasonAccessKey);
    return nullptr;
  }
  // Known before anything is exported: a secret key has no public half to export.
  const bool is_rsa = IsRSAKey(alg) != 0;
  const bool is_ec = IsECCKey(alg) != 0;
  if (!is_rsa && !is_ec) {
    hsm.Close();
    Fail(kReasonKeyKind);
    return nullptr;
  }
  std::vector<BYTE> der;
  const int rv = ExportPublicKey(hsm.key(), der);
  if (rv != D_SUCCESS || der.empty()) {
    hsm.Close();
    if (rv == D_SUCCESS) {
      Fail(kReasonExportPublicKey);
    } else {
      VELKOR_RAISE_RESULT(kFuncLoadPrivateKey, rv == D_MEMORY_ALLOC ? kReasonAlloc : kReasonExportPublicKey, rv);
    }
    return nullptr;
  }
  hsm.Close();
  RecordPtr record(NewKeyRecord(key_id, password.c_str()));
  if (record.Get() == nullptr) {
    hsm.Close();
    Fail(kReasonAlloc);
    return nullptr;
  }
  const bool built = is_rsa ? BuildRsaKey(engine, der, record, pkey.Get()) : BuildEcKey(engine, der, record, pkey.Get());
  if (!built) return nullptr;
  return pkey.Detach();
}

}  // namespace

EVP_PKEY* velkor_load_private_key(ENGINE* engine, const char* key_id, UI_METHOD* ui_method, void* callback_data) {
  return local_load_key(engine, key_id, ui_method, callback_data);
}

EVP_PKEY* velkor_load_public_key(ENGINE* engine, const char* key_id, UI_METHOD* ui_method, void* callback_data) {
  return local_load_key(engine, key_id, ui_method, callback_data);
}

}  // namespace velkor
