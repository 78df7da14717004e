// SPDX-License-Identifier: Apache-2.0
// Replies whose size cannot be right, per request family, through the
// simulated HSM's scripted replies: each is refused with 1006, or 1100 for a
// signature (never taken as a signature, a digest, ciphertext or a valid
// verification), and the session
// stays in step for the next request. A reply of the right size passes, as a
// control.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "crypto_e2e_support.h"
#include "crypto/ecc_sig.h"
#include "crypto/rsa_ops.h"
#include "crypto/verify.h"
#include "hex_text.h"
#include "hsm_sim_fixture.h"
#include "vq_aap.h"
#include "velkor.h"

namespace {

using namespace crypto_e2e;

// The fixture creates its session with this pair, and two tests log in again with it after
// wrecking a connection. The key put or generated straight on the simulator also names this user
// as owner, so the constants and those uses have to stay the same.
constexpr const char* kCryptoReplySizeUser = "replysize";
constexpr const char* kCryptoReplySizePassword = "Rep1y-Size-Pass";

// Id 0 is the status that the passing controls carry, so a case built here can be wrong only in
// its size. The action is tied to one request code; a call that sends another request does not
// match it.
json Reply(DWORD code, int size) {
  return {{"kind", "reply"}, {"for_code", code}, {"id", 0}, {"payload_size", size}, {"read_payload", true}};
}
// Starts from Reply and overwrites only the id, for a reply whose status rather than its size is
// the point.
json ReplyAs(DWORD code, DWORD id, int size) {
  json action = Reply(code, size);
  action["id"] = id;
  return action;
}
// Sets id and len as bare header fields with no payload key, so len is only what the header
// claims. With id 0 and len 0 it is the one form the verification tests accept as valid.
json Header(DWORD code, DWORD id, DWORD len) {
  return {{"kind", "header"}, {"for_code", code}, {"id", id}, {"len", len}};
}

// One scripted answer and the exact code the call must return for it. The text goes into the
// failure trace, which matters because one EXPECT line in Run serves all the cases.
struct Case {
  const char* what;
  json action;
  int expected;
};

// sim_, session_ and keys_ come from the base fixture. Test bodies work on that one session_, so a
// test that breaks the connection on purpose has to close it and open a new one into the same
// variable before it goes on or ends.
class ReplySize : public CryptoSimTest<ReplySize> {
 public:
  static constexpr const char* kSuiteUser = kCryptoReplySizeUser;
  static constexpr const char* kSuitePassword = kCryptoReplySizePassword;

 protected:

  // Opens a key that already exists on the simulator and records the handle in keys_. A null
  // handle is not recorded but is still returned, so the caller must assert on it.
  HKEYCTX Open(const std::string& name) {
    HKEYCTX key = OpenKey(session_, name);
    if (key) keys_.push_back(key);
    return key;
  }

  // Runs op once per case with the case's scripted reply, then checks that
  // the session still answers a plain request.
  void Run(const std::vector<Case>& cases, const std::function<int()>& op) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The action has to be queued before op sends its request. ASSERT leaves only Run, not the
      // test that called it, so a failure here skips the remaining cases while the test body
      // carries on.
      ASSERT_TRUE(sim_->Script(c.action.dump()));
      EXPECT_EQ(op(), c.expected);
      BYTE rnd[8];
      // Reply bytes left unread, or read beyond the reply, would surface in this unrelated
      // request. It is an ASSERT because on a session out of step the results of later cases would
      // mean nothing.
      ASSERT_EQ(DGetRandom(session_, rnd, sizeof(rnd)), D_SUCCESS) << "session out of step";
    }
  }

};


// The 8192-byte buffer is larger than every signature size scripted in these tests, so a refusal
// comes from the size check and not from lack of room. len_out is filled on failure too, which
// lets a test see whether a failed call touched the caller's length.
int SignHashed(HKEYCTX key, int hash_alg, const Bytes& hash, DWORD flags, DWORD* len_out = nullptr) {
  Bytes sig(8192);
  DWORD len = static_cast<DWORD>(sig.size());
  int rv = DSignHashedData(key, const_cast<BYTE*>(hash.data()), static_cast<DWORD>(hash.size()), hash_alg, flags,
                           sig.data(), &len);
  if (len_out) *len_out = len;
  return rv;
}

TEST_F(ReplySize, RsaSignaturesMustHaveTheKeySize) {
  HKEYCTX key = Generate("rs_rsa", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const Bytes hash = Pattern(32);
  // Request 68 and the older road (raw request 7) alike.
  for (DWORD code : {VQ_REQ_RSA_SIGN, VQ_REQ_ASYM_ENC}) {
    // The flag picks the road: with DISABLE_LEGACY_SIGN the signature goes out as VQ_REQ_RSA_SIGN,
    // without it as VQ_REQ_ASYM_ENC. It must agree with the code the replies are scripted for.
    const DWORD flags = code == VQ_REQ_RSA_SIGN ? DISABLE_LEGACY_SIGN : 0;
    SCOPED_TRACE(code);
    // A 2048-bit modulus gives 2048 / 8 = 256 bytes. 128 and 512 are right for 1024-bit and
    // 4096-bit keys, so a check that took any usual RSA size, instead of this key's own, would
    // fail here.
    Run({{"empty", Reply(code, 0), D_MALFORMED_SIGNATURE},
         {"12 bytes", Reply(code, 12), D_MALFORMED_SIGNATURE},
         {"128 bytes", Reply(code, 128), D_MALFORMED_SIGNATURE},
         {"255 bytes (a byte short)", Reply(code, 255), D_MALFORMED_SIGNATURE},
         {"257 bytes (a byte long)", Reply(code, 257), D_MALFORMED_SIGNATURE},
         {"512 bytes", Reply(code, 512), D_MALFORMED_SIGNATURE}},
        [&] { return SignHashed(key, ALG_SHA2_256, hash, flags); });
    DWORD len = 0;
    // The same scripted reply with the right size passes, which shows that the cases above were
    // refused for their length and nothing else.
    ASSERT_TRUE(sim_->Script(Reply(code, 256).dump()));
    EXPECT_EQ(SignHashed(key, ALG_SHA2_256, hash, flags, &len), D_SUCCESS);
    EXPECT_EQ(len, 256u);
  }
  // A reply announcing about 1 GiB, then the connection closes: the call
  // fails and the caller's length stays what the caller gave.
  ASSERT_TRUE(sim_->Script(json({{"kind", "header"}, {"for_code", VQ_REQ_RSA_SIGN}, {"id", 0}, {"len", 0x3FFFFFEF},
                                 {"read_payload", true}, {"then", "close"}})
                               .dump()));
  DWORD len = 0;
  // Only success is ruled out; the exact code for a connection lost in mid-reply is not pinned
  // down. The length expected next is 8192, the value SignHashed puts in before the call.
  EXPECT_NE(SignHashed(key, ALG_SHA2_256, hash, DISABLE_LEGACY_SIGN, &len), D_SUCCESS);
  EXPECT_EQ(len, 8192u);
  // The connection is gone, so the test tidies up itself: first the key handle, then keys_, so
  // that no destroyed handle stays listed there, then the session the key was opened on. The new
  // login leaves session_ usable for whatever follows.
  DDestroyKey(&key, 0);
  keys_.clear();
  DCloseSession(&session_, 0);
  ASSERT_EQ(vq_test::OpenPasswordSession(*sim_, kCryptoReplySizeUser, kCryptoReplySizePassword, 0, &session_), D_SUCCESS);
}

TEST_F(ReplySize, EcdsaDerSignaturesWithinTheCurvesSize) {
  HKEYCTX key = Generate("rs_ec", ALG_ECC_SECP256R1);
  ASSERT_NE(key, nullptr);
  const Bytes hash = Pattern(32);
  // The HSM's reply is DER under both flags; SIGN_ECC_P11_FORMAT changes only what the caller
  // gets. The same bad replies must therefore be refused on the plain path and on the converting
  // one.
  for (DWORD flags : {0u, static_cast<DWORD>(SIGN_ECC_P11_FORMAT)}) {
    SCOPED_TRACE(flags);
    // For a 256-bit curve the longest DER signature is 2 + 2 * (2 + 33) = 72 bytes, the 33rd octet
    // being a leading zero that keeps the number positive. The shortest is 2 + 2 * (2 + 1) = 8. So
    // 7 and 73 each lie one byte outside the range.
    Run({{"empty", Reply(VQ_REQ_ECC_SIGN, 0), D_MALFORMED_SIGNATURE},
         {"7 bytes (under the shortest DER signature)", Reply(VQ_REQ_ECC_SIGN, 7), D_MALFORMED_SIGNATURE},
         {"73 bytes", Reply(VQ_REQ_ECC_SIGN, 73), D_MALFORMED_SIGNATURE},
         {"400 bytes", Reply(VQ_REQ_ECC_SIGN, 400), D_MALFORMED_SIGNATURE}},
        [&] { return SignHashed(key, ALG_SHA2_256, hash, flags); });
  }
  // The HSM's own signature passes, in both forms.
  DWORD len = 0;
  EXPECT_EQ(SignHashed(key, ALG_SHA2_256, hash, 0, &len), D_SUCCESS);
  EXPECT_GE(len, 8u);
  EXPECT_LE(len, 72u);
  EXPECT_EQ(SignHashed(key, ALG_SHA2_256, hash, SIGN_ECC_P11_FORMAT, &len), D_SUCCESS);
  // The P11 form is r and s side by side at full width, 32 + 32 bytes, so its length is fixed
  // while that of the DER form varies.
  EXPECT_EQ(len, 64u);
}

// Replies of a plausible size whose form is wrong: cut, padded, garbled.
// The DER is written out by hand: SEQUENCE { INTEGER r, INTEGER s }.
TEST_F(ReplySize, EcdsaSignaturesOfTheWrongFormAreRefused) {
  HKEYCTX key = Generate("rs_ec_form", ALG_ECC_SECP256R1);
  ASSERT_NE(key, nullptr);
  const Bytes hash = Pattern(32);
  const std::string r = vq_test::CountingHex(32, 0x01), s = vq_test::CountingHex(32, 0x21);
  // 0x44 is 68, two INTEGERs of 2 + 32 bytes each, and with the SEQUENCE header the whole is 70
  // bytes. That is inside the 8 to 72 range, so the variants built from it have to be caught by
  // parsing and not by size.
  const std::string whole = "30440220" + r + "0220" + s;
  // Gives the payload byte for byte, since Reply can only set a size.
  const auto reply = [](const std::string& hex) {
    return json{{"kind", "reply"}, {"for_code", VQ_REQ_ECC_SIGN}, {"id", 0}, {"payload_hex", hex},
                {"read_payload", true}};
  };
  for (DWORD flags : {0u, static_cast<DWORD>(SIGN_ECC_P11_FORMAT)}) {
    SCOPED_TRACE(flags);
    // Most variants keep the outer length true so that a single fault is left. "r negative" sets
    // the top bit of the first octet. "r zero" has length 0x25 = 3 + 34. "s cut inside" says 0x43
    // = 67, which matches the bytes sent, but s still claims 32 octets and has 31. "r longer" has
    // 33 octets starting with 01, a value above 2^256. "garbled length" is the opposite: the
    // INTEGERs are right and the SEQUENCE claims 69 bytes where 68 follow.
    Run({{"whole", reply(whole), D_SUCCESS},
         {"cut by a byte", reply(whole.substr(0, whole.size() - 2)), D_MALFORMED_SIGNATURE},
         {"padded by a byte", reply(whole + "00"), D_MALFORMED_SIGNATURE},
         {"not a SEQUENCE", reply("31440220" + r + "0220" + s), D_MALFORMED_SIGNATURE},
         {"s not an INTEGER", reply("30440220" + r + "0420" + s), D_MALFORMED_SIGNATURE},
         {"r negative", reply("30440220" + std::string("81") + r.substr(2) + "0220" + s), D_MALFORMED_SIGNATURE},
         {"r zero", reply("3025020100" + std::string("0220") + s), D_MALFORMED_SIGNATURE},
         {"garbled length", reply("30450220" + r + "0220" + s), D_MALFORMED_SIGNATURE},
         {"s cut inside", reply("30430220" + r + "0220" + s.substr(0, s.size() - 2)), D_MALFORMED_SIGNATURE},
         {"r longer than the curve's order", reply("30450221" + std::string("01") + r + "0220" + s),
          D_MALFORMED_SIGNATURE},
         // DER writes a length below 0x80 in one octet, and a long form in
         // as few octets as hold it.
         {"SEQUENCE length in two octets", reply("308144" + std::string("0220") + r + "0220" + s),
          D_MALFORMED_SIGNATURE},
         {"SEQUENCE length in three octets", reply("30820044" + std::string("0220") + r + "0220" + s),
          D_MALFORMED_SIGNATURE},
         {"r length in two octets", reply("3045028120" + r + "0220" + s), D_MALFORMED_SIGNATURE},
         {"s length in three octets", reply("30460220" + r + "02820020" + s), D_MALFORMED_SIGNATURE}},
        [&] { return SignHashed(key, ALG_SHA2_256, hash, flags); });
  }
}

TEST_F(ReplySize, EdDsaAndPostQuantumSignaturesOfTheParameterSetsSize) {
  HKEYCTX ed = Generate("rs_ed", ALG_ECX_ED25519);
  ASSERT_NE(ed, nullptr);
  // The key is put on the simulator with a single byte of data, just enough for a handle to be
  // opened. That will do because each signature asked of it below is scripted.
  SimControl(*sim_, {{"cmd", "crypto"}, {"op", "put"}, {"owner", kCryptoReplySizeUser}, {"name", "rs_ml"}, {"alg", 500},
                     {"data_hex", "00"}});
  HKEYCTX ml = Open("rs_ml");
  ASSERT_NE(ml, nullptr);
  const Bytes msg = Pattern(40);
  // An Ed25519 signature is always 64 bytes, so one byte more is as wrong as half of it.
  // ALG_IDENTITY_FUNC passes the 40-byte message as it is, not a digest of it.
  Run({{"empty", Reply(VQ_REQ_EDDSA_SIGN, 0), D_MALFORMED_SIGNATURE},
       {"32 bytes", Reply(VQ_REQ_EDDSA_SIGN, 32), D_MALFORMED_SIGNATURE},
       {"65 bytes", Reply(VQ_REQ_EDDSA_SIGN, 65), D_MALFORMED_SIGNATURE},
       {"64 bytes", Reply(VQ_REQ_EDDSA_SIGN, 64), D_SUCCESS}},
      [&] { return SignHashed(ed, ALG_IDENTITY_FUNC, msg, 0); });
  // 2420 bytes is the fixed signature size of this key's parameter set; 2419 is refused for a
  // single missing byte.
  Run({{"empty", Reply(VQ_REQ_MLDSA_SIGN, 0), D_MALFORMED_SIGNATURE},
       {"2419 bytes", Reply(VQ_REQ_MLDSA_SIGN, 2419), D_MALFORMED_SIGNATURE},
       {"2420 bytes", Reply(VQ_REQ_MLDSA_SIGN, 2420), D_SUCCESS}},
      [&] { return SignHashed(ml, ALG_IDENTITY_FUNC, msg, 0); });
}

TEST_F(ReplySize, EmptySignaturesOfDsaAndPowerSign) {
  // The DSA key is made by a simulator command and then opened by name, unlike the RSA and EC
  // keys, which come from Generate.
  SimControl(*sim_, {{"cmd", "crypto"}, {"op", "gen_dsa"}, {"owner", kCryptoReplySizeUser}, {"name", "rs_dsa"}, {"alg", 150}});
  HKEYCTX dsa = Open("rs_dsa");
  ASSERT_NE(dsa, nullptr);
  const Bytes hash = Pattern(32);
  Run({{"empty", Reply(VQ_REQ_DSA_SIGN, 0), D_MALFORMED_SIGNATURE}},
      [&] { return SignHashed(dsa, ALG_SHA2_256, hash, 0); });
  Run({{"empty", Reply(VQ_REQ_POWER_SIGN, 0), D_MALFORMED_SIGNATURE}}, [&] {
    // This call takes a key name instead of a handle and returns a buffer of its own through sig.
    // Starting from null lets the DFree below cover a call that failed and one that wrongly
    // succeeded.
    DWORD len = 0;
    BYTE* sig = nullptr;
    int rv = DPowerSignHash(session_, const_cast<char*>("rs_dsa"), ALG_SHA2_256, static_cast<DWORD>(hash.size()),
                            const_cast<BYTE*>(hash.data()), &len, &sig);
    if (sig) DFree(sig);
    return rv;
  });
}

// The call knows only the key's name, not its type, so a size is judged against what an RSA or an
// ECDSA key could produce. The hand-written case is 9 bytes: a complete 8-byte SEQUENCE with r = 1
// and s = 1, then one stray byte. Its size is plausible for DER, so only parsing to the end
// reveals the extra byte.
TEST_F(ReplySize, PowerSignaturesOfASizeSomeKeyMakes) {
  HKEYCTX rsa = Generate("rs_power_rsa", ALG_RSA_2048);
  ASSERT_NE(rsa, nullptr);
  HKEYCTX ec = Generate("rs_power_ec", ALG_ECC_SECP256R1);
  ASSERT_NE(ec, nullptr);
  const Bytes data = Pattern(100);
  DWORD len = 0;
  auto power_sign = [&](const char* name) {
    // len is the outer variable, so the checks after the cases read the length of the latest call.
    // Resetting it keeps an earlier result from passing for a new one.
    len = 0;
    BYTE* sig = nullptr;
    int rv = DPowerSignHash(session_, const_cast<char*>(name), ALG_SHA2_256, static_cast<DWORD>(data.size()),
                            const_cast<BYTE*>(data.data()), &len, &sig);
    if (sig) DFree(sig);
    return rv;
  };
  // Neither an RSA modulus of any key size nor one whole DER ECDSA signature.
  Run({{"12 bytes", Reply(VQ_REQ_POWER_SIGN, 12), D_MALFORMED_SIGNATURE},
       {"255 bytes", Reply(VQ_REQ_POWER_SIGN, 255), D_MALFORMED_SIGNATURE},
       {"257 bytes", Reply(VQ_REQ_POWER_SIGN, 257), D_MALFORMED_SIGNATURE},
       {"7 bytes", Reply(VQ_REQ_POWER_SIGN, 7), D_MALFORMED_SIGNATURE},
       {"DER with bytes behind it",
        json{{"kind", "reply"}, {"for_code", VQ_REQ_POWER_SIGN}, {"id", 0}, {"payload_hex", "3006020101020101ff"}},
        D_MALFORMED_SIGNATURE}},
      [&] { return power_sign("rs_power_rsa"); });
  // The HSM's own signatures pass.
  EXPECT_EQ(power_sign("rs_power_rsa"), D_SUCCESS);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(power_sign("rs_power_ec"), D_SUCCESS);
  EXPECT_GE(len, 8u);
  EXPECT_LE(len, 72u);
}

TEST_F(ReplySize, DigestsOfTheAlgorithmsSize) {
  const Bytes data = Pattern(100);
  // Runs a whole hash and returns the first code that is not success. DCreateHash is expected to
  // succeed even where the start reply is scripted as bad, so that fault has to show up in the
  // DHashData code.
  auto digest = [&](int alg) {
    HHASHCTX h = nullptr;
    EXPECT_EQ(DCreateHash(session_, alg, nullptr, 0, &h), D_SUCCESS);
    int rv = DHashData(h, const_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
    // The value is asked for only when the data went through; otherwise the failure code of
    // DHashData is the result. 64 bytes hold a digest of either algorithm used here, so the buffer
    // is never the reason for a refusal.
    if (rv == D_SUCCESS) {
      BYTE value[64];
      DWORD len = sizeof(value);
      rv = DGetHashParam(h, DHP_HASH_VALUE, value, &len, 0);
    }
    // A handle whose end request failed stays alive; end it on the HSM's own answer.
    if (DDestroyHash(&h) != D_SUCCESS && h != nullptr) DDestroyHash(&h);
    return rv;
  };
  // SHA-256 gives 32 bytes, so 33 is one too many. The cases cover all three requests of a hash:
  // the start with its context id, the data chunk, whose reply carries nothing, and the end with
  // the digest.
  Run({{"empty value", Reply(VQ_REQ_HASH_END, 0), D_INVALID_RESPONSE},
       {"16 bytes for SHA-256", Reply(VQ_REQ_HASH_END, 16), D_INVALID_RESPONSE},
       {"33 bytes for SHA-256", Reply(VQ_REQ_HASH_END, 33), D_INVALID_RESPONSE},
       {"context id of 3 bytes", Reply(VQ_REQ_HASH_START, 3), D_INVALID_RESPONSE},
       {"no context id", Reply(VQ_REQ_HASH_START, 0), D_INVALID_RESPONSE},
       {"data behind a chunk's reply", Reply(VQ_REQ_HASH_CONT, 4), D_INVALID_RESPONSE}},
      [&] { return digest(ALG_SHA2_256); });
  // 32 bytes, right for SHA-256, are refused here: the size is checked against the algorithm of
  // this hash, not against a list of known digest sizes.
  Run({{"48 bytes for SHA-384", Reply(VQ_REQ_HASH_END, 48), D_SUCCESS},
       {"32 bytes for SHA-384", Reply(VQ_REQ_HASH_END, 32), D_INVALID_RESPONSE}},
      [&] { return digest(ALG_SHA2_384); });
}

TEST_F(ReplySize, AesCbcOutputInWholeBlocks) {
  HKEYCTX key = Generate("rs_aes", ALG_AES_128);
  ASSERT_NE(key, nullptr);
  // The 64 spare bytes leave room for the padding and for a scripted reply that is too long. With
  // n = 37 the buffer has 101 bytes, so a 64-byte reply would fit and must be refused for its
  // count alone.
  auto encrypt = [&](DWORD n) {
    Bytes buf(n + 64, 0x11);
    DWORD len = n;
    return DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()));
  };
  // Decryption works in place and its output is no longer than its input, so the buffer needs no
  // spare room.
  auto decrypt = [&](DWORD n) {
    Bytes buf(n, 0x22);
    DWORD len = n;
    return DDecrypt(key, nullptr, TRUE, 0, buf.data(), &len);
  };
  // One request 26 for short data.
  Run({{"empty", Reply(VQ_REQ_FAST_SYM_OP, 0), D_INVALID_RESPONSE},
       {"17 bytes", Reply(VQ_REQ_FAST_SYM_OP, 17), D_INVALID_RESPONSE},
       {"33 bytes", Reply(VQ_REQ_FAST_SYM_OP, 33), D_INVALID_RESPONSE}},
      [&] { return encrypt(20); });
  // Neither size can be the plaintext here: 32 bytes of ciphertext are two whole blocks, so the
  // reply must not be empty or end inside a block.
  Run({{"empty", Reply(VQ_REQ_FAST_SYM_OP, 0), D_INVALID_RESPONSE},
       {"15 bytes", Reply(VQ_REQ_FAST_SYM_OP, 15), D_INVALID_RESPONSE}},
      [&] { return decrypt(32); });
  // A context (request 5) fed in chunks (request 6).
  Run({{"chunk of 15 bytes", Reply(VQ_REQ_CONT_SYMMETRIC_OP, 15), D_INVALID_RESPONSE},
       {"empty chunk", Reply(VQ_REQ_CONT_SYMMETRIC_OP, 0), D_INVALID_RESPONSE}},
      [&] { return encrypt(1500); });
  // Whole blocks, but not as many as were sent: output lost or made up. (A
  // new handle: the failed chunks above left their context open on the old
  // one, where the next call goes on.)
  key = Generate("rs_aes_blocks", ALG_AES_128);
  ASSERT_NE(key, nullptr);
  // 37 bytes are padded to 48, three blocks. Both replies are multiples of 16, so a check for
  // whole blocks alone would let them through; the count must match what was sent.
  Run({{"16 bytes for 48", Reply(VQ_REQ_FAST_SYM_OP, 16), D_INVALID_RESPONSE},
       {"64 bytes for 48", Reply(VQ_REQ_FAST_SYM_OP, 64), D_INVALID_RESPONSE}},
      [&] { return encrypt(37); });
  Run({{"first chunk short", Reply(VQ_REQ_CONT_SYMMETRIC_OP, 1024), D_INVALID_RESPONSE}},
      [&] { return encrypt(3000); });
  // A later chunk's reply empty or short, after a first one that was right.
  for (int size : {0, 16, 944}) {
    SCOPED_TRACE("later chunk of " + std::to_string(size) + " bytes");
    // Two actions are queued in order: the first lets the simulator answer the first chunk itself,
    // the second falsifies the next one. Run scripts a single action per case, so this loop
    // repeats its session check by hand.
    ASSERT_TRUE(sim_->Script(json({{"kind", "pass"}, {"for_code", VQ_REQ_CONT_SYMMETRIC_OP}}).dump()));
    ASSERT_TRUE(sim_->Script(Reply(VQ_REQ_CONT_SYMMETRIC_OP, size).dump()));
    EXPECT_EQ(encrypt(3000), D_INVALID_RESPONSE);
    BYTE rnd[8];
    ASSERT_EQ(DGetRandom(session_, rnd, sizeof(rnd)), D_SUCCESS) << "session out of step";
  }
  // The HSM's own answers still pass.
  EXPECT_EQ(encrypt(20), D_SUCCESS);
  EXPECT_EQ(encrypt(37), D_SUCCESS);
  EXPECT_EQ(encrypt(1500), D_SUCCESS);
  // The four lengths take both roads, one request for 20 and 37 bytes and a context with chunks
  // for 1500 and 3000, all on the handle that has just seen refusals.
  EXPECT_EQ(encrypt(3000), D_SUCCESS);
}

TEST_F(ReplySize, AVerificationIsValidOnlyOnTheValidReply) {
  const Bytes hash = Pattern(32);
  const Bytes sig = Pattern(256);
  const Bytes msg = Pattern(40);
  // The senders are called directly with the name "any" and a made-up signature. No such key is
  // needed, because the verdict comes from the scripted reply.
  struct Request {
    const char* name;
    DWORD code;
    std::function<int()> call;
  } requests[] = {
      {"RSA", VQ_REQ_RSA_VERIFY,
       [&] {
         return ModCoreRsaEccVerify(session_, VQ_REQ_RSA_VERIFY, "any", D_PKCS1_PADDING, ALG_SHA2_256, hash.data(),
                                    32, sig.data(), 256);
       }},
      {"ECDSA", VQ_REQ_ECDSA_VERIFY,
       [&] {
         return ModCoreRsaEccVerify(session_, VQ_REQ_ECDSA_VERIFY, "any", 0, ALG_SHA2_256, hash.data(), 32,
                                    sig.data(), 72);
       }},
      {"DSA", VQ_REQ_DSA_VERIFY,
       [&] {
         return ModCoreRsaEccVerify(session_, VQ_REQ_DSA_VERIFY, "any", 0, ALG_SHA2_256, hash.data(), 32,
                                    sig.data(), 64);
       }},
      {"EdDSA", VQ_REQ_EDDSA_VERIFY,
       [&] { return ModCoreEdDsaVerify(session_, "any", ALG_IDENTITY_FUNC, sig.data(), 64, msg.data(), 40); }},
      {"ML-DSA", VQ_REQ_MLDSA_VERIFY,
       [&] {
         return ModCorePqcVerify(session_, VQ_REQ_MLDSA_VERIFY, 0, 0, 0, nullptr, "any", 40, msg.data(), 256,
                                 sig.data());
       }},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.name);
    // Success needs both id 0 and no payload: id 0 with 4 bytes behind it is refused, though its
    // status alone would read as valid. The HSM's own refusal code, 5107, must reach the caller
    // unchanged, so that it can be told from a malformed reply.
    Run({{"header-only reply", Header(r.code, 0xFFFFFFF3, 50), D_INVALID_RESPONSE},
         {"status with data", Reply(r.code, 4), D_INVALID_RESPONSE},
         {"refusal", json{{"kind", "error"}, {"for_code", r.code}, {"code", 5107}}, 5107},
         {"valid", Header(r.code, 0, 0), D_SUCCESS}},
        r.call);
    // A notification is no verdict, and no reply of this request: the
    // session is out of step for good.
    ASSERT_TRUE(sim_->Script(ReplyAs(r.code, 0xFFFFFFFC, 0).dump()));
    EXPECT_EQ(r.call(), D_INVALID_RESPONSE);
    // Nothing is scripted for this second call. It must still not report a valid signature, since
    // an answer read now could belong to the request before it.
    EXPECT_NE(r.call(), D_SUCCESS);
    // A fresh session for the next request in the table, which would otherwise fail for the
    // notification sent here and not for its own cases.
    DCloseSession(&session_, 0);
    ASSERT_EQ(vq_test::OpenPasswordSession(*sim_, kCryptoReplySizeUser, kCryptoReplySizePassword, 0, &session_), D_SUCCESS);
  }
}

TEST_F(ReplySize, EccVerificationWithThePublicKeyAndRsaPublicBlocks) {
  HKEYCTX key = Generate("rs_pub", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  const Bytes hash = Pattern(32);
  const Bytes sig = Pattern(72);
  const Bytes pub = Pattern(91);
  // The same header that gives D_INVALID_RESPONSE in the test above comes back from this sender as
  // D_ERROR_NOTIFY. The public key is sent along as 91 patterned bytes, and the valid case still
  // passes, so the verdict rests on the reply and not on a local look at the key.
  Run({{"status with data", Reply(VQ_REQ_ECC_VERIFY, 4), D_INVALID_RESPONSE},
       {"header-only reply", Header(VQ_REQ_ECC_VERIFY, 0xFFFFFFF3, 50), D_ERROR_NOTIFY},
       {"valid", Header(VQ_REQ_ECC_VERIFY, 0, 0), D_SUCCESS}},
      [&] {
        return Mod_Core_Ecc_Verify(session_, 72, sig.data(), 91, pub.data(), ALG_SHA2_256, 32, hash.data());
      });
  // Request 8: the block comes back with its own size.
  auto encrypt = [&] {
    // 20 bytes go in, but the padded block has the size of the key, 2048 / 8 = 256, so the buffer
    // must hold that much. This is also the only reply size accepted below.
    Bytes buf(256, 0x33);
    DWORD len = 20;
    return DEncrypt(key, nullptr, TRUE, 0, buf.data(), &len, 256);
  };
  Run({{"short block", Reply(VQ_REQ_RSA_PUBLIC, 128), D_INVALID_RESPONSE},
       {"long block", Reply(VQ_REQ_RSA_PUBLIC, 257), D_INVALID_RESPONSE},
       {"block", Reply(VQ_REQ_RSA_PUBLIC, 256), D_SUCCESS}},
      encrypt);
}

}  // namespace

namespace {

TEST_F(ReplySize, AFailedHashUpdateRefusesEveryLaterUseWithItsCode) {
  HKEYCTX key = Generate("rs_hash_rsa", ALG_RSA_2048);
  ASSERT_NE(key, nullptr);
  Bytes data = Pattern(100);
  // The expected code is also what the later calls on the same hash must return. An error header
  // with code 0 must not pass as success, so it turns into D_INVALID_RESPONSE before it is kept.
  const Case cases[] = {
      {"error reply", json{{"kind", "error"}, {"for_code", VQ_REQ_HASH_CONT}, {"code", 5013}}, 5013},
      {"error header with code 0", json{{"kind", "error"}, {"for_code", VQ_REQ_HASH_CONT}, {"code", 0}},
       D_INVALID_RESPONSE},
      {"over-long reply", Reply(VQ_REQ_HASH_CONT, 4), D_INVALID_RESPONSE},
      {"end mark", json{{"kind", "end_of_list"}, {"for_code", VQ_REQ_HASH_CONT}, {"read_payload", true}},
       D_NO_MORE_OBJECT},
  };
  // Run does not fit here: several calls have to be made on one handle after the failure, and each
  // case needs a new hash because the failure stays with the old one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HHASHCTX hash = nullptr;
    ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &hash), D_SUCCESS);
    ASSERT_TRUE(sim_->Script(c.action.dump()));
    // This call uses up the scripted reply. The calls that follow have none of their own, so the
    // code they repeat must have been remembered by the hash.
    EXPECT_EQ(DHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0), c.expected);
    // What the HSM absorbed is unknown: no digest, no signature, no more data.
    BYTE value[64];
    DWORD len = sizeof(value);
    EXPECT_EQ(DGetHashParam(hash, DHP_HASH_VALUE, value, &len, 0), c.expected);
    Bytes sig(256);
    DWORD sig_len = static_cast<DWORD>(sig.size());
    EXPECT_EQ(DSignHash(hash, key, DISABLE_LEGACY_SIGN, sig.data(), &sig_len), c.expected);
    EXPECT_EQ(DHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0), c.expected);
    HHASHCTX copy = nullptr;
    // A copy would carry the unknown state into a handle without the failure mark, so duplication
    // is refused too and leaves the output null.
    EXPECT_EQ(DDuplicateHash(hash, 0, &copy), c.expected);
    EXPECT_EQ(copy, nullptr);
    DDestroyHash(&hash);
    BYTE rnd[8];
    ASSERT_EQ(DGetRandom(session_, rnd, sizeof(rnd)), D_SUCCESS) << "session out of step";
  }
  // A hash whose updates went through still signs.
  HHASHCTX hash = nullptr;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &hash), D_SUCCESS);
  ASSERT_EQ(DHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0), D_SUCCESS);
  BYTE value[32];
  // One byte less than a SHA-256 digest needs, though the array itself has 32. The call must fail
  // and report 32, and the signing below shows that asking with too little room does not spoil the
  // hash.
  DWORD value_len = 31;
  EXPECT_EQ(DGetHashParam(hash, DHP_HASH_VALUE, value, &value_len, 0), D_MORE_DATA);
  EXPECT_EQ(value_len, 32u) << "1005 tells the length needed";
  Bytes sig(256);
  DWORD sig_len = static_cast<DWORD>(sig.size());
  EXPECT_EQ(DSignHash(hash, key, DISABLE_LEGACY_SIGN, sig.data(), &sig_len), D_SUCCESS);
  DDestroyHash(&hash);
}

}  // namespace
