// SPDX-License-Identifier: Apache-2.0
// The bound a quit waits for the HSM's answer: the library's receive
// time-out as the library reads it, or the console's own; the changing
// operations a quit waits for.
#include "hsm/hsm_work.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "vq_operation_timeouts.h"

namespace velkorcon {
namespace {

TEST(HsmAnswerBound, ReadsTheReceiveTimeOutAsTheLibraryDoes) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t bound;
  } cases[] = {
      {"HSM_RECV_TIMEOUT", "4294967295", 4294967295u},
      {"HSM_RECV_TIMEOUT", "4294967296", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "4294967297", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "-1", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "1abc", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "yes", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "0", vq::kOperationTimeoutMs},
      {"HSM_RECV_TIMEOUT", "2500", 2500},
      {"MIRVAX_RECV_TIMEOUT", "4294967295", 4294967295u},
      {"MIRVAX_RECV_TIMEOUT", "4294967297", vq::kOperationTimeoutMs},
      {"MIRVAX_RECV_TIMEOUT", "-1", vq::kOperationTimeoutMs},
      {"MIRVAX_RECV_TIMEOUT", "1abc", vq::kOperationTimeoutMs},
      {"MIRVAX_RECV_TIMEOUT", "yes", vq::kOperationTimeoutMs},
      {"MIRVAX_RECV_TIMEOUT", "", vq::kOperationTimeoutMs},
      {"MIRVAX_RECV_TIMEOUT", "7000", 7000},
  };
  for (const Case& c : cases) {
    ::unsetenv("HSM_RECV_TIMEOUT");
    ::unsetenv("MIRVAX_RECV_TIMEOUT");
    ::setenv(c.name, c.text, 1);
    EXPECT_EQ(HsmAnswerBoundMs(), c.bound) << c.name << "=" << c.text;
  }
  // The new name wins over the older one, even when it holds no number.
  ::setenv("HSM_RECV_TIMEOUT", "abc", 1);
  ::setenv("MIRVAX_RECV_TIMEOUT", "7000", 1);
  EXPECT_EQ(HsmAnswerBoundMs(), vq::kOperationTimeoutMs);
  ::unsetenv("HSM_RECV_TIMEOUT");
  ::unsetenv("MIRVAX_RECV_TIMEOUT");
}

}  // namespace
}  // namespace velkorcon

// What a quit that waited is told: the person's operation (the outermost)
// names what is under way, and its end says what the HSM holds, learnt by
// whichever step knew it last.
namespace velkorcon {
namespace {

std::vector<std::string>& QuitsSeen() {
  static std::vector<std::string> seen;
  return seen;
}
void RecordQuit(const std::string& outcome) { QuitsSeen().push_back(outcome); }

TEST(ChangingOperations, AQuitWaitsForTheOutermostAndSaysWhatItsStepsLearnt) {
  SetOperationQuit(RecordQuit);
  QuitsSeen().clear();
  {
    ChangingOperationScope import("The import of a.p12", "the HSM may keep the key without its certificate");
    {
      ChangingOperationScope key("The generation of the key", "the HSM may keep the key");
      ASSERT_TRUE(ChangingOperationUnderWay().has_value());
      EXPECT_EQ(ChangingOperationUnderWay()->what, "The import of a.p12");
      EXPECT_EQ(ChangingOperationUnderWay()->may_keep, "the HSM may keep the key without its certificate");
      QuitWhenOperationsEnd();
      EXPECT_TRUE(QuitWaitsForOperation());
      key.SetOutcome("The HSM made the key.");
    }
    // The step is over, the operation is not: the quit still waits.
    EXPECT_TRUE(QuitsSeen().empty());
    EXPECT_TRUE(QuitWaitsForOperation());
  }
  ASSERT_EQ(QuitsSeen(), std::vector<std::string>{"The HSM made the key."});
  EXPECT_FALSE(QuitWaitsForOperation());
  EXPECT_FALSE(ChangingOperationUnderWay().has_value());

  // An outer operation's own outcome is the one said.
  QuitsSeen().clear();
  {
    ChangingOperationScope outer("outer", "o");
    { ChangingOperationScope inner("inner", "i"); inner.SetOutcome("inner's"); }
    QuitWhenOperationsEnd();
    outer.SetOutcome("outer's");
  }
  EXPECT_EQ(QuitsSeen(), std::vector<std::string>{"outer's"});

  // No quit asked: the end of an operation ends nothing.
  QuitsSeen().clear();
  { ChangingOperationScope alone("alone", "a"); alone.SetOutcome("done"); }
  EXPECT_TRUE(QuitsSeen().empty());
  SetOperationQuit(nullptr);
}

TEST(ChangingOperations, TheOutcomeByTheHsmsAnswer) {
  SetOperationQuit(RecordQuit);
  struct Case {
    int code;
    const char* said;
  } cases[] = {
      {0, "The HSM made the user \"u\"."},
      {D_RECV_FAILED, "The creation of the user \"u\" got no answer from the HSM ("},
      {D_CONNECTION_TIMEDOUT_ERROR, "The creation of the user \"u\" got no answer from the HSM ("},
      {5009, "The creation of the user \"u\" was refused by the HSM: "},
  };
  for (const Case& c : cases) {
    QuitsSeen().clear();
    {
      ChangingOperationScope operation("The creation of the user \"u\"", "the HSM may have made the user \"u\"");
      QuitWhenOperationsEnd();
      operation.SetOutcomeByCode(c.code, "The HSM made the user \"u\".");
    }
    ASSERT_EQ(QuitsSeen().size(), 1u) << c.code;
    const std::string& said = QuitsSeen()[0];
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << c.code << ": " << said;
    // A lost answer says what the HSM may keep; a refusal, its code.
    if (c.code != 0 && c.code != 5009) {
      EXPECT_NE(said.find("): the HSM may have made the user \"u\"."), std::string::npos) << said;
    }
    if (c.code == 5009) {
      EXPECT_NE(said.find("5009"), std::string::npos) << said;
    }
  }
  SetOperationQuit(nullptr);
}

// An operation of many requests (a sharing with many users): the quit's
// bound is counted from the last request sent, not from the quit, so it is
// never said to have got no answer while the HSM still answers it.
TEST(ChangingOperations, AQuitsBoundRestartsAtEachRequestOfTheOperation) {
  ::setenv("HSM_RECV_TIMEOUT", "2000", 1);
  const int64_t bound = 2000 + kQuitMarginMs;
  {
    ChangingOperationScope sharing("The sharing", "the HSM may have shared with some users");
    QuitWhenOperationsEnd();
    const int64_t asked = QuitClockMs();
    // From the quit: the whole bound, then nothing.
    EXPECT_LE(QuitBoundLeftMs(asked), bound);
    EXPECT_GE(QuitBoundLeftMs(asked), bound - 1000);
    EXPECT_EQ(QuitBoundLeftMs(asked + bound), 0u);
    // Requests sent later, one by one: each one counts the bound again.
    int64_t sent = asked;
    for (int request = 0; request < 3; ++request) {
      while (QuitClockMs() <= sent) std::this_thread::yield();
      const int64_t before = QuitClockMs();
      RunHsmWork([] {});
      sent = QuitClockMs();
      EXPECT_GE(QuitBoundLeftMs(before + bound - 1), 1u) << request;
      EXPECT_EQ(QuitBoundLeftMs(sent + bound), 0u) << request;
    }
    QuitsSeen().clear();
    SetOperationQuit(RecordQuit);
  }
  EXPECT_EQ(QuitsSeen().size(), 1u);
  SetOperationQuit(nullptr);
  ::unsetenv("HSM_RECV_TIMEOUT");
}

}  // namespace
}  // namespace velkorcon
