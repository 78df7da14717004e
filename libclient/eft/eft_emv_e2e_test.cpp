// SPDX-License-Identifier: Apache-2.0
// EMV cryptograms, MACs, script encryption and key derivation against the
// simulated HSM. Expected values come from the same test keys by the EMV
// card-key (option A) and session-key derivations and the methods of EMV
// Book 2, computed by tests/support/eft_reference.py with Python's
// cryptography, apart from the simulator's code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "eft_reference.h"
#include "hex_text.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::EftReference;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;

// Calls the public D functions on a simulator session and compares each result with one that
// EftReference works out from the raw key hex. The simulator is started once for the suite, and
// SetUp stores the four test keys under fixed names before each test, so both sides start from
// equal key bytes. The reference side is a chain: CardKey yields a card key, SessionKey mixes a
// nonce into it, and that key becomes an argument of the next reference command. Keys made inside
// the HSM are compared by check value through HsmKcv.
constexpr int kEftEmvOperationFailed = 5105;
const char* kEftEmvPan = "4123456789012345";
// The reference commands take the sequence number as this text and the API takes it as the bytes
// in kSeq; the two must stay equal.
const char* kSeqHex = "0001";
// Test issuer master keys (application cryptograms, secure-messaging
// integrity and confidentiality).
const char* kImkAc = "0123456789abcdeffedcba9876543210";
const char* kImkSmi = "89e88cf7931444f334bd7547fc3f380c";
const char* kImkSmc = "4c2a1f0e3d5b6a79887766554433221f";
const char* kTpk = "00112233445566778899aabbccddeeff";

class EftEmvE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // The base class goes first, and the keys are then stored through the simulator's control
  // channel, not through the API under test.
  void SetUp() override {
    SimSessionTest::SetUp();
    Put("imk_ac", ALG_3DES_112, kImkAc);
    Put("imk_smi", ALG_3DES_112, kImkSmi);
    Put("imk_smc", ALG_3DES_112, kImkSmc);
    Put("tpk", ALG_3DES_112, kTpk);
  }
  static void Put(const std::string& name, int alg, const std::string& hex, DWORD attrs = 0) {
    const json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name},
                                 {"alg", alg}, {"attrs", attrs}, {"data_hex", hex}});
    // An answer without an "ok" member counts as a failure. The assertion leaves only Put, but
    // GoogleTest skips the test body after a fatal failure in SetUp.
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // Returns hex text, ready to be pasted into a further reference command, either as the MAC key
  // itself or as the input of SessionKey.
  static std::string CardKey(const char* imk) {
    return EftReference(std::string("card-key ") + imk + " " + kEftEmvPan + " " + kSeqHex);
  }
  static std::string SessionKey(const std::string& key, const std::string& r) {
    return EftReference("session-key " + key + " " + r);
  }
  // Gives six hex digits on success and "rv=" with the code on failure, so a single string
  // comparison can check a key's value or its absence.
  std::string HsmKcv(const char* name) {
    BYTE kcv[3];
    DWORD len = sizeof(kcv);
    const int rv = DEFTGetKcv(session_, 1, name, kcv, &len, 0);
    return rv == D_SUCCESS ? Hex(kcv, 3) : "rv=" + std::to_string(rv);
  }
};

const BYTE kSeq[2] = {0x00, 0x01};

TEST_F(EftEmvE2E, ArpcByMethods1And2) {
  const std::string arqc = "a1b2c3d4e5f60718", arc = "3030", nonce = "002a0000cafebabe";
  VQ_CALC_ARPC_EMV_METHOD_1 m1{};
  // Six bytes are copied without the terminator; the zero initialisation of the record supplies
  // it, and the library refuses a name that does not end inside its field.
  std::memcpy(m1.szIssuerMK, "imk_ac", 6);
  std::memcpy(m1.szPAN, kEftEmvPan, strlen(kEftEmvPan));
  std::memcpy(m1.pbSEQ, kSeq, 2);
  std::memcpy(m1.pbARQC, Unhex(arqc).data(), 8);
  std::memcpy(m1.pbARC, Unhex(arc).data(), 2);
  std::memcpy(m1.pbNONCE, Unhex(nonce).data(), 8);
  // The nonce and this byte are set before the first call, yet operation 1 must still give the
  // card-key result. Only operation 2 brings the session key in.
  m1.bOP = 1;
  const std::string udk = CardKey(kImkAc);
  BYTE arpc[8];
  // Method 1 under the card key.
  ASSERT_THAT(DCalculateARPC_Ex(session_, 1, &m1, arpc, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(arpc, 8), EftReference("arpc1 " + udk + " " + arqc + " " + arc));
  // The single-argument form must agree with the record form for the same inputs.
  ASSERT_THAT(DCalculateARPC(session_, "imk_ac", kEftEmvPan, kSeq, m1.pbARQC, m1.pbARC, arpc, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(arpc, 8), EftReference("arpc1 " + udk + " " + arqc + " " + arc));
  // Method 1 under the session key of the nonce.
  ASSERT_THAT(DCalculateARPC_Ex(session_, 2, &m1, arpc, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(arpc, 8), EftReference("arpc1 " + SessionKey(udk, nonce) + " " + arqc + " " + arc));

  // Method 2: the 4-byte MAC of ARQC || CSU || PAD under the session key.
  VQ_CALC_ARPC_EMV_METHOD_2 m2{};
  std::memcpy(m2.szIssuerMK, "imk_ac", 6);
  std::memcpy(m2.szPAN, kEftEmvPan, strlen(kEftEmvPan));
  std::memcpy(m2.pbSEQ, kSeq, 2);
  std::memcpy(m2.pbNONCE, Unhex(nonce).data(), 8);
  m2.bOP = 4;
  std::memcpy(m2.pbARQC, Unhex(arqc).data(), 8);
  // CSU and PAD are filled once and only their lengths change per row, so a row with length 0 also
  // shows that the bytes present in the field stay out of the MAC.
  std::memcpy(m2.pbCSU, Unhex("00820000").data(), 4);
  std::memcpy(m2.pbPAD, Unhex("0102030405060708").data(), 8);
  // Covers each optional part absent and present. The last row is the longest message: 8 + 4 + 8 =
  // 20 bytes.
  const struct {
    DWORD csu, pad;
    std::string input;
  } rows[] = {{0, 0, arqc}, {4, 0, arqc + "00820000"}, {0, 8, arqc + "0102030405060708"},
              {4, 8, arqc + "008200000102030405060708"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    m2.dwCSULen = r.csu;
    m2.dwPADLen = r.pad;
    // A known pattern makes it visible which bytes the call writes.
    std::memset(arpc, 0xEE, sizeof(arpc));
    ASSERT_THAT(DCalculateARPC_Ex(session_, 3, &m2, arpc, 0), IsCode(D_SUCCESS));
    // Eight hex digits are the first 4 bytes of the full reference MAC.
    EXPECT_EQ(Hex(arpc, 4), EftReference("iso9797-mac 2 " + SessionKey(udk, nonce) + " " + r.input).substr(0, 8));
    // The 4-byte reply must leave the second half of the caller's buffer alone.
    EXPECT_EQ(Hex(arpc + 4, 4), "eeeeeeee");
  }
  // An unknown key is the HSM's to refuse.
  std::memcpy(m1.szIssuerMK, "nothing", 8);
  EXPECT_THAT(DCalculateARPC_Ex(session_, 1, &m1, arpc, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
}

TEST_F(EftEmvE2E, MacsUnderCardAndSessionKeys) {
  const std::string data = "8418000010aabbccddeeff0011223344";
  const std::vector<BYTE> d = Unhex(data);
  const std::string nonce = "1122334455667788";
  const std::vector<BYTE> n = Unhex(nonce);
  const std::string sk = SessionKey(CardKey(kImkSmi), nonce);
  BYTE mac[8];
  // Operation 8 gives a MAC of 8 bytes, where operation 4 in the method 2 test gives 4.
  ASSERT_THAT(DGenerateEMV_MAC(session_, 8, "imk_smi", kEftEmvPan, kSeq, n.data(), static_cast<DWORD>(d.size()), d.data(),
                               mac, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(mac, 8), EftReference("iso9797-mac 2 " + sk + " " + data));
  // The same message without a nonce: the expected key falls back from the session key to the card
  // key.
  ASSERT_THAT(DGenerateEMV_HMAC(session_, 8, "imk_smi", kEftEmvPan, kSeq, nullptr, static_cast<DWORD>(d.size()), d.data(),
                                mac, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(mac, 8), EftReference("iso9797-mac 2 " + CardKey(kImkSmi) + " " + data));
  // No PAN: the issuer key itself; no data: one padding block.
  ASSERT_THAT(DGenerateEMV_MAC(session_, 8, "imk_smi", nullptr, nullptr, nullptr, 0, nullptr, mac, 0),
              IsCode(D_SUCCESS));
  // The dash takes the place of the empty message in the reference command.
  EXPECT_EQ(Hex(mac, 8), EftReference(std::string("iso9797-mac 2 ") + kImkSmi + " -"));
}

TEST_F(EftEmvE2E, ScriptEncryptionWithAndWithoutItsMac) {
  // Ten bytes, deliberately not a multiple of the 8-byte block, so the result is padded to 16.
  const std::string data = "0412345678ffffffffff";
  const std::vector<BYTE> d = Unhex(data);
  const std::string enc_nonce = "a1b2c3d4e5f60718", mac_nonce = "0102030405060708";
  const std::vector<BYTE> en = Unhex(enc_nonce), mn = Unhex(mac_nonce);
  const std::string enc_sk = SessionKey(CardKey(kImkSmc), enc_nonce);
  const std::string mac_sk = SessionKey(CardKey(kImkSmi), mac_nonce);
  for (BYTE mode : {BYTE{1}, BYTE{2}}) {
    SCOPED_TRACE(mode);
    BYTE enc[64], mac[8];
    DWORD len = sizeof(enc);
    ASSERT_THAT(DEncryptEMV(session_, mode, "imk_smc", en.data(), 4, "imk_smi", mn.data(), kEftEmvPan, kSeq,
                            static_cast<DWORD>(d.size()), d.data(), &len, enc, mac, 0),
                IsCode(D_SUCCESS));
    // The mode goes into the reference command as well, so each pass of the loop has its own
    // expected ciphertext.
    const std::string expected = EftReference("script-enc " + enc_sk + " " + std::to_string(mode) + " " + data);
    EXPECT_EQ(Hex(enc, len), expected);
    // The MAC covers the encrypted data and not the plain text, so the expected ciphertext is its
    // input. Operation 4 fills 4 bytes, and the rest of the 8-byte MAC field is zero.
    EXPECT_EQ(Hex(mac, 8), EftReference("iso9797-mac 2 " + mac_sk + " " + expected).substr(0, 8) + "00000000");
  }
  // Without the MAC's nonce no MAC is asked: eight zero bytes.
  BYTE enc[64], mac[8];
  DWORD len = sizeof(enc);
  // The MAC key name is still passed here; the missing nonce alone is enough to drop the MAC.
  ASSERT_THAT(DEncryptEMV(session_, 1, "imk_smc", en.data(), 4, "imk_smi", nullptr, kEftEmvPan, kSeq,
                          static_cast<DWORD>(d.size()), d.data(), &len, enc, mac, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(mac, 8), "0000000000000000");
  // A short buffer: 1005 with the needed length, the MAC already written.
  len = 8;
  // Overwrites the earlier result, so a match below can only come from the call that reports the
  // short buffer.
  std::memset(mac, 'Z', sizeof(mac));
  // Operation 8 is used this time, so the whole MAC is compared without cutting it.
  EXPECT_THAT(DEncryptEMV(session_, 1, "imk_smc", en.data(), 8, "imk_smi", mn.data(), kEftEmvPan, kSeq,
                          static_cast<DWORD>(d.size()), d.data(), &len, enc, mac, 0),
              IsCode(D_MORE_DATA));
  // Ten bytes of data become two blocks, 16 bytes, which do not fit the 8 offered.
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Hex(mac, 8),
            EftReference("iso9797-mac 2 " + mac_sk + " " + EftReference("script-enc " + enc_sk + " 1 " + data)));
}

TEST_F(EftEmvE2E, IdnAndPinChangeBlocks) {
  // The IDN is the first two bytes of the MAC of ATC || UN under the
  // session key of ATC || 0000 || UN.
  const std::string atc = "002a", un = "deadbeef";
  // The session key input is 2 + 2 + 4 = 8 bytes: ATC, two zero bytes, then UN.
  const std::string sk = SessionKey(CardKey(kImkAc), atc + "0000" + un);
  const std::vector<BYTE> idn = Unhex(EftReference("iso9797-mac 2 " + sk + " " + atc + un).substr(0, 4));
  const std::vector<BYTE> a = Unhex(atc), u = Unhex(un);
  EXPECT_THAT(DCheckIDN(session_, "imk_ac", kEftEmvPan, kSeq, a.data(), u.data(), idn.data(), 0), IsCode(D_SUCCESS));
  std::vector<BYTE> wrong = idn;
  // One bit differs, and in the second byte, so a comparison that stopped after the first byte
  // would be caught.
  wrong[1] ^= 1;
  EXPECT_THAT(DCheckIDN(session_, "imk_ac", kEftEmvPan, kSeq, a.data(), u.data(), wrong.data(), 0),
              IsCode(kEftEmvOperationFailed));

  const std::string nonce = "0011223344556677";
  const std::vector<BYTE> n = Unhex(nonce);
  // The PIN blocks are made under the same transport key that SetUp stored as "tpk", so the HSM
  // can open them.
  const std::vector<BYTE> new_pb = Unhex(EftReference(std::string("pin-block ") + kTpk + " 4821 " + kEftEmvPan));
  const std::vector<BYTE> old_pb = Unhex(EftReference(std::string("pin-block ") + kTpk + " 1234 " + kEftEmvPan));
  const std::string smc_sk = SessionKey(CardKey(kImkSmc), nonce);
  BYTE out[32];
  DWORD len = sizeof(out);
  // Operation 1 runs without the old PIN block. The expected value depends on two keys: the card
  // key of imk_ac and the session key of imk_smc.
  ASSERT_THAT(DGenerateEMV_PinBlock(session_, 1, n.data(), "tpk", "imk_ac", "imk_smc", kEftEmvPan, kSeq, nullptr,
                                    new_pb.data(), out, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(out, len), EftReference("pin-change " + CardKey(kImkAc) + " " + smc_sk + " 4821"));
  // The previous call replaced len with the length of its result, so the buffer size has to be set
  // again.
  len = sizeof(out);
  // Operation 2 also takes the old block, and the reference command gets the old PIN 1234 as an
  // extra last argument.
  ASSERT_THAT(DGenerateEMV_PinBlock(session_, 2, n.data(), "tpk", "imk_ac", "imk_smc", kEftEmvPan, kSeq, old_pb.data(),
                                    new_pb.data(), out, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(out, len), EftReference("pin-change " + CardKey(kImkAc) + " " + smc_sk + " 4821 1234"));
}

TEST_F(EftEmvE2E, DerivedKeyExistsAndOpensOnlyWhenMade) {
  // Eight bytes of derivation data. The reference takes them in two parts, cut after twelve
  // digits: 234567890123 and 4500.
  const std::string y = "2345678901234500";
  const std::vector<BYTE> data = Unhex(y);
  HKEYCTX key = nullptr;
  ASSERT_THAT(DDeriveEMV_Key(session_, "imk_ac", 8, data.data(), 1, EXPORTABLE_KEY, "card_mk", &key, 0),
              IsCode(D_SUCCESS));
  ASSERT_NE(key, nullptr);
  // The option A key of the data, usable through its handle.
  const std::string expected = EftReference(std::string("card-key ") + kImkAc + " " + y.substr(0, 12) + " " +
                                            y.substr(12, 4));
  BYTE kcv[3];
  DWORD kcv_len = sizeof(kcv);
  // The derived key is compared by check value: this one is computed from the reference key's
  // bytes, the other is asked from the HSM by name.
  ASSERT_THAT(DEFTGenKCVOffline(1, ALG_3DES_112, Unhex(expected).data(), 16, kcv, &kcv_len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("card_mk"), Hex(kcv, 3));
  DWORD alg = 0, alg_len = sizeof(alg);
  EXPECT_THAT(DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &alg_len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(alg, static_cast<DWORD>(ALG_3DES_112));
  // The removal also prepares the refused case below, which reuses the name "card_mk" and expects
  // no such key to exist.
  EXPECT_THAT(DDestroyKey(&key, REMOVE_FROM_HSM), IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("card_mk"), "rv=" + std::to_string(D_ERR_CANNOT_OPEN_OBJ));

  // Refused by the HSM (an option it does not know): no key, no handle.
  HKEYCTX none = nullptr;
  // The handle starts as null and must stay so, because a refused derivation returns before the
  // step that opens the key.
  EXPECT_THAT(DDeriveEMV_Key(session_, "imk_ac", 8, data.data(), 9, 0, "card_mk", &none, 0),
              IsCode(D_ERR_INVALID_PAYLOAD));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(HsmKcv("card_mk"), "rv=" + std::to_string(D_ERR_CANNOT_OPEN_OBJ));
  // Encrypted 16 bytes under the source: a 3des-112 key.
  const std::vector<BYTE> sixteen = Unhex("00112233445566778899aabbccddeeff");
  ASSERT_THAT(DDeriveEMV_Key(session_, "imk_ac", 16, sixteen.data(), 2, 0, "enc_key", &key, 0), IsCode(D_SUCCESS));
  ASSERT_THAT(DEFTGenKCVOffline(1, ALG_3DES_112,
                                Unhex(EftReference(std::string("ecb-encrypt ") + kImkAc +
                                                   " 00112233445566778899aabbccddeeff")).data(),
                                16, kcv, &kcv_len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("enc_key"), Hex(kcv, 3));
  DDestroyKey(&key, 0);
}

}  // namespace
