// SPDX-License-Identifier: Apache-2.0
// Digests and random numbers through the module's parts against the
// simulated HSM.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "operation/digest.h"
#include "operation/random.h"
#include "p11_module_sim.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Test fixture that sets digests made through the module beside OpenSSL's own. The simulated HSM
// and the open session_ come from the base class, so each test starts directly with calls on that
// session.
class DigestRandomTest : public vq_test::P11ModuleSimTest {
 protected:
  // Hashes the whole message in one OpenSSL call. The buffer takes its size from the algorithm,
  // for example 32 bytes for SHA-256, so the vector comparisons also check the length.
  Bytes Reference(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MD_size(md));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
  }
};

// Runs five hashes over the same 300 bytes, first single-part and then in parts, all on one
// session. Each C_DigestInit therefore also shows that the operation before it has ended, since an
// active one would refuse it.
TEST_F(DigestRandomTest, DigestsMatchOpenSsl) {
  const Bytes data(300, 'x');
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{CKM_SHA256, EVP_sha256()}, Case{CKM_SHA_1, EVP_sha1()}, Case{CKM_SHA384, EVP_sha384()},
                        Case{CKM_SHA512, EVP_sha512()}, Case{CKM_MD5, EVP_md5()}}) {
    SCOPED_TRACE(c.mech);
    CK_MECHANISM m{c.mech, nullptr, 0};
    // Single part, with a length query first that hashes nothing.
    ASSERT_EQ(vp11::C_DigestInit(session_, &m), CKR_OK);
    CK_ULONG len = 0;
    // The null output only asks for the length and must leave the operation active, because the
    // next C_Digest runs without a new init.
    ASSERT_EQ(vp11::C_Digest(session_, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, static_cast<CK_ULONG>(EVP_MD_size(c.md)));
    Bytes out(len);
    ASSERT_EQ(vp11::C_Digest(session_, const_cast<CK_BYTE*>(data.data()), data.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(out, Reference(c.md, data));
    // Multi-part, with a short buffer that keeps the operation.
    ASSERT_EQ(vp11::C_DigestInit(session_, &m), CKR_OK);
    ASSERT_EQ(vp11::C_DigestUpdate(session_, const_cast<CK_BYTE*>(data.data()), 100), CKR_OK);
    // 100 + 200 bytes make up the same 300-byte message, so the parts must give the single-part
    // digest.
    ASSERT_EQ(vp11::C_DigestUpdate(session_, const_cast<CK_BYTE*>(data.data() + 100), 200), CKR_OK);
    // Eight bytes is less than the shortest digest in the list, MD5 with 16, so the refusal is due
    // in each round.
    CK_ULONG small = 8;
    EXPECT_EQ(vp11::C_DigestFinal(session_, out.data(), &small), CKR_BUFFER_TOO_SMALL);
    // The refused call writes the needed length back, and the operation survives for the final
    // call below.
    EXPECT_EQ(small, len);
    ASSERT_EQ(vp11::C_DigestFinal(session_, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, Reference(c.md, data));
  }
}

TEST_F(DigestRandomTest, EmptyMessageAndOperationState) {
  CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  Bytes out(32);
  CK_ULONG len = 32;
  // Final right after init: the digest of no data.
  ASSERT_EQ(vp11::C_DigestInit(session_, &m), CKR_OK);
  // The second init is refused without disturbing the first, which the final call below completes.
  EXPECT_EQ(vp11::C_DigestInit(session_, &m), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(vp11::C_DigestFinal(session_, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, Reference(EVP_sha256(), {}));
  ASSERT_EQ(vp11::C_DigestInit(session_, &m), CKR_OK);
  // Null data is accepted when the length is 0 and stands for the empty message.
  ASSERT_EQ(vp11::C_Digest(session_, nullptr, 0, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, Reference(EVP_sha256(), {}));
  // C_Digest with a real output buffer ended the operation, so neither an update nor a final call
  // finds one.
  EXPECT_EQ(vp11::C_DigestUpdate(session_, out.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(vp11::C_DigestFinal(session_, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  for (CK_MECHANISM_TYPE refused : {CKM_SHA224, CKM_SHA3_256}) {
    CK_MECHANISM r{refused, nullptr, 0};
    EXPECT_EQ(vp11::C_DigestInit(session_, &r), CKR_MECHANISM_INVALID);
  }
}

TEST_F(DigestRandomTest, DigestKeyAddsTheSecretKeyValue) {
  const CK_OBJECT_HANDLE aes = MakeKey("p11c_dk_aes", ALG_AES_128, HM_SECRET_KEY);
  const CK_OBJECT_HANDLE rsa = MakeKey("p11c_dk_rsa", ALG_RSA_2048, HM_PRIVATE_KEY);
  // The simulator's copy of the key is fetched by the name given to MakeKey, so the two strings
  // must stay the same.
  const Bytes key = SimKey("p11c_dk_aes", "key_hex");
  ASSERT_EQ(key.size(), 16u);
  CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(vp11::C_DigestInit(session_, &m), CKR_OK);
  EXPECT_EQ(vp11::C_DigestKey(session_, rsa), CKR_KEY_INDIGESTIBLE);
  // The refusal ended the digest.
  EXPECT_EQ(vp11::C_DigestKey(session_, aes), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(vp11::C_DigestInit(session_, &m), CKR_OK);
  ASSERT_EQ(vp11::C_DigestKey(session_, aes), CKR_OK);
  Bytes out(32);
  CK_ULONG len = 32;
  ASSERT_EQ(vp11::C_DigestFinal(session_, out.data(), &len), CKR_OK);
  // The digest covers just the 16 raw key bytes, with no length or header added.
  EXPECT_EQ(out, Reference(EVP_sha256(), key));
}

TEST_F(DigestRandomTest, RandomInChunksAcrossTheRequestLimit) {
  // The simulator refuses a random request over 2048 bytes, as the device does.
  Bytes out(5000, 0);
  // 5000 bytes need at least three requests under the limit, for example 2048 + 2048 + 904.
  ASSERT_EQ(vp11::C_GenerateRandom(session_, out.data(), out.size()), CKR_OK);
  size_t zeros = 0;
  for (CK_BYTE b : out) zeros += b == 0;
  // Random data holds about 5000 / 256, or 20, zero bytes. The buffer started as zeros, so a
  // skipped 904-byte tail alone would push the count far past 100.
  EXPECT_LT(zeros, 100u);
  EXPECT_EQ(vp11::C_GenerateRandom(session_, out.data(), 0), CKR_OK);
  EXPECT_EQ(vp11::C_GenerateRandom(session_, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(vp11::C_GenerateRandom(9999, out.data(), 8), CKR_SESSION_HANDLE_INVALID);
  // A session without a login, whose library session is not open.
  CK_SESSION_HANDLE other = 0;
  // Login state is shared by an application's sessions on a token, so the logout has to come
  // before the new session is opened.
  ASSERT_EQ(vp11::C_Logout(session_), CKR_OK);
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  EXPECT_EQ(vp11::C_GenerateRandom(other, out.data(), 8), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(DigestRandomTest, SeedingIsRefusedUnlessConfigured) {
  Bytes seed(8, 1);
  EXPECT_EQ(vp11::C_SeedRandom(session_, seed.data(), 8), CKR_RANDOM_SEED_NOT_SUPPORTED);
  setenv("HSM_PKCS11_IGNORE_SEED_RANDOM", "1", 1);
  // The variable is set before the module starts again, so that the new start runs with it.
  Reinitialize();
  EXPECT_EQ(vp11::C_SeedRandom(session_, seed.data(), 8), CKR_OK);
  EXPECT_EQ(vp11::C_SeedRandom(session_, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(vp11::C_SeedRandom(session_, nullptr, 0), CKR_OK);
  EXPECT_EQ(vp11::C_SeedRandom(9999, seed.data(), 8), CKR_SESSION_HANDLE_INVALID);
  // Removed so that later tests in the process start without it. The checks above are EXPECTs,
  // which do not leave the test on failure, so this line is still reached.
  unsetenv("HSM_PKCS11_IGNORE_SEED_RANDOM");
}

}  // namespace
}  // namespace vp11
