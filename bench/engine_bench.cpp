// SPDX-License-Identifier: Apache-2.0
// engine_bench - RSA-2048 and P-256 signatures through the velkor OpenSSL
// engine as an application makes them: the engine loaded by OpenSSL's
// dynamic engine and configured by its control commands, the keys loaded by
// name, EVP_PKEY_sign per signature. The simulated HSM listens on the
// engine's port (4433) at a loopback address of its own, so the benchmark
// runs where that port is free (tests/isolated gives it a network namespace).
// Not a test: it prints its figures.
//
//   bench/engine_bench [signatures]
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "hsm_sim_fixture.h"

namespace {

constexpr char kUser[] = "enginebench";
constexpr char kPassword[] = "Engine-Pa55word";

// count SHA-256-sized digest signatures with key, of digests filled with
// `fill`; the number that failed.
__attribute__((noinline)) int EngineSigns(EVP_PKEY* key, int count, unsigned char fill) {
  unsigned char digest[32];
  std::memset(digest, fill, sizeof(digest));
  unsigned char sig[512];
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    digest[0] = static_cast<unsigned char>(i);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = sizeof(sig);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) != 1)
      ++failures;
    EVP_PKEY_CTX_free(ctx);
  }
  return failures;
}

// One function per key type, so a profile tells them apart (and the
// compiler cannot fold them into one).
__attribute__((noinline)) int EngineSignsRsa(EVP_PKEY* key, int count) { return EngineSigns(key, count, 0x5A); }
__attribute__((noinline)) int EngineSignsEcdsa(EVP_PKEY* key, int count) { return EngineSigns(key, count, 0xA5); }

ENGINE* LoadEngine(const vq_test::HsmSim& sim) {
  ENGINE_load_dynamic();
  ENGINE* e = ENGINE_by_id("dynamic");
  if (e == nullptr) return nullptr;
  const bool ok = ENGINE_ctrl_cmd_string(e, "SO_PATH", VELKOR_ENGINE_FILE, 0) == 1 &&
                  ENGINE_ctrl_cmd_string(e, "ID", "velkor", 0) == 1 &&
                  ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) == 1 &&
                  ENGINE_ctrl_cmd_string(e, "IP", sim.addr().c_str(), 0) == 1 &&
                  ENGINE_ctrl_cmd_string(e, "USR", kUser, 0) == 1 &&
                  ENGINE_ctrl_cmd_string(e, "USR_PWD", kPassword, 0) == 1 && ENGINE_init(e) == 1;
  if (!ok) {
    ENGINE_free(e);
    return nullptr;
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [signatures]\n", argv[0]);
    return 2;
  }
  vq_test::HsmSim sim({.addr = vq_bench::BenchAddr("127.0.0.61"), .port = 4433, .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  const std::string user = std::string(R"({"cmd": "auth", "op": "add_user", "name": ")") + kUser +
                           R"(", "password": ")" + kPassword + "\"}";
  bool ok = vq_test::HsmSim::IsOk(sim.Control(user));
  for (const char* key : {R"("name": "rsa2048", "alg": 6)", R"("name": "p256", "alg": 30)"})
    ok = ok && vq_test::HsmSim::IsOk(sim.Control(std::string(R"({"cmd": "keys", "op": "generate", "owner": ")") +
                                                 kUser + "\", " + key + "}"));
  if (!ok) {
    std::fprintf(stderr, "simulator refused the user or its keys\n");
    return 1;
  }
  ENGINE* e = LoadEngine(sim);
  if (e == nullptr) {
    std::fprintf(stderr, "cannot load the engine %s\n", VELKOR_ENGINE_FILE);
    return 1;
  }
  EVP_PKEY* rsa = ENGINE_load_private_key(e, "rsa2048", nullptr, nullptr);
  EVP_PKEY* ec = ENGINE_load_private_key(e, "p256", nullptr, nullptr);
  int failures = rsa == nullptr || ec == nullptr ? 1 : 0;
  if (failures == 0) {
    // One warm-up each, then the measured signatures.
    failures += EngineSignsRsa(rsa, 1) + EngineSignsRsa(rsa, count);
    failures += EngineSignsEcdsa(ec, 1) + EngineSignsEcdsa(ec, count);
  }
  std::printf("engine: %d RSA-2048 and %d P-256 signatures, %d failed\n", count, count, failures);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
  ENGINE_finish(e);
  ENGINE_free(e);
  sim.Stop();
  return failures == 0 ? 0 : 1;
}
