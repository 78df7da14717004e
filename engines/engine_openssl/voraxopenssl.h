// SPDX-License-Identifier: Apache-2.0
// voraxopenssl.h - the velkor engine: binding, control commands and life
// cycle. The module exports only v_check and bind_engine; OpenSSL's dynamic
// engine loader calls them.
#ifndef VELKOR_VORAXOPENSSL_H
#define VELKOR_VORAXOPENSSL_H

#include <openssl/engine.h>

namespace velkor {

constexpr const char* engine_velkor_id = "velkor";
constexpr const char* engine_velkor_name = "Velkor engine support";

constexpr int kCmdUserPassword = ENGINE_CMD_BASE;      // USR_PWD
constexpr int kCmdUser = ENGINE_CMD_BASE + 1;          // USR
constexpr int kCmdAddress = ENGINE_CMD_BASE + 2;       // IP
constexpr int kCmdNoTls = ENGINE_CMD_BASE + 3;         // NO_TLS

// 0 when the id is given and is not "velkor"; else bind_velkor's result.
int bind_helper(ENGINE* engine, const char* id);
// Gives the engine its id, name, methods, key loaders, callbacks and
// commands, and registers the error texts. 1 on success.
int bind_velkor(ENGINE* engine);

int velkor_init(ENGINE* engine);
int velkor_finish(ENGINE* engine);
int velkor_destroy(ENGINE* engine);
int velkor_ctrl(ENGINE* engine, int command, long number, void* pointer, void (*callback)(void));

}  // namespace velkor

extern "C" {
// The dynamic loader's version check: the module's version when the
// loader's is at least the oldest this module accepts, else 0.
__attribute__((visibility("default"))) unsigned long v_check(unsigned long version);
__attribute__((visibility("default"))) int bind_engine(ENGINE* engine, const char* id, const dynamic_fns* fns);
}

#endif  // VELKOR_VORAXOPENSSL_H
