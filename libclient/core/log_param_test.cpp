// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core_test_util.h"
#include "velkor.h"

namespace {

// The tests for the defaults rely on the log variables being unset when they start.
class LogParamTest : public ::testing::Test {
 protected:
  vq_test::ScopedLibraryEnv env_;
};

// A buffer that is there but too small is an error that still tells the length, unlike the null
// buffer in the next test.
TEST_F(LogParamTest, ShortBufferGivesMoreDataAndTheNeededLength) {
  BYTE buffer[4];
  DWORD len = sizeof(buffer);
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, buffer, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 15u);  // "./voraxlib.log" and its terminator
}

TEST_F(LogParamTest, PathDefaultQueryAndCopy) {
  DWORD len = 0;
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 15u);
  char path[64];
  // The query overwrote len with 15, so it has to be set to the real buffer size before the copy.
  len = sizeof(path);
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, reinterpret_cast<BYTE*>(path), &len, 0),
            D_SUCCESS);
  EXPECT_STREQ(path, "./voraxlib.log");
  EXPECT_EQ(len, 15u);
}

TEST_F(LogParamTest, SetPathReadsOnlyWithinTheGivenLength) {
  // Not terminated within dwDataLen: only those bytes count.
  const char raw[] = "/tmp/abcdefXXXX";
  // 11 is the length of "/tmp/abcdef", so the four X characters lie beyond the given length and
  // must not show up.
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_PATH, reinterpret_cast<const BYTE*>(raw), 11, 0),
            D_SUCCESS);
  EXPECT_STREQ(std::getenv("HSM_LOG_PATH"), "/tmp/abcdef");
  char path[64];
  DWORD len = sizeof(path);
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, reinterpret_cast<BYTE*>(path), &len, 0),
            D_SUCCESS);
  EXPECT_STREQ(path, "/tmp/abcdef");
  // Eleven characters and the terminator, although the path was given without one.
  EXPECT_EQ(len, 12u);
}

TEST_F(LogParamTest, SetPathIsCutToTheAssignmentLimit) {
  std::string long_path(400, 'p');
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_PATH, reinterpret_cast<const BYTE*>(long_path.c_str()),
                         static_cast<DWORD>(long_path.size() + 1), 0),
            D_SUCCESS);
  // The 400 characters are cut to 242, and with the 13 of "HSM_LOG_PATH=" that makes 255.
  EXPECT_EQ(std::strlen(std::getenv("HSM_LOG_PATH")) + std::strlen("HSM_LOG_PATH="), 255u);
}

TEST_F(LogParamTest, LevelRoundTrip) {
  DWORD len = 0;
  int32_t level = -5;
  // The pointer is not null, so a length of 0 means a short buffer and not a query.
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, reinterpret_cast<BYTE*>(&level), &len, 0),
            D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  len = 4;
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, reinterpret_cast<BYTE*>(&level), &len, 0),
            D_SUCCESS);
  // The -5 put there at the start is gone, so the 0 was really written by the call.
  EXPECT_EQ(level, 0);  // unset

  int32_t wanted = 4;
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_LEVEL, reinterpret_cast<const BYTE*>(&wanted), 4, 0),
            D_SUCCESS);
  // The integer is kept in the environment as decimal text and turned back into a number when
  // read.
  EXPECT_STREQ(std::getenv("HSM_LOG_LEVEL"), "4");
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, reinterpret_cast<BYTE*>(&level), &len, 0),
            D_SUCCESS);
  EXPECT_EQ(level, 4);
}

// Covers null pointers, a wrong length and parameter numbers that neither call knows.
TEST_F(LogParamTest, Errors) {
  int32_t level = 3;
  DWORD len = 4;
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_PATH, nullptr, 4, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_LEVEL, reinterpret_cast<const BYTE*>(&level), 2, 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSetLogParam(nullptr, 3, reinterpret_cast<const BYTE*>(&level), 4, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, reinterpret_cast<BYTE*>(&level), nullptr, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DGetLogParam(nullptr, 0, reinterpret_cast<BYTE*>(&level), &len, 0), D_INVALID_PARAM);
  // None of the refused calls may have left a level behind, not even the one that passed valid
  // data with length 2.
  EXPECT_EQ(std::getenv("HSM_LOG_LEVEL"), nullptr);
}

}  // namespace
