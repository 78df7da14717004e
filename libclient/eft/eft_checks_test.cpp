// SPDX-License-Identifier: Apache-2.0
// Argument checks of the payment calls: the first failure in each call's
// order wins and nothing reaches the HSM; texts too long for their field are
// refused, never cut; size queries answer without traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/session_context.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

const BYTE kBlock[8] = {};
const std::string k32(32, 'k'), k33(33, 'k'), k49(49, 'n'), k50(50, 'n');
const std::string pan24(24, '4'), pan25(25, '4');
const char* kPan = "4123456789012345";

class EftChecks : public vq_test::SocketPeerTest {
 protected:
  HSESSIONCTX s() { return ctx_.get(); }
};

struct CheckCase {
  const char* name;
  int rv;
  std::function<int(HSESSIONCTX)> call;
};

TEST_F(EftChecks, FirstFailureWinsAndNothingIsSent) {
  static BYTE out[64], kcv[8];
  static char text[160], offset[13], pin[13];
  static DWORD len;
  const BYTE seq[2] = {};
  const CheckCase cases[] = {
      // PIN translation: PAN, then the source name, then the destination name.
      {"translate: 25-digit PAN before long names", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, k33.c_str(), k33.c_str(), 0, pan25.c_str(), kBlock, out, 0); }},
      {"translate: 33-character source", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, k33.c_str(), "d", 0, pan24.c_str(), kBlock, out, 0); }},
      {"translate: 33-character destination", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", k33.c_str(), 0, kPan, kBlock, out, 0); }},
      {"translate: null PAN with a PAN type", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", "d", 0, nullptr, kBlock, out, 0); }},
      {"translate: null output", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", "d", 0xFF, nullptr, kBlock, nullptr, 0); }},
      {"translate: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DPINBlockTranslate(nullptr, k33.c_str(), "d", 0, kPan, kBlock, out, 0); }},
      // CVV: key, PAN, date, service code, CVV.
      {"cvv: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateCVV(h, k33.c_str(), pan25.c_str(), "87011", "1011", text, 0); }},
      {"cvv: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateCVV(h, "k", pan25.c_str(), "87011", "1011", text, 0); }},
      {"cvv: 5-character date", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateCVV(h, "k", kPan, "87011", "1011", text, 0); }},
      {"cvv: 4-character service code", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateCVV(h, "k", kPan, "8701", "1011", text, 0); }},
      {"cvv: 4-digit CVV to verify", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyCVV(h, "k", kPan, "8701", "101", "1234", 0); }},
      {"cvv: null CVV to verify", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DVerifyCVV(h, "k", kPan, "8701", "101", nullptr, 0); }},
      {"cvv: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DVerifyCVV(nullptr, "k", kPan, "8701", "101", "123", 0); }},
      // PIN generation: operation, length, PGK, PAN, PIN.
      {"pin: operation 4 before the length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, k33.c_str(), kPan, 4, 13, nullptr, offset, pin, 0); }},
      {"pin: length 13", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, k33.c_str(), kPan, 1, 13, nullptr, offset, pin, 0); }},
      {"pin: length 3", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "p", kPan, 3, 3, nullptr, offset, pin, 0); }},
      {"pin: 33-character PGK", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, k33.c_str(), pan25.c_str(), 1, 4, nullptr, offset, pin, 0); }},
      {"pin: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "p", pan25.c_str(), 2, 4, "1234567890123", offset, pin, 0); }},
      {"pin: 13-digit PIN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "p", kPan, 2, 4, "1234567890123", offset, pin, 0); }},
      {"pin: null PIN for operation 2", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "p", kPan, 2, 4, nullptr, offset, pin, 0); }},
      // PIN block check: the offset first.
      {"check: 3-character offset before long names", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyPINBlock(h, k33.c_str(), k33.c_str(), pan25.c_str(), "123", kBlock, 0); }},
      {"check: 13-character offset", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyPINBlock(h, "t", "p", kPan, "1234567890123", kBlock, 0); }},
      {"check: 33-character PTK", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyPINBlock(h, k33.c_str(), k33.c_str(), kPan, "1234", kBlock, 0); }},
      {"check: 33-character PGK", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyPINBlock(h, "t", k33.c_str(), pan25.c_str(), "1234", kBlock, 0); }},
      {"check: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyPINBlock(h, "t", "p", pan25.c_str(), "1234", kBlock, 0); }},
      // DAC: key, PAN.
      {"dac: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateDAC(h, k33.c_str(), pan25.c_str(), seq, out, 0); }},
      {"dac: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyDAC(h, "imk", pan25.c_str(), seq, out, 0); }},
      {"dac: null DAC to verify", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DVerifyDAC(h, "imk", kPan, seq, nullptr, 0); }},
      // PVV: PGK, PVKI, PAN, PIN.
      {"pvv: 33-character PGK before the PVKI", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePVV(h, k33.c_str(), 7, kPan, "1234", text, 0); }},
      {"pvv: PVKI 7", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGeneratePVV(h, "p", 7, pan25.c_str(), "1234", text, 0); }},
      {"pvv: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePVV(h, "p", 6, pan25.c_str(), "1234567890123", text, 0); }},
      {"pvv: 13-digit PIN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePVV(h, "p", 0, kPan, "1234567890123", text, 0); }},
      // Check value from the HSM: name, buffers, type, then the name's length.
      {"kcv: null name", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { len = 3; return DEFTGetKcv(h, 7, nullptr, kcv, &len, 0); }},
      {"kcv: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTGetKcv(h, 1, "k", kcv, nullptr, 0); }},
      {"kcv: type 3", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { len = 3; return DEFTGetKcv(h, 3, k50.c_str(), kcv, &len, 0); }},
      {"kcv: 50-character name, never cut", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { len = 3; return DEFTGetKcv(h, 1, k50.c_str(), kcv, &len, 0); }},
      {"kcv: empty name", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { len = 3; return DEFTGetKcv(h, 1, "", kcv, &len, 0); }},
      {"kcv: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { len = 3; return DEFTGetKcv(nullptr, 1, "k", nullptr, &len, 0); }},
      // Export under a KEK: KEK name (not in mode 3), key name.
      {"export: 33-character KEK", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { len = 64; return DEFTExportKey(h, 1, k33.c_str(), k33.c_str(), out, &len, kcv, 0); }},
      {"export: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { len = 64; return DEFTExportKey(h, 3, k33.c_str(), k33.c_str(), out, &len, kcv, 0); }},
      {"export: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTExportKey(h, 1, "kek", "key", out, nullptr, kcv, 0); }},
      {"export: null check value buffer", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { len = 64; return DEFTExportKey(h, 4, "kek", "key", out, &len, nullptr, 0); }},
      {"export: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { len = 64; return DEFTExportKey(nullptr, 1, "kek", "key", out, &len, kcv, 0); }},
      // Import under a KEK: names, algorithm, key and check values.
      {"import: 33-character KEK before the algorithm", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_AES_128, k33.c_str(), "k", 0, kcv, kcv, kcv, kcv, out, 0); }},
      {"import: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", k33.c_str(), 0, kcv, kcv, kcv, kcv, out, 0); }},
      {"import: aes-128", D_INVALID_ALG_ID,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_AES_128, "kek", "k", 0, kcv, kcv, kcv, kcv, out, 0); }},
      {"import: null key", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", "k", 0, kcv, kcv, kcv, kcv, nullptr, 0); }},
      {"import: des without its check value", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", "k", 0, kcv, kcv, kcv, nullptr, out, 0); }},
      {"import: 3des-168 without a third component", D_INVALID_PARAM,
       [&](HSESSIONCTX h) {
         return DEFTKeKImport(h, 1, ALG_3DES_168, "kek", "k", 0, kcv, kcv, nullptr, nullptr, out, 0);
       }},
      {"import: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DEFTKeKImport(nullptr, 1, ALG_DES, "kek", "k", 0, kcv, kcv, kcv, kcv, out, 0); }},
      // LMK: session, length, LMK name, key name (49 at most, never cut).
      {"lmk: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTLmkEncrypt(h, k50.c_str(), 0, "k", '0', text, nullptr, 0); }},
      {"lmk: 50-character LMK", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { len = 160; return DEFTLmkEncrypt(h, k50.c_str(), 0, k50.c_str(), '0', text, &len, 0); }},
      {"lmk: 50-character key", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { len = 160; return DEFTLmkEncrypt(h, k49.c_str(), 0, k50.c_str(), '0', text, &len, 0); }},
      {"lmk: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { len = 160; return DEFTLmkEncrypt(nullptr, "l", 0, "k", '0', nullptr, &len, 0); }},
      // DUKPT: pointers, then flags that would change the payload's length.
      {"dukpt: null serial number", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateDUKPT(h, nullptr, kBlock, text, 0); }},
      {"dukpt: null output", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateDUKPT(h, kBlock, kBlock, nullptr, 0); }},
      {"dukpt: a low bit in the flags", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateDUKPT(h, kBlock, kBlock, text, 0x80000001u); }},
      {"dukpt: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DGenerateDUKPT(nullptr, kBlock, kBlock, text, 0); }},
      // TR-31: session, KBPK name, key name, block.
      {"tr31 import: 50-character KBPK", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTImportTR31(h, k50.c_str(), k50.c_str(), 0, kBlock, 8, 0); }},
      {"tr31 import: empty key", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTImportTR31(h, k49.c_str(), "", 0, nullptr, 0, 0); }},
      {"tr31 import: no block", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTImportTR31(h, "kbpk", "k", 0, nullptr, 8, 0); }},
      {"tr31 import: empty block", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTImportTR31(h, "kbpk", "k", 0, kBlock, 0, 0); }},
      {"tr31 import: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DEFTImportTR31(nullptr, k50.c_str(), "k", 0, kBlock, 8, 0); }},
      {"tr31 export: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTExportTR31(h, "", "", nullptr, 0x3044, 'N', 'E', out, nullptr, 0); }},
      {"tr31 export: 50-character KBPK", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) {
         len = 64;
         return DEFTExportTR31(h, k50.c_str(), nullptr, nullptr, 0x3044, 'N', 'E', out, &len, 0);
       }},
      {"tr31 export: null key", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { len = 64; return DEFTExportTR31(h, "kbpk", nullptr, nullptr, 0x3044, 'N', 'E', out, &len, 0); }},
      {"tr31 export: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { len = 64; return DEFTExportTR31(nullptr, "k", "k", nullptr, 0x3044, 'N', 'E', nullptr, &len, 0); }},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    memset(text, 'Z', sizeof(text));
    EXPECT_THAT(c.call(s()), IsCode(c.rv));
    EXPECT_TRUE(PeerHasNothing());
  }
}

TEST_F(EftChecks, LongestTextsThatFitAreSentWhole) {
  // 32-character names and a 24-digit PAN fill their fields up to the terminator.
  BYTE out[8];
  std::string reply(8, '\0');
  reply = std::string("\0\0\0\0\x08\0\0\0", 8) + std::string(8, 'x');
  PeerWrite(reply);
  ASSERT_THAT(DPINBlockTranslate(s(), k32.c_str(), k32.c_str(), 0, pan24.c_str(), kBlock, out, 0), IsCode(D_SUCCESS));
  const std::string sent = PeerDrain();
  ASSERT_EQ(sent.size(), 108u);
  EXPECT_EQ(sent.substr(8, 33), k32 + std::string(1, '\0'));
  EXPECT_EQ(sent.substr(8 + 34, 33), k32 + std::string(1, '\0'));
  EXPECT_EQ(sent.substr(8 + 75, 25), pan24 + std::string(1, '\0'));
  // 49 characters in a 50-byte field.
  PeerWrite(std::string("\0\0\0\0\x03\0\0\0abc", 11));
  BYTE kcv[3];
  DWORD len = 3;
  ASSERT_THAT(DEFTGetKcv(s(), 1, k49.c_str(), kcv, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(PeerDrain().substr(9), k49 + std::string(1, '\0'));
}

TEST_F(EftChecks, SizeQueriesWithoutTraffic) {
  DWORD len = 0;
  // The check value: 3, even for a null name or type 7.
  EXPECT_THAT(DEFTGetKcv(s(), 7, nullptr, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 3u);
  len = 0;
  EXPECT_THAT(DEFTLmkEncrypt(s(), nullptr, 0, nullptr, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 160u);
  len = 0;
  EXPECT_THAT(DEFTExportTR31(s(), "", "", nullptr, 0, 0, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 12288u);
  len = 0;
  EXPECT_THAT(DEFTGenKCVOffline(1, 91, nullptr, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 3u);
  EXPECT_TRUE(PeerHasNothing());
}

}  // namespace
