// SPDX-License-Identifier: Apache-2.0
// DGenEcdhKey and DGenDhKey end to end: secrets checked against
// `openssl pkeyutl -derive`, X9.63 derivations against `openssl kdf`, derived
// keys stored in the HSM, size queries answered without a request, and the
// limits refused before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "openssl_cli.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using nlohmann::json;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;

class KeyAgreeE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // A key of the simulated HSM; its public key written to hsm_pub.der.
  void HsmKey(const std::string& name, int alg) {
    json answer = alg >= ALG_DH_RFC5114_2048 && alg <= ALG_DH_RFC7919_3072
                      ? Control({{"cmd", "agree"}, {"op", "gen_dh"}, {"owner", options_.user}, {"name", name},
                                 {"alg", alg}})
                      : Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", options_.user}, {"name", name},
                                 {"alg", alg}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    const std::string hex = answer.contains("spki_hex") ? answer["spki_hex"] : answer["public_key_der"];
    ASSERT_TRUE(cli_.Write("hsm_pub.der", Unhex(hex)));
  }
  // A peer key made by openssl (genpkey arguments); its public key in DER.
  std::vector<BYTE> PeerKey(const std::string& genpkey_args) {
    EXPECT_TRUE(cli_.Run("genpkey " + genpkey_args + " -out peer.pem"));
    EXPECT_TRUE(cli_.Run("pkey -in peer.pem -pubout -outform DER -out peer_pub.der"));
    return cli_.Read("peer_pub.der");
  }
  std::vector<BYTE> OpensslSecret(const std::string& extra = "") {
    EXPECT_TRUE(cli_.Run("pkeyutl -derive -inkey peer.pem -peerkey hsm_pub.der -peerform DER " + extra +
                         " -out z.bin"));
    return cli_.Read("z.bin");
  }
  std::vector<BYTE> OpensslX963(const std::vector<BYTE>& z, const std::vector<BYTE>& info, size_t len) {
    EXPECT_TRUE(cli_.Run("kdf -keylen " + std::to_string(len) + " -kdfopt digest:SHA256 -kdfopt hexkey:" + Hex(z) +
                         (info.empty() ? "" : " -kdfopt hexinfo:" + Hex(info)) + " -binary -out k.bin X963KDF"));
    return cli_.Read("k.bin");
  }
  static json Served(int code) {
    return Control({{"cmd", "agree"}, {"op", "log"}, {"code", code}})["requests"];
  }
  static json Stored(const std::string& name) {
    const json listed = Control({{"cmd", "keys"}, {"op", "list"}});
    for (const auto& o : listed["objects"])
      if (o["name"] == name) return o;
    return json();
  }
  static GEN_ECDH_X9_63 KdfRecord(const char* target, DWORD alg, DWORD attrs, std::vector<BYTE>& pub,
                                  std::vector<BYTE>& info) {
    GEN_ECDH_X9_63 rec{};
    std::strncpy(rec.szTargetKeyName, target, sizeof(rec.szTargetKeyName) - 1);
    rec.dwTargetKeyAlg = alg;
    rec.dwTargetKeyAttributes = attrs;
    rec.dbPubKey = {pub.data(), static_cast<DWORD>(pub.size())};
    rec.dbKDFData = {info.empty() ? nullptr : info.data(), static_cast<DWORD>(info.size())};
    return rec;
  }

  OpensslCli cli_;
};

TEST_F(KeyAgreeE2E, EcdhSecretEqualsOpensslDerive) {
  struct Case {
    int alg;
    const char* genpkey;
    size_t secret_len;
  } cases[] = {
      {ALG_ECC_SECP256R1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 32},
      {ALG_ECC_SECP521R1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", 66},
      {ALG_ECC_BRAINPOOL_P256R1, "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1", 32},
      {ALG_ECX_X25519, "-algorithm X25519", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genpkey);
    const std::string name = "ecdh" + std::to_string(c.alg);
    HsmKey(name, c.alg);
    std::vector<BYTE> peer = PeerKey(c.genpkey);
    std::vector<BYTE> out(ECDH_GEN_KEY_MAX_OUT_LEN);
    DWORD len = static_cast<DWORD>(out.size());
    ASSERT_THAT(DGenEcdhKey(session_, ECDH_GEN_KEY_RAW_SECRET, name.c_str(), peer.data(),
                            static_cast<DWORD>(peer.size()), out.data(), &len, 0),
                IsCode(D_SUCCESS));
    out.resize(len);
    EXPECT_EQ(len, c.secret_len);
    EXPECT_EQ(Hex(out), Hex(OpensslSecret()));
  }
}

TEST_F(KeyAgreeE2E, X963DerivationReturnedOrKeptInTheHsm) {
  HsmKey("ecdh", ALG_ECC_SECP384R1);
  std::vector<BYTE> peer = PeerKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  const std::vector<BYTE> z = OpensslSecret();
  std::vector<BYTE> info{'s', 'h', 'a', 'r', 'e', 'd'};

  struct Case {
    DWORD alg;
    size_t key_len;
    std::vector<BYTE> info;
  } cases[] = {{ALG_AES_256, 32, info}, {ALG_AES_128, 16, info}, {ALG_HMAC_SHA2_512, 64, {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.alg);
    GEN_ECDH_X9_63 rec = KdfRecord("", c.alg, 0, peer, c.info);
    std::vector<BYTE> out(ECDH_GEN_KEY_MAX_OUT_LEN);
    DWORD len = static_cast<DWORD>(out.size());
    ASSERT_THAT(DGenEcdhKey(session_, ECDH_GEN_KEY_X9_63_SHA256, "ecdh", &rec, sizeof(rec), out.data(), &len, 0),
                IsCode(D_SUCCESS));
    out.resize(len);
    EXPECT_EQ(Hex(out), Hex(OpensslX963(z, c.info, c.key_len)));
  }

  // With a target name: a new key in the HSM, no bytes back.
  GEN_ECDH_X9_63 rec = KdfRecord("agreed_aes", ALG_AES_256, EXPORTABLE_KEY, peer, info);
  DWORD len = 77;
  ASSERT_THAT(DGenEcdhKey(session_, ECDH_GEN_KEY_X9_63_SHA256, "ecdh", &rec, sizeof(rec), nullptr, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 0u);
  const json stored = Stored("agreed_aes");
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["alg"], ALG_AES_256);
  EXPECT_EQ(stored["attrs"], EXPORTABLE_KEY);
  const json forms = Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", options_.user}, {"name", "agreed_aes"}});
  EXPECT_EQ(forms.value("key_hex", ""), Hex(OpensslX963(z, info, 32)));
  // The request as it went: the fixed part, then the peer key and the KDF data.
  const json sent = Served(VQ_REQ_ECDH_GEN_KEY).back();
  EXPECT_EQ(sent["target"], "agreed_aes");
  EXPECT_EQ(sent["attrs"], EXPORTABLE_KEY);
  EXPECT_EQ(sent["pub_hex"], Hex(peer));
  EXPECT_EQ(sent["kdf_hex"], Hex(info));
}

TEST_F(KeyAgreeE2E, DhOnRfc7919GroupsEqualsOpensslDerive) {
  struct Case {
    int alg;
    const char* group;
    size_t len;
  } cases[] = {{ALG_DH_RFC7919_2048, "ffdhe2048", 256}, {ALG_DH_RFC7919_3072, "ffdhe3072", 384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string name = std::string("dh_") + c.group;
    HsmKey(name, c.alg);
    std::vector<BYTE> peer = PeerKey(std::string("-algorithm DH -pkeyopt group:") + c.group);
    std::vector<BYTE> out(DH_GEN_KEY_MAX_OUT_LEN);
    DWORD len = static_cast<DWORD>(out.size());
    ASSERT_THAT(DGenDhKey(session_, DH_GEN_KEY_RAW_SECRET, name.c_str(), peer.data(),
                          static_cast<DWORD>(peer.size()), out.data(), &len, 0),
                IsCode(D_SUCCESS));
    out.resize(len);
    EXPECT_EQ(len, c.len);
    const std::vector<BYTE> z = OpensslSecret("-pkeyopt dh_pad:1");
    EXPECT_EQ(Hex(out), Hex(z));

    std::vector<BYTE> info{1, 2, 3};
    GEN_DH_KDF rec{};
    rec.dwTargetKeyAlg = ALG_AES_192;
    rec.dbPubKey = {peer.data(), static_cast<DWORD>(peer.size())};
    rec.dbKDFData = {info.data(), static_cast<DWORD>(info.size())};
    len = static_cast<DWORD>(out.size());
    out.resize(len);
    ASSERT_THAT(DGenDhKey(session_, DH_GEN_KEY_X9_63, name.c_str(), &rec, sizeof(rec), out.data(), &len, 0),
                IsCode(D_SUCCESS));
    out.resize(len);
    EXPECT_EQ(Hex(out), Hex(OpensslX963(z, info, 24)));
  }
}

TEST_F(KeyAgreeE2E, SizeQueriesAndShortBuffers) {
  HsmKey("ecdh", ALG_ECC_SECP256R1);
  std::vector<BYTE> peer = PeerKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  std::vector<BYTE> none;
  GEN_ECDH_X9_63 ecdh_rec = KdfRecord("", ALG_AES_128, 0, peer, none);
  GEN_DH_KDF dh_rec{};
  std::memcpy(&dh_rec, &ecdh_rec, sizeof(dh_rec));
  using Fn = int (*)(HSESSIONCTX, DWORD, const char*, void*, DWORD, BYTE*, DWORD*, DWORD);
  struct Case {
    Fn fn;
    DWORD op;
    void* in;
    DWORD in_len;
    DWORD want;
  } cases[] = {
      {DGenEcdhKey, 1, peer.data(), static_cast<DWORD>(peer.size()), 128},
      {DGenEcdhKey, 2, &ecdh_rec, sizeof(ecdh_rec), 128},
      {DGenDhKey, 1, peer.data(), static_cast<DWORD>(peer.size()), 512},
      {DGenDhKey, 2, &dh_rec, sizeof(dh_rec), 512},
  };
  const size_t before = Seen(VQ_REQ_ECDH_GEN_KEY) + Seen(VQ_REQ_DH_GEN_KEY);
  for (const auto& c : cases) {
    DWORD len = 0;
    EXPECT_THAT(c.fn(session_, c.op, "ecdh", c.in, c.in_len, nullptr, &len, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(len, c.want);
  }
  EXPECT_EQ(Seen(VQ_REQ_ECDH_GEN_KEY) + Seen(VQ_REQ_DH_GEN_KEY), before);

  // A buffer too short for the secret: the length needed, the session still usable.
  BYTE small[16];
  DWORD len = sizeof(small);
  EXPECT_THAT(DGenEcdhKey(session_, 1, "ecdh", peer.data(), static_cast<DWORD>(peer.size()), small, &len, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 32u);
  BYTE out[32];
  len = sizeof(out);
  EXPECT_THAT(DGenEcdhKey(session_, 1, "ecdh", peer.data(), static_cast<DWORD>(peer.size()), out, &len, 0),
              IsCode(D_SUCCESS));
}

TEST_F(KeyAgreeE2E, LimitsAndNamesRefusedBeforeSending) {
  std::vector<BYTE> pub1000(1000, 0x04), pub2048(2048, 0x02), pub2049(2049, 0x02);
  std::vector<BYTE> kdf24(24, 1), kdf25(25, 1), none;
  const std::string name49(49, 'k'), name50(50, 'k');
  BYTE out[512];
  GEN_ECDH_X9_63 fits = KdfRecord("", ALG_AES_128, 0, pub1000, kdf24);
  GEN_ECDH_X9_63 too_much = KdfRecord("", ALG_AES_128, 0, pub1000, kdf25);
  GEN_ECDH_X9_63 long_target = KdfRecord("", ALG_AES_128, 0, pub1000, none);
  std::memset(long_target.szTargetKeyName, 't', sizeof(long_target.szTargetKeyName));  // no terminator
  GEN_ECDH_X9_63 null_blob = KdfRecord("", ALG_AES_128, 0, pub1000, none);
  null_blob.dbKDFData.dwDataLen = 4;
  GEN_DH_KDF dh_too_much{};
  dh_too_much.dbPubKey = {pub2048.data(), 2048};
  dh_too_much.dbKDFData = {kdf24.data(), 1};

  using Fn = int (*)(HSESSIONCTX, DWORD, const char*, void*, DWORD, BYTE*, DWORD*, DWORD);
  struct Case {
    const char* what;
    Fn fn;
    DWORD op;
    const char* name;
    void* in;
    DWORD in_len;
    int want;
    int sent;  // requests that reach the HSM (which refuses the made-up keys)
  } cases[] = {
      {"ecdh op 3", DGenEcdhKey, 3, "k", pub1000.data(), 1000, D_INVALID_PARAM, 0},
      {"dh op 3", DGenDhKey, 3, "k", pub1000.data(), 1000, D_INVALID_PARAM, 0},
      {"empty input", DGenEcdhKey, 1, "k", pub1000.data(), 0, D_INVALID_DATA_LENGTH, 0},
      {"null input", DGenEcdhKey, 1, "k", nullptr, 10, D_INVALID_PARAM, 0},
      {"record of 89", DGenEcdhKey, 2, "k", &fits, 89, D_INVALID_DATA_LENGTH, 0},
      {"record of 91", DGenDhKey, 2, "k", &fits, 91, D_INVALID_DATA_LENGTH, 0},
      {"1000 + 24", DGenEcdhKey, 2, "k", &fits, sizeof(fits), 5004, 1},
      {"1000 + 25", DGenEcdhKey, 2, "k", &too_much, sizeof(too_much), D_INVALID_DATA_LENGTH, 0},
      {"dh 2048", DGenDhKey, 1, "k", pub2048.data(), 2048, 5004, 1},
      {"dh 2049", DGenDhKey, 1, "k", pub2049.data(), 2049, D_INVALID_DATA_LENGTH, 0},
      {"dh 2048 + 1", DGenDhKey, 2, "k", &dh_too_much, sizeof(dh_too_much), D_INVALID_DATA_LENGTH, 0},
      {"name of 49", DGenEcdhKey, 1, name49.c_str(), pub1000.data(), 1000, 5023, 1},
      {"ecdh name of 50", DGenEcdhKey, 1, name50.c_str(), pub1000.data(), 1000, D_INVALID_KEY_ID, 0},
      {"dh name of 50", DGenDhKey, 1, name50.c_str(), pub1000.data(), 1000, D_INVALID_KEY_ID, 0},
      {"null name", DGenDhKey, 1, nullptr, pub1000.data(), 1000, D_INVALID_PARAM, 0},
      {"target of 50", DGenEcdhKey, 2, "k", &long_target, sizeof(long_target), D_INVALID_KEY_ID, 0},
      {"null blob", DGenEcdhKey, 2, "k", &null_blob, sizeof(null_blob), D_INVALID_PARAM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Seen(VQ_REQ_ECDH_GEN_KEY) + Seen(VQ_REQ_DH_GEN_KEY);
    DWORD len = sizeof(out);
    EXPECT_THAT(c.fn(session_, c.op, c.name, c.in, c.in_len, out, &len, 0), IsCode(c.want));
    EXPECT_EQ(Seen(VQ_REQ_ECDH_GEN_KEY) + Seen(VQ_REQ_DH_GEN_KEY) - before, static_cast<size_t>(c.sent));
  }
  // The 49-character name went whole, terminated in its 50-byte field.
  const json sent = Served(VQ_REQ_ECDH_GEN_KEY).back();
  EXPECT_EQ(sent["priv"], name49);
  EXPECT_EQ(sent["payload_hex"].get<std::string>().substr(2, 100), Hex(name49.data(), 49) + "00");
  EXPECT_THAT(DGenEcdhKey(nullptr, 1, "k", pub1000.data(), 1000, out, nullptr, 0), IsCode(D_INVALID_CONTEXT));
}

}  // namespace
