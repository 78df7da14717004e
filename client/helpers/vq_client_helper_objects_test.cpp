// SPDX-License-Identifier: Apache-2.0
// The two callbacks of the object helpers, without an HSM.
#include "helpers/vq_client_helper_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Calls both callbacks directly, with a DBLOB or a vector as pParam, to check the whole-blob copy,
// the refusals and the final listing call.
TEST(ObjectHelperCallbacks, BlobReaderAndNameCollector) {
  BYTE data[5] = {1, 2, 3, 4, 5};
  DBLOB blob{data, sizeof(data)};
  BYTE buf[8] = {};
  DWORD len = sizeof(buf);
  BOOL final_flag = FALSE;
  EXPECT_EQ(ReadBufferCallback(buf, &len, &blob, &final_flag), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_TRUE(final_flag);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 5), std::vector<BYTE>(data, data + 5));
  // One byte less room than the five-byte blob: refused before the copy, so len stays 4.
  len = 4;
  EXPECT_EQ(ReadBufferCallback(buf, &len, &blob, &final_flag), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(len, 4u);
  DBLOB empty_source{nullptr, 3};
  len = sizeof(buf);
  EXPECT_EQ(ReadBufferCallback(buf, &len, &empty_source, &final_flag), D_INVALID_PARAM);
  EXPECT_EQ(ReadBufferCallback(nullptr, &len, &blob, &final_flag), D_INVALID_PARAM);

  std::vector<std::string> names;
  EXPECT_EQ(ListUsersCallback(const_cast<char*>("one"), &names, FALSE), 0);
  // With bFinal TRUE the callback returns before it appends, so names keeps its one entry.
  EXPECT_EQ(ListUsersCallback(const_cast<char*>(""), &names, TRUE), 0);
  EXPECT_EQ(names, std::vector<std::string>{"one"});
}

}  // namespace
