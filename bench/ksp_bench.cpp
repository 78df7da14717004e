// SPDX-License-Identifier: Apache-2.0
// ksp_bench - RSA-2048 signatures per second through the CNG key storage
// provider's function table (SignHash, as CNG calls it) against the simulated
// HSM, with the configuration's short-lived sessions off and on, next to the
// library's own signing on an open session and key, and the library with a
// session opened and closed around every signature. The provider opens its
// own session and key for each call, so the gap between its rows and the
// first library row is its cost per signature (session, login, key opening);
// the session-per-signature row shows how much of that the session accounts
// for. The provider opens a session per call whatever short_lived_session
// says, so its two rows should agree: a gap between them is a regression.
//
//   ksp_bench [signatures per thread, default 100] [threads, default 4]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/config_bag.h"
#include "hsm_sim_fixture.h"
#include "ksp/ksp_ops.h"
#include "ksp/ksp_provider.h"
#include "velkor.h"
#include "vq_pwd_cipher.h"

namespace {

using vq_bench::BenchAddr;
using vq_bench::Measure;
using vq_bench::Result;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench-Pa55word";
constexpr const char* kKeyName = "bench_ksp";
constexpr const char16_t* kProvName = u"Velkor HSM Cryptographic Provider";

bool WriteConfig(const vq_test::HsmSim& sim, bool short_lived) {
  uint8_t key[vq::kPwdKeyLen];
  if (!vq::LoadPwdCipherKey(key)) return false;
  CConfigBag& config = CConfigBag::GetInstance(kCurrentUser);
  std::filesystem::create_directories(std::filesystem::path(config.path()).parent_path());
  std::ofstream(config.path()) << "[general]\nhost=" << sim.addr() << "\nport=" << sim.port() << "\nuser=" << kUser
                               << "\npassword=" << vq::cipher_usr_pwd(kPassword, key)
                               << "\nshort_lived_session=" << (short_lived ? 1 : 0) << "\n[containers]\n";
  return config.refresh();
}

bool OpenSession(const vq_test::HsmSim& sim, HSESSIONCTX* out) {
  AUTH_PWD_EX rec{};
  std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = sim.port();
  std::strncpy(rec.szUserId, kUser, sizeof(rec.szUserId) - 1);
  std::memcpy(rec.szPassword, kPassword, std::strlen(kPassword));
  return DOpenSession(out, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN) ==
         D_SUCCESS;
}

// count signatures through the table's SignHash slot; the number that failed.
int ProviderSign(NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table, NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key,
                 int count) {
  BYTE hash[32];
  std::memset(hash, 0x5A, sizeof(hash));
  BYTE sig[512];
  BCRYPT_PKCS1_PADDING_INFO info{u"SHA256"};
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    DWORD len = 0;
    hash[0] = static_cast<BYTE>(i);
    if (table->SignHash(prov, key, &info, hash, sizeof(hash), sig, sizeof(sig), &len, BCRYPT_PAD_PKCS1) != 0)
      ++failures;
  }
  return failures;
}

// count signatures each on a session and key of its own, closed for good after it.
int SessionPerSignature(const vq_test::HsmSim& sim, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    HSESSIONCTX session = nullptr;
    HKEYCTX key = nullptr;
    if (!OpenSession(sim, &session) || DGetUserKey(session, const_cast<char*>(kKeyName), 0, &key) != D_SUCCESS ||
        vq_bench::LibrarySign(key, 1, 1) != 0)
      ++failures;
    if (key != nullptr) DDestroyKey(&key, 0);
    if (session != nullptr) DCloseSession(&session, CLOSE_REMOVE_FROM_CACHE);
  }
  return failures;
}

void Print(const char* what, int threads, const Result& r) {
  std::printf("%-44s %7d %12.1f %12.1f %12.1f %s\n", what, threads, r.per_second, 1e6 / r.per_second * threads,
              r.cpu_us, r.failures ? "(failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 100;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  if (per_thread <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [signatures per thread] [threads]\n", argv[0]);
    return 2;
  }
  // The provider's configuration lives in a folder of this run.
  char dir[] = "/tmp/vq-ksp-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/user").c_str(), 1);
  ::setenv("HSM_MACHINE_CONFIG_DIR", (std::string(dir) + "/machine").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
  if (DInitialize(0) != D_SUCCESS) return 1;
  vq_test::HsmSim sim({.addr = BenchAddr("127.0.0.98"), .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})");
  if (!WriteConfig(sim, false)) {
    std::fprintf(stderr, "cannot write the provider's configuration\n");
    return 1;
  }
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
  NCRYPT_PROV_HANDLE prov = 0;
  NCRYPT_KEY_HANDLE key = 0;
  if (GetKeyStorageInterface(kProvName, &table, 0) != 0 || table->OpenProvider(&prov, kProvName, 0) != 0 ||
      table->CreatePersistedKey(prov, &key, u"RSA", u"bench_ksp", 0, 0) != 0 || table->FinalizeKey(prov, key, 0) != 0) {
    std::fprintf(stderr, "cannot open the provider or make its key\n");
    return 1;
  }

  std::printf("RSA-2048, PKCS#1 v1.5 over SHA-256; %d signatures per thread; us/sig is wall time per signature and "
              "thread; CPU is this process's user+system time per signature\n",
              per_thread);
  std::printf("%-44s %7s %12s %12s %12s\n", "path", "threads", "sig/s", "us/sig", "CPU us");
  for (int n : {1, threads}) {
    std::vector<HSESSIONCTX> sessions(static_cast<size_t>(n));
    std::vector<HKEYCTX> keys(static_cast<size_t>(n));
    bool opened = true;
    for (int t = 0; t < n; ++t)
      opened = opened && OpenSession(sim, &sessions[t]) &&
               DGetUserKey(sessions[t], const_cast<char*>(kKeyName), 0, &keys[t]) == D_SUCCESS;
    if (!opened) {
      std::fprintf(stderr, "cannot open a session and key\n");
      return 1;
    }
    Print("library, open session and key", n,
          Measure(n, per_thread, [&](int t, int count) { return vq_bench::LibrarySign(keys[t], count, 0); }));
    for (int t = 0; t < n; ++t) {
      DDestroyKey(&keys[t], 0);
      DCloseSession(&sessions[t], CLOSE_REMOVE_FROM_CACHE);
    }
    Print("library, session per signature", n,
          Measure(n, per_thread, [&](int, int count) { return SessionPerSignature(sim, count); }));
    for (bool short_lived : {false, true}) {
      if (!WriteConfig(sim, short_lived)) return 1;
      Print(short_lived ? "provider SignHash, short-lived sessions on" : "provider SignHash, short-lived sessions off",
            n, Measure(n, per_thread, [&](int, int count) { return ProviderSign(table, prov, key, count); }));
    }
  }
  table->DeleteKey(prov, key, 0);
  table->FreeProvider(prov);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
