// SPDX-License-Identifier: Apache-2.0
// Road choice, padding selectors and the request checks of verification and
// encryption; nothing here reaches an HSM.
#include "crypto/verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/encrypt.h"
#include "vq_aap.h"
#include "core/session_context.h"

namespace {

// An idle session that is never sent on: every case refuses first.
HSESSIONCTX Unreached() {
  static SESSION_CTX idle;
  return &idle;
}

// The key carries only an algorithm, PKCS1 padding and a name. Passing an empty name is how the
// tables below describe a key without an id.
tag_KEY_CTX VerifyKey(DWORD alg, const char* name) {
  tag_KEY_CTX k{};
  k.dwKeyAlgId = alg;
  k.dwPadding = D_PKCS1_PADDING;
  std::strncpy(k.szKeyId, name, sizeof(k.szKeyId) - 1);  // the record is zeroed: always terminated
  return k;
}

// The road depends on flags and key together. RSA key "k" goes online with flags 0, local with
// OFFLINE_VERIFY, and online again once NO_HASH_OID is added. The same pair of flags on an ECC key
// is refused.
TEST(VerifyRoad, TableOfFlagsAndKeys) {
  enum Road { kLocal, kOnline, kRefused };
  struct Case {
    DWORD alg;
    const char* name;
    DWORD flags;
    Road road;
    // True just for the RSA rows that set NO_HASH_OID; the ECC rows with that flag expect false,
    // even where the road is online.
    bool bare_hash;
  } cases[] = {
      {ALG_RSA_2048, "", 0, kLocal, false},
      {ALG_RSA_2048, "", OFFLINE_VERIFY, kLocal, false},
      {ALG_RSA_2048, "k", OFFLINE_VERIFY, kLocal, false},
      {ALG_RSA_2048, "k", 0, kOnline, false},
      {ALG_RSA_2048, "k", NO_HASH_OID, kOnline, true},
      {ALG_RSA_2048, "", NO_HASH_OID, kOnline, true},
      {ALG_RSA_2048, "k", NO_HASH_OID | OFFLINE_VERIFY, kOnline, true},
      {ALG_ECC_SECP256R1, "k", NO_HASH_OID, kOnline, false},
      {ALG_ECC_SECP256R1, "", NO_HASH_OID, kRefused, false},
      {ALG_ECC_SECP256R1, "k", NO_HASH_OID | OFFLINE_VERIFY, kRefused, false},
      {ALG_ECC_SECP256R1, "", 0, kLocal, false},
  };
  for (const auto& c : cases) {
    tag_KEY_CTX k = VerifyKey(c.alg, c.name);
    const bool local = IsOfflineVerifyOp(&k, c.flags);
    // The online predicate is asked only after the offline one says no, so a key that both would
    // accept counts as local. Refused means that neither took it.
    const Road road = local ? kLocal : (IsVerifyOnlineKeySupported(&k, c.flags) ? kOnline : kRefused);
    EXPECT_EQ(road, c.road) << c.alg << " \"" << c.name << "\" " << c.flags;
    EXPECT_EQ(IsVerifyLegacyHashWithNoOid(&k, c.flags), c.bare_hash) << c.alg << " " << c.flags;
  }
}

TEST(VerifyRoad, RequestByKeyClass) {
  DWORD aap = 0, padding = 99;
  ASSERT_TRUE(VerifyAapFromKeyAlgId(ALG_RSA_2048, D_PSS_PADDING, aap, padding));
  EXPECT_EQ(aap, 69u);
  EXPECT_EQ(padding, static_cast<DWORD>(D_PSS_PADDING));
  // PSS is passed in on purpose: an EC key must come back with padding 0, whatever the key context
  // asked for.
  ASSERT_TRUE(VerifyAapFromKeyAlgId(ALG_ECC_SECP256R1_PUB, D_PSS_PADDING, aap, padding));
  EXPECT_EQ(aap, 70u);
  EXPECT_EQ(padding, 0u);
  ASSERT_TRUE(VerifyAapFromKeyAlgId(ALG_DSA_2048, 4, aap, padding));
  EXPECT_EQ(aap, 81u);
  // Ed25519 has no entry in this mapping; its requests are checked by CheckCoreEdDsaVerifyParams
  // instead.
  EXPECT_FALSE(VerifyAapFromKeyAlgId(ALG_ECX_ED25519, 0, aap, padding));
  EXPECT_EQ(MaxSigLenFromVerifyAap(70), 320u);
  EXPECT_EQ(MaxSigLenFromVerifyAap(69), 1024u);
  EXPECT_EQ(MaxSigLenFromVerifyAap(81), 1024u);  // the record's field, not 1152

  tag_KEY_CTX ed = VerifyKey(ALG_ECX_ED25519, "e");
  EXPECT_TRUE(IsVerifyHashIdentityHash(&ed, ALG_SHA2_256));
  // The public-key flag is set on the algorithm id, so the class test has to recognise ML-DSA with
  // that bit present.
  tag_KEY_CTX ml = VerifyKey(ALG_ML_DSA_44 | ALG_PUB_KEY_FLAG, "m");
  EXPECT_TRUE(IsVerifyHashIdentityHash(&ml, ALG_IDENTITY_FUNC));
  EXPECT_FALSE(IsVerifyHashIdentityHash(&ml, ALG_SHA2_256));
}

TEST(VerifyChecks, RsaEccRecordLimits) {
  std::vector<BYTE> hash(65, 1), sig(1153, 2);
  // Named strings, because the table keeps their c_str() pointers and they must outlive the loop.
  const std::string id49(49, 'k'), id50(50, 'k');
  struct Case {
    HSESSIONCTX s;
    DWORD aap;
    const char* id;
    DWORD hash_len;
    // The limit follows the aap: 320 passes and 321 fails for 70, while 1024 passes and 1025 fails
    // for 69. Zero is a different error, D_INVALID_PARAM rather than D_INVALID_DATA_LENGTH.
    DWORD sig_len;
    int rv;
  } cases[] = {
      {nullptr, 69, "k", 32, 256, D_INVALID_CONTEXT},
      {Unreached(), 69, id50.c_str(), 32, 256, D_INVALID_KEY_ID},
      {Unreached(), 69, "", 32, 256, D_INVALID_KEY_ID},
      {Unreached(), 68, id49.c_str(), 32, 256, D_INVALID_PARAM},
      {Unreached(), 69, "k", 65, 256, D_INVALID_DATA_LENGTH},
      {Unreached(), 69, "k", 0, 256, D_INVALID_PARAM},
      {Unreached(), 69, "k", 32, 0, D_INVALID_PARAM},
      {Unreached(), 70, "k", 32, 320, D_SUCCESS},
      {Unreached(), 70, "k", 32, 321, D_INVALID_DATA_LENGTH},
      {Unreached(), 69, "k", 64, 1024, D_SUCCESS},
      {Unreached(), 69, "k", 32, 1025, D_INVALID_DATA_LENGTH},
      {Unreached(), 81, "k", 32, 1025, D_INVALID_DATA_LENGTH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCoreRsaEccVerifyParams(c.s, c.aap, c.id, 4, 4, hash.data(), c.hash_len, sig.data(), c.sig_len),
              c.rv)
        << c.aap << " " << c.hash_len << " " << c.sig_len;
  }
}

TEST(VerifyChecks, EdDsaAndPqcLimits) {
  // Both buffers are one byte longer than the limit, so the over-limit cases still describe memory
  // that exists.
  std::vector<BYTE> msg(kVerifyMaxMessageLen + 1, 3), sig(kPqcVerifyMaxSigLen + 1, 4);
  EXPECT_EQ(CheckCoreEdDsaVerifyParams(Unreached(), "e", ALG_SHA2_256, sig.data(), 64, msg.data(), 10),
            D_INVALID_PARAM);
  EXPECT_EQ(CheckCoreEdDsaVerifyParams(Unreached(), "e", ALG_IDENTITY_FUNC, sig.data(), 64, msg.data(),
                                       kVerifyMaxMessageLen),
            D_SUCCESS);
  // One byte more than the accepted case above, which pins the limit as inclusive.
  EXPECT_EQ(CheckCoreEdDsaVerifyParams(Unreached(), "e", ALG_IDENTITY_FUNC, sig.data(), 64, msg.data(),
                                       kVerifyMaxMessageLen + 1),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(CheckCoreEdDsaVerifyParams(Unreached(), "e", ALG_IDENTITY_FUNC, sig.data(), 257, msg.data(), 10),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(CheckCoreEdDsaVerifyParams(Unreached(), "e", ALG_IDENTITY_FUNC, sig.data(), 0, msg.data(), 10),
            D_INVALID_PARAM);

  BYTE ctx[255] = {};
  // Fixes the session, key name and buffers so that each case shows only what varies. The message
  // length comes before the signature length, as in the checked function.
  auto pqc = [&](DWORD aap, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* c, DWORD mlen, DWORD slen) {
    return CheckCorePqcVerifyParams(Unreached(), aap, det, ph, ctx_len, c, "m", mlen, msg.data(), slen, sig.data());
  };
  EXPECT_EQ(pqc(92, 0, 0, 0, nullptr, 32, kPqcVerifyMaxSigLen), D_SUCCESS);
  EXPECT_EQ(pqc(96, 1, 1, 3, ctx, 32, 7856), D_SUCCESS);
  EXPECT_EQ(pqc(92, 0, 0, 0, nullptr, 32, kPqcVerifyMaxSigLen + 1), D_INVALID_DATA_LENGTH);
  // An aap outside the PQC set gives D_INTERNAL_ERROR, not the D_INVALID_PARAM used for bad det
  // and ph values.
  EXPECT_EQ(pqc(91, 0, 0, 0, nullptr, 32, 100), D_INTERNAL_ERROR);
  EXPECT_EQ(pqc(92, 2, 0, 0, nullptr, 32, 100), D_INVALID_PARAM);
  EXPECT_EQ(pqc(92, 0, 2, 0, nullptr, 32, 100), D_INVALID_PARAM);
  // A null context is fine with length 0, as in the first case, but not once the length claims a
  // byte.
  EXPECT_EQ(pqc(92, 0, 0, 1, nullptr, 32, 100), D_INVALID_PARAM);
  EXPECT_EQ(pqc(92, 0, 0, 0, nullptr, 0, 100), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(CheckPqcVerifySigParam(10, nullptr), D_INVALID_PARAM);
}

TEST(VerifyApi, NullHandlesAndKeyClass) {
  BYTE sig[4] = {};
  tag_KEY_CTX aes = VerifyKey(ALG_AES_128, "a");
  // Supplies nothing but a non-null handle. The refusals must come before anything reads it as a
  // hash object.
  int dummy_hash = 0;
  EXPECT_EQ(DVerifySignature(nullptr, sig, 4, &aes, 0), D_INVALID_HASH);
  EXPECT_EQ(DVerifySignature(&dummy_hash, sig, 4, nullptr, 0), D_INVALID_KEY);
  EXPECT_EQ(DVerifySignature(&dummy_hash, sig, 4, &aes, 0), D_INVALID_KEY_ALG);
}

// RSA_SIGN_OP selects the same paddings as no flags. Flags 0x1 and 0x2 give 3 everywhere except
// private decryption, which gives 0.
TEST(EncryptFlags, SelectorTables) {
  struct Case {
    DWORD flags;
    DWORD priv_enc, pub_enc, pub_dec, priv_dec_pkcs1, priv_dec_oaep8;
  } cases[] = {
      {0, 1, 2, 1, 2, 8},
      {RSA_SIGN_OP, 1, 2, 1, 2, 8},
      {0x1, 3, 3, 3, 0, 0},
      {0x2, 3, 3, 3, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncFlags2PrivRsaPadding(c.flags), c.priv_enc) << c.flags;
    EXPECT_EQ(EncFlags2PubRsaPadding(c.flags), c.pub_enc) << c.flags;
    EXPECT_EQ(DecFlags2PubDec(c.flags), c.pub_dec) << c.flags;
    EXPECT_EQ(DecFlags2PrivDec(c.flags, D_PKCS1_PADDING), c.priv_dec_pkcs1) << c.flags;
    EXPECT_EQ(DecFlags2PrivDec(c.flags, 8), c.priv_dec_oaep8) << c.flags;
  }
  // With no flags the key's padding decides private decryption: 8 stays 8 and 3 stays 3, but
  // D_PKCS1_PADDING becomes 2.
  EXPECT_EQ(DecFlags2PrivDec(0, 3), 3u);
}

TEST(EncryptApi, KeyClassesAndNullArguments) {
  BYTE data[16] = {};
  DWORD len = sizeof(data);
  tag_KEY_CTX ec = VerifyKey(ALG_ECC_SECP256R1, "e");
  EXPECT_EQ(DEncrypt(&ec, nullptr, TRUE, 0, data, &len, sizeof(data)), D_INVALID_KEY_ALG);
  EXPECT_EQ(DDecrypt(&ec, nullptr, TRUE, 0, data, &len), D_INVALID_KEY_ALG);
  tag_KEY_CTX rsa_pub = VerifyKey(ALG_RSA_2048_PUB, "");
  EXPECT_EQ(DDecrypt(&rsa_pub, nullptr, TRUE, 0, data, &len), D_INVALID_KEY_ALG);
  EXPECT_EQ(DEncrypt(nullptr, nullptr, TRUE, 0, data, &len, sizeof(data)), D_INVALID_KEY);
  EXPECT_EQ(DDecrypt(nullptr, nullptr, TRUE, 0, data, &len), D_INVALID_KEY);
  // The EC key would be refused too, so this result shows that the length pointer is checked
  // before the key class.
  EXPECT_EQ(DEncrypt(&ec, nullptr, TRUE, 0, data, nullptr, sizeof(data)), D_INVALID_PARAM);
  // An arbitrary marker: it must still be 7 after the call, which proves that null data returns
  // before the length is written or the EC key is refused.
  len = 7;
  EXPECT_EQ(DDecrypt(&ec, nullptr, TRUE, 0, nullptr, &len), D_SUCCESS);  // no size query
  EXPECT_EQ(len, 7u);
}

}  // namespace
