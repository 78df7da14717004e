// SPDX-License-Identifier: Apache-2.0
#include "win_types.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks that one thread's last error stays invisible to another, and that text survives UTF-8 to
// UTF-16 and back while malformed input is refused.
TEST(WinTypes, LastErrorIsPerThread) {
  vq::platform::SetLastError(NTE_BAD_LEN);
  // Starts nonzero, so the 0 expected below can only come from the new thread's own last error.
  DWORD seen = 1;
  std::thread([&] { seen = vq::platform::GetLastError(); }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(vq::platform::GetLastError(), NTE_BAD_LEN);
}

TEST(WinTypes, Utf16RoundTripAndRefusals) {
  const std::string text = "Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91";  // é, €, a key emoji (surrogate pair)
  std::u16string wide;
  ASSERT_TRUE(vq::platform::Utf8ToUtf16(text, &wide));
  EXPECT_EQ(wide, u"Jos\u00E9 \u20AC \U0001F511");
  std::string back;
  ASSERT_TRUE(vq::platform::Utf16ToUtf8(wide, &back));
  EXPECT_EQ(back, text);
  EXPECT_FALSE(vq::platform::Utf8ToUtf16("\xC3", &wide));        // cut sequence
  EXPECT_FALSE(vq::platform::Utf8ToUtf16("\xC0\xAF", &wide));    // over-long form
  EXPECT_FALSE(vq::platform::Utf16ToUtf8(u"\xD800x", &back));    // lone surrogate
}

}  // namespace
