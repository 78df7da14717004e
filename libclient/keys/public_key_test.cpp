// SPDX-License-Identifier: Apache-2.0
// Local parts of the public-key layer: RSA numbers to DER, and the argument
// checks that refuse before anything is sent.
#include "keys/public_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "openssl_cli.h"
#include "core/session_context.h"

namespace {

using Bytes = std::vector<BYTE>;

// An idle session that is never sent on: every case refuses first.
HSESSIONCTX Unreached() {
  // One static object serves every test, so its address stays valid; it only has to be non-null
  // for the session checks, and a case that got as far as sending would be using a session that
  // was never opened.
  static SESSION_CTX idle;
  return &idle;
}

// The openssl command line acts as the independent reference: the same key is read once as bare
// numbers and once as finished DER, and the converter has to turn the first into the second byte
// for byte.
TEST(PublicKey, RsaPartsGiveTheSamePkcs1AsOpenssl) {
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem"));
  ASSERT_TRUE(cli.Run("rsa -in k.pem -RSAPublicKey_out -outform DER -out pub.der"));
  ASSERT_TRUE(cli.Run("rsa -in k.pem -modulus -noout -out mod.txt"));
  // "Modulus=HEX\n"
  auto text = cli.Read("mod.txt");
  // Skips the 8 characters of "Modulus=" so that only hex digits and the line end remain.
  std::string hex(text.begin() + 8, text.end());
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  Bytes modulus;
  // Two hex digits make one byte, so a 1024-bit modulus gives 128 bytes. No sign byte is among
  // them; the converter has to add the leading 00 that DER needs when the top bit is set.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) modulus.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // 65537, the exponent genpkey uses when none is given.
  Bytes exponent = {0x01, 0x00, 0x01};
  RSA_PUB_KEY_PARTS parts{{modulus.data(), static_cast<DWORD>(modulus.size())},
                          {exponent.data(), static_cast<DWORD>(exponent.size())}};

  DWORD len = 0;
  ASSERT_EQ(RSAPubKeyParts2DER(&parts, nullptr, &len), D_SUCCESS);  // size query
  const Bytes expected = cli.Read("pub.der");
  // For this key the DER is 140 bytes: 3 of sequence header, 132 for the modulus (3 of header, the
  // 00 byte, 128 of number) and 5 for the exponent.
  EXPECT_EQ(len, expected.size());
  Bytes out(len);
  DWORD short_len = len - 1;
  EXPECT_EQ(RSAPubKeyParts2DER(&parts, out.data(), &short_len), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(short_len, len - 1);  // left as it was
  ASSERT_EQ(RSAPubKeyParts2DER(&parts, out.data(), &len), D_SUCCESS);
  EXPECT_EQ(out, expected);
}

TEST(PublicKey, RsaPartsRefuseEmptyNumbers) {
  BYTE one = 1;
  DWORD len = 100;
  RSA_PUB_KEY_PARTS no_modulus{{nullptr, 0}, {&one, 1}};
  EXPECT_EQ(RSAPubKeyParts2DER(&no_modulus, nullptr, &len), D_BAD_DATA);
  // A number can be present and still be refused: one byte of value 0 counts as bad data, just
  // like a missing modulus.
  BYTE zero = 0;
  RSA_PUB_KEY_PARTS zero_exp{{&one, 1}, {&zero, 1}};
  EXPECT_EQ(RSAPubKeyParts2DER(&zero_exp, nullptr, &len), D_BAD_DATA);
  EXPECT_EQ(RSAPubKeyParts2DER(nullptr, nullptr, &len), D_INVALID_PARAM);
  EXPECT_EQ(RSA2DER(nullptr, nullptr, &len), D_INVALID_PARAM);
}

TEST(PublicKey, ImportsRefuseBeforeSending) {
  HKEYCTX key = nullptr;
  // A sequence tag followed by a zero length, so the bytes start like a key but hold none.
  BYTE der[8] = {0x30};
  // Not a public-key blob id.
  EXPECT_EQ(ImportPubKey(Unreached(), "k", der, sizeof(der), ALG_RSA_2048, 0, PUBLICKEY_BLOB_HSM, &key),
            D_INVALID_KEY_ALG);
  // Blob type 12 needs exactly one RSA_PUB_KEY_PARTS.
  BYTE parts[sizeof(RSA_PUB_KEY_PARTS) + 1] = {};
  EXPECT_EQ(ImportPubKey(Unreached(), "k", parts, sizeof(parts), ALG_OBJ_PUBKEY_RSA, 0, PUBLICKEY_RSA_PARTS_HSM, &key),
            D_INVALID_PARAM);
  EXPECT_EQ(ImportPubKey(Unreached(), "k", parts, 31, ALG_OBJ_PUBKEY_RSA, 0, PUBLICKEY_RSA_PARTS_HSM, &key),
            D_INVALID_PARAM);
  // Offline: the private id of an RSA key is no public-key id.
  EXPECT_EQ(ImportPubKeyOffline(nullptr, der, sizeof(der), ALG_RSA_2048, &key), D_INVALID_ALG_ID);
  // With an accepted algorithm id the same bytes now fail as D_BAD_DATA, which shows that the id
  // is tested before the key is parsed.
  EXPECT_EQ(ImportPubKeyOffline(nullptr, der, sizeof(der), static_cast<int>(ALG_RSA_2048_PUB), &key), D_BAD_DATA);
  EXPECT_EQ(key, nullptr);
}

TEST(PublicKey, ImportNameAndKeyLengthRules) {
  HKEYCTX key = nullptr;
  BYTE des[25] = {};
  const std::string fifty(50, 'n');
  EXPECT_EQ(ImportUnwrappedKey(Unreached(), fifty.c_str(), ALG_AES_128, 0, des, 16, &key), D_INVALID_DATA_LENGTH);
  // Three DES keys of 8 bytes take 24, so 25 is one byte too many.
  EXPECT_EQ(ImportUnwrappedKey(Unreached(), "des", ALG_3DES_168, 0, des, 25, &key), D_INVALID_KEY);
  EXPECT_EQ(ImportUnwrappedKey(nullptr, "aes", ALG_AES_128, 0, des, 16, &key), D_INVALID_CONTEXT);
  EXPECT_EQ(key, nullptr);
}

TEST(PublicKey, OfflineImportKeepsPkcs1) {
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem"));
  ASSERT_TRUE(cli.Run("pkey -in k.pem -pubout -outform DER -out spki.der"));
  ASSERT_TRUE(cli.Run("rsa -in k.pem -RSAPublicKey_out -outform DER -out pkcs1.der"));
  const Bytes spki = cli.Read("spki.der");
  const Bytes pkcs1 = cli.Read("pkcs1.der");
  // Both encodings of one key must end up as the same stored PKCS#1 bytes, so the
  // SubjectPublicKeyInfo wrapper has to be stripped on import.
  for (const Bytes* in : {&spki, &pkcs1}) {
    HKEYCTX key = nullptr;
    ASSERT_EQ(ImportPubKeyOffline(nullptr, in->data(), static_cast<DWORD>(in->size()),
                                  static_cast<int>(ALG_RSA_1024_PUB), &key),
              D_SUCCESS);
    const tag_KEY_CTX* k = AsKey(key);
    EXPECT_EQ(k->dwKeyAlgId, ALG_RSA_1024_PUB);
    EXPECT_EQ(k->dwKeyAttr, static_cast<DWORD>(EXPORTABLE_KEY | NO_CRYPTO));
    // An offline key has no name, since no HSM object stands behind it.
    EXPECT_EQ(k->szKeyId[0], '\0');
    EXPECT_EQ(Bytes(k->KeyData.pbData, k->KeyData.pbData + k->KeyData.dwLength), pkcs1);
    FreeKeyHandle(AsKey(key));
  }
}

}  // namespace
