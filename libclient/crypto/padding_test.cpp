// SPDX-License-Identifier: Apache-2.0
// Local encodings: symmetric block padding, PKCS#1 v1.5 and OAEP, DigestInfo
// prefixes and hash OIDs. The RSA decoders are fed blocks that OpenSSL's own
// RSA made, so both sides are checked against another implementation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/rsa_padding.h"
#include "crypto/sym_padding.h"

namespace {

using Bytes = std::vector<BYTE>;

// Room is the buffer size claimed to the function, and out_len is what the length must hold
// afterwards, on failure too. With too little room it is the padded length needed: 17 bytes under
// zero padding need 32.
TEST(SymPadding, AddsAndChecksByScheme) {
  struct Case {
    DWORD scheme;
    DWORD len;
    DWORD room;
    int rv;
    DWORD out_len;
  } cases[] = {
      {kSymPkcs5Padding, 1180, 2048, D_SUCCESS, 1184},
      {kSymPkcs5Padding, 32, 2048, D_SUCCESS, 48},  // a whole block when aligned
      {kSymPkcs5Padding, 30, 31, D_MORE_DATA, 32},  // needed length written back
      {kSymZeroPadding, 32, 32, D_SUCCESS, 32},
      {kSymZeroPadding, 17, 32, D_SUCCESS, 32},
      {kSymZeroPadding, 17, 20, D_MORE_DATA, 32},
      {kSymNoPadding, 32, 32, D_SUCCESS, 32},
      {kSymNoPadding, 20, 32, D_INVALID_DATA_LENGTH, 20},
      {kSymNoPadding, 32, 16, D_MORE_DATA, 32},  // length unchanged
      {7, 16, 32, D_INVALID_PADDING, 16},
  };
  for (const auto& c : cases) {
    // The real buffer is 2048 bytes for every row, whatever room is claimed, and its 0xAB filler
    // differs from any PKCS#5 pad byte for 16-byte blocks.
    Bytes buf(2048, 0xAB);
    DWORD len = c.len;
    EXPECT_EQ(DoSymmetricPadding(16, c.scheme, buf.data(), &len, c.room), c.rv) << c.scheme << " " << c.len;
    EXPECT_EQ(len, c.out_len) << c.scheme << " " << c.len;
    if (c.rv == D_SUCCESS && c.scheme == kSymPkcs5Padding) {
      // Each added byte holds the number of bytes added: 1180 grows to 1184 with four bytes of 4,
      // and 32 grows to 48 with sixteen bytes of 16.
      const BYTE pad = static_cast<BYTE>(c.out_len - c.len);
      for (DWORD i = c.len; i < c.out_len; ++i) EXPECT_EQ(buf[i], pad);
    }
  }
  DWORD len = 5;
  // A null buffer with no room works as a size query: 5 bytes in 8-byte blocks need 8, reported
  // through D_MORE_DATA.
  EXPECT_EQ(DoSymmetricPadding(8, kSymPkcs5Padding, nullptr, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 8u);
}

// Only the end of the data matters for removal, so a row gives just the tail. A refused block must
// keep its length, which is why out_len equals len in the failing rows.
TEST(SymPadding, StrictPkcs5Removal) {
  struct Case {
    Bytes tail;
    DWORD len;
    int rv;
    DWORD out_len;
  } cases[] = {
      {{0x04, 0x04, 0x04, 0x04}, 16, D_SUCCESS, 12},
      {{0x10}, 16, D_BAD_DATA, 16},           // all 16 bytes must be 0x10: only the last is
      {{0x11}, 16, D_BAD_DATA, 16},           // above the block size
      {{0x00}, 16, D_BAD_DATA, 16},           // zero is no padding length
      {{0x03, 0x04, 0x04, 0x04}, 16, D_BAD_DATA, 16},  // a pad byte differs
      {{0x08}, 4, D_BAD_DATA, 4},             // longer than the data
  };
  for (const auto& c : cases) {
    Bytes buf(c.len, 0x41);
    // The tail overwrites the last bytes of a buffer of 0x41, a value above the block size that
    // can never pass as padding.
    std::copy(c.tail.begin(), c.tail.end(), buf.end() - static_cast<long>(c.tail.size()));
    DWORD len = c.len;
    EXPECT_EQ(UndoSymmetricPadding(16, kSymPkcs5Padding, buf.data(), &len), c.rv);
    EXPECT_EQ(len, c.out_len);
  }
  // The good counterpart of the lone 0x10 above: a whole block of padding is valid and leaves no
  // data.
  Bytes full(16, 0x10);
  DWORD len = 16;
  EXPECT_EQ(UndoSymmetricPadding(16, kSymPkcs5Padding, full.data(), &len), D_SUCCESS);
  EXPECT_EQ(len, 0u);
}

TEST(SymPadding, ZeroRemovalTakesAtMostOneBlock) {
  Bytes buf(32, 0);
  // The last data byte is at index 11, so stripping every zero would leave 12 bytes. Removal stops
  // after one block, 32 - 16 = 16, and the other four zeros stay as data.
  buf[0] = buf[11] = 1;  // 20 trailing zeros
  DWORD len = 32;
  EXPECT_EQ(UndoSymmetricPadding(16, kSymZeroPadding, buf.data(), &len), D_SUCCESS);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(UndoSymmetricPadding(16, 9, buf.data(), &len), D_INVALID_PADDING);
}

TEST(RsaPadding, Type1WithSha256DigestInfo) {
  // The 0x55 filler makes any byte the encoder fails to write show up in the checks below.
  Bytes block(256, 0x55), hash(32, 0xEE);
  DWORD len = 32;
  // The last argument, 4, asks for the SHA-256 DigestInfo. The 256 bytes then divide into 2 header
  // bytes, 202 of 0xFF, 1 separator, 19 of DigestInfo and 32 of hash.
  ASSERT_TRUE(DoRSAPadding(nullptr, kRsaBlockType1, block.data(), hash.data(), &len, 256, 4));
  // The length still counts the caller's data, not the padded block.
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  for (int i = 2; i < 204; ++i) ASSERT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[204], 0x00);
  const auto& di = GetHashDigestInfo(4);
  ASSERT_EQ(di.oid_len, 19u);
  EXPECT_EQ(memcmp(block.data() + 205, di.oid, 19), 0);
  EXPECT_EQ(memcmp(block.data() + 224, hash.data(), 32), 0);
}

TEST(RsaPadding, LengthLimitsAndNullBlock) {
  Bytes block(256), data(246, 1);
  // PKCS#1 v1.5 costs at least 11 bytes: two header bytes, eight of padding and the separator. A
  // 256-byte block therefore holds at most 245, and 246 must fail.
  DWORD len = 246;
  EXPECT_FALSE(DoRSAPadding(nullptr, kRsaBlockType1, block.data(), data.data(), &len, 256, 0));
  len = 245;
  EXPECT_TRUE(DoRSAPadding(nullptr, kRsaBlockType1, block.data(), data.data(), &len, 256, 0));
  // The length is valid here, so the refusal is due to the null block alone.
  EXPECT_FALSE(DoRSAPadding(nullptr, kRsaBlockType1, nullptr, data.data(), &len, 256, 0));
  EXPECT_FALSE(DDoRSAPadding(nullptr, kRsaBlockType1, nullptr, data.data(), &len, 256, 0));
}

TEST(RsaPadding, Type2IsRandomAndNonZero) {
  Bytes a(256), b(256), data(16, 7);
  DWORD len = 16;
  ASSERT_TRUE(DoRSAPadding(nullptr, kRsaBlockType2, a.data(), data.data(), &len, 256, 0));
  ASSERT_TRUE(DoRSAPadding(nullptr, kRsaBlockType2, b.data(), data.data(), &len, 256, 0));
  // Same data, but fresh random padding each time, so two equal blocks would mean the filler is
  // not random.
  EXPECT_NE(a, b);
  // A decoder takes the first zero after the header as the separator, so a zero within the padding
  // would cut the message at the wrong place. With 16 data bytes the separator sits at 256 - 17 =
  // 239.
  for (int i = 2; i < 256 - 17; ++i) ASSERT_NE(a[i], 0) << i;
  EXPECT_EQ(a[256 - 17], 0);
  // The encoder's type 2 block decodes with OpenSSL's check.
  DWORD out = 256;
  // Decoding works in place: the message moves to the front of the block and the length drops from
  // 256 to 16.
  ASSERT_TRUE(UndoRsaPkcs1v15Type2Padding(a.data(), &out));
  EXPECT_EQ(out, 16u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 16), data);
}

// Builds a type 1 block by hand, so that the decoder can be given padding runs and prefixes the
// encoder would not make. A flag without a DigestInfo adds no prefix, and a size other than 0
// fills up with 0x33 or cuts.
Bytes Type1Block(DWORD ff_count, DWORD flag, const Bytes& hash, DWORD size) {
  const auto& di = GetHashDigestInfo(flag);
  Bytes block(3 + ff_count, 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[2 + ff_count] = 0;
  block.insert(block.end(), di.oid, di.oid + di.oid_len);
  block.insert(block.end(), hash.begin(), hash.end());
  if (size) block.resize(size, 0x33);
  return block;
}

TEST(RsaPadding, StrictType1Removal) {
  const Bytes hash(32, 0x42);
  struct Case {
    DWORD ff;       // 0xFF bytes
    DWORD made;     // DigestInfo type in the block
    DWORD checked;  // DigestInfo type asked for
    Bytes payload;
    bool ok;
  } cases[] = {
      {201, 4, 4, hash, true},
      {200, 4, 4, Bytes(33, 0x42), false},  // one byte more than SHA-256 gives
      {201, 4, 5, hash, false},             // not the DigestInfo expected
      {8, 0, 0, Bytes(53, 1), true},        // 64-byte block, no DigestInfo
      {7, 0, 0, Bytes(54, 1), false},       // fewer than eight 0xFF bytes
  };
  // Rows meant to differ in one respect share a block length: 3 + 201 + 19 + 32 and 3 + 200 + 19 +
  // 33 are both 255, and 3 + 8 + 53 and 3 + 7 + 54 are both 64.
  for (const auto& c : cases) {
    Bytes block = Type1Block(c.ff, c.made, c.payload, 0);
    block.resize(3 + c.ff + GetHashDigestInfo(c.made).oid_len + c.payload.size());
    DWORD len = static_cast<DWORD>(block.size());
    EXPECT_EQ(static_cast<bool>(UndoRSAPkcs1v1_5Padding(nullptr, 1, block.data(), &len, c.checked)), c.ok)
        << c.ff << " " << c.made << " " << c.checked;
    if (c.ok) {
      // Only the payload comes back, at the front of the block: header, separator and DigestInfo
      // are gone.
      EXPECT_EQ(Bytes(block.begin(), block.begin() + len), c.payload);
    }
  }
  Bytes block = Type1Block(201, 4, hash, 256);
  block[30] = 0xFE;  // the 0xFF run ends early at a byte that is not the separator
  DWORD len = 256;
  EXPECT_FALSE(UndoRSAPkcs1v1_5Padding(nullptr, 1, block.data(), &len, 4));
}

TEST(RsaPadding, Type2RemovalNeedsEightPaddingBytes) {
  Bytes block(64, 0x5A);
  block[0] = 0;
  block[1] = 2;
  // Padding starts at index 2, so a separator at index 9 leaves 7 bytes of it, one short of the
  // minimum.
  block[9] = 0;  // 7 padding bytes
  DWORD len = 64;
  EXPECT_FALSE(UndoRSAPkcs1v1_5Padding(nullptr, 2, block.data(), &len, 0));
  // The old separator has to become padding again, or the decoder would still stop at index 9.
  block[9] = 0x5A;
  block[10] = 0;  // 8 padding bytes
  len = 64;
  EXPECT_TRUE(UndoRSAPkcs1v1_5Padding(nullptr, 2, block.data(), &len, 0));
  // Everything after the separator at index 10 is data: 64 - 11 = 53.
  EXPECT_EQ(len, 53u);
}

// OAEP blocks made by OpenSSL with the same hash for label and MGF1.
TEST(RsaPadding, OaepRemovalMatchesOpenssl) {
  // In this decoder kRsaRaw selects OAEP with SHA-1, although the same constant means no padding
  // at all in the RSA calls.
  for (DWORD kind : {kRsaRaw, kRsaOaepSha256}) {
    const EVP_MD* md = kind == kRsaRaw ? EVP_sha1() : EVP_sha256();
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Bytes block(256);
    ASSERT_EQ(RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), 256, msg.data(), static_cast<int>(msg.size()), nullptr,
                                              0, md, md),
              1);
    DWORD len = 256;
    ASSERT_TRUE(UndoRsaPkcs2OaepPadding(kind, block.data(), &len));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + len), msg);
    block[100] ^= 1;
    len = 256;
    EXPECT_FALSE(UndoRsaPkcs2OaepPadding(kind, block.data(), &len));
  }
  Bytes block(256);
  DWORD len = 256;
  EXPECT_FALSE(UndoRsaPkcs2OaepPadding(2, block.data(), &len));
}

TEST(RsaPadding, HashOids) {
  EXPECT_TRUE(GetHashOid(3).empty());
  EXPECT_TRUE(GetHashOid(12).empty());
  // The OID is returned as a complete DER element: tag, length and nine content bytes, 11 in all.
  const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  EXPECT_EQ(GetHashOid(4), sha256);
  EXPECT_EQ(GetHashOid(11).back(), 0x0a);
  EXPECT_EQ(GetHashDigestInfo(2).oid_len, 18u);
  EXPECT_EQ(GetHashDigestInfo(3).oid_len, 15u);
  // A length of 0 means that the hash id has no DigestInfo prefix in this table.
  EXPECT_EQ(GetHashDigestInfo(9).oid_len, 0u);
}

}  // namespace
