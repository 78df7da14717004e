// SPDX-License-Identifier: Apache-2.0
// voraxopenssl.cpp - binding, control commands and life cycle of the engine.
#include "voraxopenssl.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "fork_locks.h"
#include "ec_method.h"
#include "engine_settings.h"
#include "key_loader.h"
#include "rsa_method.h"
#include "velkor.h"
#include "velkor_err.h"

namespace velkor {
namespace {

const ENGINE_CMD_DEFN velkor_cmd_defns[] = {
    {kCmdUserPassword, "USR_PWD", "Specifies the HSM user password", ENGINE_CMD_FLAG_STRING},
    {kCmdUser, "USR", "Specifies the HSM user", ENGINE_CMD_FLAG_STRING},
    {kCmdAddress, "IP", "Specifies the HSM IP address", ENGINE_CMD_FLAG_STRING},
    {kCmdNoTls, "NO_TLS", "Disable the TLS connection. 1 for disabled or 0 for enabled. Default is TLS enabled",
     ENGINE_CMD_FLAG_NUMERIC},
    {0, nullptr, nullptr, 0},
};

// The methods and the error texts belong to the module and are shared by
// every engine object bound from it: made with the first, released with the
// last, before OpenSSL unloads the module.
vq::platform::ListedMutex g_bind_lock("engine binding", vq::platform::fork_order::kEngineBind);
int g_bound_engines = 0;
RSA_METHOD* velkor_rsa = nullptr;
EC_KEY_METHOD* velkor_ecdsa = nullptr;

// Marks, per engine object, that it holds one initialisation of the library.
// The slot has no callbacks, so nothing of this module stays registered.
int LibraryMarkIndex() {
  static const int index = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void ReleaseMethodsLocked() {
  RSA_meth_free(velkor_rsa);
  velkor_rsa = nullptr;
  if (velkor_ecdsa != nullptr) FreeVelkorEcMethod(velkor_ecdsa);
  velkor_ecdsa = nullptr;
}

}  // namespace

int bind_velkor(ENGINE* engine) {
  std::lock_guard lock(g_bind_lock);
  if (g_bound_engines == 0) {
    velkor_rsa = NewVelkorRsaMethod();
    velkor_ecdsa = NewVelkorEcMethod();
  }
  const bool ok = velkor_rsa != nullptr && velkor_ecdsa != nullptr && LibraryMarkIndex() >= 0 &&
                  ENGINE_set_id(engine, engine_velkor_id) && ENGINE_set_name(engine, engine_velkor_name) &&
                  ENGINE_set_RSA(engine, velkor_rsa) && ENGINE_set_EC(engine, velkor_ecdsa) &&
                  ENGINE_set_load_privkey_function(engine, velkor_load_private_key) &&
                  ENGINE_set_load_pubkey_function(engine, velkor_load_public_key) &&
                  ENGINE_set_destroy_function(engine, velkor_destroy) &&
                  ENGINE_set_init_function(engine, velkor_init) &&
                  ENGINE_set_finish_function(engine, velkor_finish) &&
                  ENGINE_set_cmd_defns(engine, velkor_cmd_defns) && ENGINE_set_ctrl_function(engine, velkor_ctrl);
  if (!ok) {
    if (g_bound_engines == 0) ReleaseMethodsLocked();
    return 0;
  }
  ERR_load_VELKOR_strings();
  ++g_bound_engines;
  return 1;
}

int bind_helper(ENGINE* engine, const char* id) {
  if (id != nullptr && strcmp(id, engine_velkor_id) != 0) return 0;
  return bind_velkor(engine);
}

int velkor_init(ENGINE* engine) {
  // OpenSSL may init and finish an engine many times; the library is set up
  // once per engine object and taken down once, when the object goes.
  if (ENGINE_get_ex_data(engine, LibraryMarkIndex()) == nullptr) {
    DInitialize(0);  // a failure shows when the first session cannot be opened
    ENGINE_set_ex_data(engine, LibraryMarkIndex(), engine);
  }
  FillFromEnvironment();
  return 1;
}

int velkor_finish(ENGINE*) { return 1; }

int velkor_destroy(ENGINE* engine) {
  if (ENGINE_get_ex_data(engine, LibraryMarkIndex()) != nullptr) {
    ENGINE_set_ex_data(engine, LibraryMarkIndex(), nullptr);
    DFinalize();
  }
  std::lock_guard lock(g_bind_lock);
  if (g_bound_engines > 0 && --g_bound_engines == 0) {
    ERR_unload_VELKOR_strings();
    ReleaseMethodsLocked();
    ResetSettings();
  }
  return 1;
}

int velkor_ctrl(ENGINE*, int command, long number, void* pointer, void (*)(void)) {
  switch (command) {
    case kCmdUserPassword:
    case kCmdUser:
    case kCmdAddress: {
      const char* text = static_cast<const char*>(pointer);
      if (text == nullptr) {
        VELKOR_RAISE(kFuncCtrl, kReasonNoString);
        return 0;
      }
      const bool set = command == kCmdUserPassword ? SetPassword(text)
                       : command == kCmdUser       ? SetUser(text)
                                                   : SetAddress(text);
      if (!set) {
        // The refusal names its setting: the configuration module stops at
        // it, and what fails later (a key load without a password) would not.
        VELKOR_RAISE(kFuncCtrl, command == kCmdUserPassword ? kReasonTooLong
                                : command == kCmdUser       ? kReasonUserRefused
                                                            : kReasonAddressRefused);
        // A refused password is reported as applied: OpenSSL's configuration
        // module answers a failed command with an error that quotes its
        // value, and this value is a password. The engine keeps no password
        // from it, and a key load that needs one says it was refused.
        return command == kCmdUserPassword ? 1 : 0;
      }
      return 1;
    }
    case kCmdNoTls:
      SetNoTls(number);
      return 1;
    default:
      VELKOR_RAISE(kFuncCtrl, kReasonUnknownCommand);
      return 0;
  }
}

}  // namespace velkor

extern "C" unsigned long v_check(unsigned long version) {
  return version >= OSSL_DYNAMIC_OLDEST ? OSSL_DYNAMIC_VERSION : 0;
}

extern "C" int bind_engine(ENGINE* engine, const char* id, const dynamic_fns* fns) {
  if (fns != nullptr && ENGINE_get_static_state() != fns->static_state) {
    // A host with its own copy of libcrypto: allocate through its functions,
    // as OpenSSL's own binding macro does (it ignores a refusal, which comes
    // once anything has been allocated).
    CRYPTO_set_mem_functions(fns->mem_fns.malloc_fn, fns->mem_fns.realloc_fn, fns->mem_fns.free_fn);
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  return velkor::bind_helper(engine, id) ? 1 : 0;
}
