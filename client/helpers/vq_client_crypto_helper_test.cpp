// SPDX-License-Identifier: Apache-2.0
// Offline digests against the standard vectors and Python's hashlib, and
// the recognition of private keys made by the openssl command line. No HSM.
#include "helpers/vq_client_crypto_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex_text.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using vq_test::Hex;

// Byte i is i * 7 mod 256: 0, 7, 14, up to 252 at index 36, then 3. As 7 is odd, 256 bytes in a
// row hold every value once. Hashlib builds its input from the same formula, so the two must
// change together.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 % 256);
  return out;
}

// Python's hashlib over the same pattern, as hex.
std::string Hashlib(const char* name, size_t n) {
  // Both arguments go into the shell command unescaped, so name must be a plain hashlib
  // constructor name such as sha1.
  const std::string command = std::string("/usr/bin/python3 -c 'import hashlib; print(hashlib.") + name +
                              "(bytes(i * 7 % 256 for i in range(" + std::to_string(n) + "))).hexdigest())'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "python3 did not start";
  // The longest line expected is SHA-512's: 128 hex digits, a newline and the terminating null,
  // 130 bytes.
  char line[256] = {};
  const bool read = fgets(line, sizeof(line), pipe) != nullptr;
  // The pipe is closed before the read is judged, so a failed read does not leak it. The error
  // texts returned here are no hex digest, so the caller's comparison fails and shows the cause.
  const int status = pclose(pipe);
  if (!read || status != 0) return "python3 failed";
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(OfflineHash, StandardVectorsAndHashlib) {
  // Sized for SHA-512. A shorter digest overwrites only the front and leaves older bytes behind
  // it, so each check passes its own digest length to Hex.
  uint8_t out[64] = {};
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(VQSha256(abc, 3, out), D_SUCCESS);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(VQMd5(abc, 0, out), D_SUCCESS);
  EXPECT_EQ(Hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(VQMd5(nullptr, 0, out), D_SUCCESS);  // no data at all: the empty message
  EXPECT_EQ(Hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(VQSha1(abc, 3, out), D_SUCCESS);
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Empty, a single byte, exactly one 64-byte block of MD5, SHA-1 and SHA-256 (the padding then
  // needs a block of its own), and many blocks with a rest: 5000 is 78 * 64 + 8. At 0 the vector's
  // data() may be null, which VQHashData accepts with a zero length.
  for (size_t n : {size_t{0}, size_t{1}, size_t{64}, size_t{5000}}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> data = Pattern(n);
    ASSERT_EQ(VQSha1(data.data(), n, out), D_SUCCESS);
    EXPECT_EQ(Hex(out, 20), Hashlib("sha1", n));
    ASSERT_EQ(VQMd5(data.data(), n, out), D_SUCCESS);
    EXPECT_EQ(Hex(out, 16), Hashlib("md5", n));
    ASSERT_EQ(VQSha256(data.data(), n, out), D_SUCCESS);
    EXPECT_EQ(Hex(out, 32), Hashlib("sha256", n));
    const struct {
      unsigned long id;
      const char* name;
      size_t len;
    } sha2[] = {{ALG_SHA2_224, "sha224", 28}, {ALG_SHA2_384, "sha384", 48}, {ALG_SHA2_512, "sha512", 64}};
    for (const auto& h : sha2) {
      ASSERT_EQ(VQHashData(h.id, data.data(), n, out), D_SUCCESS);
      EXPECT_EQ(Hex(out, h.len), Hashlib(h.name, n));
    }
  }
}

TEST(OfflineHash, FailuresWriteNothing) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // SHA3-224 to SHA3-512 (no offline form), no hash, an unknown id.
  for (unsigned long id : {8ul, 9ul, 10ul, 11ul, 0ul, 99ul}) {
    SCOPED_TRACE(id);
    // The same refusal as the library's own hash creation.
    HHASHCTX hash = nullptr;
    // VQHashData checks the digest length only after creating the hash, so an unknown id comes
    // back with the library's own code and not D_INVALID_PARAM.
    const int created = DCreateHash(nullptr, static_cast<int>(id), nullptr, OFFLINE_HASH, &hash);
    ASSERT_NE(created, D_SUCCESS);
    // A non-zero fill shows up a buffer that was cleared as well as one that got a digest.
    std::vector<uint8_t> out(64, 0xA5);
    EXPECT_EQ(VQHashData(id, abc, 3, out.data()), created);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xA5));
  }
  std::vector<uint8_t> out(64, 0xA5);
  EXPECT_EQ(VQSha256(abc, 3, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(VQSha256(nullptr, 3, out.data()), D_INVALID_PARAM);
  EXPECT_EQ(VQSha256(abc, static_cast<size_t>(-1), out.data()), D_INVALID_PARAM);  // a negative length
  // One past the largest DWORD: cast without the range check, it would become 0 and give the
  // digest of the empty message. The refusal comes before any read, so the three-byte array is
  // enough.
  EXPECT_EQ(VQSha256(abc, size_t{1} << 32, out.data()), D_INVALID_PARAM);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xA5));
}

// Keys of the openssl command line as DER: PKCS#8 (pkey) and, for RSA and
// EC, the traditional form too.
class PrivKeyDer : public ::testing::Test {
 protected:
  // The PEM file is named after name alone, so one name must stand for one set of genpkey
  // arguments. The two DER forms get different file names, p256.der and p256.trad.der, and do not
  // overwrite each other.
  std::vector<uint8_t> Make(const std::string& name, const std::string& genpkey_args, bool traditional = false) {
    // EXPECT and not ASSERT, as googletest's ASSERT macros need a function returning void.
    EXPECT_TRUE(cli_.ok());
    const std::string pem = name + ".pem";
    const std::string der = name + (traditional ? ".trad.der" : ".der");
    const bool made = cli_.Once(pem, [&] { return cli_.Run("genpkey " + genpkey_args + " -out " + pem); });
    const bool converted =
        made && cli_.Run("pkey -in " + pem + (traditional ? " -traditional" : "") + " -outform DER -out " + der);
    EXPECT_TRUE(converted) << name << ": " << cli_.ReadText("openssl.log");
    return cli_.Read(der);
  }
  static int Alg(const std::vector<uint8_t>& der) { return PrivKeyDer2AlgId(der.data(), static_cast<int>(der.size())); }

  OpensslCli cli_;
};

TEST_F(PrivKeyDer, RsaByModulusSize) {
  const std::string rsa2048 = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
  // The id follows from the modulus length in bytes: 256 * 8 = 2048.
  EXPECT_EQ(Alg(Make("rsa2048", rsa2048)), ALG_RSA_2048);
  EXPECT_EQ(Alg(Make("rsa2048", rsa2048, true)), ALG_RSA_2048);
  // No RSA id has 2000 bits, and the search ends at the RSA answer.
  EXPECT_EQ(Alg(Make("rsa2000", "-algorithm RSA -pkeyopt rsa_keygen_bits:2000")), 0);
  EXPECT_EQ(Alg(Make("rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", true)), ALG_RSA_1024);
}

TEST_F(PrivKeyDer, CurvesByName) {
  const struct {
    const char* name;
    const char* args;
    int alg;
    bool has_traditional;
  } rows[] = {
      {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", ALG_ECC_SECP256R1, true},
      {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", ALG_ECC_SECP384R1, true},
      {"k256", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", ALG_ECC_SECP256K1, true},
      {"ed25519", "-algorithm ED25519", ALG_ECX_ED25519, false},
      {"x25519", "-algorithm X25519", ALG_ECX_X25519, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Alg(Make(r.name, r.args)), r.alg);
    // The Edwards and Montgomery keys are tried as PKCS#8 only.
    if (r.has_traditional) {
      EXPECT_EQ(Alg(Make(r.name, r.args, true)), r.alg);
    }
  }
}

// The standard encodings of keys openssl 3.0 cannot make, written out here.
std::vector<uint8_t> NistPkcs8(std::vector<uint8_t> head, uint8_t family, uint8_t last,
                               std::vector<uint8_t> private_key) {
  // These 16 bytes follow the caller's head, which holds the outer tag and length. That length
  // must count them plus private_key, or the DER is malformed.
  const uint8_t middle[] = {0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86,
                            0x48, 0x01, 0x65, 0x03, 0x04, family, last};
  for (uint8_t b : middle) head.push_back(b);
  for (uint8_t b : private_key) head.push_back(b);
  return head;
}

TEST_F(PrivKeyDer, PostQuantumKeysAndNonKeys) {
  // ML-DSA-65 seed: OCTET STRING { [0] 32-byte seed }.
  std::vector<uint8_t> ml_dsa = {0x04, 0x22, 0x80, 0x20};
  ml_dsa.resize(ml_dsa.size() + 32, 0x11);
  // 0x34 is 52: the 16 middle bytes, 4 bytes of inner headers and the 32-byte seed.
  EXPECT_EQ(Alg(NistPkcs8({0x30, 0x34}, 0x03, 0x12, ml_dsa)), ALG_ML_DSA_65);
  // ML-KEM-768 seed: OCTET STRING { [0] 64-byte seed }.
  std::vector<uint8_t> ml_kem = {0x04, 0x42, 0x80, 0x40};
  ml_kem.resize(ml_kem.size() + 64, 0x22);
  EXPECT_EQ(Alg(NistPkcs8({0x30, 0x54}, 0x04, 0x02, ml_kem)), ALG_ML_KEM_768);
  // SLH-DSA-SHAKE-256f: OCTET STRING of the 128-byte key.
  std::vector<uint8_t> slh = {0x04, 0x81, 0x80};
  slh.resize(slh.size() + 128, 0x33);
  // 16 + 3 + 128 is 147, or 0x93. Lengths above 127 need DER's long form, hence the 0x81 before
  // it.
  EXPECT_EQ(Alg(NistPkcs8({0x30, 0x81, 0x93}, 0x03, 0x1f, slh)), ALG_SLH_DSA_SHAKE_256F);

  // ML-DSA-65 expanded: OCTET STRING { OCTET STRING of the 4032-byte key }.
  std::vector<uint8_t> expanded = {0x04, 0x82, 0x0f, 0xc4, 0x04, 0x82, 0x0f, 0xc0};
  expanded.resize(expanded.size() + 4032, 0x44);
  // The outer length is right, 16 + 8 + 4032 = 4056 = 0x0fd8, and family and last match the seed
  // key above. Only the form of the private key differs, so that alone must give the 0.
  EXPECT_EQ(Alg(NistPkcs8({0x30, 0x82, 0x0f, 0xd8}, 0x03, 0x12, expanded)), 0);

  // The lengths add up, 0x08 covering the eight bytes after it, but no private key follows, so
  // each recogniser in turn has to decline.
  const uint8_t ten[10] = {0x30, 0x08, 0x02, 0x01, 0x00, 0x30, 0x03, 0x06, 0x01, 0x00};
  EXPECT_EQ(PrivKeyDer2AlgId(ten, 10), 0);
  const std::vector<uint8_t> p256 = Make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  // A real key with a bad length, so the length alone causes the refusal. Cast to DWORD, -1 would
  // claim 4294967295 bytes.
  EXPECT_EQ(PrivKeyDer2AlgId(p256.data(), -1), 0);
  EXPECT_EQ(PrivKeyDer2AlgId(nullptr, 10), 0);
  // The guard at the top stops only negative lengths, so a zero length reaches the recognisers and
  // the 0 is their answer.
  EXPECT_EQ(PrivKeyDer2AlgId(p256.data(), 0), 0);
}

}  // namespace
