// SPDX-License-Identifier: Apache-2.0
// The PIX HTTPS client end to end: the client key in the simulated HSM, the
// certificate and chain as its file objects, and a loopback HTTPS server
// that requires the client certificate and echoes what it received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/session_context.h"
#include "pix/pix_pool.h"
#include "hex_text.h"
#include "hsm_sim_fixture.h"
#include "pix_server_fixture.h"
#include "sim_login.h"
#include "velkor.h"

// Runs the library's PIX calls against a simulated HSM and a loopback server, then compares the
// return codes, the server's echo, the HSM's signature log and the pool counters. Suite set-up
// builds the shared state in order of need: library, simulator, keys, certificates, server. Before
// a test body runs, the pool is emptied, a session opened, the certificate and chain rewritten and
// the signature log cleared, so tests can check exact counts. Send turns a session call into a
// Response, while some tests use the handle calls directly. The final test stands outside the
// fixture and brings its own start and finish of the library.
extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using json = nlohmann::json;
using vq_test::HsmSim;
using vq_test::PixReadBytes;
using vq_test::PixRun;
using vq_test::PixServer;
using vq_test::PixTestCa;
using vq_test::PixWriteBytes;

constexpr const char* kUser = "pix_user";
constexpr const char* kPassword = "Pix-Pass-0001";
constexpr const char* kServerIp = "127.0.46.7";
constexpr const char* kOtherIp = "127.0.46.8";  // reaches the server, but its certificate does not name it


// Result of one Send. echo stays a JSON null when the call failed or the body was empty, so tests
// check rv before they look into it.
struct Response {
  int rv = -1;
  std::string headers;
  std::string body;
  json echo;
};

// The costly parts (simulator, keys, authorities, server) are shared through static members, and
// the session belongs to one test. A test may replace pix_cert or pix_chain without restoring
// them, because SetUp writes both again.
class PixE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vq_pix_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    // The most verbose log, which must still hold no credential and no body.
    ::setenv("HSM_LOG_DIR", (*dir_ + "/log").c_str(), 1);
    ::setenv("HSM_LOG_LEVEL", "4", 1);
    ::setenv("HSM_LOG_FLUSH", "1", 1);
    // Made before DInitialize, like the settings above, so that they are in place when the library
    // starts. The final 1 in the setenv calls replaces a value inherited from the environment.
    std::filesystem::create_directories(*dir_ + "/log");
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    sim_ = new HsmSim(vq_test::HsmSimOptions{});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    // The reply is not checked here. The login in SetUp depends on this user.
    Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPassword}});
    // The client key lives in the HSM; only its public half comes out.
    json gen = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "pix_key"}, {"alg", 6}});
    // A reply without an "ok" field counts as a failure, and the whole reply is printed to show
    // why.
    ASSERT_TRUE(gen.value("ok", false)) << gen.dump();
    // The HSM hands out the public key as DER. openssl rewrites it as PEM in pix_key.pub, the file
    // the client certificates are issued from.
    PixWriteBytes(*dir_ + "/pix_key.spki", vq_test::Unhex(gen["public_key_der"].get<std::string>()));
    PixRun("openssl pkey -pubin -inform DER -in " + *dir_ + "/pix_key.spki -out " + *dir_ + "/pix_key.pub");
    // A second key of the same user, from which TlsSetUpFailures makes a certificate that does not
    // belong to pix_key.
    json other = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "other_key"}, {"alg", 6}});
    ASSERT_TRUE(other.value("ok", false)) << other.dump();
    // ca_ issues the suite's server and client certificates. other_ca_ is unrelated to it and
    // supplies chains that must not verify the suite's server.
    ca_ = new PixTestCa(*dir_, "pix_ca");
    other_ca_ = new PixTestCa(*dir_, "other_ca");
    ca_->IssueServer(kServerIp, *dir_ + "/server.crt", *dir_ + "/server.key");
    // Issued from the public half alone, since the private key stays in the HSM. The DER bytes are
    // kept because SetUp writes them into the HSM again for the next test.
    client_cert_ = new std::vector<unsigned char>(ca_->IssueClientDer(*dir_ + "/pix_key.pub", "pix-client"));
    server_ = new PixServer();
    // Listening on every address lets kOtherIp connect as well, so a request there fails on the
    // certificate's name and not for want of a listener.
    ASSERT_TRUE(server_->Start("0.0.0.0", *dir_ + "/server.crt", *dir_ + "/server.key", ca_->cert()));
  }
  // Copes with a set-up that stopped at a failed ASSERT: the pointers not yet assigned are null,
  // and delete ignores null. The directory goes after the objects that were given paths inside it.
  static void TearDownTestSuite() {
    delete server_;
    delete sim_;
    delete ca_;
    delete other_ca_;
    delete client_cert_;
    // The check guards the dereference: dir_ is still null if mkdtemp failed.
    if (dir_ != nullptr) std::system(("rm -rf " + *dir_).c_str());
    delete dir_;
    DFinalize();
  }

  // The order matters. Emptying the pool first drops connections left by the previous test, the
  // file objects need the open session, and the crypto log is cleared last so that HsmSignatures
  // counts from zero in the test body.
  void SetUp() override {
    DPIXSetCacheParam(PIX_CP_CLEAR, nullptr, 0, 0);
    ASSERT_EQ(vq_test::OpenPasswordSession(*sim_, kUser, kPassword, ENCRYPTED_CONN, &session_), D_SUCCESS);
    PutFile("pix_cert", *client_cert_);
    PutFile("pix_chain", ca_->ChainDer());
    Control({{"cmd", "crypto"}, {"op", "clear"}});
  }
  // The pool is emptied before the session closes, because the handles behind the session-based
  // calls borrow that session. googletest runs TearDown even after SetUp failed, hence the null
  // check.
  void TearDown() override {
    DPIXSetCacheParam(PIX_CP_CLEAR, nullptr, 0, 0);
    if (session_ != nullptr) DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
  }

  // Parses with exceptions on, so a reply that is not JSON fails the test at once.
  static json Control(const json& command) { return json::parse(sim_->Control(command.dump())); }

  // Replaces an object by removing and rewriting it. The result of the removal is ignored because
  // the object may not exist yet. data is taken by value since the write call wants a non-const
  // pointer. A failed ASSERT here returns from this helper alone, and the calling test runs on.
  void PutFile(const char* id, std::vector<unsigned char> data) {
    DRemoveObj(session_, const_cast<char*>(id));
    ASSERT_EQ(DWriteFileBuffer(session_, const_cast<char*>(id), data.data(), static_cast<DWORD>(data.size()), 0),
              D_SUCCESS);
  }

  // Counts the requests with code 68 logged since the last clear. A handshake needs one signature
  // from the key in the HSM, so the count tells new connections from reused ones: two requests
  // over one connection give 1.
  static int HsmSignatures() {
    json log = Control({{"cmd", "crypto"}, {"op", "log"}, {"code", 68}});
    return static_cast<int>(log["requests"].size());
  }

  static std::string Url(const std::string& path, const char* ip = kServerIp) {
    return "https://" + std::string(ip) + ":" + std::to_string(server_->port()) + path;
  }

  // Makes one session-based call, with defaults that describe the working set-up so a test
  // overrides just the part it wants to break. Any method other than POST, PUT and GET goes to
  // DPIXDelete. The GET and DELETE calls take no body, so one passed here is dropped for them.
  Response Send(DWORD method, const std::string& url, std::vector<const char*> headers = {},
                const std::string& body = "", DWORD param = 0, const char* cert_id = "pix_cert",
                const char* chain_id = "pix_chain", const char* key_id = "pix_key") {
    Response r;
    DWORD hl = 0, bl = 0;
    BYTE* h = nullptr;
    BYTE* b = nullptr;
    // An empty body is passed as a null pointer with length 0. The const_cast is there to fit the
    // parameter's type.
    BYTE* data = body.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(body.data()));
    const char** hp = headers.empty() ? nullptr : headers.data();
    const DWORD hc = static_cast<DWORD>(headers.size());
    switch (method) {
      case PIX_METHOD_POST:
        r.rv = DPIXPost(session_, key_id, cert_id, chain_id, url.c_str(), hc, hp, static_cast<DWORD>(body.size()),
                        data, 10000, &hl, &h, &bl, &b, param);
        break;
      case PIX_METHOD_PUT:
        r.rv = DPIXPut(session_, key_id, cert_id, chain_id, url.c_str(), hc, hp, static_cast<DWORD>(body.size()),
                       data, 10000, &hl, &h, &bl, &b, param);
        break;
      case PIX_METHOD_GET:
        r.rv = DPIXGet(session_, key_id, cert_id, chain_id, url.c_str(), hc, hp, 10000, &hl, &h, &bl, &b, param);
        break;
      default:
        r.rv = DPIXDelete(session_, key_id, cert_id, chain_id, url.c_str(), hc, hp, 10000, &hl, &h, &bl, &b,
                          param);
    }
    // Copied by explicit length, so zero bytes in a body survive. The copies must come before
    // DFree, and the buffers are released whether or not the call succeeded.
    if (h != nullptr) r.headers.assign(reinterpret_cast<char*>(h), hl);
    if (b != nullptr) r.body.assign(reinterpret_cast<char*>(b), bl);
    DFree(h);
    DFree(b);
    // The last argument turns parse exceptions off: a body that is not JSON yields a discarded
    // value here and does not throw.
    if (r.rv == D_SUCCESS && !r.body.empty()) r.echo = json::parse(r.body, nullptr, false);
    return r;
  }

  // Reads the HTTP status the session kept from its last request. 0 means that the request ended
  // without an HTTP answer, and -1 that the parameter could not be read, which also fails the
  // test.
  int32_t LastStatus() {
    int32_t status = -1;
    DWORD len = sizeof(status);
    EXPECT_EQ(DGetSessionParam(session_, SP_SESSION_PIX_HTTP_RET, reinterpret_cast<BYTE*>(&status), &len, 0),
              D_SUCCESS);
    return status;
  }

  // Finds a header in the server's echo, ignoring case as HTTP names require; with duplicates the
  // first one wins. The marker keeps a missing header apart from one with an empty value. echo
  // must hold "headers", since operator[] on a const object requires the key to exist.
  static std::string Header(const json& echo, const std::string& name) {
    for (const auto& kv : echo["headers"])
      if (strcasecmp(kv[0].get<std::string>().c_str(), name.c_str()) == 0) return kv[1].get<std::string>();
    return "<absent>";
  }

  // Pointers, so that these objects are built after DInitialize and destroyed before DFinalize,
  // and not during static initialisation and program exit.
  static inline HsmSim* sim_ = nullptr;
  static inline PixServer* server_ = nullptr;
  static inline PixTestCa* ca_ = nullptr;
  static inline PixTestCa* other_ca_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline std::vector<unsigned char>* client_cert_ = nullptr;
  // googletest builds a new fixture object for each test, so this starts as null, which TearDown
  // relies on.
  HSESSIONCTX session_ = nullptr;
};

TEST_F(PixE2E, HandshakeSignedByTheHsmAndTheConnectionIsReused) {
  // No request yet: the session has nothing to tell.
  int32_t status = 0;
  DWORD len = sizeof(status);
  EXPECT_EQ(DGetSessionParam(session_, SP_SESSION_PIX_HTTP_RET, reinterpret_cast<BYTE*>(&status), &len, 0),
            D_INVALID_CONTEXT);

  Response first = Send(PIX_METHOD_POST, Url("/pix/cob?x=1"), {"Content-Type: application/json", "X-Trace: 7"},
                        "{\"valor\":\"1.00\"}");
  ASSERT_EQ(first.rv, D_SUCCESS);
  EXPECT_EQ(first.echo["method"], "POST");
  EXPECT_EQ(first.echo["path"], "/pix/cob?x=1");
  // The name comes from the client certificate, which shows that the HSM's certificate object was
  // presented in the handshake.
  EXPECT_EQ(first.echo["client_cn"], "pix-client");
  EXPECT_EQ(Header(first.echo, "X-Trace"), "7");
  EXPECT_EQ(Header(first.echo, "User-Agent"), "VQLC/4.31.0.0");
  EXPECT_EQ(first.echo["body_hex"], vq_test::Hex(std::string("{\"valor\":\"1.00\"}")));
  EXPECT_NE(first.headers.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(HsmSignatures(), 1);
  EXPECT_EQ(LastStatus(), 200);

  Response second = Send(PIX_METHOD_GET, Url("/pix/cob/2"));
  ASSERT_EQ(second.rv, D_SUCCESS);
  // The server reports its connection count in the echo, so equal numbers mean that the second
  // request came over the first connection. The signature count staying at 1 confirms it from the
  // HSM's side.
  EXPECT_EQ(second.echo["connections"], first.echo["connections"]) << "a new TLS connection was made";
  EXPECT_EQ(HsmSignatures(), 1);
  PIX_HTTP_REQUEST_DETAILS details{};
  len = sizeof(details);
  ASSERT_EQ(DGetSessionParam(session_, SP_SESSION_PIX_HTTP_REQ_DETAILS, reinterpret_cast<BYTE*>(&details), &len, 0),
            D_SUCCESS);
  EXPECT_EQ(details.http_response_code, 200u);
  // Counts the connections opened for the last request, not for the session: the reused one gives
  // 0.
  EXPECT_EQ(details.connection_count, 0u);

  PIX_POOL_STATS stats{};
  // The caller states the structure's version before the call; the braces zero the remaining
  // fields.
  stats.dwVersion = 1;
  len = sizeof(stats);
  ASSERT_EQ(DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&stats), &len, 0), D_SUCCESS);
  EXPECT_EQ(stats.handles_live, 1u);
  // The handle went back to the pool after the request but was not destroyed, which is what keeps
  // its connection open for the next one.
  EXPECT_EQ(stats.handles_in_use, 0u);
}

// Each new connection reads the certificate and the chain from the HSM
// again; what the handle keeps parsed from the last one is used only while
// those bytes stay the same.
TEST_F(PixE2E, NewConnectionPresentsTheCertificateTheHsmHoldsNow) {
  // The server closes the connection after answering this path, so the next Send has to make a new
  // handshake even though the pooled handle is the same.
  Response first = Send(PIX_METHOD_GET, Url("/close"));
  ASSERT_EQ(first.rv, D_SUCCESS);
  EXPECT_EQ(first.echo["client_cn"], "pix-client");
  Response same = Send(PIX_METHOD_GET, Url("/close"));
  ASSERT_EQ(same.rv, D_SUCCESS);
  EXPECT_NE(same.echo["connections"], first.echo["connections"]) << "the server closed the first connection";
  EXPECT_EQ(same.echo["client_cn"], "pix-client");

  // The same key certified again under another name: the next handshake
  // presents the new certificate.
  PutFile("pix_cert", ca_->IssueClientDer(*dir_ + "/pix_key.pub", "pix-client-renewed"));
  Response renewed = Send(PIX_METHOD_GET, Url("/close"));
  ASSERT_EQ(renewed.rv, D_SUCCESS);
  EXPECT_EQ(renewed.echo["client_cn"], "pix-client-renewed");

  PIX_POOL_STATS stats{};
  stats.dwVersion = 1;
  DWORD len = sizeof(stats);
  ASSERT_EQ(DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&stats), &len, 0), D_SUCCESS);
  EXPECT_EQ(stats.handles_live, 1u) << "every request was served by the same pooled handle";
}

// The peer chain likewise: a new connection verifies the server with the
// chain the HSM holds now, not with the one the handle parsed for its last
// connection.
TEST_F(PixE2E, NewConnectionVerifiesTheServerWithTheChainTheHsmHoldsNow) {
  // A server whose certificate is renewed under another CA, at the same
  // address and port, while the HSM's chain object follows it.
  const std::string ip = "127.0.46.9";
  // Both certificates are for the same address, and both servers accept clients of ca_. The one
  // thing that changes between them is the authority behind the server's certificate.
  ca_->IssueServer(ip, *dir_ + "/moved.crt", *dir_ + "/moved.key");
  other_ca_->IssueServer(ip, *dir_ + "/renewed.crt", *dir_ + "/renewed.key");
  PixServer before;
  ASSERT_TRUE(before.Start(ip, *dir_ + "/moved.crt", *dir_ + "/moved.key", ca_->cert()));
  // Kept so that the second server can take the same port. The URL then stays identical, and the
  // request can meet the pooled handle that still has the old chain parsed.
  const int port = before.port();
  const std::string url = "https://" + ip + ":" + std::to_string(port) + "/close";
  ASSERT_EQ(Send(PIX_METHOD_GET, url).rv, D_SUCCESS);
  // Must come before the second Start, which binds the same address and port.
  before.Stop();
  PutFile("pix_chain", other_ca_->ChainDer());
  PixServer renewed;
  // The false leaves the TLS 1.3-only mode off; the last argument asks for the port of the first
  // server.
  ASSERT_TRUE(renewed.Start(ip, *dir_ + "/renewed.crt", *dir_ + "/renewed.key", ca_->cert(), false, port));
  EXPECT_EQ(Send(PIX_METHOD_GET, url).rv, D_SUCCESS) << "the server was verified with the chain of before";

  // And the other way: a chain that no longer holds the server's CA fails
  // the next handshake with a server that did not change.
  PutFile("pix_chain", ca_->ChainDer());
  // Has to succeed first: it leaves the handle with a chain that fits this server, so the failure
  // below can only come from reading the chain again.
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/close")).rv, D_SUCCESS) << "the suite's server, under the first CA";
  PutFile("pix_chain", other_ca_->ChainDer());
  EXPECT_NE(Send(PIX_METHOD_GET, Url("/close")).rv, D_SUCCESS) << "the server was trusted by a chain of before";
}

TEST_F(PixE2E, VerboseLogHoldsNoCredentialAndNoBody) {
  Response r = Send(PIX_METHOD_POST, Url("/log"), {"Authorization: Bearer sekrit-token-value", "Cookie: c=cookie-val"},
                    "body-that-stays-out-of-the-log");
  ASSERT_EQ(r.rv, D_SUCCESS);
  // Shows that the header really went out with its secret, so its absence from the log is
  // redaction and not a header that was dropped.
  EXPECT_EQ(Header(r.echo, "Authorization"), "Bearer sekrit-token-value");
  std::string text;
  // Joins the content of all files under the log directory, so the test does not depend on how the
  // log files are named or split.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*dir_ + "/log")) {
    std::ifstream f(entry.path());
    std::stringstream ss;
    ss << f.rdbuf();
    text += ss.str();
  }
  // These two positive checks give the three below their meaning: an empty or missing log would
  // pass a search for absent strings.
  EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos);
  EXPECT_NE(text.find("Perform request."), std::string::npos);
  EXPECT_EQ(text.find("sekrit-token-value"), std::string::npos);
  EXPECT_EQ(text.find("cookie-val"), std::string::npos);
  EXPECT_EQ(text.find("body-that-stays-out"), std::string::npos);
}

TEST_F(PixE2E, EveryMethodArrivesWithItsBody) {
  // POST is left out because the first test already sends one with a body.
  struct Case {
    DWORD method;
    const char* name;
    std::string body;
  } cases[] = {{PIX_METHOD_PUT, "PUT", "put body"}, {PIX_METHOD_GET, "GET", ""}, {PIX_METHOD_DELETE, "DELETE", ""}};
  for (const auto& c : cases) {
    Response r = Send(c.method, Url("/m"), {"X-Case: 1"}, c.body);
    ASSERT_EQ(r.rv, D_SUCCESS) << c.name;
    EXPECT_EQ(r.echo["method"], c.name);
    EXPECT_EQ(r.echo["body_hex"], vq_test::Hex(std::string(c.body))) << c.name;
  }
  // GET and DELETE with a body, through the handle API (the session calls carry none).
  AUTH_PWD rec = vq_test::PasswordRecord(*sim_, kUser, kPassword);
  HPIXSESSIONCTX h = nullptr;
  // This handle logs in by itself with the password record and does not use session_.
  ASSERT_EQ(DPIXOpenHandle(&h, "pix_key", "pix_cert", "pix_chain", AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec),
                           sizeof(rec), ENCRYPTED_CONN, PIX_HANDLE_DEDICATED),
            D_SUCCESS);
  const std::string url = Url("/with-body");
  const std::string body = "query body";
  // The braces give both list elements the type DWORD, which the loop needs to deduce the list's
  // type.
  for (DWORD method : {DWORD{PIX_METHOD_GET}, DWORD{PIX_METHOD_DELETE}}) {
    PIX_REQUEST req{};
    req.dwVersion = 1;
    req.dwMethod = method;
    // The request holds bare pointers into url and body, so both strings are declared outside the
    // loop and outlive the call.
    req.szURL = url.c_str();
    req.pbBody = reinterpret_cast<const BYTE*>(body.data());
    req.dwBodyLen = static_cast<DWORD>(body.size());
    PIX_RESPONSE resp{};
    resp.dwVersion = 1;
    ASSERT_EQ(DPIXRequest(h, &req, &resp, 0), D_SUCCESS);
    EXPECT_EQ(resp.nHttpCode, 200u);
    // The body comes with a length, so the string is built from both, and before DPIXFreeResponse
    // releases the buffer.
    json echo = json::parse(std::string(reinterpret_cast<char*>(resp.pbBody), resp.dwBodyLen));
    EXPECT_EQ(echo["method"], method == PIX_METHOD_GET ? "GET" : "DELETE");
    EXPECT_EQ(echo["body_hex"], vq_test::Hex(std::string(body)));
    EXPECT_EQ(DPIXFreeResponse(&resp), D_SUCCESS);
    // Freeing keeps the version field, so the structure can be passed to another request.
    EXPECT_EQ(resp.dwVersion, 1u);
  }
  PIX_HANDLE_STATS hs{};
  hs.dwVersion = 1;
  DWORD len = sizeof(hs);
  ASSERT_EQ(DPIXGetHandleParam(h, PIX_HP_STATS, reinterpret_cast<BYTE*>(&hs), &len, 0), D_SUCCESS);
  // Two requests went over one connection, so one signature was enough. The HSM session was opened
  // once and is already closed again while the handle is still open.
  EXPECT_EQ(hs.hsm_sign_count, 1u);
  EXPECT_EQ(hs.open_session_count, 1u);
  EXPECT_EQ(hs.close_session_count, 1u);
  EXPECT_EQ(DPIXCloseHandle(&h, 0), D_SUCCESS);
  EXPECT_EQ(h, nullptr);
}

TEST_F(PixE2E, GzipBasicHeadersStatusAndRedirect) {
  Response gz = Send(PIX_METHOD_POST, Url("/gz"), {}, "compress me", PIX_PARAM_GZIP);
  ASSERT_EQ(gz.rv, D_SUCCESS);
  // The server says it unpacked the body, which is why body_hex is compared with the plain text.
  EXPECT_TRUE(gz.echo["gunzipped"].get<bool>());
  EXPECT_EQ(gz.echo["body_hex"], vq_test::Hex(std::string("compress me")));

  Response basic = Send(PIX_METHOD_POST, Url("/basic"), {}, "x", PIX_PARAM_BASIC_HEADERS);
  ASSERT_EQ(basic.rv, D_SUCCESS);
  EXPECT_EQ(Header(basic.echo, "Accept"), "<absent>");
  EXPECT_EQ(Header(basic.echo, "Content-Type"), "<absent>");
  EXPECT_EQ(Header(basic.echo, "Accept-Encoding"), "<absent>");
  // The counterpart without the flag: it shows that the headers missing above are missing because
  // of PIX_PARAM_BASIC_HEADERS.
  Response normal = Send(PIX_METHOD_POST, Url("/normal"), {}, "x");
  EXPECT_EQ(Header(normal.echo, "Accept-Encoding"), "gzip");

  Response missing = Send(PIX_METHOD_GET, Url("/status/404"));
  // An HTTP error status is not a failure of the call. The caller learns of the 404 from the
  // session parameter.
  EXPECT_EQ(missing.rv, D_SUCCESS);
  EXPECT_EQ(LastStatus(), 404);

  Response moved = Send(PIX_METHOD_GET, Url("/redirect"));
  EXPECT_EQ(moved.rv, D_SUCCESS);
  EXPECT_EQ(LastStatus(), 302);
  // The redirect is handed back and not followed: the status stays 302 and the echo shows the path
  // first asked for.
  EXPECT_EQ(moved.echo["path"], "/redirect");
}

// At namespace scope because a signal handler gets no context argument, and atomic because the
// handler interrupts the thread that reads it.
std::atomic<int> g_pix_signals{0};
extern "C" void CountPixSignal(int) { g_pix_signals.fetch_add(1); }
// Does nothing when called. Its address is the mark by which the storm thread sees whether the
// handler was replaced.
extern "C" void OwnSigpipe(int) {}

// A storm of signals whose handler has no SA_RESTART while the server takes
// its time: the transfer ends with the server's answer, and the program's
// own SIGPIPE handling stays in place all along (the HTTP library is told
// to leave signals alone).
TEST_F(PixE2E, SignalsDuringATransferChangeNothing) {
  // The braces leave sa_flags at 0, which is what keeps SA_RESTART out: a blocking call
  // interrupted by the signal returns EINTR.
  struct sigaction count {}, pipe {}, old_usr1 {}, old_pipe {};
  count.sa_handler = CountPixSignal;
  sigemptyset(&count.sa_mask);
  pipe.sa_handler = OwnSigpipe;
  sigemptyset(&pipe.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &count, &old_usr1), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &pipe, &old_pipe), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  // Taken in the test's own thread, so the signals hit the thread that runs the transfer.
  const pthread_t me = pthread_self();
  std::thread storm([&] {
    while (!stop.load()) {
      pthread_kill(me, SIGUSR1);
      struct sigaction now {};
      // With a null new action sigaction only reads the current handler, so looking does not
      // disturb what is being checked.
      if (sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler != OwnSigpipe) replaced.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  g_pix_signals.store(0);
  Response r = Send(PIX_METHOD_POST, Url("/slow/400"), {}, "during a storm");
  // The storm is stopped and joined before the old handlers return, as a late SIGUSR1 under the
  // default action would end the process. It also comes before the ASSERT below, since leaving the
  // test with a joinable thread would call std::terminate.
  stop.store(true);
  storm.join();
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(r.rv, D_SUCCESS);
  EXPECT_EQ(LastStatus(), 200);
  EXPECT_EQ(r.echo["body_hex"], vq_test::Hex(std::string("during a storm")));
  // With about 1 ms between signals, 50 takes at least some 50 ms of transfer. Equal signals
  // pending together merge into one, so the count may be lower than the number sent.
  EXPECT_GT(g_pix_signals.load(), 50);
  EXPECT_EQ(replaced.load(), 0) << "SIGPIPE's handling was changed during the transfer";
}

TEST_F(PixE2E, TlsSetUpFailures) {
  // A certificate for another key (modulus differs).
  PixRun("openssl pkey -pubin -inform DER -in " + *dir_ + "/pix_key.spki -out /dev/null");
  json other = Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", kUser}, {"name", "other_key"}});
  PixWriteBytes(*dir_ + "/other.spki", vq_test::Unhex(other["spki_hex"].get<std::string>()));
  PixRun("openssl pkey -pubin -inform DER -in " + *dir_ + "/other.spki -out " + *dir_ + "/other.pub");
  PutFile("other_cert", ca_->IssueClientDer(*dir_ + "/other.pub", "other-client"));
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {}, "", 0, "other_cert").rv, D_CRL_PRIVATE_KEY_LOAD_FAILED);
  // The request failed before any HTTP answer, so the session reports 0 and not a status from the
  // server.
  EXPECT_EQ(LastStatus(), 0);

  // Same modulus, public exponent 3.
  PixRun("/usr/bin/python3 -c \"import sys; from cryptography.hazmat.primitives import serialization as s; "
         "k=s.load_der_public_key(open(sys.argv[1],'rb').read()); from cryptography.hazmat.primitives.asymmetric "
         "import rsa; p=rsa.RSAPublicNumbers(3, k.public_numbers().n).public_key(); "
         "open(sys.argv[2],'wb').write(p.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))\" " +
         *dir_ + "/pix_key.spki " + *dir_ + "/e3.pub");
  PutFile("e3_cert", ca_->IssueClientDer(*dir_ + "/e3.pub", "e3-client"));
  // Comparing the modulus alone would accept this certificate; the same error as above shows that
  // the exponent counts too.
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {}, "", 0, "e3_cert").rv, D_CRL_PRIVATE_KEY_LOAD_FAILED);

  DRemoveObj(session_, const_cast<char*>("empty_cert"));
  // Creates an object that exists but holds no bytes, a different case from a name that is not
  // found. The removal above clears a leftover of that name.
  ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", "empty_cert"}, {"alg", 12},
                       {"attrs", 1}, {"data_hex", ""}})
                  .value("ok", false));
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {}, "", 0, "empty_cert").rv, D_CRL_CERT_LOAD_FAILED);

  // The server's certificate does not chain to the HSM's chain.
  PutFile("other_chain", other_ca_->ChainDer());
  // The chain itself is readable here, so the error is about verifying the server and differs from
  // the bad-file error of the next two cases.
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {}, "", 0, "pix_cert", "other_chain").rv,
            D_CRL_PEER_FAILED_VERIFICATION);
  // A chain object that is not signed data, or holds no certificate.
  PixRun("openssl crl2pkcs7 -nocrl -outform DER -out " + *dir_ + "/nocerts.p7b");
  PutFile("nocert_chain", PixReadBytes(*dir_ + "/nocerts.p7b"));
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {}, "", 0, "pix_cert", "nocert_chain").rv, D_CRL_SSL_CACERT_BADFILE);
  PutFile("data_chain", vq_test::Unhex("301106092a864886f70d010701a0040402abcd"));
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {}, "", 0, "pix_cert", "data_chain").rv, D_CRL_SSL_CACERT_BADFILE);

  // The failures so far all ended before the HSM was asked to sign. The count is taken before the
  // name mismatch below, which is not covered by it.
  EXPECT_EQ(HsmSignatures(), 0);
  // The server's certificate does not carry the name asked for.
  EXPECT_NE(Send(PIX_METHOD_GET, Url("/", kOtherIp)).rv, D_SUCCESS);
}

TEST_F(PixE2E, HsmSigningFailureReachesTheCaller) {
  // Makes the simulator answer the signing request, code 68, with error 5013. The caller must get
  // that same number back and not a general TLS error. It applies once, as the next request
  // succeeds.
  ASSERT_TRUE(sim_->Script(R"({"kind": "error", "code": 5013, "for_code": 68, "read_payload": true})"));
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/")).rv, 5013);
  // The next request makes a new connection and signs again.
  Response r = Send(PIX_METHOD_GET, Url("/"));
  EXPECT_EQ(r.rv, D_SUCCESS);
}

TEST_F(PixE2E, ServerSpeakingOnlyTls13FailsCleanly) {
  PixServer tls13;
  // Same address, certificate and client authority as the suite's server. The true restricts this
  // one to TLS 1.3, so the protocol version is the difference under test.
  ASSERT_TRUE(tls13.Start(kServerIp, *dir_ + "/server.crt", *dir_ + "/server.key", ca_->cert(), true));
  const std::string url = "https://" + std::string(kServerIp) + ":" + std::to_string(tls13.port()) + "/";
  Response r = Send(PIX_METHOD_GET, url);
  EXPECT_NE(r.rv, D_SUCCESS);
  EXPECT_EQ(HsmSignatures(), 0);
}

TEST_F(PixE2E, HandleApiEdges) {
  // Freed memory handed in as a handle is not read.
  AUTH_PWD rec = vq_test::PasswordRecord(*sim_, kUser, kPassword);
  HPIXSESSIONCTX h = nullptr;
  ASSERT_EQ(DPIXOpenHandle(&h, "pix_key", "pix_cert", "pix_chain", AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec),
                           sizeof(rec), ENCRYPTED_CONN, 0),
            D_SUCCESS);
  // Closing sets h to null, so the old value has to be copied first to be tried again.
  HPIXSESSIONCTX stale = h;
  ASSERT_EQ(DPIXCloseHandle(&h, 0), D_SUCCESS);
  DWORD len = 8;
  BYTE buf[8];
  EXPECT_EQ(DPIXGetHandleParam(stale, PIX_HP_HTTP_RET, buf, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DPIXCloseHandle(&stale, 0), D_INVALID_CONTEXT);

  // A cached reference is served by a pooled owning handle, apart from the
  // borrowing handle of the session-based calls.
  ASSERT_EQ(DPIXOpenHandle(&h, "pix_key", "pix_cert", "pix_chain", AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec),
                           sizeof(rec), ENCRYPTED_CONN, 0),
            D_SUCCESS);
  const std::string url = Url("/ref");
  PIX_REQUEST req{};
  req.dwVersion = 1;
  req.dwMethod = PIX_METHOD_GET;
  req.szURL = url.c_str();
  // A caller that does not want the answer may pass a null response.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(DPIXRequest(h, &req, nullptr, 0), D_SUCCESS);
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/borrow")).rv, D_SUCCESS);
  PIX_HANDLE_STATS hs{};
  hs.dwVersion = 1;
  len = sizeof(hs);
  ASSERT_EQ(DPIXGetHandleParam(h, PIX_HP_STATS, reinterpret_cast<BYTE*>(&hs), &len, 0), D_SUCCESS);
  EXPECT_EQ(hs.hsm_sign_count, 1u);
  EXPECT_EQ(hs.ssl_hook_count, 1u);
  // The handle reports the status as 64 bits, while the session parameter read in LastStatus is 32
  // bits wide; the length passed must match.
  int64_t code = 0;
  len = sizeof(code);
  ASSERT_EQ(DPIXGetHandleParam(h, PIX_HP_HTTP_RET, reinterpret_cast<BYTE*>(&code), &len, 0), D_SUCCESS);
  EXPECT_EQ(code, 200);
  PIX_POOL_STATS ps{};
  ps.dwVersion = 1;
  len = sizeof(ps);
  ASSERT_EQ(DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&ps), &len, 0), D_SUCCESS);
  // One owning handle behind h and one borrowing handle behind Send make 2. Each made its own
  // handshake, so the HSM signed twice although h counts one.
  EXPECT_EQ(ps.handles_live, 2u);
  EXPECT_EQ(HsmSignatures(), 2);
  EXPECT_EQ(DPIXCloseHandle(&h, 0), D_SUCCESS);

  // A failed request still leaves its status in the session.
  EXPECT_NE(Send(PIX_METHOD_GET, Url("/", kOtherIp)).rv, D_SUCCESS);
  EXPECT_EQ(LastStatus(), 0);
  // An unparsable URL leaves the session's fields as they were.
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/status/404")).rv, D_SUCCESS);
  EXPECT_EQ(Send(PIX_METHOD_GET, "not a url").rv, D_CRL_URL_MALFORMAT);
  // 404 is left from the request before. Had the malformed URL touched the field, it would read 0
  // as in the case above.
  EXPECT_EQ(LastStatus(), 404);
  // Only https: another scheme is refused before anything is sent, the
  // request never reaching a server that listens there in clear.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, kServerIp, &at.sin_addr), 1);
  // The port is still 0, so the kernel picks a free one, which getsockname reads back for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t at_len = sizeof(at);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  const std::string clear_place = std::string(kServerIp) + ":" + std::to_string(ntohs(at.sin_port)) + "/clear";
  for (const char* scheme : {"http", "HTTP", "ftp", "gopher"}) {
    EXPECT_EQ(Send(PIX_METHOD_GET, std::string(scheme) + "://" + clear_place).rv, D_CRL_UNSUPPORTED_PROTOCOL)
        << scheme;
  }
  // The kernel completes connections to a listening socket on its own, so even a bare connection
  // attempt would be waiting here. On this non-blocking socket, -1 with EAGAIN means that none
  // came.
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1) << "a request left in clear";
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  // A null header line is refused before any transfer.
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/"), {"A: 1", nullptr}).rv, D_INVALID_PARAM);
}

TEST_F(PixE2E, KeepAliveProbeEveryThirdOfTheIdleThreshold) {
  // The test reaches into the session's internals to set its clock fields, which saves waiting for
  // real time to pass.
  SESSION_CTX* ctx = AsSession(session_);
  // 10 / 3 rounds down to 3, so a last touch 3 s ago is due for a probe and one made just now is
  // not.
  ctx->dSessionCacheTimeout = 10;  // interval 3 s
  auto probes = [] {
    PIX_POOL_STATS ps{};
    ps.dwVersion = 1;
    DWORD len = sizeof(ps);
    DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&ps), &len, 0);
    return ps.keepalive_count;
  };
  // The counter belongs to the pool and not to this session, so the checks compare against this
  // starting value.
  const uint64_t before = probes();
  ctx->pix_last_touch = time(nullptr);
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/")).rv, D_SUCCESS);
  EXPECT_EQ(probes(), before);
  ctx->pix_last_touch = time(nullptr) - 3;
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/")).rv, D_SUCCESS);
  EXPECT_EQ(probes(), before + 1);
  // A failing probe does not fail the request.
  ctx->pix_last_touch = time(nullptr) - 3;
  // Without for_code the error is not tied to one kind of request. The total still reaches before
  // + 2, because a probe counts even when it fails.
  ASSERT_TRUE(sim_->Script(R"({"kind": "error", "code": 5013})"));
  EXPECT_EQ(Send(PIX_METHOD_GET, Url("/")).rv, D_SUCCESS);
  EXPECT_EQ(probes(), before + 2);
}

TEST_F(PixE2E, SessionWithoutCredentialDigestUsesAOneRequestHandle) {
  // Clearing the flag turns an ordinary session into one without a digest. Such a session gets no
  // pooled handle, as handles_live of 0 shows at the end.
  AsSession(session_)->bUserPassHashValid = false;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(Send(PIX_METHOD_GET, Url("/once")).rv, D_SUCCESS);
    EXPECT_EQ(HsmSignatures(), i);  // no connection survives the request
  }
  PIX_POOL_STATS ps{};
  ps.dwVersion = 1;
  DWORD len = sizeof(ps);
  ASSERT_EQ(DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&ps), &len, 0), D_SUCCESS);
  EXPECT_EQ(ps.handles_live, 0u);
}

TEST_F(PixE2E, PoolLimitTtlAndThreads) {
  // Two threads with their own sessions at once.
  std::vector<std::thread> threads;
  // A thread whose login fails returns early and leaves its -1, which the checks after the join
  // report. Each thread writes its own element, so no lock is needed.
  int results[2] = {-1, -1};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      HSESSIONCTX s = nullptr;
      if (vq_test::OpenPasswordSession(*sim_, kUser, kPassword, ENCRYPTED_CONN, &s) != D_SUCCESS) return;
      const std::string url = Url("/thread");
      int rv = D_SUCCESS;
      // Stops at the first failure, so rv keeps that error. The output pointers are null because
      // only the return code matters here.
      for (int i = 0; i < 3 && rv == D_SUCCESS; ++i)
        rv = DPIXGet(s, "pix_key", "pix_cert", "pix_chain", url.c_str(), 0, nullptr, 10000, nullptr, nullptr,
                     nullptr, nullptr, 0);
      results[t] = rv;
      DCloseSession(&s, CLOSE_REMOVE_FROM_CACHE);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], D_SUCCESS);
  EXPECT_EQ(results[1], D_SUCCESS);

  // Reaping after an idle TTL of 1 s.
  int32_t ttl = 1;
  ASSERT_EQ(DPIXSetCacheParam(PIX_CP_IDLE_TTL, reinterpret_cast<BYTE*>(&ttl), sizeof(ttl), 0), D_SUCCESS);
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/")).rv, D_SUCCESS);
  // 2.1 s is past the TTL even if times are kept in whole seconds: the difference is then at least
  // 2, against a limit of 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Taken after the wait but before the next request. The reaped count must still rise afterwards,
  // so the expired handle is removed when the pool is next used.
  PIX_POOL_STATS before{};
  before.dwVersion = 1;
  DWORD len = sizeof(before);
  DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&before), &len, 0);
  ASSERT_EQ(Send(PIX_METHOD_GET, Url("/")).rv, D_SUCCESS);
  PIX_POOL_STATS after{};
  after.dwVersion = 1;
  DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&after), &len, 0);
  EXPECT_GT(after.handles_reaped, before.handles_reaped);
  // The expired handles are gone, and the one left was made for the last request.
  EXPECT_EQ(after.handles_live, 1u);
  // The TTL applies to the pool of the whole process, so leaving it at 1 s would carry over into
  // later tests.
  ttl = 300;
  DPIXSetCacheParam(PIX_CP_IDLE_TTL, reinterpret_cast<BYTE*>(&ttl), sizeof(ttl), 0);
}

// The pool empties at the last DFinalize (the start-up list's kPixPool stop).
TEST(PixPoolLifecycle, FinalizeEmptiesThePool) {
  // Runs without the fixture, whose own DInitialize has been balanced by then. Another one still
  // open would mean that the DFinalize below is not the last, and the pool would keep its handle.
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  BYTE id[kPixIdentityLen] = {9};
  int rv = -1;
  // Acquiring and releasing at once leaves an idle handle in the pool without any request being
  // sent, so DFinalize has something to remove.
  PixPoolRelease(PixPoolAcquire(id, "k", "c", "ch", "h:443", nullptr, &rv));
  ASSERT_EQ(rv, D_SUCCESS);
  EXPECT_EQ(PixPoolStats().handles_live, 1u);
  DFinalize();
  EXPECT_EQ(PixPoolStats().handles_live, 0u);
}

}  // namespace
