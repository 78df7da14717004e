// SPDX-License-Identifier: Apache-2.0
#include "lib_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "core_test_util.h"
#include "velkor.h"

namespace {

// Global because the hooks are plain function pointers, which cannot carry a reference to the
// fixture.
std::vector<std::string> g_events;
// Returned only by the fake TLS start, the one stage whose result can abort start-up.
int g_tls_start_result = D_SUCCESS;

// The stage number is a template argument, so every stage gets its own function address and can
// record which one ran.
template <int kStage>
int FakeStart() {
  g_events.push_back("start:" + std::to_string(kStage));
  return kStage == static_cast<int>(LibStage::kTlsContext) ? g_tls_start_result : D_SUCCESS;
}
template <int kStage>
void FakeStop() {
  g_events.push_back("stop:" + std::to_string(kStage));
}

// A start-up list with fakes in every stage.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reference count is process-wide; a reference left from elsewhere would make
    // LibInitialize skip the start-up under test.
    vq_test::StopLibrary();
    // Indexes 0 to 5 are kSessionCache to kPixPool; a new stage needs another line here.
    Install<0>();
    Install<1>();
    Install<2>();
    Install<3>();
    Install<4>();
    Install<5>();
    g_events.clear();
    g_tls_start_result = D_SUCCESS;
  }
  // Gives back the references a test still holds, for example the two that
  // HooksAreInstalledOnceBeforeTheFirstStage leaves.
  void TearDown() override {
    while (g_initRefCount > 0) LibFinalize(list_);
    vq_test::StopLibrary();
  }
  template <int kStage>
  void Install() {
    list_.stages[kStage] = LibStageHooks{&FakeStart<kStage>, &FakeStop<kStage>};
  }

  LibStartList list_;
  vq_test::ScopedLibraryEnv env_;
};

std::string S(LibStage stage) { return std::to_string(static_cast<int>(stage)); }

TEST_F(LifecycleTest, StagesStartAndStopInOrderOnce) {
  // The file need not exist: LibInitialize only checks that the path is set and not empty, and the
  // start hook is a fake.
  env_.Set("HSM_LOAD_BALANCE_LIST", "/nonexistent/lb.txt");
  ASSERT_EQ(LibInitialize(0, list_), D_SUCCESS);
  ASSERT_EQ(LibInitialize(0, list_), D_SUCCESS);  // no second start-up
  EXPECT_EQ(LibFinalize(list_), D_SUCCESS);     // still referenced: nothing stops
  EXPECT_EQ(LibFinalize(list_), D_SUCCESS);
  EXPECT_EQ(LibFinalize(list_), D_SUCCESS);  // extra: ignored
  // kPixPool has a stop event but no start event, because LibInitialize never starts that stage.
  const std::vector<std::string> expected = {
      "start:" + S(LibStage::kSessionCache), "start:" + S(LibStage::kTlsContext),
      "start:" + S(LibStage::kDiscovery),    "start:" + S(LibStage::kHttpClient),
      "start:" + S(LibStage::kLoadBalancing), "stop:" + S(LibStage::kLoadBalancing),
      "stop:" + S(LibStage::kPixPool),        "stop:" + S(LibStage::kSessionCache),
      "stop:" + S(LibStage::kTlsContext),     "stop:" + S(LibStage::kDiscovery),
      "stop:" + S(LibStage::kHttpClient)};
  EXPECT_EQ(g_events, expected);
}

TEST_F(LifecycleTest, NoLoadBalancingWithoutAListFile) {
  ASSERT_EQ(LibInitialize(0, list_), D_SUCCESS);
  // The test sets no list path, so the stage's start must be absent even though its hook is
  // installed.
  for (const auto& event : g_events) EXPECT_NE(event, "start:" + S(LibStage::kLoadBalancing));
  LibFinalize(list_);
}

TEST_F(LifecycleTest, FailedTlsContextLeavesTheLibraryStopped) {
  g_tls_start_result = D_SSL_CTX_NEW_FAILED;
  EXPECT_EQ(LibInitialize(0, list_), D_SSL_CTX_NEW_FAILED);
  // Shows that the failed start-up gave its reference back.
  EXPECT_EQ(g_initRefCount, 0);
  const std::vector<std::string> expected = {"start:" + S(LibStage::kSessionCache),
                                             "start:" + S(LibStage::kTlsContext)};
  EXPECT_EQ(g_events, expected);
  g_events.clear();
  // With the count at 0, LibFinalize returns before reaching a stop hook, so no event is recorded.
  EXPECT_EQ(LibFinalize(list_), D_SUCCESS);  // nothing to stop
  EXPECT_TRUE(g_events.empty());

  // The next call repeats the whole start-up.
  g_tls_start_result = D_SUCCESS;
  EXPECT_EQ(LibInitialize(0, list_), D_SUCCESS);
  EXPECT_EQ(g_initRefCount, 1);
  EXPECT_EQ(g_events.front(), "start:" + S(LibStage::kSessionCache));
}

TEST_F(LifecycleTest, HooksAreInstalledOnceBeforeTheFirstStage) {
  static std::vector<std::string>* events = &g_events;
  // Without captures the lambda converts to the plain function pointer that connect requires.
  list_.connect = [] { events->push_back("connect"); };
  ASSERT_EQ(LibInitialize(0, list_), D_SUCCESS);
  ASSERT_EQ(LibInitialize(0, list_), D_SUCCESS);
  ASSERT_GE(g_events.size(), 2u);
  EXPECT_EQ(g_events[0], "connect");
  EXPECT_EQ(g_events[1], "start:" + S(LibStage::kSessionCache));
  // The second LibInitialize only raises the count, so connect must not run again.
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "connect"), 1);
}

}  // namespace
