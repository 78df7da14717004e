// SPDX-License-Identifier: Apache-2.0
// DKemEncaps and DKemDecaps end to end: the sizes of the three parameter
// sets, a secret that both directions agree on, new-key operations, the
// ciphertext length taken from the reply, and the checks made before
// anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_sim_session.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using nlohmann::json;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;

// Drives the exported calls against a simulated HSM and then asks the simulator what it received.
// Key pairs are made through Control commands, the calls run on the fixture's session, and
// LastServed or Sent show the request as it arrived; Script makes the simulator give a prepared
// reply instead. Info builds the input record from zeros, which is what terminates a short
// destination id. It clips the id to its field but not the context, so a context must fit pbCtx.
VQ_KEM_INFO Info(BYTE op, const char* dst = "", DWORD type = 0, DWORD attr = 0, const std::string& ctx = "") {
  VQ_KEM_INFO info{};
  info.bOp = op;
  std::memcpy(info.szDst, dst, std::min(std::strlen(dst), sizeof(info.szDst)));
  info.dwType = type;
  info.dwAttr = attr;
  info.bCtxLen = static_cast<BYTE>(ctx.size());
  std::memcpy(info.pbCtx, ctx.data(), ctx.size());
  return info;
}

// The simulator runs for the whole suite, while gtest builds a new fixture for each test, so
// result records carry over between calls of one test but not between tests.
class KemE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // Makes a key pair for the session's user and returns its public key in DER. A refused command
  // is only an EXPECT failure, so the test goes on with whatever the answer held.
  static std::vector<BYTE> KemKey(const std::string& name, int alg) {
    json answer = Control({{"cmd", "kem"}, {"op", "gen"}, {"owner", options_.user}, {"name", name}, {"alg", alg}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return Unhex(answer.value("spki_hex", ""));
  }
  // Reads the key's value from the simulator, not through the library, so two HSM objects can be
  // compared even if one is not exportable. An unknown key gives an empty text.
  static std::string KeyHex(const std::string& name) {
    return Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", options_.user}, {"name", name}})
        .value("key_hex", "");
  }
  // Takes the last entry of the log, so at least one request with this code must have been served
  // before the call.
  static json LastServed(int code) { return Control({{"cmd", "kem"}, {"op", "log"}, {"code", code}})["requests"].back(); }
  // Counts both directions together; tests compare it before and after a group of calls.
  static size_t Sent() { return Seen(VQ_REQ_KEM_ENCAPS) + Seen(VQ_REQ_KEM_DECAPS); }

  // The result records are large: kept off the stack.
  std::unique_ptr<VQ_KEM_ENCAPS_RESULT> enc_ = std::make_unique<VQ_KEM_ENCAPS_RESULT>();
  VQ_KEM_DECAPS_RESULT dec_{};
};

TEST_F(KemE2E, ParameterSetSizesAndAgreeingSecret) {
  struct Case {
    int alg;
    // The raw key plus 22 bytes of DER header: 800 + 22, 1184 + 22 and 1568 + 22.
    size_t der_len;
    DWORD ct_len;
  } cases[] = {{ALG_ML_KEM_512, 822, 768}, {ALG_ML_KEM_768, 1206, 1088}, {ALG_ML_KEM_1024, 1590, 1568}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    const std::string name = "kem" + std::to_string(c.alg);
    std::vector<BYTE> pub = KemKey(name, c.alg);
    // An ASSERT, because the library picks the expected ciphertext size from this length and the
    // later checks would mean little with another key.
    ASSERT_EQ(pub.size(), c.der_len);
    VQ_KEM_INFO info = Info(KEM_OP_SHARED_SECRET);
    ASSERT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &info, pub.data(), static_cast<DWORD>(pub.size()), enc_.get(), 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(enc_->dwCiphertextLen, c.ct_len);
    EXPECT_EQ(enc_->dwSharedSecretLen, 32u);
    EXPECT_EQ(LastServed(VQ_REQ_KEM_ENCAPS)["key_len"], c.der_len);

    // Cleared so that this round cannot pass on the secret of the previous parameter set.
    dec_ = {};
    ASSERT_THAT(DKemDecaps(session_, KEM_OPT_INFO, &info, name.c_str(), enc_->pbCiphertext, enc_->dwCiphertextLen,
                           &dec_, 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(dec_.dwSharedSecretLen, 32u);
    EXPECT_EQ(Hex(dec_.pbSharedSecret, 32), Hex(enc_->pbSharedSecret, 32));
    // The two secrets would also be equal if both had stayed zero.
    EXPECT_NE(Hex(dec_.pbSharedSecret, 32), std::string(64, '0'));
  }
}

TEST_F(KemE2E, RawKeyTakesTheCiphertextLengthFromTheReply) {
  std::vector<BYTE> pub = KemKey("kem768", ALG_ML_KEM_768);
  const std::vector<BYTE> raw(pub.begin() + 22, pub.end());  // 1184 bytes: no parameter set by size
  VQ_KEM_INFO info = Info(KEM_OP_SHARED_SECRET);
  ASSERT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &info, raw.data(), static_cast<DWORD>(raw.size()), enc_.get(), 0),
              IsCode(D_SUCCESS));
  // The size comes from the reply alone: 1152 bytes less the 64-byte secret field.
  EXPECT_EQ(enc_->dwCiphertextLen, 1088u);
  ASSERT_THAT(DKemDecaps(session_, KEM_OPT_INFO, &info, "kem768", enc_->pbCiphertext, enc_->dwCiphertextLen, &dec_, 0),
              IsCode(D_SUCCESS));
  // Equal secrets show that the HSM read the raw key as the same key the DER form holds.
  EXPECT_EQ(Hex(dec_.pbSharedSecret, 32), Hex(enc_->pbSharedSecret, 32));
}

TEST_F(KemE2E, NewKeyOperationsKeepTheSecretInTheHsm) {
  std::vector<BYTE> pub = KemKey("kem512", ALG_ML_KEM_512);
  VQ_KEM_INFO enc_info = Info(KEM_OP_NEW_KEY, "kem_enc_aes", ALG_AES_256, EXPORTABLE_KEY, "context");
  ASSERT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &enc_info, pub.data(), static_cast<DWORD>(pub.size()), enc_.get(),
                         0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(enc_->dwSharedSecretLen, 0u);
  EXPECT_EQ(enc_->dwCiphertextLen, 768u);
  // The library copies the secret field for new-key operations as well, so zeros here mean that
  // the HSM sent none of the secret.
  EXPECT_EQ(Hex(enc_->pbSharedSecret, 64), std::string(128, '0'));
  const json sent = LastServed(VQ_REQ_KEM_ENCAPS);
  EXPECT_EQ(sent["dst"], "kem_enc_aes");
  EXPECT_EQ(sent["ctx_hex"], Hex("context", 7));

  // Operation 3, a CSP container type and no output record: status only.
  VQ_KEM_INFO dec_info = Info(KEM_OP_NEW_KEY_2, "kem_dec_csp", ALG_OBJ_CSP, 0, "context");
  ASSERT_THAT(DKemDecaps(session_, KEM_OPT_INFO, &dec_info, "kem512", enc_->pbCiphertext, enc_->dwCiphertextLen,
                         nullptr, 0),
              IsCode(D_SUCCESS));
  // Uses the ciphertext and context of the encapsulation once more, with the same key type, so the
  // new object has to equal kem_enc_aes.
  VQ_KEM_INFO dec_aes = Info(KEM_OP_NEW_KEY, "kem_dec_aes", ALG_AES_256, 0, "context");
  dec_ = {};
  ASSERT_THAT(DKemDecaps(session_, KEM_OPT_INFO, &dec_aes, "kem512", enc_->pbCiphertext, enc_->dwCiphertextLen,
                         &dec_, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(dec_.dwSharedSecretLen, 0u);  // the output record is not touched
  EXPECT_EQ(KeyHex("kem_dec_aes"), KeyHex("kem_enc_aes"));
  // Two missing keys would both read as empty and pass the comparison above. 64 hex digits are the
  // 32 bytes of an AES-256 key.
  EXPECT_EQ(KeyHex("kem_dec_aes").size(), 64u);
}

TEST_F(KemE2E, OperationOneSendsItsOperationAlone) {
  std::vector<BYTE> pub = KemKey("kem512", ALG_ML_KEM_512);
  // Nothing of the rest is checked or sent (the simulator refuses operation 1 with more).
  VQ_KEM_INFO info = Info(KEM_OP_SHARED_SECRET, "ignored", 4, 7, "ctx");
  ASSERT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &info, pub.data(), static_cast<DWORD>(pub.size()), enc_.get(), 0),
              IsCode(D_SUCCESS));
  // 630 hex digits are the 315 bytes of the record: the operation, then 314 zero bytes. The
  // encapsulation key follows and is cut off here.
  EXPECT_EQ(LastServed(VQ_REQ_KEM_ENCAPS)["payload_hex"].get<std::string>().substr(0, 630),
            "01" + std::string(628, '0'));
  // The rest is blanked in the copy that travels, not in the caller's record.
  EXPECT_STREQ(info.szDst, "ignored");
}

// What the caller left behind the destination id's terminator (its last
// byte included) never travels: the field reaches the HSM zero-filled, and
// the caller's last byte becomes the terminator.
TEST_F(KemE2E, DestinationIdTravelsZeroFilledAfterItsTerminator) {
  std::vector<BYTE> pub = KemKey("kem512", ALG_ML_KEM_512);
  VQ_KEM_INFO op1 = Info(KEM_OP_SHARED_SECRET);
  ASSERT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &op1, pub.data(), static_cast<DWORD>(pub.size()), enc_.get(), 0),
              IsCode(D_SUCCESS));
  // Copied out because the encapsulation rows below overwrite enc_, while the decapsulation rows
  // need a ciphertext that fits kem512.
  const std::vector<BYTE> ct(enc_->pbCiphertext, enc_->pbCiphertext + enc_->dwCiphertextLen);
  std::string fqn = options_.user + "/kem_junk_fqn_";  // the longest name the user can have
  // Pads the name part to 32 characters. With a user of 16 characters the id has 16 + 1 + 32 = 49,
  // the most that fits before the terminator.
  fqn.resize(options_.user.size() + 1 + 32, 'a');
  struct Row {
    const char* what;
    int code;
    BYTE op;
    const char* name;
    // In an encapsulation the field follows the operation byte, two digits in. In a decapsulation
    // the 50-byte key name comes first, so it starts at byte 51, digit 102.
    size_t dst_at;  // hex offset of the destination field in the payload
  } rows[] = {
      {"encapsulation, operation 2", VQ_REQ_KEM_ENCAPS, KEM_OP_NEW_KEY, "kem_junk_e2", 2},
      {"encapsulation, operation 3", VQ_REQ_KEM_ENCAPS, KEM_OP_NEW_KEY_2, "kem_junk_e3", 2},
      {"decapsulation, operation 2", VQ_REQ_KEM_DECAPS, KEM_OP_NEW_KEY, "kem_junk_d2", 102},
      {"decapsulation, operation 3", VQ_REQ_KEM_DECAPS, KEM_OP_NEW_KEY_2, "kem_junk_d3", 102},
      {"fully qualified id", VQ_REQ_KEM_ENCAPS, KEM_OP_NEW_KEY, fqn.c_str(), 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    VQ_KEM_INFO info = Info(r.op, "", ALG_AES_256);
    // A non-zero filler makes each leftover byte visible on the wire, the last one of the field
    // included.
    std::memset(info.szDst, 0xEE, sizeof(info.szDst));
    const size_t len = std::strlen(r.name);
    // Copies the terminator too; without it the filler would run to the end of the field and the
    // id would be refused.
    std::memcpy(info.szDst, r.name, len + 1);
    const int rv = r.code == VQ_REQ_KEM_ENCAPS
                       ? DKemEncaps(session_, KEM_OPT_INFO, &info, pub.data(), static_cast<DWORD>(pub.size()),
                                    enc_.get(), 0)
                       : DKemDecaps(session_, KEM_OPT_INFO, &info, "kem512", ct.data(),
                                    static_cast<DWORD>(ct.size()), nullptr, 0);
    ASSERT_THAT(rv, IsCode(D_SUCCESS));
    const json sent = LastServed(r.code);
    EXPECT_EQ(sent["dst"], r.name);
    const std::string field = sent["payload_hex"].get<std::string>().substr(r.dst_at, 100);
    // The field is 50 bytes, so 100 digits: an 11-character name gives 22 digits and then 78
    // zeros.
    EXPECT_EQ(field, Hex(r.name, len) + std::string(100 - 2 * len, '0'));
    EXPECT_EQ(info.szDst[49], '\0');
    // Byte 49 has become the terminator, so only names that leave a filler byte before it can be
    // tested; an 11-character name is tested at byte 12.
    if (len + 1 < 49) {
      EXPECT_EQ(static_cast<BYTE>(info.szDst[len + 1]), 0xEE);  // the rest of the caller's record stays
    }
  }
}

TEST_F(KemE2E, ChecksBeforeSending) {
  std::vector<BYTE> pub = KemKey("kem512", ALG_ML_KEM_512);
  // One byte over the limit of 8192; the same buffer serves the accepted calls at the end with one
  // byte less.
  std::vector<BYTE> big(8193, 0x30);
  VQ_KEM_INFO op1 = Info(1), op4 = Info(4), empty_dst = Info(2, "", ALG_AES_128);
  VQ_KEM_INFO rsa_dst = Info(3, "k", ALG_RSA_2048);
  VQ_KEM_INFO full_dst = Info(2, "", ALG_AES_128);
  std::memset(full_dst.szDst, 'd', sizeof(full_dst.szDst));  // 50 characters, no terminator
  // One character too many: names may have 49.
  const std::string name50(50, 'n');
  const DWORD n = static_cast<DWORD>(pub.size());
  // Each row breaks a single parameter and keeps the others valid, so the code returned can only
  // come from that parameter.
  struct Case {
    const char* what;
    HSESSIONCTX session;
    DWORD opt;
    VQ_KEM_INFO* info;
    const BYTE* key;
    DWORD key_len;
    bool out;
    DWORD reserved;
    int want;
  } enc_cases[] = {
      {"null session", nullptr, 1, &op1, pub.data(), n, true, 0, D_INVALID_CONTEXT},
      {"null info", session_, 1, nullptr, pub.data(), n, true, 0, D_INVALID_PARAM},
      {"null key", session_, 1, &op1, nullptr, n, true, 0, D_INVALID_PARAM},
      {"null output", session_, 1, &op1, pub.data(), n, false, 0, D_INVALID_PARAM},
      {"option 2", session_, 2, &op1, pub.data(), n, true, 0, D_INVALID_PARAM},
      {"operation 4", session_, 1, &op4, pub.data(), n, true, 0, D_INVALID_PARAM},
      {"empty destination", session_, 1, &empty_dst, pub.data(), n, true, 0, D_INVALID_KEY_ID},
      {"destination of 50", session_, 1, &full_dst, pub.data(), n, true, 0, D_INVALID_KEY_ID},
      {"rsa destination", session_, 1, &rsa_dst, pub.data(), n, true, 0, D_INVALID_PARAM},
      {"key of 0", session_, 1, &op1, pub.data(), 0, true, 0, D_INVALID_DATA_LENGTH},
      {"key of 8193", session_, 1, &op1, big.data(), 8193, true, 0, D_INVALID_DATA_LENGTH},
      {"reserved", session_, 1, &op1, pub.data(), n, true, 1, D_INVALID_PARAM},
  };
  // Read after the key was made, so the difference below covers the refused calls alone.
  const size_t before = Sent();
  for (const auto& c : enc_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(DKemEncaps(c.session, c.opt, c.info, c.key, c.key_len, c.out ? enc_.get() : nullptr, c.reserved),
                IsCode(c.want));
  }
  EXPECT_EQ(full_dst.szDst[49], 'd');  // the caller's record is left as it was
  struct DecCase {
    const char* what;
    VQ_KEM_INFO* info;
    const char* name;
    DWORD ct_len;
    // Null output is itself an error only for operation 1, so the row with the full destination,
    // operation 2, still fails for its id.
    bool out;
    int want;
  } dec_cases[] = {
      {"null name", &op1, nullptr, 768, true, D_INVALID_PARAM},
      {"name of 50", &op1, name50.c_str(), 768, true, D_INVALID_KEY_ID},
      {"null output for operation 1", &op1, "kem512", 768, false, D_INVALID_PARAM},
      {"ciphertext of 0", &op1, "kem512", 0, true, D_INVALID_DATA_LENGTH},
      {"ciphertext of 8193", &op1, "kem512", 8193, true, D_INVALID_DATA_LENGTH},
      {"destination of 50", &full_dst, "kem512", 768, false, D_INVALID_KEY_ID},
  };
  for (const auto& c : dec_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(DKemDecaps(session_, KEM_OPT_INFO, c.info, c.name, big.data(), c.ct_len, c.out ? &dec_ : nullptr, 0),
                IsCode(c.want));
  }
  EXPECT_EQ(Sent(), before);

  // The largest sizes go out; the HSM judges them.
  EXPECT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &op1, big.data(), 8192, enc_.get(), 0), IsCode(5009));
  EXPECT_THAT(DKemDecaps(session_, KEM_OPT_INFO, &op1, "kem512", big.data(), 8192, &dec_, 0), IsCode(5021));
  // Both requests were counted, so the two codes above came from the HSM and not from a check in
  // the library.
  EXPECT_EQ(Sent(), before + 2);
}

TEST_F(KemE2E, RepliesOfTheWrongSizeAreRefused) {
  std::vector<BYTE> pub = KemKey("kem512", ALG_ML_KEM_512);
  const DWORD n = static_cast<DWORD>(pub.size());
  VQ_KEM_INFO op1 = Info(1);
  // The sizes sit at or just past each limit: 831 against 64 + 768, 64 with nothing after the
  // secret field, a ciphertext of 8193 against 8192, 31 against a 32-byte secret and 69 against
  // the 68-byte record.
  struct Case {
    int code;
    int payload_size;
    int want;
  } cases[] = {
      {VQ_REQ_KEM_ENCAPS, 64 + 767, D_INVALID_RESPONSE},  // not the parameter set's ciphertext
      {VQ_REQ_KEM_ENCAPS, 64, D_INVALID_RESPONSE},        // no ciphertext at all
      {VQ_REQ_KEM_ENCAPS, 64 + 8193, D_MORE_DATA},
      {VQ_REQ_KEM_DECAPS, 31, D_INVALID_RESPONSE},
      {VQ_REQ_KEM_DECAPS, 69, D_MORE_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_size);
    // Set before the call, and bound to the request code so that it answers the direction under
    // test.
    Script({{"kind", "reply"}, {"id", 0}, {"payload_size", c.payload_size}, {"for_code", c.code}});
    // The decapsulation sends the first 768 bytes of the 822-byte key as its ciphertext. Their
    // content does not matter, since the reply is scripted.
    const int rv = c.code == VQ_REQ_KEM_ENCAPS
                       ? DKemEncaps(session_, KEM_OPT_INFO, &op1, pub.data(), n, enc_.get(), 0)
                       : DKemDecaps(session_, KEM_OPT_INFO, &op1, "kem512", pub.data(), 768, &dec_, 0);
    EXPECT_THAT(rv, IsCode(c.want));
  }
  // The session stays in step.
  EXPECT_THAT(DKemEncaps(session_, KEM_OPT_INFO, &op1, pub.data(), n, enc_.get(), 0), IsCode(D_SUCCESS));
}

}  // namespace
