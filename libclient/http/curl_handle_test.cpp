// SPDX-License-Identifier: Apache-2.0
#include "http/curl_handle.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Follows the per-session handle through creation, reuse, idle drop and explicit drop. The
// sessions are bare SESSION_CTX objects without a connection, and time passes only by handing in a
// clock or overwriting the stored time, so no test has to wait.
struct IdleCase {
  const char* name;
  double idle_seconds;
  bool kept;
};

TEST(CheckCurlHandlePolicy, DropsAHandleIdleForMoreThan300Seconds) {
  const IdleCase cases[] = {
      {"just used", 0, true}, {"at the limit", 300, true}, {"one second over", 301, false}, {"long idle", 3600, false}};
  for (const auto& c : cases) {
    auto ctx = std::make_unique<SESSION_CTX>();
    void* handle = GetCurlHandle(ctx.get());
    ASSERT_NE(handle, nullptr);
    const time_t start = ctx->curl_handle_start;
    // The clock is counted from the stored time, so the idle span is exactly the one in the table.
    CheckCurlHandlePolicyAt(ctx.get(), start + static_cast<time_t>(c.idle_seconds));
    if (c.kept) {
      EXPECT_EQ(ctx->curl_handle, handle) << c.name;
      // The check itself does not count as a use and must leave the time alone.
      EXPECT_EQ(ctx->curl_handle_start, start) << c.name;
    } else {
      EXPECT_EQ(ctx->curl_handle, nullptr) << c.name;
      EXPECT_EQ(ctx->curl_handle_start, 0) << c.name;
    }
    // Releases the handle in the rows that kept it; in the others there is nothing left to drop.
    DestroyCurlHandle(ctx.get());
  }
}

TEST(CheckCurlHandlePolicy, LeavesASessionWithoutHandleAlone) {
  auto ctx = std::make_unique<SESSION_CTX>();
  // The stored time is 0, which ends the check early instead of counting as a very long idle span.
  CheckCurlHandlePolicyAt(ctx.get(), time(nullptr) + 10000);
  EXPECT_EQ(ctx->curl_handle, nullptr);
  CheckCurlHandlePolicy(nullptr);
  DestroyCurlHandle(nullptr);
}

TEST(GetCurlHandle, ReusesTheHandleAndRenewsItsTimeAfterADropMakesANewOne) {
  auto ctx = std::make_unique<SESSION_CTX>();
  void* first = GetCurlHandle(ctx.get());
  ASSERT_NE(first, nullptr);
  // Any nonzero time will do; with 0 GetCurlHandle would replace the handle rather than reuse it.
  ctx->curl_handle_start = 5;  // long ago
  EXPECT_EQ(GetCurlHandle(ctx.get()), first);
  EXPECT_GT(ctx->curl_handle_start, 5);
  DestroyCurlHandle(ctx.get());
  EXPECT_EQ(ctx->curl_handle, nullptr);
  void* second = GetCurlHandle(ctx.get());
  // Not compared with the first handle, since a new one may get the same address.
  ASSERT_NE(second, nullptr);
  EXPECT_NE(ctx->curl_handle_start, 0);
  DestroyCurlHandle(ctx.get());
  EXPECT_EQ(GetCurlHandle(nullptr), nullptr);
}

}  // namespace
