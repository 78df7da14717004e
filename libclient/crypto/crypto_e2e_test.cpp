// SPDX-License-Identifier: Apache-2.0
// Hashing, signing and the symmetric and RSA block operations end to end
// against the simulated HSM. Every signature is checked with the openssl
// command line against the public key the simulator holds; MACs and digests
// are compared with openssl's; request bytes are read back from the
// simulator's log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core_test_util.h"
#include "crypto_e2e_support.h"
#include "crypto/ecc_sig.h"
#include "crypto/hash_ctx.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/sign.h"
#include "crypto/sym_op.h"
#include "hsm_sim_fixture.h"
#include "keys/key_handle.h"
#include "core/session_context.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using namespace crypto_e2e;

constexpr const char* kUser = "signer";
constexpr const char* kPassword = "Sign-3r-Pass";

// Tests drive the library through session_ and judge it from two sides: Control() reads what the
// simulator received, and cli_ lets openssl recompute or verify the result. The helpers below wrap
// these two views.
class CryptoE2E : public CryptoSimTest<CryptoE2E> {
 public:
  static constexpr const char* kSuiteUser = kUser;
  static constexpr const char* kSuitePassword = kPassword;

 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function; the wrapper makes it
    // stop this one as well.
    ASSERT_NO_FATAL_FAILURE(CryptoSimTest::SetUp());
    // Drops what the set-up itself may have logged, so a test that counts requests starts from an
    // empty log.
    ClearLog();
    ASSERT_TRUE(cli_.ok());
  }

  static json Requests(int code) {
    return Control({{"cmd", "crypto"}, {"op", "log"}, {"code", code}})["requests"];
  }
  static void ClearLog() { Control({{"cmd", "crypto"}, {"op", "clear"}}); }
  // Codes of the cryptographic requests the simulator served since ClearLog().
  static std::vector<int> Codes() {
    // Keeps the order of the log and filters nothing, so comparing the result with a list proves
    // both the sequence and the absence of extra requests.
    std::vector<int> codes;
    const json log = Control({{"cmd", "crypto"}, {"op", "log"}});
    for (const json& req : log["requests"]) codes.push_back(req["code"].get<int>());
    return codes;
  }

  // Just a handle that opened is recorded in keys_; a null one is returned for the test to assert
  // on.
  HKEYCTX Open(const std::string& name) {
    HKEYCTX key = OpenKey(session_, name);
    if (key) keys_.push_back(key);
    return key;
  }
  // The public key (PEM file) or secret bytes the simulator holds.
  std::string PublicPem(const std::string& name) {
    // The simulator hands out the key as SubjectPublicKeyInfo DER, which openssl turns into PEM.
    // The files are named after the key, so several keys of one test do not overwrite each other.
    json pub = SimKeyRecord(*sim_, kUser, name);
    EXPECT_TRUE(cli_.Write(name + ".der", Unhex(pub["spki_hex"].get<std::string>())));
    EXPECT_TRUE(cli_.Run("pkey -pubin -inform DER -in " + name + ".der -out " + name + ".pem"));
    return name + ".pem";
  }
  // The tests that call this generate their keys with EXPORTABLE_KEY.
  Bytes SecretKey(const std::string& name) {
    return Unhex(SimKeyRecord(*sim_, kUser, name)["key_hex"]);
  }
  // openssl pkeyutl -verify over a hash; true when openssl accepts.
  bool VerifyHash(const std::string& pem, const Bytes& hash, const Bytes& sig, const std::string& opts) {
    // The file names are fixed and overwritten by the next call, so the result must be taken
    // before verifying again.
    cli_.Write("in.bin", hash);
    cli_.Write("sig.bin", sig);
    return cli_.Run("pkeyutl -verify -pubin -inkey " + pem + " -in in.bin -sigfile sig.bin -out verify.txt " + opts);
  }
  // Checks that openssl accepts the signature and refuses it with one bit flipped.
  void ExpectVerifies(const std::string& pem, const Bytes& hash, const Bytes& sig, const std::string& opts) {
    EXPECT_TRUE(VerifyHash(pem, hash, sig, opts)) << opts;
    // The refusal shows that the first answer was a real check. One bit is flipped in the middle
    // byte, index 128 of a 256-byte signature, so the signature must not be empty.
    Bytes bad = sig;
    bad[bad.size() / 2] ^= 0x10;
    EXPECT_FALSE(VerifyHash(pem, hash, bad, opts)) << opts;
  }
  // The extra options go in before the output file, which lets the HMAC test turn the same command
  // into a keyed digest.
  Bytes Dgst(const std::string& alg, const Bytes& data, const std::string& extra = "") {
    cli_.Write("data.bin", data);
    EXPECT_TRUE(cli_.Run("dgst -" + alg + " -binary " + extra + " -out dgst.bin data.bin"));
    return cli_.Read("dgst.bin");
  }
  // Runs a handle through its whole life: create, add data, read the value, destroy. The checks
  // are non-fatal, so the handle is still destroyed when an earlier step fails. A key is passed
  // for MACs and left null for plain digests.
  Bytes HsmHash(int alg, const Bytes& data, HKEYCTX key = nullptr) {
    HHASHCTX h = nullptr;
    EXPECT_EQ(DCreateHash(session_, alg, key, 0, &h), D_SUCCESS);
    EXPECT_EQ(DHashData(h, const_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0), D_SUCCESS);
    // 64 bytes hold a SHA-512 value, the longest digest asked for here; len then reports the real
    // size and trims the buffer.
    Bytes value(64);
    DWORD len = 64;
    EXPECT_EQ(DGetHashParam(h, DHP_HASH_VALUE, value.data(), &len, 0), D_SUCCESS);
    value.resize(len);
    EXPECT_EQ(DDestroyHash(&h), D_SUCCESS);
    return value;
  }
  // Without rv_out the call must succeed; with it the code is handed to the caller and nothing is
  // asserted, which is how the tests provoke errors. A failed call gives back an empty signature.
  Bytes SignWith(HKEYCTX key, int hash_alg, const Bytes& hash, DWORD flags, int* rv_out = nullptr) {
    // Large enough for the post-quantum signatures too, the longest of which is 17088 bytes in
    // these tests.
    Bytes sig(65536);
    DWORD len = static_cast<DWORD>(sig.size());
    int rv = DSignHashedData(key, const_cast<BYTE*>(hash.data()), static_cast<DWORD>(hash.size()), hash_alg, flags,
                             sig.data(), &len);
    if (rv_out) *rv_out = rv;
    else EXPECT_EQ(rv, D_SUCCESS);
    sig.resize(rv == D_SUCCESS ? len : 0);
    return sig;
  }
  // Returns void because ASSERT_EQ needs that. A failure leaves this helper but not the calling
  // test, which carries on.
  static void SetDword(HKEYCTX key, DWORD param, DWORD value) {
    ASSERT_EQ(DSetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), sizeof(value), 0), D_SUCCESS) << param;
  }

  OpensslCli cli_;
};

const Bytes kMessage = {'p', 'a', 'y', ' ', '1', '0', '0', ' ', 'c', 'r', 'o', 'w', 'n', 's'};

// ---------------------------------------------------------------- RSA

TEST_F(CryptoE2E, RsaPkcs1TakesTheOlderRoadByDefaultAndRequest68WhenAsked) {
  HKEYCTX key = Generate("rsa_sig", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("rsa_sig");
  const Bytes hash = Dgst("sha256", kMessage);

  // Forgets the requests of key generation, so the list of codes below covers hashing and signing
  // alone.
  ClearLog();
  HHASHCTX h = nullptr;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()), static_cast<DWORD>(kMessage.size()), 0), D_SUCCESS);
  Bytes sig(256);
  DWORD len = 256;
  ASSERT_EQ(DSignHash(h, key, 0, sig.data(), &len), D_SUCCESS);
  EXPECT_EQ(len, 256u);
  ASSERT_EQ(DDestroyHash(&h), D_SUCCESS);
  // The hash given to openssl was computed by openssl, so this also proves that the HSM hashed the
  // same message.
  ExpectVerifies(pem, hash, sig, "-pkeyopt digest:sha256");
  EXPECT_EQ(Codes(), (std::vector<int>{10, 11, 12, 7}));  // HSM hash, then the raw block

  // Two ways to leave the older road: a flag on the single call, or the process-wide switch with
  // no flag at all. Both must produce the same request.
  struct Road {
    DWORD flags;
    bool global_off;
  } roads[] = {{DISABLE_LEGACY_SIGN, false}, {0, true}};
  for (const auto& road : roads) {
    ClearLog();
    // The switch is global, so it is put back right after signing. The fatal assertions come
    // later; one in between could leave the changed mode to the tests that follow.
    const int saved = g_bDisableLegacyMode;
    g_bDisableLegacyMode = road.global_off ? 1 : 0;
    Bytes s = SignWith(key, ALG_SHA2_256, hash, road.flags);
    g_bDisableLegacyMode = saved;
    ExpectVerifies(pem, hash, s, "-pkeyopt digest:sha256");
    json reqs = Requests(68);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["len"], 116);
    Bytes payload = Unhex(reqs[0]["payload_hex"]);
    EXPECT_EQ(payload[50], 2);  // wire code of PKCS#1 v1.5
    EXPECT_EQ(payload[51], ALG_SHA2_256);
  }
}

// Flags stay 0 here, so it is the padding set on the key that sends these signatures to request 68
// rather than to the older road.
TEST_F(CryptoE2E, RsaPssAndX931GoThroughRequest68) {
  HKEYCTX key = Generate("rsa_pss", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("rsa_pss");
  // The two PSS forms share wire code 3 and differ in the length word: 0x80000074 is the same 116
  // with the top bit set. The openssl options mirror this, with auto taking the salt length from
  // the signature and digest insisting on 48 bytes for SHA-384.
  struct Case {
    DWORD padding;
    int hash_alg;
    const char* dgst;
    DWORD len_word;
    BYTE wire;
    const char* opts;
  } cases[] = {
      {D_PSS_PADDING, ALG_SHA2_256, "sha256", 116, 3,
       "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:auto"},
      {D_PSS_SALTLEN_MD_PADDING, ALG_SHA2_384, "sha384", 0x80000074u, 3,
       "-pkeyopt digest:sha384 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
      {D_X931_PADDING, ALG_SHA2_256, "sha256", 116, 4, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:x931"},
  };
  for (const auto& c : cases) {
    ClearLog();
    // The padding stays on the key handle, so it has to be set again for each case before signing.
    SetDword(key, DKP_PADDING, c.padding);
    const Bytes hash = Dgst(c.dgst, kMessage);
    Bytes sig = SignWith(key, c.hash_alg, hash, 0);
    ExpectVerifies(pem, hash, sig, c.opts);
    json reqs = Requests(68);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["len"].get<DWORD>(), c.len_word);
    EXPECT_EQ(Unhex(reqs[0]["payload_hex"])[50], c.wire);
  }
}

TEST_F(CryptoE2E, RsaSizeRulesAndBareHash) {
  HKEYCTX key = Generate("rsa_size", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  DWORD len = 0;
  // The two calls answer a size query differently: DSignHash returns D_MORE_DATA and
  // DSignHashedData returns D_SUCCESS, both with the length filled in.
  EXPECT_EQ(DSignHash(nullptr, key, 0, nullptr, &len), D_MORE_DATA);
  EXPECT_EQ(len, 256u);
  len = 0;
  EXPECT_EQ(DSignHashedData(key, nullptr, 0, ALG_SHA2_256, 0, nullptr, &len), D_SUCCESS);
  EXPECT_EQ(len, 256u);
  ClearLog();
  // One byte short of the 256-byte modulus. The call must report the size it needs instead of
  // writing a cut signature.
  Bytes hash(32, 1), sig(255);
  len = 255;
  EXPECT_EQ(DSignHashedData(key, hash.data(), 32, ALG_SHA2_256, 0, sig.data(), &len), D_MORE_DATA);
  EXPECT_EQ(len, 256u);
  EXPECT_TRUE(Codes().empty());  // refused before any request
  int rv = 0;
  SignWith(key, ALG_SHA3_256, hash, 0, &rv);
  EXPECT_EQ(rv, D_INVALID_HASH);  // no DigestInfo on the older road
  // One byte more than a SHA-512 value, sent down the request 68 path by the flag.
  Bytes big(65, 1);
  SignWith(key, ALG_SHA2_512, big, DISABLE_LEGACY_SIGN, &rv);
  EXPECT_EQ(rv, D_INVALID_DATA_LENGTH);

  // SHA-1 and MD5 together (36 bytes) are signed without a DigestInfo.
  const std::string pem = PublicPem("rsa_size");
  // MD5 gives 16 bytes and SHA-1 the other 20, in that order.
  const Bytes md5sha1 = [&] {
    Bytes a = Dgst("md5", kMessage), b = Dgst("sha1", kMessage);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }();
  // NO_HASH_OID must make no difference for this algorithm, so both flag values have to pass the
  // same check.
  for (DWORD flags : {DWORD{0}, DWORD{NO_HASH_OID}}) {
    Bytes s = SignWith(key, ALG_SSL3_SHAMD5, md5sha1, flags);
    // No digest is named to openssl, so it compares the recovered block with the 36 bytes directly
    // and a DigestInfo would make it fail.
    ExpectVerifies(pem, md5sha1, s, "-pkeyopt rsa_padding_mode:pkcs1");
  }
  // An identity handle of 100 bytes does not fit the 64-byte value.
  HHASHCTX h = nullptr;
  ASSERT_EQ(DCreateHash(session_, ALG_IDENTITY_FUNC, nullptr, 0, &h), D_SUCCESS);
  Bytes hundred = Pattern(100);
  ASSERT_EQ(DHashData(h, hundred.data(), 100, 0), D_SUCCESS);
  // The signature buffer is restored to full size, so D_MORE_DATA below can only come from the
  // oversized value.
  sig.resize(256);
  len = 256;
  EXPECT_EQ(DSignHash(h, key, 0, sig.data(), &len), D_MORE_DATA);
  DDestroyHash(&h);
}

TEST_F(CryptoE2E, BatchSignAndRawPrivateBlocks) {
  HKEYCTX key = Generate("rsa_batch", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("rsa_batch");
  constexpr DWORD kCount = 3;
  // The header is followed by one 256-byte block per signature, and the blocks are signed in
  // place. Filling with 0xCC makes any header byte the library fails to clear visible in the
  // request.
  Bytes buf(DBATCH_SIGN_HEADER_LEN + 256 * kCount, 0xCC);  // junk where the id goes
  std::vector<Bytes> hashes;
  for (DWORD i = 0; i < kCount; ++i) {
    // A different last byte gives each block its own hash, so signatures returned in the wrong
    // order would not verify.
    Bytes msg = kMessage;
    msg.push_back(static_cast<BYTE>(i));
    hashes.push_back(Dgst("sha256", msg));
    DWORD hl = 32;
    // Writes the padded block straight into its slot in the batch buffer. The length is passed by
    // pointer, so hl is set afresh for each block.
    ASSERT_TRUE(DDoRSAPadding(session_, 1, buf.data() + DBATCH_SIGN_HEADER_LEN + 256 * i, hashes.back().data(), &hl,
                              256, 4));
  }
  ClearLog();
  ASSERT_EQ(DBatchSign(key, buf.data(), kCount, 0), D_SUCCESS);
  for (DWORD i = 0; i < kCount; ++i) {
    Bytes sig(buf.begin() + DBATCH_SIGN_HEADER_LEN + 256 * i, buf.begin() + DBATCH_SIGN_HEADER_LEN + 256 * (i + 1));
    ExpectVerifies(pem, hashes[i], sig, "-pkeyopt digest:sha256");
  }
  json reqs = Requests(7);
  // Three signatures must cost one request, not three.
  ASSERT_EQ(reqs.size(), 1u);
  // The low bits hold 50 + 3 * 256 = 818, and the top bit is set as well.
  EXPECT_EQ(reqs[0]["len"].get<DWORD>(), 0x80000000u | (50 + 256 * kCount));
  // The first 50 bytes of the payload are the key id; the blocks behind it are cut off before
  // comparing.
  Bytes id_field = Unhex(reqs[0]["payload_hex"]);
  id_field.resize(50);
  Bytes expected(50, 0);
  std::memcpy(expected.data(), "rsa_batch", 9);
  EXPECT_EQ(id_field, expected);  // zero-filled after the name
  EXPECT_EQ(DBatchSign(key, nullptr, 1, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBatchSign(nullptr, buf.data(), 1, 0), D_INVALID_KEY);
  // With 256 bytes per block this count does not fit a 32-bit length, and the buffer holds three
  // blocks, so it must be refused by arithmetic before any block is read.
  EXPECT_EQ(DBatchSign(key, buf.data(), 0x7FFFFFFF, 0), D_INVALID_DATA_LENGTH);
}

TEST_F(CryptoE2E, RsaBlockOperationsBothWays) {
  HKEYCTX pri = Generate("rsa_blocks", ALG_RSA_2048);
  ASSERT_NE(pri, nullptr);
  json pub = Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", kUser}, {"name", "rsa_blocks"}});
  const Bytes pkcs1 = Unhex(pub["pkcs1_hex"].get<std::string>());
  HKEYCTX pub_key = nullptr;  // public-key handle holding the RSAPublicKey DER
  // This handle is built from the key bytes and has no name, so public operations must work from
  // the DER it carries.
  ASSERT_EQ(GenKeyHandle(session_, nullptr, static_cast<int>(ALG_RSA_2048_PUB), 0, 0, pkcs1.data(),
                         static_cast<DWORD>(pkcs1.size()), &pub_key),
            D_SUCCESS);
  // The modulus size in bytes is filled in by the test, since the handle was made directly and not
  // through key generation.
  AsKey(pub_key)->dwKeySize = 256;
  const Bytes data = Pattern(40);

  // Private encryption (type 1, request 7), public decryption (request 8).
  Bytes buf = data;
  // The operations work in place, so the 40 bytes of data sit in a buffer of full block size. len
  // goes in as 40, comes out as 256 and returns to 40 after the reverse step.
  buf.resize(256);
  DWORD len = 40;
  ASSERT_EQ(RSAPrivateEncrypt(pri, 1, buf.data(), &len, 256, 0), D_SUCCESS);
  ASSERT_EQ(len, 256u);
  // Cleared between the two halves, so that just the public decryption is counted.
  ClearLog();
  ASSERT_EQ(RSAPublicDecrypt(pub_key, 1, buf.data(), &len, 0), D_SUCCESS);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data);
  EXPECT_EQ(Codes(), (std::vector<int>{8}));

  // Public encryption (type 2), private decryption.
  buf = data;
  buf.resize(256);
  len = 40;
  ASSERT_EQ(RSAPublicEncrypt(pub_key, 2, buf.data(), &len, 256), D_SUCCESS);
  ASSERT_EQ(RSAPrivateDecrypt(pri, 2, buf.data(), &len), D_SUCCESS);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data);

  // A private-key handle fetches its public half (request 9) for public operations.
  buf = data;
  buf.resize(256);
  len = 40;
  ASSERT_EQ(RSAPublicEncrypt(pri, 2, buf.data(), &len, 256), D_SUCCESS);
  ASSERT_EQ(RSAPrivateDecrypt(pri, 2, buf.data(), &len), D_SUCCESS);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data);

  // OAEP made by openssl, removed here after the raw private operation.
  const std::string pem = PublicPem("rsa_blocks");
  cli_.Write("plain.bin", data);
  // Padding kind 3 is paired with SHA-1 and kind 8 with SHA-256. The same digest is given for OAEP
  // and for MGF1, because the two must agree on both sides.
  for (auto [kind, md] : {std::pair<DWORD, const char*>{3, "sha1"}, {8, "sha256"}}) {
    ASSERT_TRUE(cli_.Run("pkeyutl -encrypt -pubin -inkey " + pem + " -in plain.bin -out oaep.bin -pkeyopt "
                         "rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + md + " -pkeyopt rsa_mgf1_md:" + md));
    buf = cli_.Read("oaep.bin");
    len = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RSAPrivateDecrypt(pri, kind, buf.data(), &len), D_SUCCESS) << md;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data) << md;
  }
  // Short input and out-of-range sizes are refused before anything is sent.
  ClearLog();
  // An RSA-2048 input must be a full 256-byte block.
  len = 100;
  EXPECT_EQ(RSAPrivateDecrypt(pri, 2, buf.data(), &len), D_INVALID_DATA_LENGTH);
  // PKCS#1 v1.5 needs at least 11 bytes of padding, so 245 is the most that fits in 256 and 246 is
  // the first length refused.
  len = 246;
  Bytes big(256, 1);
  EXPECT_EQ(RSAPrivateEncrypt(pri, 1, big.data(), &len, 256, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(RSAPublic(session_, pkcs1.data(), static_cast<WORD>(pkcs1.size()), big.data(), 200),
            D_INVALID_DATA_LENGTH);
  // A run of 0x01 bytes is no DER sequence, so parsing the public key has to fail.
  EXPECT_EQ(RSAPublic(session_, big.data(), 100, big.data(), 256), D_INVALID_PUBKEY);
  EXPECT_TRUE(Codes().empty());
  // This handle came from GenKeyHandle and was not added to keys_ by the test, so it is released
  // here.
  DDestroyKey(&pub_key, 0);
}

// This call takes the key by name instead of by handle, and hashes and signs in one step. The
// signature comes back in memory that the library allocates and the caller releases with DFree.
TEST_F(CryptoE2E, PowerSignHash) {
  HKEYCTX key = Generate("rsa_power", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("rsa_power");
  Bytes data = Pattern(3000);
  BYTE* sig = nullptr;
  DWORD len = 0;
  ASSERT_EQ(DPowerSignHash(session_, const_cast<char*>("rsa_power"), ALG_SHA2_256, 3000, data.data(), &len, &sig),
            D_SUCCESS);
  ASSERT_EQ(len, 256u);
  // The bytes are copied out here, before the buffer is freed.
  ExpectVerifies(pem, Dgst("sha256", data), Bytes(sig, sig + len), "-pkeyopt digest:sha256");
  DFree(sig);
  // Clears the freed pointer, so the failing calls below do not start with a stale one.
  sig = nullptr;
  EXPECT_EQ(DPowerSignHash(session_, const_cast<char*>("rsa_power"), ALG_SHA2_256, 0, data.data(), &len, &sig),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DPowerSignHash(session_, const_cast<char*>("rsa_power"), ALG_SHA2_256, 10, data.data(), &len, nullptr),
            D_INVALID_PARAM);
  // The name has 33 characters, one more than a key id may have here.
  EXPECT_EQ(DPowerSignHash(session_, const_cast<char*>("a_name_of_thirty_three_characters"), ALG_SHA2_256, 10,
                           data.data(), &len, &sig),
            D_INVALID_KEY_ID);
}

// ---------------------------------------------------------------- ECC, EdDSA, DSA, post-quantum

TEST_F(CryptoE2E, EcdsaDerAndRsForms) {
  HKEYCTX key = Generate("ec_p256", ALG_ECC_SECP256R1);
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("ec_p256");
  const Bytes hash = Dgst("sha256", kMessage);
  Bytes der = SignWith(key, ALG_SHA2_256, hash, 0);
  // Each P-256 integer takes up to 33 bytes plus a 2-byte header; two of them and the outer header
  // make 2 * 35 + 2 = 72.
  EXPECT_LE(der.size(), 72u);
  ExpectVerifies(pem, hash, der, "");
  Bytes rs = SignWith(key, ALG_SHA2_256, hash, SIGN_ECC_P11_FORMAT);
  // The raw form is r and s at a fixed 32 bytes each, without any DER framing.
  ASSERT_EQ(rs.size(), 64u);
  Bytes back(320);
  int back_len = 320;
  // openssl expects DER, so the raw pair is converted back before it is verified. back_len carries
  // the capacity in and the real length out.
  ASSERT_EQ(LegacyP11Sig2ECCSig(rs.data(), 64, 32, back.data(), &back_len), D_SUCCESS);
  back.resize(static_cast<size_t>(back_len));
  ExpectVerifies(pem, hash, back, "");
  // A 64-byte hash is longer than the curve order. ECDSA uses its leftmost 32 bytes, and both
  // sides must cut it the same way.
  Bytes sha512 = Dgst("sha512", kMessage);
  ExpectVerifies(pem, sha512, SignWith(key, ALG_SHA2_512, sha512, 0), "");
  int rv = 0;
  SignWith(key, ALG_SHA2_512, Bytes(65, 1), 0, &rv);
  EXPECT_EQ(rv, D_INVALID_DATA_LENGTH);
  // The data is 32 bytes long and would fit, so it is the algorithm that is refused, not the
  // length.
  SignWith(key, ALG_IDENTITY_FUNC, hash, 0, &rv);
  EXPECT_EQ(rv, D_INVALID_HASH);

  // A key name longer than request 31's field is refused, never cut.
  const std::string long_name = "ec_key_name_of_thirty_three_chars";
  ASSERT_EQ(long_name.size(), 33u);
  HKEYCTX long_key = nullptr;
  // The handle is made locally without asking the HSM, which is the way to get a name the
  // simulator would not hold.
  ASSERT_EQ(GenKeyHandle(session_, long_name.c_str(), ALG_ECC_SECP256R1, 0, 0, nullptr, 0, &long_key), D_SUCCESS);
  ClearLog();
  SignWith(long_key, ALG_SHA2_256, hash, 0, &rv);
  EXPECT_EQ(rv, D_INVALID_KEY_ID);
  EXPECT_TRUE(Codes().empty());
  DDestroyKey(&long_key, 0);
}

TEST_F(CryptoE2E, Ed25519SignsTheIdentityHashMessage) {
  HKEYCTX key = Generate("ed_key", ALG_ECX_ED25519);
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("ed_key");
  HHASHCTX h = nullptr;
  ASSERT_EQ(DCreateHash(session_, ALG_IDENTITY_FUNC, nullptr, 0, &h), D_SUCCESS);
  // The message arrives in two parts of 4 and 10 bytes, so the identity handle has to join them
  // before signing.
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()), 4, 0), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()) + 4, static_cast<DWORD>(kMessage.size() - 4), 0),
            D_SUCCESS);
  ClearLog();
  Bytes sig(82);
  DWORD len = 82;
  ASSERT_EQ(DSignHash(h, key, 0, sig.data(), &len), D_SUCCESS);
  sig.resize(len);
  ASSERT_EQ(sig.size(), 64u);
  // The same handle signs again: an identity handle is read, not finished.
  Bytes again(82);
  len = 82;
  ASSERT_EQ(DSignHash(h, key, 0, again.data(), &len), D_SUCCESS);
  DDestroyHash(&h);
  // The -rawin option makes openssl take the file as the message itself, not as a finished hash.
  ExpectVerifies(pem, kMessage, sig, "-rawin");
  json reqs = Requests(71);
  ASSERT_EQ(reqs.size(), 2u);
  // With the 14-byte message this is 65, so the length follows the message and is not a fixed
  // field.
  EXPECT_EQ(reqs[0]["len"], 51 + static_cast<int>(kMessage.size()));

  // A digest handle no longer holds the message, which Ed25519 needs, so signing with it must
  // fail.
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()), 3, 0), D_SUCCESS);
  len = 82;
  EXPECT_EQ(DSignHash(h, key, 0, sig.data(), &len), D_INVALID_HASH);
  DDestroyHash(&h);
}

TEST_F(CryptoE2E, DsaSignatureVerifies) {
  // The simulator creates this key itself, so the test opens it by name instead of generating it.
  Control({{"cmd", "crypto"}, {"op", "gen_dsa"}, {"owner", kUser}, {"name", "dsa_key"}, {"alg", 150}});
  HKEYCTX key = Open("dsa_key");
  ASSERT_NE(key, nullptr);
  const std::string pem = PublicPem("dsa_key");
  const Bytes hash = Dgst("sha256", kMessage);
  ExpectVerifies(pem, hash, SignWith(key, ALG_SHA2_256, hash, 0), "");
  json reqs = Requests(80);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Unhex(reqs[0]["payload_hex"])[50], 1);  // padding id 0 on the wire
}

// The signatures are not verified here. The test checks their length and the exact bytes that went
// to the simulator, for which a key record with dummy data is enough.
TEST_F(CryptoE2E, PostQuantumRequestsCarryTheMessage) {
  Control({{"cmd", "crypto"}, {"op", "put"}, {"owner", kUser}, {"name", "mldsa"}, {"alg", 501}, {"data_hex", "00"}});
  HKEYCTX key = Open("mldsa");
  ASSERT_NE(key, nullptr);
  Bytes msg = Pattern(5000);
  Bytes sig = SignWith(key, ALG_IDENTITY_FUNC, msg, 0);
  EXPECT_EQ(sig.size(), 3309u);
  json reqs = Requests(91);
  ASSERT_EQ(reqs.size(), 1u);
  // 5000 bytes of message plus 308 bytes around it, sent in one request without chunking.
  EXPECT_EQ(reqs[0]["len"], 5308);
  EXPECT_EQ(reqs[0]["message_hex"], Hex(msg));

  // Pre-hash variant with a context: 1, 4, ctx, SHA-256 OID, hash.
  BYTE ph = 1;
  // From here the handle signs in pre-hash form until the parameter is set back to 0 below.
  ASSERT_EQ(DSetKeyParam(key, DKP_PQC_SIG_PH, &ph, 1, 0), D_SUCCESS);
  Bytes ctx = {0xC0, 0xC1, 0xC2, 0xC3};
  ASSERT_EQ(DSetKeyParam(key, DKP_PQC_CTX, ctx.data(), 4, 0), D_SUCCESS);
  ClearLog();
  Bytes hash = Dgst("sha256", msg);
  SignWith(key, ALG_SHA2_256, hash, 0);
  reqs = Requests(91);
  ASSERT_EQ(reqs.size(), 1u);
  // The 4 is the length of the context. Prefix and context take 6 bytes, the DER-encoded OID 11
  // and the hash 32, so the message is 49 bytes however long the original was.
  EXPECT_EQ(reqs[0]["message_hex"],
            "0104c0c1c2c3" "0609608648016503040201" + Hex(hash));
  int rv = 0;
  // With pre-hash off the key expects the message itself, so naming a hash algorithm is an error
  // even though a context is still set.
  ph = 0;
  ASSERT_EQ(DSetKeyParam(key, DKP_PQC_SIG_PH, &ph, 1, 0), D_SUCCESS);
  SignWith(key, ALG_SHA2_256, hash, 0, &rv);
  EXPECT_EQ(rv, D_INVALID_ALG_ID);

  Control({{"cmd", "crypto"}, {"op", "put"}, {"owner", kUser}, {"name", "slh"}, {"alg", 508}, {"data_hex", "00"}});
  HKEYCTX slh = Open("slh");
  ASSERT_NE(slh, nullptr);
  EXPECT_EQ(SignWith(slh, ALG_IDENTITY_FUNC, kMessage, 0).size(), 17088u);
}

// ---------------------------------------------------------------- hashing and MACs

TEST_F(CryptoE2E, HsmDigestsMatchOpensslAndChunk) {
  const Bytes data = Pattern(5000);
  struct Case {
    int alg;
    const char* name;
  } cases[] = {{ALG_MD5, "md5"}, {ALG_SHA1, "sha1"}, {ALG_SHA2_224, "sha224"}, {ALG_SHA2_256, "sha256"},
               {ALG_SHA2_512, "sha512"}, {ALG_SHA3_256, "sha3-256"}};
  for (const auto& c : cases) EXPECT_EQ(HsmHash(c.alg, data), Dgst(c.name, data)) << c.name;

  ClearLog();
  HsmHash(ALG_SHA2_256, data);
  std::vector<int> sizes;
  // Four bytes stand in front of the data in each payload and are taken off to get the chunk size.
  for (const json& r : Requests(11)) sizes.push_back(static_cast<int>(Unhex(r["payload_hex"]).size()) - 4);
  // 2048 + 2048 + 904 = 5000, with the short chunk last.
  EXPECT_EQ(sizes, (std::vector<int>{2048, 2048, 904}));

  // Empty data: request 10 alone, then 12 returns the digest of nothing.
  ClearLog();
  EXPECT_EQ(HsmHash(ALG_SHA2_256, {}), Dgst("sha256", {}));
  EXPECT_EQ(Codes(), (std::vector<int>{10, 12}));

  // Local digests equal openssl's too.
  HHASHCTX h = nullptr;
  // OFFLINE_HASH needs no session, so a null one is accepted.
  ASSERT_EQ(DCreateHash(nullptr, ALG_SHA2_384, nullptr, OFFLINE_HASH, &h), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(data.data()), 5000, 0), D_SUCCESS);
  Bytes v(64);
  DWORD len = 64;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_VALUE, v.data(), &len, 0), D_SUCCESS);
  v.resize(len);
  EXPECT_EQ(v, Dgst("sha384", data));
  DDestroyHash(&h);
}

TEST_F(CryptoE2E, HashHandleStatesAgainstTheHsm) {
  HHASHCTX h = nullptr;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), D_SUCCESS);
  Bytes v(64);
  DWORD len = 64;
  // Nothing has been hashed yet, so there is no value to read.
  EXPECT_EQ(DGetHashParam(h, DHP_HASH_VALUE, v.data(), &len, 0), D_INVALID_HASH_STATE);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()), 5, 0), D_SUCCESS);
  HHASHCTX copy = nullptr;
  EXPECT_EQ(DDuplicateHash(h, 0, &copy), D_INVALID_HASH_STATE);  // one HSM context, one handle
  EXPECT_EQ(copy, nullptr);
  ClearLog();
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_VALUE, v.data(), &len, 0), D_SUCCESS);
  Bytes first(v.begin(), v.begin() + len);
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_VALUE, v.data(), &len, 0), D_SUCCESS);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + len), first);
  // Two reads cost a single request 12, so the second must have come from the handle.
  EXPECT_EQ(Codes(), (std::vector<int>{12}));  // the value is read once
  // Reading the value finished the hash, and more data is refused until the handle is reset.
  EXPECT_EQ(DHashData(h, v.data(), 1, 0), D_INVALID_HASH_STATE);
  ASSERT_EQ(DSetHashParam(h, DHP_RESET, nullptr, 0, 0), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()), static_cast<DWORD>(kMessage.size()), 0), D_SUCCESS);
  // The earlier reads left len at the digest size, so the full capacity is stated again.
  len = 64;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_VALUE, v.data(), &len, 0), D_SUCCESS);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + len), Dgst("sha256", kMessage));
  // A finished HSM handle may be copied.
  ASSERT_EQ(DDuplicateHash(h, 0, &copy), D_SUCCESS);
  DDestroyHash(&copy);
  DDestroyHash(&h);

  // Destroying a running handle whose end request fails: handle released, code returned.
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kMessage.data()), 5, 0), D_SUCCESS);
  // Makes the simulator answer the next request 12 with code 5007. Destroying a running hash sends
  // that request to end it on the HSM.
  ASSERT_TRUE(sim_->Script(R"({"kind": "error", "code": 5007, "for_code": 12})"));
  EXPECT_EQ(DDestroyHash(&h), 5007);
  EXPECT_EQ(h, nullptr);
}

TEST_F(CryptoE2E, HmacAndCmacMatchOpenssl) {
  // The same number 94 names the key's algorithm here and the hash algorithm below; asking for 95
  // with this key is refused as a type mismatch.
  HKEYCTX hmac_key = Generate("hmac256", 94, EXPORTABLE_KEY);
  ASSERT_NE(hmac_key, nullptr);
  const Bytes data = Pattern(3000);
  const Bytes secret = SecretKey("hmac256");
  EXPECT_EQ(HsmHash(94, data, hmac_key), Dgst("sha256", data, "-mac HMAC -macopt hexkey:" + Hex(secret)));
  HHASHCTX h = nullptr;
  EXPECT_EQ(DCreateHash(session_, 95, hmac_key, 0, &h), D_INVALID_TYPE);

  HKEYCTX aes = Generate("cmac_aes", ALG_AES_256, EXPORTABLE_KEY);
  ASSERT_NE(aes, nullptr);
  const Bytes aes_key = SecretKey("cmac_aes");
  // Both openssl MAC runs in this test read this file.
  cli_.Write("data.bin", data);
  ASSERT_TRUE(cli_.Run("mac -cipher AES-256-CBC -macopt hexkey:" + Hex(aes_key) +
                       " -binary -in data.bin -out mac.bin CMAC"));
  EXPECT_EQ(HsmHash(250, data, aes), cli_.Read("mac.bin"));

  HKEYCTX tdes = Generate("cmac_3des", ALG_3DES_168, EXPORTABLE_KEY);
  ASSERT_NE(tdes, nullptr);
  // This handle is asked for its size and then dropped; the value itself is computed further down.
  ASSERT_EQ(DCreateHash(session_, 250, tdes, 0, &h), D_SUCCESS);
  DWORD size = 0, len = 4;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&size), &len, 0), D_SUCCESS);
  // A CMAC is as long as the cipher's block, which is 8 bytes for triple DES.
  EXPECT_EQ(size, 8u);
  DDestroyHash(&h);
  const Bytes tdes_key = SecretKey("cmac_3des");
  ASSERT_TRUE(cli_.Run("mac -cipher DES-EDE3-CBC -macopt hexkey:" + Hex(tdes_key) +
                       " -binary -in data.bin -out mac3.bin CMAC"));
  EXPECT_EQ(HsmHash(251, data, tdes), cli_.Read("mac3.bin"));
}

// ---------------------------------------------------------------- symmetric operations

class SymE2E : public CryptoE2E {
 protected:
  // The default IV of sixteen 0x11 bytes is the one the openssl commands repeat. An empty IV
  // leaves the parameter unset, as ECB and automatically generated IVs need.
  HKEYCTX Aes(const std::string& name, DWORD mode, DWORD padding, const Bytes& iv = Bytes(16, 0x11)) {
    HKEYCTX key = Generate(name, ALG_AES_256, EXPORTABLE_KEY);
    if (key == nullptr) return nullptr;
    SetDword(key, DKP_MODE, mode);
    SetDword(key, DKP_PADDING, padding);
    if (!iv.empty()) {
      EXPECT_EQ(DSetKeyParam(key, DKP_IV, const_cast<BYTE*>(iv.data()), static_cast<DWORD>(iv.size()), 0),
                D_SUCCESS);
    }
    return key;
  }
  // Works in place: len is the input length, while data.size() is offered as the capacity, so the
  // caller enlarges the buffer first when padding or a tag will be added. The vector is trimmed to
  // the result on success and keeps its size on failure.
  int Run(HKEYCTX key, int dir, Bytes& data, DWORD len, BOOL final = TRUE) {
    DWORD n = len;
    int rv = SymmetricOperation(key, nullptr, final, dir, data.data(), &n, static_cast<DWORD>(data.size()));
    if (rv == D_SUCCESS) data.resize(n);
    return rv;
  }
  // Opens the request-6 chunk records: (chunk length, nLength word).
  static std::vector<std::pair<int, int>> Chunks() {
    std::vector<std::pair<int, int>> out;
    for (const json& r : Requests(6)) {
      Bytes p = Unhex(r["payload_hex"]);
      // The word is read low byte first from offsets 2 and 3, and the 4 header bytes are left out
      // of the chunk length.
      out.push_back({static_cast<int>(p.size()) - 4, p[2] | (p[3] << 8)});
    }
    return out;
  }
};

TEST_F(SymE2E, FastPathAtTheBoundaryAndOneBytePast) {
  HKEYCTX key = Aes("aes_cbc", 2, 1);
  ASSERT_NE(key, nullptr);
  const Bytes secret = SecretKey("aes_cbc");
  // Padding takes 1180 bytes to 1184, which still travels in the single request 26, and 1192 bytes
  // to 1200, which needs a context and a chunk.
  for (DWORD n : {1180u, 1192u}) {
    ClearLog();
    Bytes plain = Pattern(n);
    Bytes buf = plain;
    buf.resize(n + 16);
    ASSERT_EQ(Run(key, kSymEncrypt, buf, n), D_SUCCESS);
    // Whole blocks plus one, because this padding adds at least one byte: 1180 / 16 is 73, and 74
    // * 16 is 1184.
    EXPECT_EQ(buf.size(), (n / 16 + 1) * 16u);
    cli_.Write("plain.bin", plain);
    ASSERT_TRUE(cli_.Run("enc -aes-256-cbc -K " + Hex(secret) + " -iv " + Hex(Bytes(16, 0x11)) +
                         " -in plain.bin -out ct.bin"));
    EXPECT_EQ(buf, cli_.Read("ct.bin")) << n;
    if (n == 1180) {
      EXPECT_EQ(Codes(), (std::vector<int>{26}));
    } else {
      EXPECT_EQ(Codes(), (std::vector<int>{5, 6}));
      // 0x84B0 is 0x8000 | 1200, where the top bit marks the last chunk.
      EXPECT_EQ(Chunks(), (std::vector<std::pair<int, int>>{{1200, 0x84B0}}));
    }
    Bytes back = buf;
    ASSERT_EQ(Run(key, kSymDecrypt, back, static_cast<DWORD>(back.size())), D_SUCCESS);
    EXPECT_EQ(back, plain);
  }
}

TEST_F(SymE2E, ChunksOfAContext) {
  HKEYCTX key = Aes("aes_chunks", 2, 0);
  ASSERT_NE(key, nullptr);
  // 4992 is 312 whole blocks, so no padding is needed and the output is as long as the input.
  Bytes data = Pattern(4992);
  Bytes buf = data;
  ClearLog();
  ClearLog();
  ASSERT_EQ(Run(key, kSymEncrypt, buf, 4992), D_SUCCESS);
  // The first two chunks carry their plain length, and the last one adds the 0x8000 mark.
  EXPECT_EQ(Chunks(), (std::vector<std::pair<int, int>>{{2048, 2048}, {2048, 2048}, {896, 0x8000 | 896}}));
  EXPECT_EQ(Codes(), (std::vector<int>{5, 6, 6, 6}));
  // Non-final calls keep the context; a final empty call closes it without a request.
  Bytes part = Pattern(20);
  // 20 is no multiple of 16, and a call that is not final cannot pad the rest.
  EXPECT_EQ(Run(key, kSymEncrypt, part, 20, FALSE), D_INVALID_DATA_LENGTH);
  Bytes first(data.begin(), data.begin() + 2048);
  ASSERT_EQ(Run(key, kSymDecrypt, first, 2048, FALSE), D_SUCCESS);
  // Clearing here leaves out the requests of the open decryption, so the closing call is seen
  // alone.
  ClearLog();
  Bytes none;
  ASSERT_EQ(Run(key, kSymDecrypt, none, 0, TRUE), D_SUCCESS);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(Codes().empty());
  // Output that would not fit the buffer: 1005 with the needed length.
  Bytes small = Pattern(32);
  DWORD n = 32;
  // Without padding 32 bytes stay 32 and fit exactly.
  EXPECT_EQ(SymmetricOperation(key, nullptr, TRUE, kSymEncrypt, small.data(), &n, 32), D_SUCCESS);
  HKEYCTX padded = Aes("aes_pad", 2, 1);
  n = 32;
  // Input that already fills its blocks gets a whole block of padding, so 32 becomes 48 and does
  // not fit in 40.
  EXPECT_EQ(SymmetricOperation(padded, nullptr, TRUE, kSymEncrypt, small.data(), &n, 40), D_MORE_DATA);
  EXPECT_EQ(n, 48u);
}

TEST_F(SymE2E, EveryPaddingSchemeBothWays) {
  // The row without an openssl cipher is checked by the round trip alone. The OFB row has an odd
  // length with no padding, which a stream mode allows and the unpadded block modes do not.
  struct Case {
    DWORD mode;
    DWORD padding;
    DWORD len;
    const char* enc;  // openssl enc cipher, or null
    const char* enc_opts;
  } cases[] = {
      {1, 1, 37, "aes-256-ecb", ""},
      {1, 0, 64, "aes-256-ecb", "-nopad"},
      {2, 1, 3000, "aes-256-cbc", ""},
      {2, 2, 37, nullptr, ""},
      {2, 0, 4096, "aes-256-cbc", "-nopad"},
      {16, 0, 1001, "aes-256-ofb", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each case a key of its own name, since the keys are created on the same
    // simulator.
    const std::string name = "aes_pad_" + std::to_string(i++);
    // ECB takes no IV, so none is set, and the openssl command below leaves out its option as
    // well.
    HKEYCTX key = Aes(name, c.mode, c.padding, c.mode == 1 ? Bytes{} : Bytes(16, 0x11));
    ASSERT_NE(key, nullptr);
    Bytes plain = Pattern(c.len);
    Bytes buf = plain;
    // Leaves room for a full extra block, the most that padding can add.
    buf.resize(c.len + 16);
    ASSERT_EQ(Run(key, kSymEncrypt, buf, c.len), D_SUCCESS) << name;
    if (c.enc) {
      cli_.Write("plain.bin", plain);
      std::string iv = c.mode == 1 ? "" : " -iv " + Hex(Bytes(16, 0x11));
      ASSERT_TRUE(cli_.Run(std::string("enc -") + c.enc + " " + c.enc_opts + " -K " + Hex(SecretKey(name)) + iv +
                           " -in plain.bin -out ct.bin"));
      EXPECT_EQ(buf, cli_.Read("ct.bin")) << name;
    }
    ASSERT_EQ(Run(key, kSymDecrypt, buf, static_cast<DWORD>(buf.size())), D_SUCCESS) << name;
    EXPECT_EQ(buf, plain) << name;
  }
}

TEST_F(SymE2E, GcmWithTagAndKeyWrap) {
  const Bytes iv(12, 0x5C);
  HKEYCTX key = Aes("aes_gcm", 32, 0, iv);
  ASSERT_NE(key, nullptr);
  // One short length and one well past the size at which the CBC test switches to chunks.
  for (DWORD n : {100u, 5000u}) {
    Bytes plain = Pattern(n);
    Bytes buf = plain;
    buf.resize(n + 16);
    ASSERT_EQ(Run(key, kSymEncrypt, buf, n), D_SUCCESS);
    // The 16-byte tag is appended to the ciphertext, which itself is as long as the plaintext.
    ASSERT_EQ(buf.size(), n + 16u);
    // Decryption overwrites its buffer, so a copy is used and buf is kept for the tampering below.
    Bytes back = buf;
    ASSERT_EQ(Run(key, kSymDecrypt, back, static_cast<DWORD>(back.size())), D_SUCCESS);
    EXPECT_EQ(back, plain);
    // The tag starts at index n, so this is its fourth byte and the ciphertext stays intact.
    buf[n + 3] ^= 1;  // a changed tag is refused by the HSM
    EXPECT_NE(Run(key, kSymDecrypt, buf, static_cast<DWORD>(buf.size())), D_SUCCESS);
  }
  // Key wrap: wrapped data is 8 bytes longer than a block multiple, so only
  // a padded final call passes the block rule; the PKCS#5 block is wrapped.
  for (DWORD mode : {4u, 64u}) {
    HKEYCTX kw = Aes("aes_kw" + std::to_string(mode), mode, 1);
    ASSERT_NE(kw, nullptr);
    Bytes plain = Pattern(32);
    Bytes buf = plain;
    buf.resize(64);
    ASSERT_EQ(Run(kw, kSymEncrypt, buf, 32), D_SUCCESS);
    // 32 bytes are padded to 48, and wrapping adds 8 more.
    EXPECT_EQ(buf.size(), 56u);
    buf.resize(64);
    ASSERT_EQ(Run(kw, kSymDecrypt, buf, 56), D_SUCCESS);
    EXPECT_EQ(buf, plain);
  }
}

TEST_F(SymE2E, HsmIvFollowsTheFirmwareVersion) {
  // The three versions show that parts are compared as numbers: 6.10 counts as newer than 6.2,
  // although it sorts before it as text. 6.1.9 falls below the limit despite its larger third
  // part.
  struct Case {
    const char* firmware;
    bool hsm_iv;
  } cases[] = {{"6.10.0.0", true}, {"6.2.0.0", true}, {"6.1.9.0", false}};
  int i = 0;
  for (const auto& c : cases) {
    Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", c.firmware}});
    // The version is cached in the session, so without this the first one read would serve all
    // three cases.
    AsSession(session_)->qwFirmwareVersion = 0;  // read it again from the HSM
    HKEYCTX key = Aes("aes_iv" + std::to_string(i++), 32, 0, Bytes{});
    ASSERT_NE(key, nullptr);
    BYTE on = 1;
    ASSERT_EQ(DSetKeyParam(key, DKP_IV_AUTO_GEN, &on, 1, 0), D_SUCCESS);
    ClearLog();
    Bytes plain = Pattern(1000);
    Bytes buf = plain;
    buf.resize(1016);
    ASSERT_EQ(Run(key, kSymEncrypt, buf, 1000), D_SUCCESS) << c.firmware;
    EXPECT_EQ(buf.size(), 1016u);
    json reqs = Requests(26);
    ASSERT_EQ(reqs.size(), 1u);
    // The mode byte follows the 33-byte key id field, and its lowest bit asks the HSM to choose
    // the IV.
    const BYTE mode_byte = Unhex(reqs[0]["payload_hex"])[33];
    EXPECT_EQ((mode_byte & 1) != 0, c.hsm_iv) << c.firmware;
    BYTE iv[64];
    DWORD iv_len = sizeof(iv);
    // The IV in use is stored in the handle, from where a caller must fetch it to pass it on with
    // the ciphertext.
    ASSERT_EQ(DGetKeyParam(key, DKP_IV, iv, &iv_len, 0), D_SUCCESS);
    if (c.hsm_iv) {
      EXPECT_EQ(iv_len, 12u);  // the IV the HSM chose
    }
    // Decryption with the IV the handle now holds.
    ASSERT_EQ(DSetKeyParam(key, DKP_IV_AUTO_GEN, reinterpret_cast<BYTE*>(&(on = 0)), 1, 0), D_SUCCESS);
    // Succeeds for old firmware too, so the handle keeps its IV whichever side generated it.
    ASSERT_EQ(Run(key, kSymDecrypt, buf, 1016), D_SUCCESS);
    EXPECT_EQ(buf, plain);
    // Automatic IVs are refused for decryption.
    ASSERT_EQ(DSetKeyParam(key, DKP_IV_AUTO_GEN, reinterpret_cast<BYTE*>(&(on = 1)), 1, 0), D_SUCCESS);
    EXPECT_EQ(Run(key, kSymDecrypt, buf, 16), D_INVALID_PARAM);
  }
  // Puts the newer version back, so tests that run later do not meet the old firmware.
  Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});
}

TEST_F(SymE2E, LongKeyNamesUseTheLongField) {
  // Names of up to 32 characters use the short field, 33 to 49 the long one with the top bit of
  // the length set, and 50 is refused before sending. The codes 5004 and 5023 are the simulator's
  // own answers, passed through unchanged.
  struct Case {
    size_t len;
    int rv;
    DWORD len_bit;
  } cases[] = {{32, 5004, 0}, {33, 5023, 0x80000000u}, {49, 5023, 0x80000000u}, {50, D_INVALID_PARAM, 0}};
  for (const auto& c : cases) {
    const std::string name(c.len, 'k');
    HKEYCTX key = nullptr;
    // Built locally, because the simulator could not create keys with the longer names.
    ASSERT_EQ(GenKeyHandle(session_, name.c_str(), ALG_AES_128, 0, 0, nullptr, 0, &key), D_SUCCESS);
    ClearLog();
    Bytes data(16, 1);
    data.resize(32);
    // The simulator has no such key (and no names past 32 characters): it refuses.
    EXPECT_EQ(Run(key, kSymEncrypt, data, 16), c.rv) << c.len;
    json reqs = Requests(26);
    if (c.rv == D_INVALID_PARAM) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      const DWORD word = reqs[0]["len"].get<DWORD>();
      EXPECT_EQ(word & 0x80000000u, c.len_bit) << c.len;
      // Both fields hold the name and a terminator: 32 + 1 or 49 + 1 bytes.
      const DWORD k = c.len_bit ? 50 : 33;
      // That gives 33 + 5 + 16 + 32 = 86 for the short field and 103 for the long one; the 32 is
      // the data field for a 16-byte input.
      EXPECT_EQ(word & 0x7FFFFFFFu, k + 5 + 16 + 32) << c.len;  // id, mode, IV length, IV, data length, data
    }
    DDestroyKey(&key, 0);
  }
}

}  // namespace
