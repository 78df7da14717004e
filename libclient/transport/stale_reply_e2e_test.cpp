// SPDX-License-Identifier: Apache-2.0
// Replies that are not the request's own, through the simulator's scripted
// faults: a reply sent twice, a notification where the reply is due, bytes
// behind the reply, a reply with another request's id. At every request of a
// signature, a verification, a key look-up and an encryption, in clear and in
// TLS: the request fails, the session refuses every later request at once
// (nothing more is sent on it), and the next session works, so the cache
// never handed the broken one out again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim_session_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using nlohmann::json;
using vq_test::IsCode;
using Bytes = std::vector<BYTE>;

constexpr char kRsaKey[] = "stale_rsa";
constexpr char kAesKey[] = "stale_aes";

struct Fault {
  const char* name;
  json action;
};

// The faults, for the request with this code. The id of "another request"
// is one the request never gets: the object-information request's for all
// others, a signature's for that one.
std::vector<Fault> Faults(int code) {
  const int other = code == VQ_REQ_GET_OBJ_INFO ? VQ_REQ_RSA_SIGN : VQ_REQ_GET_OBJ_INFO;
  return {
      {"reply sent twice", {{"kind", "pass"}, {"times", 2}}},
      {"reply sent twice, each copy a write (a TLS record) of its own in one segment",
       {{"kind", "pass"}, {"times", 2}, {"times_apart", true}}},
      {"notification first", {{"kind", "pass"}, {"before_hex", "fcffffff04000000deadbeef"}}},
      {"empty notification first", {{"kind", "pass"}, {"before_hex", "fcffffff00000000"}}},
      {"bytes behind the reply", {{"kind", "pass"}, {"after_hex", "00"}}},
      {"another request's id", {{"kind", "reply"}, {"id", other}, {"payload_size", 12}, {"read_payload", true}}},
  };
}

template <DWORD kOpenFlags>
class StaleReplies : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() {
    vq_test::SimSuiteOptions options;
    options.open_flags = kOpenFlags;
    StartSim(options);
  }
  static void TearDownTestSuite() { StopSim(); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimSessionTest::SetUp());
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(session_, const_cast<char*>(kRsaKey), ALG_RSA_2048, 0, &key), D_SUCCESS);
    DDestroyKey(&key, 0);
    ASSERT_EQ(DGenerateKey(session_, const_cast<char*>(kAesKey), ALG_AES_128, 0, &key), D_SUCCESS);
    DDestroyKey(&key, 0);
  }

  static size_t AllRequests() {
    const json records = json::parse(sim_->Records());
    size_t n = 0;
    for (const auto& r : records["records"]) n += r["requests"].size();
    return n;
  }
  static std::vector<int> CodesFrom(size_t mark) {
    const json records = json::parse(sim_->Records());
    std::vector<int> codes;
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) codes.push_back(q["code"].get<int>());
    return std::vector<int>(codes.begin() + static_cast<long>(std::min(mark, codes.size())), codes.end());
  }

  // One operation: its setup runs on a clean session (key handles), its
  // call is what the faults hit.
  struct Op {
    const char* name;
    std::function<int(HSESSIONCTX)> call;
  };

  // A digest of kMessage made here (no request), ready for a signature or a
  // verification.
  static HHASHCTX Digest(HSESSIONCTX h) {
    HHASHCTX hash = nullptr;
    if (DCreateHash(h, ALG_SHA2_256, nullptr, OFFLINE_HASH, &hash) != D_SUCCESS) return nullptr;
    BYTE message[] = "transfer 42";
    if (DHashData(hash, message, sizeof(message), 0) != D_SUCCESS) DDestroyHash(&hash);
    return hash;
  }

  // A valid signature of kMessage, made on a clean session.
  Bytes Signature() {
    HKEYCTX key = nullptr;
    EXPECT_EQ(DGetUserKey(session_, const_cast<char*>(kRsaKey), 0, &key), D_SUCCESS);
    HHASHCTX hash = Digest(session_);
    EXPECT_NE(hash, nullptr);
    Bytes sig(256);
    DWORD len = static_cast<DWORD>(sig.size());
    EXPECT_EQ(DSignHash(hash, key, DISABLE_LEGACY_SIGN, sig.data(), &len), D_SUCCESS);
    DDestroyHash(&hash);
    DDestroyKey(&key, 0);
    sig.resize(len);
    return sig;
  }

  std::vector<Op> Ops() {
    const Bytes sig = Signature();
    auto with_key = [](HSESSIONCTX h, const char* name, const std::function<int(HKEYCTX)>& fn) {
      HKEYCTX key = nullptr;
      int rv = DGetUserKey(h, const_cast<char*>(name), 0, &key);
      if (rv == D_SUCCESS) rv = fn(key);
      if (key != nullptr) DDestroyKey(&key, 0);
      return rv;
    };
    return {
        {"key look-up",
         [](HSESSIONCTX h) {
           HKEYCTX key = nullptr;
           int rv = DGetUserKey(h, const_cast<char*>(kRsaKey), 0, &key);
           if (key != nullptr) DDestroyKey(&key, 0);
           return rv;
         }},
        {"sign",
         [with_key](HSESSIONCTX h) {
           return with_key(h, kRsaKey, [h](HKEYCTX key) {
             HHASHCTX hash = Digest(h);
             if (hash == nullptr) return D_INVALID_PARAM;
             Bytes out(256);
             DWORD len = static_cast<DWORD>(out.size());
             const int rv = DSignHash(hash, key, DISABLE_LEGACY_SIGN, out.data(), &len);
             DDestroyHash(&hash);
             return rv;
           });
         }},
        {"verify",
         [with_key, sig](HSESSIONCTX h) {
           return with_key(h, kRsaKey, [h, &sig](HKEYCTX key) {
             HHASHCTX hash = Digest(h);
             if (hash == nullptr) return D_INVALID_PARAM;
             Bytes copy = sig;
             const int rv = DVerifySignature(hash, copy.data(), static_cast<DWORD>(copy.size()), key, 0);
             DDestroyHash(&hash);
             return rv;
           });
         }},
        {"encrypt (one request)",
         [with_key](HSESSIONCTX h) {
           return with_key(h, kAesKey, [](HKEYCTX key) {
             Bytes buf(64, 0x11);
             DWORD len = 20;
             return DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()));
           });
         }},
        {"encrypt (in chunks)",
         [with_key](HSESSIONCTX h) {
           return with_key(h, kAesKey, [](HKEYCTX key) {
             Bytes buf(3100, 0x22);
             DWORD len = 3000;
             return DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()));
           });
         }},
    };
  }

  void RunTable() {
    for (const Op& op : Ops()) {
      SCOPED_TRACE(op.name);
      // The requests the operation makes, learnt from a clean run.
      ReopenSession();
      const size_t mark = AllRequests();
      ASSERT_THAT(op.call(session_), IsCode(D_SUCCESS));
      const std::vector<int> codes = CodesFrom(mark);
      ASSERT_FALSE(codes.empty());
      std::set<int> done;
      for (int code : codes) {
        if (!done.insert(code).second) continue;
        for (const Fault& fault : Faults(code)) {
          SCOPED_TRACE("request " + std::to_string(code) + ": " + fault.name);
          ReopenSession();
          json action = fault.action;
          action["for_code"] = code;
          Script(action);
          EXPECT_NE(op.call(session_), D_SUCCESS) << "a stale or foreign reply was taken";
          // Broken for good: later requests fail before anything is sent.
          const size_t sent = AllRequests();
          BYTE rnd[16];
          EXPECT_NE(DGetRandom(session_, rnd, sizeof(rnd)), D_SUCCESS);
          EXPECT_NE(op.call(session_), D_SUCCESS);
          EXPECT_EQ(AllRequests(), sent) << "a request went out on a session out of step";
          // The next session is a sound one (the cache dropped this one).
          ReopenSession();
          EXPECT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
          EXPECT_THAT(op.call(session_), IsCode(D_SUCCESS));
        }
      }
    }
  }
};

using StaleRepliesClear = StaleReplies<0>;
using StaleRepliesTls = StaleReplies<ENCRYPTED_CONN>;

TEST_F(StaleRepliesClear, EveryRequestOfSignVerifyLookUpAndEncrypt) { RunTable(); }
TEST_F(StaleRepliesTls, EveryRequestOfSignVerifyLookUpAndEncrypt) { RunTable(); }

// A TLS 1.3 key update or new session ticket the HSM sends right behind a
// reply, in the same TCP send, is the TLS layer's own message, not a byte of
// another reply: the call succeeds, and so does the session's next request,
// on the same connection (the cache hands it out again).
TEST_F(StaleRepliesTls, AKeyUpdateOrTicketBehindAReplyIsNoStrayByte) {
  for (const char* kind : {"key_update", "ticket"}) {
    SCOPED_TRACE(kind);
    ReopenSession();
    BYTE rnd[16];
    ASSERT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
    const size_t logins = Seen(VQ_REQ_LOGIN);
    Script({{"kind", "pass"}, {"tls_after", kind}, {"for_code", VQ_REQ_GET_RANDOM}});
    EXPECT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
    EXPECT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
    ReopenSession();
    EXPECT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
    EXPECT_EQ(Seen(VQ_REQ_LOGIN), logins) << "the session was not kept";
  }
}

// The same behind the login reply: the session opens and works.
TEST_F(StaleRepliesTls, AKeyUpdateOrTicketBehindTheLoginReplyIsNoStrayByte) {
  for (const char* kind : {"key_update", "ticket"}) {
    SCOPED_TRACE(kind);
    const size_t logins = Seen(VQ_REQ_LOGIN);
    Script({{"kind", "pass"}, {"tls_after", kind}, {"for_code", VQ_REQ_LOGIN}});
    HSESSIONCTX h = nullptr;
    AUTH_PWD rec = vq_test::PasswordRecord(*sim_, options_.user, options_.password);
    ASSERT_THAT(DOpenSession(&h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec),
                             ENCRYPTED_CONN | CACHE_BYPASS),
                IsCode(D_SUCCESS));
    EXPECT_EQ(Seen(VQ_REQ_LOGIN), logins + 1) << "no new login was made";
    BYTE rnd[16];
    EXPECT_THAT(DGetRandom(h, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
    DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
  }
}

}  // namespace
