// SPDX-License-Identifier: Apache-2.0
// The HSM address field against what reads it: each form typed into the
// field is handed as it is to the library (the PKCS#11 module and the
// OpenSSL engine pass their variable on the same way, to port 4433), and
// the field keeps exactly the forms that reach the HSM.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_sim_test.h"
#include "hsm/hsm_session.h"
#include "hsm/validators.h"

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

}  // namespace
}  // namespace velkorcon
