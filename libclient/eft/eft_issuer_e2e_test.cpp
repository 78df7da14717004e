// SPDX-License-Identifier: Apache-2.0
// Issuer material against the simulated HSM: signatures with message
// recovery opened with the issuer's public key, the ICC master key's
// envelope opened with the KEK, and certificate requests whose hash is
// computed here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "eft_reference.h"
#include "hex_text.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::EftReference;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;

const char* kEftIssuerPan = "4123456789012345";
// Sixteen bytes, the length of a two-key triple DES key. The value is known here so that the
// reference program can derive the same card key from it as the simulator does.
const char* kImk = "0123456789abcdeffedcba9876543210";
const char* kEftIssuerKek = "89e88cf7931444f334bd7547fc3f380c";
const BYTE kTrack[3] = {0x01, 0x02, 0x03}, kService[4] = {0x11, 0x12, 0x13, 0x14},
           kIssuer[4] = {0x21, 0x22, 0x23, 0x24}, kExp[4] = {0x12, 0x31, 0x20, 0x30};

// Hashes the bytes that hex spells and gives the digest as hex. A failure comes back as words that
// no hex string can equal, so the caller's EXPECT_EQ reports it.
std::string Digest(const EVP_MD* md, const std::string& hex) {
  const std::vector<BYTE> data = Unhex(hex);
  BYTE out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return "digest failed";
  return Hex(out, len);
}

// One simulator serves the whole suite, while SetUp gives each test its keys: an RSA pair whose
// public half alone is known here, and two symmetric keys put with known values. The tests call
// the library through session_ and compare its output with what EftReference and Digest work out.
class EftIssuerE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  void SetUp() override {
    SimSessionTest::SetUp();
    // The simulator makes the pair itself, so this answer is the one source of the public key that
    // Recover and the modulus check rely on.
    const json answer = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", "issuer"},
                                 {"alg", ALG_RSA_1024}, {"attrs", 0}});
    ASSERT_TRUE(answer.contains("public_key_der")) << answer.dump();
    spki_ = answer["public_key_der"].get<std::string>();
    Put("imk", ALG_3DES_112, kImk);
    Put("kek", ALG_3DES_112, kEftIssuerKek);
  }
  // An ASSERT leaves only the function it stands in, so a refused key ends Put and not SetUp.
  // googletest still skips the test body, because a fatal failure is on record by then.
  static void Put(const std::string& name, int alg, const std::string& hex) {
    const json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name},
                                 {"alg", alg}, {"attrs", 0}, {"data_hex", hex}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // Applies the public key to the signature and gives the whole block as hex, two characters a
  // byte, so a 128-byte signature yields 256 characters.
  std::string Recover(const BYTE* sig, DWORD len) { return EftReference("rsa-recover " + spki_ + " " + Hex(sig, len)); }

  std::string spki_;
};

TEST_F(EftIssuerE2E, SignedStaticDataAndIccCertificateRecoverWithTheIssuerKey) {
  const std::string sda = "5f24032512315a0841234567890123455f2801769f0702ff00";
  const std::vector<BYTE> data = Unhex(sda);
  const BYTE dac[2] = {0xDA, 0xC1};
  BYTE sig[256];
  DWORD len = 0;
  // Size first, then the signature.
  ASSERT_THAT(DSignSDA(session_, "issuer", dac, static_cast<DWORD>(data.size()), data.data(), &len, nullptr, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 128u);
  ASSERT_THAT(DSignSDA(session_, "issuer", dac, static_cast<DWORD>(data.size()), data.data(), &len, sig, 0),
              IsCode(D_SUCCESS));
  // In hex offsets the block is 10 characters of header (6a, 03, 01 and the two DAC bytes), 204 of
  // bb padding, 40 of SHA-1 from 214 and the bc trailer at 254: 5 + 102 + 20 + 1 = 128 bytes.
  const std::string block = Recover(sig, len);
  ASSERT_EQ(block.size(), 256u) << block;
  EXPECT_EQ(block.substr(0, 10), "6a0301dac1");
  EXPECT_EQ(block.substr(10, 2 * (128 - 22 - 4)), std::string(2 * (128 - 22 - 4), 'b'));
  EXPECT_EQ(block.substr(254), "bc");
  // The hash covers the 106 bytes between 6a and the hash itself, then the static data, which the
  // block does not carry.
  EXPECT_EQ(block.substr(214, 40), Digest(EVP_sha1(), block.substr(2, 212) + sda));

  const std::string dda = "ff41234567890123451231000101";
  const std::vector<BYTE> cert_data = Unhex(dda);
  // The call before left 128 in len, so it is set back to the buffer's capacity.
  len = sizeof(sig);
  ASSERT_THAT(DGenerateDDA_ICCCert(session_, 1, "issuer", kEftIssuerPan, static_cast<DWORD>(cert_data.size()),
                                   cert_data.data(), &len, sig, 0),
              IsCode(D_SUCCESS));
  const std::string cert = Recover(sig, len);
  EXPECT_EQ(cert.substr(0, 4 + dda.size()), "6a04" + dda);
  // These 14 data bytes fit inside the block, so the hash can be checked from the recovered block
  // alone.
  EXPECT_EQ(cert.substr(214, 40), Digest(EVP_sha1(), cert.substr(2, 212)));
  EXPECT_EQ(cert.substr(254), "bc");
  // A short buffer: 1005 and the length.
  len = 100;
  EXPECT_THAT(DGenerateDDA_ICCCert(session_, 1, "issuer", kEftIssuerPan, static_cast<DWORD>(cert_data.size()),
                                   cert_data.data(), &len, sig, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 128u);
}

TEST_F(EftIssuerE2E, IccMasterKeyInItsEnvelope) {
  const BYTE seq[2] = {0x00, 0x01};
  BYTE env[64];
  DWORD len = sizeof(env);
  ASSERT_THAT(DGenerateICCMK(session_, 1, "imk", "kek", kEftIssuerPan, seq, &len, env, 0), IsCode(D_SUCCESS));
  // 16 bytes of card key under the KEK, then 3 bytes of check value.
  ASSERT_EQ(len, 19u);
  // The PAN and the sequence number 0001 must match what the call was given, since the card key is
  // derived from both.
  const std::string card = EftReference(std::string("card-key ") + kImk + " " + kEftIssuerPan + " 0001");
  EXPECT_EQ(EftReference(std::string("ecb-decrypt ") + kEftIssuerKek + " " + Hex(env, 16)), card);
  BYTE kcv[3];
  DWORD kcv_len = sizeof(kcv);
  ASSERT_THAT(DEFTGenKCVOffline(1, ALG_3DES_112, Unhex(card).data(), 16, kcv, &kcv_len, 0), IsCode(D_SUCCESS));
  // The check value belongs to the card key in clear, not to its encrypted form.
  EXPECT_EQ(Hex(env + 16, 3), Hex(kcv, 3));
}

TEST_F(EftIssuerE2E, CertificateRequestsInFourLayouts) {
  // split tells where the hash ends up: in the caller's buffer when true, still at the end of the
  // request when false.
  const struct {
    BYTE op;
    const EVP_MD* md;
    size_t hash_len;
    bool split;
  } rows[] = {{1, EVP_sha1(), 20, true}, {2, EVP_sha224(), 28, true}, {3, EVP_sha1(), 20, false},
              {4, EVP_sha1(), 20, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.op);
    DBLOB csr{};
    BYTE hash[28];
    // The filler shows later whether the call wrote to hash at all.
    std::memset(hash, 'Z', sizeof(hash));
    ASSERT_THAT(DGenerateEMV_CSREx(session_, r.op, "issuer", kTrack, kService, kIssuer, kExp, &csr, hash, 0),
                IsCode(D_SUCCESS));
    std::string request = Hex(csr.pvData, csr.dwDataLen);
    DFree(csr.pvData);
    std::string appended;
    if (r.split) {
      appended = Hex(hash, r.hash_len);
    } else {
      EXPECT_EQ(hash[0], 'Z');
      // Two hex characters a byte, so a 20-byte hash is the last 40 characters; what is left is
      // the hashed part.
      appended = request.substr(request.size() - 2 * r.hash_len);
      request.resize(request.size() - 2 * r.hash_len);
    }
    EXPECT_EQ(appended, Digest(r.md, request));
    // The scheme's fields come first; the issuer's modulus is inside.
    const std::string modulus = spki_.substr(spki_.size() - 2 * (128 + 5), 2 * 128);
    // The public key's DER ends with the 128-byte modulus and the 5-byte exponent INTEGER, so the
    // modulus starts 133 bytes from the end.
    EXPECT_NE(request.find(modulus), std::string::npos);
    EXPECT_EQ(request.substr(0, 2), Hex(&r.op, 1));
  }
  // The plain call with the caller's buffer.
  BYTE buf[512];
  DWORD len = sizeof(buf);
  ASSERT_THAT(DGenerateEMV_CSR(session_, 3, "issuer", kTrack, nullptr, kIssuer, kExp, &len, buf, 0),
              IsCode(D_SUCCESS));
  // 1 + 4 + 3 + 4 = 12 bytes. This layout has no service id, which is why the call may pass null
  // for it.
  EXPECT_EQ(Hex(buf, 12), "03" + Hex(kIssuer, 4) + Hex(kTrack, 3) + Hex(kExp, 4));

  // The HSM's second request longer than its first: 1005, nothing handed out.
  Control({{"cmd", "eft"}, {"op", "csr_extra"}, {"extra", {0, 5}}});
  DBLOB csr{nullptr, 0};
  BYTE hash[20];
  std::memset(hash, 'Z', sizeof(hash));
  EXPECT_THAT(DGenerateEMV_CSREx(session_, 1, "issuer", kTrack, kService, kIssuer, kExp, &csr, hash, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(csr.pvData, nullptr);
  EXPECT_EQ(hash[0], 'Z');
  // A shorter second one is the one kept.
  Control({{"cmd", "eft"}, {"op", "csr_extra"}, {"extra", {5, 0}}});
  ASSERT_THAT(DGenerateEMV_CSREx(session_, 1, "issuer", kTrack, kService, kIssuer, kExp, &csr, hash, 0),
              IsCode(D_SUCCESS));
  // The hash matches only if it was cut from the end of the second, shorter reply and not at the
  // length the first one gave.
  EXPECT_EQ(Hex(hash, 20), Digest(EVP_sha1(), Hex(csr.pvData, csr.dwDataLen)));
  DFree(csr.pvData);
  // A key that is no RSA key is the HSM's to refuse.
  EXPECT_THAT(DGenerateEMV_CSREx(session_, 3, "imk", kTrack, nullptr, kIssuer, kExp, &csr, nullptr, 0),
              IsCode(D_ERR_INVALID_KEY));
}

}  // namespace
