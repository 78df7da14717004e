// SPDX-License-Identifier: Apache-2.0
// Tools through the simulated HSM: network tool targets, the replication
// cross-check, update pack upload, the CRL check, the module list, the
// firmware gate and the remote-service binding in both string forms.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "sim_session_test.h"
#include "openssl_cli.h"
#include "tools/lib_version.h"
#include "util/encoding.h"
#include "vq_aap.h"
#include "velkor.h"

namespace {

using nlohmann::json;
using vq_test::IsCode;

using vq_test::Hex;

// Drives the exported tool calls against a simulated HSM and checks both ends: the code and data
// the caller gets, and what the simulator recorded. One simulator serves a whole suite, so
// ToolsE2E resets its tools state before each test and sets the firmware version back afterwards.
// Control changes or reads the simulator's state, and Seen counts requests by code, which shows
// that a refused call sent nothing. CrlE2E adds certificates made once per suite with the openssl
// command.
class ToolsE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "tools"}, {"op", "reset"}});
  }
  void TearDown() override {
    Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});
    SimSessionTest::TearDown();
  }
  static json Tools() { return Control({{"cmd", "tools"}, {"op", "get"}}); }
  // The last request of a code the simulator recorded.
  static json LastRequest(int code) {
    // Stays null when no request matches; otherwise each match overwrites the one before, leaving
    // the last in recording order.
    json last;
    const json records = json::parse(sim().Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"])
        if (q["code"] == code) last = q;
    return last;
  }
};

TEST_F(ToolsE2E, NetworkToolTargets) {
  const struct {
    DWORD option;
    std::string target;
    int rv;
    const char* starts;
  } cases[] = {
      {VIRI_TOOL_PING, "10.0.0.1", D_SUCCESS, "PING 10.0.0.1:"},
      {VIRI_TOOL_TRACEROUTE, "hsm-peer_2.example", D_SUCCESS, "traceroute to hsm-peer_2.example,"},
      {VIRI_TOOL_PING, std::string(255, 'h'), D_SUCCESS, "PING hhh"},
      {VIRI_TOOL_PING, std::string(256, 'h'), D_INVALID_PARAM, nullptr},
      {VIRI_TOOL_PING, "10.0.0.1;reboot", D_BAD_DATA, nullptr},
      {VIRI_TOOL_TRACEROUTE, "$(id)", D_BAD_DATA, nullptr},
  };
  for (const auto& c : cases) {
    const size_t before = Seen(VQ_REQ_NET_TOOL);
    void* result = nullptr;
    DWORD len = 0;
    EXPECT_THAT(VIRITool(session_, c.option, const_cast<char*>(c.target.c_str()), &result, &len, 0), IsCode(c.rv))
        << c.target;
    if (c.rv != D_SUCCESS) {
      EXPECT_EQ(Seen(VQ_REQ_NET_TOOL), before) << "refused before sending: " << c.target;
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    const std::string text(static_cast<char*>(result));
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_EQ(strlen(static_cast<char*>(result)) + 1, len) << "the HSM's text ends with its terminator";
    DFree(result);
  }
  const json net = Tools()["net"];
  // Only the three accepted cases of six reached the simulator, so index 1 is the trace route.
  ASSERT_EQ(net.size(), 3u);
  EXPECT_EQ(net[1]["tool"], 2);
  EXPECT_EQ(net[1]["target"], "hsm-peer_2.example");
}

TEST_F(ToolsE2E, ReplicationCrossCheck) {
  void* result = nullptr;
  DWORD len = 0;
  ASSERT_THAT(VIRITool(session_, VIRI_TOOL_REPL_CROSS_CHECK, nullptr, &result, &len, 0), IsCode(D_SUCCESS));
  ASSERT_EQ(len, 2 * sizeof(CROSS_CHECK_NODE));
  const auto* nodes = static_cast<CROSS_CHECK_NODE*>(result);
  EXPECT_EQ(nodes[0].dwCount, 2u);
  EXPECT_EQ(nodes[1].dwIp, 0x0A00000Bu);
  EXPECT_STREQ(nodes[1].szVersion, "6.10.0.0");
  DFree(result);
  EXPECT_THAT(VIRITool(session_, VIRI_TOOL_REPL_CROSS_CHECK, nullptr, nullptr, &len, 0), IsCode(D_INVALID_PARAM));
}

// Builds a pack: version in the first 4 bytes, description from 4, signature at 260, body from
// UPACK_HEADER_LEN. The description must stay under 256 bytes to keep its NUL and not run into the
// signature. With sign false the signature stays all zero.
std::vector<BYTE> MakePack(DWORD version, const std::string& description, size_t body_len, bool sign) {
  std::vector<BYTE> pack(UPACK_HEADER_LEN + body_len);
  std::memcpy(pack.data(), &version, 4);
  std::memcpy(pack.data() + 4, description.data(), description.size());
  for (size_t i = 0; i < body_len; ++i) pack[UPACK_HEADER_LEN + i] = static_cast<BYTE>(i * 7);
  // The digest covers the first 260 bytes and the body but leaves out the signature field, which
  // is where the digest itself is stored.
  std::vector<BYTE> signed_part(pack.begin(), pack.begin() + 260);
  signed_part.insert(signed_part.end(), pack.begin() + UPACK_HEADER_LEN, pack.end());
  if (sign) SHA512(signed_part.data(), signed_part.size(), pack.data() + 260);
  return pack;
}

TEST_F(ToolsE2E, UpdatePackPushAndInfo) {
  std::vector<BYTE> pack = MakePack(61000, "firmware 6.10 hot fix", 3 * 1024 * 1024 + 17, true);
  DWORD version = 0;
  BYTE* description = nullptr;
  BYTE* signature = nullptr;
  ASSERT_THAT(DUPackInfo(static_cast<DWORD>(pack.size()), pack.data(), &version, &description, &signature),
              IsCode(D_SUCCESS));
  EXPECT_EQ(version, 61000u);
  EXPECT_STREQ(reinterpret_cast<char*>(description), "firmware 6.10 hot fix");
  EXPECT_EQ(std::memcmp(signature, pack.data() + 260, UPACK_SIGNATURE_LEN), 0);
  DFree(description);
  DFree(signature);

  ASSERT_THAT(DUPackPush(session_, static_cast<DWORD>(pack.size()), pack.data()), IsCode(D_SUCCESS));
  const json upack = Tools()["upack"];
  EXPECT_EQ(upack["version"], 61000);
  EXPECT_EQ(upack["size"], pack.size());
  EXPECT_EQ(upack["description"], "firmware 6.10 hot fix");

  // Same layout with a zero signature: the simulator has to refuse it and keep 61000 as the pack
  // it holds.
  std::vector<BYTE> forged = MakePack(61001, "forged", 1000, false);
  EXPECT_THAT(DUPackPush(session_, static_cast<DWORD>(forged.size()), forged.data()),
              IsCode(D_ERR_UPACK_VERIFY_FAILED));
  EXPECT_EQ(Tools()["upack"]["version"], 61000) << "the forged pack was not taken";
  EXPECT_THAT(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), IsCode(D_SUCCESS)) << "session in step";
}

// Prepares a small certificate authority: two leaves, one of them revoked, the CRL that says so,
// and an unrelated self-signed certificate. A test copies the files it needs into the simulator
// with Put.
class CrlE2E : public ToolsE2E {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base one, and GoogleTest calls only this, so the simulator
    // has to be started from here.
    ToolsE2E::SetUpTestSuite();
    cli_ = new OpensslCli();
    const char* cnf =
        "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\n"
        "default_crl_days=5\n";
    ASSERT_TRUE(cli_->Write("ca.cnf", std::vector<uint8_t>(cnf, cnf + std::strlen(cnf))));
    // openssl ca needs its database file to exist, even empty, and reads the next CRL number from
    // crlnumber.
    ASSERT_TRUE(cli_->Shell(": > index.txt && echo 01 > crlnumber"));
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    ASSERT_TRUE(cli_->Run("req -x509 " + ec + " -keyout ca.key -out ca.pem -days 5 -subj /CN=sim-ca"));
    ASSERT_TRUE(cli_->Run("req -x509 " + ec + " -keyout other.key -out other.pem -days 5 -subj /CN=other"));
    for (const char* leaf : {"revoked", "good"}) {
      const std::string l = leaf;
      ASSERT_TRUE(cli_->Run("req " + ec + " -keyout " + l + ".key -out " + l + ".csr -subj /CN=" + l));
      // A CRL names certificates by serial number, so the leaves need different ones; with 4660 on
      // both, good would count as revoked too.
      ASSERT_TRUE(cli_->Run("x509 -req -in " + l + ".csr -CA ca.pem -CAkey ca.key -days 5 -out " + l + ".pem " +
                            "-set_serial " + (l == "revoked" ? "4660" : "4661")));
    }
    // Revoking records the serial in index.txt and -gencrl builds the CRL from that file, so the
    // order matters: reversed, the CRL would list nothing.
    ASSERT_TRUE(cli_->Run("ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke revoked.pem"));
    ASSERT_TRUE(cli_->Run("ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem"));
  }
  static void TearDownTestSuite() {
    delete cli_;
    ToolsE2E::TearDownTestSuite();
  }
  // Stores a generated file as a blob owned by options_.user, through the simulator's control
  // channel. A failed ASSERT here ends only Put; the calling test goes on.
  void Put(const std::string& name, const std::string& file) {
    const json r = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", options_.user}, {"name", name},
                            {"alg", ALG_OBJ_BLOB}, {"data_hex", Hex(cli_->Read(file))}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }
  inline static OpensslCli* cli_ = nullptr;
};

TEST_F(CrlE2E, VerdictsOfTheHsm) {
  Put("crl", "crl.pem");
  Put("ca", "ca.pem");
  Put("other", "other.pem");
  Put("revoked", "revoked.pem");
  Put("good", "good.pem");
  // good passes with the CA that signed the CRL and fails with other, whose key did not sign it;
  // missing is never stored, so the HSM cannot open it.
  const struct {
    const char* cert;
    const char* verify;
    int rv;
  } cases[] = {
      {"good", nullptr, D_SUCCESS},
      {"good", "ca", D_SUCCESS},
      {"revoked", nullptr, D_ERR_CERT_REVOKED},
      {"good", "other", D_ERR_INVALID_CRL_SIGN},
      {"missing", nullptr, D_ERR_CANNOT_OPEN_OBJ},
  };
  for (const auto& c : cases)
    EXPECT_THAT(DCRLCertCheck(session_, const_cast<char*>("crl"), const_cast<char*>(c.cert),
                              const_cast<char*>(c.verify)),
                IsCode(c.rv))
        << c.cert << " / " << (c.verify ? c.verify : "-");
  const size_t sent = Seen(VQ_REQ_CRL_CHECK);
  EXPECT_THAT(DCRLCertCheck(session_, nullptr, const_cast<char*>("good"), nullptr), IsCode(D_INVALID_PARAM));
  // 33 characters are too many for the CRL name field, and the refusal comes before anything is
  // sent.
  const std::string long_name(33, 'c');
  EXPECT_THAT(DCRLCertCheck(session_, const_cast<char*>(long_name.c_str()), const_cast<char*>("good"), nullptr),
              IsCode(D_INVALID_KEY_ID))
      << "a name is refused, never cut";
  EXPECT_EQ(Seen(VQ_REQ_CRL_CHECK), sent);
}

struct Modules {
  std::vector<std::string> names;
  int finals = 0;
};

// Gathers the names and counts the final call, which carries an empty text. The names are copied
// because the text pointer belongs to the listing's own buffer and is good only during the call.
int CollectModule(char* text, void* param, BOOL final_flag) {
  auto* m = static_cast<Modules*>(param);
  if (final_flag) {
    ++m->finals;
    EXPECT_STREQ(text, "");
  } else {
    m->names.emplace_back(text);
  }
  return 1;  // ignored
}

TEST_F(ToolsE2E, LoadedModules) {
  Control({{"cmd", "tools"}, {"op", "set_modules"}, {"names", {"alpha 1.0", "beta 2.0"}}});
  Modules m;
  ASSERT_THAT(DListLoadedModules(session_, CollectModule, &m), IsCode(D_SUCCESS));
  EXPECT_EQ(m.names, (std::vector<std::string>{"alpha 1.0", "beta 2.0"}));
  EXPECT_EQ(m.finals, 1);

  // With no modules the callback still runs once, with the final flag, so a caller can rely on it
  // as the end mark.
  Control({{"cmd", "tools"}, {"op", "set_modules"}, {"names", json::array()}});
  Modules none;
  ASSERT_THAT(DListLoadedModules(session_, CollectModule, &none), IsCode(D_SUCCESS));
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(none.finals, 1);
  EXPECT_THAT(DListLoadedModules(session_, nullptr, nullptr), IsCode(D_INVALID_CALLBACK));
  EXPECT_THAT(DListLoadedModules(nullptr, CollectModule, &none), IsCode(D_INVALID_CONTEXT));
}

TEST_F(ToolsE2E, FirmwareGate) {
  const struct {
    const char* firmware;
    const char* min;
    bool supported;
  } cases[] = {
      {"3.10.0.1", "3.10.0.1", true}, {"3.9.0.2", "3.10.0.1", false}, {"3.10.0.0", "3.9.0.2", true},
      {"6.10.0.0", "3.10.0.1", true}, {"3.9.0.1", "3.9.0.2", false},
  };
  for (const auto& c : cases) {
    Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", c.firmware}});
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails the
    // test.
    bool supported = !c.supported;
    EXPECT_THAT(IsServerVerSupported(session_, c.min, supported), IsCode(D_SUCCESS));
    EXPECT_EQ(supported, c.supported) << c.firmware << " >= " << c.min;
  }
  // The scripted error makes the version reading fail; supported starts true to show that the
  // failure clears it.
  Script({{"kind", "error"}, {"for_code", 1}, {"code", D_ERR_CANNOT_ALLOC_RES}});
  bool supported = true;
  EXPECT_THAT(IsServerVerSupported(session_, "3.10.0.1", supported), IsCode(D_ERR_CANNOT_ALLOC_RES));
  EXPECT_FALSE(supported);
}

const std::string kKey = "00112233445566778899AABBCCDDEEFF";

std::string Base64(const std::string& text) {
  DWORD len = 0;
  // The first call has no output buffer and only yields the size; the second fills it. The result
  // must end with a NUL, as it is read as a C string.
  Byte2Base64(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), nullptr, &len, TRUE);
  std::vector<char> out(len);
  Byte2Base64(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), out.data(), &len, TRUE);
  return std::string(out.data());
}

TEST_F(ToolsE2E, BindStringInBothForms) {
  std::string plain = "1|HSM 0001|acct42|" + kKey + "|https://vs.example.test/api";
  ASSERT_THAT(DVSBindHSM(session_, plain.data(), 0), IsCode(D_SUCCESS));
  const json bound = Tools()["binding"];
  EXPECT_EQ(bound["hsm"], "HSM 0001");
  EXPECT_EQ(bound["account"], "acct42");
  EXPECT_EQ(bound["url"], "https://vs.example.test/api");
  const json first = LastRequest(VQ_REQ_VS_BIND);
  EXPECT_EQ(first["len"], sizeof(VS_BIND_INFO));

  ASSERT_THAT(DVSUnbindHSM(session_, 0), IsCode(D_SUCCESS));
  EXPECT_TRUE(Tools()["binding"].is_null());
  EXPECT_EQ(LastRequest(VQ_REQ_VS_BIND)["len"], 0) << "the unbind request is the header alone";

  std::string encoded = Base64(plain);
  ASSERT_THAT(DVSBindHSM(session_, encoded.data(), 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Tools()["binding"], bound) << "the Base64 form binds exactly like the plain one";

  const size_t sent = Seen(VQ_REQ_VS_BIND);
  // Dropping two digits leaves 30 of the key's 32, which is D_BAD_DATA; a leading 2 instead of 1
  // or a null string is D_INVALID_PARAM.
  std::string short_key = "1|hsm|acct|" + kKey.substr(2) + "|https://u";
  EXPECT_THAT(DVSBindHSM(session_, short_key.data(), 0), IsCode(D_BAD_DATA));
  std::string version2 = "2|hsm|acct|" + kKey + "|https://u";
  EXPECT_THAT(DVSBindHSM(session_, version2.data(), 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DVSBindHSM(session_, nullptr, 0), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(Seen(VQ_REQ_VS_BIND), sent) << "nothing sent for a refused bind string";
}

}  // namespace
