// SPDX-License-Identifier: Apache-2.0
// meta_sim_test_support.h - fixture of the end-to-end tests of object
// metadata and PKCS#12: a simulated HSM per suite, a logged-in session per
// test, the simulator's request records and object documents, and owners of
// metadata contexts and searches.
#ifndef VQ_P11META_META_SIM_TEST_SUPPORT_H
#define VQ_P11META_META_SIM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "velkor.h"
#include "vq_aap.h"

// Gives each suite its own simulator and each test an emptied key store, one fresh user and a
// logged-in session. The library is started before the simulator and finalized after it is
// deleted; between those, SetUp clears the simulator, logs in and calls Mark last, so Requests and
// RequestsOf show only what the test itself caused. Control, Script and Records exchange JSON text
// with the simulator, while the D* calls go through session_. Meta and Search release their
// handles on leaving scope, which lets a failed assertion return early.
extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace meta_e2e {

using nlohmann::json;
using vq_test::HsmSim;

constexpr const char* kUser = "meta_user";
constexpr const char* kPassword = "Meta-Pass-0001";

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}
// Pads with zero bytes or cuts to exactly width: Field("ab", 4) gives 61 62 00 00, and a name of
// width or more bytes gets no terminator.
inline std::string Field(const std::string& name, size_t width) {
  std::string f(width, '\0');
  std::memcpy(f.data(), name.data(), std::min(name.size(), width));
  return f;
}
// Reads whole pairs only, so "abc" gives the single byte ab; a pair that starts with no hex digit
// makes std::stoi throw.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Owns one metadata context.
struct Meta {
  HOBJMETACTX h = nullptr;
  Meta() = default;
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;
  ~Meta() { DDestroyObjMetadata(&h, 0); }
  std::string Json() const {
    DWORD len = 0;
    if (DGetObjMetadataJson(h, nullptr, &len, 0) != D_SUCCESS) return "<error>";
    std::string s(len, '\0');
    DGetObjMetadataJson(h, s.data(), &len, 0);
    return s;
  }
  std::string Str(DWORD id) const {
    DWORD len = 0;
    if (DGetObjMetadata(h, id, nullptr, &len, 0) != D_SUCCESS) return "<missing>";
    std::string s(len, '\0');
    if (DGetObjMetadata(h, id, s.data(), &len, 0) != D_SUCCESS) return "<missing>";
    return s;
  }
  VQ_ULONG Ulong(DWORD id) const {
    // The call's result is not checked, so this preset is the answer when nothing is written; a
    // zero could pass for a real attribute.
    VQ_ULONG v = 0xFFFFFFFF;
    DWORD len = sizeof(v);
    DGetObjMetadata(h, id, &v, &len, 0);
    return v;
  }
};

// Owns one search; ends it when the test did not.
struct Search {
  HOBJMETASEARCHCTX h = nullptr;
  ~Search() { DFindObjMetadataEnd(&h, 0); }
};

inline constexpr DWORD kClass = 2, kKeyType = 1, kLabel = 27, kId = 28, kHsmObjId = 506, kHsmObjLen = 505;

// Each suite derives with its own address: struct X : MetaSimTest<X> { static const char* Addr() ...}.
template <class Suite>
class MetaSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    sim_ = new HsmSim({.addr = Suite::Addr()});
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
    ASSERT_EQ(vq_test::OpenPasswordSession(*sim_, kUser, kPassword, ENCRYPTED_CONN, &session_), D_SUCCESS);
    Mark();
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so the session may still be
    // null here.
    if (session_ != nullptr) DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
  }

  static json Control(const json& command) { return json::parse(sim_->Control(command.dump())); }

  static std::vector<json> AllRequests() {
    json records = json::parse(sim_->Records());
    std::vector<json> out;
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) out.push_back(q);
    return out;
  }
  static std::vector<json> Requests() {
    std::vector<json> all = AllRequests();
    // The clamp keeps the iterator inside the vector: with a mark of 5 and only 3 records left the
    // result is empty.
    return std::vector<json>(all.begin() + std::min(mark_, all.size()), all.end());
  }
  static void Mark() { mark_ = AllRequests().size(); }
  static std::vector<json> RequestsOf(int code) {
    std::vector<json> out;
    for (const auto& q : Requests())
      if (q["code"] == code) out.push_back(q);
    return out;
  }

  void Generate(const std::string& name, int alg, DWORD attrs = 0) {
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(session_, const_cast<char*>(name.c_str()), alg, attrs, &key), D_SUCCESS) << name;
    DDestroyKey(&key, 0);
  }
  // Replaces an object's document in the simulator with exactly this text.
  static void StoreDocText(const std::string& name, const std::string& text) {
    json a = Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", name}, {"doc_text", text}});
    ASSERT_TRUE(a.value("ok", false)) << a.dump();
  }
  static json StoredDoc(const std::string& name) {
    return Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", name}})["doc"];
  }
  // Scripts the reply to the next request 55.
  static void ScriptSearchReply(const std::string& raw) {
    ASSERT_TRUE(sim_->Script(json({{"kind", "raw"}, {"for_code", VQ_REQ_FIND_P11}, {"hex", Hex(raw)}}).dump()));
  }
  static std::string Msg(const std::string& payload, DWORD id = 0) {
    // The header is the id, then the payload size, in host byte order; the fixed 8 bytes below
    // rely on a 4-byte DWORD. Msg("abc", 7) is 11 bytes long.
    DWORD hdr[2] = {id, static_cast<DWORD>(payload.size())};
    return std::string(reinterpret_cast<const char*>(hdr), 8) + payload;
  }
  // Keeps the four zero id bytes and replaces the length with ff ff ff 7f, which is 0x7fffffff in
  // little-endian order.
  static std::string EndMark() { return Msg("", 0).substr(0, 4) + std::string("\xff\xff\xff\x7f", 4); }

  // Names of the documents one Cont call hands out (their HSM_OBJ_ID).
  std::vector<std::string> Cont(HOBJMETASEARCHCTX search, DWORD max, int* rv) {
    // The extra slot gives data() a real element to point at even when max is 0.
    std::vector<HOBJMETACTX> out(max + 1, nullptr);
    // A non-zero start makes the check for 0 below prove that a failing call reset the count
    // itself.
    DWORD count = 12345;
    *rv = DFindObjMetadataCont(search, out.data(), max, &count, 0);
    std::vector<std::string> names;
    if (*rv != D_SUCCESS) {
      EXPECT_EQ(count, 0u);
      for (auto h : out) EXPECT_EQ(h, nullptr);
      return names;
    }
    EXPECT_LE(count, max);
    for (DWORD i = 0; i < count; ++i) {
      Meta m;
      // Meta takes the handle over, so each one is destroyed at the end of its turn, after its
      // name was copied.
      m.h = out[i];
      names.push_back(m.Str(kHsmObjId));
    }
    return names;
  }

  // The session still answers in step.
  void ExpectSessionInStep(const std::string& name) {
    Meta m;
    ASSERT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, const_cast<char*>(name.c_str()), nullptr, &m.h, 0),
              D_SUCCESS);
    EXPECT_EQ(m.Str(kHsmObjId), name);
  }

  static HsmSim* sim_;
  static size_t mark_;
  HSESSIONCTX session_ = nullptr;
};

// Each Suite argument gets its own sim_ and mark_, so suites in one binary do not see each other's
// simulator or mark.
template <class Suite>
HsmSim* MetaSimTest<Suite>::sim_ = nullptr;
template <class Suite>
size_t MetaSimTest<Suite>::mark_ = 0;

}  // namespace meta_e2e

#endif  // VQ_P11META_META_SIM_TEST_SUPPORT_H
