// SPDX-License-Identifier: Apache-2.0
// Payment requests as they leave the library, byte for byte, and the three
// reply kinds; the test plays the HSM's end of the connection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "eft/eft_request.h"
#include "eft_wire_text.h"
#include "hex_text.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::Hex;
using vq_test::IsCode;

using vq_test::eft_wire::B;
using vq_test::eft_wire::ErrorReply;
using vq_test::eft_wire::F;
using vq_test::eft_wire::Header;
using vq_test::eft_wire::Reply;
using vq_test::eft_wire::U32;

// Serves both as the input block of requests and as the 8-byte reply, so a test can compare
// outputs with the same bytes.
const BYTE kEftRequestBlock[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The length is passed explicitly because the array has no terminator.
const std::string kBlockBytes(reinterpret_cast<const char*>(kEftRequestBlock), 8);
const char* kEftRequestPan = "4123456789012345";

class EftWire : public vq_test::SocketPeerTest {
 protected:
  HSESSIONCTX s() { return ctx_.get(); }
};

// One row of the table: the reply queued for the call, the call itself, and the bytes the library
// must have sent by the time it returns.
struct EftRequestWireCase {
  const char* name;
  std::string reply;
  // The lambdas capture locals of the test by reference, so a case must not outlive the test body
  // that builds it.
  std::function<int(HSESSIONCTX)> call;
  std::string request;  // header and body as they must arrive
};

// Runs each exported call against a queued reply and compares the whole request, header included.
// The second number given to Header is the expected length word: for 30001 it is 33 + 1 + 33 + 8 +
// 25 = 100, and without a PAN the 25-byte field is left out altogether, giving 75.
TEST_F(EftWire, EveryRequestByteForByte) {
  // The three-byte check values are all different, so a component that lands in the wrong slot of
  // request 30021 changes the expected bytes.
  static BYTE out8[8], dac[2], kcv[8], env[64], kcv_final[3] = {1, 2, 3}, k1[3] = {4, 5, 6}, k2[3] = {7, 8, 9},
                                                   k3[3] = {10, 11, 12}, blob[24];
  static char cvv[4], pvv[5], offset[13], pin[13], dukpt[33], lmk_out[160];
  static DWORD len;
  // Bytes A0 to B7, no two alike. The 30021 cases expect the first 8 of them for ALG_DES, 16 for
  // ALG_3DES_112 and all 24 for ALG_3DES_168, with zeros filling the rest of the 24-byte field.
  for (int i = 0; i < 24; ++i) blob[i] = static_cast<BYTE>(0xA0 + i);
  const std::string blob_hex = Hex(blob, 24);
  const BYTE ksi[5] = {0xFF, 0xFF, 0x98, 0x76, 0x54}, ctr[5] = {0x32, 0x10, 0xE0, 0x00, 0x01};
  const std::string key_block(200, 'K');
  // 32 characters is the longest name that leaves room for the terminator in a 33-byte field, so
  // this case shows that it goes out uncut.
  const std::string src32(32, 's');
  // In the 30021 rows four 8-byte check value slots follow the two words. Components take the
  // leading slots, one per 8 bytes of key; a final value goes into the first and the fourth. In
  // the flagged 30008 row the length word is 0x80000000 combined with the 10 body bytes, hence
  // 0x8000000A.
  const EftRequestWireCase cases[] = {
      {"30001 with the PAN", Reply(kBlockBytes),
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "pek_in", src32.c_str(), 0, kEftRequestPan, kEftRequestBlock, out8, 0); },
       Header(30001, 100) + F("pek_in", 33) + B("00") + F(src32, 33) + kBlockBytes + F(kEftRequestPan, 25)},
      {"30001 type 0xFF, no PAN", Reply(kBlockBytes),
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "pek_in", "pek_out", 0xFF, nullptr, kEftRequestBlock, out8, 0); },
       Header(30001, 75) + F("pek_in", 33) + B("ff") + F("pek_out", 33) + kBlockBytes},
      {"30002 generate", Reply(std::string("561\0", 4)),
       [&](HSESSIONCTX h) { return DGenerateCVV(h, "cvk", kEftRequestPan, "8701", "101", cvv, 0); },
       Header(30002, 68) + B("01") + F("cvk", 33) + F(kEftRequestPan, 25) + F("8701", 5) + F("101", 4)},
      {"30002 verify", Reply(""),
       [&](HSESSIONCTX h) { return DVerifyCVV(h, "cvk", kEftRequestPan, "8701", "101", "561", 0); },
       Header(30002, 72) + B("02") + F("cvk", 33) + F(kEftRequestPan, 25) + F("8701", 5) + F("101", 4) +
           F("561", 4)},
      {"30003 zeros", Reply(F("123456", 13) + F("000000", 13)),
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "pgk", kEftRequestPan, 1, 6, nullptr, offset, pin, 0); },
       Header(30003, 72) + B("01") + F("pgk", 33) + F(kEftRequestPan, 25) + F("000000", 13)},
      {"30003 the caller's PIN", Reply(F("4321", 13) + F("9876", 13)),
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "pgk", kEftRequestPan, 2, 4, "4321", offset, pin, 0); },
       Header(30003, 72) + B("01") + F("pgk", 33) + F(kEftRequestPan, 25) + F("4321", 13)},
      {"30003 random", Reply(F("123456", 13) + F("000000", 13)),
       [&](HSESSIONCTX h) { return DGeneratePIN(h, "pgk", kEftRequestPan, 3, 6, nullptr, offset, pin, 0); },
       Header(30003, 72) + B("01") + F("pgk", 33) + F(kEftRequestPan, 25) + F("RRRRRR", 13)},
      {"30004", Reply(""),
       [&](HSESSIONCTX h) { return DVerifyPINBlock(h, "ptk", "pgk", kEftRequestPan, "1234", kEftRequestBlock, 0); },
       Header(30004, 112) + F("ptk", 33) + F("pgk", 33) + F(kEftRequestPan, 25) + F("1234", 13) + kBlockBytes},
      {"30009", Reply(B("abcd")),
       [&](HSESSIONCTX h) {
         // The sequence number follows the PAN as two raw bytes: 33 + 25 + 2 = 60.
         const BYTE seq[2] = {0x00, 0x01};
         return DGenerateDAC(h, "imk", kEftRequestPan, seq, dac, 0);
       },
       Header(30009, 60) + F("imk", 33) + F(kEftRequestPan, 25) + B("0001")},
      {"30010", Reply("1234"),
       [&](HSESSIONCTX h) { return DGeneratePVV(h, "pvk", 6, kEftRequestPan, "1234", pvv, 0); },
       Header(30010, 72) + F("pvk", 33) + B("06") + F(kEftRequestPan, 25) + F("1234", 13)},
      {"30028", Reply(B("112233")),
       [&](HSESSIONCTX h) {
         // The capacity equals the 3-byte reply, the smallest that succeeds. It is set inside the
         // lambda because the cases share len and each call may change it.
         len = 3;
         return DEFTGetKcv(h, 2, "user1/aes_key", kcv, &len, 0);
       },
       Header(30028, 51) + B("02") + F("user1/aes_key", 50)},
      {"30006 raw", Reply(std::string(16, 'E') + B("aabbcc")),
       [&](HSESSIONCTX h) {
         // The 19-byte reply is a 16-byte envelope followed by a 3-byte check value, and the
         // 64-byte buffer has room to spare.
         len = sizeof(env);
         return DEFTExportKey(h, 1, "kek", "key", env, &len, kcv, 0);
       },
       Header(30006, 67) + B("01") + F("kek", 33) + F("key", 33)},
      {"30006 no KEK", Reply(std::string(16, 'E')),
       [&](HSESSIONCTX h) {
         // Without a KEK its field stays in the record as 33 zero bytes, so the body is still 1 +
         // 33 + 33 = 67 bytes long.
         len = sizeof(env);
         return DEFTExportKey(h, 3, nullptr, "key", env, &len, nullptr, 0);
       },
       Header(30006, 67) + B("03") + std::string(33, '\0') + F("key", 33)},
      {"30006 JCB", Reply(std::string(16, 'E') + std::string(8, 'C')),
       [&](HSESSIONCTX h) {
         // Mode 4 ends its reply with an 8-byte check value where mode 1 has 3 bytes.
         len = sizeof(env);
         return DEFTExportKey(h, 4, "kek", "key", env, &len, kcv, 0);
       },
       Header(30006, 67) + B("04") + F("kek", 33) + F("key", 33)},
      {"30021 des, final check value", Reply(""),
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", "new", 1, k1, k2, k3, kcv_final, blob, 0); },
       Header(30021, 131) + B("01") + F("kek", 33) + F("new", 33) + U32(1) + U32(1) + B("010203") +
           std::string(21, '\0') + B("010203") + std::string(5, '\0') + B(blob_hex.substr(0, 16)) +
           std::string(16, '\0')},
      {"30021 3des-112, component check values", Reply(""),
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 2, ALG_3DES_112, "kek", "new", 0, k1, k2, k3, nullptr, blob, 0); },
       Header(30021, 131) + B("02") + F("kek", 33) + F("new", 33) + U32(2) + U32(0) + B("040506") +
           std::string(5, '\0') + B("070809") + std::string(21, '\0') + B(blob_hex.substr(0, 32)) +
           std::string(8, '\0')},
      {"30021 3des-168, components", Reply(""),
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_3DES_168, "kek", "new", 0, k1, k2, k3, nullptr, blob, 0); },
       Header(30021, 131) + B("01") + F("kek", 33) + F("new", 33) + U32(3) + U32(0) + B("040506") +
           std::string(5, '\0') + B("070809") + std::string(5, '\0') + B("0a0b0c") + std::string(13, '\0') +
           B(blob_hex)},
      {"30021 3des-168, the final value wins over components", Reply(""),
       [&](HSESSIONCTX h) {
         // Components and a final value are both given. The expected request holds 010203 in the
         // first and fourth slots and nothing of k1, k2 or k3.
         return DEFTKeKImport(h, 1, ALG_3DES_168, "kek", "new", 0, k1, k2, k3, kcv_final, blob, 0);
       },
       Header(30021, 131) + B("01") + F("kek", 33) + F("new", 33) + U32(3) + U32(0) + B("010203") +
           std::string(21, '\0') + B("010203") + std::string(5, '\0') + B(blob_hex)},
      {"32008", Reply(std::string("U0123\0", 6)),
       [&](HSESSIONCTX h) {
         // The body is 50 + 1 + 50 + 1 = 102 bytes. Here both names have 50-byte fields, unlike
         // the 33-byte ones of the PIN and CVV requests.
         len = sizeof(lmk_out);
         return DEFTLmkEncrypt(h, "eftd0/LMK00", 3, "zpk", 'U', lmk_out, &len, 0);
       },
       Header(32008, 102) + F("eftd0/LMK00", 50) + B("03") + F("zpk", 50) + "U"},
      {"30008, flags in the length word", Reply(std::string(33, 'D')),
       [&](HSESSIONCTX h) { return DGenerateDUKPT(h, ksi, ctr, dukpt, 0x80000000u); },
       Header(30008, 0x8000000Au) + B("ffff987654") + B("3210e00001")},
      {"30008", Reply(std::string(33, 'D')),
       [&](HSESSIONCTX h) { return DGenerateDUKPT(h, ksi, ctr, dukpt, 0); },
       Header(30008, 10) + B("ffff987654") + B("3210e00001")},
      {"30022, 200-byte block", Reply(""),
       [&](HSESSIONCTX h) {
         // The key block follows the fixed part directly: 50 + 50 + 4 + 200 = 304.
         return DEFTImportTR31(h, "kbpk", "new", 0x11, reinterpret_cast<const BYTE*>(key_block.data()), 200, 0);
       },
       Header(30022, 304) + F("kbpk", 50) + F("new", 50) + U32(0x11) + key_block},
      {"30023, usage B0", Reply("B0080..."),
       [&](HSESSIONCTX h) {
         // The usage word is 0x3042, whose low byte 'B' is sent first, so the wire shows B0 and
         // then the mode N and the export type E. The null fifth-from-last name leaves 50 zero
         // bytes in its place.
         len = sizeof(lmk_out);
         return DEFTExportTR31(h, "kbpk", "key", nullptr, static_cast<WORD>('B' | ('0' << 8)), 'N', 'E',
                               reinterpret_cast<BYTE*>(lmk_out), &len, 0);
       },
       Header(30023, 154) + F("kbpk", 50) + F("key", 50) + std::string(50, '\0') + "B0NE"},
  };
  for (const EftRequestWireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has to be waiting before the call, because the call runs on this same thread and
    // returns only after reading it.
    PeerWrite(c.reply);
    EXPECT_THAT(c.call(s()), IsCode(D_SUCCESS));
    // Draining after each case also empties the connection, so the next comparison starts with its
    // own request.
    const std::string sent = PeerDrain();
    // Compared as hex so that a mismatch in binary fields can be read in the failure output.
    EXPECT_EQ(Hex(sent), Hex(c.request));
  }
  // The record of 30023: usage at offset 158 of the whole message.
  PeerWrite(Reply("x"));
  len = sizeof(lmk_out);
  ASSERT_THAT(DEFTExportTR31(s(), "k", "k", nullptr, static_cast<WORD>('B' | ('0' << 8)), 'N', 'E',
                             reinterpret_cast<BYTE*>(lmk_out), &len, 0), IsCode(D_SUCCESS));
  const std::string sent = PeerDrain();
  // 162 is the 8-byte header plus the 154-byte body; the usage follows three 50-byte names, at 8 +
  // 150 = 158.
  ASSERT_EQ(sent.size(), 162u);
  EXPECT_EQ(sent.substr(158, 2), "\x42\x30");
}

// Checks what reaches the caller on success. Buffers are larger than the expected output and
// filled with 'Z', so a write of one byte too many is seen.
TEST_F(EftWire, OutputsOfEachReply) {
  BYTE out[8] = {};
  PeerWrite(Reply(kBlockBytes));
  ASSERT_THAT(DPINBlockTranslate(s(), "a", "b", 0, kEftRequestPan, kEftRequestBlock, out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(0, memcmp(out, kEftRequestBlock, 8));

  // Each output takes pin_len + 1 bytes, whatever the field holds after.
  char offset[8], pin[8];
  memset(offset, 'Z', sizeof(offset));
  memset(pin, 'Z', sizeof(pin));
  // The PIN field comes first in the reply and the offset second, the reverse of the argument
  // order of DGeneratePIN.
  PeerWrite(Reply(F("1234", 13) + F("98", 13)));
  ASSERT_THAT(DGeneratePIN(s(), "p", kEftRequestPan, 1, 4, nullptr, offset, pin, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(pin, 6), std::string("1234\0Z", 6));
  // Five bytes are written for a pin_len of 4: the two digits and three zeros from the field. The
  // sixth keeps its 'Z'.
  EXPECT_EQ(std::string(offset, 6), std::string("98\0\0\0Z", 6));

  char pvv[6];
  memset(pvv, 'Z', sizeof(pvv));
  // The reply has four digits and no terminator; the call must add the fifth byte itself.
  PeerWrite(Reply("0652"));
  ASSERT_THAT(DGeneratePVV(s(), "p", 0, kEftRequestPan, "1234", pvv, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(pvv, 6), std::string("0652\0Z", 6));

  // Export: the envelope, then the check value; a null buffer is a size
  // query answered after the HSM has made the envelope.
  BYTE env[40], kcv[8];
  // The incoming capacity plays no part in a size query. The 40-byte reply less its 3-byte check
  // value gives 37.
  DWORD len = 0;
  PeerWrite(Reply(std::string(37, 'E') + "KCV"));
  ASSERT_THAT(DEFTExportKey(s(), 1, "kek", "key", nullptr, &len, kcv, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 37u);
  // One reply is split two ways: mode 1 gives an envelope of 37 bytes and the check value "CV!",
  // mode 4 gives 32 bytes and "JCB-KCV!".
  const std::string forty = std::string(32, 'E') + "JCB-KCV!";
  for (BYTE mode : {BYTE{1}, BYTE{4}}) {
    PeerWrite(Reply(forty));
    // The capacity is restored on each pass because the call before it replaced it with the
    // envelope length.
    len = sizeof(env);
    ASSERT_THAT(DEFTExportKey(s(), mode, "kek", "key", env, &len, kcv, 0), IsCode(D_SUCCESS));
    const size_t kcv_len = mode == 4 ? 8 : 3;
    EXPECT_EQ(len, 40 - kcv_len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kcv), kcv_len), forty.substr(40 - kcv_len));
  }
  // Mode 3: the whole reply is the envelope and no check value is written.
  memset(kcv, 'Z', sizeof(kcv));
  PeerWrite(Reply(forty));
  len = sizeof(env);
  ASSERT_THAT(DEFTExportKey(s(), 3, nullptr, "key", env, &len, kcv, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(kcv[0], 'Z');

  // DUKPT: the first 33 bytes of a longer answer.
  char dukpt[34];
  memset(dukpt, 'Z', sizeof(dukpt));
  const BYTE ksn[5] = {};
  PeerWrite(Reply(std::string(33, 'D') + "more"));
  ASSERT_THAT(DGenerateDUKPT(s(), ksn, ksn, dukpt, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(dukpt, 34), std::string(33, 'D') + "Z");
}

// Replies of the wrong size, short caller buffers and HSM refusals; after
// each the session is still in step: the next request on it succeeds.
TEST_F(EftWire, ReplyKinds) {
  // Bytes left unread from a reply would be taken for the start of the next one and make this call
  // fail. It also drains its own request, leaving nothing behind for later checks.
  auto next_works = [&] {
    BYTE out[8];
    PeerWrite(Reply(kBlockBytes));
    EXPECT_THAT(DPINBlockTranslate(s(), "a", "b", 0, kEftRequestPan, kEftRequestBlock, out, 0), IsCode(D_SUCCESS));
    PeerDrain();
  };
  // Fixed size: 1006, the outputs untouched.
  char cvv[4] = {'Z', 'Z', 'Z', 'Z'};
  // One byte short of and one byte beyond the 4-byte reply that DGenerateCVV expects, so both
  // directions of the size check are covered.
  for (const std::string& payload : {std::string("123"), std::string("12345")}) {
    PeerWrite(Reply(payload));
    EXPECT_THAT(DGenerateCVV(s(), "k", kEftRequestPan, "8701", "101", cvv, 0), IsCode(D_INVALID_RESPONSE));
    EXPECT_EQ(std::string(cvv, 4), "ZZZZ");
    PeerDrain();
    next_works();
  }
  BYTE out[8] = {};
  PeerWrite(Reply(std::string(9, 'x')));
  EXPECT_THAT(DPINBlockTranslate(s(), "a", "b", 0, kEftRequestPan, kEftRequestBlock, out, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(out[0], 0);
  PeerDrain();
  next_works();
  char offset[13] = "untouched", pin[13] = "untouched";
  // 25 bytes is one short of the two 13-byte fields. Neither output may change, even though the
  // first field arrived whole.
  PeerWrite(Reply(std::string(25, '1')));
  EXPECT_THAT(DGeneratePIN(s(), "p", kEftRequestPan, 1, 4, nullptr, offset, pin, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_STREQ(offset, "untouched");
  EXPECT_STREQ(pin, "untouched");
  PeerDrain();
  next_works();
  const BYTE seq[2] = {};
  BYTE dac[2] = {9, 9};
  PeerWrite(Reply("abc"));
  EXPECT_THAT(DGenerateDAC(s(), "imk", kEftRequestPan, seq, dac, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(dac[0], 9);
  PeerDrain();
  // DUKPT: shorter than 33 bytes.
  char dukpt[33] = {};
  const BYTE ksn[5] = {};
  // Extra bytes are accepted by this call, but 32 is one short of the 33 it needs.
  PeerWrite(Reply(std::string(32, 'D')));
  EXPECT_THAT(DGenerateDUKPT(s(), ksn, ksn, dukpt, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(dukpt[0], 0);
  PeerDrain();
  next_works();
  // An export reply shorter than its check value.
  BYTE env[16], kcv[8];
  DWORD len = sizeof(env);
  // Two bytes cannot hold the 3-byte check value of mode 1, so there is no envelope length to
  // report and len keeps its 16.
  PeerWrite(Reply("KC"));
  EXPECT_THAT(DEFTExportKey(s(), 1, "kek", "key", env, &len, kcv, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(len, sizeof(env));
  PeerDrain();
  next_works();

  // Short caller buffers: 1005 with the needed length, nothing copied.
  memset(env, 'Z', sizeof(env));
  len = 10;
  // The 19-byte reply holds a 16-byte envelope. Since 16 is more than the capacity of 10, the
  // length comes back as 16, without the check value.
  PeerWrite(Reply(std::string(16, 'E') + "KCV"));
  EXPECT_THAT(DEFTExportKey(s(), 1, "kek", "key", env, &len, kcv, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(env[0], 'Z');
  PeerDrain();
  next_works();
  BYTE kcv2[2];
  len = sizeof(kcv2);
  PeerWrite(Reply("abc"));
  EXPECT_THAT(DEFTGetKcv(s(), 1, "key", kcv2, &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 3u);
  PeerDrain();
  next_works();
  std::vector<BYTE> block(1000);
  len = 1000;
  // The reply exceeds the 1000 bytes of capacity, and the length returned is what the caller needs
  // for another attempt, 1200.
  PeerWrite(Reply(std::string(1200, 'B')));
  EXPECT_THAT(DEFTExportTR31(s(), "kbpk", "key", nullptr, 0x3044, 'N', 'E', block.data(), &len, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 1200u);
  PeerDrain();
  next_works();
  // The LMK call leaves the caller's length as it was on any failure.
  char text[8];
  len = sizeof(text);
  // 20 bytes do not fit in 8. Unlike the export calls above, this one must leave len at 8 and not
  // report the size needed.
  PeerWrite(Reply(std::string(20, 'T')));
  EXPECT_THAT(DEFTLmkEncrypt(s(), "lmk", 0, "key", '0', text, &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, sizeof(text));
  PeerDrain();
  next_works();

  // Status replies pass the HSM's code; so do refusals of the others.
  PeerWrite(ErrorReply(5105));
  EXPECT_THAT(DVerifyCVV(s(), "k", kEftRequestPan, "8701", "101", "999", 0), IsCode(5105));
  PeerWrite(ErrorReply(5105));
  EXPECT_THAT(DVerifyPINBlock(s(), "k", "p", kEftRequestPan, "1234", kEftRequestBlock, 0), IsCode(5105));
  // A refusal of the request behind DVerifyDAC must come out as the HSM's own code, not as
  // D_VERIFY_DAC_FAILED, which stands for a mismatch.
  PeerWrite(ErrorReply(5004));
  EXPECT_THAT(DVerifyDAC(s(), "imk", kEftRequestPan, seq, dac, 0), IsCode(5004));
  PeerWrite(ErrorReply(5022));
  EXPECT_THAT(DEFTImportTR31(s(), "kbpk", "key", 0, kEftRequestBlock, 8, 0), IsCode(5022));
  PeerWrite(ErrorReply(5022));
  EXPECT_THAT(DEFTKeKImport(s(), 1, ALG_DES, "kek", "key", 0, nullptr, nullptr, nullptr, kcv, kEftRequestBlock, 0),
              IsCode(5022));
  PeerDrain();
  next_works();

  // DVerifyDAC: 1055 when either byte differs.
  const BYTE expected[2] = {0xAB, 0xCD};
  // "accd" differs from AB CD in the first byte alone and "abce" in the second alone, so a
  // comparison of just one byte would fail here.
  for (const char* hex : {"abcd", "accd", "abce"}) {
    PeerWrite(Reply(B(hex)));
    EXPECT_THAT(DVerifyDAC(s(), "imk", kEftRequestPan, seq, expected, 0),
                IsCode(std::string(hex) == "abcd" ? D_SUCCESS : D_VERIFY_DAC_FAILED))
        << hex;
  }
  PeerDrain();
}

// The caller-buffer reply kind, which the EMV requests use: a null buffer
// asks for the length, a short one gets 1005 and nothing, and the length
// always comes back; the whole payload is read every time.
TEST_F(EftWire, CallerBufferReplyKind) {
  const std::string payload = "0123456789";
  // Against the ten-byte payload the capacities are one short, exact and larger; the size query
  // passes 0 with a null buffer.
  struct Row {
    const char* name;
    bool with_buffer;
    DWORD capacity;
    int rv;
  } rows[] = {{"size query", false, 0, D_SUCCESS},
              {"short buffer", true, 9, D_MORE_DATA},
              {"exact buffer", true, 10, D_SUCCESS},
              {"larger buffer", true, 64, D_SUCCESS}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char buf[64];
    memset(buf, 'Z', sizeof(buf));
    DWORD len = r.capacity;
    PeerWrite(Reply(payload));
    // The request is built by hand, with no exported call in between, so this test depends on the
    // reply helper alone.
    vq::wire::Request req(30013);
    req.U8(1);
    EXPECT_THAT(eft::CallerBufferReply(s(), req, r.with_buffer ? buf : nullptr, &len), IsCode(r.rv));
    // Holds for all four rows: on success and on D_MORE_DATA alike the length becomes 10.
    EXPECT_EQ(len, payload.size());
    // The payload is expected when the call succeeds and a buffer was given; the size query and
    // the short buffer must leave the 'Z' filling as it was.
    EXPECT_EQ(std::string(buf, 10), r.rv == D_SUCCESS && r.with_buffer ? payload : std::string(10, 'Z'));
    // The byte just after the payload, which must survive even when the capacity is 64.
    EXPECT_EQ(buf[10], 'Z');
    EXPECT_EQ(PeerDrain(), Header(30013, 1) + B("01"));
  }
  // An HSM refusal leaves the length as it was.
  DWORD len = 5;
  PeerWrite(ErrorReply(5004));
  vq::wire::Request req(30013);
  req.U8(1);
  EXPECT_THAT(eft::CallerBufferReply(s(), req, nullptr, &len), IsCode(5004));
  EXPECT_EQ(len, 5u);
}

}  // namespace
