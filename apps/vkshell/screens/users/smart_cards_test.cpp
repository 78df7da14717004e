// SPDX-License-Identifier: Apache-2.0
// The M-of-N state machine's choices and texts over piped input.
#include "screens/users/smart_cards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console_io.h"
#include "console_input.h"
#include "vkshell.h"

namespace {

using vq_test::PipedInput;

TEST(MofNStates, ReportedStatesAndTheSessionAuthorization) {
  using S = MofNStates;
  // The index is the raw state number. 5 lies past the last known state and must come back as
  // kUnknown, just as 0 does.
  const S expected[] = {S::kUnknown, S::kAbsent, S::kInitial, S::kAssociated, S::kAuthorized, S::kUnknown};
  for (DWORD state = 0; state < 6; ++state) EXPECT_EQ(sc_helper::GetNsAuthState(state), expected[state]) << state;
  g_is_ephemeral = true;
  EXPECT_EQ(sc_helper::GetNsAuthState(4), S::kAuthorizedEphemeral);
  // The flag is a global shared with later tests in this process. EXPECT_EQ does not return on
  // failure, so this reset still runs.
  g_is_ephemeral = false;
}

TEST(MofNActions, OfferedPerState) {
  using A = MofNActions;
  // The same digit means different actions by state: "2" is kCheck from kInitial but kReauthorize
  // from kAuthorized.
  struct Case {
    MofNStates state;
    const char* input;
    bool chosen;
    A action;
  } cases[] = {
      {MofNStates::kInitial, "2\n", true, A::kCheck},
      {MofNStates::kAssociated, "3\n", true, A::kAuthorizeEphemeral},
      {MofNStates::kAuthorized, "2\n", true, A::kReauthorize},
      {MofNStates::kAuthorizedEphemeral, "2\n", true, A::kAuthorize},
      {MofNStates::kAuthorizedEphemeral, "5\n", false, A::kNone},
      {MofNStates::kInitial, "0\n", false, A::kNone},
  };
  for (const Case& c : cases) {
    PipedInput in(c.input);
    A action = A::kNone;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool chosen = GetMofNActions(action, c.state);
    // Fetching the text ends the capture. gtest allows one capturer per stream, so the next round
    // could not start without this.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(chosen, c.chosen) << c.input;
    EXPECT_EQ(action, c.action) << c.input;
  }
  // These states are refused with an error even though "1" is waiting as input.
  for (MofNStates state : {MofNStates::kAbsent, MofNStates::kUnknown}) {
    PipedInput in("1\n");
    A action = A::kNone;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetMofNActions(action, state));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nOperation cancelled! Invalid M of N state.\n");
  }
}

TEST(MofNTexts, ActionsAndTheCardBeingWritten) {
  EXPECT_EQ(sc_helper::GetStateMsg(MofNActions::kReassociate), "Reassociate (Set Permissions)");
  EXPECT_EQ(sc_helper::GetStateMsg(MofNActions::kAuthorizeEphemeral), "Session Authorize");
  // 9 is outside the enumerators, which end at 7, and must give an empty text.
  EXPECT_EQ(sc_helper::GetStateMsg(static_cast<MofNActions>(9)), "");
  // The index counts from zero: 0 of 3 shows as 1/3. Null text adds no leading blank line.
  EXPECT_EQ(sc_helper::MakeNowWritingCardString(nullptr, 0, 3), "Now writing card 1/3...\n");
  EXPECT_EQ(sc_helper::MakeNowWritingCardString("Writing the target set\n", 1, 2),
            "Writing the target set\n\nNow writing card 2/2...\n");
}

}  // namespace
