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
//   open-close-record, login-record
//                   the same with a shared refusal record of the user present
//                   (another password refused by another process)
//   first-open, later-open (and -record)
//                   C_OpenSession + C_CloseSession in a thread of its own,
//                   as the thread's first, or after one the thread made
//                   before
//
//   p11_ops_bench CASE [operations, default 20]
//
// VQ_BENCH_P11_MODULE names another build's module to count the same
// operations of (before and after a change, in one run).
//
// It runs one warm-up operation, then the operations in one function of
// the case's name (Ops<Case>, counted by callgrind in
// tests/support/instruction_count.py), and prints the HSM requests per
// operation from the simulator's records ("requests CASE n") and the
// operations that failed. Its simulator takes port 4433 (the module's), so
// it runs in a network namespace of its own (tests/isolated) or at
// VQ_BENCH_ADDR.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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
  const char* other = std::getenv("VQ_BENCH_P11_MODULE");
  const char* file = other != nullptr && other[0] != '\0' ? other : VORAXP11_MODULE_FILE;
  void* module = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", file, dlerror());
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

__attribute__((noinline)) int OpsThreadOpenClose(int count) { return OpsOpenClose(count); }

// Each operation in a thread of its own: its first open, or one after a
// first that is not counted.
int InThreads(bool later, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::thread worker([&] {
      if (later) failures += OpsOpenClose(1);
      failures += OpsThreadOpenClose(1);
    });
    worker.join();
  }
  return failures;
}

std::string HexOf(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// A private runtime folder; with a record, the user's shared refusal record
// in it names one refusal of another password (any digest but this one's).
bool MakeRuntimeFolder(const std::string& address, bool with_record, std::string* folder) {
  char name[] = "/tmp/p11-ops-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) return false;
  *folder = name;
  ::setenv("XDG_RUNTIME_DIR", name, 1);
  if (!with_record) return true;
  const std::string marks = *folder + "/velkor";
  if (::mkdir(marks.c_str(), 0700) != 0) return false;
  const std::string path = marks + "/p11-refused-" + HexOf(kUser) + "-" + HexOf(address);
  std::ofstream(path) << "1\nsalt 00112233445566778899aabbccddeeff\n" << std::string(64, 'a') << " 1\n";
  return ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  int count = 20;
  auto ends_with = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return which.size() > n && which.compare(which.size() - n, n, suffix) == 0;
  };
  const bool with_record = ends_with("-record");
  const bool with_folder = with_record || ends_with("-folder");
  const std::string base = with_folder ? which.substr(0, which.size() - 7) : which;
  const bool threads = base == "first-open" || base == "later-open";
  const bool known = base == "open-close" || base == "find-1" || base == "find-100" || base == "find-own-100" ||
                     base == "attributes" || base == "create-destroy" || base == "login" ||
                     threads;
  if (!known || (argc > 2 && !vq::ParseNumberAs<int>(argv[2], 1, 1000000, &count))) {
    std::fprintf(stderr,
                 "usage: %s open-close|find-1|find-100|find-own-100|attributes|create-destroy|login"
                 "|first-open|later-open, each also with -folder or -record [operations]\n",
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
  std::string runtime;
  if (with_folder && !MakeRuntimeFolder(sim.addr(), with_record, &runtime)) {
    std::fprintf(stderr, "cannot make the runtime folder\n");
    return 1;
  }
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_folder{with_folder ? runtime : std::string()};
  if (!LoadModule() || g_p11->C_Initialize(nullptr) != CKR_OK) {
    std::fprintf(stderr, "cannot initialise the module\n");
    return 1;
  }
  CK_SESSION_HANDLE keeper = 0;
  if (g_p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &keeper) != CKR_OK) return 1;
  int failures = 0;
  size_t requests = 0;
  const auto seen = [&] { return RequestsSeen(sim); };
  if (base == "login") {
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
    if (base == "find-own-100") {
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
    if (base == "find-1" || base == "find-100" || base == "attributes") {
      matches = base == "find-100" ? 100 : 1;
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
      if (base == "open-close") return OpsOpenClose(n);
      if (threads) return InThreads(base == "later-open", n);
      if (base == "create-destroy") return OpsCreateDestroy(s, n);
      if (base == "attributes") return OpsAttributes(s, object, n);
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
