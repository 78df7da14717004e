// SPDX-License-Identifier: Apache-2.0
// The HSM address field and the load-balance rows against what reads them:
// each form typed into the field is handed as it is to the library (the
// PKCS#11 module and the OpenSSL engine pass their variable on the same
// way, to port 4433), each form typed into a row reaches the library
// through the list file, and both keep exactly the forms that reach the
// HSM.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console_sim_test.h"
#include "files/load_balance_file.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "hsm/validators.h"
#include "settings/local_settings.h"

namespace velkorcon {
namespace {

class AddressFieldSim : public vq_test::ConsoleSimTest {};

TEST_F(AddressFieldSim, TheFieldKeepsExactlyTheFormsThatReachTheHsm) {
  const std::string address = sim().addr();
  in_addr parsed{};
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  const uint32_t host = ntohl(parsed.s_addr);
  // The same address as one number and in hexadecimal parts: the system's
  // look-up reads both as that address.
  const std::string as_number = std::to_string(host);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%x.0x%x.0x%x.0x%x", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                host & 0xFF);
  const struct {
    std::string text;
    bool reaches;
  } rows[] = {
      {address, true},
      {as_number, true},
      {hex, true},
      {address + ":4433", false},
      {address + ":65536", false},
      {address + ":0", false},
      {address + ":-1", false},
      {address + ":0x10", false},
      {std::string(kUser) + "@" + address, false},
      {address + "/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    HSESSIONCTX session = nullptr;
    const int rv = OpenHsmSession(row.text, kUser, kPassword, &session, true, true);
    if (session != nullptr) CloseHsmSession(&session);
    ASSERT_EQ(rv == D_SUCCESS, row.reaches) << rv;
    EXPECT_EQ(FieldCharacterRefusal("IP/Address", row.text, FieldText::kHost).empty(), row.reaches);
  }
}

// A load-balance row against what reads it: each form typed into a row is
// written to the list file by the page's own writer, the library is
// started on that list as every program of the user starts on it, and a
// session is opened through the list. A row takes exactly the forms that
// reach the HSM, and the page's check before it writes says the same of
// each.
class ListRowSim : public vq_test::ConsoleSimTest {
 protected:
  // While it lives the library runs on the list setting of the user's
  // environment; afterwards as the suite started it.
  class LibraryOnList {
   public:
    LibraryOnList() {
      DFinalize();
      started_ = StartClientLibrary(128) == D_SUCCESS;
    }
    ~LibraryOnList() {
      DFinalize();
      StartClientLibrary(128);
    }
    LibraryOnList(const LibraryOnList&) = delete;
    LibraryOnList& operator=(const LibraryOnList&) = delete;
    bool started() const { return started_; }

   private:
    bool started_ = false;
  };
};

TEST_F(ListRowSim, ARowKeepsExactlyTheFormsThatReachTheHsm) {
  const std::string address = sim().addr();
  in_addr parsed{};
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  const uint32_t host = ntohl(parsed.s_addr);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%x.0x%x.0x%x.0x%x", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                host & 0xFF);
  const std::string list = root_ + "/lists/lb.txt";
  ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d' '" + root_ + "/lists'").c_str()), 0);
  vq_test::WriteWholeFile(root_ + "/config/environment.d/60-velkor.conf", "HSM_LOAD_BALANCE_LIST=" + list + "\n");
  vq_test::WriteWholeFile(list, "");
  Save("HSM_LOAD_BALANCE_LIST", list);
  const struct {
    std::string text;
    bool reaches;
  } rows[] = {
      {address, true},
      {std::to_string(host), true},
      {hex, true},
      {address + ":4433", false},
      {address + ":65536", false},
      {std::string(kUser) + "@" + address, false},
      {address + "/", false},
      {"https://" + address, false},
      {"https://" + address + ":4433/", false},
      {address + "?a=b&c", false},
      {address + "#1", false},
      {address + "%lo", false},
      {"[" + address + "]", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_TRUE(SaveLoadBalanceList({row.text}, nullptr, false));
    // The page's check before it writes, by the library's own reader.
    const std::string written = vq_test::ReadWholeFile(list);
    const std::vector<vq::platform::LoadBalanceFileEntry> servers = vq::platform::ParseLoadBalanceFile(written);
    ASSERT_EQ(servers.size(), 1u) << written;
    ASSERT_EQ(servers[0].address, row.text);
    int port = 0;
    const vq::platform::LoadBalanceFault fault =
        vq::platform::CheckLoadBalanceServer(servers[0], &port, vq::platform::ResolvesToIpv4);
    EXPECT_EQ(fault == vq::platform::LoadBalanceFault::kNone, row.reaches) << static_cast<int>(fault);
    int rv = 0;
    {
      LibraryOnList library;
      ASSERT_TRUE(library.started());
      HSESSIONCTX session = nullptr;
      rv = OpenHsmSession("", kUser, kPassword, &session, false, true);
      if (session != nullptr) CloseHsmSession(&session);
    }
    ASSERT_EQ(rv == D_SUCCESS, row.reaches) << rv;
    const std::string words = FieldCharacterRefusal("Load Balance, row 1", row.text, FieldText::kListAddress);
    EXPECT_EQ(words.empty(), row.reaches) << words;
  }
}

}  // namespace
}  // namespace velkorcon
