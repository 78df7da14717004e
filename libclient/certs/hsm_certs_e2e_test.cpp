// SPDX-License-Identifier: Apache-2.0
// Certificate material made with HSM keys, end to end: PKCS#10 requests
// checked by `openssl req -verify`, PKCS#7 signatures by `openssl cms
// -verify` (attached and detached, with a certificate issued by a test CA
// from such a request), and the 192-byte user certificate whose signature
// is opened with the HSM key's public half.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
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

// Owns a buffer handed out by the library.
struct LibBuf {
  // Stays null until a call hands out a buffer, which is how the refusal tests see that nothing
  // was given.
  BYTE* p = nullptr;
  DWORD len = 0;
  // The buffer comes from the library's own allocator, so it goes back through DFree and not free
  // or delete. A copied LibBuf would free the same pointer again, so keep it a local and pass the
  // addresses of its members.
  ~LibBuf() { DFree(p); }
  std::vector<BYTE> Bytes() const { return std::vector<BYTE>(p, p + len); }
};

// Fixture with two ways to the simulated HSM: session_ carries the library calls under test, while
// Control makes keys, scripts replies and reads the log of requests. A test prepares key material
// through Control, calls the library, then checks the output and often the log. The simulator is
// started once for the suite, so request counts are compared before and after a call and not as
// totals.
class HsmCertsE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // A key pair of the simulated HSM; its public key in DER.
  static std::vector<BYTE> HsmKey(const std::string& name, int alg) {
    json answer = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", options_.user}, {"name", name},
                           {"alg", alg}});
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and need a void
    // function.
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return Unhex(answer.value("public_key_der", ""));
  }
  // Stores ready bytes under a name, so that a signing call can refer to a certificate by its id.
  // A failed ASSERT leaves this helper but not the test that called it.
  static void PutObject(const std::string& name, int alg, const std::vector<BYTE>& data) {
    json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", options_.user}, {"name", name}, {"alg", alg},
                           {"data_hex", Hex(data)}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // The newest log entry for one request code. At least one such request must have been served,
  // because back() needs a non-empty array.
  static json LastServed(int code) {
    return Control({{"cmd", "certreq"}, {"op", "log"}, {"code", code}})["requests"].back();
  }
  // Sums the three certificate request codes, so an unchanged value also rules out a request sent
  // under one of the other two.
  static size_t Sent() { return Seen(VQ_REQ_P10_CSR) + Seen(VQ_REQ_P7_SIGN) + Seen(VQ_REQ_ISO9796_SIGN_CERT); }

  // A test CA and a certificate it issues for the request in req.der.
  void IssueFromRequest(const std::string& cert_name) {
    ASSERT_TRUE(cli_.Once("ca", [&] {
      return cli_.Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                      "-subj /CN=Test-CA -days 2");
    }));
    // Subject and public key are taken from req.der, so the certificate belongs to the HSM key
    // that signed the request. The caller must have written that file first.
    ASSERT_TRUE(cli_.Run("x509 -req -inform DER -in req.der -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 "
                         "-outform DER -out " + cert_name + ".der"));
    // The PEM copy serves `openssl cms -certfile`; the DER form is what the HSM stores.
    ASSERT_TRUE(cli_.Run("x509 -inform DER -in " + cert_name + ".der -out " + cert_name + ".pem"));
    PutObject(cert_name, ALG_OBJ_X509, cli_.Read(cert_name + ".der"));
  }

  OpensslCli cli_;
};

TEST_F(HsmCertsE2E, CertificateRequestsPassOpensslReqVerify) {
  const std::string long_name = options_.user + "/" + std::string(32, 'r');  // 41 characters
  // With hash 0 no selector is sent and the HSM picks the digest, which comes out as SHA-256 for
  // the RSA keys here. Selectors 1, 4 and 5 must show up as SHA-1, SHA-384 and SHA-512. The
  // Edwards curve keys name no separate digest.
  struct Case {
    const char* what;
    int alg;
    std::string name;
    DWORD out_type;
    DWORD hash;
    const char* md_text;  // as `openssl req -text` names the signature
  } cases[] = {
      {"rsa der default", ALG_RSA_2048, "csr_rsa", CERT_OUT_DER, 0, "sha256WithRSAEncryption"},
      {"p256 pem sha384", ALG_ECC_SECP256R1, "csr_ec", CERT_OUT_PEM, 4, "ecdsa-with-SHA384"},
      {"long name sha512", ALG_ECC_SECP384R1, long_name, CERT_OUT_DER, 5, "ecdsa-with-SHA512"},
      {"long name default", ALG_RSA_1024, long_name, CERT_OUT_PEM, 0, "sha256WithRSAEncryption"},
      {"ed25519", ALG_ECX_ED25519, "csr_ed", CERT_OUT_PEM, 0, "ED25519"},
      {"ed448", ALG_ECX_ED448, "csr_ed448", CERT_OUT_DER, 0, "ED448"},
      {"brainpool p512r1 sha1", ALG_ECC_BRAINPOOL_P512R1, "csr_bp", CERT_OUT_DER, 1, "ecdsa-with-SHA1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The simulator stores the name without its owner prefix. For a name with no slash, find gives
    // npos and npos + 1 wraps to 0, so the whole name is kept; the 41-character name becomes its
    // last 32.
    const std::string stored = c.name.substr(c.name.find('/') + 1);
    const std::vector<BYTE> pub = HsmKey(stored, c.alg);
    LibBuf csr;
    ASSERT_THAT(DGeneratePKCS10CSR(session_, c.name.c_str(), 0, "/CN=hsm-made/O=Velkor Test/C=BR", c.out_type,
                                   &csr.len, &csr.p, c.hash),
                IsCode(D_SUCCESS));
    const std::string form = c.out_type == CERT_OUT_PEM ? "PEM" : "DER";
    if (c.out_type == CERT_OUT_PEM) {
      // The PEM header is exactly 35 characters long. The buffer is not treated as a terminated
      // string, hence the explicit length.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(csr.p), 35), "-----BEGIN CERTIFICATE REQUEST-----");
    }
    ASSERT_TRUE(cli_.Write("csr.bin", csr.Bytes()));
    ASSERT_TRUE(cli_.Run("req -verify -noout -inform " + form + " -in csr.bin"));
    ASSERT_TRUE(cli_.Run("req -inform " + form + " -in csr.bin -noout -text -nameopt oneline -out text.txt"));
    const std::string text = cli_.ReadText("text.txt");
    // The oneline option fixes the spacing around the equals signs and the order of the entries,
    // so a plain text search is enough.
    EXPECT_NE(text.find("CN = hsm-made, O = Velkor Test, C = BR"), std::string::npos) << text;
    EXPECT_NE(text.find(c.md_text), std::string::npos) << text;
    ASSERT_TRUE(cli_.Run("req -inform " + form + " -in csr.bin -noout -pubkey -out pub.pem"));
    ASSERT_TRUE(cli_.Run("pkey -pubin -in pub.pem -outform DER -out pub.der"));
    // The -verify run above only shows that the request agrees with the key inside it. This
    // comparison shows that it is the key that was asked for.
    EXPECT_EQ(Hex(cli_.Read("pub.der")), Hex(pub));
    // Two cases store the same 32-character name with different algorithms, so the key store is
    // emptied before the next one.
    Control({{"cmd", "keys"}, {"op", "clear"}});
  }
}

TEST_F(HsmCertsE2E, CertificateRequestFormsAndRefusals) {
  HsmKey("csr_key", ALG_ECC_SECP256R1);
  // The user name has 8 characters, so n33 is 8 + 1 + 24 = 33, the first length that no longer
  // fits the short name field with its terminator.
  const std::string n32(32, 'a'), n33 = options_.user + "/" + std::string(24, 'b'), n50(50, 'c');
  // 2048 characters in entries the HSM takes (at most 64 characters each).
  std::string dn_2048 = "/CN=" + std::string(44, 'd');
  // 4 + 44 characters to start with and 40 entries of 4 + 46 make 48 + 2000 = 2048, the longest
  // subject accepted.
  for (int i = 0; i < 40; ++i) dn_2048 += "/OU=" + std::string(46, 'o');
  const std::string dn_2049 = dn_2048 + "o";
  // The payload length tells which form was sent. Name field 33, version 1 and subject field 2049
  // give 2083; the 50-byte name field gives 2100, and a hash selector adds one byte for 2101. A
  // selector forces the long name field even for a short name. Output type 3 is refused after the
  // exchange, so its request is still counted.
  struct Case {
    const char* what;
    std::string name;
    std::string dn;
    DWORD out_type;
    DWORD hash;
    int want;
    int form;  // payload length of the request sent, 0: nothing sent
  } cases[] = {
      {"32 characters", n32, "/CN=x", 1, 0, 5004, 2083},
      {"33 characters", n33, "/CN=x", 1, 0, 5004, 2100},
      {"50 characters", n50, "/CN=x", 1, 0, D_INVALID_KEY_ID, 0},
      {"50 characters with a hash", n50, "/CN=x", 1, 3, D_INVALID_KEY_ID, 0},
      {"short name with a hash", "csr_key", "/CN=x", 1, 3, D_SUCCESS, 2101},
      {"subject of 2048", "csr_key", dn_2048, 1, 0, D_SUCCESS, 2083},
      {"subject of 2049", "csr_key", dn_2049, 1, 0, D_INVALID_TEXT_SIZE, 0},
      {"output type 3", "csr_key", "/CN=x", 3, 0, D_INVALID_TYPE, 2083},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Seen(VQ_REQ_P10_CSR);
    LibBuf csr;
    EXPECT_THAT(DGeneratePKCS10CSR(session_, c.name.c_str(), 0, c.dn.c_str(), c.out_type, &csr.len, &csr.p, c.hash),
                IsCode(c.want));
    // Separates refusals made before sending from those that follow an answer; the result code
    // alone would not tell them apart.
    EXPECT_EQ(Seen(VQ_REQ_P10_CSR) - before, c.form ? 1u : 0u);
    if (c.form) {
      EXPECT_EQ(LastServed(VQ_REQ_P10_CSR)["form"], c.form);
    }
    if (c.want != D_SUCCESS) {
      EXPECT_EQ(csr.p, nullptr);
    }
  }
  // The last request served is the one with output type 3, which carried no hash byte; the log
  // shows that as 0.
  EXPECT_EQ(LastServed(VQ_REQ_P10_CSR)["hash"], 0);
  LibBuf csr;
  EXPECT_THAT(DGeneratePKCS10CSR(session_, "csr_key", 0, nullptr, 1, &csr.len, &csr.p, 0), IsCode(D_INVALID_PARAM));
}

TEST_F(HsmCertsE2E, Pkcs7SignaturesPassOpensslCmsVerify) {
  // A newline, a zero byte and 0xFF would expose line-end conversion or handling of the content as
  // a C string.
  const std::vector<BYTE> content{'s', 'i', 'g', 'n', ' ', 'm', 'e', '\n', 0, 1, 2, 0xFF};
  ASSERT_TRUE(cli_.Write("content.bin", content));
  for (int alg : {ALG_ECC_SECP256R1, ALG_RSA_2048}) {
    SCOPED_TRACE(alg);
    HsmKey("p7_key", alg);
    LibBuf csr;
    // The order matters: the key makes the request, the request yields the certificate, and the
    // certificate must be stored before DPKCS7Sign can name it.
    ASSERT_THAT(DGeneratePKCS10CSR(session_, "p7_key", 0, "/CN=p7-signer", CERT_OUT_DER, &csr.len, &csr.p, 0),
                IsCode(D_SUCCESS));
    ASSERT_TRUE(cli_.Write("req.der", csr.Bytes()));
    IssueFromRequest("p7_cert");
    ASSERT_TRUE(cli_.Run("x509 -in ca.pem -outform DER -out ca.der"));
    PutObject("p7_chain", ALG_OBJ_X509, cli_.Read("ca.der"));

    // The openssl arguments follow from what the signature leaves out. Detached content has to be
    // supplied with -content, and a signature without certificates needs the signer's one through
    // -certfile. The test CA is the trust anchor throughout.
    struct Case {
      const char* what;
      DWORD attrib;
      const char* chain;
      std::string verify;  // what `openssl cms -verify` is given besides the signature
    } cases[] = {
        {"attached", PKCS7_SIGN_BINARY, nullptr, "-out out.bin"},
        {"attached with chain", PKCS7_SIGN_BINARY, "p7_chain", "-out out.bin"},
        {"detached", PKCS7_SIGN_DETACHED | PKCS7_SIGN_BINARY, "", "-content content.bin -out out.bin"},
        {"detached without certificates", PKCS7_SIGN_DETACHED | PKCS7_SIGN_BINARY | PKCS7_SIGN_NO_CERTS, nullptr,
         "-content content.bin -certfile p7_cert.pem -out out.bin"},
        {"no attributes", PKCS7_SIGN_BINARY | PKCS7_SIGN_NO_ATTRIBUTES, nullptr, "-out out.bin"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      LibBuf sig;
      ASSERT_THAT(DPKCS7Sign(session_, "p7_key", "p7_cert", c.chain, c.attrib, content.data(),
                             static_cast<DWORD>(content.size()), &sig.len, &sig.p, 0),
                  IsCode(D_SUCCESS));
      ASSERT_TRUE(cli_.Write("sig.der", sig.Bytes()));
      EXPECT_TRUE(cli_.Run("cms -verify -binary -inform DER -in sig.der -CAfile ca.pem " + c.verify));
      // For an attached signature this proves that the content was embedded unchanged. For a
      // detached one openssl writes back the file it was given, so the weight lies on the verify
      // result.
      EXPECT_EQ(Hex(cli_.Read("out.bin")), Hex(content));
      const json served = LastServed(VQ_REQ_P7_SIGN);
      EXPECT_EQ(served["attrib"], c.attrib);
      // A null chain and an empty one reach the HSM alike, as an empty id.
      EXPECT_EQ(served["chain"], c.chain ? c.chain : "");
      EXPECT_EQ(served["content_len"], content.size());
    }
    // The next algorithm uses the same key, certificate and chain names again.
    Control({{"cmd", "keys"}, {"op", "clear"}});
  }
}

// A certificate request whose signature does not verify under the key it
// carries, an empty reply or other bytes: nothing is handed out.
TEST_F(HsmCertsE2E, CsrReplyThatIsNoSignedRequestIsRefused) {
  HsmKey("csr_range", ALG_RSA_2048);
  const char* dn = "/CN=range/O=Velkor Test/C=BR";
  LibBuf real;
  ASSERT_THAT(DGeneratePKCS10CSR(session_, "csr_range", 0, dn, CERT_OUT_DER, &real.len, &real.p, 0), IsCode(D_SUCCESS));
  // An RSA-2048 signature takes 256 bytes and ends the request, so it starts at real.len - 256.
  // The subtraction below needs a longer request than that.
  ASSERT_GT(real.len, 256u);
  std::vector<BYTE> flipped = real.Bytes();
  // One flipped bit leaves the DER structure whole, so the refusal has to come from signature
  // verification and not from parsing.
  flipped.back() ^= 0x01;
  // Overwrites the signature in the HSM's next request reply. The offset found in the first
  // request still holds, since key and subject are the same and the RSA signature has a fixed
  // size.
  const auto alter = [&](const char* to) {
    return json{{"kind", "alter"}, {"for_code", VQ_REQ_P10_CSR}, {"key", "csr_range"}, {"part", "value"},
                {"to", to}, {"offset", real.len - 256}};
  };
  const auto reply = [](const std::string& hex) {
    return json{{"kind", "reply"}, {"id", 0}, {"payload_hex", hex}, {"for_code", VQ_REQ_P10_CSR}};
  };
  // The cases reach different checks: the empty reply stops at the length test, the INTEGER at
  // decoding, and the others at verification. Zero lies below the modulus but does not open to a
  // padded digest.
  const struct {
    const char* what;
    json action;
  } cases[] = {{"signature = n", alter("order")},     {"signature all 0xFF", alter("max")},
               {"signature = 0", alter("zero")},      {"last signature byte changed", reply(Hex(flipped))},
               {"empty", reply("")},                  {"an INTEGER", reply("020101")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Control({{"cmd", "script"}, {"actions", json::array({c.action})}});
    LibBuf csr;
    // A marker value: the length must be written on success only, so 77 has to survive the
    // refusal.
    csr.len = 77;
    EXPECT_THAT(DGeneratePKCS10CSR(session_, "csr_range", 0, dn, CERT_OUT_DER, &csr.len, &csr.p, 0),
                IsCode(D_INVALID_RESPONSE));
    EXPECT_EQ(csr.p, nullptr);
    EXPECT_EQ(csr.len, 77u);
  }
}

// A request for a key of a kind this build's crypto library does not name
// (ML-DSA-65's identifiers put in place of RSA's, as an HSM with
// post-quantum keys answers) is taken on its form: nothing here could
// verify it, and it is the HSM's whole answer.
TEST_F(HsmCertsE2E, CsrOfAKeyKindTheLibraryDoesNotNameIsHandedOut) {
  HsmKey("csr_pq", ALG_RSA_2048);
  const char* dn = "/CN=pq/O=Velkor Test/C=BR";
  LibBuf real;
  ASSERT_THAT(DGeneratePKCS10CSR(session_, "csr_pq", 0, dn, CERT_OUT_DER, &real.len, &real.p, 0), IsCode(D_SUCCESS));
  std::string der = Hex(real.Bytes());
  // The first identifier names the public key's kind, the second the signature algorithm. Old and
  // new encodings are both 11 bytes, so the enclosing DER lengths stay right. The test relies on a
  // crypto library that has no name for the new identifier; one that has would try to verify the
  // request and refuse it.
  for (const char* oid : {"06092a864886f70d010101", "06092a864886f70d01010b"}) {  // rsaEncryption, sha256WithRSA
    const size_t at = der.find(oid);
    ASSERT_NE(at, std::string::npos) << oid;
    der.replace(at, std::strlen(oid), "0609608648016503040312");  // id-ml-dsa-65
  }
  Control({{"cmd", "script"},
           {"actions", json::array({json{{"kind", "reply"}, {"id", 0}, {"payload_hex", der},
                                         {"for_code", VQ_REQ_P10_CSR}}})}});
  LibBuf csr;
  ASSERT_THAT(DGeneratePKCS10CSR(session_, "csr_pq", 0, dn, CERT_OUT_DER, &csr.len, &csr.p, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(csr.Bytes()), der);
}

// A reply that is no whole PKCS#7 signedData is no signature: nothing is
// handed out, and the session stays in step.
TEST_F(HsmCertsE2E, Pkcs7ReplyThatIsNoSignedDataIsRefused) {
  const BYTE content[] = {1, 2, 3};
  const std::string data_only = "300b06092a864886f70d010701";  // a ContentInfo of type data, no content
  // In turn: nothing, a SEQUENCE that holds an INTEGER where the content type belongs, a
  // well-formed ContentInfo of the wrong type, and 16 bytes of 0xFF.
  for (const std::string& hex : {std::string(), std::string("3003020101"), data_only, std::string(32, 'f')}) {
    SCOPED_TRACE(hex);
    Control({{"cmd", "script"},
             {"actions", json::array({{{"kind", "reply"}, {"id", 0}, {"payload_hex", hex},
                                       {"for_code", VQ_REQ_P7_SIGN}, {"read_payload", true}}})}});
    LibBuf sig;
    sig.len = 77;
    EXPECT_THAT(DPKCS7Sign(session_, "k", "c", nullptr, 0, content, sizeof(content), &sig.len, &sig.p, 0),
                IsCode(D_INVALID_RESPONSE));
    EXPECT_EQ(sig.p, nullptr);
    EXPECT_EQ(sig.len, 77u);
  }
  // Bytes left unread from a refused reply would be taken for the answer to this request.
  BYTE rnd[8];
  EXPECT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
}

TEST_F(HsmCertsE2E, Pkcs7IdsThatDoNotFitAreRefusedBeforeSending) {
  // One character over the limit of 32; these ids have no longer form to fall back on, unlike the
  // key name of a certificate request. An empty certificate id is refused too, while the chain may
  // be null or empty.
  const std::string id33(33, 'i');
  const BYTE content[] = {1, 2, 3};
  struct Case {
    const char* key;
    const char* cert;
    const char* chain;
    int want;
  } cases[] = {
      {id33.c_str(), "c", nullptr, D_INVALID_KEY_ID},
      {"k", id33.c_str(), nullptr, D_INVALID_KEY_ID},
      {"k", "c", id33.c_str(), D_INVALID_KEY_ID},
      {"k", "", nullptr, D_INVALID_KEY_ID},
      {nullptr, "c", nullptr, D_INVALID_PARAM},
  };
  const size_t before = Sent();
  for (const auto& c : cases) {
    LibBuf sig;
    EXPECT_THAT(DPKCS7Sign(session_, c.key, c.cert, c.chain, 0, content, sizeof(content), &sig.len, &sig.p, 0),
                IsCode(c.want));
  }
  EXPECT_EQ(Sent(), before);
}

// The certifier's signature is a value below its key's modulus: the HSM's
// own passes, one at the modulus, above it, all one bits or zero is
// refused and no certificate is written.
TEST_F(HsmCertsE2E, UserCertificateSignatureOutOfTheCertifierKeyIsRefused) {
  HsmKey("cns_range", ALG_RSA_1024);
  // The user's modulus is mere data to be signed. The range check concerns the certifier key
  // cns_range, whose 1024-bit modulus gives a 128-byte signature.
  std::vector<BYTE> modulus(128, 0x5A);
  const BYTE exponent[] = {0x01, 0x00, 0x01};
  // The value one below the modulus succeeds although it replaces the real signature: the check is
  // on the range, not on what the signature opens to.
  for (const char* to : {"none", "order", "order+1", "max", "zero", "order-1"}) {
    SCOPED_TRACE(to);
    if (std::string(to) != "none") {
      Control({{"cmd", "script"},
               {"actions", json::array({{{"kind", "alter"}, {"for_code", VQ_REQ_ISO9796_SIGN_CERT},
                                         {"key", "cns_range"}, {"part", "value"}, {"to", to}}})}});
    }
    CNS_HL_CERTIFICATE cert;
    std::memset(&cert, 'C', sizeof(cert));
    DWORD len = sizeof(cert);
    const bool in_range = std::string(to) == "none" || std::string(to) == "order-1";
    EXPECT_THAT(DGenerateCNSCert(session_, "cns_range", "u1", "User One", 128, modulus.data(), 3, exponent, &len,
                                 reinterpret_cast<BYTE*>(&cert), 0),
                IsCode(in_range ? D_SUCCESS : D_INVALID_RESPONSE));
    // A written record would begin with the R of ROOT, so a C in the first byte shows that the
    // output was left alone.
    if (!in_range) {
      EXPECT_EQ(reinterpret_cast<const BYTE*>(&cert)[0], 'C');
    }
  }
  BYTE rnd[8];
  EXPECT_THAT(DGetRandom(session_, rnd, sizeof(rnd)), IsCode(D_SUCCESS));
}

TEST_F(HsmCertsE2E, UserCertificateCarriesTheHsmSignature) {
  const std::vector<BYTE> pub = HsmKey("cns_root", ALG_RSA_1024);
  std::vector<BYTE> modulus(128);
  // The factor 7 is odd, so the 128 bytes all differ (1, 8, 15 and so on, wrapping at 256) and a
  // shifted or reordered modulus would show.
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<BYTE>(i * 7 + 1);
  const BYTE exponent[] = {0x01, 0x00, 0x01};

  // A null output asks for the size: the call succeeds and reports 192. A buffer one byte short
  // gets D_MORE_DATA with the same length.
  DWORD len = 0;
  EXPECT_THAT(DGenerateCNSCert(session_, "cns_root", "u1", "User One", 128, modulus.data(), 3, exponent, &len,
                               nullptr, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 192u);
  BYTE small[191];
  len = sizeof(small);
  EXPECT_THAT(DGenerateCNSCert(session_, "cns_root", "u1", "User One", 128, modulus.data(), 3, exponent, &len, small,
                               0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 192u);

  CNS_HL_CERTIFICATE cert{};
  len = sizeof(cert);
  // Only year and month are compared, so seconds passing during the call do not matter. Both are
  // stored as std::tm holds them, years from 1900 and months from 0.
  const std::time_t before = std::time(nullptr);
  ASSERT_THAT(DGenerateCNSCert(session_, "cns_root", "u1", "User One", 128, modulus.data(), 3, exponent, &len,
                               reinterpret_cast<BYTE*>(&cert), 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 192u);
  EXPECT_STREQ(cert.certifier_id, "ROOT");
  EXPECT_EQ(cert.certifier_key_size, 128u);
  EXPECT_EQ(cert.certificate_type, 2u);
  std::tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(cert.cert_date.year, local.tm_year);
  EXPECT_EQ(cert.cert_date.month, local.tm_mon);

  // The signature opens with the key's public half into the signed block.
  const unsigned char* p = pub.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
  ASSERT_NE(key, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  BYTE block[128];
  size_t block_len = sizeof(block);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  // Without padding handling the recovered block keeps all 128 bytes, including the header and
  // trailer checked below.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, block, &block_len, cert.certificate, 128), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // The signed message is modulus, exponent, user id and user name with no separators: 128 + 3 + 2
  // + 8 = 141 bytes. The block holds 0x6A, the first 106 message bytes, a 20-byte SHA-1 of the
  // whole message and 0xBC, which is 1 + 106 + 20 + 1 = 128.
  std::vector<BYTE> message(modulus);
  message.insert(message.end(), exponent, exponent + 3);
  for (const char* s : {"u1", "User One"}) message.insert(message.end(), s, s + std::strlen(s));
  BYTE digest[SHA_DIGEST_LENGTH];
  SHA1(message.data(), message.size(), digest);
  EXPECT_EQ(block[0], 0x6A);
  EXPECT_EQ(block[127], 0xBC);
  EXPECT_EQ(Hex(block + 1, 106), Hex(message.data(), 106));
  EXPECT_EQ(Hex(block + 107, 20), Hex(digest, 20));
}

TEST_F(HsmCertsE2E, UserCertificateLimits) {
  HsmKey("cns_root", ALG_RSA_1024);
  HsmKey("big_root", ALG_RSA_2048);
  // As long as the largest length tried, so the pointer and the length passed agree even in the
  // refused cases.
  const std::vector<BYTE> modulus(513, 0x5A);
  const BYTE exponent[9] = {1, 0, 1};
  const std::string text33(33, 't');
  // Accepted moduli run from 64 to 512 bytes and exponents from 1 to 8. Lengths outside are
  // refused before sending. The 2048-bit certifier key is different: its 256-byte signature
  // exceeds the record's 128-byte field, which shows only once the HSM has been asked.
  struct Case {
    const char* what;
    const char* key;
    const char* user_id;
    WORD modulus_len;
    BYTE exponent_len;
    int want;
    bool sent;
  } cases[] = {
      {"modulus of 64", "cns_root", "u", 64, 3, D_SUCCESS, true},
      {"modulus of 512", "cns_root", "u", 512, 3, D_SUCCESS, true},
      {"exponent of 8", "cns_root", "u", 64, 8, D_SUCCESS, true},
      {"modulus of 63", "cns_root", "u", 63, 3, D_INVALID_DATA_LENGTH, false},
      {"modulus of 513", "cns_root", "u", 513, 3, D_INVALID_DATA_LENGTH, false},
      {"exponent of 0", "cns_root", "u", 64, 0, D_INVALID_DATA_LENGTH, false},
      {"exponent of 9", "cns_root", "u", 64, 9, D_INVALID_DATA_LENGTH, false},
      {"key id of 33", text33.c_str(), "u", 64, 3, D_INVALID_KEY_ID, false},
      {"user id of 33", "cns_root", text33.c_str(), 64, 3, D_INVALID_TEXT_SIZE, false},
      {"signature of 256 bytes", "big_root", "u", 64, 3, D_MORE_DATA, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Seen(VQ_REQ_ISO9796_SIGN_CERT);
    CNS_HL_CERTIFICATE cert{};
    DWORD len = sizeof(cert);
    EXPECT_THAT(DGenerateCNSCert(session_, c.key, c.user_id, "name", c.modulus_len, modulus.data(), c.exponent_len,
                                 exponent, &len, reinterpret_cast<BYTE*>(&cert), 0),
                IsCode(c.want));
    EXPECT_EQ(Seen(VQ_REQ_ISO9796_SIGN_CERT) - before, c.sent ? 1u : 0u);
  }
}

}  // namespace
