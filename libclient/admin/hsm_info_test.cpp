// SPDX-License-Identifier: Apache-2.0
// The information block of request 503 cut into its items.
#include "admin/hsm_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velkor.h"
#include "vq_aap.h"

namespace {

// Checks Parse_Mod_Stat_Get_Info on a hand-made block in which only the date, the NTP switch and
// the first server address are non-zero. Block builds that content and cuts it to the length a
// test asks for, so both tests share the same offsets. One test reads items out of the full block;
// the other ends the block where the date would begin and checks the results on either side of the
// cut.
std::vector<BYTE> Block(size_t len) {
  std::vector<BYTE> block(VQ_STAT_INFO_BLOCK_LEN, 0);
  const uint64_t date = 951827696;
  std::memcpy(block.data() + 4199, &date, sizeof(date));
  block[4736] = 1;                                   // NTP enabled
  const BYTE addr[4] = {192, 168, 1, 1};
  std::memcpy(block.data() + 4737, addr, 4);         // first server
  // Cut last: with len 4199 the writes above would otherwise land past the end of the vector.
  block.resize(len);
  return block;
}

TEST(HsmInfoItems, ItemsAtTheirOffsets) {
  const std::vector<BYTE> full = Block(VQ_STAT_INFO_BLOCK_LEN);
  uint64_t date = 1;
  DWORD len = 0;
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(full.data(), full.size(), 4, reinterpret_cast<BYTE*>(&date), &len, FALSE), 0);
  EXPECT_EQ(date, 951827696u);
  EXPECT_EQ(len, 8u);
  SYS_NTP_INFO ntp{};
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(full.data(), full.size(), 6, reinterpret_cast<BYTE*>(&ntp), &len, FALSE), 0);
  EXPECT_EQ(len, sizeof(SYS_NTP_INFO));
  EXPECT_EQ(ntp.bENABLED, 1);
  EXPECT_STREQ(ntp.pstNtpSvrInfo[0].szAddr, "192.168.1.1");
  EXPECT_STREQ(ntp.pstNtpSvrInfo[1].szAddr, "0.0.0.0");
  std::vector<BYTE> all(sizeof(SYS_ALL_INFO), 0);
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(full.data(), full.size(), 9, all.data(), &len, TRUE), 0);
  SYS_ALL_INFO record;
  std::memcpy(&record, all.data(), sizeof(record));
  EXPECT_EQ(record.nFilledCount, 10);
  const uint64_t date_in_record = record.qwCurrentDateTime;  // packed: read by value
  EXPECT_EQ(date_in_record, 951827696u);
}

TEST(HsmInfoItems, AShortBlockStopsAtTheFirstMissingItem) {
  // The date starts at byte 4199, so this block holds item 3 whole and not one byte of item 4.
  const std::vector<BYTE> short_block = Block(4199);
  SYS_REPL_INFO repl{};
  DWORD len = 0;
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 3, reinterpret_cast<BYTE*>(&repl), &len,
                                    FALSE), 0);
  // A non-zero start value shows that the failing call clears the output.
  uint64_t date = 77;
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 4, reinterpret_cast<BYTE*>(&date), &len,
                                    FALSE), D_NOT_IMPLEMENTED);
  EXPECT_EQ(date, 0u);
  std::vector<BYTE> all(sizeof(SYS_ALL_INFO), 0);
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 9, all.data(), &len, TRUE),
            D_NOT_IMPLEMENTED);
  SYS_ALL_INFO record;
  std::memcpy(&record, all.data(), sizeof(record));
  // Items 0 to 3 were filled before item 4 stopped the run, and that count is kept although the
  // call fails.
  EXPECT_EQ(record.nFilledCount, 4);
  EXPECT_EQ(len, 10947u);
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 10, all.data(), &len, FALSE),
            D_INVALID_PARAM);
}

}  // namespace
