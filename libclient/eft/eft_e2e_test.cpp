// SPDX-License-Identifier: Apache-2.0
// Payment functions against the simulated HSM, which holds clear test keys
// and does real payment cryptography. Expected values come from the
// published methods as tests/support/eft_reference.py computes them (Python's
// cryptography, nothing of the simulator), and from the library's own
// offline check values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "eft_reference.h"
#include "eft_sim_test.h"
#include "hex_text.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using json = nlohmann::json;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::OfflineKcv;
using vq_test::Unhex;

constexpr int kOperationFailed = 5105;  // the HSM's answer to a value that does not verify
const char* kPan = "4123456789012345";
// Keys of the published CVV and DUKPT examples.
const char* kCvk = "0123456789abcdeffedcba9876543210";
const char* kPek1 = "00112233445566778899aabbccddeeff";
const char* kPek2 = "0f1e2d3c4b5a69788796a5b4c3d2e1f00123456789abcdef";
const char* kPgk = "4c2a1f0e3d5b6a79887766554433221f";
const char* kKek = "89e88cf7931444f334bd7547fc3f380c";
const char* kAes256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string Reference(const std::string& args) { return vq_test::EftReference(args); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

class EftE2E : public vq_test::EftSimTest {};

TEST_F(EftE2E, TranslatedPinBlockIsTheSameClearBlockUnderTheNewKey) {
  Put("pek1", ALG_3DES_112, kPek1);
  Put("pek2", ALG_3DES_168, kPek2);
  const std::string in_hex = Reference(std::string("pin-block ") + kPek1 + " 1234 " + kPan);
  const std::vector<BYTE> in = Unhex(in_hex);
  ASSERT_EQ(in.size(), 8u) << in_hex;
  BYTE out[8];
  ASSERT_THAT(DPINBlockTranslate(session_, "pek1", "pek2", 0, kPan, in.data(), out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(out, 8), Reference(std::string("reencrypt ") + kPek1 + " " + kPek2 + " " + in_hex));
  // To format 1: no PAN inside, a PIN of 4 digits.
  ASSERT_THAT(DPINBlockTranslate(session_, "pek1", "pek2", 1, kPan, in.data(), out, 0), IsCode(D_SUCCESS));
  const std::string clear = Reference(std::string("ecb-decrypt ") + kPek2 + " " + Hex(out, 8));
  EXPECT_EQ(clear.substr(0, 6), "141234") << clear;
  // A format 1 block travels with type 0xFF and no PAN, unchanged inside.
  BYTE back[8];
  ASSERT_THAT(DPINBlockTranslate(session_, "pek2", "pek1", 0xFF, nullptr, out, back, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Reference(std::string("ecb-decrypt ") + kPek1 + " " + Hex(back, 8)), clear);
  // The wrong PAN makes the block unreadable as format 0.
  EXPECT_THAT(DPINBlockTranslate(session_, "pek1", "pek2", 0, "4123456789012305", in.data(), out, 0),
              IsCode(kOperationFailed));
}

TEST_F(EftE2E, CvvAndPvvByTheirStandardMethods) {
  Put("cvk", ALG_3DES_112, kCvk);
  char cvv[4];
  ASSERT_THAT(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), IsCode(D_SUCCESS));
  EXPECT_STREQ(cvv, "561");  // the published example
  EXPECT_EQ(cvv, Reference(std::string("cvv ") + kCvk + " " + kPan + " 8701 101"));
  EXPECT_THAT(DVerifyCVV(session_, "cvk", kPan, "8701", "101", "561", 0), IsCode(D_SUCCESS));
  EXPECT_THAT(DVerifyCVV(session_, "cvk", kPan, "8701", "101", "562", 0), IsCode(kOperationFailed));
  EXPECT_THAT(DVerifyCVV(session_, "cvk", kPan, "8702", "101", "561", 0), IsCode(kOperationFailed));

  char published[5];
  ASSERT_THAT(DGeneratePVV(session_, "cvk", 1, kPan, "1234", published, 0), IsCode(D_SUCCESS));
  EXPECT_STREQ(published, "1894");  // the published PVV example
  EXPECT_EQ(Reference(std::string("pvv ") + kCvk + " " + kPan + " 1 1234"), "1894");
  for (BYTE pvki : {BYTE{0}, BYTE{1}, BYTE{6}}) {
    char pvv[5];
    ASSERT_THAT(DGeneratePVV(session_, "cvk", pvki, kPan, "4821", pvv, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(pvv, Reference(std::string("pvv ") + kCvk + " " + kPan + " " + std::to_string(pvki) + " 4821"));
  }
}

TEST_F(EftE2E, PinOffsetsByThe3624Method) {
  Put("pgk", ALG_3DES_112, kPgk);
  Put("ptk", ALG_3DES_112, kPek1);
  char offset[13], pin[13];
  ASSERT_THAT(DGeneratePIN(session_, "pgk", kPan, 2, 4, "4821", offset, pin, 0), IsCode(D_SUCCESS));
  const std::string expected = Reference(std::string("offset ") + kPgk + " " + kPan + " 4821");
  EXPECT_EQ(offset, expected);
  EXPECT_STREQ(pin, "4821");

  const std::vector<BYTE> block = Unhex(Reference(std::string("pin-block ") + kPek1 + " 4821 " + kPan));
  ASSERT_EQ(block.size(), 8u);
  EXPECT_THAT(DVerifyPINBlock(session_, "ptk", "pgk", kPan, expected.c_str(), block.data(), 0), IsCode(D_SUCCESS));
  for (size_t i = 0; i < expected.size(); ++i) {
    std::string wrong = expected;
    wrong[i] = static_cast<char>('0' + (wrong[i] - '0' + 1) % 10);
    EXPECT_THAT(DVerifyPINBlock(session_, "ptk", "pgk", kPan, wrong.c_str(), block.data(), 0),
                IsCode(kOperationFailed))
        << wrong;
  }
  // The natural PIN has offset zero; a random PIN comes with its own offset.
  ASSERT_THAT(DGeneratePIN(session_, "pgk", kPan, 1, 6, nullptr, offset, pin, 0), IsCode(D_SUCCESS));
  EXPECT_STREQ(offset, "000000");
  EXPECT_EQ(Reference(std::string("offset ") + kPgk + " " + kPan + " " + pin), "000000");
  ASSERT_THAT(DGeneratePIN(session_, "pgk", kPan, 3, 5, nullptr, offset, pin, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(strlen(pin), 5u);
  EXPECT_EQ(offset, Reference(std::string("offset ") + kPgk + " " + kPan + " " + pin));
}

TEST_F(EftE2E, DacGeneratedAndVerified) {
  Put("imk", ALG_3DES_112, kKek);
  const BYTE seq[2] = {0x00, 0x01};
  BYTE dac[2];
  ASSERT_THAT(DGenerateDAC(session_, "imk", kPan, seq, dac, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(DVerifyDAC(session_, "imk", kPan, seq, dac, 0), IsCode(D_SUCCESS));
  for (int i = 0; i < 2; ++i) {
    BYTE other[2] = {dac[0], dac[1]};
    other[i] ^= 0x01;
    EXPECT_THAT(DVerifyDAC(session_, "imk", kPan, seq, other, 0), IsCode(D_VERIFY_DAC_FAILED));
  }
  EXPECT_THAT(DVerifyDAC(session_, "nothing", kPan, seq, dac, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
}

TEST_F(EftE2E, CheckValuesOfTheHsmEqualTheOfflineOnes) {
  const struct {
    const char* name;
    int alg;
    std::string hex;
  } keys[] = {{"k_des", ALG_DES, "0123456789abcdef"},
              {"k_3des112", ALG_3DES_112, kPek1},
              {"k_3des168", ALG_3DES_168, kPek2},
              {"k_aes128", ALG_AES_128, kPgk},
              {"k_aes192", ALG_AES_192, std::string(kPek2)},
              {"k_aes256", ALG_AES_256, kAes256}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    Put(k.name, k.alg, k.hex);
    for (BYTE type : {BYTE{1}, BYTE{2}}) EXPECT_EQ(HsmKcv(k.name, type), OfflineKcv(type, k.alg, k.hex));
  }
  EXPECT_EQ(HsmKcv("absent", 1), "rv=" + std::to_string(D_ERR_CANNOT_OPEN_OBJ));
}

// A check value is 3 bytes: one of 0, 2, 4 or 128 bytes that the
// simulator answers compares with no key's and is refused (1006), the
// caller's buffer and length as they were.
TEST_F(EftE2E, ACheckValueOfAnotherLengthIsRefused) {
  Put("k_kcv", ALG_AES_128, kPgk);
  const std::string good = OfflineKcv(1, ALG_AES_128, kPgk);
  const struct {
    int reply_len;  // -1: the HSM's own check value
    int rv;
  } rows[] = {{0, D_INVALID_RESPONSE}, {2, D_INVALID_RESPONSE}, {4, D_INVALID_RESPONSE},
              {128, D_INVALID_RESPONSE}, {3, D_SUCCESS}, {-1, D_SUCCESS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply_len);
    if (row.reply_len >= 0) {
      Script({{"kind", "reply"}, {"for_code", 30028}, {"id", 0},
              {"payload_hex", std::string(2 * static_cast<size_t>(row.reply_len), 'c')}});
    }
    BYTE kcv[200];
    memset(kcv, 0xAA, sizeof(kcv));
    DWORD len = sizeof(kcv);
    EXPECT_THAT(DEFTGetKcv(session_, 1, "k_kcv", kcv, &len, 0), IsCode(row.rv));
    if (row.rv == D_SUCCESS) {
      EXPECT_EQ(len, 3u);
      EXPECT_EQ(Hex(kcv, 3), row.reply_len < 0 ? good : "cccccc");
    } else {
      EXPECT_EQ(len, sizeof(kcv));
      EXPECT_EQ(kcv[0], 0xAA);
    }
  }
}

TEST_F(EftE2E, KeysLeaveAndEnterUnderAKek) {
  Put("kek", ALG_3DES_112, kKek);
  Put("zpk", ALG_3DES_112, kPek1, EXPORTABLE_KEY);
  // Raw mode: the envelope opens in the test to the clear key.
  BYTE env[64], kcv[8];
  DWORD len = sizeof(env);
  ASSERT_THAT(DEFTExportKey(session_, 1, "kek", "zpk", env, &len, kcv, 0), IsCode(D_SUCCESS));
  ASSERT_EQ(len, 16u);
  EXPECT_EQ(Reference(std::string("ecb-decrypt ") + kKek + " " + Hex(env, len)), kPek1);
  EXPECT_EQ(Hex(kcv, 3), OfflineKcv(1, ALG_3DES_112, kPek1));

  // A block the test encrypts imports with its key's check value, or with
  // the check values of its DES components.
  const std::string clear = "2315208c9110ad401f0e3d5b6a798877";
  const std::vector<BYTE> blob = Unhex(Reference(std::string("ecb-encrypt ") + kKek + " " + clear));
  const std::vector<BYTE> final_kcv = Unhex(OfflineKcv(1, ALG_3DES_112, clear));
  ASSERT_THAT(DEFTKeKImport(session_, 1, ALG_3DES_112, "kek", "in1", EXPORTABLE_KEY, nullptr, nullptr, nullptr,
                            final_kcv.data(), blob.data(), 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("in1", 1), Hex(final_kcv));
  const std::vector<BYTE> c1 = Unhex(OfflineKcv(1, ALG_DES, clear.substr(0, 16)));
  const std::vector<BYTE> c2 = Unhex(OfflineKcv(1, ALG_DES, clear.substr(16)));
  ASSERT_THAT(DEFTKeKImport(session_, 1, ALG_3DES_112, "kek", "in2", 0, c1.data(), c2.data(), nullptr, nullptr,
                            blob.data(), 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(HsmKcv("in2", 1), Hex(final_kcv));
  // A check value that does not belong to the key is refused.
  ASSERT_THAT(DEFTKeKImport(session_, 1, ALG_3DES_112, "kek", "in3", 0, c2.data(), c1.data(), nullptr, nullptr,
                            blob.data(), 0),
              IsCode(kOperationFailed));
  EXPECT_THAT(DEFTKeKImport(session_, 1, ALG_3DES_112, "kek", "in1", 0, nullptr, nullptr, nullptr,
                            final_kcv.data(), blob.data(), 0),
              IsCode(D_ERR_OBJ_ALREADY_EXISTS));

  // The other two modes carry the key there and back.
  for (BYTE mode : {BYTE{2}, BYTE{4}}) {
    SCOPED_TRACE(mode);
    len = sizeof(env);
    ASSERT_THAT(DEFTExportKey(session_, mode, "kek", "zpk", env, &len, kcv, 0), IsCode(D_SUCCESS));
    ASSERT_EQ(len, 16u);
    if (mode == 4) {
      EXPECT_EQ(Hex(kcv, 8).substr(0, 6), OfflineKcv(1, ALG_3DES_112, kPek1));
    }
    const std::string name = "back" + std::to_string(mode);
    ASSERT_THAT(DEFTKeKImport(session_, mode, ALG_3DES_112, "kek", name.c_str(), 0, nullptr, nullptr, nullptr, kcv,
                              env, 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(HsmKcv(name.c_str(), 2), OfflineKcv(2, ALG_3DES_112, kPek1));
  }
  // Without a KEK: the size query after the HSM's answer, then the envelope.
  len = 0;
  ASSERT_THAT(DEFTExportKey(session_, 3, nullptr, "zpk", nullptr, &len, nullptr, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 16u);
  // A key that may not leave the HSM.
  Put("locked", ALG_3DES_112, kPek2);
  len = sizeof(env);
  EXPECT_THAT(DEFTExportKey(session_, 1, "kek", "locked", env, &len, kcv, 0), IsCode(D_ERR_OBJ_NOT_EXPORTABLE));
}

TEST_F(EftE2E, DukptInitialKeyOfThePublishedExample) {
  Put("dukpt_bdk", ALG_3DES_112, kCvk);
  const BYTE ksi[5] = {0xFF, 0xFF, 0x98, 0x76, 0x54};
  const BYTE ctr[5] = {0x32, 0x10, 0xE0, 0x00, 0x00};
  char dukpt[33];
  ASSERT_THAT(DGenerateDUKPT(session_, ksi, ctr, dukpt, 0), IsCode(D_SUCCESS));
  EXPECT_STREQ(dukpt, "6AC292FAA1315B4D858AB3A3D7D5933A");
  // Flags ride in the high bits; the simulator records them.
  ASSERT_THAT(DGenerateDUKPT(session_, ksi, ctr, dukpt, 0x00010000u), IsCode(D_SUCCESS));
  const json log = Control({{"cmd", "eft"}, {"op", "log"}, {"code", 30008}});
  EXPECT_EQ(log["requests"].back()["flags"], 0x00010000u) << log.dump();
}

TEST_F(EftE2E, LmkCryptogram) {
  Put("lmk00", ALG_3DES_112, kKek);
  Put("zpk", ALG_3DES_112, kPek1);
  char out[160];
  DWORD len = sizeof(out);
  ASSERT_THAT(DEFTLmkEncrypt(session_, "lmk00", 0, "zpk", 'U', out, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 34u);
  // The scheme letter, then the cryptogram in hexadecimal (the reference prints lower case).
  EXPECT_EQ(Lower(out), "u" + Reference(std::string("ecb-encrypt ") + kKek + " " + kPek1));
}

TEST_F(EftE2E, Tr31BlocksOpenOnBothSides) {
  Put("kbpk_t", ALG_3DES_112, kKek);
  Put("kbpk_a", ALG_AES_256, kAes256);
  Put("zpk", ALG_3DES_112, kPek1, EXPORTABLE_KEY);
  const struct {
    const char* kbpk;
    const char* kbpk_hex;
    const char* kind;
    const char* version;
  } kbpks[] = {{"kbpk_t", kKek, "tdea", "B"}, {"kbpk_a", kAes256, "aes", "D"}};
  for (const auto& k : kbpks) {
    SCOPED_TRACE(k.kind);
    std::vector<BYTE> block(EFT_TR31_MAX_BLOCK_LEN);
    DWORD len = static_cast<DWORD>(block.size());
    ASSERT_THAT(DEFTExportTR31(session_, k.kbpk, "zpk", nullptr, static_cast<WORD>('P' | ('0' << 8)), 'E', 'S',
                               block.data(), &len, 0),
                IsCode(D_SUCCESS));
    const std::string text(reinterpret_cast<char*>(block.data()), len);
    EXPECT_EQ(Reference(std::string("tr31-open ") + k.kbpk_hex + " " + k.kind + " " + text),
              std::string(k.version) + " P0 T E S " + kPek1);

    // A block the test builds for a known key imports, and the HSM's check
    // value of it is the known key's.
    const std::string known = "c1d0f8fb4958670dba40ab1f3752ef0d";
    const std::string built = Reference(std::string("tr31-wrap ") + k.kbpk_hex + " " + k.kind + " D0 T N E " + known);
    const std::string name = std::string("imported_") + k.kind;
    ASSERT_THAT(DEFTImportTR31(session_, k.kbpk, name.c_str(), 0, reinterpret_cast<const BYTE*>(built.data()),
                               static_cast<DWORD>(built.size()), 0),
                IsCode(D_SUCCESS))
        << built;
    EXPECT_EQ(HsmKcv(name.c_str(), 1), OfflineKcv(1, ALG_3DES_112, known));
    // One character of the MAC changed: refused.
    std::string tampered = built;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_THAT(DEFTImportTR31(session_, k.kbpk, "tampered", 0, reinterpret_cast<const BYTE*>(tampered.data()),
                               static_cast<DWORD>(tampered.size()), 0),
                IsCode(D_ERR_INVALID_SIGNATURE));
  }
}

// Texts too long for their fields never reach the HSM, and the session
// they were refused on goes on working.
TEST_F(EftE2E, OverLongTextsAreRefusedBeforeSending) {
  Put("cvk", ALG_3DES_112, kCvk);
  Control({{"cmd", "eft"}, {"op", "clear"}});
  const std::string k33(33, 'k'), k34(34, 'k'), k50(50, 'k'), pan25(25, '4');
  const BYTE block[8] = {};
  BYTE out[16];
  char text[16];
  DWORD len = sizeof(out);
  EXPECT_THAT(DPINBlockTranslate(session_, "cvk", k34.c_str(), 0, kPan, block, out, 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DGenerateCVV(session_, "cvk", pan25.c_str(), "8701", "101", text, 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DVerifyCVV(session_, "cvk", kPan, "87011", "101", "561", 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DGeneratePVV(session_, "cvk", 0, kPan, "1234567890123", text, 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DEFTExportKey(session_, 1, "kek", k33.c_str(), out, &len, out, 0), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DEFTKeKImport(session_, 1, ALG_DES, k34.c_str(), "k", 0, nullptr, nullptr, nullptr, block, block, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  len = 3;
  EXPECT_THAT(DEFTGetKcv(session_, 1, k50.c_str(), out, &len, 0), IsCode(D_INVALID_KEY_ID));
  EXPECT_THAT(DEFTImportTR31(session_, k50.c_str(), "k", 0, block, 8, 0), IsCode(D_INVALID_KEY_ID));
  EXPECT_TRUE(Control({{"cmd", "eft"}, {"op", "log"}})["requests"].empty());
  char cvv[4];
  EXPECT_THAT(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Control({{"cmd", "eft"}, {"op", "log"}})["requests"].size(), 1u);
  // A key id as long as its 33-byte field (owner, "/" and name) fills it,
  // nothing cut: the same key under that id gives the same value.
  const std::string name(33 - options_.user.size() - 1, 'c');
  const std::string id33 = options_.user + "/" + name;
  ASSERT_EQ(id33.size(), 33u);
  Put(name, ALG_3DES_112, kCvk);
  char same[4];
  EXPECT_THAT(DGenerateCVV(session_, id33.c_str(), kPan, "8701", "101", same, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(same, 4), std::string(cvv, 4));
}

// Replies of the wrong size, errors and a dropped connection, as the
// simulator scripts them.
TEST_F(EftE2E, ScriptedRepliesAndFaults) {
  Put("cvk", ALG_3DES_112, kCvk);
  char cvv[4] = {'Z', 'Z', 'Z', 'Z'};
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", "353631"}});
  EXPECT_THAT(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(std::string(cvv, 4), "ZZZZ");
  // The session is still in step.
  ASSERT_THAT(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), IsCode(D_SUCCESS));
  EXPECT_STREQ(cvv, "561");
  Script({{"kind", "error"}, {"code", 5008}});
  EXPECT_THAT(DVerifyCVV(session_, "cvk", kPan, "8701", "101", "561", 0), IsCode(5008));
  char dukpt[33];
  const BYTE ksn[5] = {};
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 40}, {"read_payload", true}});
  EXPECT_THAT(DGenerateDUKPT(session_, ksn, ksn, dukpt, 0), IsCode(D_SUCCESS));
  Script({{"kind", "close"}});
  EXPECT_LT(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), 0);
}

}  // namespace
