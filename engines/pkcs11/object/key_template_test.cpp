// SPDX-License-Identifier: Apache-2.0
#include "object/key_template.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "module_state.h"
#include "object/attr_map.h"

namespace vp11 {
namespace {

// Checks the template reader and the translation tables with rows of input and expected result. A
// small builder makes attribute lists, and a fixture passes them to GetKeyInfoFromP11TemplateList
// with a metadata object created by the library, so the library must be able to run. Policy
// switches live in the global g_flags, which the fixture saves and puts back around each test. The
// table tests at the end call the plain lookup functions and need no fixture.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

struct Template {
  // Number values live in shared storage, so copies of a template point at live values.
  std::shared_ptr<std::array<CK_ULONG, 16>> numbers = std::make_shared<std::array<CK_ULONG, 16>>();
  // Next free slot in numbers. There are 16 slots and no check, so a template can take at most 16
  // Num calls.
  size_t used = 0;
  std::vector<CK_ATTRIBUTE> attrs;
  // The array never grows, so the address put into the attribute stays valid while attrs itself
  // reallocates. Copies share the array but count slots on their own; finish a template before
  // copying it, or two copies would write to the same slot.
  Template& Num(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    (*numbers)[used] = v;
    attrs.push_back({t, &(*numbers)[used++], sizeof(CK_ULONG)});
    return *this;
  }
  // Points at the two constants above, which live as long as the program. The const_cast is needed
  // because pValue is a plain void pointer; the reader only reads through it.
  Template& Bool(CK_ATTRIBUTE_TYPE t, bool v) {
    attrs.push_back({t, const_cast<CK_BBOOL*>(v ? &kTrue : &kFalse), 1});
    return *this;
  }
  // Nothing is copied, so the buffer must outlive the template. The length is free to differ from
  // the real buffer size, which the wrong-size cases use by passing only the first bytes.
  Template& Bytes(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG n) {
    attrs.push_back({t, const_cast<void*>(p), n});
    return *this;
  }
};

class KeyTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything can fail, so TearDown has a proper value to restore.
    saved_ = g_flags;
    ASSERT_EQ(DCreateObjMetadata(&meta_, 0), 0);
  }
  void TearDown() override {
    // Without this, a test that relaxes the policy would change the outcome of the tests that run
    // after it.
    g_flags = saved_;
    DDestroyObjMetadata(&meta_, 0);
  }
  // CKM_VENDOR_DEFINED serves as the mark for "no mechanism" and becomes a null pointer, which
  // makes the reader fall back to object class or key type. All parses within one test share
  // meta_.
  CK_RV Parse(const Template& t, CK_MECHANISM_TYPE mechanism, KeyTemplateInfo* info) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    return GetKeyInfoFromP11TemplateList(t.attrs.data(), static_cast<CK_ULONG>(t.attrs.size()), meta_,
                                         mechanism == CKM_VENDOR_DEFINED ? nullptr : &m, info);
  }
  ModuleFlags saved_;
  HOBJMETACTX meta_ = nullptr;
};

TEST_F(KeyTemplateTest, TemplatePolicy) {
  // Equal to 65537 but with a leading zero byte, so it shows that the exponent is compared byte by
  // byte. Two later cases reuse it as a value of the wrong size.
  const CK_BYTE exp_four[] = {0, 1, 0, 1};
  const CK_BYTE exp_three[] = {3};
  const CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  struct Case {
    const char* name;
    Template t;
    CK_MECHANISM_TYPE mechanism;
    CK_RV rv;
    int alg;
    DWORD flags;
  };
  std::vector<Case> cases;
  // The defaults for alg and flags serve the refused cases, where neither is looked at.
  auto add = [&](const char* name, Template t, CK_MECHANISM_TYPE m, CK_RV rv, int alg = 0, DWORD flags = 0) {
    cases.push_back({name, std::move(t), m, rv, alg, flags});
  };
  // The expected 9 is the algorithm CKM_AES_KEY_GEN gives when the template has no length.
  add("secret with neither attribute stays inside", Template().Num(CKA_CLASS, CKO_SECRET_KEY), CKM_AES_KEY_GEN,
      CKR_OK, 9, 0);
  add("sensitive false alone does not export", Template().Bool(CKA_SENSITIVE, false), CKM_AES_KEY_GEN, CKR_OK, 9, 0);
  add("extractable true exports", Template().Bool(CKA_EXTRACTABLE, true), CKM_AES_KEY_GEN, CKR_OK, 9, kKeyExportable);
  // With both attributes given as FALSE the key is neither sensitive nor exportable, so the flags
  // stay 0.
  add("explicit false wins", Template().Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, false), CKM_AES_KEY_GEN,
      CKR_OK, 9, 0);
  add("sensitive and extractable conflict", Template().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, true),
      CKM_AES_KEY_GEN, CKR_TEMPLATE_INCONSISTENT);
  add("token false is temporary", Template().Bool(CKA_TOKEN, false), CKM_AES_KEY_GEN, CKR_OK, 9, kKeyTemporary);
  add("private false refused", Template().Bool(CKA_PRIVATE, false), CKM_AES_KEY_GEN, CKR_ATTRIBUTE_VALUE_INVALID);
  add("modifiable false refused", Template().Bool(CKA_MODIFIABLE, false), CKM_AES_KEY_GEN,
      CKR_ATTRIBUTE_VALUE_INVALID);
  add("always authenticate refused", Template().Bool(CKA_ALWAYS_AUTHENTICATE, true), CKM_AES_KEY_GEN,
      CKR_ATTRIBUTE_VALUE_INVALID);
  add("local is read only", Template().Bool(CKA_LOCAL, true), CKM_AES_KEY_GEN, CKR_ATTRIBUTE_READ_ONLY);
  // The length chooses the algorithm: 24 bytes give 8, whereas 20 bytes in the next case fit no
  // AES key and are refused.
  add("aes of 24 bytes", Template().Num(CKA_VALUE_LEN, 24), CKM_AES_KEY_GEN, CKR_OK, 8);
  add("aes of 20 bytes", Template().Num(CKA_VALUE_LEN, 20), CKM_AES_KEY_GEN, CKR_ATTRIBUTE_VALUE_INVALID);
  add("aes key type with 3des generation", Template().Num(CKA_KEY_TYPE, CKK_AES), CKM_DES3_KEY_GEN,
      CKR_TEMPLATE_INCONSISTENT);
  add("hmac of 28 bytes", Template().Num(CKA_VALUE_LEN, 28), CKM_GENERIC_SECRET_KEY_GEN, CKR_OK, 97);
  // No length is given, so the default 93 applies; the case before reaches 97 through its 28
  // bytes.
  add("hmac default", Template(), CKM_GENERIC_SECRET_KEY_GEN, CKR_OK, 93);
  add("rc4", Template(), CKM_RC4_KEY_GEN, CKR_OK, 10);
  add("sha-3 key generation has no algorithm", Template(), CKM_SHA3_256_KEY_GEN, CKR_ATTRIBUTE_VALUE_INVALID);
  add("rsa default 2048", Template(), CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 6);
  add("rsa 2000 bits", Template().Num(CKA_MODULUS_BITS, 2000), CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_ATTRIBUTE_VALUE_INVALID);
  add("rsa exponent of four bytes", Template().Bytes(CKA_PUBLIC_EXPONENT, exp_four, 4), CKM_RSA_PKCS_KEY_PAIR_GEN,
      CKR_ATTRIBUTE_VALUE_INVALID);
  add("rsa exponent 3", Template().Bytes(CKA_PUBLIC_EXPONENT, exp_three, 1), CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 6,
      kKeyRsaExp3);
  // The same mechanism succeeds in the next case, where the curve supplies algorithm 30 and the
  // mechanism is not consulted for it.
  add("ec without parameters", Template(), CKM_EC_KEY_PAIR_GEN, CKR_TEMPLATE_INCOMPLETE);
  add("ec p-256", Template().Bytes(CKA_EC_PARAMS, p256, sizeof(p256)), CKM_EC_KEY_PAIR_GEN, CKR_OK, 30);
  // Four bytes are a wrong size only where CK_ULONG is wider, as on 64-bit Linux.
  add("number of the wrong size", Template().Bytes(CKA_CLASS, exp_four, 4), CKM_AES_KEY_GEN,
      CKR_ATTRIBUTE_VALUE_INVALID);
  add("boolean of the wrong size", Template().Bytes(CKA_TOKEN, exp_four, 2), CKM_AES_KEY_GEN,
      CKR_ATTRIBUTE_VALUE_INVALID);
  // From here on there is no mechanism, so class and key type decide. Data and public keys come
  // out exportable without any CKA_EXTRACTABLE.
  add("data object", Template().Num(CKA_CLASS, CKO_DATA), CKM_VENDOR_DEFINED, CKR_OK, kAlgBlob, kKeyExportable);
  add("public key", Template().Num(CKA_CLASS, CKO_PUBLIC_KEY), CKM_VENDOR_DEFINED, CKR_OK, kAlgPubKey,
      kKeyExportable);
  add("aes by key type, bad length", Template().Num(CKA_CLASS, CKO_SECRET_KEY).Num(CKA_KEY_TYPE, CKK_AES).Num(
          CKA_VALUE_LEN, 20), CKM_VENDOR_DEFINED, CKR_ATTRIBUTE_VALUE_INVALID);
  for (Case& c : cases) {
    // Each case needs fresh defaults, since the reader only adds flags and does not clear them.
    KeyTemplateInfo info;
    EXPECT_EQ(Parse(c.t, c.mechanism, &info), c.rv) << c.name;
    // After a refusal info may be filled in part, so its contents are not compared.
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(info.alg_id, c.alg) << c.name;
    EXPECT_EQ(info.key_flags, c.flags) << c.name;
  }
}

// Turns on both switches and passes a template that the default policy would refuse twice: for the
// conflict and for CKA_PRIVATE being FALSE.
TEST_F(KeyTemplateTest, SettingsRelaxThePolicy) {
  g_flags.disable_conflicting_attr = true;
  g_flags.non_private_objects = true;
  KeyTemplateInfo info;
  EXPECT_EQ(Parse(Template().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, true).Bool(CKA_PRIVATE, false),
                  CKM_AES_KEY_GEN, &info),
            CKR_OK);
  // Lifting the conflict check does not change the flag: CKA_EXTRACTABLE still makes the key
  // exportable, even next to CKA_SENSITIVE.
  EXPECT_EQ(info.key_flags, kKeyExportable);
  // CKA_PRIVATE was accepted, not stored.
  CK_BBOOL stored = 9;
  DWORD len = 1;
  EXPECT_NE(DGetObjMetadata(meta_, 26, &stored, &len, 0), 0);
}

// Covers the two ways into the metadata: attributes stored during the read, and the protection
// values that SetKeyProtectionMetadata adds in a second call.
TEST_F(KeyTemplateTest, UninterpretedAndUsageAttributesReachTheRecord) {
  const char label[] = "lbl";
  const CK_BYTE id[] = {0x0A};
  KeyTemplateInfo info;
  ASSERT_EQ(Parse(Template().Bytes(CKA_LABEL, label, 3).Bytes(CKA_ID, id, 1).Bool(CKA_SIGN, false).Bool(CKA_DECRYPT,
                                                                                                           true),
                  CKM_AES_KEY_GEN, &info),
            CKR_OK);
  // The start value 9 is neither TRUE nor FALSE, so a read that reports success without writing
  // would be noticed.
  CK_BBOOL sign = 9;
  CK_BBOOL decrypt = 9;
  DWORD len = 1;
  ASSERT_EQ(DGetObjMetadata(meta_, 20, &sign, &len, 0), 0);
  ASSERT_EQ(DGetObjMetadata(meta_, 23, &decrypt, &len, 0), 0);
  EXPECT_EQ(sign, 0);
  EXPECT_EQ(decrypt, 1);
  ASSERT_EQ(SetKeyProtectionMetadata(info, CKO_SECRET_KEY, meta_), CKR_OK);
  CK_BBOOL extractable = 9;
  CK_BBOOL sensitive = 9;
  ASSERT_EQ(DGetObjMetadata(meta_, kMetaExtractable, &extractable, &len, 0), 0);
  ASSERT_EQ(DGetObjMetadata(meta_, kMetaSensitive, &sensitive, &len, 0), 0);
  // The template names neither attribute, so this is the default protection: not extractable and
  // therefore sensitive.
  EXPECT_EQ(extractable, 0);
  EXPECT_EQ(sensitive, 1);
}

// Pins the numbers in both directions. In the first table an expected 0 means the mechanism or the
// length is not supported, as with 2000 bits for RSA.
TEST(KeyTemplateTables, AlgorithmIdentifiers) {
  struct Row {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG length;
    int alg;
  } by_mechanism[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 6},    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1976, 130},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 8192, 124}, {CKM_RSA_PKCS_KEY_PAIR_GEN, 2000, 0},
      {CKM_DES3_KEY_GEN, 16, 2},            {CKM_DES3_KEY_GEN, 0, 3},
      {CKM_DES3_KEY_GEN, 8, 0},             {CKM_GENERIC_SECRET_KEY_GEN, 64, 96},
      {CKM_GENERIC_SECRET_KEY_GEN, 10, 0},  {CKM_AES_KEY_GEN, 0, 9},
      {CKM_AES_KEY_GEN, 16, 7},             {CKM_SHA3_256_KEY_GEN, 0, 0},
  };
  for (const Row& r : by_mechanism)
    EXPECT_EQ(CalculateAlgId(r.mechanism, r.length), r.alg) << std::hex << r.mechanism << "/" << std::dec << r.length;
  // Same idea by key type. CKK_DES2 needs no length, and CKK_SHA256_HMAC gives 0 even with 32
  // bytes because that lookup has no case for it.
  struct TypeRow {
    CK_KEY_TYPE type;
    CK_ULONG length;
    int alg;
  } by_type[] = {{CKK_RSA, 3072, 129}, {CKK_RSA, 1000, 0}, {CKK_AES, 20, 0}, {CKK_AES, 24, 8},
                 {CKK_GENERIC_SECRET, 48, 95}, {CKK_DES2, 0, 2}, {CKK_SHA256_HMAC, 32, 0}};
  for (const TypeRow& r : by_type) EXPECT_EQ(CalculateKeyType2AlgId(r.type, r.length), r.alg) << r.type;
  // The way back from library number to key type. 0x80000006 is negative as an int and must still
  // count as RSA, and 12, the blob algorithm, has no key type.
  struct Back {
    int alg;
    bool known;
    CK_KEY_TYPE type;
  } back[] = {{6, true, CKK_RSA}, {static_cast<int>(0x80000006u), true, CKK_RSA}, {30, true, CKK_EC}, {8, true, CKK_AES},
              {2, true, CKK_DES2}, {97, true, CKK_SHA224_HMAC}, {12, false, 0}};
  for (const Back& b : back) {
    CK_KEY_TYPE type = 0;
    EXPECT_EQ(AlgId2P11KeyType(b.alg, &type), b.known) << b.alg;
    // For an unknown number the function leaves type alone, so there is nothing to compare.
    if (b.known) {
      EXPECT_EQ(type, b.type) << b.alg;
    }
  }
}

TEST(KeyTemplateTables, EcdhLengthToHash) {
  // Lengths sit on both sides of the thresholds from 48 down: 48 gives 5 and 47 gives 4, and so on
  // to 16 and 15, where the result drops to 0.
  const std::pair<CK_ULONG, int> rows[] = {{64, 6}, {48, 5}, {47, 4}, {32, 4}, {31, 7}, {28, 7},
                                           {27, 2}, {20, 2}, {19, 1}, {16, 1}, {15, 0}};
  for (const auto& [length, hash] : rows) EXPECT_EQ(GetCKA_ECDHDataLen2HashAlg(length), hash) << length;
}

}  // namespace
}  // namespace vp11
