// SPDX-License-Identifier: Apache-2.0
// eft_bench - payment requests per second and the client process's CPU time
// per request: PIN-block translations and CVV checks through the library
// against the simulated HSM, on one session and on several threads each
// with its own session (opened before the clock starts), next to the bare
// round trip ({1, 0}, answered {0, 0}) on the same sessions. The payment
// path should cost the client no more than its one request: its CPU column
// should stay close to the round trip's. Not a test: it prints its figures.
//
//   eft_bench [requests per thread, default 500] [threads, default 4]
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "transport/wire.h"
#include "velkor.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using vq_bench::BenchAddr;
using vq_bench::Measure;
using vq_bench::Result;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench-Pa55word";
constexpr const char* kPan = "4123456789012345";
const BYTE kPek[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// ISO 9564 format 0 block of PIN 1234 for kPan, under kPek (two-key 3DES).
bool PinBlock(BYTE out[8]) {
  BYTE clear[8] = {0x04, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const BYTE pan[8] = {0x00, 0x00, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34};  // 12 digits before the check digit
  for (int i = 0; i < 8; ++i) clear[i] ^= pan[i];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, kPek, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, clear, 8) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string Hex(const BYTE* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

bool Put(vq_test::HsmSim& sim, const char* name, const std::string& hex) {
  return vq_test::HsmSim::IsOk(sim.Control(std::string(R"({"cmd": "keys", "op": "put", "owner": "bench", "name": ")") +
                                           name + R"(", "alg": 2, "attrs": 0, "data_hex": ")" + hex + "\"}"));
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 500;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  if (per_thread <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [requests per thread] [threads]\n", argv[0]);
    return 2;
  }
  ::setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
  if (DInitialize(0) != D_SUCCESS) return 1;
  vq_test::HsmSim sim({.addr = BenchAddr("127.0.0.98"), .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})");
  BYTE block[8];
  if (!PinBlock(block) || !Put(sim, "pek1", Hex(kPek, 16)) || !Put(sim, "pek2", Hex(kPek, 8) + Hex(kPek, 8)) ||
      !Put(sim, "cvk", "0123456789abcdeffedcba9876543210")) {
    std::fprintf(stderr, "cannot set up the keys\n");
    return 1;
  }
  std::vector<HSESSIONCTX> sessions(static_cast<size_t>(threads), nullptr);
  for (auto& s : sessions) {
    if (vq_test::OpenPasswordSession(sim, kUser, kPassword, ENCRYPTED_CONN, &s) != D_SUCCESS) {
      std::fprintf(stderr, "cannot open a session\n");
      return 1;
    }
  }
  struct Case {
    const char* label;
    std::function<bool(HSESSIONCTX)> one;
  } cases[] = {
      {"round trip", [](HSESSIONCTX h) {
         vq::wire::Request req(1);
         return vq::wire::Exchange(h, req, vq::wire::CodeOnly{}) == D_SUCCESS;
       }},
      {"PIN block", [&block](HSESSIONCTX h) {
         BYTE out[8];
         return DPINBlockTranslate(h, "pek1", "pek2", 0, kPan, block, out, 0) == D_SUCCESS;
       }},
      {"CVV check", [](HSESSIONCTX h) { return DVerifyCVV(h, "cvk", kPan, "8701", "101", "561", 0) == D_SUCCESS; }},
  };
  std::printf("%d requests per thread over TLS; CPU is this process's user+system time per request\n", per_thread);
  std::printf("%-12s %7s %12s %12s %9s\n", "request", "threads", "requests/s", "CPU us/req", "failures");
  for (const auto& c : cases) {
    for (int n : {1, threads}) {
      // Warm-up on every session taking part.
      for (int t = 0; t < n; ++t)
        for (int i = 0; i < 20; ++i) c.one(sessions[static_cast<size_t>(t)]);
      const Result r = Measure(n, per_thread, [&](int t, int count) {
        int failures = 0;
        for (int i = 0; i < count; ++i) failures += c.one(sessions[static_cast<size_t>(t)]) ? 0 : 1;
        return failures;
      });
      std::printf("%-12s %7d %12.0f %12.1f %9d\n", c.label, n, r.per_second, r.cpu_us, r.failures);
      if (n == threads) break;
    }
  }
  for (auto& s : sessions) DCloseSession(&s, CLOSE_REMOVE_FROM_CACHE);
  DFinalize();
  return 0;
}
