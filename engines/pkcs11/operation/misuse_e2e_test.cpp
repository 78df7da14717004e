// SPDX-License-Identifier: Apache-2.0
// Misuse of the API that must be refused, not served: CBC without its IV,
// keys of the wrong class, impossible public keys and attribute lengths.
#include <gtest/gtest.h>

#include <vector>

#include "object/key_objects.h"
#include "object/object_access.h"
#include "operation/cipher_ops.h"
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

// Closing a handle that names no session (any more) answers CKR_OK, as it
// always has; the handle is no session for any other call.
TEST_F(MisuseTest, ClosingAnUnknownSessionAnswersOk) {
  CK_SESSION_HANDLE extra = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &extra), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(extra), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(extra), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(9999), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(extra, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_GetSessionInfo(session_, &info), CKR_OK);
}

}  // namespace
}  // namespace vp11
