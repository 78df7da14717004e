// SPDX-License-Identifier: Apache-2.0
// DAdmOperation through the simulated HSM: the buffer rules and refusals of
// every code, then each operation's request and reply.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "hex_text.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// Runs DAdmOperation end to end against a simulated HSM and checks the return code, the bytes that
// went out and the state left behind. One simulator serves the whole suite, so SetUp resets its
// admin and info state before each test. Adm sends a call on the inherited session_, while
// LastPayload and AllRequests read the simulator's request records and State reads its admin
// state. Where a test needs an odd reply, Script sets it up just before the call that is to
// receive it.
class AdmOperationSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    // The simulator outlives each test, so without this reset a count such as pulses, expected to
    // be 1, would include earlier tests. A reply without "ok" counts as false and stops the test
    // here.
    ASSERT_TRUE(Control({{"cmd", "admin"}, {"op", "reset"}}).value("ok", false));
    ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "reset"}}).value("ok", false));
  }
  static nlohmann::json State() { return Control({{"cmd", "admin"}, {"op", "get"}}); }
  // Payload of the last request of a code, as hex.
  static std::string LastPayload(int code) {
    // The loops run to the end without a break, so a later match overwrites an earlier one and the
    // last request wins. The result is also empty when the code was never sent, so an empty
    // payload alone does not show that a request went out.
    std::string hex;
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"])
        if (q["code"] == code) hex = q["payload_hex"].get<std::string>();
    return hex;
  }
  // Counts requests over all the records, not just those of one session. Only the difference
  // between two calls is meaningful, since opening the session may already have added some.
  static size_t AllRequests() {
    size_t n = 0;
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    for (const auto& r : records["records"]) n += r["requests"].size();
    return n;
  }
  int Adm(DWORD code, void* data, DWORD len, DWORD flags = 0) {
    return DAdmOperation(session_, code, static_cast<BYTE*>(data), len, flags);
  }
};

using vq_test::Hex;

TEST_F(AdmOperationSim, RefusalsSendNothing) {
  // A non-null buffer bigger than any length paired with it below, so a refusal comes from the
  // length or the code and not from a missing buffer.
  BYTE big[4096] = {};
  // Passed with length 3, so there is no terminator within the bytes the caller declares.
  char domain_unterminated[3] = {'a', 'b', 'c'};
  char domain_long[34];
  // 33 letters and a terminator make 34 bytes. The Replication test shows that 32 letters are
  // accepted, so this is the shortest name that is too long.
  std::memset(domain_long, 'd', 33);
  domain_long[33] = 0;
  // 8 sets a bit above the low three; RecordReaders shows that 0, 5 and 7 are accepted.
  DWORD gflags_bad = 8;
  VQ_EFTD_KEY_ALIAS empty_key{};
  VQ_EFTD_KEY_ALIAS full_key{};
  std::memset(full_key.szKey, 'k', sizeof(full_key.szKey));  // no terminator
  struct Case {
    DWORD code;
    void* data;
    DWORD len;
    int expected;
  } cases[] = {
      // Codes without a row.
      {0, nullptr, 0, D_INVALID_PARAM}, {1, nullptr, 0, D_INVALID_PARAM}, {2, nullptr, 0, D_INVALID_PARAM},
      {3, nullptr, 0, D_INVALID_PARAM}, {5, nullptr, 0, D_INVALID_PARAM}, {9, nullptr, 0, D_INVALID_PARAM},
      {17, big, 100, D_INVALID_PARAM},  {26, nullptr, 0, D_INVALID_PARAM}, {31, nullptr, 0, D_INVALID_PARAM},
      {51, nullptr, 0, D_INVALID_PARAM}, {58, nullptr, 0, D_INVALID_PARAM},
      // Deprecated whatever the buffer.
      {AO_ADD_CLUSTER_LIST, nullptr, 0, D_DEPRECATED}, {AO_DEL_CLUSTER_LIST, big, 10, D_DEPRECATED},
      {AO_GET_CLUSTER_LIST, big, 0, D_DEPRECATED}, {AO_RST_CLUSTER_LIST, nullptr, 99, D_DEPRECATED},
      // A record is required: null first, then the minimum.
      {AO_SET_DATE_TIME, nullptr, 0, D_INVALID_PARAM}, {AO_SET_DATE_TIME, big, 35, D_INVALID_DATA_LENGTH},
      {AO_SET_PWD_SEC_POLICY, big, 6, D_INVALID_DATA_LENGTH}, {AO_GET_PWD_SEC_POLICY, nullptr, 7, D_INVALID_PARAM},
      {AO_REPL_NODE_MESSAGE, big, 4, D_INVALID_DATA_LENGTH}, {AO_LOG_CACHE_STATE, big, 3, D_INVALID_DATA_LENGTH},
      {AO_SET_TLS_BUNDLE, big, 99, D_INVALID_DATA_LENGTH}, {AO_EFTD_SET_MSG_HEADER_LEN, big, 0, D_INVALID_DATA_LENGTH},
      {AO_EFTD_SET_PIN_LEN, nullptr, 1, D_INVALID_PARAM}, {AO_GET_GLOBAL_OBJ_STATS, big, 2559, D_INVALID_DATA_LENGTH},
      {AO_GET_SEC_POLICY_GFLAGS, big, 3, D_INVALID_DATA_LENGTH},
      {AO_SET_SEC_POLICY_GFLAGS, big, 3, D_INVALID_DATA_LENGTH}, {AO_GET_HMON_INFO, big, 47, D_INVALID_DATA_LENGTH},
      {AO_EFTD_SET_ALIAS, big, 319, D_INVALID_DATA_LENGTH}, {AO_EFTD_SET_RESTRICT_KCV, big, 0, D_INVALID_DATA_LENGTH},
      {AO_SET_REPL_DOMAIN, big, 0, D_INVALID_DATA_LENGTH},
      // Exactly the record's size.
      {AO_EFTD_GET_CONF, big, sizeof(VQ_EFTD_CONF_LIST) - 1, D_INVALID_DATA_LENGTH},
      {AO_EFTD_GET_CONF, big, sizeof(VQ_EFTD_CONF_LIST) + 1, D_INVALID_DATA_LENGTH},
      {AO_EFTD_GET_CONF_JSON, big, 4, D_INVALID_DATA_LENGTH}, {AO_EFTD_GET_CONF_JSON, big, 16, D_INVALID_DATA_LENGTH},
      // No buffer allowed, even with a length of 0.
      {AO_REPL_UPDATE, big, 0, D_INVALID_PARAM}, {AO_LOG_CACHE_ENABLE, big, 0, D_INVALID_PARAM},
      {AO_LOG_CACHE_DISABLE, big, 4, D_INVALID_PARAM}, {AO_EFTD_ACTIVATE, big, 0, D_INVALID_PARAM},
      {AO_EFTD_DEACTIVATE, big, 0, D_INVALID_PARAM}, {AO_EFTD_RESET_CONF, big, 0, D_INVALID_PARAM},
      {AO_DRBG_HEALTH_TEST, big, 0, D_INVALID_PARAM}, {AO_TSSP_ZERO_COMPLETED, big, 0, D_INVALID_PARAM},
      // Content refused before sending.
      {AO_SET_REPL_DOMAIN, domain_unterminated, 3, D_INVALID_PARAM},
      {AO_SET_REPL_DOMAIN, domain_long, 34, D_INVALID_PARAM},
      {AO_SET_SEC_POLICY_GFLAGS, &gflags_bad, 4, D_INVALID_PARAM},
      {AO_EFTD_SET_ALIAS, &empty_key, sizeof(empty_key), D_INVALID_PARAM},
      {AO_EFTD_SET_ALIAS, &full_key, sizeof(full_key), D_INVALID_PARAM},
  };
  // Taken after the session is open and before the first case, so that the comparison after the
  // loop counts only what the refused calls sent.
  const size_t before = AllRequests();
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the message names
  // the code and length, as the cases have no names of their own.
  for (const Case& c : cases)
    EXPECT_THAT(Adm(c.code, c.data, c.len), IsCode(c.expected)) << "code " << c.code << " len " << c.len;
  EXPECT_EQ(AllRequests(), before);
  // Adm always passes session_, so the null session needs a direct call. It is refused by the
  // session check in DAdmOperation, before the operation code is looked at.
  EXPECT_THAT(DAdmOperation(nullptr, AO_REPL_UPDATE, nullptr, 0, 0), IsCode(D_INVALID_CONTEXT));
}

TEST_F(AdmOperationSim, ASessionCarryingALogStreamIsRefusedForEveryCode) {
  SESSION_CTX* ctx = AsSession(session_);
  // The state is set directly in the context, so no log stream has to be opened.
  ctx->nState = 2;
  // The codes cover a keepalive, a deprecated operation, an arbitrary number and a request that
  // normally goes out. The deprecated one gives D_DEPRECATED on a usable session, so getting
  // D_INVALID_STATE here shows that the state is checked before the code.
  for (DWORD code : {DWORD{AO_KEEPALIVE}, DWORD{AO_ADD_CLUSTER_LIST}, DWORD{99}, DWORD{AO_REPL_UPDATE}})
    EXPECT_THAT(Adm(code, nullptr, 0), IsCode(D_INVALID_STATE)) << code;
  // Restoring the state and succeeding on the same session shows that the refusals did no lasting
  // harm to it.
  ctx->nState = 1;
  EXPECT_THAT(Adm(AO_KEEPALIVE, nullptr, 0), IsCode(D_SUCCESS));
}

TEST_F(AdmOperationSim, KeepAliveIgnoresTheBuffer) {
  BYTE junk[3] = {};
  // Elsewhere a buffer given to an operation that takes none is refused; here both a stray buffer
  // and no buffer succeed.
  EXPECT_THAT(Adm(AO_KEEPALIVE, junk, 3), IsCode(D_SUCCESS));
  EXPECT_THAT(Adm(AO_KEEPALIVE, nullptr, 0, 0xFFFFF6BD), IsCode(D_SUCCESS));
  // The flags are still checked although the buffer is not: 0 and 0xFFFFF6BD pass, 1 does not.
  EXPECT_THAT(Adm(AO_KEEPALIVE, nullptr, 0, 1), IsCode(D_INVALID_PARAM));
}

TEST_F(AdmOperationSim, DateAndTime) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so these values mean 5 March 2024,
  // 10:20:30.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  t.tm_wday = 99;  // not used
  // 36 bytes are the nine leading ints of struct tm, which is all the operation asks for; 35 is
  // refused above. In the payload 0500 is day 5 and 7c00 is year 124, both low byte first, and
  // 0a141e is 10, 20, 30.
  ASSERT_THAT(Adm(AO_SET_DATE_TIME, &t, 36), IsCode(D_SUCCESS));
  // wDay 5, bMonth 2, wYear 124, hour, minute, second.
  EXPECT_EQ(LastPayload(511), "0500027c000a141e");
  const auto clock = State()["clock"];
  EXPECT_EQ(clock["year"], 124);
  BOOL final_flag = TRUE;
  uint64_t date = 0;
  DWORD len = sizeof(date);
  ASSERT_THAT(DGetHsmInfo(session_, &final_flag, HI_CURRENT_DATE, reinterpret_cast<BYTE*>(&date), &len, 0),
              IsCode(D_SUCCESS));
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone. It
  // also normalizes the struct, which replaces the 99 in tm_wday with the real weekday.
  const uint64_t expected = static_cast<uint64_t>(timegm(&t));
  EXPECT_GE(date, expected);
  // The HSM's clock runs on between setting and reading, so the date is checked against a window
  // of a minute and not for equality.
  EXPECT_LT(date, expected + 60);

  // Day 31 and month 1 are each in range; only the pair is impossible. This call passes the whole
  // struct, showing that 36 is a minimum length and not an exact one.
  t.tm_mday = 31;
  t.tm_mon = 1;  // 31 February
  EXPECT_THAT(Adm(AO_SET_DATE_TIME, &t, sizeof(t)), IsCode(5021));
}

TEST_F(AdmOperationSim, PasswordPolicy) {
  PWD_SEC_POLICY set = {5, 30, 4, 10, 2, 1, 3};
  ASSERT_THAT(Adm(AO_SET_PWD_SEC_POLICY, &set, sizeof(set)), IsCode(D_SUCCESS));
  // Setting and getting share request 513, and the first byte tells them apart: 01 sets, 02 gets.
  // The seven policy bytes follow in order, with 30 as 1e and 10 as 0a.
  EXPECT_EQ(LastPayload(513), "01051e040a020103");
  PWD_SEC_POLICY got;
  std::memset(&got, 0x77, sizeof(got));  // whatever the caller holds is not sent
  ASSERT_THAT(Adm(AO_GET_PWD_SEC_POLICY, &got, sizeof(got)), IsCode(D_SUCCESS));
  EXPECT_EQ(LastPayload(513), "0200000000000000");
  EXPECT_EQ(std::memcmp(&got, &set, sizeof(set)), 0);

  // Six bytes are one short of the seven that the policy record holds.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", "010203040506"}});
  EXPECT_THAT(Adm(AO_GET_PWD_SEC_POLICY, &got, sizeof(got)), IsCode(D_INVALID_RESPONSE));
  EXPECT_THAT(Adm(AO_KEEPALIVE, nullptr, 0), IsCode(D_SUCCESS));  // the short reply was read off
}

TEST_F(AdmOperationSim, Replication) {
  EXPECT_THAT(Adm(AO_REPL_UPDATE, nullptr, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(State()["pulses"], 1);
  REPL_NODE_MSG node{REPL_NODE_OP_ADD, 0};
  const BYTE peer[4] = {10, 1, 2, 3};
  // Copying the bytes keeps them in the order written, whatever the host's byte order. The payload
  // is then the operation, 03, followed by 0a010203 exactly as in peer.
  std::memcpy(&node.dwPeer, peer, 4);
  EXPECT_THAT(Adm(AO_REPL_NODE_MESSAGE, &node, sizeof(node)), IsCode(D_SUCCESS));
  EXPECT_EQ(LastPayload(518), "030a010203");
  // The record is reused with the same peer and only bOP changes, so add, test and remove all
  // concern one node.
  node.bOP = REPL_NODE_OP_TEST;
  EXPECT_THAT(Adm(AO_REPL_NODE_MESSAGE, &node, sizeof(node)), IsCode(D_SUCCESS));
  node.bOP = REPL_NODE_OP_REMOVE;
  EXPECT_THAT(Adm(AO_REPL_NODE_MESSAGE, &node, sizeof(node)), IsCode(D_SUCCESS));
  node.bOP = REPL_NODE_OP_DOWN;
  EXPECT_THAT(Adm(AO_REPL_NODE_MESSAGE, &node, sizeof(node)), IsCode(5004));  // HSM's refusal passes through

  // bytes is the buffer as the caller passes it, and sent is the part expected to count, up to the
  // first zero byte.
  struct Domain {
    std::string bytes;
    std::string sent;
  } domains[] = {{std::string("abc\0", 4), "abc"}, {std::string(32, 'd') + '\0', std::string(32, 'd')},
                 {std::string(1, '\0'), ""}, {std::string("xy\0zzzz", 7), "xy"}};
  for (const Domain& d : domains) {
    // A vector gives the call a writable buffer of exactly the declared size, zero bytes included.
    std::vector<char> buf(d.bytes.begin(), d.bytes.end());
    EXPECT_THAT(Adm(AO_SET_REPL_DOMAIN, buf.data(), static_cast<DWORD>(buf.size())), IsCode(D_SUCCESS)) << d.sent;
    EXPECT_EQ(State()["domain"], d.sent);
    // The name travels in a fixed field of 33 bytes padded with zeros: "abc" is followed by 30 of
    // them. For "xy\0zzzz" the z bytes after the terminator must not show up in the payload.
    EXPECT_EQ(LastPayload(547), Hex(d.sent + std::string(33 - d.sent.size(), '\0')));
  }
  // sizeof includes the terminator, giving 11 for these 10 letters; a length without it would be
  // refused as unterminated.
  char named[] = "lab-domain";
  ASSERT_THAT(Adm(AO_SET_REPL_DOMAIN, named, sizeof(named)), IsCode(D_SUCCESS));
  SYS_REPL_INFO repl{};
  BOOL final_flag = TRUE;
  DWORD len = sizeof(repl);
  ASSERT_THAT(DGetHsmInfo(session_, &final_flag, HI_REPL_INFO, reinterpret_cast<BYTE*>(&repl), &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_STREQ(repl.szDomain, "lab-domain");
}

TEST_F(AdmOperationSim, LogCache) {
  // 9 is neither of the two states, so reading 1 afterwards proves that the reply was written
  // here.
  DWORD state = 9;
  ASSERT_THAT(Adm(AO_LOG_CACHE_STATE, &state, sizeof(state)), IsCode(D_SUCCESS));
  EXPECT_EQ(state, 1u);
  ASSERT_THAT(Adm(AO_LOG_CACHE_DISABLE, nullptr, 0), IsCode(D_SUCCESS));
  // A length above the 4-byte minimum is accepted, and the state now reads 0 because the cache was
  // just disabled.
  ASSERT_THAT(Adm(AO_LOG_CACHE_STATE, &state, 8), IsCode(D_SUCCESS));
  EXPECT_EQ(state, 0u);
  ASSERT_THAT(Adm(AO_LOG_CACHE_ENABLE, nullptr, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(State()["log_cache"], 1);

  // Two bytes are too few for a 4-byte state and are refused, whereas the empty reply further down
  // counts as success and leaves the caller's 42 in place.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", "0102"}});
  EXPECT_THAT(Adm(AO_LOG_CACHE_STATE, &state, sizeof(state)), IsCode(D_INVALID_RESPONSE));
  state = 42;
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", ""}});
  EXPECT_THAT(Adm(AO_LOG_CACHE_STATE, &state, sizeof(state)), IsCode(D_SUCCESS));
  EXPECT_EQ(state, 42u);
  // A payload to an operation that passes no buffer is read off and dropped.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", "0102030405060708"}});
  EXPECT_THAT(Adm(AO_LOG_CACHE_ENABLE, nullptr, 0), IsCode(D_SUCCESS));
  // If any of the 8 dropped bytes were still waiting, this request would read them as its own
  // reply and not find state 1.
  ASSERT_THAT(Adm(AO_LOG_CACHE_STATE, &state, sizeof(state)), IsCode(D_SUCCESS));
  EXPECT_EQ(state, 1u);
}

TEST_F(AdmOperationSim, TlsBundle) {
  // Zeroing the record first pads both names with zero bytes, so the short names copied in are
  // terminated.
  TLS_BUNDLE_INFO bundle{};
  std::strcpy(bundle.szKEY, "tls_key");
  std::strcpy(bundle.szCERT, "tls_cert");
  ASSERT_THAT(Adm(AO_SET_TLS_BUNDLE, &bundle, sizeof(bundle)), IsCode(D_SUCCESS));
  EXPECT_EQ(State()["bundle"]["key"], "tls_key");
  EXPECT_EQ(State()["bundle"]["cert"], "tls_cert");

  std::memset(bundle.szKEY, 'k', sizeof(bundle.szKEY));  // a full field travels without a terminator
  ASSERT_THAT(Adm(AO_SET_TLS_BUNDLE, &bundle, sizeof(bundle)), IsCode(D_SUCCESS));
  EXPECT_EQ(State()["bundle"]["key"], std::string(50, 'k'));
  // Each byte takes two hex digits, so the first 100 characters are the 50 bytes of the key field.
  EXPECT_EQ(LastPayload(63).substr(0, 100), Hex(std::string(50, 'k')));

  // The other scripted replies in these tests carry id 0; this header carries 5 and has no
  // payload.
  Script({{"kind", "header"}, {"id", 5}, {"len", 0}});
  EXPECT_THAT(Adm(AO_SET_TLS_BUNDLE, &bundle, sizeof(bundle)), IsCode(D_ERROR_NOTIFY));
  // That reply was not the request's: the session is out of step for good.
  EXPECT_THAT(Adm(AO_SET_TLS_BUNDLE, &bundle, sizeof(bundle)), IsCode(D_ERROR_NOTIFY));
  // The old session would go on answering D_ERROR_NOTIFY, which would hide the result of the next
  // check.
  ReopenSession();
  bundle.szCERT[0] = 0;
  EXPECT_THAT(Adm(AO_SET_TLS_BUNDLE, &bundle, sizeof(bundle)), IsCode(5021));
}

TEST_F(AdmOperationSim, RecordReaders) {
  VQ_GLOBAL_OBJ_STATS stats{};
  ASSERT_THAT(Adm(AO_GET_GLOBAL_OBJ_STATS, &stats, sizeof(stats)), IsCode(D_SUCCESS));
  EXPECT_EQ(stats.stGlobal.stTouch.tFirst, 1700000000u);
  // Entry 38 holds the count 38, so a table read with its entries shifted would be noticed.
  EXPECT_EQ(stats.pstPerType[38].stUsage.uCount, 38u);

  VQ_HMON_INFO hmon{};
  ASSERT_THAT(Adm(AO_GET_HMON_INFO, &hmon, sizeof(hmon)), IsCode(D_SUCCESS));
  EXPECT_EQ(hmon.qwRunCounter, 12u);
  EXPECT_EQ(hmon.dtLastHeal, 1700000200u);

  // Each value differs from the one before, so a set that had no effect would show up when read
  // back. 5 also leaves out the middle bit, which a plain all-or-nothing check would miss.
  for (DWORD flags : {0u, 7u, 5u}) {
    ASSERT_THAT(Adm(AO_SET_SEC_POLICY_GFLAGS, &flags, sizeof(flags)), IsCode(D_SUCCESS));
    EXPECT_EQ(LastPayload(534), Hex(std::string(reinterpret_cast<const char*>(&flags), 4)));
    // 99 is none of the values set, so an untouched variable cannot pass for a good answer.
    DWORD got = 99;
    ASSERT_THAT(Adm(AO_GET_SEC_POLICY_GFLAGS, &got, 4), IsCode(D_SUCCESS));
    EXPECT_EQ(got, flags);
  }

  // Each record is the HSM's whole: a reply a byte longer or shorter, empty
  // or far longer, is refused (1006, drained) and the record left as it
  // was; the session stays in step.
  const struct {
    DWORD code;
    DWORD size;
  } records[] = {{AO_GET_HMON_INFO, sizeof(VQ_HMON_INFO)},
                 {AO_GET_SEC_POLICY_GFLAGS, 4},
                 {AO_GET_GLOBAL_OBJ_STATS, sizeof(VQ_GLOBAL_OBJ_STATS)}};
  for (const auto& r : records) {
    // For the 4-byte flags these are replies of 0, 3, 5 and 4096 bytes.
    for (const int reply : {0, static_cast<int>(r.size) - 1, static_cast<int>(r.size) + 1, 4096}) {
      SCOPED_TRACE(std::to_string(r.code) + ": a reply of " + std::to_string(reply));
      // The fill pattern reveals any byte written to the record before the reply was refused.
      std::vector<BYTE> record(r.size, 0xEE);
      Script({{"kind", "reply"}, {"id", 0}, {"payload_size", reply}});
      EXPECT_THAT(Adm(r.code, record.data(), r.size), IsCode(D_INVALID_RESPONSE));
      EXPECT_EQ(record, std::vector<BYTE>(r.size, 0xEE));
    }
    std::vector<BYTE> record(r.size, 0xEE);
    EXPECT_THAT(Adm(r.code, record.data(), r.size), IsCode(D_SUCCESS)) << "next request in step";
  }
}

TEST_F(AdmOperationSim, StatusOnlyRequests) {
  EXPECT_THAT(Adm(AO_DRBG_HEALTH_TEST, nullptr, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(Adm(AO_TSSP_ZERO_COMPLETED, nullptr, 0), IsCode(D_SUCCESS));
  // The counters start from the reset in SetUp, so 1 means that each operation ran exactly once.
  EXPECT_EQ(State()["drbg_tests"], 1);
  EXPECT_EQ(State()["zeroized"], 1);
  EXPECT_EQ(LastPayload(543), "");
  // The error code from the HSM must reach the caller unchanged, just as it does for node
  // messages.
  Script({{"kind", "error"}, {"code", 5008}});
  EXPECT_THAT(Adm(AO_DRBG_HEALTH_TEST, nullptr, 0), IsCode(5008));
}

TEST_F(AdmOperationSim, PaymentDaemon) {
  ASSERT_THAT(Adm(AO_EFTD_ACTIVATE, nullptr, 0), IsCode(D_SUCCESS));
  // 34 hex zeros are 17 zero bytes, and the status is the last byte of the 18-byte record.
  EXPECT_EQ(LastPayload(32001), std::string(34, '0') + "01");
  BYTE value = 3;
  ASSERT_THAT(Adm(AO_EFTD_SET_MSG_HEADER_LEN, &value, 1), IsCode(D_SUCCESS));
  value = 12;
  // One byte is the minimum for these settings; a length of 4 is accepted too, and only the 12
  // ends up in the configuration.
  ASSERT_THAT(Adm(AO_EFTD_SET_PIN_LEN, &value, 4), IsCode(D_SUCCESS));
  value = 1;
  ASSERT_THAT(Adm(AO_EFTD_SET_RESTRICT_KCV, &value, 1), IsCode(D_SUCCESS));
  VQ_EFTD_KEY_ALIAS alias{};
  std::strcpy(alias.szKey, "zpk_1");
  std::strcpy(alias.szAlias, "ZPK");
  ASSERT_THAT(Adm(AO_EFTD_SET_ALIAS, &alias, sizeof(alias)), IsCode(D_SUCCESS));
  // The shorter name leaves the old "1" behind its terminator, so this also relies on the key
  // ending at its first zero byte.
  std::strcpy(alias.szKey, "bdk");
  // 159 letters are the longest alias; the last byte of the field is still zero from the
  // initialization and ends the text.
  std::memset(alias.szAlias, 'a', 159);
  ASSERT_THAT(Adm(AO_EFTD_SET_ALIAS, &alias, sizeof(alias)), IsCode(D_SUCCESS));

  VQ_EFTD_CONF_LIST list{};
  ASSERT_THAT(Adm(AO_EFTD_GET_CONF, &list, sizeof(list)), IsCode(D_SUCCESS));
  ASSERT_EQ(list.dwCount, 1u);
  EXPECT_EQ(list.pstConf[0].bIsActive, 1);
  EXPECT_EQ(list.pstConf[0].bMsgHeaderLen, 3);
  EXPECT_EQ(list.pstConf[0].bPinLen, 12);
  EXPECT_EQ(list.pstConf[0].bRestrictKcv, 1);
  ASSERT_EQ(list.pstConf[0].dwKeyAliasCount, 2u);
  // "bdk" comes first although it was set second, so the entries are not in the order in which
  // they were set.
  EXPECT_STREQ(list.pstConf[0].pstKeyAlias[0].szKey, "bdk");
  EXPECT_EQ(std::string(list.pstConf[0].pstKeyAlias[0].szAlias), std::string(159, 'a'));
  EXPECT_STREQ(list.pstConf[0].pstKeyAlias[1].szAlias, "ZPK");
  DEFTFreeEftdConfList(&list);

  // An empty alias removes the mapping.
  std::memset(alias.szAlias, 0, sizeof(alias.szAlias));
  // szKey still holds "bdk", so that mapping goes and only the one for "zpk_1" remains.
  ASSERT_THAT(Adm(AO_EFTD_SET_ALIAS, &alias, sizeof(alias)), IsCode(D_SUCCESS));
  EXPECT_EQ(State()["eftd"]["alias"].size(), 1u);

  char* json = nullptr;
  // The buffer here is the caller's char* itself, so the length must be exactly that of a pointer;
  // 4 and 16 are refused above. On success the caller owns the text and releases it with DFree.
  ASSERT_THAT(Adm(AO_EFTD_GET_CONF_JSON, &json, sizeof(json)), IsCode(D_SUCCESS));
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(nlohmann::json::parse(json)["pin-len"], 12);
  DFree(json);

  ASSERT_THAT(Adm(AO_EFTD_DEACTIVATE, nullptr, 0), IsCode(D_SUCCESS));
  ASSERT_THAT(Adm(AO_EFTD_RESET_CONF, nullptr, 0), IsCode(D_SUCCESS));
  // The reset takes the PIN length from the 12 set earlier back to 4.
  EXPECT_EQ(State()["eftd"]["pin-len"], 4);
  EXPECT_EQ(State()["eftd"]["activ"], 0);
}

TEST_F(AdmOperationSim, PaymentDaemonDocumentsFromTheHsm) {
  ASSERT_TRUE(Control({{"cmd", "admin"}, {"op", "set_eftd_doc"}, {"text", "{}"}}).value("ok", false));
  // The count and pointer start as junk. They must be overwritten and not freed, and be empty
  // after the failure. "{}" has no "prt", so it is read as a single partition, which then lacks
  // its first member.
  VQ_EFTD_CONF_LIST list{7, reinterpret_cast<VQ_EFTD_CONF*>(&list)};
  EXPECT_THAT(Adm(AO_EFTD_GET_CONF, &list, sizeof(list)), IsCode(D_JSON_VALUE_NOT_FOUND));
  EXPECT_EQ(list.dwCount, 0u);
  EXPECT_EQ(list.pstConf, nullptr);

  // An empty document is still valid text, returned as a lone terminator, but it cannot be parsed
  // as a configuration list.
  ASSERT_TRUE(Control({{"cmd", "admin"}, {"op", "set_eftd_doc"}, {"text", ""}}).value("ok", false));
  char* json = reinterpret_cast<char*>(&list);
  ASSERT_THAT(Adm(AO_EFTD_GET_CONF_JSON, &json, sizeof(json)), IsCode(D_SUCCESS));
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json[0], '\0');
  DFree(json);
  EXPECT_THAT(Adm(AO_EFTD_GET_CONF, &list, sizeof(list)), IsCode(D_JSON_PARSE_ERROR));

  const std::string two = R"({"prt":[{"eftd":1,"activ":1,"msg-hdr-len":2,"pin-len":4,"restrict-kcv":0},)"
                          R"({"eftd":2,"activ":0,"msg-hdr-len":8,"pin-len":6,"restrict-kcv":1,"alias":[{"k":"a"}]}]})";
  ASSERT_TRUE(Control({{"cmd", "admin"}, {"op", "set_eftd_doc"}, {"text", two}}).value("ok", false));
  ASSERT_THAT(Adm(AO_EFTD_GET_CONF, &list, sizeof(list)), IsCode(D_SUCCESS));
  ASSERT_EQ(list.dwCount, 2u);
  // The partition number comes from the "eftd" member and not from the position: index 1 holds
  // partition 2.
  EXPECT_EQ(list.pstConf[1].dwPartition, 2u);
  EXPECT_STREQ(list.pstConf[1].pstKeyAlias[0].szAlias, "a");
  DEFTFreeEftdConfList(&list);

  // The pointer starts out non-null, so finding null after the failed call shows that the output
  // is cleared even when the HSM refuses.
  json = reinterpret_cast<char*>(&list);
  Script({{"kind", "error"}, {"code", 5008}});
  EXPECT_THAT(Adm(AO_EFTD_GET_CONF_JSON, &json, sizeof(json)), IsCode(5008));
  EXPECT_EQ(json, nullptr);
}

}  // namespace
