// SPDX-License-Identifier: Apache-2.0
// Console services of the start-up unit that need no HSM.
#include "vkshell.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace {

TEST(CtrlCLatch, SetOnlyWhileInstalledAndClearedWhenRead) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  EnableCtrlC();
  EXPECT_EQ(mykbhit(), 0);
  raise(SIGINT);
  EXPECT_EQ(*GetCtrlCStatus(), 1);
  EXPECT_EQ(mykbhit(), 1);
  EXPECT_EQ(mykbhit(), 0);
  DisableCtrlC();
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler) << "the handler before is put back";
}

TEST(Access, OperationModeAndUserId) {
  EXPECT_TRUE(HasAccess2OperationModeInfo(0x20));
  EXPECT_TRUE(HasAccess2OperationModeInfo(0x80));
  EXPECT_FALSE(HasAccess2OperationModeInfo(0x40));
  SetupATokenAuth("b3BlcmF0b3IAAAAAAAAAAAARIjNEVWZ3iJmqu8zd7v8=");  // "operator" and a 16-byte key
  EXPECT_STREQ(g_hsmAtoken.stAToken.pcUserName, "operator");
  EXPECT_EQ(g_hsmAtoken.stAToken.pbKey[15], 0xFF);
  g_bolAccessTokenLogin = 1;
  EXPECT_STREQ(GetUserId(), "operator");
  g_bolAccessTokenLogin = 0;
  memcpy(g_hsmAddr.szUserId, "0123456789abcdef", 16);  // 16 characters need no terminator
  EXPECT_STREQ(GetUserId(), "0123456789abcdef");
}

TEST(ExitStatus, NoFailureEndsWithZero) {
  // {result, status the shell sees}; the statuses are computed by hand.
  const int cases[][2] = {
      {0, 0},    {1, 1},      {5, 5},        {-1, 255},     {-20, 236},  {5002, 138},
      {256, kExitWrappedCode}, {5120, kExitWrappedCode}, {1280, kExitWrappedCode}, {-256, kExitWrappedCode},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusFor(c[0]), c[1]) << c[0];
}

}  // namespace
