// SPDX-License-Identifier: Apache-2.0
// A live synchronisation's progress read that gets nothing readable says so:
// the progress window closes on it, and without a word the person could take
// the synchronisation for over while the device may still be copying.
#include <gtest/gtest.h>

#include <string>

#include "device/mi_client.h"
#include "mi_scripted_transport.h"
#include "scripted_interaction.h"

namespace velkorcon {
namespace {

using vq_test::ScriptedInteraction;
using vq_test::ScriptedMiTransport;

TEST(MiLiveSyncLost, EveryUnreadableProgressIsSaidOnce) {
  enum class Feed { kClosed, kReset, kSilent, kShort, kProgress, kDeviceError };
  const struct {
    const char* name;
    Feed feed;
    int value;
    bool lost_said;
  } cases[] = {
      {"peer closed", Feed::kClosed, -1, true},
      {"a failed TLS layer", Feed::kReset, -1, true},
      {"a silent minute", Feed::kSilent, -1, true},
      {"fewer bytes than the prefix", Feed::kShort, -1, true},
      {"progress", Feed::kProgress, 55, false},
      // The device's own error token is shown by the parser, not as lost.
      {"the device's error token", Feed::kDeviceError, -1, false},
  };
  for (const auto& c : cases) {
    ScriptedMiTransport transport;
    ScriptedInteraction ui;
    MIClient record;
    record.address = "127.0.0.9";
    record.authenticated = true;
    switch (c.feed) {
      case Feed::kClosed:
        transport.Fail(MiReadError::kPeerClosed);
        break;
      case Feed::kReset:
        transport.Fail(MiReadError::kProtocol);
        break;
      case Feed::kSilent:
        transport.Silence(12);
        break;
      case Feed::kShort:
        transport.Raw("RESS");
        break;
      case Feed::kProgress:
        transport.Raw("PREFIX:RESS 55\r\n");
        break;
      case Feed::kDeviceError:
        transport.Raw("PREFIX:00000017\r\n");
        break;
    }
    EXPECT_EQ(record.ReadSyncProgress(), c.value) << c.name;
    int lost = 0;
    for (const auto& shown : ui.messages) {
      if (shown.text.find("sent no readable progress of the live synchronisation") == std::string::npos) continue;
      ++lost;
      EXPECT_NE(shown.text.find("127.0.0.9"), std::string::npos) << c.name << ": " << shown.Line();
      EXPECT_NE(shown.text.find("may still be under way"), std::string::npos) << c.name << ": " << shown.Line();
    }
    EXPECT_EQ(lost, c.lost_said ? 1 : 0) << c.name;
    EXPECT_EQ(ui.messages.size(), c.feed == Feed::kProgress ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace velkorcon
