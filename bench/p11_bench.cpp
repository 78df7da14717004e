// SPDX-License-Identifier: Apache-2.0
// p11_bench - the PKCS#11 module's signing and random numbers against the
// simulated HSM: C_SignInit + C_Sign (P-256 over a ready SHA-256 digest
// with CKM_ECDSA; RSA-2048 over a DigestInfo with CKM_RSA_PKCS) and
// C_GenerateRandom(32), on 1 thread and on N threads each with its own
// session, next to the library calls they stand on (DSignHashedData,
// DGetRandom) in the same run. Operations per second and this process's CPU
// time per operation; the simulator runs in its own process, so the CPU
// column is the client's cost alone.
//
//   p11_bench [operations per thread, default 300] [threads, default 8]
//
// The module adds at most 10% client CPU over the library call, and N
// threads reach at least 6 times one thread's rate when the HSM is not the
// bottleneck; the last lines say whether this run met that.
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
#include "module_init.h"
#include "module_state.h"
#include "object/key_objects.h"
#include "operation/random.h"
#include "operation/sign_verify.h"
#include "session/handle_table.h"
#include "session/login.h"
#include "session/session.h"
#include "velkor.h"

namespace {

using vq_bench::Measure;
using vq_bench::Result;

constexpr const char* kUser = "bench";
constexpr const char* kPin = "Bench-Pa55word";

// SHA-256 DigestInfo prefix: RSA-2048 signs it with the digest through CKM_RSA_PKCS.
constexpr unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

int ModuleSign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, bool rsa, int count) {
  CK_BYTE data[64];
  CK_ULONG data_len = 32;
  if (rsa) {
    std::memcpy(data, kSha256Info, sizeof(kSha256Info));
    data_len = sizeof(kSha256Info) + 32;
  }
  CK_BYTE sig[512];
  CK_MECHANISM m{rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::memset(data + data_len - 32, 0x5A, 32);
    data[data_len - 1] = static_cast<CK_BYTE>(i);
    CK_ULONG len = sizeof(sig);
    if (vp11::C_SignInit(s, &m, key) != CKR_OK || vp11::C_Sign(s, data, data_len, sig, &len) != CKR_OK) ++failures;
  }
  return failures;
}

void Print(const char* what, int threads, const Result& module, const Result& lib) {
  std::printf("%-10s %7d %13.1f %15.1f %13.1f %15.1f %+9.1f%% %s\n", what, threads, module.per_second, module.cpu_us,
              lib.per_second, lib.cpu_us, lib.cpu_us > 0 ? (module.cpu_us / lib.cpu_us - 1) * 100 : 0.0,
              module.failures || lib.failures ? "(failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 300;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  if (per_thread <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [operations per thread] [threads]\n", argv[0]);
    return 2;
  }
  // The module's port is fixed; VQ_BENCH_ADDR picks the loopback address.
  vq_test::HsmSim sim({.addr = vq_bench::BenchAddr("127.0.0.98"), .port = 4433,
                       .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  std::fprintf(stderr, "%s\n", sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})").c_str());
  ::setenv("MIRVAX_PKCS11_USER", kUser, 1);
  ::setenv("MIRVAX_PKCS11_IP", sim.addr().c_str(), 1);
  if (!std::getenv("KEEPLOG")) ::unsetenv("MIRVAX_PKCS11_LOG_PATH");
  if (vp11::C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SESSION_HANDLE admin = 0;
  CK_RV rv = vp11::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &admin);
  if (rv == CKR_OK)
    rv = vp11::C_Login(admin, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin));
  if (rv != CKR_OK) {
    std::fprintf(stderr, "cannot log in: 0x%lx\n", rv);
    return 1;
  }
  // Keys made through the module; the library opens the same objects by name.
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE rsa_pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                            {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
  CK_ATTRIBUTE ec_pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof(p256)}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
  CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE rsa_pub_h = 0, rsa_priv = 0, ec_pub_h = 0, ec_priv = 0;
  if (vp11::C_GenerateKeyPair(admin, &rsa_gen, rsa_pub, 3, priv, 2, &rsa_pub_h, &rsa_priv) != CKR_OK ||
      vp11::C_GenerateKeyPair(admin, &ec_gen, ec_pub, 2, priv, 2, &ec_pub_h, &ec_priv) != CKR_OK) {
    std::fprintf(stderr, "cannot generate the keys\n");
    return 1;
  }
  const std::string rsa_name = vp11::HM_GetHSMObjId(rsa_priv), ec_name = vp11::HM_GetHSMObjId(ec_priv);

  std::printf("%d operations per thread; CPU is this process's user+system time per operation\n", per_thread);
  std::printf("%-10s %7s %13s %15s %13s %15s %10s\n", "operation", "threads", "module op/s", "module CPU us",
              "library op/s", "library CPU us", "CPU added");
  struct Case {
    const char* label;
    CK_OBJECT_HANDLE key;
    std::string name;
    int kind;  // 0 RSA, 1 EC, 2 random
  } cases[] = {{"P-256", ec_priv, ec_name, 1}, {"RSA-2048", rsa_priv, rsa_name, 0}, {"random32", 0, "", 2}};
  double worst_added = 0, worst_scaling = 1e9;
  for (const Case& c : cases) {
    double one = 0;
    for (int n : {1, threads}) {
      std::vector<CK_SESSION_HANDLE> sessions(static_cast<size_t>(n));
      std::vector<HSESSIONCTX> libs(static_cast<size_t>(n));
      std::vector<HKEYCTX> keys(static_cast<size_t>(n));
      for (int t = 0; t < n; ++t) {
        if (vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &sessions[t]) != CKR_OK ||
            vp11::OpenUserSession(&libs[t]) != 0 ||
            (c.kind != 2 && DGetUserKey(libs[t], const_cast<char*>(c.name.c_str()), 0, &keys[t]) != 0)) {
          std::fprintf(stderr, "cannot open session %d\n", t);
          return 1;
        }
      }
      // One warm-up round each, so handles and connections are in place.
      if (c.kind != 2) ModuleSign(sessions[0], c.key, c.kind == 0, 1);
      Result module = Measure(n, per_thread, [&](int t, int count) {
        if (c.kind != 2) return ModuleSign(sessions[t], c.key, c.kind == 0, count);
        CK_BYTE buf[32];
        int failures = 0;
        for (int i = 0; i < count; ++i) failures += vp11::C_GenerateRandom(sessions[t], buf, 32) != CKR_OK;
        return failures;
      });
      Result lib = Measure(n, per_thread, [&](int t, int count) {
        if (c.kind != 2) return vq_bench::LibrarySign(keys[t], count, 31);
        BYTE buf[32];
        int failures = 0;
        for (int i = 0; i < count; ++i) failures += DGetRandom(libs[t], buf, 32) != D_SUCCESS;
        return failures;
      });
      Print(c.label, n, module, lib);
      if (lib.cpu_us > 0 && module.cpu_us / lib.cpu_us - 1 > worst_added) worst_added = module.cpu_us / lib.cpu_us - 1;
      if (n == 1) one = module.per_second;
      else if (one > 0 && module.per_second / one < worst_scaling) worst_scaling = module.per_second / one;
      for (int t = 0; t < n; ++t) {
        if (keys[t] != nullptr) DDestroyKey(&keys[t], 0);
        DCloseSession(&libs[t], 0);
        vp11::C_CloseSession(sessions[t]);
      }
    }
  }
  std::printf("module CPU added over the library, worst case: %.1f%% (target at most 10%%)\n", worst_added * 100);
  std::printf("module %d-thread rate over 1 thread, worst case: %.2fx (target at least 6x when the HSM is not the "
              "bottleneck)\n",
              threads, worst_scaling);
  vp11::C_Finalize(nullptr);
  return 0;
}
