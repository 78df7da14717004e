// SPDX-License-Identifier: Apache-2.0
// The network configuration reply (request 510) to delivered records.
#include "admin/net_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "result_code.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// Runs ParseNetInfo on replies built in memory, with no session. Reply turns address pairs into
// the wire layout: a count byte, one SYS_NET_INFO_INTERNAL per pair and, if asked, the extended
// record. The tests cover the conversion to text, the optional extended part and the outputs after
// a short reply. Each successful parse hands over an array, which the test gives back with DFree.
struct Interface {
  BYTE ip[4];
  BYTE gateway[4];
};

// Only the address and gateway differ between records; the other fields are fixed, so the tests
// compare them with constants. The count travels in one byte, which limits a reply to 255
// interfaces.
std::vector<BYTE> Reply(const std::vector<Interface>& interfaces, bool extended) {
  std::vector<BYTE> out{static_cast<BYTE>(interfaces.size())};
  for (const Interface& i : interfaces) {
    SYS_NET_INFO_INTERNAL rec{};
    // Copied by length because the literal holds zero bytes; a string copy would end after the
    // first byte.
    std::memcpy(rec.pbMac, "\x02\x00\x00\x00\x00\x07", 6);
    std::memcpy(rec.dwIp, i.ip, 4);
    std::memcpy(rec.dwMask, "\xff\xff\xff\x00", 4);
    std::memcpy(rec.dwDefGateway, i.gateway, 4);
    rec.bUp = 1;
    rec.dwSpeed = 1000;
    // Four bytes without a terminator; the zeroed record supplies it.
    std::memcpy(rec.pbName, "eth0", 4);
    const BYTE* p = reinterpret_cast<const BYTE*>(&rec);
    out.insert(out.end(), p, p + sizeof(rec));
  }
  if (extended) {
    SYS_NET_INFO_INTERNAL_1 ext{};
    std::memcpy(ext.pbSTATIC_ROUTES[0], "10.9.0.0/16", 11);
    std::memset(ext.pbCOMMUNITY_STR, 'c', sizeof(ext.pbCOMMUNITY_STR));  // unterminated field
    std::memcpy(ext.pbSYS_CONTACT, "ops", 3);
    std::memcpy(ext.pbSYS_LOCATION, "rack 7", 6);
    std::memcpy(ext.pdwTARGETS[0], "\x0a\x00\x00\x09", 4);
    // Targets 0 to 1 are set here and the rest stay zero, which gives the test both forms of an
    // unset target.
    std::memset(ext.pdwTARGETS[1], 0xFF, 4);
    const BYTE* p = reinterpret_cast<const BYTE*>(&ext);
    out.insert(out.end(), p, p + sizeof(ext));
  }
  return out;
}

TEST(NetInfo, AddressesAndBondingModes) {
  const std::vector<Interface> interfaces = {
      {{192, 168, 1, 5}, {192, 168, 1, 1}}, {{0, 0, 0, 0}, {1, 0, 0, 0}}, {{255, 255, 255, 255}, {2, 0, 0, 0}},
      {{10, 0, 0, 1}, {3, 0, 0, 0}},        {{10, 0, 0, 2}, {4, 0, 0, 0}},
  };
  const char* gateways[] = {"192.168.1.1", "hot standby", "balance", "aggregation", "4.0.0.0"};
  const char* ips[] = {"192.168.1.5", "0.0.0.0", "255.255.255.255", "10.0.0.1", "10.0.0.2"};
  const std::vector<BYTE> reply = Reply(interfaces, false);
  SYS_NET_INFO* array = nullptr;
  DWORD count = 0;
  ASSERT_THAT(ParseNetInfo(reply.data(), reply.size(), NET_INFO_INFO_0, &array, &count, nullptr), IsCode(D_SUCCESS));
  ASSERT_EQ(count, interfaces.size());
  for (size_t i = 0; i < interfaces.size(); ++i) {
    EXPECT_STREQ(array[i].szDefGateway, gateways[i]) << i;
    EXPECT_STREQ(array[i].szIp, ips[i]) << i;
    EXPECT_STREQ(array[i].szMask, "255.255.255.0");
    EXPECT_STREQ(array[i].szName, "eth0");
    EXPECT_EQ(array[i].bUp, 1);
    const DWORD speed = array[i].dwSpeed;  // packed field: read by value
    EXPECT_EQ(speed, 1000u);
    EXPECT_EQ(array[i].pbMac[5], 7);
  }
  DFree(array);
}

TEST(NetInfo, ExtendedRecordWhenPresent) {
  const std::vector<BYTE> reply = Reply({{{10, 0, 0, 5}, {10, 0, 0, 1}}}, true);
  SYS_NET_INFO_1 ext{};
  SYS_NET_INFO* array = nullptr;
  DWORD count = 0;
  ASSERT_THAT(ParseNetInfo(reply.data(), reply.size(), NET_INFO_INFO_1, &array, &count, &ext), IsCode(D_SUCCESS));
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(ext.pszStaticRoutes[0], "10.9.0.0/16");
  // The wire field is full, so the string ends at 64 characters only if the parser added the
  // terminator.
  EXPECT_EQ(std::string(ext.szCommunity), std::string(64, 'c'));
  EXPECT_STREQ(ext.szSysContact, "ops");
  EXPECT_STREQ(ext.szSyaLocation, "rack 7");
  EXPECT_STREQ(ext.pszTARGETS[0], "10.0.0.9");
  EXPECT_STREQ(ext.pszTARGETS[1], "");  // 255.255.255.255: unset
  EXPECT_STREQ(ext.pszTARGETS[2], "");  // 0.0.0.0: unset
  DFree(array);

  // Without the extended part the caller's fields stay as they were.
  const std::vector<BYTE> plain = Reply({{{10, 0, 0, 5}, {10, 0, 0, 1}}}, false);
  SYS_NET_INFO_1 kept{};
  std::strcpy(kept.szCommunity, "mine");
  ASSERT_THAT(ParseNetInfo(plain.data(), plain.size(), NET_INFO_INFO_1, &array, &count, &kept), IsCode(D_SUCCESS));
  EXPECT_STREQ(kept.szCommunity, "mine");
  DFree(array);
}

TEST(NetInfo, ShortRepliesAreRefused) {
  const std::vector<BYTE> reply = Reply({{{10, 0, 0, 5}, {10, 0, 0, 1}}, {{10, 0, 0, 6}, {10, 0, 0, 1}}}, false);
  // Three cuts: no count byte, a count of 2 with no records, and a last record one byte short.
  for (size_t len : {size_t{0}, size_t{1}, reply.size() - 1}) {
    // A bogus pointer and a count of 9 show that the parser resets both outputs before it fails.
    SYS_NET_INFO* array = reinterpret_cast<SYS_NET_INFO*>(1);
    DWORD count = 9;
    EXPECT_THAT(ParseNetInfo(reply.data(), len, NET_INFO_INFO_0, &array, &count, nullptr),
                IsCode(D_INVALID_RESPONSE)) << len;
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
  }
  // A lone count of 0 is a valid reply. The parser still allocates a block for it, hence the DFree
  // below.
  const BYTE none[] = {0};
  SYS_NET_INFO* array = nullptr;
  DWORD count = 9;
  EXPECT_THAT(ParseNetInfo(none, sizeof(none), NET_INFO_INFO_0, &array, &count, nullptr), IsCode(D_SUCCESS));
  EXPECT_EQ(count, 0u);
  DFree(array);
}

}  // namespace
