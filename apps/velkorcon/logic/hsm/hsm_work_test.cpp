// SPDX-License-Identifier: Apache-2.0
// The bound a quit waits for the HSM's answer: the library's receive
// time-out as the library reads it, or the console's own.
#include "hsm/hsm_work.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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
