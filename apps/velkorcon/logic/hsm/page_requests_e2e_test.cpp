// SPDX-License-Identifier: Apache-2.0
// Every request a page's operation sends to the HSM leaves from inside
// RunHsmWork, so that the window's thread waits on none of them: each row
// is one operation of a page, and the simulator's own count of the requests
// it received is compared with the count received while the work ran.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "certificates/cert_store_helpers.h"
#include "certificates/certificate_page.h"
#include "console_sim_test.h"
#include "device/device_texts.h"
#include "device/mi_client.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_users.h"
#include "hsm/hsm_work.h"
#include "openssl_cli.h"
#include "scripted_interaction.h"
#include "stores/csp_config.h"

namespace velkorcon {
namespace {

// Compares, for each page operation in a table, the requests the simulator recorded in total with
// those it recorded while the outermost RunHsmWork was running. The fixture sets up the counting
// function, the test installs the counting runner, and each row then takes both figures around one
// call. Rows share one simulator and run in order, so a key or user made by one is the input of
// later ones. The counters are globals, as HsmWorkRunner is a bare function pointer that can
// capture nothing.
std::function<size_t()> g_page_requests_so_far;
size_t g_page_sent_inside = 0;
int g_page_depth = 0;

// Runs the work in place and counts what the outermost work sent.
void PageCountingRunner(const std::function<void()>& work) {
  // Only the outermost work measures, because its before and after totals already include what
  // nested works sent. If an outer work sends three requests, one of them through a nested work,
  // adding both differences would give four.
  if (g_page_depth++ > 0) {
    work();
    --g_page_depth;
    return;
  }
  const size_t before = g_page_requests_so_far();
  work();
  g_page_sent_inside += g_page_requests_so_far() - before;
  --g_page_depth;
}

class PageRequestsSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    // Each call adds up the simulator's whole record again, so a single figure means little and
    // callers take differences. Two records with 3 and 2 requests give 5.
    g_page_requests_so_far = [] {
      size_t total = 0;
      const nlohmann::json records = nlohmann::json::parse(sim().Records());
      for (const auto& record : records["records"]) total += record["requests"].size();
      return total;
    };
  }
  void TearDown() override {
    // Uninstalled before the simulator goes down, so a test that stopped early leaves no counting
    // runner behind for later work.
    SetHsmWorkRunner(nullptr);
    ConsoleSimTest::TearDown();
  }
};

TEST_F(PageRequestsSim, EveryRequestOfAPageIsSentInsideTheWork) {
  vq_test::ScriptedInteraction ui;
  ASSERT_TRUE(Control({{"cmd", "hsmlog"}, {"op", "set_log"}, {"text", "line one\n"}}).value("ok", false));
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj /CN=page"));
  ASSERT_TRUE(cli.Run("pkcs12 -export -inkey k.pem -in c.pem -out page.p12 -passout pass:p12-pass"));
  const std::string p12 = cli.Path("page.p12");
  const std::string log_path = root_ + "/hsm.log";

  struct Row {
    const char* name;
    std::function<void()> call;
  };
  // In order: the later rows use what the earlier ones made.
  const std::vector<Row> rows = {
      {"key generation", [] { EXPECT_EQ(GenerateHsmKey("page_key"), D_SUCCESS); }},
      {"certificate request",
       [] {
         BYTE* request = nullptr;
         DWORD length = 0;
         EXPECT_EQ(GenerateKeyCsr(&request, &length, "page_key"), D_SUCCESS);
         DFree(request);
       }},
      {"signature of a certificate request's terms",
       [] {
         const std::vector<BYTE> digest(32, 0x5A);
         BYTE* signature = nullptr;
         DWORD length = 0;
         EXPECT_EQ(SignWithHsmKey(digest.data(), &signature, &length, "page_key", 64), D_SUCCESS);
         // Freed with delete[], while the certificate request above goes back through DFree: the
         // two ways of releasing must not be swapped.
         delete[] signature;
       }},
      {"rename", [] { EXPECT_EQ(RenameHsmObject("page_key", "page_key2"), D_SUCCESS); }},
      {"object exists", [] { EXPECT_TRUE(HsmObjectExists("page_key2")); }},
      {"RSA keys listed", [] { std::vector<std::string> keys; EXPECT_EQ(ListHsmRsaKeys(&keys), D_SUCCESS); }},
      {"key removal", [] { EXPECT_EQ(RemoveHsmObject("page_key2"), D_SUCCESS); }},
      {"random bytes", [] { std::string hex; EXPECT_TRUE(RandomHex6(&hex)); }},
      {"PKCS#12 import", [&] { EXPECT_EQ(ImportPkcs12ToHsm(p12, "p12-pass", "p12_key", "p12_cert"), D_SUCCESS); }},
      {"certificate names listed",
       [] { std::vector<std::string> names; EXPECT_EQ(ListHsmCertificateNames(&names), D_SUCCESS); }},
      {"certificate files read",
       [] {
         std::vector<HsmCertRecord> records;
         EXPECT_EQ(ListHsmCertificateFiles({"p12_cert"}, &records), D_SUCCESS);
       }},
      {"file written over",
       [] {
         HsmCertRecord record;
         // Replaces the imported certificate's content with three bytes, so a row that needs the
         // real certificate belongs above this one.
         record.bytes = {1, 2, 3};
         record.count = 3;
         EXPECT_EQ(WriteHsmFile("p12_cert", record), D_SUCCESS);
       }},
      {"certificate page loaded",
       [] {
         CertificatePager pager;
         pager.Load("6.0", 10, false, nullptr);
       }},
      {"the HSM log",
       [&] {
         std::FILE* file = std::fopen(log_path.c_str(), "wb");
         ASSERT_NE(file, nullptr);
         ScopedHsmSession session;
         ASSERT_EQ(OpenStoredSession(false, session.out()), D_SUCCESS);
         EXPECT_EQ(DumpHsmLog(session.get(), file), D_SUCCESS);
         std::fclose(file);
       }},
      {"users listed", [] { std::vector<std::string> users; EXPECT_EQ(ListHsmUsers(&users), D_SUCCESS); }},
      {"user created",
       [&] {
         // The result is not checked here: the row is about where the requests leave from, and the
         // next row uses the same user name.
         CreateHsmUser(sim().addr(), kUser, kPassword, "pageuser", "Page-Pass-01", 0, nullptr);
       }},
      {"read trust granted", [] { SetReadTrust("pageuser", true, nullptr); }},
      {"the device's texts",
       [] {
         MIClient record;
         EXPECT_EQ(LocalHeaderTexts(&record, true).remote.rfind("Remote ", 0), 0u);
       }},
      {"alias through the library",
       [&] {
         std::string alias;
         MiReadAliasViaLibrary(sim().addr(), &alias);
       }},
  };
  // Installed only now, so the preparation above runs without it; the starting total taken in each
  // row keeps those earlier requests out of the figures.
  SetHsmWorkRunner(&PageCountingRunner);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_page_sent_inside = 0;
    const size_t before = g_page_requests_so_far();
    row.call();
    const size_t sent = g_page_requests_so_far() - before;
    // Without this a row that sent nothing would pass, since 0 equals 0.
    EXPECT_GT(sent, 0u);
    // A request sent outside RunHsmWork raises only the total: with four sent and one of them
    // outside, this compares 3 with 4.
    EXPECT_EQ(g_page_sent_inside, sent);
  }
  SetHsmWorkRunner(nullptr);
  Control({{"cmd", "hsmlog"}, {"op", "reset"}});
}

}  // namespace
}  // namespace velkorcon
