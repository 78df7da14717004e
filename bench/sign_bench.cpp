// SPDX-License-Identifier: Apache-2.0
// sign_bench - signatures per second and the client process's CPU time per
// signature, RSA-2048 and P-256, through the library against the simulated
// HSM (one thread, then 8 threads each with its own session, opened before
// the clock starts), next to the
// same signatures made directly with OpenSSL in this process (the compute
// floor). The simulator runs in its own process, so the CPU column is the
// client's cost alone; its rate is bounded by the simulator's speed.
//
//   sign_bench [signatures per thread, default 200] [threads, default 8]
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "velkor.h"

namespace {

using vq_bench::BenchAddr;
using vq_bench::Measure;
using vq_bench::Result;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench-Pa55word";

EVP_PKEY* LocalKey(bool rsa) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
      (rsa ? EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) : EVP_PKEY_CTX_set_group_name(ctx, "P-256")) == 1)
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

int OpensslSign(EVP_PKEY* key, int count) {
  unsigned char hash[32];
  std::memset(hash, 0x5A, sizeof(hash));
  int failures = 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    return count;
  }
  unsigned char sig[512];
  for (int i = 0; i < count; ++i) {
    size_t len = sizeof(sig);
    hash[0] = static_cast<unsigned char>(i);
    if (EVP_PKEY_sign(ctx, sig, &len, hash, sizeof(hash)) != 1) ++failures;
  }
  EVP_PKEY_CTX_free(ctx);
  return failures;
}

bool OpenSession(const vq_test::HsmSim& sim, HSESSIONCTX* out) {
  AUTH_PWD rec{};
  std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = sim.port();
  std::strncpy(rec.szUserId, kUser, sizeof(rec.szUserId) - 1);
  std::memcpy(rec.szPassword, kPassword, std::strlen(kPassword));
  return DOpenSession(out, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0) == D_SUCCESS;
}

// Session and key handle of one thread, opened before the clock starts.
struct Worker {
  HSESSIONCTX session = nullptr;
  HKEYCTX key = nullptr;
};

bool OpenWorker(const vq_test::HsmSim& sim, const char* key_name, Worker& w) {
  return OpenSession(sim, &w.session) && DGetUserKey(w.session, const_cast<char*>(key_name), 0, &w.key) == D_SUCCESS;
}

void CloseWorker(Worker& w) {
  if (w.key) DDestroyKey(&w.key, 0);
  if (w.session) DCloseSession(&w.session, 0);
}

void Print(const char* what, int threads, const Result& lib, const Result& ossl) {
  std::printf("%-10s %7d %14.1f %16.1f %14.1f %16.1f %s\n", what, threads, lib.per_second, lib.cpu_us,
              ossl.per_second, ossl.cpu_us, lib.failures || ossl.failures ? "(failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 200;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  if (per_thread <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [signatures per thread] [threads]\n", argv[0]);
    return 2;
  }
  ::setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
  if (DInitialize(0) != D_SUCCESS) return 1;
  vq_test::HsmSim sim({.addr = BenchAddr("127.0.0.97"), .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})");
  HSESSIONCTX session = nullptr;
  if (!OpenSession(sim, &session)) {
    std::fprintf(stderr, "cannot open a session\n");
    return 1;
  }
  struct KeyCase {
    const char* label;
    const char* name;
    int alg;
    bool rsa;
  } cases[] = {{"RSA-2048", "bench_rsa", ALG_RSA_2048, true}, {"P-256", "bench_ec", ALG_ECC_SECP256R1, false}};
  for (const auto& c : cases) {
    HKEYCTX key = nullptr;
    if (DGenerateKey(session, const_cast<char*>(c.name), c.alg, 0, &key) != D_SUCCESS) {
      std::fprintf(stderr, "cannot generate %s\n", c.label);
      return 1;
    }
    DDestroyKey(&key, 0);
  }

  std::printf("%d signatures per thread; CPU is this process's user+system time per signature\n", per_thread);
  std::printf("%-10s %7s %14s %16s %14s %16s\n", "key", "threads", "library sig/s", "library CPU us",
              "openssl sig/s", "openssl CPU us");
  // The simulated HSM's own rate on one connection: the 1-thread library
  // rate, which the simulator bounds (the client's share is the CPU column).
  struct Capacity {
    const char* label;
    double per_second;
    double target;
  };
  std::vector<Capacity> capacity;
  for (const auto& c : cases) {
    EVP_PKEY* local = LocalKey(c.rsa);
    for (int n : {1, threads}) {
      std::vector<Worker> workers(static_cast<size_t>(n));
      for (auto& w : workers) {
        if (!OpenWorker(sim, c.name, w)) {
          std::fprintf(stderr, "cannot open a session and key for %s\n", c.label);
          return 1;
        }
      }
      Result lib =
          Measure(n, per_thread, [&](int t, int count) { return vq_bench::LibrarySign(workers[t].key, count, 0); });
      for (auto& w : workers) CloseWorker(w);
      Result ossl = Measure(n, per_thread, [&](int, int count) { return OpensslSign(local, count); });
      Print(c.label, n, lib, ossl);
      if (n == 1) capacity.push_back({c.label, lib.per_second, c.rsa ? 1000.0 : 5000.0});
    }
    EVP_PKEY_free(local);
  }
  for (const Capacity& c : capacity) {
    std::printf("sim_capacity %-8s one connection: %8.0f sig/s (target %.0f) %s\n", c.label, c.per_second, c.target,
                c.per_second >= c.target ? "ok" : "below target");
  }
  DCloseSession(&session, 0);
  DFinalize();
  return 0;
}
