// SPDX-License-Identifier: Apache-2.0
// p11_bench - the PKCS#11 module against simulated HSMs, next to the library
// calls it stands on, in the same run:
//  - searches of 1, 10, 100 and 1,000 matching objects (C_FindObjectsInit,
//    C_FindObjects, C_FindObjectsFinal beside DFindObjMetadataInit/Cont/End),
//    on one simulator;
//  - C_SignInit + C_Sign (P-256 over a ready SHA-256 digest with CKM_ECDSA;
//    RSA-2048 over a DigestInfo with CKM_RSA_PKCS) beside DSignHashedData,
//    C_GenerateRandom(32) beside DGetRandom, and C_GetAttributeValue (no HSM
//    traffic), on 1 thread and on N threads each with its own session,
//    against several simulators behind the library's load balancing (one
//    simulator process is the limit otherwise: Python runs about 1.5 cores).
// The module's figures are its exported functions, reached as an application
// reaches them (dlopen and C_GetFunctionList), the signatures without the
// reconnection probe (MIRVAX_PKCS11_AUTO_RECONNECT=0 unless the environment
// says otherwise); the library's signature is the call that gives the same
// output (an ECDSA signature as r || s). The objects and keys are made
// through the module's code linked in (its own copy of the module state, on
// the same client library).
// Operations per second and this process's CPU time per operation; the
// simulators run in their own processes, so the CPU column is the client's
// cost alone.
//
//   p11_bench [operations per thread, default 300] [threads, default 8] [simulators, default 4]
//
// P11_BENCH_CASES (a comma list of case names: find-1, find-10, find-100,
// find-1000, P-256, RSA-2048, random32, attributes, session-RSA) runs only
// those, as bench/p11_instructions.sh does. session-RSA prints the HSM
// requests of an RSA-2048 signature on a session of its own (C_OpenSession,
// C_SignInit, C_Sign, C_CloseSession), counted from the simulators' records.
// The module adds at most 10% client CPU over the library call, a 1,000-match
// search at most 50%, and N threads reach at least 6 times one thread's rate
// (4 times for local calls) when the HSMs are not the bottleneck; the last
// lines say whether this run met that.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "module_init.h"
#include "module_state.h"
#include "object/attr_map.h"
#include "object/key_objects.h"
#include "object/object_access.h"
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

using json = nlohmann::json;

// The module as loaded by an application.
CK_FUNCTION_LIST_PTR g_p11 = nullptr;

bool LoadModule() {
  void* module = dlopen(VORAXP11_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", VORAXP11_MODULE_FILE, dlerror());
    return false;
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  return get_list != nullptr && get_list(&g_p11) == CKR_OK;
}

// The loaded module's handle of the one private key of this type.
CK_OBJECT_HANDLE FindPrivateKey(CK_SESSION_HANDLE s, CK_KEY_TYPE type) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
  CK_OBJECT_HANDLE found[2] = {};
  CK_ULONG count = 0;
  if (g_p11->C_FindObjectsInit(s, t, 2) != CKR_OK) return 0;
  g_p11->C_FindObjects(s, found, 2, &count);
  g_p11->C_FindObjectsFinal(s);
  return count == 1 ? found[0] : 0;
}

bool Wanted(const char* name) {
  const char* env = std::getenv("P11_BENCH_CASES");
  if (env == nullptr || *env == '\0') return true;
  const std::string list = std::string(",") + env + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

__attribute__((noinline)) int ModuleSign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, bool rsa, int count) {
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
    if (g_p11->C_SignInit(s, &m, key) != CKR_OK || g_p11->C_Sign(s, data, data_len, sig, &len) != CKR_OK) ++failures;
  }
  return failures;
}

// Each RSA signature on a session of its own: C_OpenSession, C_SignInit,
// C_Sign, C_CloseSession, as an application that keeps no session does.
__attribute__((noinline)) int ModuleSessionSign(CK_OBJECT_HANDLE key, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    CK_SESSION_HANDLE s = 0;
    if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
      ++failures;
      continue;
    }
    failures += ModuleSign(s, key, true, 1);
    g_p11->C_CloseSession(s);
  }
  return failures;
}

size_t RequestsSeen(vq_test::HsmSim& sim) {
  json r = json::parse(sim.Records(), nullptr, false);
  size_t n = 0;
  if (r.is_object() && r.contains("records"))
    for (const auto& conn : r["records"])
      if (conn.contains("requests")) n += conn["requests"].size();
  return n;
}

void Print(const char* what, int threads, const Result& module, const Result& lib) {
  if (lib.per_second == 0) {
    std::printf("%-10s %7d %13.1f %15.2f %13s %15s %10s %s\n", what, threads, module.per_second, module.cpu_us, "-",
                "-", "-", module.failures ? "(failures!)" : "");
    return;
  }
  std::printf("%-10s %7d %13.1f %15.1f %13.1f %15.1f %+9.1f%% %s\n", what, threads, module.per_second, module.cpu_us,
              lib.per_second, lib.cpu_us, lib.cpu_us > 0 ? (module.cpu_us / lib.cpu_us - 1) * 100 : 0.0,
              module.failures || lib.failures ? "(failures!)" : "");
}

// (noinline: bench/p11_instructions.sh counts these functions by name.)
// Reads the attributes an application reads before using a key: class, key
// type, usage flags and id; nothing of it goes to the HSM.
__attribute__((noinline)) int ModuleAttributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    CK_OBJECT_CLASS cls = 0;
    CK_KEY_TYPE type = 0;
    CK_BBOOL sign = CK_FALSE, token = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)},
                        {CKA_SIGN, &sign, 1}, {CKA_TOKEN, &token, 1}};
    if (g_p11->C_GetAttributeValue(s, key, t, 4) != CKR_OK) ++failures;
  }
  return failures;
}

__attribute__((noinline)) int ModuleRandom(CK_SESSION_HANDLE s, int count) {
  CK_BYTE buf[32];
  int failures = 0;
  for (int i = 0; i < count; ++i) failures += g_p11->C_GenerateRandom(s, buf, 32) != CKR_OK;
  return failures;
}

__attribute__((noinline)) int LibraryRandom(HSESSIONCTX lib, int count) {
  BYTE buf[32];
  int failures = 0;
  for (int i = 0; i < count; ++i) failures += DGetRandom(lib, buf, 32) != D_SUCCESS;
  return failures;
}

// One whole search of the objects labelled label; the number found.
__attribute__((noinline)) CK_ULONG ModuleFind(CK_SESSION_HANDLE s, const std::string& label) {
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  if (g_p11->C_FindObjectsInit(s, t, 1) != CKR_OK) return 0;
  std::vector<CK_OBJECT_HANDLE> found(2048);
  CK_ULONG total = 0, got = 0;
  while (g_p11->C_FindObjects(s, found.data() + total, found.size() - total, &got) == CKR_OK && got != 0) total += got;
  g_p11->C_FindObjectsFinal(s);
  return total;
}

// The first search of a label, which makes the objects' handles (apart, so
// bench/p11_instructions.sh counts it on its own).
__attribute__((noinline)) CK_ULONG ModuleFindFirst(CK_SESSION_HANDLE s, const std::string& label) {
  return ModuleFind(s, label);
}

// The same search through the library: the records of every match.
__attribute__((noinline)) CK_ULONG LibraryFind(HSESSIONCTX lib, const std::string& label) {
  HOBJMETACTX params = nullptr;
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  if (DCreateObjMetadata(&params, 0) != 0 || vp11::P11Attributes2HSMObjMetadata(t, 1, params) != CKR_OK) return 0;
  HOBJMETASEARCHCTX search = nullptr;
  CK_ULONG total = 0;
  if (DFindObjMetadataInit(lib, params, &search, 0) == 0) {
    std::vector<HOBJMETACTX> batch(512, nullptr);
    for (;;) {
      DWORD got = 0;
      const int code = DFindObjMetadataCont(search, batch.data(), 512, &got, 0);
      for (DWORD i = 0; i < got; ++i) DDestroyObjMetadata(&batch[i], 0);
      total += got;
      if (code != 0 || got == 0) break;
    }
    DFindObjMetadataEnd(&search, 0);
  }
  DDestroyObjMetadata(&params, 0);
  return total;
}

// The keys the module made on the first simulator, made under the same names
// (and with the same metadata) on every other one, so a balanced session
// finds them wherever it lands.
bool Replicate(std::vector<std::unique_ptr<vq_test::HsmSim>>& sims, const std::vector<std::string>& names) {
  const json list = json::parse(sims[0]->Control(R"({"cmd": "keys", "op": "list", "user": "bench"})"), nullptr, false);
  if (!list.is_object() || !list.contains("objects")) return false;
  for (const std::string& name : names) {
    json object;
    for (const json& o : list["objects"])
      if (o.value("name", "") == name) object = o;
    if (object.is_null()) return false;
    const json meta = json::parse(
        sims[0]->Control(json{{"cmd", "meta"}, {"op", "get"}, {"user", "bench"}, {"name", name}}.dump()), nullptr,
        false);
    for (size_t i = 1; i < sims.size(); ++i) {
      if (!vq_test::HsmSim::IsOk(sims[i]->Control(json{{"cmd", "keys"}, {"op", "generate"}, {"owner", "bench"},
                                                        {"name", name}, {"alg", object["alg"]},
                                                        {"attrs", object["attrs"]}}.dump())))
        return false;
      if (meta.is_object() && meta.contains("doc") &&
          !vq_test::HsmSim::IsOk(sims[i]->Control(
              json{{"cmd", "meta"}, {"op", "set"}, {"user", "bench"}, {"name", name}, {"doc", meta["doc"]}}.dump())))
        return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 300;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int sim_count = argc > 3 ? std::atoi(argv[3]) : 4;
  if (per_thread <= 0 || threads <= 0 || sim_count <= 0 || sim_count > LB_MAX_SERVERS) {
    std::fprintf(stderr, "usage: %s [operations per thread] [threads] [simulators, 1 to 16]\n", argv[0]);
    return 2;
  }
  // The module's port is fixed; VQ_BENCH_ADDR picks the first simulator's
  // loopback address, the others follow it.
  const std::string first = vq_bench::BenchAddr("127.0.0.98");
  const std::string base = first.substr(0, first.rfind('.') + 1);
  const int last_octet = std::atoi(first.c_str() + first.rfind('.') + 1);
  std::vector<std::unique_ptr<vq_test::HsmSim>> sims;
  for (int i = 0; i < sim_count; ++i) {
    sims.push_back(std::make_unique<vq_test::HsmSim>(vq_test::HsmSimOptions{
        .addr = base + std::to_string((last_octet + i - 1) % 250 + 1), .port = 4433, .log_path = "/dev/null"}));
    if (!vq_bench::StartSim(*sims.back())) return 1;
    if (!vq_test::HsmSim::IsOk(sims.back()->Control(
            R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})"))) {
      std::fprintf(stderr, "simulator %d: cannot add the user\n", i);
      return 1;
    }
  }
  ::setenv("MIRVAX_PKCS11_USER", kUser, 1);
  ::setenv("MIRVAX_PKCS11_IP", sims[0]->addr().c_str(), 1);
  if (std::getenv("P11_BENCH_KEEP_LOG") == nullptr) ::unsetenv("MIRVAX_PKCS11_LOG_PATH");
  if (vp11::C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SESSION_HANDLE admin = 0;
  CK_RV rv = vp11::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &admin);
  if (rv == CKR_OK)
    rv = vp11::C_Login(admin, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin));
  if (rv != CKR_OK) {
    std::fprintf(stderr, "cannot log in: 0x%lx\n", rv);
    return 1;
  }
  // The loaded module reads its settings at its own C_Initialize.
  if (std::getenv("MIRVAX_PKCS11_AUTO_RECONNECT") == nullptr) ::setenv("MIRVAX_PKCS11_AUTO_RECONNECT", "0", 1);
  CK_SESSION_HANDLE app = 0;
  if (!LoadModule() || g_p11->C_Initialize(nullptr) != CKR_OK ||
      g_p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &app) != CKR_OK ||
      g_p11->C_Login(app, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin)) !=
          CKR_OK) {
    std::fprintf(stderr, "cannot initialise the loaded module\n");
    return 1;
  }
  std::printf("%d operations per thread; CPU is this process's user+system time per operation\n", per_thread);
  std::printf("%-10s %7s %13s %15s %13s %15s %10s\n", "operation", "threads", "module op/s", "module CPU us",
              "library op/s", "library CPU us", "CPU added");
  double worst_added = 0, worst_find = 0, worst_scaling = 1e9, worst_local_scaling = 1e9;

  // Searches, on the first simulator alone: 1 + 10 + 100 + 1,000 data
  // objects under four labels.
  std::vector<int> searches;
  for (int matches : {1, 10, 100, 1000})
    if (Wanted(("find-" + std::to_string(matches)).c_str())) searches.push_back(matches);
  if (!searches.empty()) {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    for (int matches : searches) {
      const std::string label = "p11-bench-find-" + std::to_string(matches);
      for (int i = 0; i < matches; ++i) {
        const std::string value = std::to_string(i);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        if (vp11::C_CreateObject(admin, t, 4, &h) != CKR_OK) {
          std::fprintf(stderr, "cannot create the objects to find\n");
          return 1;
        }
      }
    }
    CK_SESSION_HANDLE s = 0;
    HSESSIONCTX lib = nullptr;
    if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK || vp11::OpenUserSession(&lib) != 0)
      return 1;
    for (int matches : searches) {
      const std::string label = "p11-bench-find-" + std::to_string(matches);
      const int rounds = std::max(2, std::min(per_thread, 20000 / matches));
      // The first search makes the handles; the later rounds find them made.
      Result made = Measure(1, 1, [&](int, int) { return ModuleFindFirst(s, label) != static_cast<CK_ULONG>(matches); });
      Result module = Measure(1, rounds, [&](int, int count) {
        int failures = 0;
        for (int i = 0; i < count; ++i) failures += ModuleFind(s, label) != static_cast<CK_ULONG>(matches);
        return failures;
      });
      Result library = Measure(1, rounds, [&](int, int count) {
        int failures = 0;
        for (int i = 0; i < count; ++i) failures += LibraryFind(lib, label) != static_cast<CK_ULONG>(matches);
        return failures;
      });
      char what[32];
      std::snprintf(what, sizeof(what), "new %d", matches);
      Print(what, 1, made, library);
      std::snprintf(what, sizeof(what), "find %d", matches);
      Print(what, 1, module, library);
      if (matches == 1000 && library.cpu_us > 0)
        worst_find = std::max(made.cpu_us, module.cpu_us) / library.cpu_us - 1;
    }
    DCloseSession(&lib, 0);
    g_p11->C_CloseSession(s);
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
  if (!Replicate(sims, {rsa_name, ec_name})) {
    std::fprintf(stderr, "cannot copy the keys to every simulator\n");
    return 1;
  }
  // From here on every new session, the module's and the library's, takes
  // its server from the list round-robin.
  std::vector<HSM_ADDR> servers(sims.size());
  for (size_t i = 0; i < sims.size(); ++i) {
    servers[i] = HSM_ADDR{};
    std::snprintf(servers[i].szAddr, sizeof(servers[i].szAddr), "%s", sims[i]->addr().c_str());
    servers[i].nPort = sims[i]->port();
  }
  LOAD_BALANCE_LIST lb{servers.data(), static_cast<DWORD>(servers.size())};
  if (DSetLBList(LB_PARAM_LIST, &lb, 1, 0) != 0) {
    std::fprintf(stderr, "cannot set the load-balancing list\n");
    return 1;
  }

  const CK_OBJECT_HANDLE app_ec = FindPrivateKey(app, CKK_EC), app_rsa = FindPrivateKey(app, CKK_RSA);
  if (app_ec == 0 || app_rsa == 0) {
    std::fprintf(stderr, "the loaded module does not find the keys\n");
    return 1;
  }
  // HSM requests of a signature on a session of its own, from the
  // simulators' records (one warm-up first).
  if (Wanted("session-RSA")) {
    ModuleSessionSign(app_rsa, 1);
    // Counted before and after: a clear of the records would lose those of
    // the connections still open.
    size_t seen = 0;
    for (auto& sim : sims) seen -= RequestsSeen(*sim);
    const int failed = ModuleSessionSign(app_rsa, per_thread);
    for (auto& sim : sims) seen += RequestsSeen(*sim);
    std::printf("requests PKCS11_session_per_RSA-2048_signature %.2f%s\n", static_cast<double>(seen) / per_thread,
                failed != 0 ? " (failures!)" : "");
  }
  struct Case {
    const char* label;
    CK_OBJECT_HANDLE key;
    std::string name;
    int kind;  // 0 RSA, 1 EC, 2 random, 3 attributes
  } cases[] = {{"P-256", app_ec, ec_name, 1},
               {"RSA-2048", app_rsa, rsa_name, 0},
               {"random32", 0, "", 2},
               {"attributes", app_ec, "", 3}};
  for (const Case& c : cases) {
    if (!Wanted(c.label)) continue;
    const bool signs = c.kind == 0 || c.kind == 1;
    double one = 0;
    for (int n : {1, threads}) {
      std::vector<CK_SESSION_HANDLE> sessions(static_cast<size_t>(n));
      std::vector<HSESSIONCTX> libs(static_cast<size_t>(n));
      std::vector<HKEYCTX> keys(static_cast<size_t>(n));
      for (int t = 0; t < n; ++t) {
        if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &sessions[t]) != CKR_OK ||
            vp11::OpenUserSession(&libs[t]) != 0 ||
            (signs && DGetUserKey(libs[t], const_cast<char*>(c.name.c_str()), 0, &keys[t]) != 0)) {
          std::fprintf(stderr, "cannot open session %d\n", t);
          return 1;
        }
      }
      // One warm-up round each, so handles and connections are in place.
      for (int t = 0; t < n && signs; ++t) ModuleSign(sessions[t], c.key, c.kind == 0, 1);
      Result module = Measure(n, c.kind == 3 ? per_thread * 100 : per_thread, [&](int t, int count) {
        if (signs) return ModuleSign(sessions[t], c.key, c.kind == 0, count);
        if (c.kind == 3) return ModuleAttributes(sessions[t], c.key, count);
        return ModuleRandom(sessions[t], count);
      });
      Result lib;
      if (c.kind != 3) {
        lib = Measure(n, per_thread, [&](int t, int count) {
          // The module's ECDSA answer is r || s unless X9.62 signatures are asked for.
          const bool x962 = std::getenv("HSM_PKCS11_ECC_SIG_X9_62") != nullptr &&
                            std::atoi(std::getenv("HSM_PKCS11_ECC_SIG_X9_62")) == 1;
          if (signs) return vq_bench::LibrarySign(keys[t], count, 31, c.kind == 1 && !x962 ? SIGN_ECC_P11_FORMAT : 0);
          return LibraryRandom(libs[t], count);
        });
      }
      Print(c.label, n, module, lib);
      if (lib.cpu_us > 0 && module.cpu_us / lib.cpu_us - 1 > worst_added) worst_added = module.cpu_us / lib.cpu_us - 1;
      if (n == 1) {
        one = module.per_second;
      } else if (one > 0) {
        double& worst = c.kind == 3 ? worst_local_scaling : worst_scaling;
        if (module.per_second / one < worst) worst = module.per_second / one;
      }
      for (int t = 0; t < n; ++t) {
        if (keys[t] != nullptr) DDestroyKey(&keys[t], 0);
        DCloseSession(&libs[t], 0);
        g_p11->C_CloseSession(sessions[t]);
      }
    }
  }
  std::printf("module CPU added over the library, worst case: %.1f%% (target at most 10%%)\n", worst_added * 100);
  std::printf("1,000-match search, module CPU added over the library's: %.1f%% (target at most 50%%)\n",
              worst_find * 100);
  std::printf("module %d-thread rate over 1 thread on %d simulators, worst case: %.2fx (target at least 6x when the "
              "HSMs are not the bottleneck); local calls: %.2fx (target at least 4x)\n",
              threads, sim_count, worst_scaling < 1e9 ? worst_scaling : 0.0,
              worst_local_scaling < 1e9 ? worst_local_scaling : 0.0);
  g_p11->C_Finalize(nullptr);
  vp11::C_Finalize(nullptr);
  return 0;
}
