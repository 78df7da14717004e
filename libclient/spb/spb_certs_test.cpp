// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_certs.h"

#include <gtest/gtest.h>

namespace {

// Bit 31 wins over bit 30: 0xC0000000 gives the same codes as 0x80000000, and 0x40000000 alone
// gives the 49003 pair. Bit 29 and the low 16 bits leave the defaults.
TEST(SpbCerts, ParameterBitsToRequestCodes) {
  const struct {
    DWORD param;
    DWORD import_code;
    DWORD map_code;
  } rows[] = {
      {0x00000000, 40005, 40003}, {0x80000000, 40009, 40008}, {0xC0000000, 40009, 40008},
      {0x40000000, 49003, 49002}, {0x20000000, 40005, 40003}, {0x0000FFFF, 40005, 40003},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vq::spb::ImportCertCode(r.param), r.import_code) << std::hex << r.param;
    EXPECT_EQ(vq::spb::NewSearchMapCode(r.param), r.map_code) << std::hex << r.param;
  }
}

}  // namespace
