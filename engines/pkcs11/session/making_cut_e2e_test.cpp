// SPDX-License-Identifier: Apache-2.0
// Connections cut at random moments while the HSM holds a making request,
// for every call that makes objects, with automatic reconnection on and
// off, on one thread and on several at once. The HSM carries the request
// out after the cut (or had carried it out before, its answer lost), so the
// module cannot know whether the object exists; other threads meet the same
// cut wherever their own calls are. Every run ends, within the module's
// watch of such requests, with the HSM holding exactly the objects the
// callers were handed, as the simulator's own state shows them.
//
// The moments come from a generator with a fixed seed, printed when a run
// fails; VQ_CUT_SEED sets another seed, VQ_CUT_RUNS the runs of each
// combination.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p11_module_sim.h"
#include "p11_rv_240.h"
#include "vq_number.h"

namespace vp11 {
namespace making_cut {
namespace {

using Bytes = std::vector<CK_BYTE>;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The module's watch, shortened for these runs (its length is the module's
// 30 seconds otherwise): every moment below falls well inside it.
constexpr auto kWatch = std::chrono::milliseconds(4000);
// Requests that make an object in the simulator's store: key generation,
// key import, blob writes, ECDH derivation, unwrapping under a KEK.
const std::set<int> kMakingCodes = {2, 19, 25, 40004, 42, 46};
constexpr uint32_t kDefaultSeed = 117;
constexpr int kDefaultRuns = 2;
constexpr int kThreads = 4;
// Calls a thread of a run of several makes at most, one after the other,
// until the cut is over.
constexpr int kCallsPerThread = 6;

CK_BBOOL kTrue = CK_TRUE;
CK_MECHANISM kEcb{CKM_AES_ECB, nullptr, 0};
CK_BYTE kBlock[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// What the calls work on, made once per run.
struct Shared {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_OBJECT_HANDLE ec = 0, kek = 0, data = 0;
  Bytes wrapped;     // a key wrapped under kek
  Bytes peer_point;  // an outside P-256 public point
};

// A making call with its own label on every object it makes; made: the
// handles it handed out.
using MakeFn = std::function<CK_RV(const Shared&, CK_SESSION_HANDLE, std::string&, std::vector<CK_OBJECT_HANDLE>*)>;

struct MakingCall {
  const char* name;
  MakeFn make;
};

CK_ATTRIBUTE Label(std::string& label) { return {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())}; }

CK_RV Derive(const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made,
             CK_ULONG kdf) {
  CK_ECDH1_DERIVE_PARAMS p{kdf, 0, nullptr, static_cast<CK_ULONG>(c.peer_point.size()),
                           const_cast<CK_BYTE*>(c.peer_point.data())};
  CK_MECHANISM m{CKM_ECDH1_DERIVE, &p, sizeof(p)};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_ULONG len = 32;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)},
                      {CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_TOKEN, &kTrue, 1}, Label(label)};
  CK_OBJECT_HANDLE out = 0;
  const CK_RV rv = c.f->C_DeriveKey(h, &m, c.ec, t, 5, &out);
  if (rv == CKR_OK) made->push_back(out);
  return rv;
}

const std::vector<MakingCall>& Calls() {
  static const std::vector<MakingCall> calls = {
      {"C_GenerateKeyPair",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         CK_ULONG bits = 2048;
         CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                              {CKA_VERIFY, &kTrue, 1}, Label(label)};
         CK_ATTRIBUTE st[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}, Label(label)};
         CK_OBJECT_HANDLE pub = 0, priv = 0;
         const CK_RV rv = c.f->C_GenerateKeyPair(h, &m, pt, 4, st, 3, &pub, &priv);
         if (rv == CKR_OK) made->insert(made->end(), {pub, priv});
         return rv;
       }},
      {"C_GenerateKey",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
         CK_ULONG len = 16;
         CK_ATTRIBUTE t[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_VALUE_LEN, &len, sizeof(len)}, Label(label)};
         CK_OBJECT_HANDLE out = 0;
         const CK_RV rv = c.f->C_GenerateKey(h, &m, t, 3, &out);
         if (rv == CKR_OK) made->push_back(out);
         return rv;
       }},
      {"C_CreateObject",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         CK_OBJECT_CLASS cls = CKO_DATA;
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1},
                             {CKA_VALUE, kBlock, sizeof(kBlock)}, Label(label)};
         CK_OBJECT_HANDLE out = 0;
         const CK_RV rv = c.f->C_CreateObject(h, t, 5, &out);
         if (rv == CKR_OK) made->push_back(out);
         return rv;
       }},
      {"C_CopyObject",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         CK_ATTRIBUTE t[] = {Label(label)};
         CK_OBJECT_HANDLE out = 0;
         const CK_RV rv = c.f->C_CopyObject(h, c.data, t, 1, &out);
         if (rv == CKR_OK) made->push_back(out);
         return rv;
       }},
      {"C_UnwrapKey",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
         CK_KEY_TYPE type = CKK_AES;
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)},
                             {CKA_TOKEN, &kTrue, 1}, Label(label)};
         CK_OBJECT_HANDLE out = 0;
         const CK_RV rv = c.f->C_UnwrapKey(h, &kEcb, c.kek, const_cast<CK_BYTE*>(c.wrapped.data()),
                                           static_cast<CK_ULONG>(c.wrapped.size()), t, 4, &out);
         if (rv == CKR_OK) made->push_back(out);
         return rv;
       }},
      {"C_DeriveKey",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         return Derive(c, h, label, made, CKD_NULL);
       }},
      {"C_DeriveKey_X963",
       [](const Shared& c, CK_SESSION_HANDLE h, std::string& label, std::vector<CK_OBJECT_HANDLE>* made) {
         return Derive(c, h, label, made, CKD_SHA256_KDF);
       }},
  };
  return calls;
}

const MakingCall& CallNamed(const std::string& name) {
  for (const MakingCall& c : Calls())
    if (name == c.name) return c;
  throw std::runtime_error("no call " + name);
}

uint32_t Seed() {
  const char* text = getenv("VQ_CUT_SEED");
  uint32_t seed = kDefaultSeed;
  if (text != nullptr && !vq::ParseNumberAs<uint32_t>(text, 0, UINT32_MAX, &seed)) seed = kDefaultSeed;
  return seed;
}

int Runs() {
  const char* text = getenv("VQ_CUT_RUNS");
  int runs = kDefaultRuns;
  if (text != nullptr && !vq::ParseNumberAs<int>(text, 1, 1000, &runs)) runs = kDefaultRuns;
  return runs;
}

// One call's answer on one thread.
struct Made {
  std::string label;
  CK_RV rv = CKR_OK;
  std::vector<CK_OBJECT_HANDLE> handles;
};

class MakingCutBase : public vq_test::P11ModuleSimTest {
 protected:
  MakingCutBase() : P11ModuleSimTest("127.0.39.") {}

  void SetUp() override {
    P11ModuleSimTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::C_GetFunctionList(&c_.f), CKR_OK);
    DCloseSession(&lib_, CLOSE_REMOVE_FROM_CACHE);
    lib_ = nullptr;
    SetLateReplyWatchForTest(kWatch);
    EVP_PKEY* peer = EVP_EC_gen("P-256");
    ASSERT_NE(peer, nullptr);
    c_.peer_point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(peer, "encoded-pub-key", c_.peer_point.data(), c_.peer_point.size(), &len);
    c_.peer_point.resize(len);
    EVP_PKEY_free(peer);
  }

  void TearDown() override {
    SetLateReplyWatchForTest(kLateReplyWatch);
    P11ModuleSimTest::TearDown();
  }

  // A fresh module: initialised, n sessions, logged in.
  void Start(bool reconnect, int n) {
    setenv("MIRVAX_PKCS11_AUTO_RECONNECT", reconnect ? "1" : "0", 1);
    c_.f->C_Finalize(nullptr);
    ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
    sessions_.assign(n, 0);
    for (CK_SESSION_HANDLE& h : sessions_)
      ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    const CK_RV rv = c_.f->C_Login(sessions_[0], CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                                   static_cast<CK_ULONG>(strlen(kPin)));
    ASSERT_EQ(rv, CKR_OK);
  }

  // The objects the calls use, made with the HSM answering.
  void MakeShared() {
    const CK_SESSION_HANDLE h = sessions_[0];
    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_EC_PARAMS, kP256, sizeof(kP256)}};
    CK_ATTRIBUTE st[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_DERIVE, &kTrue, 1}};
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(c_.f->C_GenerateKeyPair(h, &ec_gen, pt, 2, st, 2, &pub, &c_.ec), CKR_OK);
    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG len = 16;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_EXTRACTABLE, &yes, 1},
                         {CKA_SENSITIVE, &no, 1}};
    CK_OBJECT_HANDLE wrapped_key = 0;
    ASSERT_EQ(c_.f->C_GenerateKey(h, &aes_gen, kt, 2, &c_.kek), CKR_OK);
    ASSERT_EQ(c_.f->C_GenerateKey(h, &aes_gen, kt, 4, &wrapped_key), CKR_OK);
    CK_BYTE out[64];
    CK_ULONG n = sizeof(out);
    ASSERT_EQ(c_.f->C_WrapKey(h, &kEcb, c_.kek, wrapped_key, out, &n), CKR_OK);
    c_.wrapped.assign(out, out + n);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE dt[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1},
                         {CKA_VALUE, kBlock, sizeof(kBlock)}};
    ASSERT_EQ(c_.f->C_CreateObject(h, dt, 4, &c_.data), CKR_OK);
  }

  // The user's objects as the simulator's state holds them, by name.
  std::set<std::string> StateObjects() {
    const json answer = json::parse(sim_->Control(R"({"cmd": "state"})"));
    std::set<std::string> names;
    const std::string prefix = std::string(kUser) + "/";
    for (const auto& [key, value] : answer["state"]["objects"].items())
      if (key.rfind(prefix, 0) == 0) names.insert(key.substr(prefix.size()));
    return names;
  }

  std::string LabelOf(const std::string& name) {
    const json meta =
        json::parse(sim_->Control(json{{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", name}}.dump()));
    const json doc = meta.value("doc", json::object());
    return doc.is_object() && doc.contains("CKA_LABEL") && doc["CKA_LABEL"].is_string()
               ? doc["CKA_LABEL"].get<std::string>()
               : std::string();
  }

  void Forget(const std::set<std::string>& names) {
    for (const std::string& name : names)
      Ok(json{{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}}.dump());
  }

  // The requests each connection has made so far, by its record's id.
  std::map<int, size_t> RequestCounts() {
    const json answer = json::parse(sim_->Records());
    std::map<int, size_t> counts;
    for (const json& r : answer["records"]) counts[r["id"].get<int>()] = r["requests"].size();
    return counts;
  }

  // The codes of the requests made since `before` was taken.
  std::vector<int> RequestCodesSince(const std::map<int, size_t>& before) {
    const json answer = json::parse(sim_->Records());
    std::vector<int> codes;
    for (const json& r : answer["records"]) {
      const auto it = before.find(r["id"].get<int>());
      const size_t from = it == before.end() ? 0 : it->second;
      for (size_t i = from; i < r["requests"].size(); ++i) codes.push_back(r["requests"][i]["code"].get<int>());
    }
    return codes;
  }

  // Waits until the simulator has finished with every connection of ids
  // (a held request carried out once released included).
  bool AllEnded(const std::set<int>& ids) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      const json answer = json::parse(sim_->Records());
      bool all = true;
      for (const json& r : answer["records"])
        if (ids.count(r["id"].get<int>()) && !r["ended"].get<bool>()) all = false;
      if (all) return true;
      if (Clock::now() > until) return false;
      std::this_thread::yield();
    }
  }

  // Cuts every connection; the ids of their records.
  std::set<int> Drop() {
    const json answer = json::parse(sim_->Control(R"({"cmd": "drop"})"));
    std::set<int> ids;
    for (const json& id : answer.value("ids", json::array())) ids.insert(id.get<int>());
    return ids;
  }

  // The call once with the HSM answering: the objects it makes and the
  // making requests it sends, in the order sent.
  void Measure(const MakingCall& call, size_t* makes, std::vector<int>* making) {
    Start(true, 1);
    ASSERT_FALSE(HasFatalFailure());
    MakeShared();
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> before = StateObjects();
    const std::map<int, size_t> requests = RequestCounts();
    std::string label = "measure";
    std::vector<CK_OBJECT_HANDLE> made;
    const CK_RV rv = call.make(c_, sessions_[0], label, &made);
    const bool unsupported = std::string(call.name) == "C_CopyObject";
    ASSERT_EQ(rv, unsupported ? CKR_FUNCTION_NOT_SUPPORTED : CKR_OK) << call.name;
    std::set<std::string> added;
    for (const std::string& name : StateObjects())
      if (!before.count(name)) added.insert(name);
    *makes = added.size();
    EXPECT_EQ(*makes, made.size()) << call.name << " made objects it did not hand out";
    for (int code : RequestCodesSince(requests))
      if (kMakingCodes.count(code) && std::find(making->begin(), making->end(), code) == making->end())
        making->push_back(code);
    if (!unsupported) {
      EXPECT_GT(*makes, 0u) << call.name;
      EXPECT_FALSE(making->empty()) << call.name << " sent none of the making requests";
    }
    Forget(added);
    std::printf("inventory: %s makes %zu object(s), making requests %s\n", call.name, *makes,
                testing::PrintToString(*making).c_str());
  }

  // One run: threads calls at once, the connections cut while the HSM holds
  // the first request of code `code` (none: a cut at a random moment of the
  // calls), the HSM carrying it out after the cut or before it.
  void Run(const MakingCall& call, bool reconnect, int threads, int code, std::mt19937& rng, int run) {
    Start(reconnect, threads);
    ASSERT_FALSE(HasFatalFailure());
    MakeShared();
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> baseline = StateObjects();
    const std::string hold = "cut-" + std::to_string(run);
    const bool before_cut = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
    const int to_cut_ms = std::uniform_int_distribution<int>(0, 300)(rng);
    const int to_release_ms = std::uniform_int_distribution<int>(0, 600)(rng);
    if (code != 0)
      std::printf("run %d: %s, reconnection %s, %d thread(s), request %d held, made %s the cut, cut after %d ms, "
                  "carried out %d ms later\n",
                  run, call.name, reconnect ? "on" : "off", threads, code, before_cut ? "before" : "after", to_cut_ms,
                  to_release_ms);
    else
      std::printf("run %d: %s, reconnection %s, %d thread(s), no making request, cut after %d ms\n", run, call.name,
                  reconnect ? "on" : "off", threads, to_cut_ms);
    if (code != 0) {
      ASSERT_TRUE(Ok(json{{"cmd", "script"},
                          {"actions", json::array({{{"kind", "pass"}, {"for_code", code},
                                                    {before_cut ? "hold_answer" : "hold", hold}}})}}
                         .dump()));
    }
    std::atomic<bool> cut_over{false};
    std::vector<std::vector<Made>> answers(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        // A thread of a run of several calls again until the cut is over:
        // the cut meets each wherever its calls are.
        for (int i = 0; i < (threads == 1 ? 1 : kCallsPerThread); ++i) {
          Made m;
          m.label = "cut-" + std::to_string(run) + "-" + std::to_string(t) + "-" + std::to_string(i);
          m.rv = call.make(c_, sessions_[t], m.label, &m.handles);
          answers[t].push_back(m);
          if (cut_over.load()) break;
        }
      });
    bool held = true;
    if (code != 0) {
      held = json::parse(sim_->Control(json{{"cmd", "held"}, {"name", hold}, {"timeout_ms", 20000}}.dump()))
                 .value("held", false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(to_cut_ms));
    const std::set<int> cut = Drop();
    const Clock::time_point cut_at = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(to_release_ms));
    Ok(json{{"cmd", "release"}, {"name", hold}}.dump());
    cut_over.store(true);
    for (std::thread& w : workers) w.join();
    EXPECT_TRUE(held) << "the HSM never held request " << code;
    // What the callers were handed, by the label of each call.
    const std::string listed = std::string(call.name) == "C_DeriveKey_X963" ? "C_DeriveKey" : call.name;
    // A function the module does not offer answers CKR_FUNCTION_NOT_SUPPORTED.
    vq_test::RvSet allowed = vq_test::Rv240(listed);
    allowed.insert(CKR_FUNCTION_NOT_SUPPORTED);
    std::map<std::string, size_t> handed;
    for (const std::vector<Made>& per_thread : answers)
      for (const Made& m : per_thread) {
        EXPECT_TRUE(allowed.count(m.rv)) << m.label << " answered 0x" << std::hex << m.rv;
        if (m.rv == CKR_OK && !m.handles.empty()) handed[m.label] = m.handles.size();
      }
    // The module's watch ends with the application: C_Finalize waits for
    // what the HSM may still make, within the watch.
    EXPECT_EQ(c_.f->C_Finalize(nullptr), CKR_OK);
    const auto ended = Clock::now() - cut_at;
    EXPECT_LE(ended, kWatch + std::chrono::seconds(5))
        << "the module ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms after the cut";
    // The simulator has finished with every cut connection: the held
    // request was carried out once released.
    EXPECT_TRUE(AllEnded(cut));
    std::set<std::string> added;
    for (const std::string& name : StateObjects())
      if (!baseline.count(name)) added.insert(name);
    std::map<std::string, size_t> left;
    for (const std::string& name : added) ++left[LabelOf(name)];
    EXPECT_EQ(left, handed) << "objects by label: the HSM holds " << testing::PrintToString(left)
                            << ", the callers were handed " << testing::PrintToString(handed);
    Forget(added);
    ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
  }

  Shared c_;
  std::vector<CK_SESSION_HANDLE> sessions_;
};

class MakingCut : public MakingCutBase, public ::testing::WithParamInterface<const char*> {};

TEST_P(MakingCut, EndsWithWhatTheCallersWereHanded) {
  const MakingCall& call = CallNamed(GetParam());
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (VQ_CUT_SEED)");
  size_t makes = 0;
  std::vector<int> making;
  Measure(call, &makes, &making);
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(seed ^ static_cast<uint32_t>(std::hash<std::string>{}(call.name)));
  int run = 0;
  for (const bool reconnect : {true, false}) {
    for (const int threads : {1, kThreads}) {
      for (int i = 0; i < Runs(); ++i, ++run) {
        // The held request: one of the call's making requests, or none
        // (a call that makes nothing is cut at a random moment).
        const int code = making.empty()
                             ? 0
                             : making[std::uniform_int_distribution<size_t>(0, making.size() - 1)(rng)];
        Run(call, reconnect, threads, code, rng, run);
        if (HasFailure()) {
          std::printf("failed with seed %u (VQ_CUT_SEED=%u to run it again)\n", seed, seed);
          return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMakingCall, MakingCut,
                         ::testing::Values("C_GenerateKeyPair", "C_GenerateKey", "C_CreateObject", "C_CopyObject",
                                           "C_UnwrapKey", "C_DeriveKey", "C_DeriveKey_X963"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace making_cut
}  // namespace vp11

namespace vp11 {
namespace making_cut {
namespace {

// An object a cut making call may still get from the HSM is looked for
// again at the calls of working sessions, but never on a session whose
// search holds its connection: the search's answers are still coming on
// it, and a removal's request there would take one of them for its reply.
class PendingRemovalBeside : public MakingCutBase {
 protected:
  void TearDown() override {
    unsetenv("MIRVAX_PKCS11_LARGE_FIND_LIST");
    MakingCutBase::TearDown();
  }
};

TEST_F(PendingRemovalBeside, ASearchThatHoldsItsConnection) {
  SetLateReplyWatchForTest(kLateReplyWatch);
  setenv("MIRVAX_PKCS11_LARGE_FIND_LIST", "1", 1);
  Start(false, 1);
  ASSERT_FALSE(HasFatalFailure());
  MakeShared();
  ASSERT_FALSE(HasFatalFailure());
  const std::set<std::string> baseline = StateObjects();
  // The key generation is held at the HSM when every connection is cut:
  // its name is watched, and the HSM makes the key only later.
  ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "pass", "for_code": 2, "hold": "late"}]})"));
  std::string label = "late";
  std::vector<CK_OBJECT_HANDLE> made;
  CK_RV generated = CKR_OK;
  std::thread maker([&] { generated = CallNamed("C_GenerateKey").make(c_, sessions_[0], label, &made); });
  const bool held = json::parse(sim_->Control(R"({"cmd": "held", "name": "late", "timeout_ms": 20000})"))
                        .value("held", false);
  const std::set<int> cut = Drop();
  maker.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(generated, CKR_DEVICE_REMOVED);
  // A session opened now has a connection of its own; its search reads the
  // matches one C_FindObjects at a time from that connection.
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(c_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_ATTRIBUTE token{CKA_TOKEN, &kTrue, 1};
  ASSERT_EQ(c_.f->C_FindObjectsInit(h, &token, 1), CKR_OK);
  size_t found = 0;
  for (;;) {
    // The module looks again at most every 250 ms: each call of the search
    // comes when a look is due.
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < due) std::this_thread::yield();
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG n = 0;
    const CK_RV rv = c_.f->C_FindObjects(h, &object, 1, &n);
    ASSERT_EQ(rv, CKR_OK) << "after " << found << " match(es)";
    if (n == 0) break;
    ++found;
  }
  EXPECT_EQ(found, baseline.size()) << "the search lost matches";
  EXPECT_EQ(c_.f->C_FindObjectsFinal(h), CKR_OK);
  // The HSM makes the key now; the module removes it before it ends.
  ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "late"})"));
  EXPECT_EQ(c_.f->C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(AllEnded(cut));
  EXPECT_EQ(StateObjects(), baseline);
  ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace making_cut
}  // namespace vp11

namespace vp11 {
namespace making_cut {
namespace {

// The removal request's code on the wire.
constexpr int kRemoveRequest = 3;

// A making request the HSM never carries out (held until the module has
// ended): the module's end waits the whole watch for the object, and looks
// for it at pauses that double (0.25, 0.5, 1, 2 s ...) and at the watch's
// end, not every quarter of a second.
TEST_F(MakingCutBase, LateReplyWatchLooksAtGrowingPauses) {
  Start(false, 1);
  ASSERT_FALSE(HasFatalFailure());
  const std::set<std::string> baseline = StateObjects();
  ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "pass", "for_code": 2, "hold": "never"}]})"));
  std::string label = "never";
  std::vector<CK_OBJECT_HANDLE> made;
  CK_RV generated = CKR_OK;
  std::thread maker([&] { generated = CallNamed("C_GenerateKey").make(c_, sessions_[0], label, &made); });
  const bool held = json::parse(sim_->Control(R"({"cmd": "held", "name": "never", "timeout_ms": 20000})"))
                        .value("held", false);
  const Clock::time_point cut_at = Clock::now();
  const std::set<int> cut = Drop();
  maker.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(generated, CKR_DEVICE_REMOVED);
  const std::map<int, size_t> before = RequestCounts();
  EXPECT_EQ(c_.f->C_Finalize(nullptr), CKR_OK);
  const auto waited = Clock::now() - cut_at;
  size_t removals = 0;
  for (int code : RequestCodesSince(before)) removals += code == kRemoveRequest;
  // The wait for a request the HSM may still carry out stays whole.
  EXPECT_GE(waited, kWatch);
  // Looks at 0, 0.25, 0.75, 1.75 and 3.75 s and at the end of the 4 s: six.
  // One look every 250 ms would be seventeen.
  EXPECT_GE(removals, 3u);
  EXPECT_LE(removals, 7u) << "removal requests in a watch of " << kWatch.count() << " ms";
  ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "never"})"));
  EXPECT_TRUE(AllEnded(cut));
  std::set<std::string> added;
  for (const std::string& name : StateObjects())
    if (!baseline.count(name)) added.insert(name);
  Forget(added);
  ASSERT_EQ(c_.f->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace making_cut
}  // namespace vp11
