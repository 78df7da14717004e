// SPDX-License-Identifier: Apache-2.0
#include "http/vs_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/vs_request.h"

namespace vq_services {
namespace {

// Tests the service engine without a service: the URL, header and JSON helpers run on literal
// inputs, and the session functions run on a SESSION_CTX built in memory. Most tests walk a table
// of inputs and expected results, and Bytes turns the JSON literals into the vectors that the
// parsers take. The signing and probe tests also check that the session's curl_handle is still
// null, their sign that no request was begun.
std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

TEST(SanitizeURL, RemovesEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://vs.example/", "https://vs.example"},   {"https://vs.example///", "https://vs.example"},
      {"https://vs.example/base/", "https://vs.example/base"}, {"https://vs.example", "https://vs.example"},
      {"", ""}, {"///", ""}};
  for (const auto& [in, want] : cases) {
    // SanitizeURL writes into its argument, so each literal is first copied to a writable buffer;
    // a case must fit in 64 bytes with its NUL.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s", in);
    SanitizeURL(buf);
    EXPECT_STREQ(buf, want) << in;
  }
  SanitizeURL(nullptr);
}

TEST(PercentEncodePathSegment, KeepsUnreservedAndEncodesTheRest) {
  // "%41" becomes "%2541" because the percent sign is itself encoded: callers pass raw ids, never
  // ones already encoded. The \xC3\xA9 row shows that a two-byte UTF-8 character is encoded byte
  // by byte.
  const std::pair<const char*, const char*> cases[] = {
      {"rsa_key-1.v2~x", "rsa_key-1.v2~x"},
      {"../admin", "..%2Fadmin"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"user/key", "user%2Fkey"},
      {"%41", "%2541"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncodePathSegment(in), want) << in;
  EXPECT_EQ(PercentEncodePathSegment(nullptr), "");
}

TEST(RedactHeaderBlock, HidesOnlyTheApiKeyValue) {
  // The rows fix the matching rules: the header name is compared without regard to case and keeps
  // its spelling, the whole name must match (X-Api-Keys stays as it is), and the line ending
  // survives, whether CRLF, LF or none. A value without a space after the colon gets one.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /api/key/k HTTP/1.1\r\nHost: h\r\nX-Api-Key: s3cr3t\r\nAccept: */*\r\n\r\n",
       "GET /api/key/k HTTP/1.1\r\nHost: h\r\nX-Api-Key: <redacted>\r\nAccept: */*\r\n\r\n"},
      {"x-api-key:s3cr3t\n", "x-api-key: <redacted>\n"},
      {"X-API-KEY: s3cr3t", "X-API-KEY: <redacted>"},
      {"X-Api-Keys: other\r\n", "X-Api-Keys: other\r\n"},
      {"Content-Type: x\r\n", "Content-Type: x\r\n"}};
  for (const auto& [in, want] : cases) {
    std::string got = RedactHeaderBlock(in);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
  }
}

TEST(SaaSAlg2LibAlg, KnowsTheServiceNames) {
  // The ids are written as numbers, not as ALG_ names, so that a changed constant fails here as
  // well. "RSA2048" gives 0 because the lookup respects case.
  const std::pair<const char*, DWORD> cases[] = {{"rsa2048", 6}, {"rsa3072", 129}, {"secp256r1", 30},
                                                 {"bpp256r1", 44}, {"aes256", 9},   {"rsa4096", 0},
                                                 {"RSA2048", 0}, {"", 0}};
  for (const auto& [name, alg] : cases) EXPECT_EQ(SaaSAlg2LibAlg(name), alg) << name;
}

TEST(Json2KeyInfo, MapsTheCodeMemberOrNamesTheFault) {
  struct Case {
    const char* body;
    int rv;
    DWORD type;
  };
  // Valid JSON of the wrong shape (an array, a bare string, a numeric code) is a missing value,
  // while a cut object or an empty body is a parse error. The type column is compared only in the
  // success rows.
  const Case cases[] = {
      {R"({"code":"rsa2048"})", D_SUCCESS, 6},
      {R"({"code":"secp256r1","other":1})", D_SUCCESS, 30},
      {R"({"code":"rsa4096"})", D_INVALID_ALG_ID, 0},
      {R"({"code":6})", D_JSON_VALUE_NOT_FOUND, 0},
      {R"({"name":"rsa2048"})", D_JSON_VALUE_NOT_FOUND, 0},
      {R"(["rsa2048"])", D_JSON_VALUE_NOT_FOUND, 0},
      {R"("rsa2048")", D_JSON_VALUE_NOT_FOUND, 0},
      {"not json", D_JSON_PARSE_ERROR, 0},
      {R"({"code":"rsa2048")", D_JSON_PARSE_ERROR, 0},
      {"", D_JSON_PARSE_ERROR, 0}};
  for (const Case& c : cases) {
    // Filled with 7 so that the zeros expected for version and attributes must have been written
    // by the call.
    tag_KEY_INFO info{7, 7, 7};
    EXPECT_EQ(Json2KeyInfo(Bytes(c.body), &info), c.rv) << c.body;
    if (c.rv == D_SUCCESS) {
      EXPECT_EQ(info.dwKeyType, c.type);
      EXPECT_EQ(info.dwKeyVersion, 0u);
      EXPECT_EQ(info.dwKeyAttr, 0u);
    }
  }
}

TEST(GenRsaSignRequestBody, WritesThreeSortedMembersCompactly) {
  BYTE hash[32];
  // Bytes 0 to 31 make 32 bytes: ten groups of three give 40 characters, and the two bytes left
  // give three more and one "=", 44 in all.
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<BYTE>(i);
  std::vector<BYTE> body = GenRsaSignRequestBody(hash, sizeof(hash), "pkcs1", "sha2256");
  EXPECT_EQ(std::string(body.begin(), body.end()),
            R"({"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","hash":"sha2256","pad":"pkcs1"})");
}

TEST(GetByteArrayFromJson, DecodesTheMemberIntoTheCallerBuffer) {
  struct Case {
    const char* body;
    DWORD buffer;
    int rv;
    const char* decoded;
  };
  // The first three rows vary only the capacity around the 5 bytes of "hello": 16 and exactly 5
  // pass, 4 is refused. "aG" is an incomplete base64 group, and "!!!!" has characters outside the
  // alphabet.
  const Case cases[] = {
      {R"({"sign":"aGVsbG8="})", 16, D_SUCCESS, "hello"},
      {R"({"sign":"aGVsbG8=","x":[1]})", 5, D_SUCCESS, "hello"},
      {R"({"sign":"aGVsbG8="})", 4, D_INVALID_RESPONSE, nullptr},
      {R"({"sign":"aG"})", 16, D_BASE64_ERROR, nullptr},
      {R"({"sign":"!!!!"})", 16, D_BASE64_ERROR, nullptr},
      {R"({"sign":12})", 16, D_JSON_VALUE_NOT_FOUND, nullptr},
      {R"({"signature":"aGVsbG8="})", 16, D_JSON_VALUE_NOT_FOUND, nullptr},
      {R"({"sign":)", 16, D_JSON_PARSE_ERROR, nullptr}};
  for (const Case& c : cases) {
    BYTE out[16] = {};
    // Set anew for each row, because the call overwrites it on success. The array has 16 bytes, so
    // no row may claim a larger capacity.
    DWORD len = c.buffer;
    EXPECT_EQ(GetByteArrayFromJson(Bytes(c.body), "sign", out, &len), c.rv) << c.body;
    if (c.decoded != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.decoded);
    }
  }
}

TEST(SetHTTPSessionParams, CopiesBoundedAndStripsTheAddress) {
  auto ctx = std::make_unique<SESSION_CTX>();
  std::string long_key(200, 'k');
  SetHTTPSessionParams(ctx.get(), "https://vs.example//", long_key.c_str(), 1234);
  EXPECT_STREQ(ctx->http_auth_info.szAddr, "https://vs.example");
  // Of the 200 characters, 128 remain; reading the field as a C string also shows that the cut
  // value is terminated.
  EXPECT_EQ(std::string(ctx->http_auth_info.szAPIToken), std::string(128, 'k'));
  const DWORD timeout = ctx->http_auth_info.dwTimeout;  // a packed field: read by value
  EXPECT_EQ(timeout, 1234u);
  std::string long_addr = "https://" + std::string(3000, 'a');
  // The second call reuses the session and must replace the first values. Its address has 3008
  // characters, of which 2048 are kept.
  SetHTTPSessionParams(ctx.get(), long_addr.c_str(), "k", 1);
  EXPECT_EQ(std::strlen(ctx->http_auth_info.szAddr), 2048u);
}

TEST(VSComLifetime, WipesTheSessionsApiKeyWhenReleased) {
  auto ctx = std::make_unique<SESSION_CTX>();
  AttachVSCom(ctx.get());
  SetHTTPSessionParams(ctx.get(), "https://vs.example", "secret-key", 1);
  // Releases just the VSCom; the context stays alive, so the wiped fields can still be read. The
  // parameters were set after attaching, as the wipe requires.
  ctx->vs_com.reset();
  EXPECT_EQ(ctx->http_auth_info.szAPIToken[0], '\0');
  EXPECT_EQ(ctx->http_auth_info.szAddr[0], '\0');
}

// Refusals that come before any traffic: the session's address leads
// nowhere, so a request would fail with a transport code instead.
TEST(VS_ModCoreRsaSign, RefusesBadArgumentsBeforeAnyTraffic) {
  auto ctx = std::make_unique<SESSION_CTX>();
  AttachVSCom(ctx.get());
  SetHTTPSessionParams(ctx.get(), "https://127.0.0.1:1", "k", 100);
  struct Case {
    const char* name;
    DWORD padding;
    BYTE hash_id;
    DWORD hash_len;
    int rv;
  };
  // Each row fails for one reason, which depends on the order of checks. The padding rows use hash
  // id 4, which passes the earlier hash test, and the hash rows use padding 4, which is accepted,
  // so that the later name and length checks are reached.
  const Case cases[] = {
      {"OAEP padding", 3, 4, 32, D_INVALID_PADDING},
      {"unknown padding", 9, 4, 32, D_INVALID_PADDING},
      {"identity hash", 4, 255, 32, D_INVALID_HASH},
      {"no hash", 4, 0, 32, D_INVALID_HASH},
      {"hash id past the table", 4, 12, 32, D_INVALID_HASH},
      {"33 bytes of SHA-256", 4, 4, 33, D_INVALID_HASH},
      {"65 bytes of SHA-512", 4, 6, 65, D_INVALID_HASH},
  };
  // Longer than the largest hash_len in the table, 65, so that no row describes bytes outside the
  // array.
  BYTE hash[80] = {};
  BYTE sig[512];
  for (const Case& c : cases) {
    // Reset for each row, since the function treats it as both input and output.
    DWORD sig_len = sizeof(sig);
    EXPECT_EQ(VS_ModCoreRsaSign(ctx.get(), "key", c.padding, c.hash_id, hash, c.hash_len, sig, &sig_len), c.rv)
        << c.name;
    EXPECT_EQ(ctx->curl_handle, nullptr) << c.name << ": nothing was sent";
  }
}

TEST(VS_Mod_Core_Probe, AnswersZeroWithoutTraffic) {
  auto ctx = std::make_unique<SESSION_CTX>();
  AttachVSCom(ctx.get());
  // The result says nothing about the service: the call returns without reading its second
  // argument or using the VSCom, and no address was set for this session.
  EXPECT_EQ(VS_Mod_Core_Probe(ctx.get(), 0xFFFFF6BD), D_SUCCESS);
  EXPECT_EQ(ctx->curl_handle, nullptr);
}

}  // namespace
}  // namespace vq_services
