// SPDX-License-Identifier: Apache-2.0
// Signing and verification through the module's parts against the
// simulated HSM; every signature is also checked with OpenSSL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/p11_log.h"
#include "operation/crypto_common.h"
#include "operation/digest.h"
#include "operation/sign_verify.h"
#include "object/object_access.h"
#include "p11_module_sim.h"
#include "hex_text.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Turns a literal into message bytes without a terminating zero, so the sizes computed in the
// tests count only the visible characters.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture with one session and three keys in the simulated HSM: RSA-2048, P-256 and HMAC-SHA-256.
// Sign and Verify drive the module's entry points from start to end, while OpenSslVerify judges
// the same signature from the public key alone, so an error made alike in both directions of the
// module still shows.
class SignVerifyTest : public vq_test::P11ModuleSimTest {
 protected:
  void SetUp() override {
    P11ModuleSimTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before keys are made without a working module.
    if (HasFatalFailure()) return;
    rsa_ = MakeKey("p11c_rsa", ALG_RSA_2048, HM_PRIVATE_KEY);
    ec_ = MakeKey("p11c_ec", ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
    hmac_ = MakeKey("p11c_hmac", ALG_HMAC_SHA2_256, HM_SECRET_KEY);
  }

  // Runs start, length query and signature as an application would, so each use also shows that
  // the query keeps the operation. Only the last call's code goes to rv_out, because the tests for
  // refused data expect it to fail; the result is then empty. The checks are EXPECT since ASSERT
  // cannot be used in a function that returns a value.
  Bytes Sign(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv_out = nullptr) {
    CK_RV rv = vp11::C_SignInit(session_, &mech, key);
    EXPECT_EQ(rv, CKR_OK);
    CK_ULONG len = 0;
    rv = vp11::C_Sign(session_, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len);
    EXPECT_EQ(rv, CKR_OK);
    Bytes sig(len);
    rv = vp11::C_Sign(session_, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len);
    if (rv_out != nullptr) *rv_out = rv;
    // The query may answer a maximum: a DER signature for P-256 is announced with 72 bytes and is
    // often shorter, so the buffer is cut to the length really written.
    sig.resize(rv == CKR_OK ? len : 0);
    return sig;
  }

  // Returns the code of the start if that fails, else the code of the verification, so a test that
  // expects a refusal has to know which of the two calls gives it.
  CK_RV Verify(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    const CK_RV rv = vp11::C_VerifyInit(session_, &mech, key);
    if (rv != CKR_OK) return rv;
    return vp11::C_Verify(session_, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()),
                    sig.size());
  }

  // Reads the public key from the simulator, independently of the module. The caller owns the
  // result and frees it.
  EVP_PKEY* PublicKey(const std::string& name) {
    const Bytes der = SimKey(name, "spki_hex");
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a copy and not
    // the vector's own pointer.
    const unsigned char* p = der.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  }

  // OpenSSL's verdict on a signature of data (md null: data is the block
  // or digest itself, padding as given).
  bool OpenSslVerify(const std::string& name, const EVP_MD* md, int padding, const Bytes& data, const Bytes& sig,
                     int salt = -2) {
    EVP_PKEY* pkey = PublicKey(name);
    if (pkey == nullptr) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    // Padding 0 stands for an EC key, which has none to set. The salt length can be set only once
    // the padding is PSS, so the order of these two lines matters.
    if (padding != 0) EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt);
    Bytes digest = data;
    // EVP_PKEY_verify works on a digest and does not hash. With md given, data is the message and
    // is hashed here; without it, data goes in as it is, as ECDSA digests and raw RSA blocks need.
    if (md != nullptr) {
      EVP_PKEY_CTX_set_signature_md(ctx, md);
      digest.resize(EVP_MD_size(md));
      unsigned int dlen = 0;
      EVP_Digest(data.data(), data.size(), digest.data(), &dlen, md, nullptr);
    }
    // The result can also be negative for an error, such as a signature that cannot be parsed;
    // only 1 counts as verified.
    const int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok == 1;
  }

  // r || s of a P-256 signature as DER, for OpenSSL.
  static Bytes RawToDer(const Bytes& raw) {
    // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them as well. Each half has the
    // fixed 32 bytes of P-256, and raw must therefore hold 64; the tests assert that size before
    // they call this.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_ECDSA_SIG allocates the output, which is why it is released with
    // OPENSSL_free after the copy.
    const int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
  }

  // Hashes outside the module, so the digest of a test does not depend on the code under test.
  Bytes Sha(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MD_size(md));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
  }

  CK_OBJECT_HANDLE rsa_ = 0, ec_ = 0, hmac_ = 0;
};

// Each signature is checked twice, by OpenSSL and by the module. The module's own check alone
// would not notice a wrong DigestInfo that signing and verification share.
TEST_F(SignVerifyTest, HashAndSignMechanismsVerifyHereAndWithOpenSsl) {
  const Bytes data = Text("the quick brown fox");
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{CKM_SHA256_RSA_PKCS, EVP_sha256()}, Case{CKM_SHA1_RSA_PKCS, EVP_sha1()},
                        Case{CKM_SHA384_RSA_PKCS, EVP_sha384()}, Case{CKM_SHA512_RSA_PKCS, EVP_sha512()}}) {
    SCOPED_TRACE(c.mech);
    const Bytes sig = Sign({c.mech, nullptr, 0}, rsa_, data);
    // 2048 bits are 256 bytes, whatever hash is used.
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(OpenSslVerify("p11c_rsa", c.md, RSA_PKCS1_PADDING, data, sig));
    EXPECT_EQ(Verify({c.mech, nullptr, 0}, rsa_, data, sig), CKR_OK);
    // A single changed bit keeps the length valid, so the refusal has to come from the signature's
    // value and not from its size.
    Bytes bad = sig;
    bad[10] ^= 1;
    EXPECT_EQ(Verify({c.mech, nullptr, 0}, rsa_, data, bad), CKR_SIGNATURE_INVALID);
  }
  // ECDSA-SHA256: r || s by default.
  const Bytes sig = Sign({CKM_ECDSA_SHA256, nullptr, 0}, ec_, data);
  ASSERT_EQ(sig.size(), 64u);
  // No md and no padding: the SHA-256 digest is passed ready-made, and r || s is converted because
  // OpenSSL expects DER.
  EXPECT_TRUE(OpenSslVerify("p11c_ec", nullptr, 0, Sha(EVP_sha256(), data), RawToDer(sig)));
  EXPECT_EQ(Verify({CKM_ECDSA_SHA256, nullptr, 0}, ec_, data, sig), CKR_OK);
}

TEST_F(SignVerifyTest, PssTakesHashMgfAndSaltFromItsParameters) {
  const Bytes data = Text("pss message");
  // The one consistent record for SHA-256: message hash, MGF hash and a salt of 32 bytes all
  // agree.
  CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, 32};
  const Bytes sig = Sign({CKM_SHA256_RSA_PKCS_PSS, &p, sizeof(p)}, rsa_, data);
  EXPECT_TRUE(OpenSslVerify("p11c_rsa", EVP_sha256(), RSA_PKCS1_PSS_PADDING, data, sig, 32));
  EXPECT_EQ(Verify({CKM_SHA256_RSA_PKCS_PSS, &p, sizeof(p)}, rsa_, data, sig), CKR_OK);
  // Over a given digest.
  const Bytes digest = Sha(EVP_sha256(), data);
  // CKM_RSA_PKCS_PSS gets the digest where the combined mechanism gets the message. OpenSSL checks
  // both against the same message, which shows that the digest was not hashed a second time.
  const Bytes sig2 = Sign({CKM_RSA_PKCS_PSS, &p, sizeof(p)}, rsa_, digest);
  EXPECT_TRUE(OpenSslVerify("p11c_rsa", EVP_sha256(), RSA_PKCS1_PSS_PADDING, data, sig2, 32));
  EXPECT_EQ(Verify({CKM_RSA_PKCS_PSS, &p, sizeof(p)}, rsa_, digest, sig2), CKR_OK);

  // Refused parameters, at the start.
  struct Bad {
    CK_MECHANISM_TYPE mech;
    CK_RSA_PKCS_PSS_PARAMS params;
    CK_ULONG len;
    CK_RV rv;
  };
  // The rows break one rule each: a salt of 0, a record for another hash than the mechanism's, an
  // MGF with another hash, and record lengths of one byte less, 12 and 0. The last row's
  // parameters agree with each other, so its different code concerns the mechanism and not the
  // record.
  for (const Bad& b : {Bad{CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 0}, sizeof(p), CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA384, CKG_MGF1_SHA384, 48}, sizeof(p),
                           CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA1, 32}, sizeof(p),
                           CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, sizeof(p) - 1,
                           CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, 12,
                           CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, 12, CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, 0, CKR_MECHANISM_PARAM_INVALID},
                       Bad{CKM_SHA512_RSA_PKCS_PSS, {CKM_SHA512, CKG_MGF1_SHA512, 64}, sizeof(p),
                           CKR_MECHANISM_INVALID}}) {
    SCOPED_TRACE(b.mech);
    CK_RSA_PKCS_PSS_PARAMS params = b.params;
    CK_MECHANISM m{b.mech, &params, b.len};
    // Both directions are tried in turn on the same session. A refused start leaves nothing
    // active, or the next row would meet CKR_OPERATION_ACTIVE.
    EXPECT_EQ(vp11::C_SignInit(session_, &m, rsa_), b.rv);
    EXPECT_EQ(vp11::C_VerifyInit(session_, &m, rsa_), b.rv);
  }
  // No parameter record at all, with a length.
  for (CK_MECHANISM_TYPE mech : {CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS}) {
    // The announced length is right and only the pointer is null, so a check of the length alone
    // would go on to read through it.
    CK_MECHANISM m{mech, nullptr, sizeof(p)};
    EXPECT_EQ(vp11::C_SignInit(session_, &m, rsa_), CKR_MECHANISM_PARAM_INVALID) << mech;
    EXPECT_EQ(vp11::C_VerifyInit(session_, &m, rsa_), CKR_MECHANISM_PARAM_INVALID) << mech;
  }
  // A digest of the wrong length for the parameters' hash.
  CK_RV rv = 0;
  // 20 bytes where SHA-256 needs 32. The length query inside Sign still succeeds, because the
  // answer depends on the key only; the refusal comes with the call that signs.
  Sign({CKM_RSA_PKCS_PSS, &p, sizeof(p)}, rsa_, Bytes(20, 1), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
}

// An RSA signature that is no value below the modulus, or of another length
// than the modulus, is a signature that does not verify: the answer the
// application reads as such, for every RSA mechanism.
TEST_F(SignVerifyTest, RsaSignaturesOutsideTheModulusDoNotVerify) {
  const Bytes data(32, 0x5A);
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    const char* what;
    Bytes sig;
    CK_RV expected;
  };
  // The first case has the right length and fails by value; the other two miss the modulus length
  // by one byte in either direction and get the code for a wrong length.
  const std::vector<Case> cases = {{"all 0xFF (above the modulus)", Bytes(256, 0xFF), CKR_SIGNATURE_INVALID},
                                   {"255 bytes", Bytes(255, 0x01), CKR_SIGNATURE_LEN_RANGE},
                                   {"257 bytes", Bytes(257, 0x01), CKR_SIGNATURE_LEN_RANGE}};
  // Covers the paths whose padding the module handles itself as well as hash-and-sign mechanisms,
  // so that an application sees the same codes whichever one it uses.
  for (CK_MECHANISM mech : {CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0}, CK_MECHANISM{CKM_RSA_X_509, nullptr, 0},
                            CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0},
                            CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof(pss)}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(mech.mechanism) + ": " + c.what);
      EXPECT_EQ(Verify(mech, rsa_, data, c.sig), c.expected);
    }
  }
}

TEST_F(SignVerifyTest, RawRsaPaddingIsBuiltAndCheckedHere) {
  // k - 11 bytes: exactly eight 0xFF bytes; k - 10: refused.
  const Bytes data(256 - 11, 0x5A);
  const Bytes sig = Sign({CKM_RSA_PKCS, nullptr, 0}, rsa_, data);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(OpenSslVerify("p11c_rsa", nullptr, RSA_PKCS1_PADDING, data, sig));
  EXPECT_EQ(Verify({CKM_RSA_PKCS, nullptr, 0}, rsa_, data, sig), CKR_OK);
  CK_RV rv = 0;
  // With 246 bytes only seven 0xFF bytes would fit. The limit is tested in both directions, since
  // verification has to refuse such data as well and not just fail to match it.
  Sign({CKM_RSA_PKCS, nullptr, 0}, rsa_, Bytes(256 - 10, 1), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Verify({CKM_RSA_PKCS, nullptr, 0}, rsa_, Bytes(256 - 10, 1), sig), CKR_DATA_LEN_RANGE);
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(Verify({CKM_RSA_PKCS, nullptr, 0}, rsa_, other, sig), CKR_SIGNATURE_INVALID);
  // Dropping the last byte leaves 255, which is answered as a wrong length and not as a signature
  // that does not match.
  EXPECT_EQ(Verify({CKM_RSA_PKCS, nullptr, 0}, rsa_, data, Bytes(sig.begin(), sig.end() - 1)),
            CKR_SIGNATURE_LEN_RANGE);

  // Raw RSA: the data zero-extended to the modulus; longer than it: refused.
  const Bytes block = Text("raw block");
  const Bytes raw = Sign({CKM_RSA_X_509, nullptr, 0}, rsa_, block);
  ASSERT_EQ(raw.size(), 256u);
  // "raw block" has 9 bytes, so 247 zero bytes go in front. The zeros must lead: the data is one
  // big-endian number, and zeros behind it would change its value.
  Bytes padded(256 - block.size(), 0);
  padded.insert(padded.end(), block.begin(), block.end());
  EXPECT_TRUE(OpenSslVerify("p11c_rsa", nullptr, RSA_NO_PADDING, padded, raw));
  EXPECT_EQ(Verify({CKM_RSA_X_509, nullptr, 0}, rsa_, block, raw), CKR_OK);
  // Only the last letter differs, so the comparison has to reach the end of the block.
  EXPECT_EQ(Verify({CKM_RSA_X_509, nullptr, 0}, rsa_, Text("raw blocK"), raw), CKR_SIGNATURE_INVALID);
  Sign({CKM_RSA_X_509, nullptr, 0}, rsa_, Bytes(257, 1), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
}

// A signature the HSM returns out of form is never handed on: C_Sign answers
// CKR_DEVICE_ERROR and the caller's buffer holds no signature.
TEST_F(SignVerifyTest, MalformedSignaturesFromTheHsmAreDeviceErrors) {
  // Scripted answers for the simulator: this one gives the exact bytes of the reply to a request,
  // the next only its size, and alter moves a value of the genuine reply to or past a bound of the
  // named key.
  const auto reply = [](int code, const std::string& hex) {
    return nlohmann::json{{"kind", "reply"}, {"for_code", code}, {"id", 0}, {"payload_hex", hex},
                          {"read_payload", true}};
  };
  const auto sized = [](int code, int size) {
    return nlohmann::json{{"kind", "reply"}, {"for_code", code}, {"id", 0}, {"payload_size", size},
                          {"read_payload", true}};
  };
  const auto alter = [](int code, const char* key, const char* part, const char* to) {
    return nlohmann::json{{"kind", "alter"}, {"for_code", code}, {"key", key}, {"part", part}, {"to", to}};
  };
  const std::string r = vq_test::CountingHex(32, 0x01), s = vq_test::CountingHex(32, 0x21);
  // A well-formed DER signature to be damaged: each INTEGER takes 2 + 32 = 34 bytes, and two of
  // them make the 68 (0x44) in the header. The changed rows fix that length where needed, for
  // instance 3 + 34 = 37 (0x25) when r is a single zero byte, so only the intended fault is
  // present.
  const std::string whole = "30440220" + r + "0220" + s;
  struct Row {
    const char* what;
    CK_MECHANISM_TYPE mech;
    nlohmann::json action;
  };
  // Request 7 is the bare private-key operation, 31 the ECDSA signature.
  const Row rows[] = {
      {"RSA-PKCS a byte short", CKM_RSA_PKCS, sized(7, 255)},
      {"RSA-PKCS a byte long", CKM_RSA_PKCS, sized(7, 257)},
      {"RSA X.509 a byte short", CKM_RSA_X_509, sized(7, 255)},
      {"ECDSA cut by a byte", CKM_ECDSA, reply(31, whole.substr(0, whole.size() - 2))},
      {"ECDSA padded by a byte", CKM_ECDSA, reply(31, whole + "00")},
      {"ECDSA wrong tag", CKM_ECDSA, reply(31, "31440220" + r + "0220" + s)},
      {"ECDSA r negative", CKM_ECDSA, reply(31, "30440220" + std::string("81") + r.substr(2) + "0220" + s)},
      {"ECDSA r zero", CKM_ECDSA, reply(31, "3025020100" + std::string("0220") + s)},
      {"ECDSA r too long", CKM_ECDSA, reply(31, "30450221" + std::string("01") + r + "0220" + s)},
      // Of the right form, but out of the key's range: the simulator puts the
      // value at or past the bound of the key it holds.
      {"RSA-PKCS value = n", CKM_RSA_PKCS, alter(7, "p11c_rsa", "value", "order")},
      {"RSA-PKCS value = n + 1", CKM_RSA_PKCS, alter(7, "p11c_rsa", "value", "order+1")},
      {"RSA-PKCS value all 0xFF", CKM_RSA_PKCS, alter(7, "p11c_rsa", "value", "max")},
      // The module pads this block itself and signs it raw: zero, which
      // a raw block may sign to, is no signature of a PKCS#1 block.
      {"RSA-PKCS value zero", CKM_RSA_PKCS, alter(7, "p11c_rsa", "value", "zero")},
      {"RSA X.509 value = n", CKM_RSA_X_509, alter(7, "p11c_rsa", "value", "order")},
      {"ECDSA r = n", CKM_ECDSA, alter(31, "p11c_ec", "r", "order")},
      {"ECDSA r = n + 1", CKM_ECDSA, alter(31, "p11c_ec", "r", "order+1")},
      {"ECDSA r = 2^256 - 1", CKM_ECDSA, alter(31, "p11c_ec", "r", "max")},
      {"ECDSA s = n", CKM_ECDSA, alter(31, "p11c_ec", "s", "order")},
  };
  // Each row repeats the whole sequence of start, scripted fault, failed signature and good
  // signature, which shows that one bad reply leaves no trace in the session.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool ec = row.mech == CKM_ECDSA;
    CK_MECHANISM mech{row.mech, nullptr, 0};
    ASSERT_EQ(vp11::C_SignInit(session_, &mech, ec ? ec_ : rsa_), CKR_OK);
    // Scripted after the start, so that the altered reply meets the signature that follows.
    ASSERT_TRUE(sim_->Script(row.action.dump()));
    Bytes data(ec ? 32 : 20, 0x42);
    // 512 bytes leave room for the reply of 257 bytes too, so the refusal cannot be mistaken for a
    // buffer that is too small. The 0xEE fill differs from the scripted bytes searched for below.
    Bytes sig(512, 0xEE);
    CK_ULONG len = sig.size();
    EXPECT_EQ(vp11::C_Sign(session_, data.data(), data.size(), sig.data(), &len), CKR_DEVICE_ERROR);
    // The scripted r is not in the caller's buffer, in either form.
    const std::string got(sig.begin(), sig.end());
    if (ec) {
      // CountingHex makes the scripted r begin with 01 02 03 04. The explicit length of 4 keeps
      // the search to exactly these bytes.
      EXPECT_EQ(got.find(std::string("\x01\x02\x03\x04", 4)), std::string::npos);
    }
    // The operation ended; the next signature is the HSM's own, and verifies.
    const Bytes good = Sign(mech, ec ? ec_ : rsa_, data);
    // Sign starts a new operation, which would be refused if the failed one were still active.
    EXPECT_EQ(Verify(mech, ec ? ec_ : rsa_, data, good), CKR_OK);
  }
}

TEST_F(SignVerifyTest, EcdsaOverAGivenDigestPicksTheHashByLength) {
  struct Case {
    size_t len;
    CK_RV rv;
    size_t signed_len;
  };
  // signed_len is how much of the data counts. 40 bytes fall between SHA-256 and SHA-384, so the
  // smaller hash is taken and 32 bytes are signed; 15 bytes are below the shortest hash.
  for (const Case& c : {Case{20, CKR_OK, 20}, Case{32, CKR_OK, 32}, Case{40, CKR_OK, 32}, Case{48, CKR_OK, 48},
                        Case{64, CKR_OK, 64}, Case{15, CKR_DATA_LEN_RANGE, 0}}) {
    SCOPED_TRACE(c.len);
    Bytes digest(c.len);
    // All byte values differ, so signing a wrong part of the data, such as the last 32 of 40
    // bytes, would not verify.
    for (size_t i = 0; i < c.len; ++i) digest[i] = static_cast<CK_BYTE>(i * 7 + 1);
    CK_RV rv = 0;
    const Bytes sig = Sign({CKM_ECDSA, nullptr, 0}, ec_, digest, &rv);
    EXPECT_EQ(rv, c.rv);
    if (c.rv != CKR_OK) {
      // The operation ended with the failure.
      CK_ULONG len = 0;
      // A length query succeeds on any active operation of this key, so this code proves that the
      // operation is gone.
      EXPECT_EQ(vp11::C_Sign(session_, digest.data(), digest.size(), nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
      continue;
    }
    ASSERT_EQ(sig.size(), 64u);
    // OpenSSL gets only the signed part. For 48 and 64 bytes the whole digest is passed, and
    // OpenSSL itself uses the leftmost 256 bits for P-256.
    EXPECT_TRUE(OpenSslVerify("p11c_ec", nullptr, 0, Bytes(digest.begin(), digest.begin() + c.signed_len),
                              RawToDer(sig)));
    // Verification gets the full data and has to shorten it by the same rule as signing.
    EXPECT_EQ(Verify({CKM_ECDSA, nullptr, 0}, ec_, digest, sig), CKR_OK);
    // r || s has one length per curve: a DER signature is refused by its length.
    EXPECT_EQ(Verify({CKM_ECDSA, nullptr, 0}, ec_, digest, RawToDer(sig)), CKR_SIGNATURE_LEN_RANGE);
  }
}

TEST_F(SignVerifyTest, EcdsaInDerWithTheSetting) {
  // The setting is read when the module starts, hence the restart. The restart also invalidates
  // the handles of SetUp, so the EC key is entered again.
  setenv("HSM_PKCS11_ECC_SIG_X9_62", "1", 1);
  Reinitialize();
  ec_ = Enter("p11c_ec", HM_PRIVATE_KEY);
  const Bytes data = Text("der please");
  const Bytes sig = Sign({CKM_ECDSA_SHA256, nullptr, 0}, ec_, data);
  // The smallest possible DER signature has 8 bytes: a header of 2 and two INTEGERs of 3. No exact
  // size can be expected, because the encoding varies with r and s.
  ASSERT_GE(sig.size(), 8u);
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_TRUE(OpenSslVerify("p11c_ec", nullptr, 0, Sha(EVP_sha256(), data), sig));
  EXPECT_EQ(Verify({CKM_ECDSA_SHA256, nullptr, 0}, ec_, data, sig), CKR_OK);
  // The environment belongs to the whole process, so the setting would carry over into later
  // tests.
  unsetenv("HSM_PKCS11_ECC_SIG_X9_62");
}

TEST_F(SignVerifyTest, HmacSignsWithTheKeyAndVerifiesExactly) {
  const Bytes data = Text("mac me");
  const Bytes mac = Sign({CKM_SHA256_HMAC, nullptr, 0}, hmac_, data);
  ASSERT_EQ(mac.size(), 32u);
  // The HSM's key, read back by the simulator's control, gives the same MAC.
  const Bytes key = SimKey("p11c_hmac", "key_hex");
  ASSERT_FALSE(key.empty());
  unsigned char expected[32];
  unsigned int len = 0;
  // The expected MAC is computed from the key itself, since an HMAC has no public half with which
  // OpenSSL could check it.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected, &len);
  EXPECT_EQ(Bytes(expected, expected + 32), mac);

  EXPECT_EQ(Verify({CKM_SHA256_HMAC, nullptr, 0}, hmac_, data, mac), CKR_OK);
  Bytes changed = mac;
  // Changes one bit in the last byte, which a comparison that stops early would miss.
  changed[31] ^= 0x80;
  EXPECT_EQ(Verify({CKM_SHA256_HMAC, nullptr, 0}, hmac_, data, changed), CKR_SIGNATURE_INVALID);
  // A MAC of the wrong length counts as invalid, unlike RSA and ECDSA signatures, which get
  // CKR_SIGNATURE_LEN_RANGE. The empty MAC below must not pass as a match over zero bytes.
  EXPECT_EQ(Verify({CKM_SHA256_HMAC, nullptr, 0}, hmac_, data, Bytes(mac.begin(), mac.end() - 1)),
            CKR_SIGNATURE_INVALID);
  EXPECT_EQ(Verify({CKM_SHA256_HMAC, nullptr, 0}, hmac_, data, {}), CKR_SIGNATURE_INVALID);
}

TEST_F(SignVerifyTest, MultiPartSignAndVerifyEqualSinglePart) {
  const Bytes whole = Text("part one|part two|part three");
  // One mechanism for each way C_SignFinal gets its result: an RSA signature, the final value of a
  // keyed hash, and ECDSA with its length known beforehand.
  for (CK_MECHANISM_TYPE mech : {CKM_SHA256_RSA_PKCS, CKM_SHA256_HMAC, CKM_ECDSA_SHA384}) {
    SCOPED_TRACE(mech);
    const CK_OBJECT_HANDLE key = mech == CKM_SHA256_HMAC ? hmac_ : mech == CKM_ECDSA_SHA384 ? ec_ : rsa_;
    CK_MECHANISM m{mech, nullptr, 0};
    ASSERT_EQ(vp11::C_SignInit(session_, &m, key), CKR_OK);
    // The 28 bytes go in as 9, 9, 9 and 1. Verification below cuts the same message into 10 and
    // 18, so the result cannot depend on where the parts end.
    for (size_t at = 0; at < whole.size(); at += 9) {
      const CK_ULONG n = std::min<size_t>(9, whole.size() - at);
      ASSERT_EQ(vp11::C_SignUpdate(session_, const_cast<CK_BYTE*>(whole.data() + at), n), CKR_OK);
    }
    // A length query and a short buffer keep the operation.
    CK_ULONG len = 0;
    ASSERT_EQ(vp11::C_SignFinal(session_, nullptr, &len), CKR_OK);
    Bytes sig(len);
    CK_ULONG short_len = 4;
    // sig already has the full size; only the announced capacity of 4 is too small, so a wrong
    // write would stay inside the buffer.
    EXPECT_EQ(vp11::C_SignFinal(session_, sig.data(), &short_len), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(vp11::C_SignFinal(session_, sig.data(), &len), CKR_OK);
    sig.resize(len);
    // ECDSA uses a fresh random value for each signature, so two signatures of one message differ
    // and only verification can compare them.
    if (mech != CKM_ECDSA_SHA384) {
      EXPECT_EQ(sig, Sign(m, key, whole));  // deterministic mechanisms
    }
    ASSERT_EQ(vp11::C_VerifyInit(session_, &m, key), CKR_OK);
    ASSERT_EQ(vp11::C_VerifyUpdate(session_, const_cast<CK_BYTE*>(whole.data()), 10), CKR_OK);
    ASSERT_EQ(vp11::C_VerifyUpdate(session_, const_cast<CK_BYTE*>(whole.data() + 10), whole.size() - 10), CKR_OK);
    EXPECT_EQ(vp11::C_VerifyFinal(session_, sig.data(), sig.size()), CKR_OK);
    // Finished: the next final has no operation.
    EXPECT_EQ(vp11::C_VerifyFinal(session_, sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);
  }
}

TEST_F(SignVerifyTest, NoDataSignsTheEmptyMessage) {
  const Bytes empty;
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(vp11::C_SignInit(session_, &m, rsa_), CKR_OK);
  Bytes sig(256);
  CK_ULONG len = sig.size();
  // A final with no update before it: the hash has seen no data, and SignRunningHash has to feed
  // it the empty message before it can sign.
  ASSERT_EQ(vp11::C_SignFinal(session_, sig.data(), &len), CKR_OK);
  EXPECT_TRUE(OpenSslVerify("p11c_rsa", EVP_sha256(), RSA_PKCS1_PADDING, empty, sig));
  EXPECT_EQ(Verify(m, rsa_, empty, sig), CKR_OK);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &m, rsa_), CKR_OK);
  // Verification without an update has to take the empty message as well.
  EXPECT_EQ(vp11::C_VerifyFinal(session_, sig.data(), sig.size()), CKR_OK);
  // The same through C_Sign with no data, and an HMAC of nothing.
  EXPECT_EQ(Sign(m, rsa_, empty), sig);
  const Bytes mac = Sign({CKM_SHA256_HMAC, nullptr, 0}, hmac_, empty);
  CK_MECHANISM hm{CKM_SHA256_HMAC, nullptr, 0};
  ASSERT_EQ(vp11::C_SignInit(session_, &hm, hmac_), CKR_OK);
  Bytes mac2(32);
  len = 32;
  ASSERT_EQ(vp11::C_SignFinal(session_, mac2.data(), &len), CKR_OK);
  // The keyed hash of nothing must be equal on both ways, C_Sign and a final without an update.
  EXPECT_EQ(mac, mac2);
}

TEST_F(SignVerifyTest, OperationStateCodes) {
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_ULONG len = 0;
  Bytes buf(256);
  // Nothing started.
  EXPECT_EQ(vp11::C_SignUpdate(session_, buf.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_SignFinal(session_, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_Sign(session_, buf.data(), 1, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_VerifyUpdate(session_, buf.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_VerifyFinal(session_, buf.data(), 256), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_Verify(session_, buf.data(), 1, buf.data(), 256), CKR_OPERATION_NOT_INITIALIZED);
  // A second start is refused and the first one completes.
  ASSERT_EQ(vp11::C_SignInit(session_, &m, rsa_), CKR_OK);
  // A refused second start must not disturb the first: the signature that follows is made by the
  // operation started above.
  EXPECT_EQ(vp11::C_SignInit(session_, &m, rsa_), CKR_OPERATION_ACTIVE);
  Bytes sig(256);
  len = sig.size();
  EXPECT_EQ(vp11::C_Sign(session_, buf.data(), 3, sig.data(), &len), CKR_OK);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &m, rsa_), CKR_OK);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &m, rsa_), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(vp11::C_Verify(session_, buf.data(), 3, sig.data(), len), CKR_OK);
  // Unknown key handles are refused at the start; so are mechanisms and keys
  // that do not match.
  EXPECT_EQ(vp11::C_SignInit(session_, &m, 9999), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &m, 9999), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_SignInit(session_, &m, ec_), CKR_KEY_TYPE_INCONSISTENT);
  // 0x60 stands for a mechanism the module does not know; the tables of the module must not gain
  // it, or this expectation changes.
  CK_MECHANISM unknown{0x60UL, nullptr, 0};
  EXPECT_EQ(vp11::C_SignInit(session_, &unknown, rsa_), CKR_MECHANISM_INVALID);
  // Multi-part calls on the single-part mechanisms: not supported, and like
  // every error of a continuing call they end the operation, so a new start
  // works.
  for (CK_MECHANISM_TYPE single : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
    CK_MECHANISM sm{single, nullptr, 0};
    ASSERT_EQ(vp11::C_SignInit(session_, &sm, rsa_), CKR_OK);
    // The code names the mechanism as the reason, although the operation also has no hash. C_Sign
    // afterwards finds nothing active, which shows that the refusal ended the operation.
    EXPECT_EQ(vp11::C_SignUpdate(session_, buf.data(), 1), CKR_FUNCTION_NOT_SUPPORTED);
    len = sig.size();
    EXPECT_EQ(vp11::C_Sign(session_, buf.data(), 20, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(vp11::C_SignInit(session_, &sm, rsa_), CKR_OK);
    EXPECT_EQ(vp11::C_Sign(session_, buf.data(), 20, sig.data(), &len), CKR_OK);
    ASSERT_EQ(vp11::C_VerifyInit(session_, &sm, rsa_), CKR_OK);
    EXPECT_EQ(vp11::C_VerifyUpdate(session_, buf.data(), 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(vp11::C_Verify(session_, buf.data(), 20, sig.data(), len), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(vp11::C_VerifyInit(session_, &sm, rsa_), CKR_OK);
    EXPECT_EQ(vp11::C_VerifyFinal(session_, buf.data(), 256), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(vp11::C_VerifyInit(session_, &sm, rsa_), CKR_OK);
    EXPECT_EQ(vp11::C_Verify(session_, buf.data(), 20, sig.data(), len), CKR_OK);
  }
  CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM pss{CKM_RSA_PKCS_PSS, &p, sizeof(p)};
  ASSERT_EQ(vp11::C_SignInit(session_, &pss, rsa_), CKR_OK);
  EXPECT_EQ(vp11::C_SignUpdate(session_, buf.data(), 1), CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(vp11::C_SignInit(session_, &pss, rsa_), CKR_OK);
  len = sig.size();
  EXPECT_EQ(vp11::C_Sign(session_, buf.data(), 32, sig.data(), &len), CKR_OK);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &pss, rsa_), CKR_OK);
  EXPECT_EQ(vp11::C_VerifyUpdate(session_, buf.data(), 1), CKR_FUNCTION_NOT_SUPPORTED);
  // Starting again works only because the refused update ended the previous verification.
  EXPECT_EQ(vp11::C_VerifyInit(session_, &pss, rsa_), CKR_OK);
  // This last start is never completed, so it is ended by hand.
  EndOperation(FindSession(session_), OpKind::kVerify);
}

// Each continuing call that fails ends its operation, whatever the kind; a
// buffer too small and a length query keep it.
TEST_F(SignVerifyTest, ErrorsEndTheOperation) {
  CK_ULONG len = 0;
  // An argument error of each kind.
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(vp11::C_DigestInit(session_, &sha), CKR_OK);
  // A missing length pointer ends the digest; the start on the next line would otherwise be
  // refused as already active. The same pattern proves the end after the update.
  EXPECT_EQ(vp11::C_DigestFinal(session_, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(vp11::C_DigestInit(session_, &sha), CKR_OK);
  EXPECT_EQ(vp11::C_DigestUpdate(session_, nullptr, 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(vp11::C_DigestInit(session_, &sha), CKR_OK);
  EXPECT_EQ(vp11::C_DigestFinal(session_, nullptr, &len), CKR_OK);
  // Here the refusal is the expected proof: the length query above kept the digest active.
  EXPECT_EQ(vp11::C_DigestInit(session_, &sha), CKR_OPERATION_ACTIVE);
  EndOperation(FindSession(session_), OpKind::kDigest);

  CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(vp11::C_SignInit(session_, &ecdsa, ec_), CKR_OK);
  // A null part with length 5 is an argument error, and each start that follows shows that the
  // failed call released the operation.
  EXPECT_EQ(vp11::C_SignUpdate(session_, nullptr, 5), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(vp11::C_SignInit(session_, &ecdsa, ec_), CKR_OK);
  EXPECT_EQ(vp11::C_SignFinal(session_, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(vp11::C_SignInit(session_, &ecdsa, ec_), CKR_OK);
  CK_BYTE data[3] = {1, 2, 3};
  ASSERT_EQ(vp11::C_SignUpdate(session_, data, 3), CKR_OK);
  // The multi-part final answers the same exact length as C_Sign, and a
  // buffer of that length takes the signature.
  EXPECT_EQ(vp11::C_SignFinal(session_, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 64u);
  Bytes sig(64);
  // One byte less than needed: the call is refused, writes 64 back into len and keeps the
  // operation, so the next call can use len as it stands.
  len = 63;
  EXPECT_EQ(vp11::C_SignFinal(session_, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(vp11::C_SignFinal(session_, sig.data(), &len), CKR_OK);
  EXPECT_EQ(len, 64u);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &ecdsa, ec_), CKR_OK);
  // 63 bytes are refused by length, and that failure ends the verification like the others.
  EXPECT_EQ(vp11::C_Verify(session_, data, 3, sig.data(), 63), CKR_SIGNATURE_LEN_RANGE);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &ecdsa, ec_), CKR_OK);
  EXPECT_EQ(vp11::C_VerifyUpdate(session_, nullptr, 5), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &ecdsa, ec_), CKR_OK);
  EXPECT_EQ(vp11::C_Verify(session_, data, 3, sig.data(), 64), CKR_OK);
}

// The two starts share their checks, and so do the multi-part steps of each
// direction; every refusal is still logged under the entry point called.
TEST_F(SignVerifyTest, RefusalsAreLoggedUnderTheirEntryPoint) {
  // The process number in the name keeps test processes that run at the same time apart.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("p11sv_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Only errors are logged, so the entry and return lines of the calls, which are debug output, do
  // not mix with the refusals counted below.
  OpenLog((dir / "voraxp11.log").c_str(), kLogError, 1, false);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM unknown{0x60UL, nullptr, 0};
  EXPECT_EQ(vp11::C_SignInit(session_, &m, 9999), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &m, 9999), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_SignInit(session_, &unknown, rsa_), CKR_MECHANISM_INVALID);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &unknown, rsa_), CKR_MECHANISM_INVALID);
  EXPECT_EQ(vp11::C_SignInit(session_, &m, ec_), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &m, ec_), CKR_KEY_TYPE_INCONSISTENT);
  CK_BYTE part = 0;
  CK_ULONG len = 0;
  // No operation is active, since the starts above were all refused. The four multi-part calls
  // therefore each log that same state under their own name.
  EXPECT_EQ(vp11::C_SignUpdate(session_, &part, 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_SignFinal(session_, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_VerifyUpdate(session_, &part, 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_VerifyFinal(session_, &part, 1), CKR_OPERATION_NOT_INITIALIZED);
  // Closed before the file is read, so that the lines are in it.
  CloseLog();
  // The log writes to a name derived from the path and the process number, so the test has to
  // build the same name.
  std::ifstream in(BuildLogFileName((dir / "voraxp11.log").string(), getpid()));
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  std::vector<std::string> errors;
  for (std::string line; std::getline(text, line);)
    if (line.find("Error: ") != std::string::npos) errors.push_back(line);
  // In the order of the calls above. Mechanism numbers appear in decimal: 0x60 is 96 and
  // CKM_SHA256_RSA_PKCS, 0x40, is 64. The texts of the two directions differ in places and are
  // compared as they are.
  const struct {
    const char* caller;
    const char* text;
  } expected[] = {
      {"[C_SignInit]", "[CKR_KEY_HANDLE_INVALID] Invalid key handle: 9999"},
      {"[C_VerifyInit]", "[CKR_KEY_HANDLE_INVALID] Invalid key handle: 9999"},
      {"[C_SignInit]", "[CKR_MECHANISM_INVALID] Algorithm not recognized! Mechanism: 96"},
      {"[C_VerifyInit]", "[CKR_MECHANISM_INVALID] Algorithm not recognized: 96"},
      {"[C_SignInit]", "[CKR_KEY_TYPE_INCONSISTENT] Mechanism and key are not compatible: 64"},
      {"[C_VerifyInit]", "[CKR_KEY_TYPE_INCONSISTENT] Mechanism and key are not compatible: 64"},
      {"[C_SignUpdate]", "[CKR_OPERATION_NOT_INITIALIZED] Operation is not initialized."},
      {"[C_SignFinal]", "[CKR_OPERATION_NOT_INITIALIZED] Operation is not initialized."},
      {"[C_VerifyUpdate]", "[CKR_OPERATION_NOT_INITIALIZED] Hash context not initilized."},
      {"[C_VerifyFinal]",
       "[CKR_OPERATION_NOT_INITIALIZED] Operation is not initialized. C_VerifyInit must be called first."},
  };
  // The exact count matters as much as the texts: a refusal logged twice, by a shared step and
  // again by its caller, would fail here.
  ASSERT_EQ(errors.size(), std::size(expected)) << text.str();
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find(expected[i].caller), std::string::npos) << errors[i];
    // Compared at the end of the line only, because what stands before it varies from run to run.
    EXPECT_TRUE(errors[i].ends_with(expected[i].text)) << errors[i];
  }
}

TEST_F(SignVerifyTest, LengthQueryKeepsTheOperation) {
  const Bytes digest(32, 7);
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(vp11::C_SignInit(session_, &m, ec_), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(vp11::C_Sign(session_, const_cast<CK_BYTE*>(digest.data()), 32, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 64u);  // r || s of P-256: the signature's own length
  Bytes sig(len);
  // The query has already set len to 64; a separate variable takes the short capacity, so the
  // written-back length can be seen.
  CK_ULONG small = 63;
  EXPECT_EQ(vp11::C_Sign(session_, const_cast<CK_BYTE*>(digest.data()), 32, sig.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 64u);
  // Succeeds without a new start, so neither the query nor the short buffer ended the operation.
  ASSERT_EQ(vp11::C_Sign(session_, const_cast<CK_BYTE*>(digest.data()), 32, sig.data(), &len), CKR_OK);
  EXPECT_EQ(len, 64u);
}

TEST_F(SignVerifyTest, UsageAttributesAreEnforced) {
  // Both handles refer to existing keys under different attributes. Each forbids one direction and
  // allows the other, so a refusal must come from the flag of the direction asked for.
  const CK_OBJECT_HANDLE no_sign = Enter("p11c_rsa", HM_PRIVATE_KEY, {{kMetaSign, false}, {kMetaVerify, true}});
  const CK_OBJECT_HANDLE no_verify = Enter("p11c_ec", HM_PRIVATE_KEY, {{kMetaSign, true}, {kMetaVerify, false}});
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM ec{CKM_ECDSA_SHA256, nullptr, 0};
  EXPECT_EQ(vp11::C_SignInit(session_, &rsa, no_sign), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &rsa, no_sign), CKR_OK);
  // The allowed start is still active and would make the next C_VerifyInit answer
  // CKR_OPERATION_ACTIVE before the key's flag is looked at.
  EndOperation(FindSession(session_), OpKind::kVerify);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &ec, no_verify), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(vp11::C_SignInit(session_, &ec, no_verify), CKR_OK);
}

// A signature start reuses the key copy of the last one on its session only
// for the same object: alternating keys, each signature is its own key's.
TEST_F(SignVerifyTest, KeptKeyCopyServesOnlyItsOwnObject) {
  // A second key of the same curve: a copy wrongly reused would still give a well-formed signature
  // of 64 bytes, and only the check against the right public key tells the two apart.
  const CK_OBJECT_HANDLE ec2 = MakeKey("p11c_ec2", ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  const Bytes digest(32, 0x3C);
  // A SHA-256 DigestInfo of that digest, which CKM_RSA_PKCS signs as it is.
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The fill value repeats the bytes of digest, so 19 + 32 = 51 bytes result without a separate
  // copy.
  info.resize(info.size() + digest.size(), 0x3C);
  struct Step {
    CK_OBJECT_HANDLE key;
    const char* name;
  };
  // The order covers the same key twice, a change to another key of the same curve, a change to
  // RSA, and returns to keys used before.
  for (const Step& step : {Step{ec_, "p11c_ec"}, Step{ec_, "p11c_ec"}, Step{ec2, "p11c_ec2"}, Step{rsa_, "p11c_rsa"},
                           Step{ec_, "p11c_ec"}, Step{ec2, "p11c_ec2"}}) {
    SCOPED_TRACE(step.name);
    if (step.key == rsa_) {
      const Bytes sig = Sign({CKM_RSA_PKCS, nullptr, 0}, rsa_, info);
      EXPECT_TRUE(OpenSslVerify(step.name, nullptr, RSA_PKCS1_PADDING, info, sig));
    } else {
      const Bytes sig = Sign({CKM_ECDSA, nullptr, 0}, step.key, digest);
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_TRUE(OpenSslVerify(step.name, nullptr, 0, digest, RawToDer(sig)));
    }
  }
}

// The usage flags a start checks follow the object's metadata when it
// changes between two starts.
TEST_F(SignVerifyTest, UsageChangeIsSeenByTheNextStart) {
  CK_MECHANISM ec{CKM_ECDSA, nullptr, 0};
  const Bytes digest(32, 0x11);
  // A successful signature first, so that anything kept from this start is in place when the
  // attribute changes.
  EXPECT_EQ(Sign(ec, ec_, digest).size(), 64u);
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE off{CKA_SIGN, &no, 1}, on{CKA_SIGN, &yes, 1};
  ASSERT_EQ(vp11::C_SetAttributeValue(session_, ec_, &off, 1), CKR_OK);
  // The same handle on the same session is now refused, so the flag has to be taken from the
  // changed object and not from the earlier start.
  EXPECT_EQ(vp11::C_SignInit(session_, &ec, ec_), CKR_KEY_FUNCTION_NOT_PERMITTED);
  ASSERT_EQ(vp11::C_SetAttributeValue(session_, ec_, &on, 1), CKR_OK);
  // Allowing it again must work too, so a refusal is not kept either.
  EXPECT_EQ(Sign(ec, ec_, digest).size(), 64u);
}

}  // namespace
}  // namespace vp11
