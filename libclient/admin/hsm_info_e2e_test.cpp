// SPDX-License-Identifier: Apache-2.0
// What the HSM reports about itself, through the simulated HSM: every
// information item at full and short block lengths, the information text,
// system health, network configuration, statistics, the PKCS#11 token
// information and the version helpers that read the information text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// Drives the public information functions against a simulated HSM that is started once for the
// whole suite. Control changes what the simulator holds, Script supplies the reply to a request,
// and Seen counts the requests of one id, which shows whether a call sent anything. The tests
// compare sizes, result codes and delivered records for whole, shortened and scripted replies.
class HsmInfoSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  // The simulator outlives each test, so the reset keeps a block length, date or network reply
  // length set by one test from reaching the next.
  void SetUp() override {
    SimSessionTest::SetUp();
    ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "reset"}}).value("ok", false));
  }
  // A failed assertion here ends only this helper; the test itself runs on.
  static void BlockLen(nlohmann::json length) {
    ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_block_len"}, {"length", length}}).value("ok", false));
  }
  // DGetHsmInfo refuses a null flag, so a local one stands in when the test does not look at it.
  int Info(DWORD param, void* data, DWORD* len, BOOL* final_flag = nullptr) {
    BOOL local = 7;
    return DGetHsmInfo(session_, final_flag != nullptr ? final_flag : &local, param, static_cast<BYTE*>(data), len, 0);
  }
};

// What each parameter should need, written as plain numbers so that the library's own table is
// checked and not repeated.
struct Item {
  DWORD param;
  DWORD size;
  DWORD item;  // position in the block; 99: not from the block
};
// HI_ALL_INFO is the count of 4 bytes plus the ten delivered items, 4 + 10943 = 10947. For
// HI_HSM_INFO the size is the smallest buffer accepted, not the length of the text.
constexpr Item kItems[] = {
    {HI_STATS_INFO, 28, 0},  {HI_FIPS_MODE, 4, 1},    {HI_DISK_INFO, 12, 2},        {HI_REPL_INFO, 4155, 3},
    {HI_CURRENT_DATE, 8, 4}, {HI_HW_STR, 529, 5},     {HI_NTP_INFO, 5777, 6},       {HI_COUNTER_INFO, 40, 7},
    {HI_FIPS_RCODE_INFO, 4, 8}, {HI_PENDING_INFO, 386, 9}, {HI_ALL_INFO, 10947, 99}, {HI_SYS_HEALTH, 8, 99},
    {HI_HSM_INFO, 1024, 99},
};

TEST_F(HsmInfoSim, SizeQueriesAndShortBuffersSendNothing) {
  // Requests 503 (block), 509 (health) and 1 (probe) are added up here and again at the end; equal
  // sums show that none of the calls between reached the HSM.
  const size_t before = Seen(503) + Seen(509) + Seen(1);
  for (const Item& it : kItems) {
    DWORD len = 0;
    // 7 is neither TRUE nor FALSE, so a write to the flag would show.
    BOOL final_flag = 7;
    EXPECT_THAT(Info(it.param, nullptr, &len, &final_flag), IsCode(D_SUCCESS)) << it.param;
    EXPECT_EQ(len, it.size) << it.param;
    EXPECT_EQ(final_flag, 7) << it.param;  // untouched by a size query
    std::vector<BYTE> buf(it.size);
    // One byte too few is already refused, and the length comes back as the size needed.
    len = it.size - 1;
    EXPECT_THAT(Info(it.param, buf.data(), &len), IsCode(D_MORE_DATA)) << it.param;
    EXPECT_EQ(len, it.size) << it.param;
  }
  DWORD len = 100;
  BYTE buf[100];
  // Parameters cannot be combined to ask for two items at once.
  EXPECT_THAT(Info(HI_FIPS_MODE | HI_DISK_INFO, buf, &len), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(Info(0x10, buf, &len), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(Info(HI_MODULE_INFO, nullptr, &len), IsCode(D_NOT_IMPLEMENTED));
  BOOL final_flag = FALSE;
  EXPECT_THAT(DGetHsmInfo(nullptr, &final_flag, HI_CURRENT_DATE, nullptr, &len, 0), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DGetHsmInfo(session_, nullptr, HI_CURRENT_DATE, buf, &len, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetHsmInfo(session_, &final_flag, HI_CURRENT_DATE, buf, nullptr, 0), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(Seen(503) + Seen(509) + Seen(1), before);
}

TEST_F(HsmInfoSim, EveryItemOfAFullBlock) {
  // A fixed clock makes the date comparable both as an item of its own and inside the full record.
  ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_date"}, {"seconds", 951827696}}).value("ok", false));
  for (const Item& it : kItems) {
    // The ten spare bytes make the returned length differ from the one passed in, so a length that
    // was never set is noticed. The zero fill matters for HI_ALL_INFO, whose count goes up from
    // the value in the buffer.
    std::vector<BYTE> buf(it.size + 10, 0);
    DWORD len = static_cast<DWORD>(buf.size());
    BOOL final_flag = 7;
    ASSERT_THAT(Info(it.param, buf.data(), &len, &final_flag), IsCode(D_SUCCESS)) << it.param;
    EXPECT_EQ(final_flag, it.param == HI_SYS_HEALTH ? TRUE : FALSE) << it.param;
    // The health read leaves the length as the caller gave it.
    const DWORD expected_len = it.param == HI_SYS_HEALTH ? static_cast<DWORD>(buf.size()) : it.size;
    // The length of the information text depends on what the simulator sends, so it is not
    // compared with the table.
    if (it.param != HI_HSM_INFO) {
      EXPECT_EQ(len, expected_len) << it.param;
    }
  }
  SYS_HW_STR_INFO hw{};
  DWORD len = sizeof(hw);
  ASSERT_THAT(Info(HI_HW_STR, &hw, &len), IsCode(D_SUCCESS));
  EXPECT_STREQ(hw.szSerialNumber, "SIM0000001");
  EXPECT_STREQ(hw.szTpKey, "TPKEY");
  SYS_NTP_INFO ntp{};
  len = sizeof(ntp);
  ASSERT_THAT(Info(HI_NTP_INFO, &ntp, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(ntp.bENABLED, 1);
  EXPECT_STREQ(ntp.pstNtpSvrInfo[0].szAddr, "192.168.1.1");
  EXPECT_STREQ(ntp.pstNtpSvrInfo[1].szAddr, "10.1.2.3");
  EXPECT_STREQ(ntp.pstNtpSvrInfo[1].szKeyType, "SHA256");
  EXPECT_STREQ(ntp.pstNtpSvrInfo[2].szAddr, "0.0.0.0");
  SYS_PENDING_INFO pending{};
  len = sizeof(pending);
  ASSERT_THAT(Info(HI_PENDING_INFO, &pending, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(pending.bPendingBackup, 1);
  EXPECT_STREQ(pending.szHsmAlias, "sim");

  std::vector<BYTE> all(sizeof(SYS_ALL_INFO), 0);
  len = static_cast<DWORD>(all.size());
  ASSERT_THAT(Info(HI_ALL_INFO, all.data(), &len), IsCode(D_SUCCESS));
  SYS_ALL_INFO record;
  std::memcpy(&record, all.data(), sizeof(record));
  // All ten items were present in the block.
  EXPECT_EQ(record.nFilledCount, 10);
  EXPECT_EQ(record.stStatusInfo.dwCPU, 5u);
  EXPECT_EQ(record.stDiskInfo.dwFreeBlocks, 500u);
  // Copied to a local first: the record's size of 10947 is odd although it holds 64-bit fields, so
  // it is packed, and the reference that EXPECT_EQ takes cannot bind to such a field.
  const uint64_t date = record.qwCurrentDateTime;
  EXPECT_EQ(date, 951827696u);
  const uint64_t objects = record.stCounterInfo.qwObjects;
  EXPECT_EQ(objects, 42u);
  EXPECT_STREQ(record.stPendingInfo.szPendingUpackDescription, "update pack 6.10.1");
}

TEST_F(HsmInfoSim, ShortBlocks) {
  // Up to the replication item only.
  BlockLen(4199);
  for (const Item& it : kItems) {
    // Health and the information text have requests of their own, and the full record is checked
    // further down.
    if (it.item == 99) continue;
    std::vector<BYTE> buf(it.size, 0x55);
    DWORD len = it.size;
    // Item 3 ends exactly at 44 + 4155 = 4199 and is still whole; item 4 would need 4207 bytes.
    const int expected = it.item <= 3 ? D_SUCCESS : D_NOT_IMPLEMENTED;
    EXPECT_THAT(Info(it.param, buf.data(), &len), IsCode(expected)) << it.param;
  }
  // Starts at 77 to show that a missing date is set to 0 and does not keep the caller's value.
  uint64_t date = 77;
  DWORD len = sizeof(date);
  EXPECT_THAT(Info(HI_CURRENT_DATE, &date, &len), IsCode(D_NOT_IMPLEMENTED));
  EXPECT_EQ(date, 0u);
  std::vector<BYTE> all(sizeof(SYS_ALL_INFO), 0);
  len = static_cast<DWORD>(all.size());
  EXPECT_THAT(Info(HI_ALL_INFO, all.data(), &len), IsCode(D_NOT_IMPLEMENTED));
  SYS_ALL_INFO record;
  std::memcpy(&record, all.data(), sizeof(record));
  // Items 0 to 3 were filled before the first missing one stopped the loop.
  EXPECT_EQ(record.nFilledCount, 4);
  // The length is that of the whole record even though only part of it was filled.
  EXPECT_EQ(len, 10947u);

  // Shorter than the statistics item: nothing can be read.
  BlockLen(27);
  for (const Item& it : kItems) {
    // The full record is cut from the same block, so it must fail here too; health and text do not
    // depend on the block.
    if (it.item == 99 && it.param != HI_ALL_INFO) continue;
    std::vector<BYTE> buf(it.size, 0);
    len = it.size;
    EXPECT_THAT(Info(it.param, buf.data(), &len), IsCode(D_INVALID_RESPONSE)) << it.param;
  }
  // DGetStatInfo fails on the same short block, even when only one value is asked for.
  DWORD sessions = 0;
  EXPECT_THAT(DGetStatInfo(session_, &sessions, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              IsCode(D_INVALID_RESPONSE));
}

TEST_F(HsmInfoSim, InformationText) {
  char text[1100];
  DWORD len = sizeof(text);
  ASSERT_THAT(Info(HI_HSM_INFO, text, &len), IsCode(D_SUCCESS));
  // rfind with position 0 tests for a prefix only, as the rest of the text is not fixed here.
  EXPECT_EQ(std::string(text).rfind("Dori Vovuda Davoze ", 0), 0u);

  // 40 bytes: all of them, the last one the terminator.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", std::string(78, '4') + "41"}});
  // The length is both input and output, so it is set again before each call; below 1024 the call
  // would end in D_MORE_DATA.
  len = 1024;
  ASSERT_THAT(Info(HI_HSM_INFO, text, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 40u);
  // The payload is 39 bytes of 0x44 ('D') and one 0x41; the last byte gives way to the terminator
  // and does not show up in the text.
  EXPECT_EQ(std::string(text), std::string(39, 'D'));
  // Longer than the buffer: cut and terminated.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 3000}});
  len = 1024;
  ASSERT_THAT(Info(HI_HSM_INFO, text, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(text[1023], '\0');
  // Empty: an empty text.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", ""}});
  // Filled with 'x' so that the terminator found afterwards must come from the call.
  std::memset(text, 'x', sizeof(text));
  len = 1024;
  ASSERT_THAT(Info(HI_HSM_INFO, text, &len), IsCode(D_SUCCESS));
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(len, 1u);
  // A reply whose id is not 0: the text is still delivered.
  Script({{"kind", "reply"}, {"id", 3}, {"payload_hex", "414200"}});
  len = 1024;
  // The three bytes are "AB" and a NUL, so here the terminator replaces a NUL and no character is
  // lost.
  EXPECT_THAT(Info(HI_HSM_INFO, text, &len), IsCode(D_GET_INFO_ERROR));
  EXPECT_STREQ(text, "AB");
}

TEST_F(HsmInfoSim, SystemHealth) {
  SYS_HEALTH health{};
  DWORD len = sizeof(health);
  BOOL final_flag = FALSE;
  ASSERT_THAT(Info(HI_SYS_HEALTH, &health, &len, &final_flag), IsCode(D_SUCCESS));
  EXPECT_TRUE(final_flag);
  EXPECT_EQ(health.dwBatteryOK, 1u);
  // Four bytes are half a health record, which is refused.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", "01000000"}});
  EXPECT_THAT(Info(HI_SYS_HEALTH, &health, &len, &final_flag), IsCode(D_INVALID_RESPONSE));
  // The flag is written for health even when the request fails.
  EXPECT_TRUE(final_flag);
  // The first four bytes are the uptime, 5 with the low byte first, and the next four the battery
  // state, 0. Both differ from the earlier reading, so the checks prove that the record is
  // delivered together with the error.
  Script({{"kind", "reply"}, {"id", 9}, {"payload_hex", "0500000000000000"}});
  EXPECT_THAT(Info(HI_SYS_HEALTH, &health, &len), IsCode(D_GET_INFO_ERROR));
  EXPECT_EQ(health.dwUptime, 5u);
  EXPECT_EQ(health.dwBatteryOK, 0u);
}

TEST_F(HsmInfoSim, NetworkConfiguration) {
  BYTE* array = nullptr;
  DWORD count = 0;
  // At this level the library allocates the interface array, and the caller releases it with
  // DFree.
  ASSERT_THAT(DGetNetInfo(session_, &array, &count, NET_INFO_INFO_0), IsCode(D_SUCCESS));
  ASSERT_EQ(count, 2u);
  const auto* interfaces = reinterpret_cast<const SYS_NET_INFO*>(array);
  EXPECT_STREQ(interfaces[0].szIp, "192.168.10.5");
  EXPECT_STREQ(interfaces[0].szDefGateway, "192.168.10.1");
  EXPECT_STREQ(interfaces[0].szName, "eth0");
  EXPECT_STREQ(interfaces[1].szDefGateway, "balance");
  EXPECT_EQ(interfaces[1].bUp, 0);
  DFree(array);

  SYS_NET_INFO_1 ext{};
  // At this level the caller provides the record and passes its address through the same pointer
  // parameter. The count is then 1, for the record, and the number of interfaces is inside it.
  BYTE* ext_ptr = reinterpret_cast<BYTE*>(&ext);
  ASSERT_THAT(DGetNetInfo(session_, &ext_ptr, &count, NET_INFO_INFO_1), IsCode(D_SUCCESS));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ext.dwSysNetInfoCount, 2u);
  EXPECT_STREQ(ext.pstSysNetInfo[1].szIp, "10.0.0.5");
  EXPECT_STREQ(ext.szCommunity, "public");
  EXPECT_STREQ(ext.szSyaLocation, "rack 7");
  EXPECT_STREQ(ext.pszTARGETS[0], "10.0.0.9");
  EXPECT_STREQ(ext.pszTARGETS[1], "");
  EXPECT_STREQ(ext.pszTARGETS[2], "");
  EXPECT_STREQ(ext.pszStaticRoutes[0], "10.9.0.0/16 via 10.0.0.1");
  // Only the interface array inside the record comes from the library; the record itself is on the
  // stack.
  DFree(ext.pstSysNetInfo);

  // The refused calls below must not send request 510.
  const size_t sent = Seen(510);
  EXPECT_THAT(DGetNetInfo(session_, &array, &count, 2), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetNetInfo(session_, nullptr, &count, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetNetInfo(session_, &array, nullptr, 0), IsCode(D_INVALID_PARAM));
  // The pointer to the record is checked as well as the parameter that holds it, since there is
  // nowhere to write without a record.
  BYTE* no_record = nullptr;
  EXPECT_THAT(DGetNetInfo(session_, &no_record, &count, NET_INFO_INFO_1), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetNetInfo(nullptr, &array, &count, 0), IsCode(D_INVALID_CONTEXT));
  EXPECT_EQ(Seen(510), sent);

  // A reply shorter than its interface count says.
  ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_net_len"}, {"length", 60}}).value("ok", false));
  // Set to null so that the check after the failed call would show an array left behind.
  array = nullptr;
  EXPECT_THAT(DGetNetInfo(session_, &array, &count, NET_INFO_INFO_0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(array, nullptr);
  // The interfaces without the extended record: the caller's fields stay.
  ASSERT_TRUE(Control({{"cmd", "info"}, {"op", "set_net_len"}, {"length", 81}}).value("ok", false));
  SYS_NET_INFO_1 kept{};
  // A text of the caller's own, which has to survive when the reply carries only the interfaces.
  std::strcpy(kept.szCommunity, "mine");
  ext_ptr = reinterpret_cast<BYTE*>(&kept);
  ASSERT_THAT(DGetNetInfo(session_, &ext_ptr, &count, NET_INFO_INFO_1), IsCode(D_SUCCESS));
  EXPECT_STREQ(kept.szCommunity, "mine");
  EXPECT_EQ(kept.dwSysNetInfoCount, 2u);
  DFree(kept.pstSysNetInfo);

  // Here a reply id other than 0 delivers no array, unlike the information text and health, which
  // are still handed over.
  Script({{"kind", "reply"}, {"id", 1}, {"payload_hex", "00"}});
  array = nullptr;
  EXPECT_THAT(DGetNetInfo(session_, &array, &count, NET_INFO_INFO_0), IsCode(D_GET_INFO_ERROR));
  EXPECT_EQ(array, nullptr);
}

TEST_F(HsmInfoSim, Statistics) {
  DWORD v[7];
  // Filled with 0xAB so that a value the call does not write cannot pass for an expected 0.
  std::memset(v, 0xAB, sizeof(v));
  ASSERT_THAT(DGetStatInfo(session_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), IsCode(D_SUCCESS));
  const DWORD expected[7] = {1, 5, 1, 1024, 512, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], expected[i]) << i;
  // Each output may be left out; with all seven null the call still succeeds.
  EXPECT_THAT(DGetStatInfo(session_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              IsCode(D_SUCCESS));
  EXPECT_THAT(DGetStatInfo(nullptr, &v[0], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              IsCode(D_INVALID_CONTEXT));
}

TEST_F(HsmInfoSim, SessionReadsItsFirmwareVersionFromTheInformationText) {
  // The version is read on a reopened session, before the test makes any other information call on
  // it.
  ReopenSession();
  // Starts at -1 so that D_SUCCESS must have been written by the call.
  int rv = -1;
  // The expected value is above 4294967295, so the version needs a 64-bit type from end to end.
  EXPECT_EQ(AsSession(session_)->GetFirmwareVersion(rv), 6010000000u);
  EXPECT_THAT(rv, IsCode(D_SUCCESS));
}

}  // namespace
