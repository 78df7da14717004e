// SPDX-License-Identifier: Apache-2.0
// XML signatures against an XML-DSig implementation nobody here wrote:
// documents signed through the library (and the simulated HSM) must verify
// with `xmlsec1 --verify`, and documents signed by `xmlsec1 --sign` must
// verify through the library. The key and certificate come from the openssl
// command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_text.h"
#include "openssl_cli.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::IsCode;

constexpr int kXmlSignInteropRsa2048 = 6;
constexpr int kXmlSignInteropObjX509 = 13;

// Namespaces declared on the root and used (or not) further down, an
// inherited xml:lang, a comment, an escaped character and whitespace between
// elements: the places where canonical forms part ways.
const std::string kNfe =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" xmlns:x=\"urn:extra\" xmlns:u=\"urn:unused\" "
    "xml:lang=\"pt-BR\">\n"
    "  <infNFe Id=\"NFe35\" versao=\"4.00\"><ide><cUF>35</cUF><x:obs a=\"1\">R&amp;D</x:obs></ide>"
    "<!-- note --></infNFe>\n"
    "</NFe>\n";
// The prefix h is declared on the root but used only inside AppHdr. Inclusive and exclusive
// canonical forms of Document therefore differ, which makes a mix-up between them visible.
const std::string kXmlSignInteropEnvelope =
    "<?xml version=\"1.0\"?><Envelope xmlns=\"https://www.bcb.gov.br/pi/pacs.008/1.0\" "
    "xmlns:h=\"urn:head\"><AppHdr><h:Fr>99999004</h:Fr></AppHdr>"
    "<Document><v>payload</v></Document></Envelope>";

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// One key pair and one self-signed certificate serve both sides: openssl writes them to files that
// xmlsec1 reads, and SetUp loads the same bytes into the simulator's store. The two tests then
// cross over, one signing with the library and checking with xmlsec1, the other the reverse.
class XmlSignInteropE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() {
    StartSim();
    cli_ = new OpensslCli();
    ASSERT_TRUE(cli_->ok());
    // This must run first, because the three commands below derive their DER files from key.pem
    // and cert.pem. The -nodes option leaves the key without a passphrase, so later commands do
    // not stop to ask for one.
    ASSERT_TRUE(cli_->Run("req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=xml-signer "
                          "-days 30"));
    ASSERT_TRUE(cli_->Run("rsa -in key.pem -RSAPublicKey_out -outform DER -out pub.der"));
    // The -traditional option asks for the PKCS#1 form of the private key instead of PKCS#8,
    // matching the PKCS#1 public key written above.
    ASSERT_TRUE(cli_->Run("rsa -in key.pem -traditional -outform DER -out priv.der"));
    ASSERT_TRUE(cli_->Run("x509 -in cert.pem -outform DER -out cert.der"));
  }
  static void TearDownTestSuite() {
    delete cli_;
    cli_ = nullptr;
    StopSim();
  }

  void SetUp() override {
    SimSessionTest::SetUp();
    // The HSM keeps an RSA key as its public then its private DER.
    std::vector<uint8_t> key = cli_->Read("pub.der");
    const std::vector<uint8_t> priv = cli_->Read("priv.der");
    key.insert(key.end(), priv.begin(), priv.end());
    const std::vector<uint8_t> cert = cli_->Read("cert.der");
    // Stops here if a file could not be read, instead of letting an empty object surface later as
    // a puzzling signature error.
    ASSERT_FALSE(priv.empty());
    ASSERT_FALSE(cert.empty());
    Put("xk", kXmlSignInteropRsa2048, Hex(key.data(), key.size()));
    // The certificate is self-signed, so the same bytes serve as the signer's certificate and as
    // the chain it is checked against.
    for (const char* name : {"xc", "chain"}) Put(name, kXmlSignInteropObjX509, Hex(cert.data(), cert.size()));
  }

  static void Put(const std::string& name, int alg, const std::string& hex) {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name}, {"alg", alg},
                         {"data_hex", hex}})
                    .value("ok", false));
  }

  // xmlsec1's verdict on a document, with the signer's certificate trusted.
  static bool XmlsecVerifies(const std::string& doc, std::string* why) {
    cli_->Write("signed.xml", Bytes(doc));
    // The verdict is whether the command succeeded. Its error output goes to a file so that a
    // failing expectation can print the reason. The certificate is self-signed, so it must be
    // named as trusted for its chain to be accepted.
    const bool ok = cli_->Shell("xmlsec1 --verify --trusted-pem cert.pem signed.xml 2>xmlsec.log");
    *why = cli_->ReadText("xmlsec.log");
    return ok;
  }

  // A document signed by xmlsec1 from a template: the enveloped signature of
  // the whole document (uri "") or of the element with that Id.
  static std::string XmlsecSigned(const std::string& c14n, const std::string& uri, const std::string& digest,
                                  const std::string& method) {
    // DigestValue, SignatureValue and X509Certificate are left empty for xmlsec1 to fill in. The
    // enveloped-signature transform comes first, so the signature is left out of the content it
    // digests. The same c14n method is used for the reference and for SignedInfo.
    const std::string tmpl =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" xmlns:x=\"urn:extra\" xmlns:u=\"urn:unused\">\n"
        "  <infNFe Id=\"NFe35\" versao=\"4.00\"><ide><cUF>35</cUF><x:obs>R&amp;D</x:obs></ide></infNFe>\n"
        "  <Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n"
        "    <SignedInfo>\n"
        "      <CanonicalizationMethod Algorithm=\"" + c14n + "\"/>\n"
        "      <SignatureMethod Algorithm=\"" + method + "\"/>\n"
        "      <Reference URI=\"" + uri + "\">\n"
        "        <Transforms>\n"
        "          <Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
        "          <Transform Algorithm=\"" + c14n + "\"/>\n"
        "        </Transforms>\n"
        "        <DigestMethod Algorithm=\"" + digest + "\"/>\n"
        "        <DigestValue/>\n"
        "      </Reference>\n"
        "    </SignedInfo>\n"
        "    <SignatureValue/>\n"
        "    <KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>\n"
        "  </Signature>\n"
        "</NFe>\n";
    cli_->Write("template.xml", Bytes(tmpl));
    // Without a DTD an attribute called Id is ordinary text to the parser, so --id-attr declares
    // it as an identifier; otherwise "#NFe35" would find nothing. The certificate is listed with
    // the key so that it can be written into KeyInfo. On failure the returned text has no
    // SignatureValue element, so the caller's assertion stops and prints the reason.
    if (!cli_->Shell("xmlsec1 --sign --id-attr:Id infNFe --privkey-pem key.pem,cert.pem --output out.xml "
                     "template.xml 2>xmlsec.log"))
      return "xmlsec1 failed: " + cli_->ReadText("xmlsec.log");
    return cli_->ReadText("out.xml");
  }

  int Verify(const std::string& doc) {
    return DVerifySignedXmlEx(session_, "chain", static_cast<DWORD>(doc.size()),
                              reinterpret_cast<const BYTE*>(doc.data()), 0, nullptr, nullptr);
  }
  // DPIXVerify takes a non-const pointer, so the document is passed by value and the caller's
  // string cannot be changed.
  int PixVerify(std::string doc) {
    return DPIXVerify(session_, "chain", nullptr, 0, static_cast<DWORD>(doc.size()),
                      reinterpret_cast<BYTE*>(doc.data()));
  }

  inline static OpensslCli* cli_ = nullptr;
};

// Takes over a buffer from the library: copies it, then releases it with DFree. Call it only after
// a successful signature, and do not use the pointer afterwards.
std::string Taken(BYTE* out, DWORD len) {
  std::string s(reinterpret_cast<char*>(out), len);
  DFree(out);
  return s;
}

// Runs the general signing function in three forms and then the two PIX ones. Each result is also
// altered and checked again, except the plain DPIXSign one, so that a checker that accepts
// everything would be noticed.
TEST_F(XmlSignInteropE2E, LibrarySignaturesVerifyWithXmlsec) {
  struct Case {
    const char* what;
    BYTE hash_mode;
    DWORD flags;
  };
  // Hash mode 2 selects SHA-1 and 3 selects SHA-256. The last case covers the layout with line
  // breaks, whose whitespace inside SignedInfo is itself part of what is signed.
  const Case cases[] = {
      {"SHA-1, one line", 2, 0},
      {"SHA-256, one line", 3, 0},
      {"SHA-256, one element a line", 3, XML_SIGN_NO_ONE_LINER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE* out = nullptr;
    DWORD len = 0;
    ASSERT_THAT(DSignXml2(session_, c.hash_mode, c.flags, "xk", "xc", static_cast<DWORD>(kNfe.size()),
                          reinterpret_cast<const BYTE*>(kNfe.data()), 0, nullptr, &len, &out),
                IsCode(D_SUCCESS));
    const std::string signed_xml = Taken(out, len);
    std::string why;
    EXPECT_TRUE(XmlsecVerifies(signed_xml, &why)) << why << signed_xml;
    std::string changed = signed_xml;
    // Changes one digit and keeps the length, so the document stays well formed and only the
    // signed content differs.
    changed.replace(changed.find("<cUF>35"), 7, "<cUF>36");
    EXPECT_FALSE(XmlsecVerifies(changed, &why));
  }

  BYTE* out = nullptr;
  DWORD len = 0;
  ASSERT_THAT(DPIXSign(session_, "xk", "xc", 0, static_cast<DWORD>(kXmlSignInteropEnvelope.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(kXmlSignInteropEnvelope.data())), &len, &out),
              IsCode(D_SUCCESS));
  const std::string pix = Taken(out, len);
  std::string why;
  EXPECT_TRUE(XmlsecVerifies(pix, &why)) << why << pix;
  // Reusing out is fine here, because Taken has already freed the earlier buffer and the pointer
  // is simply overwritten.
  ASSERT_THAT(DPIXDictSign(session_, "xk", "xc", 0, static_cast<DWORD>(kXmlSignInteropEnvelope.size()),
                           reinterpret_cast<BYTE*>(const_cast<char*>(kXmlSignInteropEnvelope.data())), &len, &out),
              IsCode(D_SUCCESS));
  const std::string dict = Taken(out, len);
  EXPECT_TRUE(XmlsecVerifies(dict, &why)) << why << dict;
  std::string changed = dict;
  changed.replace(changed.find("payload"), 7, "paylead");
  EXPECT_FALSE(XmlsecVerifies(changed, &why));
}

// Each xmlsec1 document goes through both verification functions, first intact and then with one
// digit changed. The signer's certificate is the object stored as "chain".
TEST_F(XmlSignInteropE2E, XmlsecSignaturesVerifyThroughTheLibrary) {
  const std::string c14n10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const std::string exc = "http://www.w3.org/2001/10/xml-exc-c14n#";
  const std::string sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
  const std::string sha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
  const std::string rsa_sha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
  const std::string rsa_sha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  struct Case {
    const char* what;
    std::string c14n, uri, digest, method;
  };
  // Three choices with two values each: canonical form, reference to an element or to the whole
  // document, and hash. Four rows are enough for every pair of values to meet once.
  const Case cases[] = {
      {"Canonical XML 1.0 of the element by its Id, SHA-1", c14n10, "#NFe35", sha1, rsa_sha1},
      {"Canonical XML 1.0 of the document, SHA-256", c14n10, "", sha256, rsa_sha256},
      {"Exclusive of the element by its Id, SHA-256", exc, "#NFe35", sha256, rsa_sha256},
      {"Exclusive of the document, SHA-1", exc, "", sha1, rsa_sha1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string signed_xml = XmlsecSigned(c.c14n, c.uri, c.digest, c.method);
    ASSERT_NE(signed_xml.find("<SignatureValue>"), std::string::npos) << signed_xml;
    // xmlsec1 wraps its Base64 in lines of 64 characters.
    const size_t from = signed_xml.find("<SignatureValue>");
    const size_t to = signed_xml.find("</SignatureValue>");
    // Makes sure the signature value really contains a line break, so the checks below prove that
    // the library copes with wrapped Base64. If xmlsec1 stopped wrapping, the test would fail here
    // instead of quietly covering less.
    ASSERT_NE(signed_xml.substr(from, to - from).find('\n'), std::string::npos) << signed_xml;
    EXPECT_THAT(Verify(signed_xml), IsCode(D_SUCCESS));
    EXPECT_THAT(PixVerify(signed_xml), IsCode(D_SUCCESS));
    std::string changed = signed_xml;
    // cUF lies inside infNFe, so the change falls within the signed content whether the reference
    // names that element or the whole document.
    changed.replace(changed.find("<cUF>35"), 7, "<cUF>36");
    EXPECT_THAT(Verify(changed), IsCode(D_ERR_VERIFY_XML_FAILED));
    EXPECT_THAT(PixVerify(changed), IsCode(D_ERR_VERIFY_XML_FAILED));
  }
}

}  // namespace
