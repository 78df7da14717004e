// SPDX-License-Identifier: Apache-2.0
// PIX message signing through the simulated HSM: XML envelopes signed and
// checked (request fields and option bits, a changed body refused), and
// JWS made by the HSM checked with python3-jwt and by the HSM against a
// chain, with size queries and malformed replies.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "openssl_cli.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "test_cert_builder.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;
using vq_test::Hex;

// End-to-end tests that drive the exported PIX functions against a simulated HSM. The fixture
// starts one simulator for the suite and, before each test, clears the simulator's request logs
// and stores a key and a certificate. Helpers sign and check through the public API, and Last
// fetches what the simulator recorded, so a test can assert both the result and the request behind
// it. Script replaces a reply with chosen bytes to exercise the parsing of malformed or unusual
// answers.
constexpr int kRsa2048 = 6;
constexpr int kObjX509 = 13;
const std::string kEnvelope =
    "<?xml version=\"1.0\"?><Envelope xmlns=\"urn:pix\"><AppHdr><Fr>1</Fr></AppHdr>"
    "<Document><v>payload</v></Document></Envelope>";
const std::string kHeader = "{\"alg\":\"RS256\",\"typ\":\"JWT\"}";
const std::string kPayload = "{\"sub\":\"pix\",\"amount\":\"10.00\"}";

// Uses the two-pass form of OpenSSL's i2d functions: a null output returns the length, the second
// call writes the bytes. That call advances the pointer it is given, so it gets the copy p and not
// the vector's own pointer.
std::vector<BYTE> Der(int (*fn)(const EVP_PKEY*, unsigned char**), EVP_PKEY* key) {
  const int len = fn(key, nullptr);
  std::vector<BYTE> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  fn(key, &p);
  return out;
}

// Owns the objects the tests refer to by name: key \"pk\", certificate \"pc\" and chain
// \"pchain\".
class PixSignE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // Clearing both logs first matters: Last takes the newest entry, and one test asserts that the
  // pixsign log is empty. The base SetUp has to run before anything here.
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "xmlsig"}, {"op", "clear"}});
    Control({{"cmd", "pixsign"}, {"op", "clear"}});
    std::vector<BYTE> key = Der(i2d_PublicKey, vq_test::TestRsaKey());
    const std::vector<BYTE> priv = Der(i2d_PrivateKey, vq_test::TestRsaKey());
    // The RSA key object is the public key's DER followed directly by the private key's DER.
    key.insert(key.end(), priv.begin(), priv.end());
    vq_test::CertSpec spec;
    spec.subject = {{"CN", "pix signer"}};
    const std::vector<uint8_t> cert = vq_test::MakeCert(spec, vq_test::TestRsaKey());
    Put("pk", kRsa2048, Hex(key.data(), key.size()));
    Put("pc", kObjX509, Hex(cert.data(), cert.size()));
    // The signer's certificate is also stored as the chain, so signatures made with \"pk\" are
    // checked against the same public key.
    Put("pchain", kObjX509, Hex(cert.data(), cert.size()));
  }
  static void Put(const std::string& name, int alg, const std::string& hex) {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name}, {"alg", alg},
                         {"data_hex", hex}})
                    .value("ok", false));
  }
  // Returns the newest logged request with this code. The call under test must already have sent
  // one, because back() needs a non-empty array.
  static json Last(const char* cmd, DWORD code) {
    return Control({{"cmd", cmd}, {"op", "log"}, {"code", code}})["requests"].back();
  }
  std::string Sign(DWORD flags) {
    BYTE* out = nullptr;
    DWORD len = 0;
    EXPECT_THAT(DPIXSign(session_, "pk", "pc", flags, static_cast<DWORD>(kEnvelope.size()),
                         reinterpret_cast<BYTE*>(const_cast<char*>(kEnvelope.data())), &len, &out),
                IsCode(D_SUCCESS));
    std::string s(reinterpret_cast<char*>(out), len);
    // The signed document is allocated by the library and belongs to the caller, so it is copied
    // into the string before DFree.
    DFree(out);
    return s;
  }
  // Takes the document by value because the exported function wants a non-const pointer; the copy
  // also keeps the caller's string untouched.
  int Verify(std::string doc, const char* chain = "pchain") {
    return DPIXVerify(session_, chain, nullptr, 0, static_cast<DWORD>(doc.size()), reinterpret_cast<BYTE*>(doc.data()));
  }
  std::string Jws() {
    std::vector<BYTE> jws(PIX_JWS_MAX_LEN);
    // On entry len is the buffer's capacity, on return the length of the JWS.
    DWORD len = static_cast<DWORD>(jws.size());
    EXPECT_THAT(DPIXJWSSign(session_, "pk", 0, static_cast<DWORD>(kHeader.size()),
                            reinterpret_cast<BYTE*>(const_cast<char*>(kHeader.data())),
                            static_cast<DWORD>(kPayload.size()),
                            reinterpret_cast<BYTE*>(const_cast<char*>(kPayload.data())), &len, jws.data()),
                IsCode(D_SUCCESS));
    return std::string(reinterpret_cast<char*>(jws.data()), len);
  }
  // Gives both output buffers the same capacity, so a small cap provokes the D_MORE_DATA case.
  int Check(std::string jws, std::string* header, std::string* payload, DWORD cap = PIX_JWS_MAX_LEN) {
    std::vector<BYTE> h(cap), p(cap);
    DWORD hl = cap, pl = cap;
    const int rv = DPIXJWSCheck(session_, "pchain", nullptr, static_cast<DWORD>(jws.size()),
                                reinterpret_cast<BYTE*>(jws.data()), 0, &hl, h.data(), &pl, p.data());
    // After D_MORE_DATA the lengths are those needed, which can exceed cap; the min keeps assign
    // inside the buffers.
    header->assign(reinterpret_cast<char*>(h.data()), std::min<DWORD>(hl, cap));
    payload->assign(reinterpret_cast<char*>(p.data()), std::min<DWORD>(pl, cap));
    return rv;
  }
};

TEST_F(PixSignE2E, EnvelopeSignedAndChecked) {
  const std::string signed_xml = Sign(0);
  // The logged request shows what the exported call turned into: the PIX form filters on Envelope
  // and, with flags 0, asks for no relative namespaces.
  const json req = Last("xmlsig", VQ_REQ_PIX_XML_SIGN);
  EXPECT_EQ(req["key"], "pk");
  EXPECT_EQ(req["cert"], "pc");
  EXPECT_EQ(req["hash_mode"], 37);
  EXPECT_EQ(req["filter"], "|Envelope|");
  EXPECT_EQ(req["fqn"], true);
  EXPECT_EQ(req["no_one_liner"], true);
  EXPECT_EQ(req["no_relative_namespace"], true);
  EXPECT_THAT(Verify(signed_xml), IsCode(D_SUCCESS));
  EXPECT_EQ(Last("xmlsig", VQ_REQ_PIX_XML_VERIFY)["filter"], "|Envelope|");
  std::string changed = signed_xml;
  // The replacement has the same seven characters in length, so only the signed content differs,
  // not the document's size.
  changed.replace(changed.find("payload"), 7, "paylead");
  EXPECT_THAT(Verify(changed), IsCode(D_ERR_VERIFY_XML_FAILED));
  EXPECT_THAT(Verify(signed_xml, nullptr), IsCode(D_INVALID_PARAM));

  // Bit 0 is kPixSignKeepRelativeNs, so flags 1 turns no_relative_namespace off. Flags 2 leaves
  // bit 0 clear and gives the same result as flags 0.
  Sign(1);
  EXPECT_EQ(Last("xmlsig", VQ_REQ_PIX_XML_SIGN)["no_relative_namespace"], false);
  Sign(2);
  EXPECT_EQ(Last("xmlsig", VQ_REQ_PIX_XML_SIGN)["no_relative_namespace"], true);
}

TEST_F(PixSignE2E, DictEnvelope) {
  BYTE* out = nullptr;
  DWORD len = 0;
  // Flags 1 is passed on purpose of no effect here: DPIXDictSign does not forward it, and the
  // request values below belong to the DICT form itself.
  ASSERT_THAT(DPIXDictSign(session_, "pk", "pc", 1, static_cast<DWORD>(kEnvelope.size()),
                           reinterpret_cast<BYTE*>(const_cast<char*>(kEnvelope.data())), &len, &out),
              IsCode(D_SUCCESS));
  std::string signed_xml(reinterpret_cast<char*>(out), len);
  DFree(out);
  const json req = Last("xmlsig", VQ_REQ_PIX_XML_SIGN2);
  EXPECT_EQ(req["filter"], "");
  EXPECT_EQ(req["hash_mode"], 37);
  EXPECT_EQ(req["no_relative_namespace"], false);
  EXPECT_THAT(DPIXDictVerify(session_, "pchain", nullptr, 0, len, reinterpret_cast<BYTE*>(signed_xml.data())),
              IsCode(D_SUCCESS));
  // Overwrites one byte, turning \"payload\" into \"qayload\", so len still describes the
  // document.
  signed_xml[signed_xml.find("payload")] = 'q';
  EXPECT_THAT(DPIXDictVerify(session_, "pchain", nullptr, 0, len, reinterpret_cast<BYTE*>(signed_xml.data())),
              IsCode(D_ERR_VERIFY_XML_FAILED));
}

TEST_F(PixSignE2E, JwsVerifiesWithPyJwtAndTheHsm) {
  const std::string jws = Jws();
  const json req = Last("pixsign", 90003);
  EXPECT_EQ(req["key"], "pk");
  // The header travels as its raw 27 bytes; in base64url it would be 36 characters.
  EXPECT_EQ(req["header_len"], kHeader.size());

  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Write("jws.txt", std::vector<uint8_t>(jws.begin(), jws.end())));
  // i2d_PUBKEY writes the SubjectPublicKeyInfo form that openssl pkey -pubin reads, unlike the
  // bare i2d_PublicKey form stored in SetUp.
  ASSERT_TRUE(cli.Write("pub.der", Der(i2d_PUBKEY, vq_test::TestRsaKey())));
  ASSERT_TRUE(cli.Run("pkey -pubin -inform DER -in pub.der -out pub.pem"));
  // PyJWT checks the signature with the exported public key alone, so a mistake shared by the
  // simulator's signing and checking would still show up.
  ASSERT_TRUE(cli.Shell("/usr/bin/python3 -c \"import jwt,sys; "
                        "p=jwt.PyJWS().decode(open('jws.txt').read(), open('pub.pem').read(), algorithms=['RS256']); "
                        "sys.stdout.write(p.decode())\" > out.txt"));
  EXPECT_EQ(cli.ReadText("out.txt"), kPayload);

  std::string header, payload;
  EXPECT_THAT(Check(jws, &header, &payload), IsCode(D_SUCCESS));
  EXPECT_EQ(header, kHeader);
  EXPECT_EQ(payload, kPayload);

  // A changed signature: the verdict comes back with header and payload.
  std::string bad = jws;
  // The fifth character from the end lies inside the signature and clear of the last one, whose
  // low bits may be unused in base64url. Choosing between A and B guarantees a real change.
  bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_THAT(Check(bad, &header, &payload), IsCode(5029));
  EXPECT_EQ(payload, kPayload);

  // Too small a header buffer: both needed lengths, nothing copied.
  EXPECT_THAT(Check(jws, &header, &payload, 3), IsCode(D_MORE_DATA));
}

TEST_F(PixSignE2E, JwsSizeQueriesAndRefusals) {
  DWORD len = 0;
  // A null output buffer makes this a size query, answered with the fixed capacity even without a
  // session or usable header and payload.
  EXPECT_THAT(DPIXJWSSign(nullptr, "pk", 0, 1, nullptr, 1, nullptr, &len, nullptr), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 8192u);
  DWORD hl = 0, pl = 0;
  BYTE buf[4];
  // One null output buffer is enough for a size query: the payload buffer is present, yet both
  // lengths are set to 8192.
  EXPECT_THAT(DPIXJWSCheck(nullptr, "pchain", nullptr, 0, nullptr, 0, &hl, nullptr, &pl, buf), IsCode(D_SUCCESS));
  EXPECT_EQ(hl, 8192u);
  EXPECT_EQ(pl, 8192u);
  // With buffers present the arguments are checked: a missing header length, chain id or JWS
  // length is refused in turn.
  EXPECT_THAT(DPIXJWSCheck(session_, "pchain", nullptr, 0, nullptr, 0, nullptr, buf, &pl, buf),
              IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DPIXJWSCheck(session_, nullptr, nullptr, 0, nullptr, 0, &hl, buf, &pl, buf), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DPIXJWSSign(session_, "pk", 0, 0, nullptr, 0, nullptr, nullptr, buf), IsCode(D_INVALID_PARAM));
  // Fifty characters is one way past what a key id may hold, and gives a result code of its own.
  const std::string id50(50, 'k');
  len = sizeof(buf);
  EXPECT_THAT(DPIXJWSSign(session_, id50.c_str(), 0, 0, nullptr, 0, nullptr, &len, buf), IsCode(D_INVALID_KEY_ID));
  // Neither the size queries nor the refusals above sent a request.
  EXPECT_TRUE(Control({{"cmd", "pixsign"}, {"op", "log"}})["requests"].empty());

  // A reply whose lengths run past what it carries is refused.
  Script({{"kind", "reply"}, {"for_code", 90004}, {"id", 0}, {"payload_hex", "00000000" "05000000" "05000000" "41424344"}});
  std::string header, payload;
  // The scripted words are little-endian: verdict 0, header length 5, payload length 5. That
  // announces ten bytes while only four follow.
  EXPECT_THAT(Check("a.b.c", &header, &payload), IsCode(D_INVALID_RESPONSE));
  // A header of length 0 copies nothing and says so.
  Script({{"kind", "reply"}, {"for_code", 90004}, {"id", 0}, {"payload_hex", "00000000" "00000000" "02000000" "4142"}});
  // Here the words are verdict 0, header length 0 and payload length 2, so the two bytes 41 42 are
  // all payload.
  EXPECT_THAT(Check("a.b.c", &header, &payload), IsCode(D_SUCCESS));
  EXPECT_EQ(header, "");
  EXPECT_EQ(payload, "AB");
  // An empty signature signed nothing: refused, the caller's length kept.
  Script({{"kind", "reply"}, {"for_code", 90003}, {"id", 0}, {"payload_hex", ""}});
  BYTE jws[64];
  len = sizeof(jws);
  BYTE part[2] = {'{', '}'};
  EXPECT_THAT(DPIXJWSSign(session_, "pk", 0, 2, part, 2, part, &len, jws), IsCode(D_INVALID_RESPONSE));
  // Still 64, the capacity set before the call.
  EXPECT_EQ(len, sizeof(jws));
  EXPECT_FALSE(Jws().empty());  // the session stayed in step
}

}  // namespace
