// SPDX-License-Identifier: Apache-2.0
// The DER of the key blob translation: lengths checked against the input,
// the indefinite form refused, numbers written minimal.
#include "common/csp_der.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<BYTE>;

TEST(CspDer, PublicKeyIsMinimalAndReadsBack) {
  const BYTE modulus[4] = {0x00, 0x00, 0xC1, 0x02};
  const DerBytes der = encode_pub_key(modulus, sizeof(modulus), 3);
  // Leading zeros dropped, one 0x00 before a set top bit; exponent 3 in one byte.
  EXPECT_EQ(der, (Bytes{0x30, 0x08, 0x02, 0x03, 0x00, 0xC1, 0x02, 0x02, 0x01, 0x03}));
  DerSpan m, e;
  size_t used = 0;
  ASSERT_TRUE(decode_pub_key(der.data(), der.size(), true, &m, &e, &used));
  EXPECT_EQ(Bytes(m.p, m.p + m.len), (Bytes{0xC1, 0x02}));
  EXPECT_EQ(Bytes(e.p, e.p + e.len), (Bytes{0x03}));
  EXPECT_EQ(used, der.size());
  const DerBytes f4 = encode_pub_key(modulus, sizeof(modulus), 65537);
  EXPECT_EQ(Bytes(f4.end() - 5, f4.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
}

TEST(CspDer, MalformedInputIsRefused) {
  const Bytes good = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03};
  ASSERT_TRUE(decode_pub_key(good.data(), good.size(), true, nullptr, nullptr, nullptr));
  const Bytes cases[] = {
      {0x30, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00, 0x00},  // indefinite length
      {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03},              // longer than the input
      {0x30, 0x06, 0x02, 0x05, 0x05, 0x02, 0x01, 0x03},              // inner length past the outer
      {0x30, 0x84, 0x00, 0x00, 0x00, 0x06},                          // four-octet length
      {0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03},              // not a SEQUENCE
      {0x30},                                                        // cut header
      {0x30, 0x81},                                                  // cut long length
  };
  for (const Bytes& c : cases) EXPECT_FALSE(decode_pub_key(c.data(), c.size(), true, nullptr, nullptr, nullptr));
  // Trailing bytes: refused when the structure must fill the input, measured otherwise.
  Bytes trailing = good;
  trailing.push_back(0x00);
  EXPECT_FALSE(decode_pub_key(trailing.data(), trailing.size(), true, nullptr, nullptr, nullptr));
  size_t used = 0;
  ASSERT_TRUE(get_pub_key_der_size(trailing.data(), trailing.size(), &used));
  EXPECT_EQ(used, good.size());
}

TEST(CspDer, PrivateKeyRoundTrip) {
  const BYTE n[2] = {0xB3, 0x01}, e[4] = {0, 1, 0, 1}, d[2] = {0x00, 0x11}, p[1] = {0x83}, q[1] = {0x05},
             dp[1] = {0x01}, dq[1] = {0x02}, qi[1] = {0x80};
  const DerSpan nums[8] = {{n, 2}, {e, 4}, {d, 2}, {p, 1}, {q, 1}, {dp, 1}, {dq, 1}, {qi, 1}};
  const DerBytes der = encode_priv_key(nums);
  DerSpan out[9];
  ASSERT_TRUE(decode_priv_key(der.data(), der.size(), out));
  EXPECT_EQ(Bytes(out[0].p, out[0].p + out[0].len), (Bytes{0x00}));  // version 0 keeps its byte
  EXPECT_EQ(Bytes(out[1].p, out[1].p + out[1].len), (Bytes{0xB3, 0x01}));
  EXPECT_EQ(Bytes(out[2].p, out[2].p + out[2].len), (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(Bytes(out[3].p, out[3].p + out[3].len), (Bytes{0x11}));
  EXPECT_EQ(Bytes(out[8].p, out[8].p + out[8].len), (Bytes{0x80}));
  Bytes shorter(der.begin(), der.end() - 1);
  EXPECT_FALSE(decode_priv_key(shorter.data(), shorter.size(), out));
}

}  // namespace
