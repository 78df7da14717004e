// SPDX-License-Identifier: Apache-2.0
// p11_ops_bench - the PKCS#11 module's own operations, one case a run, as an
// application calls them (the module loaded with dlopen, its functions
// through C_GetFunctionList), over a clear connection to one simulated HSM,
// so that what the client spends is the module's and the library's work:
//
//   open-close      C_OpenSession + C_CloseSession beside a logged-in session
//   find-1          C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal of a
//   find-100        label with 1 or 100 token data objects (handles made)
//   find-own-100    the same search of 100 token data objects this process
//                   made (their handles from the making on)
//   attributes      C_GetAttributeValue of CKA_CLASS, CKA_TOKEN, CKA_PRIVATE
//                   and CKA_LABEL of a data object (held in the module)
//   create-destroy  C_CreateObject + C_DestroyObject of a session data object
//   login           C_Login of the one open session (C_Logout between, apart)
//
//   p11_ops_bench CASE [operations, default 20]
//
// It runs one warm-up operation, then the operations in one function of
// the case's name (Ops<Case>, counted by callgrind in
// tests/support/instruction_count.py), and prints the HSM requests per
// operation from the simulator's records ("requests CASE n") and the
// operations that failed. Its simulator takes port 4433 (the module's), so
// it runs in a network namespace of its own (tests/isolated) or at
// VQ_BENCH_ADDR.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "hsm_sim_fixture.h"
#include "p11_types.h"
#include "vq_number.h"

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPin = "Bench-Pa55word";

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

size_t RequestsSeen(vq_test::HsmSim& sim) {
  const nlohmann::json r = nlohmann::json::parse(sim.Records(), nullptr, false);
  size_t n = 0;
  if (r.is_object() && r.contains("records"))
    for (const auto& conn : r["records"])
      if (conn.contains("requests")) n += conn["requests"].size();
  return n;
}

CK_RV Login(CK_SESSION_HANDLE s) {
  return g_p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin));
}

CK_RV CreateData(CK_SESSION_HANDLE s, bool token, const std::string& label, const std::string& value,
                 CK_OBJECT_HANDLE* made) {
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BBOOL on_token = token ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof(data_class)},
                      {CKA_TOKEN, &on_token, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                      {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
  return g_p11->C_CreateObject(s, t, 4, made);
}

// One whole search of a label; the number of objects found.
CK_ULONG Find(CK_SESSION_HANDLE s, const std::string& label) {
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  if (g_p11->C_FindObjectsInit(s, t, 1) != CKR_OK) return 0;
  CK_OBJECT_HANDLE found[128];
  CK_ULONG total = 0, got = 0;
  while (g_p11->C_FindObjects(s, found, 128, &got) == CKR_OK && got != 0) total += got;
  g_p11->C_FindObjectsFinal(s);
  return total;
}

// (noinline: tests/support/instruction_count.py counts these by name.)
__attribute__((noinline)) int OpsOpenClose(int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    CK_SESSION_HANDLE s = 0;
    if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) ++failures;
    if (g_p11->C_CloseSession(s) != CKR_OK) ++failures;
  }
  return failures;
}

__attribute__((noinline)) int OpsFind(CK_SESSION_HANDLE s, const std::string& label, CK_ULONG matches, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) failures += Find(s, label) != matches;
  return failures;
}

__attribute__((noinline)) int OpsAttributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    CK_OBJECT_CLASS cls = 0;
    CK_BBOOL token = CK_FALSE, is_private = CK_FALSE;
    char label[64];
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_TOKEN, &token, 1},
                        {CKA_PRIVATE, &is_private, 1},
                        {CKA_LABEL, label, sizeof(label)}};
    failures += g_p11->C_GetAttributeValue(s, object, t, 4) != CKR_OK;
  }
  return failures;
}

__attribute__((noinline)) int OpsCreateDestroy(CK_SESSION_HANDLE s, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    CK_OBJECT_HANDLE made = 0;
    if (CreateData(s, false, "p11-ops-session", "value", &made) != CKR_OK) {
      ++failures;
      continue;
    }
    failures += g_p11->C_DestroyObject(s, made) != CKR_OK;
  }
  return failures;
}

__attribute__((noinline)) CK_RV OpsLogin(CK_SESSION_HANDLE s) { return Login(s); }

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  int count = 20;
  const bool known = which == "open-close" || which == "find-1" || which == "find-100" || which == "find-own-100" ||
                     which == "attributes" || which == "create-destroy" || which == "login";
  if (!known || (argc > 2 && !vq::ParseNumberAs<int>(argv[2], 1, 1000000, &count))) {
    std::fprintf(stderr,
                 "usage: %s open-close|find-1|find-100|find-own-100|attributes|create-destroy|login [operations]\n",
                 argv[0]);
    return 2;
  }
  vq_test::HsmSim sim(vq_test::HsmSimOptions{
      .addr = vq_bench::BenchAddr("127.0.0.97"), .port = 4433, .tls = false, .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  if (!vq_test::HsmSim::IsOk(
          sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})"))) {
    std::fprintf(stderr, "cannot add the user\n");
    return 1;
  }
  // Only this run's settings: the module's, and the library's defaults.
  for (const char* name : {"MIRVAX_PKCS11_LOG_PATH", "HSM_LOG_DIR", "HSM_LOG_DEBUG", "MIRVAX_PKCS11_SPECIAL_PWD",
                           "MIRVAX_PKCS11_USER_PWD", "HSM_LOAD_BALANCE_LIST"})
    ::unsetenv(name);
  ::setenv("MIRVAX_PKCS11_USER", kUser, 1);
  ::setenv("MIRVAX_PKCS11_IP", sim.addr().c_str(), 1);
  ::setenv("MIRVAX_PKCS11_ENCRYPTED", "0", 1);
  if (!LoadModule() || g_p11->C_Initialize(nullptr) != CKR_OK) {
    std::fprintf(stderr, "cannot initialise the module\n");
    return 1;
  }
  CK_SESSION_HANDLE keeper = 0;
  if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &keeper) != CKR_OK) return 1;
  int failures = 0;
  size_t requests = 0;
  const auto seen = [&] { return RequestsSeen(sim); };
  if (which == "login") {
    // The one open session is logged in and out; only C_Login is counted.
    if (Login(keeper) != CKR_OK || g_p11->C_Logout(keeper) != CKR_OK) return 1;
    for (int i = 0; i < count; ++i) {
      const size_t before = seen();
      failures += OpsLogin(keeper) != CKR_OK;
      requests += seen() - before;
      failures += g_p11->C_Logout(keeper) != CKR_OK;
    }
  } else {
    if (Login(keeper) != CKR_OK) {
      std::fprintf(stderr, "cannot log in\n");
      return 1;
    }
    CK_SESSION_HANDLE s = keeper;
    std::string label;
    CK_ULONG matches = 0;
    CK_OBJECT_HANDLE object = 0;
    if (which == "find-own-100") {
      // Token objects this process made: found by another session.
      matches = 100;
      label = "p11-ops-" + which;
      for (CK_ULONG i = 0; i < matches; ++i)
        if (CreateData(keeper, true, label, std::to_string(i), &object) != CKR_OK) {
          std::fprintf(stderr, "cannot create the objects to find\n");
          return 1;
        }
      if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK || Find(s, label) != matches)
        return 1;
    }
    if (which == "find-1" || which == "find-100" || which == "attributes") {
      matches = which == "find-100" ? 100 : 1;
      label = "p11-ops-" + which;
      for (CK_ULONG i = 0; i < matches; ++i)
        if (CreateData(keeper, true, label, std::to_string(i), &object) != CKR_OK) {
          std::fprintf(stderr, "cannot create the objects to find\n");
          return 1;
        }
      // The module starts again, as an application finds objects another
      // program made: the first search makes the handles.
      if (g_p11->C_Finalize(nullptr) != CKR_OK || g_p11->C_Initialize(nullptr) != CKR_OK ||
          g_p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &keeper) != CKR_OK ||
          Login(keeper) != CKR_OK || g_p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 1;
      CK_ATTRIBUTE by_label[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
      CK_ULONG got = 0;
      if (g_p11->C_FindObjectsInit(s, by_label, 1) != CKR_OK || g_p11->C_FindObjects(s, &object, 1, &got) != CKR_OK ||
          g_p11->C_FindObjectsFinal(s) != CKR_OK || got != 1 || Find(s, label) != matches)
        return 1;
    }
    const auto run = [&](int n) {
      if (which == "open-close") return OpsOpenClose(n);
      if (which == "create-destroy") return OpsCreateDestroy(s, n);
      if (which == "attributes") return OpsAttributes(s, object, n);
      return OpsFind(s, label, matches, n);
    };
    failures += run(1);  // the warm-up
    const size_t before = seen();
    failures += run(count);
    requests = seen() - before;
  }
  std::printf("requests %s %.2f\n", which.c_str(), static_cast<double>(requests) / count);
  std::printf("failures %d\n", failures);
  g_p11->C_Finalize(nullptr);
  return failures == 0 ? 0 : 1;
}
