// SPDX-License-Identifier: Apache-2.0
// The management-interface client against the simulated device (--mi): the
// TLS connection with its certificate check, every command with its effect
// on the device and on the HSM service, authentication, custodians and live
// sync.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "hsm_sim_fixture.h"
#include "mi_sim_device.h"
#include "device/mi_client.h"
#include "device/mi_transport.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkor.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using nlohmann::json;
using vq_test::ScriptedInteraction;

// Checks the condition at once and then about every 50 ms until the deadline, so a condition that
// is already true costs no wait. The time a check itself takes counts too: a slow probe means
// fewer rounds and can carry the call past timeout_ms.
bool Eventually(const std::function<bool()>& condition, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and gives a zero time-out its single check.
  return condition();
}

// One simulated device serves the whole suite, while googletest builds a new fixture object, and
// so a new record_, for each test. State left on the device by one test therefore reaches the next
// unless SetUp puts it back.
class MiDeviceTest : public vq_test::ConsoleEnvTest {
 protected:
  static void SetUpTestSuite() {
    ConsoleEnvTest::SetUpTestSuite();
    vq_test::StartMiDevice(&sim_);
  }
  static void TearDownTestSuite() { vq_test::StopMiDevice(&sim_); }

  // The order matters: the device is reset and configured, then probed until it answers, and only
  // then are the trust setting and the command log emptied, because the probe itself adds a
  // fingerprint and sends MI_HELLO.
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(Mi(R"({"op": "reset"})")["ok"].get<bool>());
    // Tests depend on these values: Authenticate() sends init-pw-1, the two-secret test sends AA01
    // and BB02, and the restart tests rely on the half second of absence.
    ASSERT_TRUE(Mi(R"({"op": "set", "restart_s": 0.5, "init_password": "init-pw-1",
                        "shadows": ["AA01", "BB02"], "alias": "Lab HSM"})")["ok"].get<bool>());
    ASSERT_TRUE(Eventually([] { return MiProbeHostTrusted(); }, 5000));
    ASSERT_TRUE(WriteSetting("trusted_certs", "/mi", ""));  // each test chooses its trust
    // Last control call of the setup: without it the probe's MI_HELLO would stand in front of the
    // commands that tests compare as exact lists.
    ASSERT_TRUE(Mi(R"({"op": "clear"})")["ok"].get<bool>());
    // Read again for each test, since a test may have given the device another certificate.
    fingerprint_ = vq_test::MiDeviceFingerprint(*sim_);
  }

  void TearDown() override {
    record_.Close();
    ConsoleEnvTest::TearDown();
  }

  // The probe accepts only trusted devices; the device's own certificate is
  // trusted for the probe by this helper.
  static bool MiProbeHostTrusted() {
    // Asks the device for its fingerprint instead of using fingerprint_, which SetUp fills only
    // after this probe has succeeded and which a static function could not reach.
    const std::string fp = vq_test::MiDeviceFingerprint(*sim_);
    MiAddTrustedFingerprint(fp);
    return MiProbeHost(sim_->addr());
  }

  // Speaks to the simulator's control side, not through record_, so it works while the record is
  // closed or unauthenticated.
  static json Mi(const std::string& fields) { return vq_test::MiControl(*sim_, fields); }
  // Returns the commands the device logged, in order. Secrets appear there as asterisks, which
  // lets tests search the log for a leaked one.
  static std::vector<std::string> Commands() {
    std::vector<std::string> out;
    const json answer = Mi(R"({"op": "log"})");
    for (const auto& entry : answer.at("commands")) out.push_back(entry["command"]);
    return out;
  }
  // A failed ASSERT in a helper returns from the helper only; the test goes on and fails later at
  // its first trusted connection.
  void Trust() { ASSERT_TRUE(MiAddTrustedFingerprint(fingerprint_)); }
  // Needs record_.address set first; the tests call it on a closed record and leave the connecting
  // to it.
  bool Authenticate() {
    return record_.Authenticate({vq::SecureString("init-pw-1")});
  }
  // Looks at the HSM service through the client library, independently of the management
  // interface. Returns the library's code: 0 means a session could be opened, and it is closed
  // again at once.
  static int OpenLibrarySession() {
    AUTH_PWD auth = {};
    std::snprintf(auth.szAddr, sizeof(auth.szAddr), "%s", sim_->addr().c_str());
    auth.nPort = 4433;
    HSESSIONCTX session = nullptr;
    const int rc = DOpenSession(&session, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&auth),
                                sizeof(auth), 0x19);
    if (rc == 0) DCloseSession(&session, 0);
    return rc;
  }
  // MiProbeHost accepts trusted devices only, so without Trust() or an accepted CA this would wait
  // its full 10 seconds and return false even for a running device.
  bool DeviceBack() {
    return Eventually([] { return MiProbeHost(sim_->addr()); }, 10000);
  }
  // The device answers before it goes down: wait for both.
  bool Restarted() {
    // Without the first wait, a probe could still reach the device before it went down and count
    // as its return. The down phase lasts about 0.5 s and is sampled every 50 ms or so, which
    // leaves room to notice it.
    return Eventually([] { return !MiProbeHost(sim_->addr()); }, 2000) && DeviceBack();
  }

  static inline vq_test::HsmSim* sim_ = nullptr;
  std::string fingerprint_;
  MIClient record_;
};

TEST_F(MiDeviceTest, ConnectHelloAndProfile) {
  ScriptedInteraction ui;
  Trust();
  Mi(R"({"op": "set", "firmware": "6.10 build 7", "serial": "SN77", "mode": 2,
         "warning": "80001645", "selftest": "80001645", "service_running": true})");
  Mi(R"({"op": "clear"})");
  record_.address = sim_->addr();
  ASSERT_TRUE(record_.ConnectDefaultPort(record_.address));
  EXPECT_TRUE(record_.Hello(3344));
  ASSERT_TRUE(record_.Refresh());
  EXPECT_EQ(record_.model, "(RQE)");
  EXPECT_EQ(record_.profile, "STD");
  EXPECT_EQ(record_.firmware, "6.10 build 7");
  EXPECT_EQ(record_.serial, "SN77");
  EXPECT_EQ(record_.mode, 2);
  EXPECT_TRUE(record_.portable);
  // Compared as unsigned because 0x80001645 has its top bit set and would be negative in a signed
  // 32-bit field.
  EXPECT_EQ(static_cast<uint32_t>(record_.warning), 0x80001645u);
  EXPECT_TRUE(record_.service_running);
  EXPECT_EQ(record_.alias, "Lab HSM");
  std::string status;
  // The status 80001645 becomes 6 through the table in MiStatusCode; the text itself comes back
  // through the out parameter.
  EXPECT_EQ(record_.GetSelfTestResult(&status), 6);
  EXPECT_EQ(status, "80001645");
  EXPECT_TRUE(ui.questions.empty());
  // The first entry comes from Hello, the next four from Refresh and the last from the self-test
  // query. Opening the connection adds no command of its own.
  const std::vector<std::string> expected = {"MI_HELLO", "MI_HW_PROFILE", "MI_GET_WARNING",
                                             "MI_SVC_STATUS", "MI_GET_ALIAS", "MI_HSM_AT_RCODE"};
  EXPECT_EQ(Commands(), expected);
}

TEST_F(MiDeviceTest, KeepAliveReconnectsAfterTheDeviceDroppedTheConnection) {
  Trust();
  record_.address = sim_->addr();
  ASSERT_TRUE(Authenticate());
  EXPECT_TRUE(record_.authenticated);
  Mi(R"({"op": "drop"})");
  // Gives the drop time to arrive. Hello copes either way: it finds the connection spent and
  // replaces it first, or its exchange fails and it connects anew afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(record_.Hello(3344));
  // The device's login is its own to end: a new connection keeps it.
  EXPECT_TRUE(record_.authenticated);
  EXPECT_NE(record_.sock, -1);
  // The first Hello may return true merely because a new connection opened after its failed
  // exchange; this second one carries an exchange over that connection.
  EXPECT_TRUE(record_.Hello(3344));
}

TEST_F(MiDeviceTest, UnknownCertificateAsksAndNoFailsBeforeAnyCommand) {
  ScriptedInteraction ui;
  record_.address = sim_->addr();
  Mi(R"({"op": "clear"})");
  // Answers are queued before the call that asks, since the question is put and answered inside
  // Authenticate.
  ui.AnswerNo();
  EXPECT_FALSE(record_.Authenticate({vq::SecureString("init-pw-1")}));
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_NE(ui.questions[0].Line().find(sim_->addr()), std::string::npos);
  // The question shows the fingerprint as pairs split by colons, so one starting with 12ab is
  // searched for as 12:ab.
  EXPECT_NE(ui.questions[0].Line().find(fingerprint_.substr(0, 2) + ":" + fingerprint_.substr(2, 2)),
            std::string::npos);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(record_.sock, -1);

  ui.AnswerYes();
  EXPECT_TRUE(record_.Authenticate({vq::SecureString("init-pw-1")}));
  // The yes is remembered as exactly one stored fingerprint, which is why the reconnect below
  // raises no third question.
  EXPECT_EQ(MiTrustedFingerprints(), std::vector<std::string>{fingerprint_});
  record_.Close();
  EXPECT_TRUE(record_.Authenticate({vq::SecureString("init-pw-1")}));
  EXPECT_EQ(ui.questions.size(), 2u);  // trusted now: not asked again
}

TEST_F(MiDeviceTest, ChangedCertificateIsRefusedBeforeAnyCommand) {
  ScriptedInteraction ui;
  Trust();
  record_.address = sim_->addr();
  ASSERT_TRUE(record_.ConnectDefaultPort(record_.address));
  record_.Close();
  // The stored fingerprint still belongs to the first certificate, so after this change the device
  // counts as unknown again.
  json cmd = {{"op", "set_cert"}, {"cert", sim_->pki().other_cert}, {"key", sim_->pki().other_key}};
  ASSERT_TRUE(Mi(cmd.dump())["ok"].get<bool>());
  Mi(R"({"op": "clear"})");
  EXPECT_FALSE(MiProbeHost(sim_->addr()));              // trusted-only: not asked
  // The record was closed above, so Hello has to open a connection, and it does so with
  // kTrustedOnly, which refuses instead of asking.
  EXPECT_FALSE(record_.Hello(3344));                     // keep-alive: not asked
  EXPECT_TRUE(ui.questions.empty());
  ui.AnswerNo();
  EXPECT_FALSE(record_.Authenticate({vq::SecureString("init-pw-1")}));
  EXPECT_EQ(ui.questions.size(), 1u);
  EXPECT_TRUE(Commands().empty());
}

// A certificate of the test CA for the given subjectAltName entries, made
// with the openssl command line into the test PKI's folder.
std::pair<std::string, std::string> CaSignedCert(const std::string& name, const std::string& alt_names) {
  // Returns the certificate and key paths, or two empty strings when a file cannot be written or
  // openssl fails; the caller must check. Files of the same name are overwritten, so names have to
  // differ between cases.
  const std::string dir = vq_test::TestPki().dir;
  const std::string key = dir + "/" + name + ".key", crt = dir + "/" + name + ".crt", ext = dir + "/" + name + ".ext",
                    csr = dir + "/" + name + ".csr";
  {
    // The names go into an extension file because openssl x509 -req takes them from -extfile; here
    // the request carries the subject only.
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (f == nullptr) return {};
    std::fprintf(f, "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n",
                 alt_names.c_str());
    std::fclose(f);
  }
  // The two commands are joined with &&, so a failed key or request also fails the whole line and
  // shows up in the exit status.
  const std::string cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key +
                          "' -out '" + csr + "' -subj '/CN=mi device' 2>/dev/null && openssl x509 -req -in '" + csr +
                          "' -CA '" + dir + "/ca.crt' -CAkey '" + dir + "/ca.key' -set_serial 77 -days 30 -extfile '" +
                          ext + "' -out '" + crt + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return {crt, key};
}

// A chain to the CA file vouches for the device only at an address its
// certificate names: the simulator's own certificate names 127.0.0.1 and
// localhost, not the address this test reaches it at.
TEST_F(MiDeviceTest, CertificateChainingToTheCaFileIsTrustedForTheAddressItNames) {
  ASSERT_NE(sim_->addr(), "127.0.0.1") << "the test needs an address the default certificate does not name";
  ScriptedInteraction ui;
  // No fingerprint is trusted in this test, so the chain to this CA file is the sole ground on
  // which a connection can be accepted.
  ASSERT_TRUE(WriteSetting("ca_file", "/mi", sim_->pki().ca_cert));
  record_.address = sim_->addr();
  EXPECT_FALSE(record_.ConnectDefaultPort(record_.address, MiTrust::kTrustedOnly)) << "names another address";
  EXPECT_TRUE(Commands().empty());

  // The address must appear as an IP entry. The last case puts the same text in a DNS entry, which
  // does not count as naming the address.
  const struct {
    const char* name;
    std::string alt_names;
    bool trusted;
  } cases[] = {
      {"this address", "IP:" + sim_->addr(), true},
      {"this address among others", "DNS:localhost,IP:10.9.8.7,IP:" + sim_->addr(), true},
      {"another address", "IP:10.9.8.7", false},
      {"the address as a DNS name", "DNS:" + sim_->addr(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array keeps the file names apart: mi_t0, mi_t1, mi_u2 and mi_u3.
    const auto [crt, key] = CaSignedCert(std::string("mi_") + (c.trusted ? "t" : "u") + std::to_string(&c - cases),
                                         c.alt_names);
    ASSERT_FALSE(crt.empty());
    json cmd = {{"op", "set_cert"}, {"cert", crt}, {"key", key}};
    ASSERT_TRUE(Mi(cmd.dump())["ok"].get<bool>());
    EXPECT_EQ(record_.ConnectDefaultPort(record_.address, MiTrust::kTrustedOnly), c.trusted);
    // Connect returns true for a record that is already connected, so without this close the next
    // case would pass or fail without a handshake against its own certificate.
    record_.Close();
  }
  EXPECT_TRUE(ui.questions.empty());
  // Trust through the CA file leaves no fingerprint behind, so it ends with the certificate or the
  // setting.
  EXPECT_TRUE(MiTrustedFingerprints().empty());
}

TEST_F(MiDeviceTest, ServiceStopIsSeenByTheLibraryAsARefusedSession) {
  ScriptedInteraction ui;
  Trust();
  record_.address = sim_->addr();
  EXPECT_EQ(OpenLibrarySession(), 0);
  EXPECT_EQ(record_.ToggleService(), -1);  // not authenticated: refused here
  ASSERT_TRUE(Authenticate());
  EXPECT_EQ(record_.GetServiceStatus(), 1);
  // ToggleService takes its direction from this flag: true stops the service after a question,
  // false starts it without one. The test sets it by hand to choose the direction.
  record_.service_running = true;
  ui.AnswerYes();
  EXPECT_EQ(record_.ToggleService(), 0);
  EXPECT_EQ(record_.GetServiceStatus(), 0);
  EXPECT_NE(OpenLibrarySession(), 0);
  // The probe is true for any status code but 0, and a stopped service answers 00000000, hence
  // false here.
  EXPECT_FALSE(MiProbeServiceStatus(sim_->addr()));
  record_.service_running = false;
  EXPECT_EQ(record_.ToggleService(), 0);
  EXPECT_EQ(record_.GetServiceStatus(), 1);
  EXPECT_EQ(OpenLibrarySession(), 0);
  EXPECT_TRUE(MiProbeServiceStatus(sim_->addr()));
  // The one-shot start needs no authentication.
  ui.AnswerYes();
  record_.service_running = true;
  ASSERT_EQ(record_.ToggleService(), 0);
  // Runs on a temporary connection of its own, so the login held by record_ plays no part in it.
  EXPECT_TRUE(MiProbeServiceStart(sim_->addr()));
  EXPECT_EQ(OpenLibrarySession(), 0);
}

TEST_F(MiDeviceTest, CommandTable) {
  Trust();
  Mi(R"({"op": "set", "repl_nodes": ["10.1.1.1", "10.1.1.2"], "nic1": "10.0.0.5 255.255.255.0 10.0.0.1",
         "nic2": "", "dns": "9.9.9.9 1.1.1.1", "proxy": "0 none", "drbg_material": "0102ABCD",
         "first_boot": true})");
  record_.address = sim_->addr();
  // Guarded commands on an unauthenticated record reach nothing.
  Mi(R"({"op": "clear"})");
  // The -1 is decided in the console: the empty command log below shows that the device was never
  // asked.
  EXPECT_EQ(record_.UnblockMaster(), -1);
  EXPECT_EQ(record_.Halt(), -1);
  EXPECT_TRUE(Commands().empty());

  ASSERT_TRUE(Authenticate());
  EXPECT_EQ(record_.UnblockMaster(), 0);
  std::vector<std::string> nodes;
  record_.GetReplicationNodes(&nodes);
  EXPECT_EQ(nodes, (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  EXPECT_EQ(record_.GetNic(1), (std::vector<std::string>{"10.0.0.5", "255.255.255.0", "10.0.0.1"}));
  EXPECT_TRUE(record_.GetNic(2).empty());
  EXPECT_EQ(record_.GetDns(), (std::vector<std::string>{"9.9.9.9", "1.1.1.1"}));
  EXPECT_EQ(record_.GetProxy(), (std::vector<std::string>{"0", "none"}));
  EXPECT_EQ(std::string(record_.GetDrbgMaterial().view()), "0102ABCD");
  EXPECT_TRUE(record_.NeedsFirstBoot());
  Mi(R"({"op": "set", "first_boot": false})");
  EXPECT_FALSE(record_.NeedsFirstBoot());
  // Secrets never reach the device's record in the clear.
  for (const auto& c : Commands()) EXPECT_EQ(c.find("init-pw-1"), std::string::npos) << c;
}

TEST_F(MiDeviceTest, RestartsDropTheConnectionAndComeBack) {
  ScriptedInteraction ui;
  Trust();
  record_.address = sim_->addr();
  ASSERT_TRUE(Authenticate());
  EXPECT_EQ(record_.Reboot(true), 0);
  EXPECT_TRUE(Eventually([] { return !MiProbeHost(sim_->addr()); }, 2000));
  // The HSM service goes down together with the management interface.
  EXPECT_NE(OpenLibrarySession(), 0);
  ASSERT_TRUE(DeviceBack());
  // The service gets its own wait, because an answering management interface does not yet mean
  // that sessions can be opened.
  EXPECT_TRUE(Eventually([] { return OpenLibrarySession() == 0; }, 3000));

  // The record still holds the connection from before the restart. Closing it makes Authenticate
  // start on a new one.
  record_.Close();
  ASSERT_TRUE(Authenticate());
  record_.mode = 1;
  EXPECT_EQ(record_.SetMode(), 0);
  ASSERT_TRUE(Restarted());
  record_.Close();
  // Refresh reads the mode back from the device, so the check below tests what the device kept and
  // not the value assigned to the record above.
  ASSERT_TRUE(record_.Refresh());
  EXPECT_EQ(record_.mode, 1);

  ASSERT_TRUE(Authenticate());
  EXPECT_EQ(record_.ResetDatabase(), 0);
  ASSERT_TRUE(Restarted());
  record_.Close();
  EXPECT_TRUE(record_.NeedsFirstBoot());
  // Asks the device for its own view of the login; record_.authenticated would only tell what the
  // console believes.
  EXPECT_EQ(Mi(R"({"op": "get"})")["authenticated"], false);

  ASSERT_TRUE(Authenticate());
  EXPECT_EQ(record_.Halt(), 0);
  // More than twice the 0.5 s a restart takes, so a device that is still silent afterwards was
  // halted and is not just restarting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(MiProbeHost(sim_->addr()));
  EXPECT_NE(OpenLibrarySession(), 0);
  Mi(R"({"op": "power_on"})");
  EXPECT_TRUE(DeviceBack());
}

TEST_F(MiDeviceTest, NetworkSettingsMoveTheDevice) {
  Trust();
  record_.address = sim_->addr();
  ASSERT_TRUE(Authenticate());
  const std::string new_addr = vq_test::LoopbackAddr();
  // Transact answers MI_SET_NIC with a fixed 00000000 and reads nothing, so the 0 does not prove
  // the move. The probe at the new address below does; trust carries over because it rests on the
  // fingerprint.
  EXPECT_EQ(MiApplyNetworkCommands(&record_, "MI_SET_NIC 1 " + new_addr + " 255.0.0.0 0.0.0.0",
                                   "MI_SET_DNS 8.8.4.4 8.8.8.8"),
            0);
  EXPECT_TRUE(Eventually([&] { return MiProbeHost(new_addr); }, 5000));
  // A separate record, because record_ still names the old address. TearDown does not know this
  // one, so the test closes it itself.
  MIClient moved;
  moved.address = new_addr;
  EXPECT_EQ(moved.GetDns(), (std::vector<std::string>{"8.8.4.4", "8.8.8.8"}));
  EXPECT_EQ(moved.GetNic(1)[0], new_addr);
  moved.Close();
}

TEST_F(MiDeviceTest, AuthenticationWithOneAndTwoSecrets) {
  Trust();
  record_.address = sim_->addr();
  EXPECT_FALSE(record_.Authenticate({vq::SecureString("wrong")}));
  EXPECT_FALSE(record_.authenticated);
  EXPECT_TRUE(record_.Authenticate({vq::SecureString("init-pw-1")}));
  EXPECT_TRUE(record_.authenticated);
  // Cleared by hand so that the successful pair below has to set it again, and the login from the
  // single secret cannot stand in for it.
  record_.authenticated = false;
  EXPECT_FALSE(record_.Authenticate({vq::SecureString("AA01"), vq::SecureString("XX")}));
  EXPECT_TRUE(record_.Authenticate({vq::SecureString("AA01"), vq::SecureString("BB02")}));
  EXPECT_TRUE(record_.authenticated);
  const std::vector<std::string> commands = Commands();
  // Four attempts, one command each: refused secrets reach the device as well. Index 3 is the
  // accepted pair, with both secrets masked.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[3], "MI_MINI_AUTH ******** ********");
}

TEST_F(MiDeviceTest, CustodianSequences) {
  Trust();
  record_.address = sim_->addr();
  std::string status;
  // No login comes first: the custodians' secrets are the login. The first gives 800013B9, code 2,
  // for a sequence still open, and the second closes it with 0.
  EXPECT_EQ(record_.SendShadow(vq::SecureString("A1B2"), 1, 2, 3, &status), 2);
  EXPECT_EQ(status, "800013B9");
  EXPECT_EQ(record_.SendShadow(vq::SecureString("C3D4"), 2, 2, 3, &status), 0);
  EXPECT_EQ(Mi(R"({"op": "get"})")["authenticated"], true);

  Mi(R"({"op": "set", "custodian_time_s": 1})");
  EXPECT_EQ(record_.SendShadow(vq::SecureString("A1B2"), 1, 2, 3, &status), 2);
  // 1.3 s exceeds the 1 s set above, so the second secret comes too late and gets 8000143A, code
  // 3, instead of completing the login.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(record_.SendShadow(vq::SecureString("C3D4"), 2, 2, 3, &status), 3);
  EXPECT_EQ(status, "8000143A");

  Mi(R"({"op": "fault", "kind": "non_approved", "for": "MI_SHADOW"})");
  EXPECT_EQ(record_.SendShadow(vq::SecureString("A1B2"), 1, 2, 3, &status), 7);
  for (const auto& c : Commands()) EXPECT_EQ(c.find("A1B2"), std::string::npos) << c;
}

// Written by the error reporter, which captures nothing, and read by the test after the call that
// failed.
int g_sync_error = 0;

TEST_F(MiDeviceTest, LiveSyncToTheEndAndToAnErrorToken) {
  Trust();
  record_.address = sim_->addr();
  ASSERT_TRUE(Authenticate());
  Mi(R"({"op": "set", "lsync": {"progress": [30, 60, 100], "error": null, "interval_ms": 50}})");
  ASSERT_EQ(record_.StartLiveSync("10.0.0.2"), 0);
  std::vector<int> seen;
  // Each read yields one progress value. The loop also stops at -1, so a broken sync ends the test
  // with a wrong list instead of reading on without end.
  for (int value = 0; value != 100 && value != -1;) {
    value = record_.ReadSyncProgress();
    seen.push_back(value);
  }
  EXPECT_EQ(seen, (std::vector<int>{30, 60, 100}));

  SetMiErrorReporter([](const std::string&, int code, const std::string&) { g_sync_error = code; });
  Mi(R"({"op": "set", "lsync": {"progress": [40], "error": "5099", "interval_ms": 50}})");
  ASSERT_EQ(record_.StartLiveSync("10.0.0.2"), 0);
  EXPECT_EQ(record_.ReadSyncProgress(), 40);
  EXPECT_EQ(record_.ReadSyncProgress(), -1);
  EXPECT_EQ(g_sync_error, 5099);

  // With no progress before it, the error is the first thing the device sends, and StartLiveSync
  // itself fails instead of a later read.
  Mi(R"({"op": "set", "lsync": {"progress": [], "error": "5012", "interval_ms": 50}})");
  EXPECT_EQ(record_.StartLiveSync("10.0.0.2"), -1);
  EXPECT_EQ(g_sync_error, 5012);
  // The reporter outlives the test, so it is removed before other tests run.
  SetMiErrorReporter(nullptr);
}

TEST_F(MiDeviceTest, AliasFallsBackToTheLibrary) {
  Trust();
  Mi(R"({"op": "set", "alias": null})");
  record_.address = sim_->addr();
  EXPECT_TRUE(record_.GetAlias());
  EXPECT_EQ(record_.alias, "sim");  // the HSM service's own information document
  Mi(R"({"op": "set", "alias": "Lab HSM"})");
  EXPECT_TRUE(record_.GetAlias());
  EXPECT_EQ(record_.alias, "Lab HSM");
}

TEST_F(MiDeviceTest, FaultsOnDemand) {
  ScriptedInteraction ui;
  Trust();
  ASSERT_TRUE(WriteSetting("read_timeout", "/mi", "1"));
  record_.address = sim_->addr();
  ASSERT_TRUE(record_.ConnectDefaultPort(record_.address));
  // A reply shorter than the 7-byte prefix counts as failed and closes the connection; the next
  // Request opens a new one by itself.
  Mi(R"({"op": "fault", "kind": "short"})");
  EXPECT_EQ(record_.Request("MI_HELLO", false), "");
  Mi(R"({"op": "set", "warning": "800013B9"})");
  Mi(R"({"op": "fault", "kind": "lower", "for": "MI_GET_WARNING"})");
  // The table holds 800013B9 in capitals and the match is exact, so the same status in lower case
  // gives -1 and not 2.
  EXPECT_EQ(MiStatusCode(MiSplitReply(record_.Request("MI_GET_WARNING", false), nullptr)), -1);
  Mi(R"({"op": "fault", "kind": "close"})");
  EXPECT_EQ(record_.Request("MI_HELLO", false), "");
  EXPECT_EQ(record_.sock, -1);
  // A silent device: the read time-out ends the wait and closes the record.
  Mi(R"({"op": "fault", "kind": "silent"})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(record_.Request("MI_HELLO", false), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bounds allow for timer error below the 1 s read time-out and for a slow machine above it.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(record_.sock, -1);
}


// Signals (no SA_RESTART: a child's end, a stop and continue) at seeded
// moments while the console waits for the device: a late reply is still
// taken, and a silent device still ends the wait at the read time-out, not
// earlier and not later. VQ_SIGNAL_SEED=<n> repeats a run.
std::atomic<int> g_mi_signals{0};
// Does nothing but raise an atomic counter, since very little may be done inside a signal handler.
extern "C" void CountMiSignal(int) { g_mi_signals.fetch_add(1, std::memory_order_relaxed); }

TEST_F(MiDeviceTest, SignalsDuringTheWaitNeitherEndItNorStretchIt) {
  const char* env = std::getenv("VQ_SIGNAL_SEED");
  const uint64_t seed = env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : 20261216u;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set VQ_SIGNAL_SEED to repeat it)");
  std::mt19937_64 rng(seed);
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = CountMiSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocking call that a signal interrupts returns early with EINTR, which is
  // the case the wait has to survive.
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  ScriptedInteraction ui;
  Trust();
  ASSERT_TRUE(WriteSetting("read_timeout", "/mi", "1"));
  record_.address = sim_->addr();
  ASSERT_TRUE(record_.ConnectDefaultPort(record_.address));
  struct Row {
    const char* fault;  // queued for MI_HELLO
    bool answered;
  };
  const Row rows[] = {
      {R"({"op": "fault", "kind": "late", "ms": 600, "for": "MI_HELLO"})", true},
      {R"({"op": "fault", "kind": "silent", "for": "MI_HELLO"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // A failed exchange closes the record, so a row reconnects if the one before it left no
    // connection.
    ASSERT_TRUE(record_.sock != -1 || record_.ConnectDefaultPort(record_.address));
    ASSERT_TRUE(Mi(row.fault)["ok"].get<bool>());
    // Signals are aimed at the thread that calls Transact; one sent to the process as a whole
    // could land on another thread.
    const pthread_t reader = pthread_self();
    const int every_ms = std::uniform_int_distribution<int>(5, 40)(rng);
    std::atomic<bool> done{false};
    g_mi_signals = 0;
    std::thread storm([&] {
      while (!done) {
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = record_.Transact("MI_HELLO\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    storm.join();
    // Shows that the storm really hit the wait: even at 40 ms apart, a 600 ms wait leaves room for
    // about 15 signals.
    EXPECT_GT(g_mi_signals.load(), 3) << "every " << every_ms << " ms";
    if (row.answered) {
      EXPECT_EQ(MiStatusCode(MiSplitReply(reply, nullptr)), 0) << "every " << every_ms << " ms";
    } else {
      EXPECT_EQ(reply, "");
      // A wait that a signal cut short would fall below 950 ms; one that began its full second
      // again after each signal would run past 1900 ms.
      EXPECT_GE(waited, std::chrono::milliseconds(950)) << "every " << every_ms << " ms";
      EXPECT_LT(waited, std::chrono::milliseconds(1900)) << "every " << every_ms << " ms";
      EXPECT_EQ(record_.sock, -1) << "a silent device is left as at its time-out";
    }
  }
  // Must come after the join: SIGUSR1 ends the process by default, so a signal sent after the old
  // handler is back could kill the test run.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace velkorcon
