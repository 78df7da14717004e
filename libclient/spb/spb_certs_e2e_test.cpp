// SPDX-License-Identifier: Apache-2.0
// SPB keys, certificates and maps through the simulated HSM, checked with
// the openssl command line: key and certificate request, certificate import
// (default and CIP forms), maps and activation, PKCS#12 in and out.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "openssl_cli.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02X", md[i]);
    hex += b;
  }
  return hex;
}

struct LibBuf {
  BYTE* p = nullptr;
  DWORD len = 0;
  ~LibBuf() { DFree(p); }
  Bytes Get() const { return Bytes(p, p + len); }
};

class SpbCertsE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "spb"}, {"op", "clear"}});
    ASSERT_TRUE(cli_.ok());
  }

  json Log(int code) { return Control({{"cmd", "spb"}, {"op", "log"}, {"code", code}})["requests"]; }
  json Object(const std::string& name) {
    const json listed = Control({{"cmd", "keys"}, {"op", "list"}});
    for (const auto& o : listed["objects"])
      if (o["name"] == name) return o;
    return json();
  }

  OpensslCli cli_;
};

TEST_F(SpbCertsE2E, KeyRequestCertificateAndActivation) {
  char key_name[SPB_OBJ_NAME_LEN] = {};
  EXPECT_THAT(DSPBGenerateKey(session_, "0A@1F", key_name, 1, 0), IsCode(D_INVALID_PARAM));
  ASSERT_THAT(DSPBGenerateKey(session_, "part0001@abc", key_name, 1, 0), IsCode(D_SUCCESS));
  ASSERT_EQ(std::string(key_name).rfind("k_PART0001_ABC_", 0), 0u) << key_name;
  const json key = Object(key_name);
  EXPECT_EQ(key["alg"], ALG_RSA_2048);
  EXPECT_EQ(key["attrs"], 0x1001);

  LibBuf csr;
  ASSERT_THAT(DSPBGenerateCSR(session_, key_name, 0, "/CN=PART0001/OU=ISPB-PART0001/O=Velkor Test", CERT_OUT_PEM,
                              &csr.len, &csr.p, 0),
              IsCode(D_SUCCESS));
  ASSERT_TRUE(cli_.Write("csr.pem", csr.Get()));
  ASSERT_TRUE(cli_.Run("req -verify -noout -in csr.pem"));
  ASSERT_TRUE(cli_.Run("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=SpbTestCA -days 2"));
  ASSERT_TRUE(cli_.Run("x509 -req -in csr.pem -CA ca.pem -CAkey ca.key -set_serial 0x1F2E -days 2 -out c.pem"));
  ASSERT_TRUE(cli_.Run("x509 -in c.pem -outform DER -out c.der"));
  Bytes pem = cli_.Read("c.pem");
  const Bytes der = cli_.Read("c.der");

  ASSERT_THAT(DSPBImportCertificate(session_, 0, nullptr, pem.data(), static_cast<DWORD>(pem.size()), "ABC", 0x20000000),
              IsCode(D_SUCCESS));
  ASSERT_EQ(Log(40005).size(), 1u);
  EXPECT_EQ(Log(40005)[0]["domain"], "ABC");

  // The certificate map is named by MD5 over CA and serial number.
  const std::string sn = std::string(28, '0') + "1F2E";
  const std::string map = Md5Hex("17" + sn);
  EXPECT_EQ(Object(map)["alg"], ALG_OBJ_EXT_MAP_2_OBJ);
  EXT_MAP_2_OBJ_INFO info;
  ASSERT_THAT(DSPBMapInfo(session_, "17@1f2e", &info, 0), IsCode(D_SUCCESS));
  EXPECT_STREQ(info.szObjId1, key_name);
  EXPECT_EQ(std::string(info.szObjId2).rfind("c_PART0001_ABC_", 0), 0u) << info.szObjId2;

  LibBuf cert;
  ASSERT_THAT(DSPBGetCertificate(session_, "17@1F2E", &cert.p, &cert.len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(cert.Get(), der);

  // Not active yet; activation writes "PART0001@ABC" with the default
  // request whatever bit 30 said (the certificate is not of the CIP form).
  LibBuf none;
  EXPECT_THAT(DSPBGetCertificate(session_, "PART0001@ABC", &none.p, &none.len, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  ASSERT_THAT(DSPBActivateCertificate(session_, "17@1F2E", "ABC", 0x40000000), IsCode(D_SUCCESS));
  ASSERT_EQ(Log(40003).size(), 1u);
  EXPECT_EQ(Log(40003)[0]["map"], "PART0001@ABC");
  EXPECT_EQ(Log(40003)[0]["key"], key_name);
  LibBuf active;
  ASSERT_THAT(DSPBGetCertificate(session_, "PART0001@ABC", &active.p, &active.len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(active.Get(), der);
  EXPECT_THAT(DSPBActivateCertificate(session_, "PART0001", nullptr, 0), IsCode(D_INVALID_PARAM));

  EXPECT_THAT(DSPBDeactivateCertificate(session_, "0A@1F", 0), IsCode(D_INVALID_PARAM));
  ASSERT_THAT(DSPBDeactivateCertificate(session_, "part0001@abc", 0), IsCode(D_SUCCESS));
  EXPECT_TRUE(Object("PART0001_ABC").is_null());
  EXPECT_FALSE(Object(map).is_null());
  EXPECT_THAT(DSPBMapInfo(session_, "PART0001@ABC", &info, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
}

TEST_F(SpbCertsE2E, CipCertificateThroughPkcs12) {
  ASSERT_TRUE(cli_.Run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=Participant/OU=12345678"
                       " -set_serial 0x77 -days 2"));
  ASSERT_TRUE(cli_.Run("x509 -in c.pem -outform DER -out c.der"));
  ASSERT_TRUE(cli_.Run("pkcs12 -export -inkey k.pem -in c.pem -passout pass:Spb-Pass-01 -out in.p12"));
  const Bytes der = cli_.Read("c.der");

  ASSERT_THAT(DSPBImportPKCS12(session_, 1, nullptr, cli_.Path("in.p12").c_str(), "Spb-Pass-01", nullptr, 1),
              IsCode(D_SUCCESS));
  ASSERT_EQ(Log(40009).size(), 1u);
  EXPECT_EQ(Log(40009)[0]["activate"], 1);
  EXT_MAP_2_OBJ_INFO info;
  ASSERT_THAT(DSPBMapInfo(session_, "17@77", &info, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(info.szObjId1).rfind("k_12345678__", 0), 0u) << info.szObjId1;
  EXPECT_EQ(Object(info.szObjId1)["attrs"], 0x1001);

  ASSERT_THAT(DSPBActivateCertificate(session_, "17@77", nullptr, 0), IsCode(D_SUCCESS));
  ASSERT_EQ(Log(40008).size(), 1u);
  EXPECT_EQ(Log(40008)[0]["map"], "12345678");
  LibBuf cert;
  ASSERT_THAT(DSPBGetCertificate(session_, "12345678", &cert.p, &cert.len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(cert.Get(), der);

  LibBuf p12;
  ASSERT_THAT(DSPBExportPKCS12(session_, "Spb-Pass-02", "12345678", nullptr, &p12.p, &p12.len, 0), IsCode(D_SUCCESS));
  ASSERT_TRUE(cli_.Write("out.p12", p12.Get()));
  ASSERT_TRUE(cli_.Run("pkcs12 -in out.p12 -passin pass:Spb-Pass-02 -nokeys -clcerts -out back.pem"));
  ASSERT_TRUE(cli_.Run("x509 -in back.pem -outform DER -out back.der"));
  EXPECT_EQ(cli_.Read("back.der"), der);
  ASSERT_TRUE(cli_.Run("pkcs12 -in out.p12 -passin pass:Spb-Pass-02 -nocerts -nodes -out key.pem"));
  ASSERT_TRUE(cli_.Run("pkey -in key.pem -pubout -out pub1.pem"));
  ASSERT_TRUE(cli_.Run("pkey -in k.pem -pubout -out pub2.pem"));
  EXPECT_EQ(cli_.Read("pub1.pem"), cli_.Read("pub2.pem"));
  EXPECT_FALSE(cli_.Run("pkcs12 -in out.p12 -passin pass:wrong-pass -nokeys -out x.pem"));
}

// The certificate refused after the key was imported: the key is removed
// again (its name carries the time, so a retry would leave another one);
// a refused removal or a refused read of its public half answers
// D_KEY_DEL_ERROR (the key may still be there), a lost one the connection's
// error. While the refusal is held, another program may take the key away
// or put its own object under the name: that object is not the import's
// and stays; another RSA key answers the certificate's refusal (nothing of
// the file is on the HSM), an object without a public half D_KEY_DEL_ERROR
// (the HSM's "invalid key" does not tell it from the import's own key).
enum class Swap { kNone, kGone, kOtherRsa, kAes };

struct RefusedCertRow {
  const char* name;
  json removal;  // the HSM's answer to the public-key read or the removal; null: as it comes
  int code;
  bool key_left;  // an object under the key's name afterwards
  Swap swap = Swap::kNone;
};

class SpbPkcs12RefusedCert : public SpbCertsE2E, public ::testing::WithParamInterface<RefusedCertRow> {};

TEST_P(SpbPkcs12RefusedCert, TakesItsKeyBack) {
  const RefusedCertRow& row = GetParam();
  ASSERT_TRUE(cli_.Run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=Participant/OU=87654321"
                       " -set_serial 0x78 -days 2"));
  ASSERT_TRUE(cli_.Run("pkcs12 -export -inkey k.pem -in c.pem -passout pass:Spb-Pass-01 -out in.p12"));
  json actions = json::array(
      {{{"kind", "error"}, {"code", 5004}, {"read_payload", true}, {"for_code", 40009}, {"hold", "cert"}}});
  if (!row.removal.is_null()) actions.push_back(row.removal);
  Control({{"cmd", "script"}, {"actions", actions}});
  int rv = -1;
  std::thread import([&] {
    rv = DSPBImportPKCS12(session_, 1, nullptr, cli_.Path("in.p12").c_str(), "Spb-Pass-01", nullptr, 1);
  });
  const bool held = Control({{"cmd", "held"}, {"name", "cert"}, {"timeout_ms", 30000}})["held"].get<bool>();
  json key;  // the imported key, as the simulator keeps it
  {
    const json listed = Control({{"cmd", "keys"}, {"op", "list"}});
    for (const auto& o : listed["objects"])
      if (o["name"].get<std::string>().rfind("k_87654321__", 0) == 0) key = o;
  }
  json other;  // what another program left under the key's name
  if (held && !key.is_null() && row.swap != Swap::kNone) {
    Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", key["owner"]}, {"name", key["name"]}});
    if (row.swap != Swap::kGone) {
      const int alg = row.swap == Swap::kAes ? ALG_AES_256 : ALG_RSA_2048;
      other = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", key["owner"]}, {"name", key["name"]},
                       {"alg", alg}});
    }
  }
  Control({{"cmd", "release"}, {"name", "cert"}});
  import.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(key.is_null());
  EXPECT_THAT(rv, IsCode(row.code));
  const json now = Object(key["name"].get<std::string>());
  EXPECT_EQ(!now.is_null(), row.key_left) << now.dump();
  if (!other.is_null() && !now.is_null()) {
    // The survivor is the other program's object, as the simulator made it.
    EXPECT_EQ(now["public_key_der"], other["public_key_der"]);
    EXPECT_EQ(now["alg"], row.swap == Swap::kAes ? ALG_AES_256 : ALG_RSA_2048);
  }
  Control({{"cmd", "clear"}});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SpbPkcs12RefusedCert,
    ::testing::Values(RefusedCertRow{"removed", json(), 5004, false},
                      RefusedCertRow{"removal_refused",
                                     {{"kind", "error"}, {"code", 5004}, {"read_payload", true}, {"for_code", 3}},
                                     D_KEY_DEL_ERROR, true},
                      RefusedCertRow{"removal_lost", {{"kind", "close"}, {"for_code", 3}}, D_RECV_FAILED, true},
                      RefusedCertRow{"check_lost", {{"kind", "close"}, {"for_code", 9}}, D_RECV_FAILED, true},
                      // The HSM answers an object it cannot open alike whether
                      // the name is empty or the key only not opened: the key
                      // may still be there, and is not said to be gone.
                      RefusedCertRow{"check_refused",
                                     {{"kind", "error"}, {"code", 5004}, {"read_payload", true}, {"for_code", 9}},
                                     D_KEY_DEL_ERROR, true},
                      // "Invalid key", or bytes that are no public key, say
                      // nothing of what is there: the key may still be there.
                      RefusedCertRow{"check_answered_invalid_key",
                                     {{"kind", "error"}, {"code", 5009}, {"read_payload", true}, {"for_code", 9}},
                                     D_KEY_DEL_ERROR, true},
                      RefusedCertRow{"check_answered_no_public_key",
                                     {{"kind", "reply"}, {"payload_size", 270}, {"read_payload", true},
                                      {"for_code", 9}},
                                     D_KEY_DEL_ERROR, true},
                      RefusedCertRow{"key_taken_away", json(), D_KEY_DEL_ERROR, false, Swap::kGone},
                      RefusedCertRow{"other_rsa_key_under_the_name", json(), 5004, true, Swap::kOtherRsa},
                      RefusedCertRow{"aes_key_under_the_name", json(), D_KEY_DEL_ERROR, true, Swap::kAes}),
    [](const ::testing::TestParamInfo<RefusedCertRow>& info) { return std::string(info.param.name); });

TEST_F(SpbCertsE2E, MapRefusalsAndCertificateList) {
  const std::string n50(50, 'c');
  EXPECT_THAT(DSPBSetISPBMap(session_, "PART0001", nullptr, n50.c_str(), 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DSPBSetISPBMap(session_, n50.c_str(), nullptr, "cert", 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DSPBSetISPBMap(session_, "PART0001", n50.c_str(), "cert", 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_TRUE(Log(40003).empty());
  // A null key name travels as an all-zero field; the certificate must exist.
  EXPECT_THAT(DSPBSetISPBMap(session_, "PART0001", nullptr, "nocert", 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  ASSERT_EQ(Log(40003).size(), 1u);
  EXPECT_EQ(Log(40003)[0]["key_raw"], std::string(100, '0'));

  DBLOB* list = reinterpret_cast<DBLOB*>(&list);
  DWORD len = 7;
  EXPECT_THAT(DSPBGetCertificateList(session_, "ABC", 1, &list, &len, 0), IsCode(D_NOT_IMPLEMENTED));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(len, 0u);

  Bytes junk(10, 0x30);
  EXPECT_THAT(DSPBImportCertificate(session_, 0, nullptr, junk.data(), 10, nullptr, 0), IsCode(D_INVALID_PARAM));
  char key_name[SPB_OBJ_NAME_LEN];
  ASSERT_THAT(DSPBGenerateKey(session_, "PART0002", key_name, 0, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(key_name).rfind("k_PART0002__", 0), 0u) << key_name;
}

}  // namespace
