// SPDX-License-Identifier: Apache-2.0
// The registration service client and the issuance procedure against a
// scripted service: the HSM's digest is OpenSSL's SHA-256 here, HTTP posts
// are answered from per-path queues and recorded.
#include "certificates/ca_issuance.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificates/cert_store_helpers.h"
#include "form_fields.h"
#include "hsm/hsm_work.h"
#include "scripted_interaction.h"
#include "velkor.h"

namespace velkorcon {
namespace {

using nlohmann::json;

// Serves as the scripted HSM digest and as the source of the expected values. The high half of a
// byte comes first, in lower case: 0xA5 gives "a5".
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

using vq_test::FormFields;

// One recorded post. The cookies are those the client sent, copied before the answer overwrites
// the same string.
struct Posted {
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::string cookies;
};

// Replaces the services with scripted ones that record their calls and answer from the fields
// below. A test changes those fields to steer the next call, so the order of setting and running
// matters.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    IssuanceServices s;
    s.post = [this](const std::string& url, const HttpHeaders& headers, const std::string& body, std::string* reply,
                    std::string* cookies) {
      // Recorded before an answer is looked up, so a post that gets no answer is still counted.
      posts.push_back({url, headers, body, *cookies});
      for (auto& [path, queue] : replies) {
        // The size test comes first, since a key longer than the url would make the subtraction
        // wrap.
        if (url.size() < path.size() || url.compare(url.size() - path.size(), path.size(), path) != 0) continue;
        if (queue.empty()) return false;
        std::optional<std::string> answer = queue.front();
        // The last answer stays in its queue and repeats for ever; earlier ones are used once. A
        // queue of "0" and "2" answers 0, 2, 2 and so on.
        if (queue.size() > 1) queue.pop_front();
        // An entry without a value plays a server that does not answer, and it uses up its place
        // in the queue like any other.
        if (!answer) return false;
        *reply += *answer;
        *cookies = cookie_list;
        // The text was appended to reply, so whatever the caller left there stays in front of it.
        // The cookie list is handed out with each answered post, not just with the session.
        return true;
      }
      return false;
    };
    s.digest = [this](const std::string& text, std::string* digest) {
      digested.push_back(text);
      // The second condition waits for the first certificate request. It lets the earlier hmacs
      // succeed and fails the digests that come once the key exists.
      if (digest_fails || (digest_fails_after_csr && !csr_keys.empty())) return digest_result;
      *digest = Sha256Hex(text);
      return D_SUCCESS;
    };
    // A fixed value in place of a random one makes nonce1, and with it the hmac, predictable.
    s.random_in_range = [this](int, int) { return random_value; };
    s.unix_time = [this] { return now; };
    s.wait = [this](int ms) { waits.push_back(ms); };
    // A missing setting reads as an empty string, which is also what the tests get for the
    // environment they do not set.
    s.read_setting = [this](const std::string& key, const std::string& group) {
      auto it = settings.find(group + "/" + key);
      return it == settings.end() ? std::string() : it->second;
    };
    s.generate_csr = [this](const std::string& key, std::string* pem) {
      // The PEM is written even when csr_result is an error, so the procedure has to go by the
      // result and not by the text.
      csr_keys.push_back(key);
      *pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";
      return csr_result;
    };
    s.sign_hash = [this](const std::vector<uint8_t>& hash, const std::string& key, std::vector<uint8_t>* signature) {
      signed_hashes.push_back(hash);
      signed_with.push_back(key);
      // Fails after recording the call, and leaves the signature as the caller passed it.
      if (sign_fails) return 5004;
      *signature = {1, 2, 3};
      return D_SUCCESS;
    };
    s.install = [this](const std::string& pem, const std::string& key, int* store_result) {
      // Key and PEM are joined with "|", so one string shows which key a certificate was installed
      // for.
      installed.push_back(key + "|" + pem);
      *store_result = install_result == D_SUCCESS ? install_store : kStoreNotOpened;
      // The store's outcome counts only once the HSM has taken the certificate; a failed write
      // reports the store as not opened.
      return install_result;
    };
    s.generate_key = [this](const std::string& key) {
      generated.push_back(key);
      // Tested ahead of generate_result: with an older key there, the first attempt reports the
      // name as taken and the set failure strikes the second attempt, after the rename.
      if (existing.count(key) != 0) return D_ERR_OBJ_ALREADY_EXISTS;
      // A reply lost after the HSM acted: the key is there all the same.
      if (generate_result != D_SUCCESS && !generate_acted) return generate_result;
      // Marked 1 for a key made here, while tests enter an older key as 2. A lost reply comes
      // through here too, so the key exists although an error is returned.
      existing[key] = 1;
      return generate_result;
    };
    // Keeps the HSM's rules that the procedure relies on: the source must exist and the target
    // name must be free.
    s.rename_object = [this](const std::string& from, const std::string& to) {
      renames.push_back(from + ">" + to);
      if (existing.count(from) == 0) return D_ERR_CANNOT_OPEN_OBJ;
      if (existing.count(to) != 0) return D_ERR_OBJ_ALREADY_EXISTS;
      // The renames that make room, and those that give a name back.
      const bool forward = to.find("_old_") != std::string::npos;
      const int result = forward ? rename_result : rename_back_result;
      // A forward rename with rename_acted set moves the key and still returns the error, as when
      // the reply is lost. A failed rename back moves nothing.
      if (result != D_SUCCESS && !(forward && rename_acted)) return result;
      // The mark moves with the key, so a test can tell the older key from the new one whatever
      // name it has by then.
      const int origin = existing.count(from) != 0 ? existing[from] : 1;
      existing.erase(from);
      existing[to] = origin;
      return result;
    };
    s.remove_object = [this](const std::string& key) {
      removed.push_back(key);
      // On failure the object stays in existing, so its name remains taken for a later rename
      // back.
      if (remove_result != D_SUCCESS) return remove_result;
      existing.erase(key);
      return D_SUCCESS;
    };
    // Ignores the length asked for. Without scripted draws it gives "0A0B0C0D", hence the name
    // 00000000123_old_0A0B0C0D in the tests.
    s.random_hex = [this](size_t) {
      std::string out = hex_draws.empty() ? "0A0B0C0D" : hex_draws.front();
      if (!hex_draws.empty()) hex_draws.pop_front();
      return out;
    };
    // The services are global, so the earlier ones are kept and TearDown puts them back for the
    // next test.
    previous_ = SetIssuanceServices(std::move(s));
    // Two base addresses in one setting, parted by a semicolon and a space. The first is scripted
    // as dead, so the happy path already covers the move to the second.
    settings["/soluti/registration_urls"] = "https://dead.example/; https://pool.example/";
    settings["/soluti/registration_urls_test"] = "https://test-pool.example/";
    settings["/soluti/app_secret"] = "production-secret-19";
    settings["/soluti/app_secret_test"] = "test-secret-of-24-chars!";
  }
  // Must run before the fixture goes, as the scripted functions hold a pointer to it.
  void TearDown() override { SetIssuanceServices(std::move(previous_)); }

  // A service that issues on the first pass: the validations answer the
  // stages given, then 2 (issued) for ever.
  void ScriptHappyService(const std::vector<std::string>& stages = {"0"}, bool with_term = true) {
    // Entries left from an earlier run could end the same urls and sort first, so the script
    // starts from nothing.
    replies.clear();
    replies["https://dead.example/pool/busca-urls"] = {std::nullopt};
    replies["https://pool.example/pool/busca-urls"] = {
        R"({"status":"ok","data":{"urls":["https://ra1.example","https://ra2.example"]}})"};
    // The first registration server does not answer, so each scripted run has to move on to ra2.
    replies["https://ra1.example/webservice/valida-dados-emissao"] = {std::nullopt};
    json validation = {{"mensagem",
                        {{"emissao", {{"status", "2"}}},
                         {"certificado",
                          {{"cnpj", "123"},
                           {"email", "a@b.example"},
                           {"validade", "2027-01-01"},
                           {"CN", "ANA:00000000123"},
                           {"nome", "Ana"},
                           {"categoria", "A1"}}}}}};
    // The hash goes into the shared object before the loop, so each queued stage carries it.
    if (with_term) validation["mensagem"]["emissao"]["digitalterm_hash"] = Sha256Hex("term");
    auto& queue = replies["https://ra2.example/webservice/valida-dados-emissao"];
    queue.clear();
    // With the default {"0"} the queue holds "0" and then "2", and the "2" repeats.
    for (const std::string& stage : stages) {
      validation["mensagem"]["emissao"]["status"] = stage;
      queue.push_back(validation.dump());
    }
    validation["mensagem"]["emissao"]["status"] = "2";
    queue.push_back(validation.dump());
    // The first answer opens the session with its nonce2 and the second accepts the request. Both
    // go to one path, so their order in the queue matters.
    replies["https://ra2.example/webservice/emitir-certificado"] = {R"({"nonce2":"N2"})",
                                                                     R"({"mensagem":{"contador":2}})"};
    // The first fetch finds the certificate still being issued, which forces one more round before
    // the PEM comes.
    replies["https://ra2.example/webservice/recuperar-certificado"] = {
        R"({"mensagem":{"status":"ok","data":"Emitindo certificado"}})",
        R"({"mensagem":{"status":"ok","data":"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"}})"};
    // The "#HttpOnly_" mark stands before the domain; a parser that took the line for a comment
    // would lose the session.
    cookie_list = "#HttpOnly_ra2.example\tFALSE\t/\tTRUE\t0\tPHPSESSID\tabc123";
  }

  // The pointers refer into posts, so they hold until the next post is recorded or the list is
  // cleared.
  std::vector<const Posted*> PostsTo(const std::string& suffix) const {
    std::vector<const Posted*> out;
    for (const Posted& p : posts) {
      if (p.url.size() >= suffix.size() && p.url.compare(p.url.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(&p);
      }
    }
    return out;
  }

  // Keyed by the end of a url. An entry without a value means no answer, and so does an empty
  // queue.
  std::map<std::string, std::deque<std::optional<std::string>>> replies;
  std::string cookie_list;
  std::vector<Posted> posts;
  std::vector<std::string> digested;
  bool digest_fails = false;
  // Depends on csr_keys being empty at the start of a run; a test that runs the procedure again
  // has to clear it.
  bool digest_fails_after_csr = false;
  int digest_result = D_ERR_UNKNOWN;
  int random_value = 7;
  // Fixed so that nonce1 can be written out in the tests: 7 followed by 1700000000 is
  // "71700000000".
  int64_t now = 1700000000;
  std::vector<int> waits;
  std::map<std::string, std::string> settings;
  std::vector<std::string> csr_keys;
  int csr_result = D_SUCCESS;
  std::vector<std::vector<uint8_t>> signed_hashes;
  std::vector<std::string> signed_with;
  bool sign_fails = false;
  std::vector<std::string> installed;
  int install_result = D_SUCCESS;
  // Reported only when install_result is a success, so the two fields cover the HSM's part and the
  // store's part of an installation.
  int install_store = kStoreLinked;
  std::vector<std::string> generated;
  int generate_result = D_SUCCESS;
  // Makes a failing generation leave its key behind, as when the HSM acted and its reply was lost.
  bool generate_acted = false;
  int rename_result = D_SUCCESS;
  bool rename_acted = false;
  int rename_back_result = D_SUCCESS;
  std::vector<std::string> removed;
  int remove_result = D_SUCCESS;
  // The HSM's objects of the procedure's keys (1: made here, 2: there before).
  std::map<std::string, int> existing;
  // Holds "from>to" for each attempt, refused ones included.
  std::vector<std::string> renames;
  std::deque<std::string> hex_draws;
  // One scripted user serves the whole test and its messages pile up, so tests look at the last
  // one or clear the list between runs.
  vq_test::ScriptedInteraction ui;

 private:
  IssuanceServices previous_;
};

using CaIssuancePieces = Fixture;

// The random part and the time are joined as text without padding, so the length varies: 7 gives
// 11 digits and 9999 gives 14.
TEST_F(CaIssuancePieces, Nonce1IsTheRandomPartThenTheTime) {
  random_value = 7;
  EXPECT_EQ(MakeNonce1(), "71700000000");
  random_value = 9999;
  EXPECT_EQ(MakeNonce1(), "99991700000000");
}

// Only an issue request adds the counter and then nonce2 to the inner text: "n1" and "pw" become
// "n1pw1N2". In the first row both are given but ignored, as the request is not an issue request.
TEST_F(CaIssuancePieces, RequestHmacTable) {
  struct Case {
    bool issue;
    std::string nonce2, counter, inner;
  } cases[] = {
      {false, "N2", "1", "n1pw"},
      {true, "N2", "1", "n1pw1N2"},
      {true, "", "1", "n1pw1"},
      {true, "N2", "", "n1pwN2"},
      {true, "", "", "n1pw"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeRequestHmac(c.issue, "n1", c.nonce2, "pw", "{\"m\":1}", c.counter),
              Sha256Hex(Sha256Hex(c.inner) + "{\"m\":1}"))
        << c.inner;
  }
  digest_fails = true;
  // A failed digest yields an empty hmac, not one computed over partial text.
  EXPECT_EQ(ComputeRequestHmac(false, "n1", "", "pw", "m", ""), "");
}

// The cookie's name must match as a whole, so MYPHPSESSID finds nothing. The second row has a
// blank line between two cookies and an empty field before the value, and both are passed over.
TEST_F(CaIssuancePieces, SessionCookieTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.example\tFALSE\t/\tTRUE\t0\tPHPSESSID\tabc", "abc"},
      {"x\tFALSE\t/\tTRUE\t0\tother\t1\r\n\r\nx\tFALSE\t/\tTRUE\t0\tPHPSESSID\t\tv2", "v2"},
      {"x\tFALSE\t/\tTRUE\t0\tMYPHPSESSID\tno", ""},
      {"x\tFALSE\t/\tTRUE\t0\tsid\tnone", ""},
      {"", ""},
  };
  for (const auto& [list, value] : cases) EXPECT_EQ(ExtractSessionCookie(list), value) << list;
}

// A space becomes %20 and not "+", and "&" and "=" inside a value are escaped; otherwise the
// request "1&x=2" would add a field of its own to the form.
TEST_F(CaIssuancePieces, FormBodiesEscapeEveryFieldValue) {
  EXPECT_EQ(DiscoveryBody("12 34"), "solicitacao=12%2034");
  EXPECT_EQ(ValidationBody("1&x=2", "h", "{\"mensagem\":\"a b\"}", "9"),
            "solicitacao=1%26x%3D2&hmac=h&mensagem=%7B%22mensagem%22%3A%22a%20b%22%7D&nonce1=9");
  EXPECT_EQ(SessionBody("r", "m+%", "h", "n"), "solicitacao=r&mensagem=m%2B%25&hmac=h&nonce1=n");
  // Letters, digits and "-._~" pass unchanged, while the two UTF-8 bytes of a letter such as "é"
  // are escaped one by one.
  EXPECT_EQ(PercentEncode("Az09-._~ \xC3\xA9"), "Az09-._~%20%C3%A9");
  EXPECT_EQ(FormFields(ValidationBody("1&x=2", "h", "m", "9"))["solicitacao"], "1&x=2");
}

// The test is on the raw text, which must begin with the error object exactly. A member before it,
// or one space in the wrong place, makes the reply an ordinary one.
TEST_F(CaIssuancePieces, ErrorObjectIsRecognisedOnlyFromItsOwnStart) {
  EXPECT_TRUE(IsErrorReply(R"({"mensagem":{"erro":{"codigo":3,"mensagem":"x"}}})"));
  EXPECT_FALSE(IsErrorReply(R"({"a":1,"mensagem":{"erro":{"codigo":3}}})"));
  EXPECT_FALSE(IsErrorReply(R"({ "mensagem":{"erro":{"codigo":3}}})"));
  EXPECT_FALSE(IsErrorReply(R"({"mensagem": {"erro":{"codigo":3}}})"));
}

TEST_F(CaIssuancePieces, StageTextAndPadding) {
  // The stage is the whole field: nothing may follow the digits.
  const struct {
    const char* text;
    // Blanks around the number are allowed and anything else is not. The limits are those of 32
    // bits: 4294967297 is refused, where a wrapped value would read as stage 1. The lowest value
    // is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
    std::optional<int32_t> stage;
  } rows[] = {
      {"-1", -1},
      {"0", 0},
      {"007 ", 7},
      {" 7\t", 7},
      {"2147483647", 2147483647},
      {"-2147483647", -2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967297", std::nullopt},
      {"1abc", std::nullopt},
      {"  1abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {" +7", std::nullopt},
      {"+2", std::nullopt},
      {"- 1", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseStage(row.text), row.stage) << row.text;
  // Far more digits than an int64 can hold, so a parser that adds up digits has to notice the
  // overflow on the way.
  EXPECT_EQ(ParseStage(std::string(300, '9')), std::nullopt);
  // Short numbers are filled with zeros to 11 digits, so "123" gives the key name used throughout.
  // Numbers of 11 and 14 digits stay as they are.
  EXPECT_EQ(PadCpfCnpj("123"), "00000000123");
  EXPECT_EQ(PadCpfCnpj("12345678901"), "12345678901");
  EXPECT_EQ(PadCpfCnpj("12345678000199"), "12345678000199");
}

// The number's text has upper-case digits and no leading zeros: 0x0100 gives "100". The way back
// takes both cases.
TEST_F(CaIssuancePieces, HexPieces) {
  EXPECT_EQ(UIntToHexText(0), "0");
  EXPECT_EQ(UIntToHexText(0xABCDEF), "ABCDEF");
  EXPECT_EQ(UIntToHexText(0xFFFFFFFFu), "FFFFFFFF");
  EXPECT_EQ(UIntToHexText(0x0100), "100");
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(HexToNewBuffer("0aFf", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0xFF}));
  // Three digits do not make whole bytes, so the text is refused; RequestIssue meets the same case
  // with the term hash "abc".
  EXPECT_FALSE(HexToNewBuffer("abc", &bytes));
  EXPECT_FALSE(HexToNewBuffer("zz", &bytes));
  EXPECT_EQ(HexDigitValue('g'), -1);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(BytesToBase64(data, 3), "AQID");
}

// The JSON library keeps members in name order, so the text that is hashed is the same for the
// same values.
TEST_F(CaIssuancePieces, IssueMessageMembers) {
  const json with = json::parse(IssueMessage("Tessel", "n1", "tok", "SER", "CSR", "SIG"));
  const std::vector<std::string> names = {"app",   "computador", "csr",   "digitalterm_signature", "interfaces",
                                          "sistema_operacional", "tipo", "token", "versao"};
  std::vector<std::string> seen;
  for (auto it = with.begin(); it != with.end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, names);
  EXPECT_EQ(with["app"], (json{{"appid", "Tessel"}, {"nonce", "n1"}, {"token", "tok"}}));
  EXPECT_EQ(with["interfaces"][0]["mac"], "AA:BB:CC:DD:EE:FF");
  const json without = json::parse(IssueMessage("Tessel", "n1", "tok", "SER", "CSR", ""));
  // An empty signature drops the member instead of sending it empty, which leaves eight of the
  // nine names.
  EXPECT_FALSE(without.contains("digitalterm_signature"));
  EXPECT_EQ(without.size(), 8u);
  // Compact, members in name order.
  EXPECT_EQ(IssueMessage("a", "b", "c", "d", "e", "").rfind("{\"app\":{\"appid\":\"a\",", 0), 0u);
}

TEST_F(CaIssuancePieces, StepTexts) {
  EXPECT_EQ(StepText(0), "Looking for AR servers");
  EXPECT_EQ(StepText(9), "Certificate installed, you can use it now");
  // A step without a text gives an empty string and no error.
  EXPECT_EQ(StepText(5), "");
}

// A base address that answers with something unreadable is treated like a dead one: the search
// goes on and the second list is used.
TEST_F(CaIssuancePieces, DiscoveryTriesTheNextBaseAddress) {
  IssuanceContext context;
  context.request = "12 34";
  replies["https://dead.example/pool/busca-urls"] = {"not json"};
  replies["https://pool.example/pool/busca-urls"] = {R"({"status":"ok","data":{"urls":["https://a","https://b"]}})"};
  std::vector<std::string> servers;
  EXPECT_TRUE(FindRegistrationServers(&context, &servers, false));
  EXPECT_EQ(servers, (std::vector<std::string>{"https://a", "https://b"}));
  // One post to each base address; the bad answer is not asked for again.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].body, "solicitacao=12%2034");
  posts.clear();
  replies["https://pool.example/pool/busca-urls"] = {R"({"status":"error"})"};
  servers.clear();
  // Both addresses have failed by now, one with text that is not JSON and one with an error
  // status.
  EXPECT_FALSE(FindRegistrationServers(&context, &servers, false));
  // Test servers: only the test addresses.
  posts.clear();
  // The result is left aside because nothing is scripted for the test address; the url alone is of
  // interest. The setting's trailing slash does not show up twice in it.
  FindRegistrationServers(&context, &servers, true);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://test-pool.example/pool/busca-urls");
}

TEST_F(CaIssuancePieces, ValidationReadsStageAndTermHash) {
  IssuanceContext context;
  context.request = "R1";
  context.requestPassword = vq::SecureString("pw");
  context.serverUrl = "https://ra";
  // The short key ends the url of any server, so the test need not repeat the address. The blanks
  // around the stage are there to be trimmed.
  replies["valida-dados-emissao"] = {R"({"mensagem":{"emissao":{"status":" 2 ","digitalterm_hash":"ab"}}})"};
  std::string reply;
  EXPECT_EQ(ValidateIssueData(&context, &reply), 0);
  EXPECT_EQ(context.stage, 2);
  EXPECT_EQ(context.termHash, "ab");
  const auto fields = FormFields(posts.back().body);
  EXPECT_EQ(fields.at("mensagem"), R"({"mensagem":"R1"})");
  EXPECT_EQ(fields.at("nonce1"), "71700000000");
  // Built by hand from the parts: nonce1 and password are hashed, and that hex text with the
  // message is hashed again.
  EXPECT_EQ(fields.at("hmac"), Sha256Hex(Sha256Hex("71700000000pw") + R"({"mensagem":"R1"})"));
  // Without the hash the kept one stays; a status without a number is not JSON.
  replies["valida-dados-emissao"] = {R"({"mensagem":{"emissao":{"status":"1"}}})"};
  EXPECT_EQ(ValidateIssueData(&context, &reply), 0);
  EXPECT_EQ(context.termHash, "ab");
  EXPECT_EQ(context.stage, 1);
  replies["valida-dados-emissao"] = {R"({"mensagem":{"emissao":{"status":"x"}}})"};
  EXPECT_EQ(ValidateIssueData(&context, &reply), kRequestNotJson);
  // A status that cannot be read leaves the last good stage, 1, in the context.
  EXPECT_EQ(context.stage, 1);
  // Nor is a status with more after its number.
  replies["valida-dados-emissao"] = {R"({"mensagem":{"emissao":{"status":" 2x"}}})"};
  EXPECT_EQ(ValidateIssueData(&context, &reply), kRequestNotJson);
  EXPECT_EQ(context.stage, 1);
  replies["valida-dados-emissao"] = {R"({"mensagem":{"erro":{"codigo":12,"mensagem":"Pedido inválido"}}})"};
  // An error object's code becomes the return value, and its text is shown to the user.
  EXPECT_EQ(ValidateIssueData(&context, &reply), 12);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Failed: The certificate authority refused the request. Its answer: \"Pedido inválido\"");
  replies["valida-dados-emissao"] = {R"({"mensagem":{"erro":{"codigo":4,"mensagem":"nonce"}}})"};
  EXPECT_EQ(ValidateIssueData(&context, &reply), 4);
  // Code 4, the nonce error, is returned without a message, so the caller can try again before it
  // bothers the user.
  EXPECT_EQ(ui.messages.size(), 1u);
  // The password never travels.
  for (const Posted& p : posts) EXPECT_EQ(p.body.find("pw"), std::string::npos);
}

TEST_F(CaIssuancePieces, ValidateOnServersOutcomes) {
  IssuanceContext context;
  std::string reply;
  // An empty list ends like a list of dead servers, with the same words.
  EXPECT_FALSE(ValidateOnServers(&context, {}, &reply));
  EXPECT_EQ(ui.messages.back().Line(),
            "Server down: Register Authorities servers seem to be down, try again later");
  replies["https://a/webservice/valida-dados-emissao"] = {std::nullopt};
  replies["https://b/webservice/valida-dados-emissao"] = {R"({"mensagem":{"erro":{"codigo":4,"mensagem":"n"}}})"};
  // The first server is silent and the second reports a nonce error, so the last outcome chooses
  // the message.
  EXPECT_FALSE(ValidateOnServers(&context, {"https://a", "https://b"}, &reply));
  EXPECT_EQ(ui.messages.back().Line(), "Error: Nonce error, please try again");
  replies["https://b/webservice/valida-dados-emissao"] = {R"({"mensagem":{"emissao":{"status":"0"}}})"};
  EXPECT_TRUE(ValidateOnServers(&context, {"https://a", "https://b"}, &reply));
  // The server that answered is kept in the context, and the later requests go to it.
  EXPECT_EQ(context.serverUrl, "https://b");
}

// Calls RequestIssue directly with a context filled by hand, so each value in the request can be
// traced to the field it came from.
TEST_F(CaIssuancePieces, IssueRequestCarriesTokenHmacAndCookie) {
  IssuanceContext context;
  context.request = "R1";
  context.requestPassword = vq::SecureString("pw");
  context.serverUrl = "https://ra";
  context.nonce1 = "51700000000";
  context.nonce2 = "N2";
  // An empty session value still sends the cookie's name, seen below as "PHPSESSID=;".
  context.sessionCookie = "";
  // Set to 5 so that it differs from the "1" that goes into the hmac; hashing the context's
  // counter would fail the check below.
  context.counter = "5";
  context.termHash = Sha256Hex("term");
  replies["emitir-certificado"] = {R"({"mensagem":{"contador":2}})"};
  const std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";
  // The last argument selects the test identity: its secret goes into the token here, while the
  // calls with false use the production one.
  EXPECT_EQ(RequestIssue(&context, "KEY", csr, "SER1", true), 0);
  EXPECT_EQ(context.counter, "2");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].cookies, "PHPSESSID=;");
  EXPECT_EQ(posts[0].headers, (HttpHeaders{"Accept: application/json", "Expect:"}));
  const auto fields = FormFields(posts[0].body);
  const json message = json::parse(fields.at("mensagem"));
  // The application's id, the digests of the secret and of the request, and nonce1, joined in this
  // order and hashed once more.
  const std::string token = Sha256Hex("Tessel" + Sha256Hex("test-secret-of-24-chars!") + Sha256Hex(csr) +
                                      "51700000000");
  EXPECT_EQ(message["app"]["token"], token);
  EXPECT_EQ(message["computador"], "SER1");
  // The scripted signature 1, 2, 3 is "AQID" in base64, set between the marks that the authority
  // looks for.
  EXPECT_EQ(message["digitalterm_signature"], "-----BEGIN PKCS1-----\nAQID\n-----END PKCS1-----");
  EXPECT_EQ(signed_with, std::vector<std::string>{"KEY"});
  // The counter hashed is always "1".
  EXPECT_EQ(fields.at("hmac"), Sha256Hex(Sha256Hex("51700000000pw1N2") + fields.at("mensagem")));
  EXPECT_EQ(fields.at("nonce1"), "51700000000");
  // A term hash that cannot be signed sends nothing.
  posts.clear();
  sign_fails = true;
  // A signature that cannot be had stops the request before the post, so the authority does not
  // issue for an unsigned term.
  EXPECT_EQ(RequestIssue(&context, "KEY", csr, "", false), kRequestNotSigned);
  EXPECT_TRUE(posts.empty());
  // The procedure words the failure, with the HSM's result kept for it.
  EXPECT_EQ(context.hsmResult, 5004);
  sign_fails = false;
  // An odd number of hex digits cannot be turned into bytes. The result is the same as for a
  // refused signature, though the HSM would sign by now.
  context.termHash = "abc";
  EXPECT_EQ(RequestIssue(&context, "KEY", csr, "", false), kRequestNotSigned);
  // Without a term hash: no signature member, production identity.
  context.termHash.clear();
  EXPECT_EQ(RequestIssue(&context, "KEY", csr, "", false), 0);
  const json plain = json::parse(FormFields(posts.back().body).at("mensagem"));
  EXPECT_FALSE(plain.contains("digitalterm_signature"));
  EXPECT_EQ(plain["app"]["appid"], "Tessel Prod");
}

// "Emitindo certificado" is looked for anywhere in the reply, even outside "mensagem". Code 4 is
// returned in silence, so the second message belongs to code 9.
TEST_F(CaIssuancePieces, FetchOutcomes) {
  IssuanceContext context;
  context.serverUrl = "https://ra";
  std::string cert;
  const std::pair<std::string, int> cases[] = {
      {R"({"x":"... Emitindo certificado ..."})", kRequestNotIssuedYet},
      {R"({"mensagem":{"status":"erro","erro":{"mensagem":"Recusado"}}})", kRequestExchangeFailed},
      {R"({"mensagem":{"erro":{"codigo":4,"mensagem":"n"}}})", 4},
      {R"({"mensagem":{"erro":{"codigo":9,"mensagem":"bad"}}})", 9},
      {R"({"mensagem":{"status":"ok"}})", kRequestNotJson},
      {"<html>", kRequestNotJson},
      {R"({"mensagem":{"data":"PEM"}})", 0},
  };
  for (const auto& [reply, code] : cases) {
    replies["recuperar-certificado"] = {reply};
    EXPECT_EQ(FetchIssuedCertificate(&context, &cert), code) << reply;
  }
  // The last row is the one with data, so the text left in cert is its own.
  EXPECT_EQ(cert, "PEM");
  EXPECT_EQ(ui.messages[0].Line(), "Failed: The certificate authority refused the request. Its answer: \"Recusado\"");
  EXPECT_EQ(ui.messages[1].Line(), "Failed: The certificate authority refused the request. Its answer: \"bad\"");
}

// The cnpj is padded before it is shown, and the same padded text is handed back as the key's
// name.
TEST_F(CaIssuancePieces, ConfirmationMessage) {
  std::string key;
  const auto text = ConfirmationMessage(
      R"({"mensagem":{"certificado":{"cnpj":"123","email":"e","validade":"v","CN":"c","nome":"n","categoria":"A1"}}})",
      &key);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Please confirm the information\n\nAC: A1\nName: n\nCN: c\nExpirity Date: v\nCPF/CNPJ: 00000000123\n"
            "Email: e");
  EXPECT_EQ(key, "00000000123");
  // One member alone is not enough: with the others missing there is no text and nothing can be
  // confirmed.
  EXPECT_FALSE(ConfirmationMessage(R"({"mensagem":{"certificado":{"cnpj":"1"}}})", &key));
}

TEST_F(CaIssuancePieces, KeyNameChoices) {
  std::string key = "00000000123";
  existing["00000000123"] = 1;
  // Takes the name that the first draw would give, so the first rename is refused and a second
  // draw is needed.
  existing["00000000123_old_AAAA0000"] = 1;
  hex_draws = {"AAAA0000", "BBBB1111"};
  EXPECT_EQ(ChooseKeyName(&key, [] { return KeyNameChoice::kUseCpf; }), 0);
  EXPECT_EQ(renames, (std::vector<std::string>{"00000000123>00000000123_old_AAAA0000",
                                               "00000000123>00000000123_old_BBBB1111"}));
  EXPECT_EQ(ui.messages.back().Line(),
            "Key renamed: This key name already exists, your old key has been renamed to: 00000000123_old_BBBB1111");
  // The name is tried twice: the first attempt finds it taken, and the second makes the key once
  // the rename has freed it.
  EXPECT_EQ(generated, (std::vector<std::string>{"00000000123", "00000000123"}));

  existing["taken"] = 1;
  // The first name typed exists and the second does not, so the question is put again and key ends
  // as "fresh".
  ui.texts = {std::string("taken"), std::string("fresh")};
  EXPECT_EQ(ChooseKeyName(&key, [] { return KeyNameChoice::kTypeNew; }), 0);
  EXPECT_EQ(key, "fresh");
  EXPECT_EQ(ui.messages.back().Line(), "Already Exists: This key name already exists, please enter another name");
  // No text stands for a dismissed prompt. Like the cancel choice below, it must give a result
  // other than 0, or the procedure would go on without a key.
  ui.texts = {std::nullopt};
  EXPECT_NE(ChooseKeyName(&key, [] { return KeyNameChoice::kTypeNew; }), 0);
  EXPECT_NE(ChooseKeyName(&key, [] { return KeyNameChoice::kCancel; }), 0);
}

using CaIssuanceProcedure = Fixture;

// The full run without an older key. No environment is set, so the production address list is
// used, dead first entry included.
TEST_F(CaIssuanceProcedure, IssuesOnTheFirstPass) {
  ScriptHappyService();
  IssuanceContext context;
  context.request = "12 34";
  context.requestPassword = vq::SecureString("pw");
  ui.AnswerYes();
  EXPECT_TRUE(RunIssuance(&context, "SER1", [] { return KeyNameChoice::kUseCpf; }));
  EXPECT_EQ(ui.updates, (std::vector<std::string>{
                            "10 Looking for AR servers", "20 Getting user data to confirm",
                            "30 Starting secure session to issue certificate", "40 Creating RSA keys and CSR",
                            "60 Issuing Certificate", "90 Certificate issued, now we will install it",
                            "90 Certificate issued, now we will install it",
                            "100 Certificate installed, you can use it now"}));
  EXPECT_EQ(ui.progress, (std::vector<std::string>{"Soluti Certificates", "end"}));
  // 20000 follows the accepted request. The 500 comes after the first fetch found the certificate
  // still being issued, before the data is validated again.
  EXPECT_EQ(waits, (std::vector<int>{20000, 500}));
  EXPECT_EQ(generated, std::vector<std::string>{"00000000123"});
  EXPECT_EQ(csr_keys, std::vector<std::string>{"00000000123"});
  ASSERT_EQ(installed.size(), 1u);
  // Eleven digits and the "|" make the 12 characters compared.
  EXPECT_EQ(installed[0].substr(0, 12), "00000000123|");
  EXPECT_EQ(context.sessionCookie, "abc123");
  EXPECT_EQ(PostsTo("emitir-certificado").back()->cookies, "PHPSESSID=abc123;");
  EXPECT_TRUE(ui.messages.empty());
  // The password and the secret never reach a request.
  for (const Posted& p : posts) {
    // Both scripted secrets contain the word "secret", so this one search covers the test and the
    // production value.
    EXPECT_EQ(p.body.find("secret"), std::string::npos);
  }
}

// Starts the procedure at each stage. Stage 1 waits 500 and validates again, where the script says
// 2; stage 2 goes straight to the fetch; the others end it with a message.
TEST_F(CaIssuanceProcedure, StageDispatch) {
  struct Case {
    std::string stage;
    bool done;
    std::string message;
    std::vector<int> waits;
  } cases[] = {
      {"1", true, "", {500}},
      {"2", true, "", {}},
      {"7", false, "Error: Unknown error, please contact support", {}},
      {"8", false, "Error: Error issuing certificate", {}},
      {"9", false, "Error: Error issuing certificate", {}},
      {"-1", false, "Error: Unknown error, please contact support", {}},
  };
  for (const Case& c : cases) {
    replies.clear();
    waits.clear();
    ui.messages.clear();
    ScriptHappyService({c.stage});
    // The certificate is ready at the first fetch, so the waits counted are those the stage itself
    // caused.
    replies["https://ra2.example/webservice/recuperar-certificado"] = {
        R"({"mensagem":{"status":"ok","data":"PEM"}})"};
    IssuanceContext context;
    ui.AnswerYes();
    EXPECT_EQ(RunIssuance(&context, "", [] { return KeyNameChoice::kUseCpf; }), c.done) << c.stage;
    EXPECT_EQ(waits, c.waits) << c.stage;
    if (c.message.empty()) {
      EXPECT_TRUE(ui.messages.empty()) << c.stage;
    } else {
      ASSERT_EQ(ui.messages.size(), 1u) << c.stage;
      EXPECT_EQ(ui.messages[0].Line(), c.message);
    }
  }
}

// One context and one scripted user serve the failures in turn, so each check reads the last
// message. Each part scripts the service anew.
TEST_F(CaIssuanceProcedure, FailuresEndTheProcedure) {
  IssuanceContext context;
  // No base address answers.
  replies["busca-urls"] = {std::nullopt};
  // An empty choice function will do, as the procedure ends before a key's name has to be chosen.
  EXPECT_FALSE(RunIssuance(&context, "", {}));
  EXPECT_EQ(ui.messages.back().Line(),
            "Error: Could not connect to soluti endpoint to get the AR list of servers");
  // Every registration server down.
  ScriptHappyService();
  // Both registration servers are silent now, since the happy script already leaves ra1 without an
  // answer.
  replies["https://ra2.example/webservice/valida-dados-emissao"] = {std::nullopt};
  EXPECT_FALSE(RunIssuance(&context, "", {}));
  EXPECT_EQ(ui.messages.back().Line(),
            "Server down: Register Authorities servers seem to be down, try again later");
  // Declined data.
  ScriptHappyService();
  ui.AnswerNo();
  EXPECT_FALSE(RunIssuance(&context, "", [] { return KeyNameChoice::kUseCpf; }));
  // The user is asked before the HSM is, so a refusal leaves no key behind.
  EXPECT_TRUE(generated.empty());
  // A server error at the session.
  ScriptHappyService();
  // The first post to this path opens the session, so the refusal comes before a key is made.
  replies["https://ra2.example/webservice/emitir-certificado"] = {
      R"({"mensagem":{"erro":{"codigo":31,"mensagem":"Sessão recusada"}}})"};
  ui.AnswerYes();
  EXPECT_FALSE(RunIssuance(&context, "", [] { return KeyNameChoice::kUseCpf; }));
  EXPECT_EQ(ui.messages.back().Line(),
            "Failed: The certificate authority refused the request. Its answer: \"Sessão recusada\"");
  // Installation refused.
  ScriptHappyService({"2"});
  // Any failure other than "already exists" will do here, so the check compares the start of the
  // message and leaves the cause open.
  install_result = D_ERR_OBJ_ALREADY_EXISTS + 1;
  ui.AnswerYes();
  EXPECT_FALSE(RunIssuance(&context, "", {}));
  EXPECT_EQ(ui.messages.back().Line().rfind("Error: Error installing certificate: ", 0), 0u) << ui.messages.back().Line();
}

TEST_F(CaIssuanceProcedure, NonceErrorOnceThenSuccess) {
  ScriptHappyService({"0", "0"});
  // The session is refused with code 4, then opened, then the request is accepted: three posts to
  // one path. Two stages "0" are scripted because the data is validated again after the refusal.
  replies["https://ra2.example/webservice/emitir-certificado"] = {
      R"({"mensagem":{"erro":{"codigo":4,"mensagem":"nonce"}}})", R"({"nonce2":"N2"})",
      R"({"mensagem":{"contador":2}})"};
  IssuanceContext context;
  ui.AnswerYes();
  EXPECT_TRUE(RunIssuance(&context, "", [] { return KeyNameChoice::kUseCpf; }));
  EXPECT_TRUE(ui.messages.empty());
  // The dead first server, the first validation, one after the code 4 and
  // one after "not issued yet".
  EXPECT_EQ(PostsTo("valida-dados-emissao").size(), 4u);
  EXPECT_EQ(PostsTo("emitir-certificado").size(), 3u);
}

TEST_F(CaIssuanceProcedure, CancelAtStepTwoEndsBeforeTheSession) {
  ScriptHappyService();
  // 30 is the progress value of the session step, so the cancel is seen just before the authority
  // would be asked to open one.
  ui.cancel_from = 30;
  IssuanceContext context;
  ui.AnswerYes();
  EXPECT_FALSE(RunIssuance(&context, "", [] { return KeyNameChoice::kUseCpf; }));
  EXPECT_TRUE(PostsTo("emitir-certificado").empty());
  EXPECT_EQ(ui.progress.back(), "end");
}

// Discovery and validation do not look at the cancel, so the question still appears; the session
// step is the first to stop.
TEST_F(CaIssuanceProcedure, CancelDuringDiscoveryEndsAtTheFirstCheckedStep) {
  ScriptHappyService();
  ui.cancel_from = 10;
  IssuanceContext context;
  ui.AnswerYes();
  EXPECT_FALSE(RunIssuance(&context, "", [] { return KeyNameChoice::kUseCpf; }));
  EXPECT_EQ(ui.questions.size(), 1u);  // the confirmation still came
  EXPECT_TRUE(PostsTo("emitir-certificado").empty());
}

// The quit callback is a free function with no fixture to write to, so its list is static. It
// outlives a test, and each row has to clear it.
std::vector<std::string>& QuitsSaid() {
  static std::vector<std::string> said;
  return said;
}
void RecordQuitSaid(const std::string& outcome) { QuitsSaid().push_back(outcome); }

// A quit asked while the authority issues (its wait after the request): the
// whole issuance is the operation under way, from the older key's rename to
// the end, and its words name the new key, the HSM and the new name of the
// older key renamed for it, when there was one; the quit waits for the end
// and is told what the HSM holds, cause included, with no box left for a
// console that ends.
TEST_F(CaIssuanceProcedure, AQuitDuringTheAuthoritysWaitWaitsForTheWholeIssuance) {
  struct Row {
    // Names the row in a failure's trace.
    const char* name;
    std::optional<std::string> fetched;  // the fetch's answer (none: no answer)
    bool older_key;                      // a key of the name was on the HSM
    // Read during the wait, before the fetch, so it speaks of a certificate that may be missing
    // even in the rows that end well.
    std::string may_keep;
    std::string said;
  } rows[] = {
      {"fetch unanswered", std::nullopt, true,
       "the HSM may keep the new key 00000000123 without its certificate, and your older key 00000000123 under the "
       "name 00000000123_old_0A0B0C0D",
       "The certificate authority did not answer the fetch of the certificate (no connection, or no answer within 5 "
       "seconds).\n\nThe certificate was requested for the key 00000000123, which stays on the HSM SER1; the "
       "certificate is not installed.\n\nYour old key 00000000123 keeps the name 00000000123_old_0A0B0C0D on the "
       "HSM SER1."},
      {"issued", R"({"mensagem":{"status":"ok","data":"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"}})",
       true,
       "the HSM may keep the new key 00000000123 without its certificate, and your older key 00000000123 under the "
       "name 00000000123_old_0A0B0C0D",
       "The HSM SER1 holds the key 00000000123 and its certificate 00000000123_cert."},
      // No key of the name before: none was renamed, and none is spoken of.
      {"issued, no older key",
       R"({"mensagem":{"status":"ok","data":"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"}})", false,
       "the HSM may keep the new key 00000000123 without its certificate",
       "The HSM SER1 holds the key 00000000123 and its certificate 00000000123_cert."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptHappyService();
    // A queue of one repeats, so the fetch gets this answer however often it is made.
    replies["https://ra2.example/webservice/recuperar-certificado"] = {row.fetched};
    existing.clear();
    // 2 marks a key that was there before the run. Without it the generation succeeds at once and
    // nothing is renamed.
    if (row.older_key) existing["00000000123"] = 2;
    ui.messages.clear();
    std::vector<ChangingOperation> seen;
    IssuanceServices services = CurrentIssuanceServices();
    // The wait is the one moment when the test gets control while the issuance is under way: it
    // notes the operation and asks for the quit there. The lambda refers to this row's list, so
    // each row installs its own.
    services.wait = [&seen](int) {
      const std::optional<ChangingOperation> operation = ChangingOperationUnderWay();
      ASSERT_TRUE(operation.has_value());
      seen.push_back(*operation);
      QuitWhenOperationsEnd();
    };
    SetIssuanceServices(std::move(services));
    SetOperationQuit(RecordQuitSaid);
    QuitsSaid().clear();
    IssuanceContext context;
    context.request = "12 34";
    context.requestPassword = vq::SecureString("pw");
    ui.AnswerYes();
    RunIssuance(&context, "SER1", [] { return KeyNameChoice::kUseCpf; });
    // Taken out at once, so that a later operation in the test binary does not report to this
    // list.
    SetOperationQuit(nullptr);
    ASSERT_FALSE(seen.empty());
    // The first look is enough; a run may wait more than once and would then add the same
    // operation again.
    EXPECT_EQ(seen[0].what, "The issuance of a certificate for the key 00000000123 on the HSM SER1");
    EXPECT_EQ(seen[0].may_keep, row.may_keep);
    // One entry exactly: the quit is held until the procedure ends and is then told the outcome a
    // single time.
    EXPECT_EQ(QuitsSaid(), std::vector<std::string>{row.said});
    // The failure's words have gone to the quit, so no error box may repeat them.
    for (const auto& message : ui.messages) EXPECT_NE(message.title, "Error") << message.Line();
    EXPECT_FALSE(ChangingOperationUnderWay().has_value());
  }
}

// A quit while the key's name is being had (an older key of the name being
// renamed for it): the words say an older key may be renamed, since the
// rename may already be done on the HSM.
TEST_F(CaIssuanceProcedure, AQuitWhileTheOlderKeyIsRenamedSaysItMayBeRenamed) {
  ScriptHappyService();
  existing.clear();
  existing["00000000123"] = 2;
  std::vector<ChangingOperation> seen;
  IssuanceServices services = CurrentIssuanceServices();
  // The scripted rename is kept and called from the new one, so the key is still renamed and the
  // run goes on as usual.
  auto rename = services.rename_object;
  services.rename_object = [&seen, rename](const std::string& from, const std::string& to) {
    // Read before the rename is done, which is the moment at which the new name is not yet
    // settled.
    const std::optional<ChangingOperation> operation = ChangingOperationUnderWay();
    if (operation.has_value()) seen.push_back(*operation);
    return rename(from, to);
  };
  SetIssuanceServices(std::move(services));
  IssuanceContext context;
  context.request = "12 34";
  context.requestPassword = vq::SecureString("pw");
  ui.AnswerYes();
  RunIssuance(&context, "SER1", [] { return KeyNameChoice::kUseCpf; });
  // One rename means one look: the target name is free and the key is not renamed back.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].what, "The issuance of a certificate for the key 00000000123 on the HSM SER1");
  // The name ends in "..." and the words say "an older key", while after the rename they give the
  // full name and say "your older key".
  EXPECT_EQ(seen[0].may_keep,
            "the HSM may keep the new key 00000000123 without its certificate, and an older key 00000000123 under a "
            "name 00000000123_old_...");
  EXPECT_FALSE(ChangingOperationUnderWay().has_value());
}

// Each step of an issuance fails in turn. Before the authority took the
// request, the key made for it is removed again and an older key renamed
// for it gets its name back; once the authority took it, the key stays and
// the words name it and the HSM. No failing row says the certificate was
// installed.
TEST_F(CaIssuanceProcedure, EachStepFailsInTurn) {
  const std::string key = "00000000123";
  // Begins with "Error: ", which is seven characters; the rows that put another sentence first cut
  // it off with substr(7).
  const std::string stays =
      "Error: The certificate was requested for the key 00000000123, which stays on the HSM SER1; the certificate "
      "is not installed.";
  // The suffix is the fixture's default draw, as no row scripts another.
  const std::string old_name = key + "_old_0A0B0C0D";
  const std::string not_made = "Error: Issuing the certificate stopped: the key 00000000123 could not be made on the "
                               "HSM SER1.";
  const std::string not_renamed = "Error: Issuing the certificate stopped: the key 00000000123 on the HSM SER1 could "
                                  "not be renamed to make room for the new key.";
  // Used when the reply was lost or late: the rename may have happened, so the words must not
  // claim that it was refused.
  const std::string rename_unconfirmed = "Error: Issuing the certificate stopped: the HSM SER1 did not confirm the "
                                         "renaming of the key 00000000123 to make room for the new key.";
  const std::string not_written = "Error: Error installing certificate: the certificate issued for the key "
                                  "00000000123 could not be written to the HSM SER1. The key stays on that HSM; the "
                                  "certificate is not installed.";
  const std::string on_hsm = "Error: The certificate was issued and written to the HSM SER1: the key 00000000123 and "
                             "the certificate 00000000123_cert are on that HSM, but ";
  const std::string refused = "\n\nError Code: 5004\nError Description: Object could not be opened.";
  // -14 goes with D_RECV_FAILED: the HSM got the request, so what it did is unknown until the
  // procedure looks.
  const std::string lost = "\n\nError Code: -14\nError Description: Failed to receive data.";
  const std::string name_back = "\n\nYour old key got its name 00000000123 back.";
  const std::string keeps = "\n\nYour old key 00000000123 keeps the name " + old_name + " on the HSM SER1.";
  const std::string csr_failed = "Error: Issuing the certificate stopped: the HSM SER1 could not make the certificate "
                                 "request for the key 00000000123.";
  const std::string not_signed = "Error: Issuing the certificate stopped: the key 00000000123 on the HSM SER1 could "
                                 "not sign the authority's term.";
  const std::string no_digest = "Error: Issuing the certificate stopped: the HSM SER1 could not compute the digests "
                                "of the request for the key 00000000123.";
  const std::string gone = "\n\nThe key 00000000123 made for the certificate was removed from the HSM SER1.";
  // Followed in the rows by the reason the removal failed, which can differ from the reason the
  // issuance did.
  const std::string stays_made = "\n\nThe key 00000000123 made for the certificate stays on the HSM SER1: it could "
                                 "not be removed: ";
  // Differs from a lost reply: the HSM may act after the time-out, so a look right away proves
  // nothing and the words send the user to check.
  const std::string late = "\n\nError Code: -21\nError Description: Connection timedout.";
  const std::string no_fetch = "The certificate authority did not answer the fetch of the certificate (no connection, "
                               "or no answer within 5 seconds).";
  // A row spoils one step and gives the keys and the words that must follow. The keys show whether
  // the clean-up took place, and the words whether the user was told.
  struct Row {
    const char* step;
    // Run after the fixture has been set back, so it changes a working procedure in one place.
    std::function<void()> spoil;
    // The HSM's keys afterwards.
    std::map<std::string, int> keys;
    // Empty means that the text is not compared; such a row still checks the keys and that no
    // message speaks of success.
    std::string last_words;  // the last message shown ("" none)
    bool old_key = false;    // an older key of the CPF name is there
    bool no_hsm_after = false;  // nothing is asked of the HSM after the failure (no key removed)
  };
  const std::map<std::string, int> none;
  // The number tells the keys apart: 1 under the CPF name is the key just made, 2 is the older one
  // with its name back.
  const std::map<std::string, int> made = {{key, 1}};
  const std::map<std::string, int> old_only = {{key, 2}};
  const Row rows[] = {
      {"discovery (CA)", [this] { replies["busca-urls"] = {std::nullopt}; replies.erase("https://pool.example/pool/busca-urls"); }, none,
       "Error: Could not connect to soluti endpoint to get the AR list of servers"},
      {"validation (CA)", [this] { replies["https://ra2.example/webservice/valida-dados-emissao"] = {std::nullopt}; },
       none, "Server down: Register Authorities servers seem to be down, try again later"},
      {"issue session (CA)",
       [this] {
         // The session is opened before the key is made, so a refusal here leaves nothing on the
         // HSM.
         replies["https://ra2.example/webservice/emitir-certificado"] = {
             R"({"mensagem":{"erro":{"codigo":31,"mensagem":"Sessão recusada"}}})"};
       },
       none, "Failed: The certificate authority refused the request. Its answer: \"Sessão recusada\""},
      {"key generation (HSM)", [this] { generate_result = 5004; }, none, (not_made + refused)},
      {"key generation lost (HSM)",
       [this] {
         // The key is made and the reply lost. With no older key waiting for the name, it is left
         // in place and the words say that it may be there.
         generate_result = D_RECV_FAILED;
         generate_acted = true;
       },
       made, (not_made + lost + "\n\nThe HSM's reply was lost: the key 00000000123 may have been made on that HSM.")
                 },
      {"key generation after the old key was renamed (HSM)", [this] { generate_result = 5004; }, old_only,
       (not_made + refused + name_back), true},
      {"key generation lost after the old key was renamed (HSM)",
       [this] {
         // The second generation acts without a reply. The new key has to be removed before the
         // older one can get its name back, because a rename to a name in use is refused.
         generate_result = D_RECV_FAILED;
         generate_acted = true;
       },
       old_only, (not_made + lost + name_back), true},
      {"key generation lost, its key not removed (HSM)",
       [this] {
         // The removal is refused as well, so the CPF name stays taken and the older key has to
         // keep its "_old_" name. The words name both.
         generate_result = D_RECV_FAILED;
         generate_acted = true;
         remove_result = 5004;
       },
       {{key, 1}, {old_name, 2}},
       (not_made + lost +
        "\n\nThe HSM's reply was lost: a key 00000000123 it may have made stays on the HSM SER1: it could not be "
        "removed." + keeps)
           ,
       true},
      {"old key's name not given back (HSM)",
       [this] {
         // No new key was made and the name is free, but the HSM refuses the rename back; the
         // older key is still there under its other name.
         generate_result = 5004;
         rename_back_result = 5004;
       },
       {{old_name, 2}}, (not_made + refused + keeps), true},
      {"old key rename refused (HSM)", [this] { rename_result = 5004; }, old_only,
       (not_renamed + refused), true},
      {"old key rename lost after the HSM renamed it (HSM)",
       [this] {
         // The key was moved although an error came back, and the rename back succeeds. In the
         // next row it was not moved, so a rename back finds no object under the "_old_" name.
         rename_result = D_RECV_FAILED;
         rename_acted = true;
       },
       old_only,
       (rename_unconfirmed + lost + "\n\nThe HSM's reply was lost after it renamed the key to " + old_name +
        ": the key got its name 00000000123 back."),
       true},
      {"old key rename lost before the HSM renamed it (HSM)", [this] { rename_result = D_RECV_FAILED; }, old_only,
       (rename_unconfirmed + lost + "\n\nThe HSM's reply was lost, but it did not rename the key: the key keeps its name "
                             "00000000123."),
       true},
      {"old key rename late: the HSM may rename it after the check (HSM)",
       [this] { rename_result = D_CONNECTION_TIMEDOUT_ERROR; }, old_only,
       (rename_unconfirmed + late +
        "\n\nThe HSM did not answer in time and may still be at work: the key 00000000123 may have been renamed to " +
        old_name + " on the HSM SER1. Look for both names among the HSM's keys."),
       true},
      {"old key rename lost, the HSM gone after it (HSM)",
       [this] {
         // The rename back fails for want of a connection, which says nothing about the first
         // rename, so the words stay at "may have been renamed".
         rename_result = D_RECV_FAILED;
         rename_acted = true;
         rename_back_result = D_CONNECT_FAILED;
       },
       {{old_name, 2}},
       (rename_unconfirmed + lost + "\n\nThe HSM's reply was lost: the key '00000000123' may have been renamed to " +
        old_name + "."),
       true},
      {"certificate request (HSM)", [this] { csr_result = 5004; }, none, (csr_failed + refused + gone)},
      {"certificate request after the old key was renamed (HSM)", [this] { csr_result = 5004; }, old_only,
       (csr_failed + refused + gone + name_back), true},
      {"term signature (HSM)", [this] { sign_fails = true; }, none, (not_signed + refused + gone)},
      {"term signature after the old key was renamed (HSM)", [this] { sign_fails = true; }, old_only,
       (not_signed + refused + gone + name_back), true},
      {"digests after the request was made, the HSM gone (HSM)",
       [this] {
         // The digests fail after the certificate request, when the key already exists, and the
         // removal cannot reach the HSM either. Both keys stay, and the words give the cause of
         // each failure.
         digest_fails_after_csr = true;
         digest_result = D_CONNECT_FAILED;
         remove_result = D_CONNECT_FAILED;
       },
       {{key, 1}, {old_name, 2}},
       (no_digest + "\n\nError Code: -12\nError Description: Failed to connect to the HSM." + stays_made +
        "Failed to connect to the HSM (error -12)." + keeps),
       true},
      {"digests after the request was made, the HSM back with the stored password changed (HSM)",
       [this] {
         // The HSM answers again but refuses the password for the removal. The words tell the user
         // to renew the credentials first, since removing the key would fail before that.
         digest_fails_after_csr = true;
         digest_result = D_RECV_FAILED;
         remove_result = D_ERR_ACCESS_DENIED;
       },
       {{key, 1}, {old_name, 2}},
       (no_digest + lost +
        "\n\nThe key 00000000123 made for the certificate stays on the HSM SER1: it could not be removed, as the "
        "HSM refused the stored login's password (Security subsystem access-denied (error 5002)). Set the HSM "
        "user's credentials again, then remove the key." +
        keeps),
       true},
      {"digests after the request was made, the login refused (HSM)",
       [this] {
         // Here the digest itself was refused for the login, so no removal is tried. remove_result
         // is left at success: a removal would have worked in this script and would show in the
         // keys.
         digest_fails_after_csr = true;
         digest_result = D_ERR_ACCESS_DENIED;
       },
       {{key, 1}, {old_name, 2}},
       (no_digest + "\n\nError Code: 5002\nError Description: Security subsystem access-denied." +
        "\n\nThe key 00000000123 made for the certificate stays on the HSM SER1: it was not removed, as the HSM "
        "refused the login." + keeps),
       true, true},
      {"cancel before the issue request", [this] { ui.cancel_from = 60; }, none, ""},
      {"issue request refused (CA)",
       [this] {
         // The session opens and the request that follows is refused. The authority did not take
         // it, so the key is of no use and is removed.
         replies["https://ra2.example/webservice/emitir-certificado"] = {
             R"({"nonce2":"N2"})", R"({"mensagem":{"erro":{"codigo":77,"mensagem":"Recusado"}}})"};
       },
       none, "Failed: The certificate authority refused the request. Its answer: \"Recusado\"" + gone},
      {"issue request lost (CA)",
       [this] { replies["https://ra2.example/webservice/emitir-certificado"] = {R"({"nonce2":"N2"})", std::nullopt}; },
       none, ""},
      {"key removal after a refused request (HSM)",
       [this] {
         // Two failures in one run: the box gives the cause of the first and adds why the key
         // could not be removed.
         csr_result = 5004;
         remove_result = 5004;
       },
       made, (csr_failed + refused + stays_made + "Object could not be opened (error 5004).")},
      {"certificate fetch (CA)",
       [this] { replies["https://ra2.example/webservice/recuperar-certificado"] = {std::nullopt}; }, made,
       "Error: " + no_fetch + "\n\n" + stays.substr(7)},
      // The older key renamed for the new one is named with its new name.
      {"certificate fetch after the old key was renamed (CA)",
       [this] { replies["https://ra2.example/webservice/recuperar-certificado"] = {std::nullopt}; },
       {{key, 1}, {old_name, 2}}, "Error: " + no_fetch + "\n\n" + stays.substr(7) + keeps, true},
      {"certificate fetch unreadable (CA)",
       [this] { replies["https://ra2.example/webservice/recuperar-certificado"] = {"not json"}; }, made,
       "Error: The certificate authority's answer to the fetch of the certificate could not be read.\n\n" +
           stays.substr(7)},
      {"certificate fetch refused (CA)",
       [this] {
         // The request was accepted before, so the key stays even though the fetch is refused; the
         // authority's own words come first in the box.
         replies["https://ra2.example/webservice/recuperar-certificado"] = {
             R"({"mensagem":{"status":"erro","erro":{"mensagem":"Revogado"}}})"};
       },
       made,
       "Failed: The certificate authority refused the request. Its answer: \"Revogado\"\n\n" + stays.substr(7)},
      {"certificate written to the HSM", [this] { install_result = 5004; }, made, (not_written + refused)},
      {"certificate written to the HSM, reply lost",
       [this] { install_result = D_RECV_FAILED; },
       made,
       (not_written + lost + "\n\nThe HSM's reply was lost: the certificate may be on that HSM as 00000000123_cert.")
           },
      {"personal store copy",
       [this] { install_store = kStoreAddFailed; },
       made,
       (on_hsm + "the personal store could not save it: the certificate is not in the personal store.")},
      {"key and certificate associated (HSM metadata)",
       [this] { install_store = kStoreNotAssociated; },
       made,
       (on_hsm + "the HSM did not write the metadata that associates the key with its certificate: the certificate "
                 "is in the personal store, the metadata is not written.")
           },
      {"key and certificate associated, the HSM's reply lost (HSM metadata)",
       [this] { install_store = kStoreAssociationUnknown; },
       made,
       (on_hsm + "the HSM's reply to writing the metadata that associates the key with its certificate was lost: "
                 "the certificate is in the personal store, the metadata may have been written.")},
      {"provider's container entry",
       [this] { install_store = kStoreContainerFailed; },
       made,
       (on_hsm + "the provider's file could not take the container that links it to its key: the certificate in "
                 "the personal store is not linked to the key.")
           },
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    // Also drops what the last row's spoil put into replies.
    ScriptHappyService();
    existing.clear();
    // Entered as 2, so it cannot be mistaken for a key that the run makes under the same name.
    if (row.old_key) existing[key] = 2;
    generate_result = csr_result = install_result = remove_result = rename_result = rename_back_result = D_SUCCESS;
    generate_acted = rename_acted = false;
    install_store = kStoreLinked;
    sign_fails = false;
    digest_fails = digest_fails_after_csr = false;
    // digest_fails_after_csr looks at this list; keys left from the last row would make the first
    // digest of the run fail.
    csr_keys.clear();
    digest_result = D_ERR_UNKNOWN;
    removed.clear();
    // -1 takes back the cancel that an earlier row set at step 60, and the cancelled state has to
    // be cleared with it.
    ui.cancel_from = -1;
    ui.cancelled = false;
    ui.messages.clear();
    ui.updates.clear();
    posts.clear();
    // After the resets, which would otherwise undo it.
    row.spoil();
    IssuanceContext context;
    context.requestPassword = vq::SecureString("pw");
    ui.AnswerYes();
    EXPECT_FALSE(RunIssuance(&context, "SER1", [] { return KeyNameChoice::kUseCpf; }));
    // Only the keys of the procedure's name: an older key renamed got its name back.
    std::map<std::string, int> keys;
    // Picks the CPF name and, under whatever name, the older key, so one comparison covers a new
    // key left behind and an older one not given its name back.
    for (const auto& [name, origin] : existing)
      if (name == key || origin == 2) keys[name] = origin;
    EXPECT_EQ(keys, row.keys);
    if (row.no_hsm_after) {
      // An empty list shows that no removal was even tried, which the keys alone cannot tell from
      // a refused one.
      EXPECT_TRUE(removed.empty());
    }
    // One box for the failure.
    size_t boxes = 0;
    // The rename notice is left out, as a row with an older key shows it before the failure.
    for (const auto& m : ui.messages) boxes += m.title != "Key renamed" ? 1 : 0;
    EXPECT_LE(boxes, 1u) << ::testing::PrintToString(ui.messages.size()) << "\n" << ui.messages.back().Line();
    // The last progress text says that the certificate can be used, so it must not appear in a run
    // that failed.
    for (const std::string& update : ui.updates) EXPECT_EQ(update.find("Certificate installed"), std::string::npos);
    if (!row.last_words.empty()) {
      ASSERT_FALSE(ui.messages.empty());
      // The whole text is compared, so a missing or an added paragraph about the keys fails the
      // row.
      EXPECT_EQ(ui.messages.back().Line(), row.last_words);
    } else if (!ui.messages.empty()) {
      // An HSM error is said, never a confirmation.
      EXPECT_EQ(ui.messages.back().Line().find("success"), std::string::npos) << ui.messages.back().Line();
    }
  }
}

}  // namespace
}  // namespace velkorcon
