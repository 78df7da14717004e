// SPDX-License-Identifier: Apache-2.0
// The checks of the KEM information record and the filling of the results
// from the HSM's replies.
#include "kem/kem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "result_code.h"

namespace {

using vq_test::IsCode;

// Tests the record check and the two result setters directly, with no session and no HSM: tables
// of records go through CheckKemInfo, and made-up replies of chosen lengths go through the
// setters. Info starts from a zeroed record, so a short id is terminated by the zeros behind it,
// while an id of 50 characters or more fills the field and has no terminator.
VQ_KEM_INFO Info(BYTE op, const char* dst, DWORD type) {
  VQ_KEM_INFO info{};
  info.bOp = op;
  std::memcpy(info.szDst, dst, std::min(std::strlen(dst), sizeof(info.szDst)));
  info.dwType = type;
  return info;
}

TEST(KemInfo, Checks) {
  VQ_KEM_INFO full = Info(2, "", ALG_AES_128);
  // Fills all 50 bytes, which Info cannot do from an empty id.
  std::memset(full.szDst, 'x', sizeof(full.szDst));
  // 16 characters of user, the slash and 32 of name make 49, the longest id that still leaves room
  // for the terminator.
  const std::string fqn49 = "user_sixteen_chr/" + std::string(32, 'k');
  struct Case {
    const char* what;
    VQ_KEM_INFO info;
    int want;
  } cases[] = {
      {"operation 1 ignores the rest", Info(1, "", ALG_RSA_2048), D_SUCCESS},
      {"operation 0", Info(0, "k", ALG_AES_128), D_INVALID_PARAM},
      {"operation 4", Info(4, "k", ALG_AES_128), D_INVALID_PARAM},
      {"aes", Info(2, "k", ALG_AES_256), D_SUCCESS},
      {"hmac", Info(3, "k", ALG_HMAC_SHA2_256), D_SUCCESS},
      {"cmac", Info(3, "k", ALG_CMAC_AES), D_SUCCESS},
      {"csp container", Info(3, "k", ALG_OBJ_CSP), D_SUCCESS},
      {"fully qualified id of 49", Info(2, fqn49.c_str(), ALG_AES_128), D_SUCCESS},
      {"rsa", Info(3, "k", ALG_RSA_2048), D_INVALID_PARAM},
      {"empty id", Info(2, "", ALG_AES_128), D_INVALID_KEY_ID},
      {"id of 50", full, D_INVALID_KEY_ID},
  };
  for (const auto& c : cases) EXPECT_THAT(CheckKemInfo(&c.info), IsCode(c.want)) << c.what;
  EXPECT_THAT(CheckKemInfo(nullptr), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(full.szDst[49], 'x');
}

TEST(KemResult, EncapsulationLengthsComeFromTheReply) {
  struct Case {
    const char* what;
    BYTE op;
    DWORD key_len;
    size_t reply_len;
    int want;
    // Both lengths are 0 in the refused rows because the record starts zeroed and a refusal writes
    // nothing to it.
    DWORD ct_len;
    DWORD secret_len;
  } cases[] = {
      {"512 by its key size", 1, 822, 64 + 768, D_SUCCESS, 768, 32},
      {"1024 new key", 2, 1590, 64 + 1568, D_SUCCESS, 1568, 0},
      {"unknown key size", 1, 1184, 64 + 1088, D_SUCCESS, 1088, 32},
      {"wrong size for the key", 1, 1206, 64 + 1087, D_INVALID_RESPONSE, 0, 0},
      {"no ciphertext", 1, 1184, 64, D_INVALID_RESPONSE, 0, 0},
      {"short of the secret field", 1, 1184, 40, D_INVALID_RESPONSE, 0, 0},
      {"largest", 3, 1184, 64 + 8192, D_SUCCESS, 8192, 0},
      {"larger than the record", 1, 1184, 64 + 8193, D_MORE_DATA, 0, 0},
  };
  // Sized for the longest row, so each reply_len stays inside the buffer.
  std::vector<BYTE> reply(64 + 8193);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a copy from a wrong
  // offset shows: byte 0 is 5, while byte 64, the first of the ciphertext, is 69.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<BYTE>(i * 13 + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_unique<VQ_KEM_ENCAPS_RESULT>();
    std::memset(out.get(), 0, sizeof(*out));
    EXPECT_THAT(SetKemEncapsResult(c.op, c.key_len, reply.data(), c.reply_len, out.get()), IsCode(c.want));
    EXPECT_EQ(out->dwCiphertextLen, c.ct_len);
    EXPECT_EQ(out->dwSharedSecretLen, c.secret_len);
    if (c.want == D_SUCCESS) {
      EXPECT_EQ(std::memcmp(out->pbSharedSecret, reply.data(), 64), 0);
      EXPECT_EQ(std::memcmp(out->pbCiphertext, reply.data() + 64, c.ct_len), 0);
    }
  }
}

TEST(KemResult, DecapsulationSecret) {
  std::vector<BYTE> reply(69, 0xA5);
  // The bare secret, the whole secret field and the full record are all accepted, and each reports
  // a secret of 32 bytes.
  for (size_t len : {32u, 64u, 68u}) {
    VQ_KEM_DECAPS_RESULT out{};
    EXPECT_THAT(SetKemDecapsResult(reply.data(), len, &out), IsCode(D_SUCCESS));
    EXPECT_EQ(DWORD{out.dwSharedSecretLen}, 32u);
    EXPECT_EQ(out.pbSharedSecret[31], 0xA5);
  }
  VQ_KEM_DECAPS_RESULT out{};
  // One byte below the smallest accepted reply, and on the next line one above the largest.
  EXPECT_THAT(SetKemDecapsResult(reply.data(), 31, &out), IsCode(D_INVALID_RESPONSE));
  EXPECT_THAT(SetKemDecapsResult(reply.data(), 69, &out), IsCode(D_MORE_DATA));
}

}  // namespace
