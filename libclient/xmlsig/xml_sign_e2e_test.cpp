// SPDX-License-Identifier: Apache-2.0
// XML signatures end to end against the simulated HSM, which signs and
// checks for real with a key and certificate of its store: the round trip,
// the head bytes and length-word flags of every form, refusals before
// sending and the HSM's codes passed through.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hex_text.h"
#include "result_code.h"
#include "signing_sim_objects.h"
#include "sim_session_test.h"
#include "test_cert_builder.h"
#include "velkor.h"
#include "vq_aap.h"
#include "xmlsig/xml_sign.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;

constexpr int kXmlSignRsa2048 = 6;
constexpr int kXmlSignObjX509 = 13;
const std::string kDoc = "<?xml version=\"1.0\"?><NFe xmlns=\"urn:nfe\"><infNFe Id=\"n1\"><v>1</v></infNFe></NFe>";
// Names of 32 characters (short field) and a fully qualified one of 33 (long field).
const std::string kKey32(32, 'k');
// 32 characters is the longest id that goes in the short field: the field has 33 bytes and the
// last stays zero.
const std::string kCert32(32, 'c');
// The prefix has 9 characters, so the whole id has 9 + 24 = 33, one too many for the short field
// with its closing zero. The part after the slash is a name that SetUp stores for owner sim_user,
// so the id resolves to a real certificate.
const std::string kCert33 = "sim_user/" + std::string(24, 'c');
const std::string kKey = "xk";
const std::string kCert = "xc";

using vq_test::Hex;
// Gives the hex of a fixed-width id field: the text, then zero bytes up to width. Field("xk", 33)
// is 4 hex digits followed by 62 zeros. The text must not be longer than width, since the unsigned
// subtraction would wrap round.
std::string Field(const std::string& text, size_t width) { return Hex(text) + std::string(2 * (width - text.size()), '0'); }
// Takes the four bytes as they lie in memory, so on a little-endian machine U32(4) is "04000000".
std::string U32(DWORD v) { return Hex(&v, 4); }

// The simulator runs for the whole suite, while the request log is cleared and the objects are put
// again before each test. Tests sign with Sign2, check with Verify, and then use Last to compare
// what the simulator received with an expected payload built by Field and U32.
class XmlSignE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  void SetUp() override {
    SimSessionTest::SetUp();
    // Last reads through the same xmlsig command, so a request left by an earlier test must not be
    // there to be taken for one of this test.
    Control({{"cmd", "xmlsig"}, {"op", "clear"}});
    const std::vector<BYTE> key = vq_test::HsmRsaKeyBlob(vq_test::TestRsaKey());
    const std::vector<uint8_t> cert = vq_test::TestSignerCert("xml signer");
    // Both names hold the same key, so a test can change the length of the id without changing the
    // outcome of the signature.
    for (const std::string& name : {kKey, kKey32}) Put(name, kXmlSignRsa2048, Hex(key.data(), key.size()));
    // One certificate goes under four names: the short ids, the 24-character tail of kCert33, and
    // "chain". Verification against "chain" therefore succeeds for a document signed under any of
    // these ids.
    for (const std::string& name : {kCert, kCert32, std::string(24, 'c'), std::string("chain")})
      Put(name, kXmlSignObjX509, Hex(cert.data(), cert.size()));
  }

  // A reply without an "ok" member counts as a failure. The ASSERT macro needs a function
  // returning void and leaves only this helper, so SetUp itself runs on after a failed put.
  static void Put(const std::string& name, int alg, const std::string& hex) {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name}, {"alg", alg},
                         {"data_hex", hex}})
                    .value("ok", false));
  }
  // Gives the newest logged request with this code. At least one must exist, because back() on an
  // empty array is undefined, so call it only after a request has been sent.
  static json Last(DWORD code) {
    return Control({{"cmd", "xmlsig"}, {"op", "log"}, {"code", code}})["requests"].back();
  }
  static size_t SeenXml() { return Seen(VQ_REQ_XML_SIGN) + Seen(VQ_REQ_XML_VERIFY); }

  // Signs kDoc and returns the library's code. The signed text is copied into out and the
  // library's buffer released with DFree, both on success only, so after a failure out still holds
  // its earlier value.
  int Sign2(const std::string& key, const std::string& cert, DWORD flags, std::string* out,
            const std::string& filter = "", BYTE mode = 3) {
    BYTE* signed_xml = nullptr;
    DWORD len = 0;
    // An empty filter goes as a valid pointer with length 0, not as null. The tests that call the
    // API directly cover the null pointer with length 0.
    int rv = DSignXml2(session_, mode, flags, key.c_str(), cert.c_str(), static_cast<DWORD>(kDoc.size()),
                       reinterpret_cast<const BYTE*>(kDoc.data()), static_cast<DWORD>(filter.size()),
                       reinterpret_cast<const BYTE*>(filter.data()), &len, &signed_xml);
    if (rv == D_SUCCESS) {
      out->assign(reinterpret_cast<char*>(signed_xml), len);
      DFree(signed_xml);
    }
    return rv;
  }
  int Verify(const std::string& doc, const char* chain, const char* crl, const std::string& filter = "") {
    return DVerifySignedXmlEx(session_, chain, static_cast<DWORD>(doc.size()),
                              reinterpret_cast<const BYTE*>(doc.data()), static_cast<DWORD>(filter.size()),
                              reinterpret_cast<const BYTE*>(filter.data()), crl);
  }
};

// Covers the round trip first, then three different failures: content changed after signing, a
// document with no signature, and text that is not well-formed XML. Each must give its own code.
TEST_F(XmlSignE2E, SignedDocumentVerifies) {
  std::string signed_xml;
  ASSERT_THAT(Sign2(kKey, kCert, 0, &signed_xml), IsCode(D_SUCCESS));
  EXPECT_NE(signed_xml.find("<SignatureValue>"), std::string::npos);
  EXPECT_EQ(signed_xml.find('\n'), std::string::npos);  // one line unless asked otherwise
  EXPECT_THAT(Verify(signed_xml, "chain", nullptr), IsCode(D_SUCCESS));
  // The function without a CRL parameter must agree with the Ex form given a null CRL.
  EXPECT_THAT(DVerifySignedXml(session_, "chain", static_cast<DWORD>(signed_xml.size()),
                               reinterpret_cast<const BYTE*>(signed_xml.data()), 0, nullptr),
              IsCode(D_SUCCESS));
  std::string changed = signed_xml;
  // Eight characters replace eight and the markup stays well formed, so the document still parses
  // and its signature is still found. What fails is the check of the signed content.
  changed.replace(changed.find("<v>1</v>"), 8, "<v>2</v>");
  EXPECT_THAT(Verify(changed, "chain", nullptr), IsCode(D_ERR_VERIFY_XML_FAILED));
  EXPECT_THAT(Verify(kDoc, "chain", nullptr), IsCode(D_ERR_XML_SIG_NODE_NOT_FOUND));
  EXPECT_THAT(Verify("<a><b></a>", "chain", nullptr), IsCode(D_ERR_CANNOT_PARSE_XML));

  // With formatting options the HSM lays the signature out on several lines.
  ASSERT_THAT(Sign2(kKey, kCert, XML_SIGN_NO_ONE_LINER, &signed_xml), IsCode(D_SUCCESS));
  // Line breaks prove that the flag took effect, since kDoc has none of its own. The verification
  // that follows shows that the new layout did not break the signature.
  EXPECT_NE(signed_xml.find('\n'), std::string::npos);
  EXPECT_THAT(Verify(signed_xml, "chain", nullptr), IsCode(D_SUCCESS));
}

// Each case signs for real, then compares the request the simulator logged with one built here by
// hand. Two things vary: the width shared by both id fields, and the high bits that travel in the
// length word beside the payload length.
TEST_F(XmlSignE2E, SigningHeadBytesAndFlags) {
  struct Case {
    const char* what;
    std::string key, cert;
    DWORD flags;
    std::string filter;
    // Width of both id fields in bytes. The ids share one form, so a single id over 32 characters
    // widens the other one too.
    size_t width;
    // Bits expected in the length word on top of the payload length. In the last case the caller's
    // 0x20000000 joins the long-form bit, giving 0xA0000000.
    DWORD bits;
  };
  const Case cases[] = {
      {"32-character ids: short head", kKey32, kCert32, 0, "", 33, 0},
      {"a 33-character certificate id: both long", kKey32, kCert33, 0, "", 50, VQ_XML_LEN_FQN},
      {"both formatting bits", kKey, kCert, 0x60000000, "", 33, 0x60000000},
      {"other flag bits ignored", kKey, kCert, 0x1, "", 33, 0},
      {"no one-liner alone", kKey, kCert, 0x40000000, "infNFe", 33, 0x40000000},
      {"long and no relative namespace", kKey32, kCert33, 0x20000000, "infNFe", 50, 0xA0000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string signed_xml;
    ASSERT_THAT(Sign2(c.key, c.cert, c.flags, &signed_xml, c.filter), IsCode(D_SUCCESS));
    const json req = Last(VQ_REQ_XML_SIGN);
    // The two structures differ only in how wide the id fields are, as far as this payload shows:
    // 33 + 33 + 1 + 4 = 71 bytes in the short form and 50 + 50 + 1 + 4 = 105 in the long one.
    const size_t head = c.width == 33 ? sizeof(NFE_SIGN_XML_PART1_OBJ_ID) : sizeof(NFE_SIGN_XML_PART1_FQN);
    // The structure's size includes 8 bytes that are not counted as payload, hence the
    // subtraction. The added 4 is the filter's length word, present even when the filter is empty.
    // For the 81-byte kDoc in short form without a filter this gives 71 + 81 + 4 = 156.
    const DWORD payload = static_cast<DWORD>(head - 8 + kDoc.size() + 4 + c.filter.size());
    EXPECT_EQ(req["len"].get<DWORD>(), payload | c.bits);
    // Order on the wire: key id, certificate id, one byte of hash mode (3, the default of Sign2),
    // document length, document, filter length, filter. Comparing the whole hex string also
    // catches stray bytes in the padding.
    EXPECT_EQ(req["payload_hex"], Field(c.key, c.width) + Field(c.cert, c.width) + "03" +
                                      U32(static_cast<DWORD>(kDoc.size())) + Hex(kDoc) +
                                      U32(static_cast<DWORD>(c.filter.size())) + Hex(c.filter));
    EXPECT_THAT(Verify(signed_xml, "chain", nullptr), IsCode(D_SUCCESS));
  }
}

// DSignXml has no hash mode parameter, so the mode sent must follow from the algorithm of the hash
// handle. The key id must likewise come from the key handle.
TEST_F(XmlSignE2E, HashModeFromTheHashHandle) {
  HKEYCTX key = nullptr;
  ASSERT_THAT(DGetUserKey(session_, const_cast<char*>(kKey.c_str()), 0, &key), IsCode(D_SUCCESS));
  struct Case {
    int alg;
    int rv;
    int mode;
  };
  // Algorithms 1, 2 and 4 travel as modes 1, 2 and 3, so the mode is not simply the algorithm
  // number. Algorithms 5 and 6 are refused, and the mode of 0 in their rows is never compared.
  const Case cases[] = {{1, D_SUCCESS, 1}, {2, D_SUCCESS, 2}, {4, D_SUCCESS, 3}, {5, D_INVALID_ALG_ID, 0},
                        {6, D_INVALID_ALG_ID, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    HHASHCTX hash = nullptr;
    ASSERT_THAT(DCreateHash(session_, c.alg, nullptr, OFFLINE_HASH, &hash), IsCode(D_SUCCESS));
    // Earlier cases in the loop have already sent requests, so a refusal is proved by an unchanged
    // count, not by a count of zero.
    const size_t seen = Seen(VQ_REQ_XML_SIGN);
    BYTE* out = nullptr;
    DWORD len = 0;
    EXPECT_THAT(DSignXml(key, hash, kCert.c_str(), static_cast<DWORD>(kDoc.size()),
                         reinterpret_cast<const BYTE*>(kDoc.data()), 0, nullptr, &len, &out),
                IsCode(c.rv));
    if (c.rv == D_SUCCESS) {
      const json req = Last(VQ_REQ_XML_SIGN);
      EXPECT_EQ(req["hash_mode"], c.mode);
      EXPECT_EQ(req["key"], kKey);
      const std::string doc(reinterpret_cast<char*>(out), len);
      EXPECT_THAT(Verify(doc, "chain", nullptr), IsCode(D_SUCCESS));
      DFree(out);
    } else {
      EXPECT_EQ(Seen(VQ_REQ_XML_SIGN), seen);
      // A refused call leaves the pointer null, so there is nothing to release on this branch.
      EXPECT_EQ(out, nullptr);
    }
    DDestroyHash(&hash);
  }
  HHASHCTX hash = nullptr;
  ASSERT_THAT(DCreateHash(session_, 4, nullptr, OFFLINE_HASH, &hash), IsCode(D_SUCCESS));
  BYTE* out = nullptr;
  DWORD len = 0;
  // One handle is null at a time while the other is valid, so each of the two checks is exercised
  // alone. The document is a mere "x" because the call has to fail on the handle.
  EXPECT_THAT(DSignXml(nullptr, hash, "c", 1, reinterpret_cast<const BYTE*>("x"), 0, nullptr, &len, &out),
              IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DSignXml(key, nullptr, "c", 1, reinterpret_cast<const BYTE*>("x"), 0, nullptr, &len, &out),
              IsCode(D_INVALID_CONTEXT));
  DDestroyHash(&hash);
  DDestroyKey(&key, 0);
}

// Signs one document and verifies it in several request forms. A failing code is expected in some
// cases, but the request must have been sent all the same, since its bytes are compared each time.
TEST_F(XmlSignE2E, VerificationHeadBytesAndCrl) {
  std::string signed_xml;
  ASSERT_THAT(Sign2(kKey, kCert, 0, &signed_xml), IsCode(D_SUCCESS));
  const DWORD doc_len = static_cast<DWORD>(signed_xml.size());
  // 9 + 31 = 40 characters: too long for the short field, yet within the long one.
  const std::string crl40 = "sim_user/" + std::string(31, 'r');
  struct Case {
    const char* what;
    const char* crl;
    std::string filter;
    size_t width;
    int rv;
  };
  const Case cases[] = {
      {"no CRL", nullptr, "", 33, D_SUCCESS},
      {"no CRL, a filter", nullptr, "infNFe", 33, D_SUCCESS},
      {"a CRL the HSM does not have", "crl", "", 33, D_ERR_CANNOT_OPEN_OBJ},
      {"an empty CRL id still travels", "", "", 33, D_ERR_INVALID_CRL},
      {"a long CRL id makes both fields long", crl40.c_str(), "f", 50, D_ERR_CANNOT_OPEN_OBJ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(Verify(signed_xml, "chain", c.crl, c.filter), IsCode(c.rv));
    const json req = Last(VQ_REQ_XML_VERIFY);
    // A null CRL adds no field at all. Otherwise the CRL field has the same width as the chain
    // id's.
    const size_t crl_width = c.crl ? c.width : 0;
    // 37 is a 33-byte chain id plus the 4-byte document length, and 54 is the same with a 50-byte
    // id. The next 4 is the filter's length word. The long case comes to 54 + doc_len + 4 + 1 +
    // 50, which is doc_len + 109.
    const DWORD payload = static_cast<DWORD>((c.width == 33 ? 37 : 54) + doc_len + 4 + c.filter.size() + crl_width);
    EXPECT_EQ(req["len"].get<DWORD>(), payload | (c.width == 50 ? VQ_XML_LEN_FQN : 0u));
    // The filter's length and the CRL flag share one word. The flag tells that a CRL field follows
    // the filter, so filter "f" with a CRL gives 1 | VQ_XML_FILTER_CRL.
    const DWORD filter_word = static_cast<DWORD>(c.filter.size()) | (c.crl ? VQ_XML_FILTER_CRL : 0u);
    EXPECT_EQ(req["payload_hex"], Field("chain", c.width) + U32(doc_len) + Hex(signed_xml) + U32(filter_word) +
                                      Hex(c.filter) + (c.crl ? Field(c.crl, c.width) : std::string()));
  }
}

// Bad arguments must be caught in the library. The codes alone would not show that, so the test
// ends by checking that no signing or verification request was seen.
TEST_F(XmlSignE2E, RefusedBeforeSending) {
  // 50 characters would fill even the long field and leave no closing zero. crl50 reaches the same
  // length with its 9-character prefix and 41 more.
  const std::string id50(50, 'a');
  const std::string crl50 = "sim_user/" + std::string(41, 'r');
  BYTE* out = nullptr;
  DWORD len = 0;
  const BYTE* doc = reinterpret_cast<const BYTE*>(kDoc.data());
  const DWORD doc_len = static_cast<DWORD>(kDoc.size());
  struct Case {
    const char* what;
    // The call is stored and run later inside the loop, so a failure is reported under its own
    // label. The lambdas refer to the locals above by reference, which must therefore outlive the
    // vector.
    std::function<int()> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"key id of 50", [&] { return DSignXml2(session_, 3, 0, id50.c_str(), "c", doc_len, doc, 0, nullptr, &len, &out); },
       D_INVALID_KEY_ID},
      {"cert id of 50", [&] { return DSignXml2(session_, 3, 0, "k", id50.c_str(), doc_len, doc, 0, nullptr, &len, &out); },
       D_INVALID_KEY_ID},
      {"empty key id", [&] { return DSignXml2(session_, 3, 0, "", "c", doc_len, doc, 0, nullptr, &len, &out); },
       D_INVALID_KEY_ID},
      {"null key id", [&] { return DSignXml2(session_, 3, 0, nullptr, "c", doc_len, doc, 0, nullptr, &len, &out); },
       D_INVALID_PARAM},
      {"null cert id", [&] { return DSignXml2(session_, 3, 0, "k", nullptr, doc_len, doc, 0, nullptr, &len, &out); },
       D_INVALID_PARAM},
      {"null out", [&] { return DSignXml2(session_, 3, 0, "k", "c", doc_len, doc, 0, nullptr, &len, nullptr); },
       D_INVALID_PARAM},
      {"null out length", [&] { return DSignXml2(session_, 3, 0, "k", "c", doc_len, doc, 0, nullptr, nullptr, &out); },
       D_INVALID_PARAM},
      {"null document with a length", [&] { return DSignXml2(session_, 3, 0, "k", "c", 5, nullptr, 0, nullptr, &len, &out); },
       D_INVALID_PARAM},
      {"null filter with a length", [&] { return DSignXml2(session_, 3, 0, "k", "c", doc_len, doc, 4, nullptr, &len, &out); },
       D_INVALID_PARAM},
      {"null session", [&] { return DSignXml2(nullptr, 3, 0, "k", "c", doc_len, doc, 0, nullptr, &len, &out); },
       D_INVALID_CONTEXT},
      {"verify code through the signer",
       [&] {
         // The exported functions choose the request code themselves, so only a direct call to the
         // internal one can pass a code that does not belong to signing.
         return mod_xml_sign(VQ_REQ_XML_VERIFY, session_, "k", "c", 3, doc, doc_len, nullptr, 0, &out, &len, false,
                             false, false);
       },
       D_INVALID_PARAM},
      {"chain id of 50", [&] { return DVerifySignedXmlEx(session_, id50.c_str(), doc_len, doc, 0, nullptr, nullptr); },
       D_INVALID_KEY_ID},
      {"null chain id", [&] { return DVerifySignedXmlEx(session_, nullptr, doc_len, doc, 0, nullptr, nullptr); },
       D_INVALID_PARAM},
      {"CRL id of 50", [&] { return DVerifySignedXmlEx(session_, "chain", doc_len, doc, 0, nullptr, crl50.c_str()); },
       D_INVALID_KEY_ID},
      {"verify null session", [&] { return DVerifySignedXml(nullptr, "chain", doc_len, doc, 0, nullptr); },
       D_INVALID_CONTEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.call(), IsCode(c.code));
  }
  // All the signing cases share this one pointer, so a write by any of them would show here.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SeenXml(), 0u);
}

TEST_F(XmlSignE2E, PixSignerTakesTheLongHeadWithoutTheBit) {
  // The simulator reads this request's payload itself; the scripted answer must consume it.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", Hex("<a/>")}, {"for_code", VQ_REQ_PIX_XML_SIGN},
          {"read_payload", true}});
  BYTE* out = nullptr;
  DWORD len = 0;
  // The ids have one character each, yet both must go out in 50-byte fields. The mode 37 appears
  // in the payload as the hex byte 25.
  ASSERT_THAT(mod_xml_sign(VQ_REQ_PIX_XML_SIGN, session_, "k", "c", 37, reinterpret_cast<const BYTE*>("<a/>"), 4,
                           nullptr, 0, &out, &len, false, false, false),
              IsCode(D_SUCCESS));
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "<a/>");
  DFree(out);
  json req;
  const json records = json::parse(sim().Records());
  // Searches the simulator's general records and keeps the last match. Without a match req stays
  // null, and converting its "len" to a number below throws, which fails the test.
  for (const auto& r : records["records"])
    for (const auto& q : r["requests"])
      if (q["code"] == VQ_REQ_PIX_XML_SIGN) req = q;
  // 105 is the long head (50 + 50 + 1 + 4), followed by 4 bytes of document and 4 of filter
  // length, 113 in all. Comparing with the plain number shows that no flag bit is set.
  EXPECT_EQ(req["len"].get<DWORD>(), 105u + 4 + 4);
  EXPECT_EQ(req["payload_hex"], Field("k", 50) + Field("c", 50) + "25" + U32(4) + Hex("<a/>") + U32(0));
}

TEST_F(XmlSignE2E, HsmErrorsPassThroughAndLeaveOutputsAlone) {
  // With read_payload the simulator takes in the document before it answers, so the unread bytes
  // are not mistaken for the next request on the session.
  Script({{"kind", "error"}, {"code", D_ERR_SIGN_XML_FAILED}, {"for_code", VQ_REQ_XML_SIGN}, {"read_payload", true}});
  // Both outputs start with marker values, so any write on the error path would show. The pointer
  // is only compared, never dereferenced or freed. The API is called directly because Sign2 hides
  // its outputs.
  BYTE* out = reinterpret_cast<BYTE*>(0x1);
  DWORD len = 77;
  EXPECT_THAT(DSignXml2(session_, 3, 0, kKey.c_str(), kCert.c_str(), static_cast<DWORD>(kDoc.size()),
                        reinterpret_cast<const BYTE*>(kDoc.data()), 0, nullptr, &len, &out),
              IsCode(D_ERR_SIGN_XML_FAILED));
  EXPECT_EQ(out, reinterpret_cast<BYTE*>(0x1));
  EXPECT_EQ(len, 77u);
  // The HSM's own refusals: an unknown key, a document that does not parse.
  std::string signed_xml;
  EXPECT_THAT(Sign2("nokey", kCert, 0, &signed_xml), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  // Here the filter names an element that kDoc does not have, so the HSM finds nothing to sign.
  EXPECT_THAT(Sign2(kKey, kCert, 0, &signed_xml, "nothere"), IsCode(D_ERR_XML_SIG_NODE_NOT_FOUND));
  Script({{"kind", "error"}, {"code", D_ERR_CERT_EXPIRED_SIGN_VALID}, {"for_code", VQ_REQ_XML_VERIFY},
          {"read_payload", true}});
  // kDoc carries no signature and would normally give D_ERR_XML_SIG_NODE_NOT_FOUND, so this code
  // can only come from the script.
  EXPECT_THAT(Verify(kDoc, "chain", nullptr), IsCode(D_ERR_CERT_EXPIRED_SIGN_VALID));
  // Still in step.
  EXPECT_THAT(Sign2(kKey, kCert, 0, &signed_xml), IsCode(D_SUCCESS));
}

}  // namespace
