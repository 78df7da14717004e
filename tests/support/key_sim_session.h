// SPDX-License-Identifier: Apache-2.0
// key_sim_session.h - a GoogleTest fixture for library tests of the key
// families against the simulated HSM: one simulator per test suite (each at
// its own loopback address), a clean object store and a fresh user session
// per test, and the simulator's control queries (objects, requests seen,
// per-family request logs). Header-only: it calls the library's exported
// functions, which the test binary links.
//
//   class MyTest : public vq_test::KeySimSession<MyTest> {
//    public:
//     static constexpr const char* kAddr = "127.0.17.2";
//   };
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "velkor.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace vq_test {

// Closes its handle (without removing the key) when it goes.
struct KeyHandle {
  HKEYCTX h = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() { DDestroyKey(&h, 0); }
};

template <class Derived>
class KeySimSession : public ::testing::Test {
 public:
  // 16 characters: "user/" and a 32-character name make the longest id (49).
  static constexpr const char* kUser = "xfer_user_sixtee";
  static constexpr const char* kPassword = "Xfer-Pass-0001";
  using json = nlohmann::json;

 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    sim_ = new HsmSim({.addr = Derived::kAddr});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    DFinalize();
  }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "clear"}}).value("ok", false));
    Control({{"cmd", "auth"}, {"op", "reset"}});
    Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPassword}});
    ASSERT_EQ(Open(&session_), D_SUCCESS);
    Mark();
  }
  void TearDown() override {
    if (session_ != nullptr) DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
  }

  static int Open(HSESSIONCTX* h) {
    return OpenPasswordSession(*sim_, kUser, kPassword, ENCRYPTED_CONN, h);
  }

  static json Control(const json& command) { return json::parse(sim_->Control(command.dump())); }

  // The objects the simulator holds for the test user.
  static std::vector<json> Store() {
    return Control({{"cmd", "keys"}, {"op", "list"}, {"user", kUser}}).value("objects", std::vector<json>{});
  }
  static json StoredObject(const std::string& name) {
    for (const auto& o : Store())
      if (o["name"] == name) return o;
    return json();
  }
  // Public forms of a stored key pair (SPKI), or the bytes of a secret key.
  static json KeyForms(const std::string& name) {
    return Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", kUser}, {"name", name}});
  }

  // Every request the simulator framed since the last Mark().
  static std::vector<json> Requests() {
    json records = json::parse(sim_->Records());
    std::vector<json> all;
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) all.push_back(q);
    return std::vector<json>(all.begin() + static_cast<long>(std::min(mark_, all.size())), all.end());
  }
  static void Mark() {
    json records = json::parse(sim_->Records());
    size_t n = 0;
    for (const auto& r : records["records"]) n += r["requests"].size();
    mark_ = n;
  }
  static size_t CountRequests(int code) {
    size_t n = 0;
    for (const auto& q : Requests()) n += q["code"] == code;
    return n;
  }
  static json LastRequest(int code) {
    json last;
    for (const auto& q : Requests())
      if (q["code"] == code) last = q;
    return last;
  }
  // The request log a simulator family keeps ("keyxfer", "svault", "pubkey").
  static std::vector<json> FamilyLog(const std::string& family, int code) {
    json a = Control({{"cmd", family}, {"op", "log"}, {"code", code}});
    return a.value("requests", std::vector<json>{});
  }
  static void ClearFamilyLog(const std::string& family) { Control({{"cmd", family}, {"op", "clear"}}); }

  int Generate(const char* name, int alg, DWORD attrs, KeyHandle* key) {
    return DGenerateKey(session_, const_cast<char*>(name), alg, attrs, key ? &key->h : nullptr);
  }
  // A key's blob in a vector; the size is asked first.
  int Export(HKEYCTX key, HKEYCTX kek, DWORD blob_type, std::vector<BYTE>& out) {
    DWORD len = 0;
    int rv = DExportKey(key, kek, blob_type, 0, nullptr, &len);
    if (rv != D_SUCCESS) return rv;
    out.assign(len, 0);
    rv = DExportKey(key, kek, blob_type, 0, out.data(), &len);
    if (rv == D_SUCCESS) out.resize(len);
    return rv;
  }

  static inline HsmSim* sim_ = nullptr;
  static inline size_t mark_ = 0;
  HSESSIONCTX session_ = nullptr;
};

}  // namespace vq_test
