// HSM information (request 503, 509 and the information probe), the
// keep-alive of DAdmOperation and the HSM's PKCS#11 information (57): the
// item cutter on its own, then everything through the simulated HSM.
#include "admin/hsm_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hsm_sim_fixture.h"
#include "nlohmann/json.hpp"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::HsmSim;

std::vector<BYTE> Block(size_t len) {
  std::vector<BYTE> block(VQ_STAT_INFO_BLOCK_LEN, 0);
  const uint64_t date = 951827696;
  std::memcpy(block.data() + 4199, &date, sizeof(date));
  block[4736] = 1;                                   // NTP enabled
  const BYTE addr[4] = {192, 168, 1, 1};
  std::memcpy(block.data() + 4737, addr, 4);         // first server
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
  const std::vector<BYTE> short_block = Block(4199);
  SYS_REPL_INFO repl{};
  DWORD len = 0;
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 3, reinterpret_cast<BYTE*>(&repl), &len,
                                    FALSE), 0);
  uint64_t date = 77;
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 4, reinterpret_cast<BYTE*>(&date), &len,
                                    FALSE), D_NOT_IMPLEMENTED);
  EXPECT_EQ(date, 0u);
  std::vector<BYTE> all(sizeof(SYS_ALL_INFO), 0);
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 9, all.data(), &len, TRUE),
            D_NOT_IMPLEMENTED);
  SYS_ALL_INFO record;
  std::memcpy(&record, all.data(), sizeof(record));
  EXPECT_EQ(record.nFilledCount, 4);
  EXPECT_EQ(len, 10947u);
  EXPECT_EQ(Parse_Mod_Stat_Get_Info(short_block.data(), short_block.size(), 10, all.data(), &len, FALSE),
            D_INVALID_PARAM);
}

class HsmInfoSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new HsmSim({.addr = "127.0.26.1"});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    ASSERT_TRUE(HsmSim::IsOk(sim_->Control(R"({"cmd": "auth", "op": "add_user", "name": "admin", "password": "admin-pw"})")));
    ASSERT_EQ(DInitialize(0), 0);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(HsmSim::IsOk(sim_->Control(R"({"cmd": "info", "op": "reset"})")));
    ASSERT_TRUE(sim_->Clear());
    AUTH_PWD auth{};
    std::strcpy(auth.szAddr, sim_->addr().c_str());
    auth.nPort = sim_->port();
    std::memcpy(auth.szUserId, "admin", 5);
    std::memcpy(auth.szPassword, "admin-pw", 8);
    ASSERT_EQ(DOpenSession(&session_, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&auth), sizeof(auth),
                           ENCRYPTED_CONN | CACHE_BYPASS), 0);
  }
  void TearDown() override { DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE); }
  bool Control(const std::string& command) { return HsmSim::IsOk(sim_->Control(command)); }
  static HsmSim* sim_;
  HSESSIONCTX session_ = nullptr;
};
HsmSim* HsmInfoSim::sim_ = nullptr;

TEST_F(HsmInfoSim, CurrentDate) {
  ASSERT_TRUE(Control(R"({"cmd": "info", "op": "set_date", "seconds": 951827696})"));
  BOOL final_flag = TRUE;
  uint64_t date = 0;
  DWORD len = sizeof(date);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_CURRENT_DATE, reinterpret_cast<BYTE*>(&date), &len, 0), 0);
  EXPECT_EQ(date, 951827696u);
  EXPECT_FALSE(final_flag);
  len = 7;
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_CURRENT_DATE, reinterpret_cast<BYTE*>(&date), &len, 0),
            D_MORE_DATA);
  EXPECT_EQ(len, 8u);
  ASSERT_TRUE(Control(R"({"cmd": "info", "op": "set_block_len", "length": 27})"));
  len = sizeof(date);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_CURRENT_DATE, reinterpret_cast<BYTE*>(&date), &len, 0),
            D_INVALID_RESPONSE);
}

TEST_F(HsmInfoSim, SizeQueriesAndRefusedParameters) {
  BOOL final_flag = FALSE;
  DWORD len = 0;
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_ALL_INFO, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 10947u);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_HSM_INFO, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_FIPS_MODE | HI_DISK_INFO, nullptr, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_MODULE_INFO, nullptr, &len, 0), D_NOT_IMPLEMENTED);
  EXPECT_EQ(DGetHsmInfo(nullptr, &final_flag, HI_CURRENT_DATE, nullptr, &len, 0), D_INVALID_CONTEXT);
  const nlohmann::json records = nlohmann::json::parse(sim_->Records());
  for (const auto& connection : records["records"])
    for (const auto& request : connection["requests"]) EXPECT_NE(request["code"].get<int>(), 503);  // nothing sent
}

TEST_F(HsmInfoSim, HealthInformationTextAndWholeBlock) {
  BOOL final_flag = FALSE;
  SYS_HEALTH health{};
  DWORD len = sizeof(health);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_SYS_HEALTH, reinterpret_cast<BYTE*>(&health), &len, 0), 0);
  EXPECT_TRUE(final_flag);
  EXPECT_EQ(health.dwBatteryOK, 1u);
  char text[1024] = {};
  len = sizeof(text);
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_HSM_INFO, reinterpret_cast<BYTE*>(text), &len, 0), 0);
  EXPECT_EQ(std::string(text).rfind("Dori Vovuda Davoze ", 0), 0u);
  std::vector<BYTE> all(sizeof(SYS_ALL_INFO), 0);
  len = static_cast<DWORD>(all.size());
  EXPECT_EQ(DGetHsmInfo(session_, &final_flag, HI_ALL_INFO, all.data(), &len, 0), 0);
  SYS_ALL_INFO record;
  std::memcpy(&record, all.data(), sizeof(record));
  EXPECT_EQ(record.nFilledCount, 10);
  EXPECT_EQ(record.stStatusInfo.dwCPU, 5u);
}

TEST_F(HsmInfoSim, KeepAliveProbe) {
  EXPECT_EQ(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), 0);
  EXPECT_EQ(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 5), D_INVALID_PARAM);
  EXPECT_EQ(DAdmOperation(session_, AO_ADD_CLUSTER_LIST, nullptr, 0, 0), D_DEPRECATED);
  EXPECT_EQ(DAdmOperation(session_, 99, nullptr, 0, 0), D_INVALID_PARAM);
  EXPECT_EQ(DAdmOperation(nullptr, AO_KEEPALIVE, nullptr, 0, 0), D_INVALID_CONTEXT);
  ASSERT_TRUE(sim_->Script(R"({"kind": "close"})"));
  EXPECT_LT(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), 0);
}

TEST_F(HsmInfoSim, P11InformationDocument) {
  ASSERT_TRUE(Control(R"({"cmd": "info", "op": "set_p11", "values": {"label": "Lab HSM", "tampered_hsm": 3}})"));
  HP11ATTRCTX info = nullptr;
  ASSERT_EQ(DGetHSMP11Info(session_, &info, 0), 0);
  char label[64] = {};
  DWORD len = sizeof(label);
  EXPECT_EQ(DGetHSMP11InfoAttr(info, 6, label, &len, 0), 0);
  EXPECT_EQ(std::string(label, len), "Lab HSM");
  BYTE tampered = 0;
  len = 1;
  EXPECT_EQ(DGetHSMP11InfoAttr(info, 22, &tampered, &len, 0), 0);
  EXPECT_EQ(tampered, 1);
  char alias[16] = {};
  len = sizeof(alias);
  EXPECT_EQ(DGetHSMP11InfoAttr(info, 36, alias, &len, 0), 0);
  EXPECT_EQ(std::string(alias, len), "sim");
  len = sizeof(alias);
  EXPECT_EQ(DGetHSMP11InfoAttr(info, 37, alias, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetHSMP11InfoAttr(nullptr, 6, alias, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DDestroyHSMP11Info(&info, 0), 0);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(DDestroyHSMP11Info(&info, 0), 0);

  // A document longer than 15360 bytes is refused, no context made.
  ASSERT_TRUE(Control(R"({"cmd": "info", "op": "set_p11", "values": {"alias": ")" + std::string(16000, 'a') + "\"}}"));
  info = nullptr;
  EXPECT_EQ(DGetHSMP11Info(session_, &info, 0), D_MORE_DATA);
  EXPECT_EQ(info, nullptr);
}

}  // namespace
