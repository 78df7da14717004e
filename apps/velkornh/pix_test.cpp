// SPDX-License-Identifier: Apache-2.0
#include "pix.h"

#include <gtest/gtest.h>

#include <string>

namespace velkornh {
namespace {

// Runs one request through parse_pix_request and gives back its message, or an empty string when
// the request is accepted. The given members are laid over a request that passes as it stands, so
// a table row names only what it changes, and an error can be put down to that change.
std::string Parse(const std::string& members) {
  PixRequestParams p;
  std::string message;
  const Json base = Json::parse(
      R"({"ip":"127.0.0.1","operation":"get","key_id":"k","cert_id":"c","pix_cert_chain_id":"ch","url":"https://x/"})");
  Json req = base;
  // update replaces members that already exist, so a row can change the url or the operation
  // without repeating the rest.
  req.update(Json::parse("{" + members + "}"));
  // erase returns the iterator after the removed member, so each pass advances once, in one branch
  // or the other. Stepping again after an erase would skip a member.
  for (auto it = req.begin(); it != req.end();) {
    it = it->is_null() ? req.erase(it) : std::next(it);  // null in the table: leave the member out
  }
  return parse_pix_request(req, p, message) ? "" : message;
}

// The table also fixes the order of the checks: with url and key_id both gone, key_id is the one
// reported. A post needs a body member, but an empty one will do, and 4294967295, the largest
// uint32_t, is the last timeout accepted.
TEST(PixRequest, Checks) {
  const struct {
    const char* members;
    const char* error;
  } cases[] = {
      {R"("operation":"POST")", "Invalid PIX operation: POST"},
      {R"("operation":"get")", ""},
      {R"("operation":"post")", "PIX field is required for this operation: body"},
      {R"("operation":"post","body":"")", ""},
      {R"("operation":"put","body":5)", "PIX field must be a string: body"},
      {R"("url":null)", "Missing or invalid PIX field: url"},
      {R"("url":"")", "PIX field cannot be empty: url"},
      {R"("url":null,"key_id":null)", "Missing or invalid PIX field: key_id"},
      {R"("url":"a\u0000b")", "PIX field must not contain a NUL character: url"},
      {R"("url":"http://x/")", "PIX url must be an https:// URL"},
      {R"("url":"ftp://x/")", "PIX url must be an https:// URL"},
      {R"("url":"https:x/")", "PIX url must be an https:// URL"},
      {R"("url":"x/")", "PIX url must be an https:// URL"},
      {R"("url":"HTTPS://x/")", ""},
      {R"("user_id":5)", "PIX field must be a string: user_id"},
      {R"("password":true)", "PIX field must be a string: password"},
      {R"("headers":[])", ""},
      {R"("headers":"a")", "PIX field must be an array: headers"},
      {R"("headers":["X: a\nY: b"])", "Each PIX header must not contain control characters"},
      {R"("headers":["X: a\r"])", "Each PIX header must not contain control characters"},
      {R"("headers":[5])", "Each PIX header must be a non-empty string"},
      {R"("headers":[""])", "Each PIX header must be a non-empty string"},
      {R"("timeout_ms":-1)", "PIX timeout_ms is out of range"},
      {R"("timeout_ms":4294967296)", "PIX timeout_ms is out of range"},
      {R"("timeout_ms":4294967295)", ""},
      {R"("timeout_ms":1.5)", "PIX field must be a non-negative integer: timeout_ms"},
      {R"("timeout_ms":"5000")", "PIX field must be a non-negative integer: timeout_ms"},
      {R"("flags":-3)", "PIX flags is out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.members), c.error) << c.members;
}

// The limits are an address of 128 characters, a user of 16, and a user or password given without
// the other. The handle must still be null at the end.
TEST(PixRequest, LimitsRefusedWithoutSession) {
  HSESSIONCTX s = nullptr;
  EXPECT_EQ(open_pix_session(std::string(128, 'a'), "", vq::SecureString(), &s), D_INVALID_PARAM);
  EXPECT_EQ(open_pix_session("127.0.0.1", "user", vq::SecureString(), &s), D_INVALID_PARAM);
  EXPECT_EQ(open_pix_session("127.0.0.1", std::string(16, 'u'), vq::SecureString("p"), &s), D_INVALID_PARAM);
  EXPECT_EQ(open_pix_session("127.0.0.1", "", vq::SecureString("p"), &s), D_INVALID_PARAM);
  EXPECT_EQ(s, nullptr);
}

TEST(PixResponse, Utf8AndBase64) {
  auto u = [](const std::string& s) { return is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_TRUE(u(""));
  // The explicit length keeps the NUL and the b; from the literal alone the string would end after
  // the a.
  EXPECT_TRUE(u(std::string("a\0b", 3)));
  EXPECT_TRUE(u("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(u("\xff"));
  EXPECT_FALSE(u("\xc3"));
  EXPECT_FALSE(u("\xc0\x80"));          // overlong
  EXPECT_FALSE(u("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(u("\xf4\x90\x80\x80"));  // past U+10FFFF
  auto b = [](const std::string& s) { return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(b(""), "");
  EXPECT_EQ(b("f"), "Zg==");
  EXPECT_EQ(b("fo"), "Zm8=");
  EXPECT_EQ(b("foo"), "Zm9v");
  // The bits of ff fe regroup as 111111, 111111 and 111000, that is 63, 63 and 56, which encode as
  // two slashes and a 4; one pad completes the group.
  EXPECT_EQ(b("\xff\xfe"), "//4=");
}

// The body is dropped and status becomes 1, but rcode 0 and HTTP 201 survive, so the caller can
// still tell that the exchange itself took place.
TEST(PixResponse, TooLargeKeepsTheOutcome) {
  const Json exchanged{{"http_status", 201}, {"rcode", 0}, {"response_body", "b"}, {"status", 0}};
  EXPECT_EQ(pix_too_large_error(exchanged),
            R"({"error":"PIX response too large","http_status":201,"rcode":0,"status":1})");
  // No HTTP status when the session reported none.
  EXPECT_EQ(pix_too_large_error(Json{{"rcode", -21}, {"status", 1}}),
            R"({"error":"PIX response too large","rcode":-21,"status":1})");
}

}  // namespace
}  // namespace velkornh
