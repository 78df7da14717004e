// SPDX-License-Identifier: Apache-2.0
// Object reports printed from objects the simulated HSM holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "openssl_cli.h"
#include "sim_session_test.h"
#include "velkor.h"
#include "reports/vq_report_obj.h"

namespace {

using json = nlohmann::json;
using vq_test::IsCode;

// Stores or generates objects in a simulated HSM, prints them with PrintSpecificObjInfo and
// compares the captured text with the expected lines. The fixture starts one simulator for the
// whole suite; its control channel puts objects in place and sets the firmware version, while the
// printing goes through the session. Check values and certificates come from the openssl command
// line, so that they are worked out independently of the code under test. The blockchain test
// instead reads a record through the client API and calls its printer directly.
constexpr const char* kAesHex = "2b7e151628aed2a6abf7158809cf4f3c";

struct ReportObjPrinted {
  int rv;
  std::string out;
  std::string err;
};

// Puts objects into the simulator, captures what the report prints and builds the padded labels to
// compare with. The simulator outlives each test, so a setting changed in one test would carry
// over into the next unless it is reset.
class ObjectReportSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void TearDown() override {
    // Undoes the lower firmware version set by the AES test, which would otherwise send later
    // tests down the path for older servers.
    Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});
    SimSessionTest::TearDown();
  }
  // Stores given bytes as an object of the given type. alg is 64 bits wide so that an id with the
  // public-key bit, 0x80000000, stays positive in the JSON.
  static void Put(const char* name, int64_t alg, const std::string& hex) {
    const json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name},
                                 {"alg", alg}, {"attrs", 0}, {"data_hex", hex}});
    // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper; the
    // calling test runs on.
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // Has the simulator create the key itself, for tests that need only its type and size and not
  // known key bytes.
  static void Generate(const char* name, int alg) {
    const json answer = Control(
        {{"cmd", "keys"}, {"op", "generate"}, {"owner", "sim_user"}, {"name", name}, {"alg", alg}, {"attrs", 0}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  ReportObjPrinted Print(const char* id, const char* format = "35") {
    // Both streams are captured, since values go to stdout while the tests look for error messages
    // in stderr. Each capture has to be ended by its GetCaptured call before another can start,
    // which the return line does.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rv = PrintSpecificObjInfo(session_, id, format, 0);
    return {rv, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
  static std::string Label(const char* label, int width = 35) {
    // Mirrors the "%35s" format: "KCV: " has 5 characters and gets 30 spaces in front. The label
    // must not be longer than the width, or the unsigned subtraction wraps round.
    return std::string(static_cast<size_t>(width) - strlen(label), ' ') + label;
  }
  // The first three bytes of the AES encryption of zeros, from the openssl command line.
  static std::string OpensslKcv(const char* cipher, const char* key_hex) {
    OpensslCli cli;
    // One AES block of zeros; with -nopad the output is exactly one block as well. EXPECT is used
    // because ASSERT cannot be used in a function that returns a string.
    EXPECT_TRUE(cli.Write("zero.bin", std::vector<uint8_t>(16, 0)));
    EXPECT_TRUE(cli.Run(std::string("enc -") + cipher + " -nopad -K " + key_hex + " -in zero.bin -out kcv.bin"));
    const std::vector<uint8_t> out = cli.Read("kcv.bin");
    EXPECT_GE(out.size(), 3u);
    // The length is cut to what was read, so a failed openssl run ends in a wrong value and not in
    // a read past the vector.
    std::string hex = vq_test::Hex(out.data(), out.size() < 3 ? out.size() : 3);
    // The report prints upper-case hex, so the expected value is brought to the same case. The
    // cast keeps toupper's argument in its valid range.
    for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
  }
};

TEST_F(ObjectReportSim, RsaAndEcKeys) {
  Generate("rsa1", ALG_RSA_2048);
  Generate("ec1", ALG_ECC_SECP256R1);
  const ReportObjPrinted rsa = Print("rsa1");
  EXPECT_THAT(rsa.rv, IsCode(D_SUCCESS)) << rsa.err;
  // The exponent is 65537, hex 010001, and comparing the whole output also shows that no other
  // line is printed.
  EXPECT_EQ(rsa.out, Label("Public exponent(hex): ") + "010001\n" + Label("Key size: ") + "2048 bits\n");
  // A second width shows that the caller's format reaches the padding.
  const ReportObjPrinted ec = Print("ec1", "25");
  EXPECT_THAT(ec.rv, IsCode(D_SUCCESS)) << ec.err;
  EXPECT_EQ(ec.out, Label("Key size: ", 25) + "256 bits\n");
  const ReportObjPrinted missing = Print("nothing");
  EXPECT_NE(missing.rv, D_SUCCESS);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest of
  // the message open.
  EXPECT_EQ(missing.err.rfind("\nError accessing key. ", 0), 0u) << missing.err;
}

TEST_F(ObjectReportSim, AesCheckValuesEqualTheOpensslOnes) {
  Put("aes1", ALG_AES_128, kAesHex);
  const std::string kcv = OpensslKcv("aes-128-ecb", kAesHex);
  const ReportObjPrinted p = Print("aes1");
  EXPECT_THAT(p.rv, IsCode(D_SUCCESS)) << p.err;
  EXPECT_NE(p.out.find(Label("KCV: ") + kcv + "\n"), std::string::npos) << p.out << " expected " << kcv;
  // Only the presence of the CMAC line is checked, while the KCV is compared by value.
  EXPECT_NE(p.out.find(Label("CMAC: ")), std::string::npos) << p.out;

  // Older firmware: the check value of the open handle.
  ASSERT_TRUE(Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "5.0.31.0"}}).value("ok", false));
  const ReportObjPrinted old = Print("aes1");
  EXPECT_THAT(old.rv, IsCode(D_SUCCESS)) << old.err;
  // Full equality: the path for older servers gives the same three bytes and no CMAC line.
  EXPECT_EQ(old.out, Label("KCV: ") + kcv + "\n");
}

TEST_F(ObjectReportSim, CertificateIssuerOverLines) {
  OpensslCli cli;
  // A self-signed certificate with three name parts, enough to show the first beside the label and
  // the others indented below.
  ASSERT_TRUE(cli.Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -days 30 "
                      "-subj /C=BR/O=Velkor/CN=Root -outform DER -out c.der"));
  const std::vector<uint8_t> der = cli.Read("c.der");
  ASSERT_FALSE(der.empty());
  Put("cert1", ALG_OBJ_X509, vq_test::Hex(der.data(), der.size()));
  const ReportObjPrinted p = Print("cert1");
  EXPECT_THAT(p.rv, IsCode(D_SUCCESS)) << p.err;
  // The encoded version number of such a certificate is 2, printed as V3.
  EXPECT_NE(p.out.find(Label("Version: ") + "V3\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(Label("Signature algorithm: ")), std::string::npos);
  const std::string indent(35, ' ');
  EXPECT_NE(p.out.find(Label("Issuer: ") + "C=BR\n" + indent + "O=Velkor\n" + indent + "CN=Root\n"), std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find(Label("Public key: ") + "\n"), std::string::npos);
}

TEST_F(ObjectReportSim, MapObjects) {
  Put("aes1", ALG_AES_128, kAesHex);
  Generate("rsa1", ALG_RSA_2048);
  ASSERT_THAT(DGenerateMapObj(session_, "map1", "aes1", ALG_AES_128, "rsa1", ALG_RSA_2048), IsCode(D_SUCCESS));
  const ReportObjPrinted map = Print("map1");
  EXPECT_THAT(map.rv, IsCode(D_SUCCESS)) << map.err;
  // The old map is the one that starts with a heading line; the extended map below must print the
  // same slot lines without it.
  EXPECT_EQ(map.out, Label("OLD MAP!") + "\n" + Label("Slot1 Id: ") + "aes1\n" + Label("Slot1 Type: ") + "aes-128\n" +
                         Label("Slot2 Id: ") + "rsa1\n" + Label("Slot2 Type: ") + "rsa-2048\n");

  // The zeroed struct is stored as raw bytes, so its layout is the record format and the names are
  // null-terminated by the zeros behind them.
  EXT_MAP_2_OBJ_INFO ext{};
  ext.dwObjAlgId1 = ALG_AES_128;
  strcpy(ext.szObjId1, "aes1");
  ext.dwObjAlgId2 = ALG_RSA_2048;
  strcpy(ext.szObjId2, "rsa1");
  Put("emap1", ALG_OBJ_EXT_MAP_2_OBJ, vq_test::Hex(reinterpret_cast<const BYTE*>(&ext), sizeof(ext)));
  const ReportObjPrinted em = Print("emap1");
  EXPECT_THAT(em.rv, IsCode(D_SUCCESS)) << em.err;
  EXPECT_EQ(em.out, Label("Slot1 Id: ") + "aes1\n" + Label("Slot1 Type: ") + "aes-128\n" + Label("Slot2 Id: ") +
                        "rsa1\n" + Label("Slot2 Type: ") + "rsa-2048\n");

  PKCS11_OBJ_MAP p11{};
  strcpy(reinterpret_cast<char*>(p11.target), "rsa1");
  p11.Class = 3;
  // The first Id byte is the length, so these three bytes must print as "k1".
  p11.Id[0] = 2;
  p11.Id[1] = 'k';
  p11.Id[2] = '1';
  strcpy(reinterpret_cast<char*>(p11.Label), "signing");
  char id[] = "p11map1";
  ASSERT_THAT(DGeneratePkcs11Map(session_, id, 0, P11_BLOB, 0, reinterpret_cast<BYTE*>(&p11), sizeof(p11)),
              IsCode(D_SUCCESS));
  const ReportObjPrinted pm = Print("p11map1");
  EXPECT_THAT(pm.rv, IsCode(D_SUCCESS)) << pm.err;
  EXPECT_NE(pm.out.find(Label("Target: ") + "rsa1\n"), std::string::npos) << pm.out;
  EXPECT_NE(pm.out.find(Label("CKA_CLASS: ") + "0x3\n"), std::string::npos);
  EXPECT_NE(pm.out.find(Label("CKA_LABEL: ") + "signing\n"), std::string::npos);
  EXPECT_NE(pm.out.find(Label("CKA_ID: ") + "k1\n"), std::string::npos);
}

TEST_F(ObjectReportSim, KeptSecretAndPostQuantumKey) {
  // Level 4 is shown as "128 bits", and authentication mask 5 is 1 | 4, shown as "M of N, X.509".
  ASSERT_THAT(DSKeepNewSecret(session_, "secret1", 4, 5, 0), IsCode(D_SUCCESS));
  const ReportObjPrinted s = Print("secret1");
  EXPECT_THAT(s.rv, IsCode(D_SUCCESS)) << s.err;
  EXPECT_EQ(s.out, Label("Security level: ") + "128 bits\n" + Label("Authentication type: ") + "M of N, X.509\n");

  // One byte of data is enough, because the post-quantum lines are derived from the algorithm id
  // alone.
  Put("pq1", ALG_ML_DSA_44, "00");
  Put("pq1pub", int64_t{0x80000000} | ALG_SLH_DSA_SHAKE_192S, "00");
  const ReportObjPrinted pq = Print("pq1");
  EXPECT_THAT(pq.rv, IsCode(D_SUCCESS)) << pq.err;
  // ML-DSA has neither a hash type nor a mode, so exact equality shows that both lines are left
  // out.
  EXPECT_EQ(pq.out, Label("Algorithm: ") + "ML-DSA\n" + Label("NIST Security Category: ") + "2\n");
  const ReportObjPrinted pub = Print("pq1pub");  // the public-key bit finds the private twin's row
  EXPECT_THAT(pub.rv, IsCode(D_SUCCESS)) << pub.err;
  EXPECT_EQ(pub.out, Label("Algorithm: ") + "SLH-DSA\n" + Label("Hash Type: ") + "SHAKE-256\n" + Label("Mode: ") +
                         "Small\n" + Label("NIST Security Category: ") + "3\n");
}

TEST_F(ObjectReportSim, BlockchainKeyInformation) {
  VQ_BCHAIN_BIP32_SEED_XPRV_DATA seed{};
  seed.bVer = 0x80;
  seed.dwSeedLen = 16;
  // The bytes 00 to 0f are the seed of the first BIP-32 test vector, which makes the fingerprint
  // below a known value.
  for (BYTE i = 0; i < 16; ++i) seed.pbSeed[i] = i;
  ASSERT_THAT(DBchainCreateXPrv(session_, VQ_BCHAIN_KEY_BIP32_SEED_XPRV, 1, "m", reinterpret_cast<const BYTE*>(&seed),
                                sizeof(seed), 0),
              IsCode(D_SUCCESS));
  VQ_BCHAIN_KEY_INFO child{};
  // Index 0x80000000 is the first hardened child in BIP-32, derived from the master key "m", so
  // its depth is 1.
  ASSERT_THAT(DBchainCreateBip32Ckd(session_, 0x80, 0x80000000, 1, "m", "m0h", &child, 0), IsCode(D_SUCCESS));
  VQ_BCHAIN_KEY_INFO info{};
  DWORD len = sizeof(info);
  // The record is read back by name, so the printed data is what the simulator holds for the child
  // and not the output of the derivation call.
  ASSERT_THAT(DBchainGetKeyInfo(session_, 0, "m0h", &info, &len), IsCode(D_SUCCESS));
  testing::internal::CaptureStdout();
  PrintBchainKeyInfo(info);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("        BIP-32 Depth: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        Child Number: 80000000\n"), std::string::npos) << out;
  // The parent's fingerprint identifies the master key "m" of that test vector.
  EXPECT_NE(out.find("  Parent Fingerprint: 3442193e\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        Storage Type: "), std::string::npos);
  EXPECT_NE(out.find("                Type: "), std::string::npos);
}

}  // namespace
