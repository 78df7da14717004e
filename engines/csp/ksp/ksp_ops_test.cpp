// SPDX-License-Identifier: Apache-2.0
// The key storage provider's padding choices, blob conversion, PKCS#8
// parameter reading and enumeration state, without an HSM.
#include "ksp/ksp_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ksp/ksp_helper.h"
#include "openssl_cli.h"

namespace {

// Checks the provider's helper functions directly, with fixed inputs and no HSM connection. Tables
// of cases drive the padding tests, and outputs are compared on refusals as well as on successes.
// Blobs are built byte by byte, and the DER made from one of them is handed to the openssl command
// line, so an independent reader judges it. The parameter and enumeration tests call the same
// function again after changing one field of a shared buffer or header, so their steps depend on
// the order in which they stand.
TEST(KspPadding, EncryptionTakesExactlyOnePaddingFlag) {
  struct Case {
    DWORD flags;
    int padding;
  } cases[] = {{NCRYPT_PAD_PKCS1_FLAG, D_PKCS1_PADDING},
               {NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG, D_PKCS1_PADDING},
               {NCRYPT_NO_PADDING_FLAG, D_NO_PADDING},
               {NCRYPT_NO_PADDING_FLAG | NCRYPT_SILENT_FLAG, D_NO_PADDING},
               {0, -1},
               {NCRYPT_SILENT_FLAG, -1},
               {NCRYPT_PAD_OAEP_FLAG, -1},
               {NCRYPT_PAD_PKCS1_FLAG | NCRYPT_NO_PADDING_FLAG, -1},
               {NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG, -1}};
  // The flags are streamed into the message because a failure inside the loop would otherwise not
  // tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(EncDecFlags2HsmPadding(c.flags), c.padding) << c.flags;
}

// Hash names match exactly, including case and length, and an unknown or null name gives 0.
// GetPaddingParams is then checked for its status and its three outputs together.
TEST(KspPadding, SigningParameters) {
  EXPECT_EQ(GetPaddingAlgId(u"MD5"), ALG_MD5);
  EXPECT_EQ(GetPaddingAlgId(u"SHA1"), ALG_SHA1);
  EXPECT_EQ(GetPaddingAlgId(u"SHA256"), ALG_SHA2_256);
  EXPECT_EQ(GetPaddingAlgId(u"SHA384"), ALG_SHA2_384);
  EXPECT_EQ(GetPaddingAlgId(u"SHA512"), ALG_SHA2_512);
  for (const char16_t* name : {u"sha256", u"SHA224", u"SHA3-256", u"", u"SHA256 "})
    EXPECT_EQ(GetPaddingAlgId(name), 0);
  EXPECT_EQ(GetPaddingAlgId(nullptr), 0);

  struct Case {
    const char* what;
    DWORD flags;
    const void* info;
    SECURITY_STATUS rv;
    int hash;
    DWORD padding;
    DWORD sign_flags;
  };
  // A null algorithm name is legal for PKCS#1: it means the hash is signed without a hash
  // identifier, which the second case expects as hash 0 with kSignBareHash.
  BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
  BCRYPT_PKCS1_PADDING_INFO none{nullptr};
  // SHA-384 digests are 48 bytes, so a salt of 48 matches the digest-length salt mode and a salt
  // of 32 does not.
  BCRYPT_PSS_PADDING_INFO pss{u"SHA384", 48};
  BCRYPT_PSS_PADDING_INFO pss_short{u"SHA384", 32};
  // The refused short salt still expects hash and padding to be filled in, so callers must go by
  // the status and not by the outputs. With neither padding flag set, the outputs keep their
  // starting values.
  const Case cases[] = {
      {"PKCS#1 SHA256", BCRYPT_PAD_PKCS1, &sha256, 0, ALG_SHA2_256, D_PKCS1_PADDING, kSignWithHashId},
      {"PKCS#1 bare", BCRYPT_PAD_PKCS1, &none, 0, 0, D_PKCS1_PADDING, kSignBareHash},
      {"PSS SHA384", BCRYPT_PAD_PSS, &pss, 0, ALG_SHA2_384, D_PSS_SALTLEN_MD_PADDING, kSignWithHashId},
      {"PSS short salt", BCRYPT_PAD_PSS, &pss_short, kNteStatus(NTE_NOT_SUPPORTED), ALG_SHA2_384,
       D_PSS_SALTLEN_MD_PADDING, kSignWithHashId},
      {"no padding", NCRYPT_SILENT_FLAG, &sha256, kNteStatus(NTE_BAD_FLAGS), 0, 0, kSignWithHashId},
  };
  for (const Case& c : cases) {
    // The outputs are set afresh for each case, so a value left by the case before cannot make a
    // missing write look right.
    int hash = 0;
    DWORD padding = 0;
    DWORD sign_flags = kSignWithHashId;
    EXPECT_EQ(GetPaddingParams(c.flags, c.info, &hash, &padding, &sign_flags), c.rv) << c.what;
    EXPECT_EQ(hash, c.hash) << c.what;
    EXPECT_EQ(padding, c.padding) << c.what;
    EXPECT_EQ(sign_flags, c.sign_flags) << c.what;
  }
}

// Lays out a CNG RSA blob: the header of six 4-byte fields, then exponent, then modulus. The two
// lengths come from the vectors, while magic and bits are taken as given, so a test can state a
// wrong magic. The two prime lengths stay 0.
std::vector<BYTE> Blob(ULONG magic, ULONG bits, std::vector<BYTE> e, std::vector<BYTE> n) {
  BCRYPT_RSAKEY_BLOB h{magic, bits, static_cast<ULONG>(e.size()), static_cast<ULONG>(n.size()), 0, 0};
  std::vector<BYTE> out(sizeof(h) + e.size() + n.size());
  std::memcpy(out.data(), &h, sizeof(h));
  std::copy(e.begin(), e.end(), out.begin() + sizeof(h));
  std::copy(n.begin(), n.end(), out.begin() + static_cast<std::ptrdiff_t>(sizeof(h) + e.size()));
  return out;
}

TEST(KspBlob, PublicBlobBecomesAnRsaPublicKeyOpensslReads) {
  std::vector<BYTE> n(128);
  // The first byte is 0xC1, whose top bit is set, so the number really has 1024 bits. The next
  // bytes are 0xC8 and 0xCF, the run looked for in openssl's text below.
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<BYTE>(0xC1 + i * 7);
  const std::vector<BYTE> blob = Blob(BCRYPT_RSAPUBLIC_MAGIC, 1024, {0x01, 0x00, 0x01}, n);
  const std::vector<BYTE> der = RsaPubKeyBlob2Der(blob.data(), blob.size());
  ASSERT_FALSE(der.empty());
  OpensslCli cli;
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before openssl reads it.
  std::ofstream(cli.Path("k.der"), std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                           static_cast<std::streamsize>(der.size()));
  ASSERT_TRUE(cli.Shell("openssl rsa -RSAPublicKey_in -inform DER -in k.der -noout -text > k.txt"));
  std::ifstream in(cli.Path("k.txt"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
  EXPECT_NE(text.find("c1:c8:cf"), std::string::npos) << text;

  // Wrong magic, numbers beyond the data, empty numbers, a short header.
  EXPECT_TRUE(RsaPubKeyBlob2Der(Blob(BCRYPT_RSAPRIVATE_MAGIC, 1024, {3}, n).data(), 24 + 1 + 128).empty());
  // The header promises 24 + 3 + 128 = 155 bytes and only 154 are offered.
  EXPECT_TRUE(RsaPubKeyBlob2Der(blob.data(), blob.size() - 1).empty());
  EXPECT_TRUE(RsaPubKeyBlob2Der(Blob(BCRYPT_RSAPUBLIC_MAGIC, 1024, {}, n).data(), 24 + 128).empty());
  // One byte less than the 24-byte header, so the lengths in it may not be read at all.
  EXPECT_TRUE(RsaPubKeyBlob2Der(blob.data(), 23).empty());
  EXPECT_TRUE(RsaPubKeyBlob2Der(nullptr, 200).empty());
}

// Modes 0, 1 and 3 are accepted only without an export algorithm, mode 2 only with one.
// GetExportPkcs8Params applies the same pairing to the OID it finds in the buffer list.
TEST(KspPkcs8Params, PasswordAndAlgorithmByMode) {
  EXPECT_TRUE(IsValidHsmOpModeAndExportAlg(0, false));
  EXPECT_TRUE(IsValidHsmOpModeAndExportAlg(1, false));
  EXPECT_TRUE(IsValidHsmOpModeAndExportAlg(3, false));
  EXPECT_FALSE(IsValidHsmOpModeAndExportAlg(2, false));
  EXPECT_TRUE(IsValidHsmOpModeAndExportAlg(2, true));
  for (DWORD mode : {0u, 1u, 3u, 4u}) EXPECT_FALSE(IsValidHsmOpModeAndExportAlg(mode, true)) << mode;

  char buffer[kPkcs8PwdMax + 1] = {};
  char* pwd = buffer;
  // A secret that fills its buffer without a terminator is read to the buffer's end.
  char16_t secret[8] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h'};
  std::string oid = kOidPbes2;
  // The sizes are in bytes: the secret's 16 bytes are 8 characters, and the OID's length leaves
  // out its terminator. The parameter entry has a null pointer, which must not make the call fail.
  NCryptBuffer buffers[] = {{sizeof(secret), NCRYPTBUFFER_PKCS_SECRET, secret},
                            {static_cast<ULONG>(oid.size()), NCRYPTBUFFER_PKCS_ALG_OID, oid.data()},
                            {4, NCRYPTBUFFER_PKCS_ALG_PARAM, nullptr}};
  NCryptBufferDesc desc{0, 3, buffers};
  ASSERT_EQ(GetExportPkcs8Params(&desc, &pwd, sizeof(buffer), 2), 0);
  EXPECT_EQ(pwd, buffer);
  EXPECT_STREQ(buffer, "abcdefgh");
  // The same OID in mode 0; an empty secret means no password.
  EXPECT_EQ(GetExportPkcs8Params(&desc, &pwd, sizeof(buffer), 0), kNteStatus(NTE_BAD_KEY_STATE));
  // Only the length changes, the pointer stays valid. The call succeeds and reports the missing
  // password by setting pwd to null, which is why pwd is restored before the next call.
  buffers[0].cbBuffer = 0;
  EXPECT_EQ(GetExportPkcs8Params(&desc, &pwd, sizeof(buffer), 2), 0);
  EXPECT_EQ(pwd, nullptr);
  pwd = buffer;
  // Without a descriptor there is nothing to read: the call succeeds and leaves pwd as it was.
  EXPECT_EQ(GetExportPkcs8Params(nullptr, &pwd, sizeof(buffer), 2), 0);
  EXPECT_EQ(pwd, buffer);
  // Two entries are announced but the array is null, so the count alone must not be believed.
  NCryptBufferDesc broken{0, 2, nullptr};
  EXPECT_EQ(GetExportPkcs8Params(&broken, &pwd, sizeof(buffer), 2), kNteStatus(NTE_INVALID_PARAMETER));
  EXPECT_EQ(GetExportPkcs8Params(&desc, nullptr, sizeof(buffer), 2), kNteStatus(NTE_BAD_KEY_STATE));
}

TEST(KspEnumState, OnlyBlocksOfThisProviderPass) {
  EXPECT_EQ(CalculateEnumKeyStateLen(0), sizeof(EnumKeysStateHeader));
  // The 602 bytes per entry hold only while the entry is packed; added padding or a changed field
  // size shows up here.
  EXPECT_EQ(CalculateEnumKeyStateLen(3), sizeof(EnumKeysStateHeader) + 3 * 602);
  // The block must come back zeroed, since the first two checks rely on magic and count being 0.
  void* state = KSPAlloc(CalculateEnumKeyStateLen(2), true);
  ASSERT_NE(state, nullptr);
  auto* header = static_cast<EnumKeysStateHeader*>(state);
  EXPECT_EQ(CheckEnumKeysState(state), nullptr) << "no magic";
  header->magic = kEnumKeysStateMagic;
  EXPECT_EQ(CheckEnumKeysState(state), nullptr) << "count 0 in a block for 2";
  header->max_count = 2;
  EXPECT_EQ(CheckEnumKeysState(state), header);
  // An index equal to the count is valid: it is the state after the last entry was handed out. One
  // further is refused.
  header->index = 2;
  EXPECT_EQ(CheckEnumKeysState(state), header);
  header->index = 3;
  EXPECT_EQ(CheckEnumKeysState(state), nullptr);
  header->index = 0;
  // Multiplied by the entry size this count overflows size_t, so a check that only compared the
  // wrapped product could be fooled. The index is back at 0, leaving the count as the sole reason
  // for refusal.
  header->max_count = SIZE_MAX / 2;
  EXPECT_EQ(CheckEnumKeysState(state), nullptr);
  EXPECT_EQ(CheckEnumKeysState(nullptr), nullptr);
  KSPFree(state);
}

TEST(KspEnumState, EntriesAndTheirCngNames) {
  EnumKeyInfo entry;
  // The name shown to CNG is the first text if it is not empty, here "Box" although an id is
  // present. The next two calls fall back to the fourth argument and then to the id, with empty
  // strings treated like null.
  ASSERT_TRUE(CopyEnumKeyInfo(&entry, "Box", "5F00AA", nullptr, AT_SIGNATURE, true));
  EXPECT_EQ(entry.GetCngKeyIdW(), u"Box");
  // Packed fields: read by value, never bound to a reference.
  DWORD key_type = entry.key_type;
  DWORD flags = entry.flags;
  EXPECT_EQ(key_type, AT_SIGNATURE);
  EXPECT_EQ(flags, NCRYPT_MACHINE_KEY_FLAG);
  ASSERT_TRUE(CopyEnumKeyInfo(&entry, nullptr, "CNG_ABC", "clé", 0, false));
  EXPECT_EQ(entry.GetCngKeyIdW(), u"clé");
  flags = entry.flags;
  EXPECT_EQ(flags, 0u);
  ASSERT_TRUE(CopyEnumKeyInfo(&entry, "", "Plain_1", "", 0, false));
  EXPECT_EQ(entry.GetCngKeyIdW(), u"Plain_1");
  // A text as long as its field is refused, never cut.
  const std::string id(sizeof(entry.key_id), 'k');
  EXPECT_FALSE(CopyEnumKeyInfo(&entry, nullptr, id.c_str(), nullptr, 0, false));
  // One character shorter leaves room for the terminator, so this is the longest id that fits.
  EXPECT_TRUE(CopyEnumKeyInfo(&entry, nullptr, id.substr(1).c_str(), nullptr, 0, false));
}

}  // namespace
