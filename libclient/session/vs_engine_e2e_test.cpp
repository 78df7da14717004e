// SPDX-License-Identifier: Apache-2.0
// Sessions served by the remote key service engine, against the simulated
// HTTPS JSON service (tests/hsm_sim, hsm_sim.vs_service).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "core/lib_log.h"
#include "core_test_util.h"
#include "http/curl_handle.h"
#include "openssl_cli.h"
#include "result_code.h"
#include "session/vs_session.h"
#include "velkor.h"
#include "vs_service_fixture.h"

namespace {

using json = nlohmann::json;
using vq_test::IsCode;

// The service is started with this key and Record() uses it by default, so a request is accepted
// unless a test passes another key. The log test searches the log for this exact text.
constexpr const char* kApiKey = "vs-api-key-9f3c1e";

// One service process serves the whole suite, while the log folder, the environment and the list
// of open sessions belong to a single test. SetUp leaves the library stopped; a test adds its own
// settings through env_ and then calls Start(), so that DInitialize finds them. Requests are
// judged from both ends: by the code the library returns and by what the service recorded.
class VsEngineE2E : public ::testing::Test {
 protected:
  // A failed start cannot be reported well from here, so its text is copied before the service is
  // deleted, and the null pointer makes SetUp of every test fail with that text.
  static void SetUpTestSuite() {
    service_ = new vq_test::VsService({.api_key = kApiKey});
    if (!service_->Start()) {
      start_error_ = service_->error();
      delete service_;
      service_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(service_, nullptr) << start_error_;
    // Stops a library that an earlier test may have left running, before the environment changes,
    // so that Start() begins from this test's settings.
    vq_test::StopLibrary(DFinalize);
    // The empty string stands for "not set": TearDown then removes the variable instead of
    // restoring it.
    saved_ca_ = std::getenv("CURL_CA_BUNDLE") ? std::getenv("CURL_CA_BUNDLE") : "";
    ::setenv("CURL_CA_BUNDLE", service_->ca_path().c_str(), 1);
    env_.Set("HSM_LOG_DIR", dir_.path().c_str());
    env_.Set("HSM_LOG_LEVEL", "4");
    env_.Set("HSM_LOG_FLUSH", "1");
    // The service outlives the test, so requests recorded for an earlier one must go before this
    // test counts its own.
    service_->Clear();
  }
  void TearDown() override {
    // Sessions still open are closed for good while the library is running; those already closed
    // through Close() are null here and skipped.
    for (HSESSIONCTX& h : opened_)
      if (h != nullptr) DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    vq_test::StopLibrary(DFinalize);
    if (saved_ca_.empty())
      ::unsetenv("CURL_CA_BUNDLE");
    else
      ::setenv("CURL_CA_BUNDLE", saved_ca_.c_str(), 1);
  }

  // Kept apart from SetUp because settings such as HSM_VS_ADDRESS have to be in the environment
  // before DInitialize.
  void Start() { ASSERT_EQ(DInitialize(0), D_SUCCESS); }

  // Builds a service record in zeroed memory. snprintf cuts a text that is too long and still
  // terminates it, so a test that needs an unterminated field has to overwrite it afterwards.
  static AUTH_HTTP Record(const std::string& url, const char* key = kApiKey, DWORD timeout = 10000) {
    AUTH_HTTP rec{};
    std::snprintf(rec.szAddr, sizeof(rec.szAddr), "%s", url.c_str());
    std::snprintf(rec.szAPIToken, sizeof(rec.szAPIToken), "%s", key);
    rec.dwTimeout = timeout;
    return rec;
  }

  // Only a successful open is noted for TearDown. A session that comes back from the cache has the
  // same pointer as before and is noted again, which works because Close() has nulled the earlier
  // entry.
  int Open(DWORD type, void* record, DWORD len, DWORD flags, HSESSIONCTX* out) {
    int rv = DOpenSession(out, type, static_cast<BYTE*>(record), len, flags);
    if (rv == D_SUCCESS) opened_.push_back(*out);
    return rv;
  }
  HSESSIONCTX OpenHttp(DWORD flags = 0) {
    AUTH_HTTP rec = Record(service_->base_url());
    HSESSIONCTX h = nullptr;
    EXPECT_EQ(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec), flags, &h), D_SUCCESS);
    return h;
  }
  // Nulls the noted handle first, so that TearDown does not close it a second time. The handle is
  // passed by value: the caller's variable keeps the old pointer, which the cache tests compare
  // with the handle of a later open.
  void Close(HSESSIONCTX h, DWORD flags) {
    for (HSESSIONCTX& o : opened_)
      if (o == h) o = nullptr;
    DCloseSession(&h, flags);
  }

  // Goes through the session's engine rather than the public API, so a test sees the engine's own
  // return code and the whole KEY_INFO.
  static int KeyInfo(HSESSIONCTX h, const char* key_id, KEY_INFO* info) {
    return AsSession(h)->engine->Mod_Core_Get_Obj_Info(h, key_id, info);
  }
  // Calls the engine directly as well, which lets a test pair a padding, hash identifier and hash
  // length freely. On entry *sig_len is the size of the buffer, on success the length of the
  // signature.
  static int RsaSign(HSESSIONCTX h, const char* key_id, DWORD pad, BYTE hash_id, BYTE* hash, DWORD hash_len,
                     BYTE* sig, DWORD* sig_len) {
    return AsSession(h)->engine->ModCoreRsaSign(h, key_id, pad, hash_id, hash, hash_len, sig, sig_len);
  }

  static json Records() { return json::parse(service_->Records())["records"]; }
  // Compares names without regard to case, as HTTP does, and returns the first match. The marker
  // for a missing header differs from an empty value, so a test can tell "not sent" from "sent
  // empty".
  static std::string Header(const json& record, const std::string& name) {
    for (const auto& h : record["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    return "<absent>";
  }
  // Joins all regular files below the log folder. The directory order is unspecified, so the
  // result is fit for searching for a text, not for checking which file's lines came first.
  std::string LogText() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // Static because it is made once for the suite; null means that the start failed and
  // start_error_ says why.
  static vq_test::VsService* service_;
  static std::string start_error_;
  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir dir_;
  std::string saved_ca_;
  // Sessions for TearDown to close; a null entry was closed by the test itself.
  std::vector<HSESSIONCTX> opened_;
};

vq_test::VsService* VsEngineE2E::service_ = nullptr;
std::string VsEngineE2E::start_error_;

// ------------------------------------------------------------ engine choice

TEST_F(VsEngineE2E, AuthenticationTypeChoosesTheServiceEngine) {
  Start();
  HSESSIONCTX h = OpenHttp();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsServiceSession(AsSession(h)));
  EXPECT_EQ(AsSession(h)->dwServer, 9999u);
  // Since opening makes no request, a wrong key or an unreachable address shows up only at the
  // first call that needs the service.
  EXPECT_TRUE(Records().empty()) << "opening sends nothing";
  // The native engine does not serve a service record.
  AUTH_HTTP rec = Record(service_->base_url());
  HSESSIONCTX native = nullptr;
  EXPECT_THAT(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec), VS_BYPASS, &native), IsCode(D_INVALID_PARAM));
}

// Each record has one thing wrong with it, and the shared handle must still be null after the last
// refusal.
TEST_F(VsEngineE2E, RecordChecks) {
  Start();
  HSESSIONCTX h = nullptr;
  AUTH_HTTP rec = Record(service_->base_url());
  EXPECT_THAT(Open(AUTH_TYPE_HTTP, nullptr, sizeof(rec), 0, &h), IsCode(D_INVALID_PARAM));
  // One byte short of the structure: the length has to fit the record exactly or be refused, even
  // though the memory behind it is complete.
  EXPECT_THAT(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec) - 1, 0, &h), IsCode(D_INVALID_PARAM));
  AUTH_HTTP no_key = Record(service_->base_url(), "");
  EXPECT_THAT(Open(AUTH_TYPE_HTTP, &no_key, sizeof(no_key), 0, &h), IsCode(D_INVALID_PARAM));
  AUTH_HTTP no_addr = Record("");
  EXPECT_THAT(Open(AUTH_TYPE_HTTP, &no_addr, sizeof(no_addr), 0, &h), IsCode(D_INVALID_PARAM));
  AUTH_HTTP unterminated = Record(service_->base_url());
  // Fills the field to its last byte, so no terminating zero is left and the key has no end inside
  // the record.
  std::memset(unterminated.szAPIToken, 'k', sizeof(unterminated.szAPIToken));
  EXPECT_THAT(Open(AUTH_TYPE_HTTP, &unterminated, sizeof(unterminated), 0, &h), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(h, nullptr);
}

TEST_F(VsEngineE2E, ConfiguredServiceServesAnyRecordUnlessBypassed) {
  // The three trailing slashes must be dropped before the path is joined; otherwise the request
  // would be for "////api/key/rsa2048key" instead of the path expected below.
  env_.Set("HSM_VS_ADDRESS", (service_->base_url() + "///").c_str());
  env_.Set("HSM_VS_API_KEY", kApiKey);
  env_.Set("HSM_VS_TIMEOUT", "7000");
  Start();
  AUTH_PWD pwd{};
  std::strcpy(pwd.szAddr, "127.0.0.1");
  pwd.nPort = 1;  // nobody listens: a native open fails to connect
  std::strcpy(pwd.szUserId, "alice");
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &pwd, sizeof(pwd), ENCRYPTED_CONN, &h), D_SUCCESS);
  ASSERT_TRUE(IsServiceSession(AsSession(h)));
  const DWORD timeout = AsSession(h)->http_auth_info.dwTimeout;  // a packed field: read by value
  // The password record has no such timeout, so 7000 can only come from HSM_VS_TIMEOUT.
  EXPECT_EQ(timeout, 7000u);
  // A record naming another service is not used either.
  AUTH_HTTP other = Record("https://127.0.0.1:1", "other-key");
  HSESSIONCTX h2 = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_HTTP, &other, sizeof(other), CACHE_BYPASS, &h2), D_SUCCESS);
  // Both look-ups succeed only if the configured address and key were used: the first record
  // points at a port without a listener, and the second at that port with a key the service would
  // refuse.
  for (HSESSIONCTX s : {h, h2}) {
    KEY_INFO info{};
    EXPECT_EQ(KeyInfo(s, "rsa2048key", &info), D_SUCCESS);
    EXPECT_EQ(info.dwKeyType, DWORD{ALG_RSA_2048});
  }
  json records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["path"], "/api/key/rsa2048key") << "no doubled slash";
    EXPECT_EQ(Header(r, "X-Api-Key"), kApiKey);
  }
  // VS_BYPASS: the native engine, which tries the record's address.
  HSESSIONCTX native = nullptr;
  int rv = Open(AUTH_TYPE_USER_PWD, &pwd, sizeof(pwd), ENCRYPTED_CONN | VS_BYPASS, &native);
  // Only the sign is checked, as the point is that a native connection was tried and failed, not
  // which error it gave.
  EXPECT_LT(rv, 0) << "a connection failure of the native engine";
  EXPECT_EQ(native, nullptr);
  // Still the two look-ups from above, so the bypassing open did not reach the service.
  EXPECT_EQ(Records().size(), 2u);
}

// ---------------------------------------------------------- key information

TEST_F(VsEngineE2E, KeyLookupRequestAndCodes) {
  Start();
  HSESSIONCTX h = OpenHttp();
  // Starts from values other than zero, so the zero version and attributes expected below prove
  // that the call writes these fields and does not leave them alone.
  KEY_INFO info{9, 9, 9};
  ASSERT_EQ(KeyInfo(h, "rsa2048key", &info), D_SUCCESS);
  EXPECT_EQ(info.dwKeyType, DWORD{ALG_RSA_2048});
  EXPECT_EQ(info.dwKeyVersion, 0u);
  EXPECT_EQ(info.dwKeyAttr, 0u);
  json r = Records().at(0);
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/api/key/rsa2048key");
  EXPECT_EQ(Header(r, "X-Api-Key"), kApiKey);
  EXPECT_EQ(Header(r, "Accept"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(r, "User-Agent"), "VQLC/4.31.0.0");
  EXPECT_EQ(Header(r, "Expect"), "<absent>");
  EXPECT_EQ(Header(r, "Accept-Encoding"), "gzip");

  // A script is handed to the service just before the look-up it answers. The type is compared
  // only on success and is 0 in the failing cases.
  struct Case {
    const char* name;
    const char* key_id;
    const char* script;  // null: the service answers itself
    int rv;
    DWORD type;
  };
  // The cases follow a reply through its stages: the status must be a success (201 passes, 404 and
  // 503 share one code), then the body is decompressed, parsed, searched for a string "code", and
  // that name mapped to an algorithm. Each stage has its own error, so a broken gzip body is
  // reported as an encoding failure and not as bad JSON.
  const Case cases[] = {
      {"rsa-3072", "rsa3072key", nullptr, D_SUCCESS, ALG_RSA_3072},
      {"ec p-256", "eckey", nullptr, D_SUCCESS, ALG_ECC_SECP256R1},
      {"brainpool", "bpkey", nullptr, D_SUCCESS, ALG_ECC_BRAINPOOL_P256R1},
      {"aes-256", "aeskey", nullptr, D_SUCCESS, ALG_AES_256},
      {"unknown algorithm name", "oddkey", nullptr, D_INVALID_ALG_ID, 0},
      {"unknown key is 404", "nokey", nullptr, D_HTTP_UNEXPECTED_STATUS_CODE, 0},
      {"gzip body", "any", R"({"status": 200, "gzip": true, "body": "{\"code\": \"rsa2048\"}"})", D_SUCCESS,
       ALG_RSA_2048},
      {"server error", "any", R"({"status": 503, "body": "{\"error\": \"busy\"}"})", D_HTTP_UNEXPECTED_STATUS_CODE, 0},
      {"created is success", "any", R"({"status": 201, "body": "{\"code\": \"aes256\"}"})", D_SUCCESS, ALG_AES_256},
      {"malformed JSON", "any", R"({"status": 200, "body": "{\"code\": "})", D_JSON_PARSE_ERROR, 0},
      {"code is a number", "any", R"({"status": 200, "body": "{\"code\": 6}"})", D_JSON_VALUE_NOT_FOUND, 0},
      {"no code member", "any", R"({"status": 200, "body": "{}"})", D_JSON_VALUE_NOT_FOUND, 0},
      {"broken gzip", "any", R"({"status": 200, "body": "this is not gzip data at all", "headers": {"Content-Encoding": "gzip"}})",
       D_CRL_BAD_CONTENT_ENCODING, 0},
  };
  for (const Case& c : cases) {
    if (c.script != nullptr) {
      ASSERT_TRUE(service_->Script(c.script)) << c.name;
    }
    // A new structure for each case, so that a type left by the previous one cannot pass for this
    // one's.
    KEY_INFO got{};
    EXPECT_THAT(KeyInfo(h, c.key_id, &got), IsCode(c.rv)) << c.name;
    if (c.rv == D_SUCCESS) {
      EXPECT_EQ(got.dwKeyType, c.type) << c.name;
    }
  }
}

TEST_F(VsEngineE2E, WrongApiKeyIsAnUnexpectedStatus) {
  Start();
  AUTH_HTTP rec = Record(service_->base_url(), "not-the-key");
  HSESSIONCTX h = nullptr;
  // The open succeeds even with a wrong key, because nothing has been sent yet; the refusal
  // arrives with the look-up.
  ASSERT_EQ(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec), 0, &h), D_SUCCESS);
  KEY_INFO info{};
  EXPECT_THAT(KeyInfo(h, "rsa2048key", &info), IsCode(D_HTTP_UNEXPECTED_STATUS_CODE));
}

// The key identifier comes from the caller, so its reserved characters must not shape the URL.
// Unencoded, "../" would climb out of /api/key/, "?x=1" would become a query and "#f" would be cut
// off as a fragment. Encoded, "/" is sent as %2F, "?" as %3F, "=" as %3D and "#" as %23, while the
// dots stay.
TEST_F(VsEngineE2E, KeyIdIsOnePercentEncodedPathSegment) {
  Start();
  HSESSIONCTX h = OpenHttp();
  KEY_INFO info{};
  EXPECT_THAT(KeyInfo(h, "../admin?x=1#f", &info), IsCode(D_HTTP_UNEXPECTED_STATUS_CODE));
  EXPECT_EQ(Records().at(0)["path"], "/api/key/..%2Fadmin%3Fx%3D1%23f");
}

TEST_F(VsEngineE2E, RedirectIsNotFollowed) {
  Start();
  HSESSIONCTX h = OpenHttp();
  // The target is a key that exists on the same service, so following the redirect would succeed
  // and leave a second record; an error and a single record together show that it was not
  // followed.
  const std::string target = service_->base_url() + "/api/key/rsa2048key";
  ASSERT_TRUE(service_->Script(R"({"status": 302, "body": "", "headers": {"Location": ")" + target + R"("}})"));
  KEY_INFO info{};
  EXPECT_THAT(KeyInfo(h, "moved", &info), IsCode(D_HTTP_UNEXPECTED_STATUS_CODE));
  EXPECT_EQ(Records().size(), 1u) << "the API key went to one address only";
  // A 307 asks the client to repeat the same method and body, so the signing POST would be sent
  // again with its hash and key if it were followed.
  ASSERT_TRUE(service_->Script(R"({"status": 307, "body": "", "headers": {"Location": ")" + target + R"("}})"));
  BYTE hash[32] = {};
  BYTE sig[256];
  DWORD sig_len = sizeof(sig);
  EXPECT_THAT(RsaSign(h, "moved", 4, ALG_SHA2_256, hash, 32, sig, &sig_len), IsCode(D_HTTP_UNEXPECTED_STATUS_CODE));
  EXPECT_EQ(Records().size(), 2u);
}

// ---------------------------------------------------------------- TLS checks

TEST_F(VsEngineE2E, ServerCertificateIsVerified) {
  Start();
  HSESSIONCTX h = OpenHttp();
  KEY_INFO info{};
  // Without the test CA the service's certificate chains to nothing trusted.
  ::unsetenv("CURL_CA_BUNDLE");
  EXPECT_THAT(KeyInfo(h, "rsa2048key", &info), IsCode(D_CRL_PEER_FAILED_VERIFICATION));
  // SSL_CERT_FILE is honoured like CURL_CA_BUNDLE.
  ::setenv("SSL_CERT_FILE", service_->ca_path().c_str(), 1);
  EXPECT_EQ(KeyInfo(h, "rsa2048key", &info), D_SUCCESS);
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(VsEngineE2E, HostNameIsVerified) {
  // The certificate carries a name that the URL does not use. Its CA is made trusted below, which
  // leaves the name as the only ground for refusal.
  vq_test::VsService other({.api_key = kApiKey, .cert_name = "vs.other.test"});
  ASSERT_TRUE(other.Start()) << other.error();
  ::setenv("CURL_CA_BUNDLE", other.ca_path().c_str(), 1);
  Start();
  AUTH_HTTP rec = Record(other.base_url());
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec), 0, &h), D_SUCCESS);
  KEY_INFO info{};
  EXPECT_THAT(KeyInfo(h, "rsa2048key", &info), IsCode(D_CRL_PEER_FAILED_VERIFICATION));
}

TEST_F(VsEngineE2E, TransportFailuresMapToHttpClientCodes) {
  Start();
  struct Case {
    const char* url;
    int rv;
  };
  const Case cases[] = {{"https://127.0.0.1:1", D_CRL_COULDNT_CONNECT},
                        {"https://no-such-host.invalid", D_CRL_COULDNT_RESOLVE_HOST},
                        {"gopherx://127.0.0.1", D_CRL_UNSUPPORTED_PROTOCOL}};
  for (const Case& c : cases) {
    AUTH_HTTP rec = Record(c.url);
    HSESSIONCTX h = nullptr;
    // Even an address with an unsupported scheme opens, as the URL is first used by the look-up.
    // The bypass keeps these sessions out of the cache.
    ASSERT_EQ(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec), CACHE_BYPASS, &h), D_SUCCESS);
    KEY_INFO info{};
    EXPECT_THAT(KeyInfo(h, "k", &info), IsCode(c.rv)) << c.url;
  }
}

// ------------------------------------------------------------------ signing

TEST_F(VsEngineE2E, SignatureThroughTheEngineVerifiesWithOpenssl) {
  Start();
  HSESSIONCTX h = OpenHttp();
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGetUserKey(h, const_cast<char*>("rsa2048key"), 0, &key), D_SUCCESS);
  const std::string message = "message signed by the remote key service";
  HHASHCTX hash = nullptr;
  ASSERT_EQ(DCreateHash(h, ALG_SHA2_256, nullptr, OFFLINE_HASH, &hash), D_SUCCESS);
  ASSERT_EQ(DHashData(hash, reinterpret_cast<BYTE*>(const_cast<char*>(message.data())),
                      static_cast<DWORD>(message.size()), 0),
            D_SUCCESS);
  BYTE sig[512];
  // In: the room in the buffer. Out: the signature's length, 2048 / 8 = 256 bytes.
  DWORD sig_len = sizeof(sig);
  ASSERT_EQ(DSignHash(hash, key, 0, sig, &sig_len), D_SUCCESS);
  EXPECT_EQ(sig_len, 256u);
  DDestroyHash(&hash);
  DDestroyKey(&key, 0);

  BYTE digest[32];
  SHA256(reinterpret_cast<const BYTE*>(message.data()), message.size(), digest);
  json records = Records();
  // One record is the look-up made by DGetUserKey and the other the signature; creating and
  // feeding the offline hash adds none.
  ASSERT_EQ(records.size(), 2u);
  const json& post = records[1];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/api/signhashrsa/rsa2048key");
  EXPECT_EQ(Header(post, "X-Api-Key"), kApiKey);
  EXPECT_EQ(Header(post, "Content-Encoding"), "<absent>");
  // The body is base64 text that may hold JSON escapes, so it is put in quotes and parsed as a
  // JSON string to undo them before it is decoded.
  std::string body = json::parse("\"" + post["body"].get<std::string>() + "\"").get<std::string>();
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Write("body.b64", std::vector<uint8_t>(body.begin(), body.end())));
  // -A reads the base64 as a single line of any length; the body has no line breaks.
  ASSERT_TRUE(cli.Run("base64 -d -A -in body.b64 -out body.json"));
  char b64[64];
  // 32 bytes make 11 groups of 4 characters, 44 in all, plus the terminating zero that
  // EVP_EncodeBlock writes, so 64 is enough.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, sizeof(digest));
  // Compared as text, which also fixes the order of the members and the absence of spaces. Flags 0
  // of DSignHash must come out as "pkcs1".
  EXPECT_EQ(cli.ReadText("body.json"),
            std::string(R"({"data":")") + b64 + R"(","hash":"sha2256","pad":"pkcs1"})");

  ASSERT_TRUE(cli.Write("digest.bin", std::vector<uint8_t>(digest, digest + sizeof(digest))));
  ASSERT_TRUE(cli.Write("sig.bin", std::vector<uint8_t>(sig, sig + sig_len)));
  ASSERT_TRUE(cli.Shell("cp '" + service_->public_key_path("rsa2048key") + "' pub.pem"));
  // With the digest option, pkeyutl takes its input as the finished hash and does not hash it
  // again, hence digest.bin and not the message.
  EXPECT_TRUE(cli.Run("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin -pkeyopt digest:sha256"))
      << cli.ReadText("openssl.log");
  // One flipped bit must make the check fail, which shows that the success above depended on the
  // signature.
  sig[10] ^= 1;
  ASSERT_TRUE(cli.Write("bad.bin", std::vector<uint8_t>(sig, sig + sig_len)));
  EXPECT_FALSE(cli.Run("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile bad.bin -pkeyopt digest:sha256"));
}

TEST_F(VsEngineE2E, SignErrorMappings) {
  Start();
  HSESSIONCTX h = OpenHttp();
  struct Case {
    const char* name;
    const char* key_id;
    DWORD padding;
    BYTE hash_id;
    DWORD hash_len;
    const char* script;
    int rv;
    DWORD sig_len;  // on success
  };
  // The hash length is held to an upper bound and not to an exact size: 20 bytes declared as
  // SHA-256 are sent, 33 are refused. The scripted lengths follow from base64: "AAEC" gives 3
  // bytes and "AAECAw==" gives 4. Real signatures are as long as the key, so 3072 bits give 384
  // bytes.
  const Case cases[] = {
      {"20 bytes declared as SHA-256 are sent", "rsa2048key", 4, ALG_SHA2_256, 20, R"({"status": 200, "body": "{\"sign\": \"AAEC\"}"})",
       D_SUCCESS, 3},
      {"SHA-512 with a 3072-bit key", "rsa3072key", 4, ALG_SHA2_512, 64, nullptr, D_SUCCESS, 384},
      {"PSS", "rsa2048key", 5, ALG_SHA2_256, 32, nullptr, D_SUCCESS, 256},
      {"OAEP padding", "rsa2048key", 3, ALG_SHA2_256, 32, nullptr, D_INVALID_PADDING, 0},
      {"33 bytes of SHA-256", "rsa2048key", 4, ALG_SHA2_256, 33, nullptr, D_INVALID_HASH, 0},
      {"unknown key", "nokey", 4, ALG_SHA2_256, 32, nullptr, D_HTTP_UNEXPECTED_STATUS_CODE, 0},
      {"server error", "rsa2048key", 4, ALG_SHA2_256, 32, R"({"status": 500, "body": "oops"})",
       D_HTTP_UNEXPECTED_STATUS_CODE, 0},
      {"malformed JSON", "rsa2048key", 4, ALG_SHA2_256, 32, R"({"status": 200, "body": "sign"})", D_JSON_PARSE_ERROR, 0},
      {"sign not a string", "rsa2048key", 4, ALG_SHA2_256, 32, R"({"status": 200, "body": "{\"sign\": 1}"})",
       D_JSON_VALUE_NOT_FOUND, 0},
      {"bad base64", "rsa2048key", 4, ALG_SHA2_256, 32, R"({"status": 200, "body": "{\"sign\": \"*@!\"}"})",
       D_BASE64_ERROR, 0},
      {"gzip reply", "rsa2048key", 4, ALG_SHA2_256, 32,
       R"({"status": 200, "gzip": true, "body": "{\"sign\": \"AAECAw==\"}"})", D_SUCCESS, 4},
  };
  for (const Case& c : cases) {
    // Drops the previous case's requests, so that an empty list below speaks for this case alone.
    service_->Clear();
    if (c.script != nullptr) {
      ASSERT_TRUE(service_->Script(c.script)) << c.name;
    }
    // Large enough for the longest hash length in the table, 64, so no case reads past it.
    BYTE hash[64] = {1, 2, 3};
    BYTE sig[512];
    // Set anew each time because the call overwrites it; 384 bytes just hold the signature of the
    // 3072-bit key.
    DWORD sig_len = 384;
    EXPECT_THAT(RsaSign(h, c.key_id, c.padding, c.hash_id, hash, c.hash_len, sig, &sig_len), IsCode(c.rv)) << c.name;
    if (c.rv == D_SUCCESS) {
      EXPECT_EQ(sig_len, c.sig_len) << c.name;
    }
    // These two are found before anything is sent, so the service must not have seen a request.
    if (c.rv == D_INVALID_PADDING || c.rv == D_INVALID_HASH) {
      EXPECT_TRUE(Records().empty()) << c.name;
    }
  }
  // A signature longer than the caller's buffer is refused, never cut.
  service_->Clear();
  // Eight base64 characters without padding give 6 bytes, two more than the 4-byte buffer below
  // holds.
  ASSERT_TRUE(service_->Script(R"({"status": 200, "body": "{\"sign\": \"AAECAwQF\"}"})"));
  BYTE hash[32] = {};
  BYTE sig[4];
  DWORD sig_len = sizeof(sig);
  EXPECT_THAT(RsaSign(h, "rsa2048key", 4, ALG_SHA2_256, hash, 32, sig, &sig_len), IsCode(D_INVALID_RESPONSE));
}

// Probe and keep-alive succeed without asking the service, so their success says nothing about
// whether it can be reached.
TEST_F(VsEngineE2E, ProbeSendsNothing) {
  Start();
  HSESSIONCTX h = OpenHttp();
  EXPECT_EQ(AsSession(h)->engine->Mod_Core_Probe(h, 0), D_SUCCESS);
  EXPECT_EQ(DAdmOperation(h, AO_KEEPALIVE, nullptr, 0, 0), D_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// The service serves key look-up and RSA signatures only; every call that
// needs the HSM's own protocol answers "not implemented" on such a session,
// sends nothing anywhere and leaves the session usable.
TEST_F(VsEngineE2E, CallsTheServiceDoesNotServeAreNotAvailable) {
  Start();
  // What the service serves, and a session's whole life, meet no refusal.
  HSESSIONCTX first = OpenHttp();
  Close(first, CLOSE_REMOVE_FROM_CACHE);
  HSESSIONCTX h = OpenHttp();
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGetUserKey(h, const_cast<char*>("rsa2048key"), 0, &key), D_SUCCESS);
  EXPECT_EQ(DAdmOperation(h, AO_KEEPALIVE, nullptr, 0, 0), D_SUCCESS);
  // The refusal text must be absent up to this point, so that finding it after the cases proves
  // that they caused it.
  EXPECT_EQ(LogText().find("Not available in a session of the remote key service."), std::string::npos);
  // Removes the look-up made by DGetUserKey, so the later check for no records covers the refused
  // calls alone.
  service_->Clear();
  BYTE buf[512] = {};
  struct Case {
    const char* name;
    // The lambdas capture the session, key and buffer by reference, so they have to run while
    // these are still valid.
    std::function<int()> call;
  };
  const Case cases[] = {
      {"DGenerateKey", [&] {
         HKEYCTX made = nullptr;
         return DGenerateKey(h, const_cast<char*>("newkey"), ALG_AES_256, 0, &made);
       }},
      {"DGetRandom", [&] { return DGetRandom(h, buf, 16); }},
      {"DRemoveObj", [&] { return DRemoveObj(h, const_cast<char*>("rsa2048key")); }},
      {"DGetObjInfo", [&] {
         DWORD len = sizeof(buf);
         return DGetObjInfo(h, "rsa2048key", 0, buf, &len);
       }},
      {"DGetStatLogSize", [&] {
         DWORD len = 0;
         return DGetStatLogSize(h, &len);
       }},
      {"DGetUserAcl", [&] {
         DWORD acl = 0;
         return DGetUserAcl(h, const_cast<char*>("operator"), &acl);
       }},
      {"DListObjs", [&] { return DListObjs(h, [](char*, void*, BOOL) { return 0; }, nullptr); }},
      {"DDecrypt with a key of the service", [&] {
         DWORD len = 256;
         return DDecrypt(key, nullptr, TRUE, 0, buf, &len);
       }},
  };
  for (const Case& c : cases) EXPECT_THAT(c.call(), IsCode(D_NOT_IMPLEMENTED)) << c.name;
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(LogText().find("Not available in a session of the remote key service."), std::string::npos);
  DDestroyKey(&key, 0);
  // Uses the same session after all the refusals, so none of them may have closed or spoiled it.
  EXPECT_EQ(DGetUserKey(h, const_cast<char*>("rsa2048key"), 0, &key), D_SUCCESS) << "the session still serves";
  DDestroyKey(&key, 0);
}

// ------------------------------------------------------------ session cache

TEST_F(VsEngineE2E, SessionsAreReusedFromTheCache) {
  Start();
  HSESSIONCTX first = OpenHttp();
  KEY_INFO info{};
  // The HTTP client handle is made on first use, so a request has to come before the pointer is
  // read.
  ASSERT_EQ(KeyInfo(first, "rsa2048key", &info), D_SUCCESS);
  void* handle = AsSession(first)->curl_handle;
  ASSERT_NE(handle, nullptr);
  // Flags 0 give the session back to the cache instead of ending it.
  Close(first, 0);
  EXPECT_EQ(DGetSessionCacheCount(), 1);

  HSESSIONCTX again = OpenHttp();
  EXPECT_EQ(again, first) << "the cached session came back";
  EXPECT_EQ(AsSession(again)->curl_handle, handle) << "with its HTTP client handle";
  ASSERT_EQ(KeyInfo(again, "rsa2048key", &info), D_SUCCESS);

  // Other credentials, or a bypass, never get it.
  AUTH_HTTP other = Record(service_->base_url(), "another-key");
  HSESSIONCTX h2 = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_HTTP, &other, sizeof(other), 0, &h2), D_SUCCESS);
  EXPECT_NE(h2, again);
  Close(again, 0);
  HSESSIONCTX bypass = OpenHttp(CACHE_BYPASS);
  EXPECT_NE(bypass, again);
  Close(bypass, 0);
  // The two are the session just given back and h2, which is still open: sessions in use count as
  // well. The closed bypassing session adds nothing.
  EXPECT_EQ(DGetSessionCacheCount(), 2) << "a bypassing session is never kept";

  // Flags 8 close it for good.
  HSESSIONCTX third = OpenHttp();
  EXPECT_EQ(third, again);
  Close(third, CLOSE_REMOVE_FROM_CACHE);
  // Closing the third open for good removes the reused session, which leaves h2 as the one
  // counted.
  EXPECT_EQ(DGetSessionCacheCount(), 1);
}

TEST_F(VsEngineE2E, IdleHttpHandleIsDroppedWhenTheSessionIsGivenBack) {
  Start();
  HSESSIONCTX h = OpenHttp();
  KEY_INFO info{};
  ASSERT_EQ(KeyInfo(h, "rsa2048key", &info), D_SUCCESS);
  // Moves the handle's start time back so that it counts as too old without any waiting.
  AsSession(h)->curl_handle_start -= 301;
  Close(h, 0);
  HSESSIONCTX again = OpenHttp();
  ASSERT_EQ(again, h);
  // The same session returns but its HTTP client handle is gone. This has to be checked before the
  // next look-up, which makes a new one.
  EXPECT_EQ(AsSession(again)->curl_handle, nullptr);
  EXPECT_EQ(AsSession(again)->curl_handle_start, 0);
  EXPECT_EQ(KeyInfo(again, "rsa2048key", &info), D_SUCCESS) << "a new handle is made on use";
  EXPECT_NE(AsSession(again)->curl_handle, nullptr);
}

// -------------------------------------------------------------- the API key

TEST_F(VsEngineE2E, ApiKeyNeverReachesTheLogEvenInTheTrace) {
  // The key enters the library by two ways here, the configuration and the record, and neither may
  // put it in the log.
  env_.Set("HSM_VS_ADDRESS", service_->base_url().c_str());
  env_.Set("HSM_VS_API_KEY", kApiKey);
  Start();
  AUTH_HTTP rec = Record(service_->base_url());
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_HTTP, &rec, sizeof(rec), 0, &h), D_SUCCESS);
  KEY_INFO info{};
  ASSERT_EQ(KeyInfo(h, "rsa2048key", &info), D_SUCCESS);
  // A failing request brings the error path and its log lines into the test, next to the
  // successful look-up.
  ASSERT_TRUE(service_->Script(R"({"status": 500, "body": "failure"})"));
  BYTE hash[32] = {};
  BYTE sig[256];
  DWORD sig_len = sizeof(sig);
  EXPECT_EQ(RsaSign(h, "rsa2048key", 4, ALG_SHA2_256, hash, 32, sig, &sig_len), D_HTTP_UNEXPECTED_STATUS_CODE);
  // Stopping the library before reading includes what it logs while shutting down.
  vq_test::StopLibrary(DFinalize);
  const std::string log = LogText();
  // Without the header trace, a log free of the key would prove nothing, so its presence is
  // required first. The redacted header then shows that the key's line was traced with the value
  // replaced.
  ASSERT_NE(log.find("header_out"), std::string::npos) << "the level-4 trace is in the log";
  EXPECT_NE(log.find("X-Api-Key: <redacted>"), std::string::npos);
  EXPECT_NE(log.find("Sensitive value defined."), std::string::npos);
  EXPECT_EQ(log.find(kApiKey), std::string::npos);
}

}  // namespace
