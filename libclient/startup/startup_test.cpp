// SPDX-License-Identifier: Apache-2.0
// The start-up list: DInitialize installs the hooks records the lower
// families call upwards through, before any session exists.
#include <gtest/gtest.h>

#include "core/lib_lifecycle.h"
#include "core/session_context.h"
#include "core_test_util.h"
#include "transport/transport_hooks.h"
#include "velkor.h"

namespace {

TEST(StartupList, DInitializeInstallsEveryHook) {
  vq_test::ScopedLibraryEnv env;
  vq_test::StopLibrary(DFinalize);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  const TransportHooks& hooks = GetTransportHooks();
  EXPECT_NE(hooks.authenticate, nullptr);
  EXPECT_NE(hooks.tell_addr_supported, nullptr);
  EXPECT_NE(hooks.tell_addr, nullptr);
  EXPECT_NE(hooks.flag_sessions_on_server, nullptr);
  EXPECT_EQ(DFinalize(), D_SUCCESS);
  vq_test::StopLibrary(DFinalize);
}

TEST(StartupList, FirmwareVersionWithoutTheHookIsRefusedNotGuessed) {
  // Before any start-up in this process nothing reads the HSM's text.
  SESSION_CTX ctx;
  int result = D_SUCCESS;
  SetSessionHooks({nullptr});
  EXPECT_EQ(ReadFirmwareVersion(&ctx, result), 0u);
  EXPECT_EQ(result, D_NOT_IMPLEMENTED);
}

}  // namespace
