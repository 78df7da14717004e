// SPDX-License-Identifier: Apache-2.0
#include "common/capi_map.h"

#include <gtest/gtest.h>

#include "velkor.h"

namespace {

// Pins the translations of capi_map.cpp to fixed numbers, so that a changed table row or switch
// case shows up as a failed expectation. The cases cover known values, the refusals for values
// without a mapping, and the RSA types with and without their public bit. They go through the
// linked library for RSA sizes, so they also fail if its key type numbers change. No test depends
// on another or needs a session.
TEST(CapiMap, KeyTypesAndAlgorithmIds) {
  // bits is 0 where the identifier alone settles the key size, which shows that the length is then
  // ignored.
  struct Case {
    ALG_ID alg;
    DWORD bits;
    DWORD type;
  } cases[] = {
      {CALG_AES, 256, 9},       {CALG_AES, 128, 7},        {CALG_AES, 192, 8},      {CALG_AES_128, 0, 7},
      {CALG_DES, 0, 1},         {CALG_3DES_112, 0, 2},     {CALG_3DES, 0, 3},       {CALG_DESX, 0, 91},
      {CALG_RC4, 0, 10},        {AT_SIGNATURE, 2048, 6},   {AT_KEYEXCHANGE, 512, 4}, {CALG_RSA_SIGN, 4096, 11},
      {CALG_RSA_KEYX, 1024, 5}, {CALG_RSA_SIGN, 3072, 129},
      // Sizes the library has no key for and RC2 map to nothing (the caller
      // answers NTE_BAD_LEN or NTE_BAD_ALGID), never to another key.
      {CALG_RSA_SIGN, 1000, 0}, {AT_SIGNATURE, 3000, 0}, {CALG_RC2, 128, 0},     {0x1234, 0, 0},
  };
  // The streamed id and length tell which row failed, as all rows share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(algid_2_keytype(c.alg, c.bits), c.type) << std::hex << c.alg << " " << c.bits;
  EXPECT_EQ(keytype_2_algid(5, AT_SIGNATURE), CALG_RSA_SIGN);
  EXPECT_EQ(keytype_2_algid(5, AT_KEYEXCHANGE), CALG_RSA_KEYX);
  EXPECT_EQ(keytype_2_algid(129, AT_KEYEXCHANGE), CALG_RSA_KEYX);
  EXPECT_EQ(keytype_2_algid(2, 0), CALG_3DES_112);
  // Type 92 has a block length but no ALG_ID, so the two functions do not cover the same types.
  EXPECT_EQ(keytype_2_algid(92, 0), 0u);
  EXPECT_EQ(keytype_2_pub_dtype(6), 0x80000006u);
  EXPECT_EQ(keytype_2_pub_dtype(7), 7u);
  EXPECT_EQ(rsa_modlen_2_keytype(2048), 6u);
  EXPECT_EQ(rsa_modlen_2_keytype(3072), 129u);
  // 1000 is a multiple of 8, so this reaches the library's lookup instead of stopping at the
  // whole-byte test.
  EXPECT_EQ(rsa_modlen_2_keytype(1000), 0u);
  EXPECT_EQ(get_algid_IV_len(CALG_AES_256), 16u);
  EXPECT_EQ(get_algid_IV_len(CALG_3DES), 8u);
}

TEST(CapiMap, BlockAndKeyLengths) {
  EXPECT_EQ(keytype_2_blocklen(0x80000006), 256);
  EXPECT_EQ(keytype_2_blocklen(6), 256);
  EXPECT_EQ(keytype_2_blocklen(93), 20);
  // The public bit is dropped only for the RSA check, so 93 with that bit matches neither the
  // switch nor an RSA size.
  EXPECT_EQ(keytype_2_blocklen(93 | 0x80000000), -1);
  EXPECT_EQ(keytype_2_blocklen(10), 0);
  EXPECT_EQ(keytype_2_blocklen(1), 8);
  // 1024 bytes is a modulus of 8192 bits.
  EXPECT_EQ(keytype_2_blocklen(124), 1024);
  EXPECT_EQ(keytype_2_blocklen(0xFFFF), -1);
  EXPECT_EQ(symtype_2_keylen(1, true), 64u);
  EXPECT_EQ(symtype_2_keylen(1, false), 56u);
  // Two-key 3DES loses two parity bytes: (16 - 2) * 8 = 112.
  EXPECT_EQ(symtype_2_keylen(2, false), 112u);
  EXPECT_EQ(symtype_2_keylen(3, true), 192u);
  EXPECT_EQ(symtype_2_keylen(91, false), 168u);
  EXPECT_EQ(symtype_2_keylen(9, true), 256u);
  // An RSA type has no symmetric key length; derive_key relies on this 0 to leave such types to
  // the library.
  EXPECT_EQ(symtype_2_keylen(6, true), 0u);
}

TEST(CapiMap, PaddingModesHashesAndErrors) {
  // Starts at a value that the first check does not expect, so that check also proves the output
  // was written.
  DWORD v = 99;
  ALG_ID a = 0;
  EXPECT_TRUE(capi_pad_2_dpad(PKCS5_PADDING, &v) && v == 1);
  EXPECT_TRUE(capi_pad_2_dpad(ZERO_PADDING, &v) && v == 2);
  // A known CryptoAPI padding without a table row must be refused, not mapped to a neighbour.
  EXPECT_FALSE(capi_pad_2_dpad(RANDOM_PADDING, &v));
  EXPECT_TRUE(dpad_2_capi_pad(2, &v) && v == ZERO_PADDING);
  EXPECT_TRUE(capi_mode_2_dmode(CRYPT_MODE_CBC, &v) && v == 2);
  EXPECT_TRUE(dmode_2_capi_mode(1, &v) && v == CRYPT_MODE_ECB);
  EXPECT_FALSE(capi_mode_2_dmode(3, &v));
  EXPECT_TRUE(capi_hash_2_dhash(CALG_SHA_256, &v) && v == 4);
  EXPECT_TRUE(dhash_2_capi_hash(3, &a) && a == CALG_SSL3_SHAMD5);
  EXPECT_FALSE(capi_hash_2_dhash(0x8009, &v));
  // The last two rows have no case of their own and prove the NTE_FAIL default, for a negative and
  // a positive code.
  struct {
    int lib;
    DWORD capi;
  } errors[] = {{0, 0},
                {D_INVALID_PARAM, NTE_BAD_TYPE},
                {D_MORE_DATA, ERROR_MORE_DATA},
                {D_KEY_NOT_EXISTS, NTE_NO_KEY},
                {D_INVALID_DATA_LENGTH, NTE_BAD_LEN},
                {D_INVALID_KEY_ALG, NTE_BAD_KEY},
                {D_INVALID_PUBKEY, NTE_BAD_KEY},
                {D_BAD_DATA, NTE_BAD_DATA},
                {D_INVALID_ALG_ID, NTE_BAD_ALGID},
                {D_INVALID_HASH, NTE_BAD_HASH},
                {D_INVALID_HASH_STATE, NTE_BAD_HASH_STATE},
                {D_INVALID_SIGNATURE, NTE_BAD_SIGNATURE},
                {D_ERR_INVALID_SIGNATURE, NTE_BAD_SIGNATURE},
                {D_INVALID_PUB_KEY, NTE_BAD_PUBLIC_KEY},
                {D_INVALID_KEY_STATE, NTE_BAD_KEY_STATE},
                {D_ERR_CANNOT_OPEN_OBJ, NTE_BAD_KEY_STATE},
                {-21, NTE_FAIL},
                {5002, NTE_FAIL}};
  for (const auto& e : errors) EXPECT_EQ(derr_2_capi_err(e.lib), e.capi) << e.lib;
}

}  // namespace
