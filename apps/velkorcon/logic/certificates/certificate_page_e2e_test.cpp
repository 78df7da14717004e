// SPDX-License-Identifier: Apache-2.0
// Paging the partition's certificates against the simulated HSM: pages read
// as far as needed, earlier pages served from memory, the count label.
#include <gtest/gtest.h>

#include "stores/cert_store.h"
#include "certificates/certificate_page.h"
#include "console_sim_test.h"
#include "stores/csp_config.h"
#include "test_cert_builder.h"

namespace velkorcon {
namespace {

class CertificatePagerSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    for (int i = 0; i < 25; ++i) {
      vq_test::CertSpec spec;
      spec.subject = {{"CN", "holder " + std::to_string(i)}};
      spec.serial = {static_cast<uint8_t>(i + 1)};
      const std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
      char name[16];
      std::snprintf(name, sizeof(name), "c%02d_cert", i);
      ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name}, {"alg", 13},
                           {"attrs", 0}, {"data_hex", vq::platform::HexLower(der.data(), der.size())}})
                      .value("ok", false));
    }
  }
  static std::vector<std::string> Shown(const CertificatePager& pager) {
    std::vector<std::string> names;
    for (const HsmCertRecord& record : pager.page().certificates) names.push_back(record.object_name);
    return names;
  }
};

TEST_F(CertificatePagerSim, TenTenFiveAndBackFromMemory) {
  CertificatePager pager;
  ASSERT_EQ(pager.Load("5.1", 10, false, nullptr), CertLoadResult::kLoaded);
  EXPECT_TRUE(pager.count_mode());
  EXPECT_EQ(pager.page().certificates.size(), 10u);
  EXPECT_EQ(pager.Label(), "1-10 of 25*");
  EXPECT_TRUE(pager.next_enabled());
  EXPECT_FALSE(pager.previous_enabled());
  CertLoadResult result;
  ASSERT_TRUE(pager.Next(&result));
  EXPECT_EQ(pager.Label(), "11-20 of 25*");
  ASSERT_TRUE(pager.Next(&result));
  EXPECT_EQ(pager.page().certificates.size(), 5u);
  EXPECT_EQ(pager.Label(), "21-25 of 25");
  EXPECT_FALSE(pager.next_enabled());
  EXPECT_EQ(pager.all().certificates.size(), 25u);
  const size_t connections = Connections();
  ASSERT_TRUE(pager.Previous());
  EXPECT_EQ(Shown(pager).front(), "c10_cert");
  EXPECT_EQ(pager.Label(), "11-20 of 25");
  EXPECT_TRUE(pager.next_enabled());
  ASSERT_TRUE(pager.Next(&result));
  EXPECT_EQ(Shown(pager).front(), "c20_cert");
  EXPECT_EQ(Connections(), connections);  // served from memory
}

// A next page of which nothing could be read (the HSM gone, or every object
// unread) is no page: the page shown stays, with its label, and Next can be
// asked again.
TEST_F(CertificatePagerSim, ANextPageWithNothingReadKeepsThePageShown) {
  CertificatePager pager;
  ASSERT_EQ(pager.Load("5.1", 20, false, nullptr), CertLoadResult::kLoaded);
  ASSERT_EQ(pager.Label(), "1-20 of 25*");
  ASSERT_TRUE(Control({{"cmd", "listen"}, {"enabled", false}}).value("ok", false));
  CertLoadResult result = CertLoadResult::kLoaded;
  EXPECT_FALSE(pager.Next(&result));
  EXPECT_EQ(result, CertLoadResult::kNoSession);
  EXPECT_EQ(pager.Label(), "1-20 of 25*");
  EXPECT_EQ(pager.page().certificates.size(), 20u);
  EXPECT_EQ(Shown(pager).front(), "c00_cert");
  EXPECT_TRUE(pager.next_enabled());
  ASSERT_TRUE(Control({{"cmd", "listen"}, {"enabled", true}}).value("ok", false));
  ASSERT_TRUE(pager.Next(&result));
  EXPECT_EQ(pager.Label(), "21-25 of 25");
  EXPECT_EQ(Shown(pager).front(), "c20_cert");
}

// The connection cut while ">" reads the next page, at its first object or
// part-way: the move is refused whole (the page shown stays, ">" stays
// offered), the failed object and the connection's code are kept for the
// words, and the next ">" reads the page whole: every certificate is still
// offered, none twice.
TEST_F(CertificatePagerSim, ANextPageWhoseConnectionIsCutIsRefusedWholeAndReadAgain) {
  for (const int cut_at : {1, 3}) {
    SCOPED_TRACE("cut at object " + std::to_string(cut_at));
    CertificatePager pager;
    ASSERT_EQ(pager.Load("5.1", 10, false, nullptr), CertLoadResult::kLoaded);
    ASSERT_EQ(pager.Label(), "1-10 of 25*");
    // Each object of the page is opened (request 4) before it is read.
    for (int i = 1; i < cut_at; ++i) ASSERT_TRUE(sim().Script(R"({"kind": "pass", "for_code": 4})"));
    ASSERT_TRUE(sim().Script(R"({"kind": "close", "for_code": 4})"));
    CertLoadResult result = CertLoadResult::kLoaded;
    EXPECT_FALSE(pager.Next(&result));
    EXPECT_EQ(result, CertLoadResult::kConnectionLost);
    EXPECT_EQ(pager.unread().lost_name, "c1" + std::to_string(cut_at - 1) + "_cert");
    EXPECT_LT(pager.unread().lost_error, 0);
    EXPECT_EQ(pager.Label(), "1-10 of 25*");
    EXPECT_EQ(Shown(pager).front(), "c00_cert");
    EXPECT_EQ(pager.page().certificates.size(), 10u);
    EXPECT_TRUE(pager.next_enabled());
    EXPECT_EQ(pager.all().certificates.size(), 10u);
    ASSERT_TRUE(pager.Next(&result));
    EXPECT_EQ(result, CertLoadResult::kLoaded);
    EXPECT_EQ(pager.Label(), "11-20 of 25*");
    EXPECT_EQ(Shown(pager).front(), "c10_cert");
    ASSERT_TRUE(pager.Next(&result));
    EXPECT_EQ(pager.Label(), "21-25 of 25");
    EXPECT_EQ(Shown(pager).back(), "c24_cert");
    EXPECT_EQ(pager.all().certificates.size(), 25u);
  }
}

// Loaded with the window maximized (more rows), then restored: the page
// shows the restored count from the first certificate, and ">" goes on
// from there, each page a whole slice with its own numbers.
TEST_F(CertificatePagerSim, LoadedMaximizedThenRestoredPagesFromTheFirst) {
  CertificatePager pager;
  ASSERT_EQ(pager.Load("5.1", 8, true, nullptr), CertLoadResult::kLoaded);
  ASSERT_EQ(pager.Label(), "1-8 of 25*");
  CertLoadResult result;
  ASSERT_TRUE(pager.Repaginate(false, 5, &result));
  EXPECT_EQ(pager.Label(), "1-5 of 25*");
  EXPECT_EQ(Shown(pager), (std::vector<std::string>{"c00_cert", "c01_cert", "c02_cert", "c03_cert", "c04_cert"}));
  ASSERT_TRUE(pager.Next(&result));
  EXPECT_EQ(pager.Label(), "6-10 of 25*");
  EXPECT_EQ(Shown(pager).front(), "c05_cert");
  EXPECT_EQ(Shown(pager).back(), "c09_cert");
  ASSERT_TRUE(pager.Repaginate(true, 8, &result));
  EXPECT_EQ(pager.Label(), "9-16 of 25*");
  EXPECT_EQ(Shown(pager).front(), "c08_cert");
  while (pager.next_enabled() && pager.Next(&result)) {
  }
  EXPECT_EQ(pager.Label(), "25-25 of 25");
  EXPECT_EQ(pager.all().certificates.size(), 25u);
}

// A page left short by a failed connection while names remain (a first
// load cut part-way, or a maximize whose extra rows could not be read):
// walking ">" from it shows every certificate in order, none passed over
// unseen (">" reads on from the last certificate shown).
TEST_F(CertificatePagerSim, APageLeftShortByAFailedConnectionPassesNoCertificateOver) {
  struct Case {
    const char* name;
    bool repaginate;  // cut during the maximize's read, not the load's
    int passes;       // objects opened before the cut
  };
  for (const Case& c : {Case{"load cut at the first object", false, 0}, Case{"load cut at the third object", false, 2},
                        Case{"maximize cut at its first object", true, 0},
                        Case{"maximize cut at its third object", true, 2}}) {
    SCOPED_TRACE(c.name);
    CertificatePager pager;
    CertLoadResult result = CertLoadResult::kLoaded;
    auto cut = [&] {
      for (int i = 0; i < c.passes; ++i) ASSERT_TRUE(sim().Script(R"({"kind": "pass", "for_code": 4})"));
      ASSERT_TRUE(sim().Script(R"({"kind": "close", "for_code": 4})"));
    };
    if (c.repaginate) {
      ASSERT_EQ(pager.Load("5.1", 10, false, nullptr), CertLoadResult::kLoaded);
      cut();
      ASSERT_TRUE(pager.Repaginate(true, 16, &result));
    } else {
      cut();
      pager.Load("5.1", 10, false, nullptr);
      result = CertLoadResult::kConnectionLost;
    }
    ASSERT_EQ(result, CertLoadResult::kConnectionLost);
    // What a person sees, page after page: each view goes on from the last
    // certificate shown before it (or shows it again), never past it.
    std::vector<std::string> seen = Shown(pager);
    int moves = 0;
    while (pager.next_enabled() && moves++ < 10) {
      const std::string last_seen = seen.empty() ? "" : seen.back();
      ASSERT_TRUE(pager.Next(&result)) << pager.Label();
      const std::vector<std::string> now = Shown(pager);
      ASSERT_FALSE(now.empty());
      size_t from = 0;
      while (from < now.size() && !last_seen.empty() && now[from] <= last_seen) ++from;
      if (from < now.size()) {
        char expected[16];
        std::snprintf(expected, sizeof(expected), "c%02zu_cert", seen.size());
        EXPECT_EQ(now[from], expected) << "after " << last_seen << ", label " << pager.Label();
      }
      seen.insert(seen.end(), now.begin() + static_cast<std::ptrdiff_t>(from), now.end());
    }
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_EQ(pager.all().certificates.size(), 25u);
  }
}

TEST_F(CertificatePagerSim, OlderFirmwareListsObjectsAndShowsThePageNumber) {
  CertificatePager pager;
  ASSERT_EQ(pager.Load("5.0.38.0", 10, false, nullptr), CertLoadResult::kLoaded);
  EXPECT_FALSE(pager.count_mode());
  EXPECT_EQ(pager.Label(), "1");
  CertLoadResult result;
  ASSERT_TRUE(pager.Next(&result));
  EXPECT_EQ(pager.Label(), "2");
}

TEST_F(CertificatePagerSim, MaximizeAndRestoreRepage) {
  CertificatePager pager;
  ASSERT_EQ(pager.Load("5.1", 5, false, nullptr), CertLoadResult::kLoaded);
  CertLoadResult result;
  ASSERT_TRUE(pager.Next(&result));  // page 2: 6-10
  ASSERT_TRUE(pager.Repaginate(true, 8, &result));
  EXPECT_EQ(pager.page_number(), 2);
  EXPECT_EQ(Shown(pager).front(), "c08_cert");
  EXPECT_EQ(pager.page().certificates.size(), 8u);
  EXPECT_FALSE(pager.Repaginate(true, 8, &result));
  ASSERT_TRUE(pager.Repaginate(false, 5, &result));
  EXPECT_EQ(Shown(pager).front(), "c05_cert");
  EXPECT_EQ(pager.page().certificates.size(), 5u);
  // What was dropped is read again on the way forward.
  while (pager.next_enabled() && pager.Next(&result)) {
  }
  EXPECT_EQ(pager.all().certificates.size(), 25u);
  EXPECT_EQ(Shown(pager).back(), "c24_cert");
}

TEST_F(CertificatePagerSim, StopFlagEndsTheRead) {
  CertificatePager pager;
  std::atomic<bool> stop{true};
  EXPECT_EQ(pager.Load("5.1", 10, false, &stop), CertLoadResult::kStopped);
  EXPECT_TRUE(pager.page().certificates.empty());
}

}  // namespace
}  // namespace velkorcon
