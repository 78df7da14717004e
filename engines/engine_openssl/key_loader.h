// SPDX-License-Identifier: Apache-2.0
// key_loader.h - HSM key ids to OpenSSL keys whose public half is real and
// whose private operations go to the HSM through the engine's methods.
#ifndef VELKOR_KEY_LOADER_H
#define VELKOR_KEY_LOADER_H

#include <openssl/engine.h>

namespace velkor {

// Both loaders do the same. The HSM password: without a UI method, callback
// data that is a non-empty text; else the USR_PWD command's; else, with a UI
// method, what that UI answers (the callback data is then the UI's data).
EVP_PKEY* velkor_load_private_key(ENGINE* engine, const char* key_id, UI_METHOD* ui_method, void* callback_data);
EVP_PKEY* velkor_load_public_key(ENGINE* engine, const char* key_id, UI_METHOD* ui_method, void* callback_data);

}  // namespace velkor

#endif  // VELKOR_KEY_LOADER_H
