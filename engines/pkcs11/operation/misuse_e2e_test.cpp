// SPDX-License-Identifier: Apache-2.0
// Misuse of the API that must be refused, not served, with the return value
// the standard gives: CBC without its IV, keys of the wrong class,
// impossible public keys and attribute lengths, unknown or public sessions,
// an uninitialised module, OAEP sources.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "object/key_objects.h"
#include "object/object_access.h"
#include "operation/cipher_ops.h"
#include "operation/digest.h"
#include "operation/random.h"
#include "operation/sign_verify.h"
#include "p11_module_sim.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

class MisuseTest : public vq_test::P11ModuleSimTest {
 protected:
  MisuseTest() : P11ModuleSimTest("127.0.33.") {}
};

TEST_F(MisuseTest, CbcWantsAnIvOfOneBlock) {
  const CK_OBJECT_HANDLE aes = MakeKey("p11m_aes", ALG_AES_128, HM_SECRET_KEY);
  Bytes iv(16, 7);
  for (CK_MECHANISM_TYPE mech : {CKM_AES_CBC, CKM_AES_CBC_PAD}) {
    for (CK_MECHANISM m : {CK_MECHANISM{mech, nullptr, 0}, CK_MECHANISM{mech, nullptr, 16},
                           CK_MECHANISM{mech, iv.data(), 0}}) {
      SCOPED_TRACE(std::to_string(mech) + "/" + std::to_string(m.ulParameterLen));
      EXPECT_EQ(vp11::C_EncryptInit(session_, &m, aes), CKR_MECHANISM_PARAM_INVALID);
      EXPECT_EQ(vp11::C_DecryptInit(session_, &m, aes), CKR_MECHANISM_PARAM_INVALID);
    }
    CK_MECHANISM good{mech, iv.data(), 16};
    EXPECT_EQ(vp11::C_EncryptInit(session_, &good, aes), CKR_OK);
    EXPECT_EQ(vp11::C_EncryptFinal(session_, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  }
}

TEST_F(MisuseTest, APublicKeyNeitherSignsNorDecrypts) {
  MakeKey("p11m_rsa", ALG_RSA_2048, HM_PRIVATE_KEY);
  const CK_OBJECT_HANDLE pub = Enter("p11m_rsa", HM_PUBLIC_KEY);
  for (CK_MECHANISM m : {CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0}, CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0}})
    EXPECT_EQ(vp11::C_SignInit(session_, &m, pub), CKR_KEY_TYPE_INCONSISTENT) << m.mechanism;
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(vp11::C_DecryptInit(session_, &rsa, pub), CKR_KEY_TYPE_INCONSISTENT);
  // What a public key is for still works.
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(vp11::C_VerifyInit(session_, &sha, pub), CKR_OK);
  EXPECT_EQ(vp11::C_EncryptInit(session_, &rsa, pub), CKR_OK);
}

TEST_F(MisuseTest, RsaPublicKeysNeedARealModulus) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BYTE e[] = {0x01, 0x00, 0x01};
  const Bytes one{0xC5}, padded_one{0x00, 0x00, 0xC5}, short_mod(63, 0xC5);
  for (const Bytes* mod : {&one, &padded_one, &short_mod}) {
    SCOPED_TRACE(mod->size());
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_KEY_TYPE, &type, sizeof(type)},
                        {CKA_MODULUS, const_cast<CK_BYTE*>(mod->data()), mod->size()},
                        {CKA_PUBLIC_EXPONENT, e, sizeof(e)}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(vp11::C_CreateObject(session_, t, 4, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(h, 0u);
  }
}

TEST_F(MisuseTest, AttributeLengthsPastTheirLimitAreRefused) {
  const CK_OBJECT_HANDLE key = MakeKey("p11m_label", ALG_AES_128, HM_SECRET_KEY);
  char label[] = "kept";
  CK_ATTRIBUTE set{CKA_LABEL, label, 4};
  ASSERT_EQ(vp11::C_SetAttributeValue(session_, key, &set, 1), CKR_OK);
  CK_BYTE id[2] = {1, 2};
  for (CK_ATTRIBUTE a : {CK_ATTRIBUTE{CKA_LABEL, label, CK_UNAVAILABLE_INFORMATION},
                         CK_ATTRIBUTE{CKA_LABEL, label, (CK_ULONG{1} << 32) + 1},
                         CK_ATTRIBUTE{CKA_ID, id, CK_UNAVAILABLE_INFORMATION},
                         CK_ATTRIBUTE{CKA_ID, id, (CK_ULONG{1} << 32) + 1}}) {
    SCOPED_TRACE(std::to_string(a.type) + "/" + std::to_string(a.ulValueLen));
    EXPECT_EQ(vp11::C_SetAttributeValue(session_, key, &a, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  char out[32] = {};
  CK_ATTRIBUTE get{CKA_LABEL, out, sizeof(out)};
  ASSERT_EQ(vp11::C_GetAttributeValue(session_, key, &get, 1), CKR_OK);
  EXPECT_EQ(std::string(out, get.ulValueLen), "kept");
}

// Closing a handle that names no session (any more) is refused; the handle
// is no session for any other call either.
TEST_F(MisuseTest, ClosingAnUnknownSessionIsRefused) {
  CK_SESSION_HANDLE extra = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &extra), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(extra), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(extra), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_CloseSession(9999), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(extra, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_GetSessionInfo(session_, &info), CKR_OK);
}

TEST_F(MisuseTest, GetInfoWantsAnInitialisedModule) {
  CK_INFO info{};
  ASSERT_EQ(vp11::C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  ASSERT_EQ(vp11::C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(vp11::C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(vp11::C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(vp11::C_GetInfo(&info), CKR_OK);
  session_ = LoggedIn();
}

// A valid session without a login: calls that need one say so, not that the
// session is unknown; a context-specific login with no operation has
// nothing to log in for.
TEST_F(MisuseTest, PublicSessionCallsNeedALogin) {
  ASSERT_EQ(vp11::C_Logout(session_), CKR_OK);
  CK_SESSION_HANDLE pub = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &pub), CKR_OK);
  CK_BYTE random[8];
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof(cls)};
  EXPECT_EQ(vp11::C_Logout(pub), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(vp11::C_GenerateRandom(pub, random, sizeof(random)), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(vp11::C_DigestInit(pub, &sha), CKR_USER_NOT_LOGGED_IN);
  // 2.40 has no login answer for a search: a public session finds nothing.
  EXPECT_EQ(vp11::C_FindObjectsInit(pub, &find, 1), CKR_OK);
  CK_OBJECT_HANDLE none[2] = {0, 0};
  CK_ULONG none_count = 9;
  EXPECT_EQ(vp11::C_FindObjects(pub, none, 2, &none_count), CKR_OK);
  EXPECT_EQ(none_count, 0u);
  EXPECT_EQ(vp11::C_FindObjectsFinal(pub), CKR_OK);
  CK_KEY_TYPE aes = CKK_AES;
  CK_BYTE value[16] = {};
  CK_ATTRIBUTE secret[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                           {CKA_VALUE, value, sizeof(value)}};
  CK_OBJECT_HANDLE made = 0;
  EXPECT_EQ(vp11::C_CreateObject(pub, secret, 3, &made), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(vp11::C_CreateObject(9999, secret, 3, &made), CKR_SESSION_HANDLE_INVALID);
  CK_UTF8CHAR pin[] = "p11-pin";
  EXPECT_EQ(vp11::C_Login(pub, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_OPERATION_NOT_INITIALIZED);
  // An unknown handle is still an unknown handle.
  EXPECT_EQ(vp11::C_Logout(9999), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_GenerateRandom(9999, random, sizeof(random)), CKR_SESSION_HANDLE_INVALID);
  // After the login the same calls are served.
  ASSERT_EQ(vp11::C_Login(pub, CKU_USER, pin, 7), CKR_OK);
  EXPECT_EQ(vp11::C_GenerateRandom(pub, random, sizeof(random)), CKR_OK);
  EXPECT_EQ(vp11::C_Login(pub, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_DigestInit(pub, &sha), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(pub), CKR_OK);
}

// A single-part signature or verification holds no hash, yet it is an
// operation under way: a context-specific login meets it, and so meets the
// login already made, instead of finding nothing to log in for.
TEST_F(MisuseTest, ContextSpecificLoginSeesSinglePartOperations) {
  const CK_OBJECT_HANDLE rsa = MakeKey("p11m_ctx", ALG_RSA_2048, HM_PRIVATE_KEY);
  const CK_OBJECT_HANDLE pub = Enter("p11m_ctx", HM_PUBLIC_KEY);
  CK_UTF8CHAR pin[] = "p11-pin";
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(vp11::C_SignInit(session_, &raw, rsa), CKR_OK);
  EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_USER_ALREADY_LOGGED_IN);
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(session_, &info), CKR_OK);
  Bytes data(32, 5), sig(256);
  CK_ULONG sig_len = sig.size();
  ASSERT_EQ(vp11::C_Sign(session_, data.data(), data.size(), sig.data(), &sig_len), CKR_OK);
  EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(vp11::C_VerifyInit(session_, &raw, pub), CKR_OK);
  EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(vp11::C_Verify(session_, data.data(), data.size(), sig.data(), sig_len), CKR_OK);
  EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_OPERATION_NOT_INITIALIZED);
}

// Every kind of operation under way, a running search included, makes its
// session "in use": C_GetSessionInfo then leaves the connection alone (no
// probe that could reconnect it under the operation) and a context-specific
// login finds the operation. Once it ends the session is free again.
TEST_F(MisuseTest, EveryOperationUnderWayCountsAsInUse) {
  const CK_OBJECT_HANDLE rsa = MakeKey("p11m_use_rsa", ALG_RSA_2048, HM_PRIVATE_KEY);
  const CK_OBJECT_HANDLE pub = Enter("p11m_use_rsa", HM_PUBLIC_KEY);
  const CK_OBJECT_HANDLE aes = MakeKey("p11m_use_aes", ALG_AES_128, HM_SECRET_KEY);
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0}, sha{CKM_SHA256, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof(cls)};
  Bytes data(32, 5), out(256);
  CK_ULONG out_len = 0;
  struct Row {
    const char* name;
    std::function<CK_RV()> start;
    std::function<void()> end;
  };
  const Row rows[] = {
      {"search", [&] { return vp11::C_FindObjectsInit(session_, &find, 1); },
       [&] { vp11::C_FindObjectsFinal(session_); }},
      {"sign", [&] { return vp11::C_SignInit(session_, &raw, rsa); },
       [&] { out_len = out.size(); vp11::C_Sign(session_, data.data(), data.size(), out.data(), &out_len); }},
      {"verify", [&] { return vp11::C_VerifyInit(session_, &raw, pub); },
       [&] { vp11::C_Verify(session_, data.data(), data.size(), out.data(), 256); }},
      {"encrypt", [&] { return vp11::C_EncryptInit(session_, &ecb, aes); },
       [&] { out_len = out.size(); vp11::C_Encrypt(session_, data.data(), 16, out.data(), &out_len); }},
      {"decrypt", [&] { return vp11::C_DecryptInit(session_, &ecb, aes); },
       [&] { out_len = out.size(); vp11::C_Decrypt(session_, data.data(), 16, out.data(), &out_len); }},
      {"digest", [&] { return vp11::C_DigestInit(session_, &sha); },
       [&] { out_len = out.size(); vp11::C_Digest(session_, data.data(), data.size(), out.data(), &out_len); }},
  };
  CK_UTF8CHAR pin[] = "p11-pin";
  auto requests = [&] {
    const nlohmann::json records = nlohmann::json::parse(sim_->Records());
    int n = 0;
    for (const nlohmann::json& r : records["records"]) n += r["request_count"].get<int>();
    return n;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.start(), CKR_OK);
    int before = requests();
    CK_SESSION_INFO info{};
    EXPECT_EQ(vp11::C_GetSessionInfo(session_, &info), CKR_OK);
    EXPECT_EQ(info.ulDeviceError, 0u);
    EXPECT_EQ(requests(), before);  // not probed
    EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_USER_ALREADY_LOGGED_IN);
    row.end();
    EXPECT_EQ(vp11::C_Login(session_, CKU_CONTEXT_SPECIFIC, pin, 7), CKR_OPERATION_NOT_INITIALIZED);
    before = requests();
    EXPECT_EQ(vp11::C_GetSessionInfo(session_, &info), CKR_OK);
    EXPECT_GT(requests(), before);  // free again: probed
  }
}

TEST_F(MisuseTest, KeyHandleZeroIsNoKey) {
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(vp11::C_SignInit(session_, &sha, 0), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_VerifyInit(session_, &sha, 0), CKR_KEY_HANDLE_INVALID);
}

TEST_F(MisuseTest, OaepSourceMustBeDataSpecified) {
  const CK_OBJECT_HANDLE rsa = MakeKey("p11m_oaep", ALG_RSA_2048, HM_PRIVATE_KEY);
  CK_BYTE label[5] = {1, 2, 3, 4, 5};
  const CK_RSA_PKCS_OAEP_PARAMS bad[] = {
      {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 5},  // a length without its data
      {CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 5},                   // no source, a length without data
      {CKM_SHA_1, CKG_MGF1_SHA1, 0, label, 5},                     // no source, but a label
      {CKM_SHA_1, CKG_MGF1_SHA1, 2, nullptr, 0},                   // a source the standard does not define
      {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, label, 5},    // a label, which the HSM cannot take
  };
  for (const CK_RSA_PKCS_OAEP_PARAMS& p : bad) {
    SCOPED_TRACE(testing::Message() << "source " << p.source << " length " << p.ulSourceDataLen);
    CK_RSA_PKCS_OAEP_PARAMS params = p;
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &params, sizeof(params)};
    EXPECT_EQ(vp11::C_DecryptInit(session_, &m, rsa), CKR_MECHANISM_PARAM_INVALID);
  }
  // A zero source with no data is what common tools send for "no label".
  for (CK_RSA_PKCS_OAEP_SOURCE_TYPE source : {CK_RSA_PKCS_OAEP_SOURCE_TYPE(CKZ_DATA_SPECIFIED), CK_RSA_PKCS_OAEP_SOURCE_TYPE(0)}) {
    SCOPED_TRACE(testing::Message() << "accepted source " << source);
    CK_RSA_PKCS_OAEP_PARAMS good{CKM_SHA_1, CKG_MGF1_SHA1, source, nullptr, 0};
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &good, sizeof(good)};
    ASSERT_EQ(vp11::C_DecryptInit(session_, &m, rsa), CKR_OK);
    CK_BYTE out[256];
    CK_ULONG out_len = sizeof(out);
    CK_BYTE in[256] = {0};
    vp11::C_Decrypt(session_, in, sizeof(in), out, &out_len);  // ends the operation, whatever its result
  }
}

// CKA_EC_POINT must be a point of the named curve. The reference point is
// P-256's published generator.
TEST_F(MisuseTest, EcPublicKeyPointMustBeOnItsCurve) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_EC;
  CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const Bytes gx = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
                    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
  const Bytes gy = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
                    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
  // DER OCTET STRING of the uncompressed point 04 || x || y.
  const auto point = [](const Bytes& x, const Bytes& y) {
    Bytes der(3 + 64, 0);
    der[0] = 0x04;
    der[1] = 0x41;
    der[2] = 0x04;
    for (size_t i = 0; i < 32; ++i) {
      der[3 + i] = x[i];
      der[35 + i] = y[i];
    }
    return der;
  };
  Bytes off_curve_y = gy;
  off_curve_y.back() ^= 1;
  const struct {
    const char* name;
    Bytes value;
    CK_RV rv;
  } cases[] = {
      {"the generator", point(gx, gy), CKR_OK},
      {"y off the curve", point(gx, off_curve_y), CKR_ATTRIBUTE_VALUE_INVALID},
      {"no octet string", Bytes(65, 0x04), CKR_ATTRIBUTE_VALUE_INVALID},
      {"a point of the wrong size", Bytes{0x04, 0x03, 0x04, 0x01, 0x02}, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value = c.value;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_KEY_TYPE, &type, sizeof(type)},
                        {CKA_EC_PARAMS, p256, sizeof(p256)},
                        {CKA_EC_POINT, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(vp11::C_CreateObject(session_, t, 4, &h), c.rv);
    EXPECT_EQ(h != 0, c.rv == CKR_OK);
    if (h != 0) {
      EXPECT_EQ(vp11::C_DestroyObject(session_, h), CKR_OK);
    }
  }
}

}  // namespace
}  // namespace vp11
