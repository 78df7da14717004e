// SPDX-License-Identifier: Apache-2.0
// The card's cryptography against vectors computed by hand with an
// independent triple-DES implementation.
#include "smartcard/sc_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks key agreement, MACs, checksums, PIN blocks and the DES wrappers against fixed results.
// Hex turns digit pairs into bytes and ignores an odd last digit; it also builds the shared
// constants before any test runs. The session keys kS1 and kS2 are the expected output of the
// first test and the input keys of the MAC and PIN-block encipherment tests, so those tests do not
// depend on the first one having run.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const std::vector<uint8_t> kKl = Hex("0123456789ABCDEF");
const std::vector<uint8_t> kKr = Hex("FEDCBA9876543210");
const std::vector<uint8_t> kCardRandom = Hex("1122334455667788");
const std::vector<uint8_t> kHostRandom = Hex("A1A2A3A4A5A6A7A8");
const std::vector<uint8_t> kS1 = Hex("3EB3B72576BBBE83");
const std::vector<uint8_t> kS2 = Hex("ECAA54F11CEDC517");

TEST(ScCrypto, SessionKeysAndCardCryptogram) {
  uint8_t s1[8], s2[8];
  const std::vector<uint8_t> cryptogram = Hex("EC955F0F");
  ASSERT_TRUE(KatsCore(kKl.data(), kKr.data(), kCardRandom.data(), kHostRandom.data(), cryptogram.data(), s1, s2));
  EXPECT_EQ(std::vector<uint8_t>(s1, s1 + 8), kS1);
  EXPECT_EQ(std::vector<uint8_t>(s2, s2 + 8), kS2);
  // One bit off in the card's proof, or the halves of the transport key swapped: refused.
  std::vector<uint8_t> wrong = cryptogram;
  // Changes the last of the four bytes, which a comparison that stops early would miss.
  wrong[3] ^= 0x01;
  EXPECT_FALSE(KatsCore(kKl.data(), kKr.data(), kCardRandom.data(), kHostRandom.data(), wrong.data(), s1, s2));
  // Swapping the halves swaps the two session keys as well, so the proof comes out different.
  EXPECT_FALSE(KatsCore(kKr.data(), kKl.data(), kCardRandom.data(), kHostRandom.data(), cryptogram.data(), s1, s2));
}

TEST(ScCrypto, MacsOverCommands) {
  struct Row {
    const char* what;
    std::vector<uint8_t> data;
    std::vector<uint8_t> mac;
  };
  // 5 header bytes and 32 data bytes make 37, which exercises the zero padding; the second row
  // needs none.
  std::vector<uint8_t> label_update = Hex("04D6850023");
  for (uint8_t i = 0; i < 32; ++i) label_update.push_back(i);
  const Row rows[] = {
      {"label update: 37 bytes, padded to 40", label_update, Hex("8DD15340163E5E4E")},
      {"one whole block: nothing added", Hex("0001020304050607"), Hex("96A42731DC144F7C")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t mac[8];
    ASSERT_TRUE(CRYCKSCore(kS1.data(), kS2.data(), r.data.data(), r.data.size(), mac));
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 8), r.mac);
  }
  uint8_t mac[8];
  std::vector<uint8_t> too_long(273);
  EXPECT_FALSE(CRYCKSCore(kS1.data(), kS2.data(), too_long.data(), too_long.size(), mac));
}

TEST(ScCrypto, KeyBlockChecksum) {
  // The XOR of 1 to 8 is 8, and the complement of 08 is F7.
  uint8_t block[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(CalcCheckSum(block), 0xF7);
  // The reserved byte and a checksum already present do not count; the type does.
  block[1] = 0x55;
  block[3] = 0xF7;
  EXPECT_EQ(CalcCheckSum(block), 0xF7);
  // The XOR goes from 8 to 9, whose complement is F6.
  block[0] = 0x01;
  EXPECT_EQ(CalcCheckSum(block), 0xF6);
}

TEST(ScCrypto, PinPackingAndPinBlock) {
  uint8_t packed[4];
  ASSERT_TRUE(PackScPin("12345678", packed));
  EXPECT_EQ(std::vector<uint8_t>(packed, packed + 4), Hex("12345678"));
  // A second PIN with its digits out of sequence, so that a mix-up of positions would show.
  ASSERT_TRUE(PackScPin("58206914", packed));
  EXPECT_EQ(std::vector<uint8_t>(packed, packed + 4), Hex("58206914"));

  uint8_t block[16];
  ASSERT_TRUE(MakeScPinBlock("12345678", 0x83, 0x00, block));
  // The last two bytes are the sum of the first fourteen: 47 + B0 + 2 * (12 + 34 + 56 + 78) + 83 =
  // 03A2 in hex.
  EXPECT_EQ(std::vector<uint8_t>(block, block + 16), Hex("470000B01234567812345678830003A2"));

  // "1234567A" would pass as hex but not as decimal, and "12 45678" has the right length but
  // contains a space.
  for (const char* bad : {"1234567", "123456789", "1234567A", "12 45678", "", "abcdefgh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsScPinText(bad));
    EXPECT_FALSE(PackScPin(bad, packed));
    EXPECT_FALSE(MakeScPinBlock(bad, 0x83, 0, block));
  }
  EXPECT_FALSE(IsScPinText(nullptr));
}

TEST(ScCrypto, SumAndTripleDes) {
  uint8_t data[14];
  std::memset(data, 0xFF, sizeof(data));
  uint8_t sum[2];
  UpdateBinSmcSum(data, sum);
  EXPECT_EQ(sum[0], 0x0D);  // 14 * 255 = 0x0DF2
  EXPECT_EQ(sum[1], 0xF2);

  // The PIN block as the card receives it: the decrypt direction under the session keys.
  const std::vector<uint8_t> plain = Hex("470000B01234567812345678830003A2");
  std::vector<uint8_t> sent(16);
  // The two blocks are processed independently, without chaining, and in the decrypt direction.
  for (size_t off = 0; off < 16; off += 8) {
    ASSERT_TRUE(vq::sc::Des2Block(kS1.data(), kS2.data(), plain.data() + off, sent.data() + off, true));
  }
  EXPECT_EQ(sent, Hex("692D3BA495A21C550EB43A73553EF460"));
  std::vector<uint8_t> back(16);
  // Encrypting and then decrypting must give the start value back, which shows that the two CBC
  // directions are inverses.
  ASSERT_TRUE(vq::sc::Des2Cbc(kS1.data(), kS2.data(), plain.data(), 16, back.data(), false));
  std::vector<uint8_t> again(16);
  ASSERT_TRUE(vq::sc::Des2Cbc(kS1.data(), kS2.data(), back.data(), 16, again.data(), true));
  EXPECT_EQ(again, plain);
  // 12 bytes is one and a half blocks and is refused.
  EXPECT_FALSE(vq::sc::Des2Cbc(kS1.data(), kS2.data(), plain.data(), 12, back.data(), false));
}

}  // namespace
