// SPDX-License-Identifier: Apache-2.0
// cost_bench - the HSM requests each signing operation of the library and
// the key storage provider makes, counted from the simulator's own records
// (a warm-up first, then the operations alone), and, for callgrind, each
// operation in a function of its own (bench/cost_instructions.sh counts their
// instructions):
//  - FirstEcdsaSignature: the first ECDSA signature of the process (P-256,
//    on an open session and key);
//  - PowerSigns: DPowerSignHash with a P-256 key named in the call;
//  - SessionPerRsaSignature: a session and key opened and closed for good
//    around each RSA-2048 signature;
//  - ProviderSigns: RSA-2048 signatures through the key storage provider's
//    SignHash (its own session and key for each call).
// Prints one "requests <operation> <per operation>" line each. Not a test:
// tests/e2e/test_cost_targets.py holds its figures to their targets.
//
//   cost_bench [operations, default 20]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.h"
#include "common/config_bag.h"
#include "hsm_sim_fixture.h"
#include "ksp/ksp_ops.h"
#include "ksp/ksp_provider.h"
#include "velkor.h"
#include "vq_pwd_cipher.h"

namespace {

using json = nlohmann::json;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench-Pa55word";
constexpr const char16_t* kProvName = u"Velkor HSM Cryptographic Provider";

size_t RequestsSeen(vq_test::HsmSim& sim) {
  json r = json::parse(sim.Records(), nullptr, false);
  size_t n = 0;
  if (r.is_object() && r.contains("records"))
    for (const auto& conn : r["records"])
      if (conn.contains("requests")) n += conn["requests"].size();
  return n;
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

bool WriteProviderConfig(const vq_test::HsmSim& sim) {
  uint8_t key[vq::kPwdKeyLen];
  if (!vq::LoadPwdCipherKey(key)) return false;
  CConfigBag& config = CConfigBag::GetInstance(kCurrentUser);
  std::filesystem::create_directories(std::filesystem::path(config.path()).parent_path());
  std::ofstream(config.path()) << "[general]\nhost=" << sim.addr() << "\nport=" << sim.port() << "\nuser=" << kUser
                               << "\npassword=" << vq::cipher_usr_pwd(kPassword, key)
                               << "\nshort_lived_session=0\n[containers]\n";
  return config.refresh();
}

// (noinline: bench/cost_instructions.sh counts these functions by name.)
__attribute__((noinline)) int FirstEcdsaSignature(HKEYCTX key) { return vq_bench::LibrarySign(key, 1, 0); }

__attribute__((noinline)) int PowerSigns(HSESSIONCTX session, int count) {
  BYTE data[32];
  std::memset(data, 0x5A, sizeof(data));
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    data[0] = static_cast<BYTE>(i);
    DWORD len = 0;
    BYTE* sig = nullptr;
    if (DPowerSignHash(session, const_cast<char*>("cost_p256"), ALG_SHA2_256, sizeof(data), data, &len, &sig) !=
        D_SUCCESS)
      ++failures;
    DFree(sig);
  }
  return failures;
}

__attribute__((noinline)) int SessionPerRsaSignature(const vq_test::HsmSim& sim, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    HSESSIONCTX session = nullptr;
    HKEYCTX key = nullptr;
    if (!OpenSession(sim, &session) || DGetUserKey(session, const_cast<char*>("cost_rsa"), 0, &key) != D_SUCCESS ||
        vq_bench::LibrarySign(key, 1, 1) != 0)
      ++failures;
    if (key != nullptr) DDestroyKey(&key, 0);
    if (session != nullptr) DCloseSession(&session, CLOSE_REMOVE_FROM_CACHE);
  }
  return failures;
}

__attribute__((noinline)) int ProviderSigns(NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table, NCRYPT_PROV_HANDLE prov,
                                            NCRYPT_KEY_HANDLE key, int count) {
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

// Runs one warm-up and then count operations; prints the requests each of
// those made. False when any failed.
template <class Op>
bool Count(vq_test::HsmSim& sim, const char* name, int count, Op op) {
  if (op(1) != 0) {
    std::fprintf(stderr, "%s: the warm-up failed\n", name);
    return false;
  }
  // Counted before and after: a clear of the records would lose those of
  // the connections still open.
  const size_t before = RequestsSeen(sim);
  const int failed = op(count);
  const size_t seen = RequestsSeen(sim) - before;
  std::printf("requests %s %.2f\n", name, static_cast<double>(seen) / count);
  if (failed != 0) std::fprintf(stderr, "%s: %d of %d failed\n", name, failed, count);
  return failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [operations]\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/vq-cost-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/user").c_str(), 1);
  ::setenv("HSM_MACHINE_CONFIG_DIR", (std::string(dir) + "/machine").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
  int rc = 1;
  {
    vq_test::HsmSim sim({.addr = vq_bench::BenchAddr("127.0.0.97"), .log_path = "/dev/null"});
    if (DInitialize(0) != D_SUCCESS || !vq_bench::StartSim(sim)) return 1;
    sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})");
    for (const char* gen : {R"({"cmd": "keys", "op": "generate", "owner": "bench", "name": "cost_p256", "alg": 30})",
                            R"({"cmd": "keys", "op": "generate", "owner": "bench", "name": "cost_rsa", "alg": 6})"}) {
      if (!vq_test::HsmSim::IsOk(sim.Control(gen))) {
        std::fprintf(stderr, "cannot make the keys\n");
        return 1;
      }
    }
    HSESSIONCTX session = nullptr;
    HKEYCTX p256 = nullptr;
    if (!OpenSession(sim, &session) || DGetUserKey(session, const_cast<char*>("cost_p256"), 0, &p256) != D_SUCCESS) {
      std::fprintf(stderr, "cannot open a session and key\n");
      return 1;
    }
    bool ok = FirstEcdsaSignature(p256) == 0;
    ok = Count(sim, "DPowerSignHash_P-256", count, [&](int n) { return PowerSigns(session, n); }) && ok;
    ok = Count(sim, "session_per_RSA-2048_signature", count, [&](int n) { return SessionPerRsaSignature(sim, n); }) &&
         ok;
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (!WriteProviderConfig(sim) || GetKeyStorageInterface(kProvName, &table, 0) != 0 ||
        table->OpenProvider(&prov, kProvName, 0) != 0 ||
        table->CreatePersistedKey(prov, &key, u"RSA", u"cost_ksp", 0, 0) != 0 || table->FinalizeKey(prov, key, 0) != 0) {
      std::fprintf(stderr, "cannot open the provider or make its key\n");
      ok = false;
    } else {
      ok = Count(sim, "provider_SignHash_RSA-2048", count,
                 [&](int n) { return ProviderSigns(table, prov, key, n); }) &&
           ok;
      table->DeleteKey(prov, key, 0);
      table->FreeProvider(prov);
    }
    DDestroyKey(&p256, 0);
    DCloseSession(&session, CLOSE_REMOVE_FROM_CACHE);
    rc = ok ? 0 : 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
