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

// Runs the client against a simulated HSM with openssl as the independent second party. The
// helpers share files: HsmKey writes hsm_pub.der, PeerKey writes peer.pem, and OpensslSecret reads
// both, so it answers for the latest call of each. A test must take the secret before it makes
// another pair.
class KeyAgreeE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // A key of the simulated HSM; its public key written to hsm_pub.der.
  void HsmKey(const std::string& name, int alg) {
    // Diffie-Hellman keys are made by another simulator command. The range test needs the values
    // from ALG_DH_RFC5114_2048 to ALG_DH_RFC7919_3072 to belong to Diffie-Hellman groups alone.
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
  // Computes the agreement from the other side, with the peer's private key and the HSM's public
  // key. Both sides reach the same secret, so this checks the HSM's answer without its private
  // key.
  std::vector<BYTE> OpensslSecret(const std::string& extra = "") {
    EXPECT_TRUE(cli_.Run("pkeyutl -derive -inkey peer.pem -peerkey hsm_pub.der -peerform DER " + extra +
                         " -out z.bin"));
    return cli_.Read("z.bin");
  }
  // Derives len bytes from z with SHA-256, the reference for operation 2. Empty info drops the
  // hexinfo option rather than passing it without a value.
  std::vector<BYTE> OpensslX963(const std::vector<BYTE>& z, const std::vector<BYTE>& info, size_t len) {
    EXPECT_TRUE(cli_.Run("kdf -keylen " + std::to_string(len) + " -kdfopt digest:SHA256 -kdfopt hexkey:" + Hex(z) +
                         (info.empty() ? "" : " -kdfopt hexinfo:" + Hex(info)) + " -binary -out k.bin X963KDF"));
    return cli_.Read("k.bin");
  }
  static json Served(int code) {
    return Control({{"cmd", "agree"}, {"op", "log"}, {"code", code}})["requests"];
  }
  // Looks the name up in the simulator's key list; a json null means there is no such key, so
  // callers test is_null before they index the result.
  static json Stored(const std::string& name) {
    const json listed = Control({{"cmd", "keys"}, {"op", "list"}});
    for (const auto& o : listed["objects"])
      if (o["name"] == name) return o;
    return json();
  }
  // The record holds pointers into pub and info, so both vectors must outlive it and must not grow
  // while it is in use. An empty target asks for the derived bytes, a name for a key kept in the
  // HSM.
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
  // secret_len is the field size rounded up to whole bytes: P-521 gives (521 + 7) / 8 = 66, P-224
  // gives 28.
  struct Case {
    int alg;
    const char* genpkey;
    size_t secret_len;
  } cases[] = {
      {ALG_ECC_SECP224R1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-224", 28},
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
    // The length goes in as the room of the buffer and comes back as the bytes written, so the
    // vector is cut to it before the comparison.
    DWORD len = static_cast<DWORD>(out.size());
    ASSERT_THAT(DGenEcdhKey(session_, ECDH_GEN_KEY_RAW_SECRET, name.c_str(), peer.data(),
                            static_cast<DWORD>(peer.size()), out.data(), &len, 0),
                IsCode(D_SUCCESS));
    out.resize(len);
    EXPECT_EQ(len, c.secret_len);
    EXPECT_EQ(Hex(out), Hex(OpensslSecret()));
  }
}

// One agreement serves the whole test: z is computed once, and the expected keys come from
// openssl's KDF over it. The second half names a target, so the key stays in the HSM and is read
// back through the simulator.
TEST_F(KeyAgreeE2E, X963DerivationReturnedOrKeptInTheHsm) {
  HsmKey("ecdh", ALG_ECC_SECP384R1);
  std::vector<BYTE> peer = PeerKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  const std::vector<BYTE> z = OpensslSecret();
  std::vector<BYTE> info{'s', 'h', 'a', 'r', 'e', 'd'};

  // The HMAC key of 64 bytes is longer than one SHA-256 output of 32, so the KDF has to run its
  // counter to a second block. That row also goes without KDF data.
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
  // A null buffer is no size query here, because the target name means no bytes are due. 77 is a
  // value the call has to overwrite with 0.
  DWORD len = 77;
  ASSERT_THAT(DGenEcdhKey(session_, ECDH_GEN_KEY_X9_63_SHA256, "ecdh", &rec, sizeof(rec), nullptr, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 0u);
  const json stored = Stored("agreed_aes");
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["alg"], ALG_AES_256);
  EXPECT_EQ(stored["attrs"], EXPORTABLE_KEY);
  const json forms = Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", options_.user}, {"name", "agreed_aes"}});
  // The stored key must equal what a returned derivation would have been: openssl's KDF over the
  // same z and info at 32 bytes. The empty default makes a missing key_hex fail the comparison
  // rather than throw.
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
    // By default openssl strips leading zero bytes from a Diffie-Hellman secret, which would
    // shorten about one in 256. dh_pad:1 keeps it at the prime's length, as the HSM is expected to
    // answer here.
    const std::vector<BYTE> z = OpensslSecret("-pkeyopt dh_pad:1");
    EXPECT_EQ(Hex(out), Hex(z));

    std::vector<BYTE> info{1, 2, 3};
    GEN_DH_KDF rec{};
    // The target name stays empty from the zeroed record, so the 24 bytes of an AES-192 key come
    // back.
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

// The request names the peer's curve (or group): the HSM's secret is as
// long as that curve's field, and a derived key as long as its algorithm's
// keys. A reply of another length, made by the simulator, is refused with
// 1006 and nothing of it reaches the caller, whose buffer and length stay
// as they were. Each peer form the HSM takes names the field.
TEST_F(KeyAgreeE2E, AReplyOfAnotherLengthThanTheAgreementGivesIsRefused) {
  HsmKey("p256", ALG_ECC_SECP256R1);
  const std::vector<BYTE> p256_spki = PeerKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  // An SPKI ends with the key's BIT STRING, so its last 65 bytes are the uncompressed point: one
  // head byte and two coordinates of 32.
  const std::vector<BYTE> p256_point(p256_spki.end() - 65, p256_spki.end());
  // Exports the same peer key again with a compressed point, so it must run while peer.pem still
  // holds the P-256 key. Its last 33 bytes are the head byte and x.
  ASSERT_TRUE(cli_.Run("pkey -in peer.pem -pubout -outform DER -ec_conv_form compressed -out peer_c.der"));
  const std::vector<BYTE> p256_c = cli_.Read("peer_c.der");
  const std::vector<BYTE> p256_compressed(p256_c.end() - 33, p256_c.end());
  // 0x04 is here the DER tag of an OCTET STRING and 65 its length; the point that follows starts
  // with its own 0x04, which marks it as uncompressed.
  std::vector<BYTE> p256_octets{0x04, 65};
  p256_octets.insert(p256_octets.end(), p256_point.begin(), p256_point.end());
  HsmKey("p521", ALG_ECC_SECP521R1);
  const std::vector<BYTE> p521_spki = PeerKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
  HsmKey("x25519", ALG_ECX_X25519);
  const std::vector<BYTE> x25519_spki = PeerKey("-algorithm X25519");
  const std::vector<BYTE> x25519_raw(x25519_spki.end() - 32, x25519_spki.end());
  HsmKey("x448", ALG_ECX_X448);
  const std::vector<BYTE> x448_spki = PeerKey("-algorithm X448");
  HsmKey("dh", ALG_DH_RFC7919_2048);
  const std::vector<BYTE> dh_spki = PeerKey("-algorithm DH -pkeyopt group:ffdhe2048");
  std::vector<BYTE> none;
  std::vector<BYTE> p256_for_kdf = p256_spki;
  GEN_ECDH_X9_63 aes256 = KdfRecord("", ALG_AES_256, 0, p256_for_kdf, none);
  // Differs from aes256 by the target name alone, so the reply must be empty and even 16 bytes are
  // refused.
  GEN_ECDH_X9_63 stored = KdfRecord("kept", ALG_AES_256, 0, p256_for_kdf, none);

  using Fn = int (*)(HSESSIONCTX, DWORD, const char*, void*, DWORD, BYTE*, DWORD*, DWORD);
  struct Row {
    const char* what;
    Fn fn;
    DWORD op;
    const char* key;
    const void* in;
    size_t in_len;
    int reply_len;  // -1: the HSM's own answer
    int want;
  };
  const auto peer = [](const std::vector<BYTE>& v) { return static_cast<const void*>(v.data()); };
  // Lengths one below and one above the right one test the edges. 66 for a P-256 peer and 32 for a
  // P-521 peer are fields of other known curves, so they show that the peer's curve decides. 257
  // is one past the 256-byte prime of ffdhe2048. Rows with -1 show that the HSM's own answer to
  // the same peer form passes.
  const Row rows[] = {
      {"P-256 peer, empty secret", DGenEcdhKey, 1, "p256", peer(p256_spki), p256_spki.size(), 0, D_INVALID_RESPONSE},
      {"P-256 peer, 31 bytes", DGenEcdhKey, 1, "p256", peer(p256_spki), p256_spki.size(), 31, D_INVALID_RESPONSE},
      {"P-256 peer, 33 bytes", DGenEcdhKey, 1, "p256", peer(p256_spki), p256_spki.size(), 33, D_INVALID_RESPONSE},
      {"P-256 peer, 128 bytes", DGenEcdhKey, 1, "p256", peer(p256_spki), p256_spki.size(), 128, D_INVALID_RESPONSE},
      {"P-256 peer, 66 bytes", DGenEcdhKey, 1, "p256", peer(p256_spki), p256_spki.size(), 66, D_INVALID_RESPONSE},
      {"P-256 point, 31 bytes", DGenEcdhKey, 1, "p256", peer(p256_point), p256_point.size(), 31, D_INVALID_RESPONSE},
      {"P-256 point, 33 bytes", DGenEcdhKey, 1, "p256", peer(p256_point), p256_point.size(), 33, D_INVALID_RESPONSE},
      {"P-256 point", DGenEcdhKey, 1, "p256", peer(p256_point), p256_point.size(), -1, D_SUCCESS},
      {"P-256 compressed point, 33 bytes", DGenEcdhKey, 1, "p256", peer(p256_compressed), p256_compressed.size(), 33,
       D_INVALID_RESPONSE},
      {"P-256 compressed point", DGenEcdhKey, 1, "p256", peer(p256_compressed), p256_compressed.size(), -1,
       D_SUCCESS},
      {"P-256 point in an OCTET STRING, 31 bytes", DGenEcdhKey, 1, "p256", peer(p256_octets), p256_octets.size(), 31,
       D_INVALID_RESPONSE},
      {"P-256 point in an OCTET STRING", DGenEcdhKey, 1, "p256", peer(p256_octets), p256_octets.size(), -1,
       D_SUCCESS},
      {"P-521 peer, 65 bytes", DGenEcdhKey, 1, "p521", peer(p521_spki), p521_spki.size(), 65, D_INVALID_RESPONSE},
      {"P-521 peer, 67 bytes", DGenEcdhKey, 1, "p521", peer(p521_spki), p521_spki.size(), 67, D_INVALID_RESPONSE},
      {"P-521 peer, 32 bytes", DGenEcdhKey, 1, "p521", peer(p521_spki), p521_spki.size(), 32, D_INVALID_RESPONSE},
      {"X25519 peer, empty secret", DGenEcdhKey, 1, "x25519", peer(x25519_spki), x25519_spki.size(), 0,
       D_INVALID_RESPONSE},
      {"X25519 peer, 31 bytes", DGenEcdhKey, 1, "x25519", peer(x25519_spki), x25519_spki.size(), 31,
       D_INVALID_RESPONSE},
      {"X25519 peer, 56 bytes", DGenEcdhKey, 1, "x25519", peer(x25519_spki), x25519_spki.size(), 56,
       D_INVALID_RESPONSE},
      {"X25519 raw key, 33 bytes", DGenEcdhKey, 1, "x25519", peer(x25519_raw), x25519_raw.size(), 33,
       D_INVALID_RESPONSE},
      {"X25519 raw key", DGenEcdhKey, 1, "x25519", peer(x25519_raw), x25519_raw.size(), -1, D_SUCCESS},
      {"X448 peer, 55 bytes", DGenEcdhKey, 1, "x448", peer(x448_spki), x448_spki.size(), 55, D_INVALID_RESPONSE},
      {"X448 peer, 57 bytes", DGenEcdhKey, 1, "x448", peer(x448_spki), x448_spki.size(), 57, D_INVALID_RESPONSE},
      {"X448 peer", DGenEcdhKey, 1, "x448", peer(x448_spki), x448_spki.size(), -1, D_SUCCESS},
      {"AES-256 derived, 31 bytes", DGenEcdhKey, 2, "p256", &aes256, sizeof(aes256), 31, D_INVALID_RESPONSE},
      {"AES-256 derived, 33 bytes", DGenEcdhKey, 2, "p256", &aes256, sizeof(aes256), 33, D_INVALID_RESPONSE},
      {"AES-256 derived, empty", DGenEcdhKey, 2, "p256", &aes256, sizeof(aes256), 0, D_INVALID_RESPONSE},
      {"key kept in the HSM, 16 bytes back", DGenEcdhKey, 2, "p256", &stored, sizeof(stored), 16,
       D_INVALID_RESPONSE},
      {"DH peer, empty secret", DGenDhKey, 1, "dh", peer(dh_spki), dh_spki.size(), 0, D_INVALID_RESPONSE},
      {"DH peer, past the prime", DGenDhKey, 1, "dh", peer(dh_spki), dh_spki.size(), 257, D_INVALID_RESPONSE},
      {"DH peer", DGenDhKey, 1, "dh", peer(dh_spki), dh_spki.size(), -1, D_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.reply_len >= 0) {
      // Two hex digits make a byte, so a reply of 31 bytes is 62 times f, and 0 gives an empty
      // payload.
      Script({{"kind", "reply"}, {"for_code", row.fn == DGenDhKey ? VQ_REQ_DH_GEN_KEY : VQ_REQ_ECDH_GEN_KEY},
              {"id", 0}, {"payload_hex", std::string(2 * static_cast<size_t>(row.reply_len), 'f')},
              {"read_payload", true}});
    }
    // 0xEE differs from the scripted 0xFF bytes, so a single byte written by a refused call shows
    // up.
    std::vector<BYTE> out(DH_GEN_KEY_MAX_OUT_LEN, 0xEE);
    // Each scripted reply fits this room (at most 128 bytes for ECDH, 257 of 512 for DH), so the
    // refusal comes from the length check and not from a short buffer.
    DWORD len = row.fn == DGenDhKey ? DH_GEN_KEY_MAX_OUT_LEN : ECDH_GEN_KEY_MAX_OUT_LEN;
    const DWORD room = len;
    EXPECT_THAT(row.fn(session_, row.op, row.key, const_cast<void*>(row.in), static_cast<DWORD>(row.in_len),
                       out.data(), &len, 0),
                IsCode(row.want));
    if (row.want != D_SUCCESS) {
      EXPECT_EQ(len, room);
      EXPECT_EQ(out, std::vector<BYTE>(DH_GEN_KEY_MAX_OUT_LEN, 0xEE));
    }
    // The session is still in step.
    std::vector<BYTE> again(ECDH_GEN_KEY_MAX_OUT_LEN);
    DWORD again_len = static_cast<DWORD>(again.size());
    std::vector<BYTE> peer_again = p256_spki;
    // An unscripted call on the same session must give a full P-256 secret; bytes left over from a
    // refused reply would be taken for the start of this one.
    EXPECT_THAT(DGenEcdhKey(session_, 1, "p256", peer_again.data(), static_cast<DWORD>(peer_again.size()),
                            again.data(), &again_len, 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(again_len, 32u);
  }
}

TEST_F(KeyAgreeE2E, SizeQueriesAndShortBuffers) {
  HsmKey("ecdh", ALG_ECC_SECP256R1);
  std::vector<BYTE> peer = PeerKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  std::vector<BYTE> none;
  GEN_ECDH_X9_63 ecdh_rec = KdfRecord("", ALG_AES_128, 0, peer, none);
  GEN_DH_KDF dh_rec{};
  // Relies on both record types having the same layout. The blob pointers are copied too, so the
  // two records share peer.
  std::memcpy(&dh_rec, &ecdh_rec, sizeof(dh_rec));
  using Fn = int (*)(HSESSIONCTX, DWORD, const char*, void*, DWORD, BYTE*, DWORD*, DWORD);
  // The Diffie-Hellman rows can use the EC key's name and an EC peer because a size query is
  // answered before the HSM is asked. 128 and 512 are the largest answers of the two calls.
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
  // 16 bytes cannot hold the 32-byte secret, so the call reports the size needed; a second call
  // with exactly 32 bytes then succeeds.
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
  // 1000 bytes of key and 24 of KDF data fill ECDH's room of 1024 exactly; 25 go one past it. The
  // Diffie-Hellman room is 2048, so a 2049-byte key, or 2048 with 1 byte of KDF data, is too much.
  std::vector<BYTE> pub1000(1000, 0x04), pub2048(2048, 0x02), pub2049(2049, 0x02);
  std::vector<BYTE> kdf24(24, 1), kdf25(25, 1), none;
  const std::string name49(49, 'k'), name50(50, 'k');
  BYTE out[512];
  GEN_ECDH_X9_63 fits = KdfRecord("", ALG_AES_128, 0, pub1000, kdf24);
  GEN_ECDH_X9_63 too_much = KdfRecord("", ALG_AES_128, 0, pub1000, kdf25);
  GEN_ECDH_X9_63 long_target = KdfRecord("", ALG_AES_128, 0, pub1000, none);
  // Every byte of the field is a character, so the name counts as too long and is refused instead
  // of being read past its end.
  std::memset(long_target.szTargetKeyName, 't', sizeof(long_target.szTargetKeyName));  // no terminator
  GEN_ECDH_X9_63 null_blob = KdfRecord("", ALG_AES_128, 0, pub1000, none);
  null_blob.dbKDFData.dwDataLen = 4;
  GEN_DH_KDF dh_too_much{};
  dh_too_much.dbPubKey = {pub2048.data(), 2048};
  dh_too_much.dbKDFData = {kdf24.data(), 1};

  using Fn = int (*)(HSESSIONCTX, DWORD, const char*, void*, DWORD, BYTE*, DWORD*, DWORD);
  // Rows with sent 0 must fail in the client with the code of the rule they break. Rows with sent
  // 1 sit exactly on a limit and go through, so the code they expect is the HSM's answer. 89 and
  // 91 are one byte either side of the record's size.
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
  // This is the last ECDH request served, because the rows after the 49-character name are refused
  // before sending.
  EXPECT_EQ(sent["priv"], name49);
  // The payload starts with the operation byte, two hex digits, which substr skips; the next 100
  // digits are the 50-byte name field, 49 characters and a zero.
  EXPECT_EQ(sent["payload_hex"].get<std::string>().substr(2, 100), Hex(name49.data(), 49) + "00");
  // With both a null session and a null length pointer, the session's error is the one reported.
  EXPECT_THAT(DGenEcdhKey(nullptr, 1, "k", pub1000.data(), 1000, out, nullptr, 0), IsCode(D_INVALID_CONTEXT));
}

}  // namespace
