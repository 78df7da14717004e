// SPDX-License-Identifier: Apache-2.0
// Local pieces of the key layer that need no HSM: DES material, parity,
// name fields, the key handle record and the parameter table.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys/cert_info.h"
#include "keys/des_material.h"
#include "keys/key_gen.h"
#include "keys/key_handle.h"
#include "keys/key_params.h"
#include "keys/obj_id.h"
#include "vq_memory.h"

namespace {

// SetParity rewrites the lowest bit of each byte so that the byte holds an odd number of one bits.
// For 0x03 the upper seven bits hold a single one, so the low bit is cleared and the result is
// 0x02. For 0xFF they hold seven ones, which gives 0xFE, while 0x00 needs the low bit and becomes
// 0x01.
TEST(SetParity, MatchesTheTable) {
  struct Case {
    BYTE in, out;
  } cases[] = {{0x00, 0x01}, {0x01, 0x01}, {0xFE, 0xFE}, {0xFF, 0xFE}, {0x03, 0x02}, {0x80, 0x80}};
  for (auto c : cases) {
    BYTE b = c.in;
    SetParity(&b, 1);
    EXPECT_EQ(b, c.out) << "input " << int(c.in);
  }
}

// Runs every byte value through position 0. The other seven bytes stay zero, so both sides must
// also turn them into 0x01 for the blocks to match.
TEST(SetParity, AgreesWithOpenSSL) {
  for (int v = 0; v < 256; ++v) {
    DES_cblock ours = {};
    ours[0] = static_cast<unsigned char>(v);
    DES_cblock theirs;
    memcpy(theirs, ours, 8);
    SetParity(ours, 8);
    DES_set_odd_parity(&theirs);
    EXPECT_EQ(0, memcmp(ours, theirs, 8)) << v;
  }
}

TEST(ReverseMemory, OddEvenAndTiny) {
  BYTE odd[] = {1, 2, 3, 4, 5};
  ReverseMemory(odd, 5);
  EXPECT_EQ(std::vector<BYTE>(odd, odd + 5), (std::vector<BYTE>{5, 4, 3, 2, 1}));
  BYTE even[] = {1, 2, 3, 4};
  ReverseMemory(even, 4);
  EXPECT_EQ(std::vector<BYTE>(even, even + 4), (std::vector<BYTE>{4, 3, 2, 1}));
  BYTE one[] = {7};
  ReverseMemory(one, 1);
  EXPECT_EQ(one[0], 7);
  // A null pointer with length zero must be accepted. There is nothing to compare, so the check is
  // that the call returns.
  ReverseMemory(nullptr, 0);
}

TEST(DesMaterial, WeakKeyListIsOpenSSLs) {
  // Every weak key OpenSSL knows is ours, and a sample of others is not.
  const BYTE weak[][8] = {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
                          {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
                          {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1}};
  for (const auto& k : weak) {
    DES_cblock c;
    memcpy(c, k, 8);
    EXPECT_TRUE(DES_is_weak_key(&c));
    EXPECT_TRUE(IsWeakDESKey(k));
  }
  int ours = 0, theirs = 0;
  for (int v = 0; v < 256; ++v) {
    // These six values are the bytes that weak and semi-weak DES keys are built from. Each key
    // alternates w and v, so w = 0x01 with v = 0x01 gives a weak key and w = 0x01 with v = 0xFE
    // gives a semi-weak one. Nearly all other pairs are ordinary keys, which tests for false
    // alarms too.
    for (int w : {0x01, 0x0E, 0x1F, 0xE0, 0xF1, 0xFE}) {
      BYTE k[8];
      for (int i = 0; i < 8; ++i) k[i] = static_cast<BYTE>(i % 2 ? v : w);
      DES_cblock c;
      memcpy(c, k, 8);
      ours += IsWeakDESKey(k);
      theirs += DES_is_weak_key(&c);
      EXPECT_EQ(IsWeakDESKey(k), DES_is_weak_key(&c) != 0);
    }
  }
  EXPECT_EQ(ours, theirs);
}

TEST(DesMaterial, ParityFirstThenWeakTest) {
  // 0x00 bytes are not a weak key as drawn, but become 0x01..: the final
  // key would be weak, so the candidate is refused.
  BYTE zeros[8] = {};
  BYTE out[8] = {};
  EXPECT_FALSE(CheckDESKeyPart(zeros, out, true));
  // Without parity the same bytes are kept as they are.
  EXPECT_TRUE(CheckDESKeyPart(zeros, out, false));
}

// A refused candidate moves the cursor on by one byte, not by eight. The window at offset 0 is all
// 0x01 and is refused. The window at offset 1 holds seven 0x01 bytes and 0x18, which parity turns
// into 0x19, so it is accepted. The cursor ends at 1 + 8 = 9.
TEST(DesMaterial, RefusedCandidateCostsOneByte) {
  std::vector<BYTE> block(64);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(0x10 + i);
  memcpy(block.data(), "\x01\x01\x01\x01\x01\x01\x01\x01", 8);
  BYTE key[8];
  DWORD cursor = 0;
  ASSERT_TRUE(GenerateDESKeyPart(block.data(), 64, cursor, key, true));
  EXPECT_EQ(cursor, 9u);
  BYTE expected[8];
  memcpy(expected, block.data() + 1, 8);
  SetParity(expected, 8);
  EXPECT_EQ(0, memcmp(key, expected, 8));
}

// Each 8-byte window of this block is the same weak key, so the search uses up all 64 bytes and
// has to report failure instead of returning a weak key.
TEST(DesMaterial, AllOnesYieldsNothing) {
  std::vector<BYTE> block(64, 0x01);
  BYTE key[24];
  EXPECT_FALSE(GenerateDESKey(block.data(), 64, ALG_DES, key));
}

// For ALG_DESX only the first 8 bytes are a DES key and get parity; the other 16 must come through
// bit for bit. Byte 11 of the block is 0x41, which has two one bits, so adjusting its parity would
// make it 0x40 and fail the last comparison.
TEST(DesMaterial, DesxKeepsWhiteningBits) {
  std::vector<BYTE> block(64);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(0x20 + 3 * i);
  BYTE key[24];
  ASSERT_TRUE(GenerateDESKey(block.data(), 64, ALG_DESX, key));
  BYTE first[8];
  memcpy(first, block.data(), 8);
  SetParity(first, 8);
  EXPECT_EQ(0, memcmp(key, first, 8));
  EXPECT_EQ(0, memcmp(key + 8, block.data() + 8, 16));
}

// The key has one, two or three 8-byte parts, taken in order from the block. The expected value is
// a plain prefix with parity applied, which holds only as long as the pattern yields no refused
// candidate; keep that in mind when changing the fill formula.
TEST(DesMaterial, PartsPerAlgorithm) {
  std::vector<BYTE> block(64);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(0x31 * i + 7);
  for (int alg : {ALG_DES, ALG_3DES_112, ALG_3DES_168}) {
    BYTE key[24] = {};
    ASSERT_TRUE(GenerateDESKey(block.data(), 64, alg, key));
    size_t len = alg == ALG_DES ? 8 : (alg == ALG_3DES_112 ? 16 : 24);
    std::vector<BYTE> expected(block.begin(), block.begin() + len);
    SetParity(expected.data(), len);
    EXPECT_EQ(0, memcmp(key, expected.data(), len)) << alg;
  }
}

TEST(SafeStrCopy, ZeroFillsAndTerminates) {
  char field[8];
  // Filling the field with 'x' first makes a byte that the copy fails to clear visible in the
  // comparison.
  memset(field, 'x', sizeof(field));
  SafeStrCopy(field, "abc", sizeof(field));
  EXPECT_EQ(std::string(field, 8), std::string("abc\0\0\0\0\0", 8));
  // Ten characters do not fit in eight bytes: seven are kept and the last byte stays the
  // terminator.
  SafeStrCopy(field, "abcdefghij", sizeof(field));
  EXPECT_EQ(std::string(field, 8), std::string("abcdefg\0", 8));
  // A null source counts as an empty string, so the whole field is cleared.
  SafeStrCopy(field, nullptr, sizeof(field));
  EXPECT_EQ(std::string(field, 8), std::string(8, '\0'));
}

// The field size includes the terminator. Names of 1 to 32 characters take 33 bytes and names of
// 33 to 49 take 50. Zero is the answer for an empty name and for 50 characters or more.
TEST(ObjIdFieldLen, NameForms) {
  struct Case {
    size_t len, field;
  } cases[] = {{0, 0}, {1, 33}, {32, 33}, {33, 50}, {49, 50}, {50, 0}, {60, 0}};
  for (auto c : cases) EXPECT_EQ(ObjIdFieldLen(c.len), c.field) << c.len;
}

// Checks the request as raw bytes, so a reordered field or added padding shows up. The second
// word, 58, equals what follows it: two DWORDs and the name, 4 + 4 + 50. The name field is 50
// bytes even for a short name like this one.
TEST(CoreCreateKey, FieldByField) {
  CoreCreateKey req(ALG_AES_256, 0x01000005, "key1");
  const auto* b = reinterpret_cast<const BYTE*>(&req);
  DWORD words[4];
  memcpy(words, b, 16);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 58u);
  EXPECT_EQ(words[2], static_cast<DWORD>(ALG_AES_256));
  EXPECT_EQ(words[3], 0x01000005u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 16), 50), std::string("key1") + std::string(46, '\0'));
}

// Owns one key handle and releases it at the end of the test, also when an assertion leaves early.
// If creation was refused, h is still null when the destructor runs.
struct Handle {
  HKEYCTX h = nullptr;
  ~Handle() { FreeKeyHandle(AsKey(h)); }
  tag_KEY_CTX* key() { return AsKey(h); }
  tag_SYM_KEY_CTX* sym() { return AsSymKey(key()); }
};

TEST(GenKeyHandle, RecordFormsAndDefaults) {
  struct Case {
    int alg;
    bool asym;
    DWORD padding;
    BYTE mode;
    int iv_len;
  } cases[] = {
      {ALG_AES_128, false, 1, 2, 16}, {ALG_3DES_168, false, 1, 2, 8}, {ALG_ARC4, false, 0, 0, 8},
      {ALG_RSA_2048, true, 4, 0, 0},  {ALG_ECC_SECP256R1, true, 0, 0, 0}, {ALG_ML_DSA_44, true, 0, 0, 0},
  };
  for (auto c : cases) {
    Handle k;
    ASSERT_EQ(GenKeyHandle(nullptr, "k", c.alg, 0, 0, nullptr, 0, &k.h), 0) << c.alg;
    EXPECT_EQ(IsAsymKeyHandle(k.key()->dwKeyAlgId), c.asym) << c.alg;
    EXPECT_EQ(k.key()->dwPadding, c.padding) << c.alg;
    // sym() yields null for asymmetric keys, so mode and IV length may be read only for the
    // symmetric rows.
    if (!c.asym) {
      EXPECT_EQ(k.sym()->byMode, c.mode) << c.alg;
      EXPECT_EQ(k.sym()->nIVlen, c.iv_len) << c.alg;
    }
  }
}

// The SLH-DSA default has to be 1 because SetPqcByte refuses zero for these keys; ML-DSA starts at
// 0.
TEST(GenKeyHandle, SlhDsaIsDeterministic) {
  Handle slh, ml;
  ASSERT_EQ(GenKeyHandle(nullptr, "s", ALG_SLH_DSA_SHA2_128S, 0, 0, nullptr, 0, &slh.h), 0);
  ASSERT_EQ(GenKeyHandle(nullptr, "m", ALG_ML_DSA_44, 0, 0, nullptr, 0, &ml.h), 0);
  EXPECT_EQ(slh.key()->pqc.det, 1);
  EXPECT_EQ(ml.key()->pqc.det, 0);
}

TEST(GenKeyHandle, HmacTakesTheGivenLength) {
  BYTE bytes[20] = {};
  Handle k;
  ASSERT_EQ(GenKeyHandle(nullptr, nullptr, 93, 0, 0, bytes, sizeof(bytes), &k.h), 0);
  EXPECT_EQ(k.key()->dwKeySize, 20u);
}

// Names of 49 and 50 characters are accepted. One of 51 is refused, and the output handle must
// then stay null.
TEST(GenKeyHandle, NameLengths) {
  std::string n49(49, 'a'), n50(50, 'b'), n51(51, 'c');
  Handle a, b, c;
  ASSERT_EQ(GenKeyHandle(nullptr, n49.c_str(), ALG_AES_128, 0, 0, nullptr, 0, &a.h), 0);
  EXPECT_EQ(a.key()->nKeyIdLen, 49);
  EXPECT_EQ(a.key()->szKeyId[49], '\0');
  ASSERT_EQ(GenKeyHandle(nullptr, n50.c_str(), ALG_AES_128, 0, 0, nullptr, 0, &b.h), 0);
  EXPECT_EQ(b.key()->nKeyIdLen, 50);
  EXPECT_EQ(GenKeyHandle(nullptr, n51.c_str(), ALG_AES_128, 0, 0, nullptr, 0, &c.h), D_INVALID_KEY_ID);
  EXPECT_EQ(c.h, nullptr);
}

// Readers are found by using the parameter id as the index into params_list, so each row must sit
// at its own id. Row 0 is a filler without a reader.
TEST(KeyParamTable, RowsInIdOrder) {
  EXPECT_EQ(params_list[0].reader, nullptr);
  for (DWORD i = 1; i < kKeyParamRows; ++i) {
    EXPECT_EQ(params_list[i].id, i);
    EXPECT_NE(params_list[i].reader, nullptr);
  }
  EXPECT_STREQ(params_list[DKP_IV_AUTO_GEN].name, "DKP_IV_AUTO_GEN");
}

// The names are a prefix followed by upper-case hex. The buffers fit exactly with the terminator:
// 4 + 10 + 1 = 15 and 6 + 20 + 1 = 27.
TEST(PaymentNames, KsiAndDukpt) {
  BYTE ksi[5] = {0x9F, 0x1E, 0x20, 0x5C, 0x7A};
  BYTE did[5] = {0xE4, 0x00, 0x0B, 0x31, 0xD2};
  char bdk[15];
  char dukpt[27];
  DGenerateBDKName(ksi, bdk, 0);
  DGenerateDUKPTName(ksi, did, dukpt, 0);
  EXPECT_STREQ(bdk, "KSI_9F1E205C7A");
  EXPECT_STREQ(dukpt, "DUKPT_9F1E205C7AE4000B31D2");
  char untouched[4] = "abc";
  // With a null identifier the output must be left as it was.
  DGenerateBDKName(nullptr, untouched, 0);
  EXPECT_STREQ(untouched, "abc");
}

}  // namespace

namespace {

// Owns one ASN1_TIME, so pass it by reference. The result of the set call is not looked at: when
// OpenSSL refuses the text, as with month 13, t keeps its initial state and the conversion under
// test has to fail.
struct Asn1Time {
  explicit Asn1Time(const char* text, bool generalized = false) {
    t = ASN1_TIME_new();
    if (generalized)
      ASN1_GENERALIZEDTIME_set_string(t, text);
    else
      ASN1_UTCTIME_set_string(t, text);
  }
  ~Asn1Time() { ASN1_TIME_free(t); }
  ASN1_TIME* t;
};

// UTCTime has two-digit years: 49 means 2049 and 50 means 1950. Months count from zero, so
// December is 11. The text without seconds is valid and gives 0 for them.
TEST(CertDates, UtcAndGeneralizedTime) {
  struct Case {
    const char* text;
    bool generalized;
    int ok, year, mon, mday, sec;
  } cases[] = {
      {"491231235959Z", false, 1, 2049, 11, 31, 59},
      {"500101000000Z", false, 1, 1950, 0, 1, 0},
      {"2401311200Z", false, 1, 2024, 0, 31, 0},
      {"241301000000Z", false, 0, 0, 0, 0, 0},
      {"20240305101112Z", true, 1, 2024, 2, 5, 12},
      {"20241305101112Z", true, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Asn1Time t(c.text, c.generalized);
    struct tm tm {};
    ASSERT_EQ(ASN1DateToTm(t.t, &tm), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.text;
    EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
    EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.text;
  }
  Asn1Time march("240305000000Z");
  P11_DATE d;
  ASSERT_TRUE(ASN1DateToP11Date(march.t, &d));
  // P11_DATE is eight characters with no terminator, and its month counts from one, so March is
  // "03".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d), sizeof(d)), "20240305");
}

TEST(CertInfo, CleanReleasesAndZeroes) {
  CERT_X509_INFO info{};
  info.nVersion = 3;
  // The blob comes from the library's own Malloc because DCleanCERT_X509_INFO releases it.
  info.dbSubject = {Malloc(4), 4};
  DCleanCERT_X509_INFO(&info);
  const DBLOB subject = info.dbSubject;  // packed record: read by value
  const int version = info.nVersion;
  EXPECT_EQ(subject.pvData, nullptr);
  EXPECT_EQ(version, 0);
  DCleanCERT_X509_INFO(nullptr);
  BYTE junk[3] = {1, 2, 3};
  EXPECT_EQ(X509ToCERT_X509_INFO(junk, 3, &info), D_CERTIFICATE_PARSE_FAILED);
}

}  // namespace
