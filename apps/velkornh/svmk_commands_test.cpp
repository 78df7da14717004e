// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "native_host.h"

namespace velkornh {
namespace {

// Checks that malformed SVMK requests are refused with the exact error text and that a few
// well-formed ones are accepted. Whole JSON messages go through handle_message and the reply is
// compared byte for byte; single rules are tested by calling the validate functions directly,
// where a null Json means accepted. Most tests walk a table in one loop and print the failing
// input, so one bad row does not hide the rest. The tests share no state.
std::string SvmkCommandsHandle(const std::string& message) {
  bool go_on = true;
  const Reply r = handle_message(message, go_on);
  // Copied by pointer and length before r is destroyed, so the text need not end in a zero byte.
  return std::string(r.data(), r.size());
}

// The message is pasted in unescaped, so it must hold no quote or backslash. Err("Invalid
// version") gives {"error":"Invalid version","status":1}; member order and the absence of spaces
// are part of what is compared.
std::string Err(const std::string& message) { return R"({"error":")" + message + R"(","status":1})"; }

std::string Str(const Json& j) {
  // get_ref throws if j is not a string, so an error member of another type fails the test.
  const auto& s = j.get_ref<const SecureStdString&>();
  return std::string(s.data(), s.size());
}

std::string Address(const Json& ip) {
  const Json e = validate_hsm_address(Json{{"ip", ip}});
  // A null result becomes empty text, letting one string column in the table stand for both
  // outcomes.
  return e.is_null() ? "" : Str(e["error"]);
}

TEST(SvmkChecks, HsmAddress) {
  const std::string label63(63, 'a');
  // Lengths sit on both sides of each limit: a 63-character label passes and 64 fails. With dots
  // at 50 and 100, 127 characters make labels of 50, 49 and 26; one character more keeps every
  // label legal but exceeds the client's own limit, which has its own message.
  const struct {
    Json ip;
    const char* error;
  } cases[] = {
      {"10.0.0.1", ""},
      {"hsm-1.example", ""},
      {"hsm.", ""},
      {label63 + ".b", ""},
      {std::string(127, 'a').replace(50, 1, ".").replace(100, 1, "."), ""},
      {std::string(128, 'a').replace(50, 1, ".").replace(100, 1, "."), "HSM address exceeds native client limit"},
      {std::string(254, 'a'), "Invalid HSM address"},
      {std::string(64, 'a'), "Invalid HSM address"},
      {"-hsm", "Invalid HSM address"},
      {"hsm-", "Invalid HSM address"},
      {"hsm-.x", "Invalid HSM address"},
      {"a..b", "Invalid HSM address"},
      {".a", "Invalid HSM address"},
      {"::1", "Invalid HSM address"},
      {"host:4433", "Invalid HSM address"},
      {"", "IP cannot be empty"},
      {5, "Invalid HSM address"},
  };
  for (const auto& c : cases) EXPECT_EQ(Address(c.ip), c.error) << c.ip.dump();
}

TEST(SvmkChecks, MAndN) {
  // The two modes word some refusals differently: m of 1 or -5 gets its own message only when
  // recovering. 2.0 is refused although it equals 2, because the JSON type counts. The largest n
  // is 2^64-1, which would turn into -1 if narrowed to a signed type before the range check.
  const struct {
    Json m, n;
    const char* generate;
    const char* recover;
  } cases[] = {
      {2, 16, "", ""},
      {2, 17, "Invalid values for m and n", "Invalid values for m and n"},
      {3, 2, "Invalid values for m and n", "Invalid values for m and n"},
      {1, 3, "Invalid values for m and n", "m and n must be greater than or equal to 2"},
      {2.0, 3, "Invalid values for m and n", "Invalid values for m and n"},
      {"2", 3, "Invalid values for m and n", "Invalid values for m and n"},
      {true, 3, "Invalid values for m and n", "Invalid values for m and n"},
      {-5, 3, "Invalid values for m and n", "m and n must be greater than or equal to 2"},
      {2, 18446744073709551615ull, "Invalid values for m and n", "Invalid values for m and n"},
  };
  for (const auto& c : cases) {
    const Json req{{"m", c.m}, {"n", c.n}};
    const Json g = validate_m_n_params(req, false), r = validate_m_n_params(req, true);
    EXPECT_EQ(g.is_null() ? "" : Str(g["error"]), c.generate) << req.dump();
    EXPECT_EQ(r.is_null() ? "" : Str(r["error"]), c.recover) << req.dump();
  }
}

TEST(SvmkChecks, GenerateRequests) {
  // Members without the outer braces, which the loop adds. A row may repeat a member: the parser
  // keeps the later value, so the null ip replaces 127.0.0.1.
  const std::string base = R"("command":"generateSvmk","ip":"127.0.0.1","m":2,"n":3)";
  // Length is judged before content: 47 digits fail on length, while 47 plus a g make the 48 that
  // version 1 takes and so reach the hexadecimal check. The same 48 are too short for version 2.
  const struct {
    std::string rest;
    std::string reply;
  } cases[] = {
      {R"("version":1,"ip":null)", Err("Invalid HSM address")},
      {R"("version":3)", Err("Invalid version")},
      {R"("version":1.5)", Err("Invalid version")},
      {R"("version":"1")", Err("Invalid version")},
      {R"("version":1,"pbKey":5)", Err("pbKey must be a hexadecimal string or null")},
      {R"("version":1,"pbKey":")" + std::string(47, 'a') + "\"", Err("pbKey has invalid length for this version")},
      {R"("version":1,"pbKey":")" + std::string(47, 'a') + "g\"", Err("pbKey contains non-hexadecimal characters")},
      {R"("version":2,"pbKey":")" + std::string(48, 'a') + "\"", Err("pbKey has invalid length for this version")},
  };
  for (const auto& c : cases) EXPECT_EQ(SvmkCommandsHandle("{" + base + "," + c.rest + "}"), c.reply) << c.rest;
  EXPECT_EQ(SvmkCommandsHandle(R"({"command":"generateSvmk","ip":"x","m":2,"version":1})"),
            Err("Missing required fields: ip, version, m, or n"));

  GenerateSvmkParams p;
  EXPECT_TRUE(validate_generate_params(Json::parse(R"({"ip":"h","m":2,"n":2,"version":1,"pbKey":null})"), p).is_null());
  EXPECT_EQ(p.pb_key_len, 0u);
  EXPECT_TRUE(validate_generate_params(Json::parse(R"({"ip":"h","m":2,"n":2,"version":1,"pbKey":""})"), p).is_null());
  EXPECT_EQ(p.pb_key_len, 0u);
  // 112 hexadecimal digits decode to 56 bytes; checking index 55 shows that the last pair was
  // decoded too, and that capital digits are accepted.
  const Json with_key{{"ip", "h"}, {"m", 2}, {"n", 2}, {"version", 2}, {"pbKey", std::string(112, 'F')}};
  EXPECT_TRUE(validate_generate_params(with_key, p).is_null());
  EXPECT_EQ(p.pb_key_len, 56u);
  EXPECT_EQ(p.pb_key[55], 0xFF);
}

TEST(SvmkChecks, RecoverRequests) {
  // Valid hexadecimal text of the length each version takes: 54 digits for version 1, 118 for
  // version 2.
  const std::string v1(54, 'a'), v2(118, 'b');
  // Both arguments are Json so that rows can pass wrong types, such as the number 7 as shadow
  // data.
  auto shadow = [](const Json& version, const Json& text) { return Json{{"version", version}, {"shadow", text}}; };
  // With m left at 2, a single shadow is one too few; only the last row lowers m, to reach the m
  // and n check.
  auto req = [](const Json& shadows, int m = 2) {
    const auto d =
        Json{{"command", "recoverSvmk"}, {"ip", "127.0.0.1"}, {"m", m}, {"n", 3}, {"shadows", shadows}}.dump();
    return std::string(d.data(), d.size());
  };
  // A non-object in first place is answered differently from one further on. Version 1.0 does not
  // match 1, although the two are numerically equal. 53 digits plus a z have the right length, so
  // that row gets as far as the hexadecimal check.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {req(Json::object()), Err("shadows must be a non-empty array")},
      {req(Json::array()), Err("shadows must be a non-empty array")},
      {req(Json::array({shadow(1, v1)})), Err("Too few shadows provided")},
      {req(Json(std::vector<Json>(17, shadow(1, v1)))), Err("Too many shadows provided")},
      {req(Json::array({5, shadow(1, v1)})), Err("Shadow must contain version and shadow data")},
      {req(Json::array({shadow(1, v1), 5})), Err("Every shadow must contain version and shadow data")},
      {req(Json::array({shadow(3, v1), shadow(3, v1)})), Err("Invalid shadow version")},
      {req(Json::array({shadow("1", v1), shadow(1, v1)})), Err("Invalid shadow version")},
      {req(Json::array({shadow(1, v1), shadow(2, v2)})), Err("All shadows must have the same version")},
      {req(Json::array({shadow(1, v1), shadow(1.0, v1)})), Err("All shadows must have the same version")},
      {req(Json::array({shadow(1, v1), shadow(1, 7)})), Err("Invalid shadow data")},
      {req(Json::array({shadow(1, v1), shadow(1, v2)})), Err("Invalid shadow string length")},
      {req(Json::array({shadow(1, v1), shadow(1, std::string(53, 'a') + "z")})),
       Err("Shadow contains non-hexadecimal characters")},
      {req(Json::array({shadow(1, v1), shadow(1, v1)}), 1), Err("m and n must be greater than or equal to 2")},
  };
  for (const auto& c : cases) EXPECT_EQ(SvmkCommandsHandle(c.request), c.reply) << c.request;
  EXPECT_EQ(SvmkCommandsHandle(R"({"command":"recoverSvmk","ip":"x","m":2,"n":3})"),
            Err("Missing required fields: ip, m, n, or shadows"));
}

TEST(SvmkChecks, WriteRequests) {
  const std::string v1(54, 'a');
  auto req = [](const std::string& members) { return R"({"command":"writeSvmk",)" + members + "}"; };
  // Each row has one defect, so the reply tells which check refused it. Version 1.5 is a type
  // error here, unlike in generateSvmk, while 3 has the right type and fails on its value. The
  // last two rows, 53 digits and then 53 plus an x, share one message for length and content.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {req(R"("pin":"12345678","version":1)"), Err("Missing required fields: pin, shadow, or version")},
      {req(R"("pin":"12345678","shadow":")" + v1 + R"(","version":1,"overwrite":"yes")"),
       Err("Invalid writeSvmk field type")},
      {req(R"("pin":"12345678","shadow":")" + v1 + R"(","version":1.5)"), Err("Invalid writeSvmk field type")},
      {req(R"("pin":12345678,"shadow":")" + v1 + R"(","version":1)"), Err("Invalid writeSvmk field type")},
      {req(R"("pin":"1234","shadow":")" + v1 + R"(","version":1)"), Err("PIN length must be exactly 8 characters")},
      {req(R"("pin":"12345678","shadow":"","version":1)"), Err("Shadow cannot be empty")},
      {req(R"("pin":"12345678","shadow":")" + v1 + R"(","version":3)"), Err("Invalid version")},
      {req(R"("pin":"12345678","shadow":")" + v1.substr(1) + R"(","version":1)"),
       Err("Invalid shadow length or hexadecimal data")},
      {req(R"("pin":"12345678","shadow":")" + v1.substr(1) + R"(x","version":1)"),
       Err("Invalid shadow length or hexadecimal data")},
  };
  for (const auto& c : cases) EXPECT_EQ(SvmkCommandsHandle(c.request), c.reply) << c.request;
}

}  // namespace
}  // namespace velkornh
