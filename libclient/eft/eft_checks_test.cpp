// SPDX-License-Identifier: Apache-2.0
// Argument checks of the payment calls: the first failure in each call's
// order wins and nothing reaches the HSM; texts too long for their field are
// refused, never cut; size queries answer without traffic.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// Exercises the payment calls against a socket whose far end the test plays itself, so both the
// returned code and the exact bytes sent can be checked. Refused calls must leave the peer with
// nothing to read. For calls that do go out, the test queues the reply first, makes the call, then
// drains the request and compares its fields by offset. The texts below sit on either side of the
// field limits and are shared by the tests, as is the one session that the fixture provides.
const BYTE kBlock[8] = {};
// The lengths straddle two field sizes. In a 33-byte field 32 characters leave room for the
// terminator, 33 fill it completely and 34 cannot fit; whether 33 is accepted depends on the call.
// In a 50-byte field 49 fit with their terminator and 50 are refused.
const std::string k32(32, 'k'), k33(33, 'k'), k34(34, 'k'), k49(49, 'n'), k50(50, 'n');
// A PAN field is 25 bytes with its terminator, so 24 digits are the longest PAN accepted and 25
// the shortest one refused.
const std::string pan24(24, '4'), pan25(25, '4');
const char* kPan = "4123456789012345";

// Gives the test bodies short access to the session; the peer's side of the socket (PeerWrite,
// PeerDrain, PeerHasNothing) comes from the base class.
class EftChecks : public vq_test::SocketPeerTest {
 protected:
  // Hands out a borrowed pointer: ctx_ keeps the session, so callers must not free it.
  HSESSIONCTX s() { return ctx_.get(); }
};

// One row of the table of refused calls: a label for failure messages, the code expected, and the
// call itself.
struct CheckCase {
  const char* name;
  int rv;
  // Takes the session as a parameter so that a row can use it or ignore it; the null-session rows
  // leave it unnamed and pass nullptr themselves.
  std::function<int(HSESSIONCTX)> call;
};

// Relies on rows that are wrong in more than one way. Where the faults have different codes, the
// code returned shows which check ran first: operation 4 with length 13 must give D_INVALID_PARAM,
// not D_INVALID_DATA_LENGTH, so the operation is checked before the length. A new row that is
// meant to prove an order needs two faults with different codes.
TEST_F(EftChecks, FirstFailureWinsAndNothingIsSent) {
  static BYTE out[64], kcv[8];
  static char text[160], offset[13], pin[13];
  // Shared by the rows and possibly changed by a call, so each row that passes its address sets it
  // first. A row relying on the value left by an earlier one would depend on the table's order.
  static DWORD len;
  const BYTE seq[2] = {};
  // Rows follow each call's order of checks: once a row has covered one argument, later rows make
  // it valid and break the next. The null-session rows often carry another fault or a null output
  // buffer, because the session must be judged before the other arguments and before a size query
  // is answered. DEFTGetKcv with a null session, a null buffer and a valid length pointer
  // therefore gives D_INVALID_CONTEXT, not a size.
  const CheckCase cases[] = {
      // PIN translation: PAN, then the source name, then the destination name.
      {"translate: 25-digit PAN before long names", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, k33.c_str(), k33.c_str(), 0, pan25.c_str(), kBlock, out, 0); }},
      {"translate: 33-character source", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, k33.c_str(), "d", 0, pan24.c_str(), kBlock, out, 0); }},
      {"translate: 34-character destination", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", k34.c_str(), 0, kPan, kBlock, out, 0); }},
      {"translate: null PAN with a PAN type", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", "d", 0, nullptr, kBlock, out, 0); }},
      {"translate: null output", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", "d", 0xFF, nullptr, kBlock, nullptr, 0); }},
      {"translate: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DPINBlockTranslate(nullptr, k33.c_str(), "d", 0, kPan, kBlock, out, 0); }},
      // CVV: key, PAN, date, service code, CVV.
      {"cvv: 34-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateCVV(h, k34.c_str(), pan25.c_str(), "87011", "1011", text, 0); }},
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
      {"dac: 34-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateDAC(h, k34.c_str(), pan25.c_str(), seq, out, 0); }},
      {"dac: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DVerifyDAC(h, "imk", pan25.c_str(), seq, out, 0); }},
      {"dac: null DAC to verify", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DVerifyDAC(h, "imk", kPan, seq, nullptr, 0); }},
      // PVV: PGK, PVKI, PAN, PIN.
      {"pvv: 34-character PGK before the PVKI", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGeneratePVV(h, k34.c_str(), 7, kPan, "1234", text, 0); }},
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
      {"import: 34-character KEK before the algorithm", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_AES_128, k34.c_str(), "k", 0, kcv, kcv, kcv, kcv, out, 0); }},
      {"import: 34-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", k34.c_str(), 0, kcv, kcv, kcv, kcv, out, 0); }},
      {"import: aes-128", D_INVALID_ALG_ID,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_AES_128, "kek", "k", 0, kcv, kcv, kcv, kcv, out, 0); }},
      {"import: null key", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", "k", 0, kcv, kcv, kcv, kcv, nullptr, 0); }},
      {"import: des without its check value", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, "kek", "k", 0, kcv, kcv, kcv, nullptr, out, 0); }},
      {"import: 3des-168 without a third component", D_INVALID_PARAM,
       [&](HSESSIONCTX h) {
         // The last check value, that of the whole key, is null, so the component values would
         // have to vouch for the key. A 168-bit key has three DES components and only two values
         // are given, hence the refusal; two are enough for a 112-bit key.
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
         // A valid length together with a real output buffer keeps this from being refused for its
         // length pointer or answered as a size query, so the name check is reached.
         len = 64;
         return DEFTExportTR31(h, k50.c_str(), nullptr, nullptr, 0x3044, 'N', 'E', out, &len, 0);
       }},
      {"tr31 export: null key", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { len = 64; return DEFTExportTR31(h, "kbpk", nullptr, nullptr, 0x3044, 'N', 'E', out, &len, 0); }},
      {"tr31 export: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { len = 64; return DEFTExportTR31(nullptr, "k", "k", nullptr, 0x3044, 'N', 'E', nullptr, &len, 0); }},
  };
  // All rows run on the same session, and no reply is queued for them: a call that got past its
  // checks would find no answer waiting.
  for (const CheckCase& c : cases) {
    // The expectations below are the same lines for every row, so only this label tells which row
    // failed.
    SCOPED_TRACE(c.name);
    memset(text, 'Z', sizeof(text));
    EXPECT_THAT(c.call(s()), IsCode(c.rv));
    // Checked inside the loop, so the first failure names the row that let bytes out.
    EXPECT_TRUE(PeerHasNothing());
  }
}

// The accepting side of the limits tested above: one character less must go out complete. Without
// it, a call that refused every long text would still pass the table of refusals.
TEST_F(EftChecks, LongestTextsThatFitAreSentWhole) {
  // 32-character names and a 24-digit PAN fill their fields up to the terminator.
  BYTE out[8];
  std::string reply(8, '\0');
  // A success frame: four zero bytes, the payload length as a little-endian 32-bit number (8),
  // then the payload. The explicit count of 8 is needed because the text starts with a zero byte;
  // without it the string would be built empty.
  reply = std::string("\0\0\0\0\x08\0\0\0", 8) + std::string(8, 'x');
  // Queued before the call because the test has a single thread: the call sends and then waits for
  // its answer, so nobody could write the reply afterwards.
  PeerWrite(reply);
  ASSERT_THAT(DPINBlockTranslate(s(), k32.c_str(), k32.c_str(), 0, pan24.c_str(), kBlock, out, 0), IsCode(D_SUCCESS));
  const std::string sent = PeerDrain();
  // 8 bytes of header and 100 of body: the last field checked starts at 75 and is 25 bytes long,
  // 75 + 25 = 100. An assertion, because the substr calls below throw if their start lies past the
  // end.
  ASSERT_EQ(sent.size(), 108u);
  // The 8 skips the header, and the 33 takes in the terminator, so a name cut by one character or
  // left unterminated fails here.
  EXPECT_EQ(sent.substr(8, 33), k32 + std::string(1, '\0'));
  // The second name starts at body offset 34: 33 bytes of the first name and one byte in between.
  EXPECT_EQ(sent.substr(8 + 34, 33), k32 + std::string(1, '\0'));
  EXPECT_EQ(sent.substr(8 + 75, 25), pan24 + std::string(1, '\0'));
  // 49 characters in a 50-byte field.
  PeerWrite(std::string("\0\0\0\0\x03\0\0\0abc", 11));
  BYTE kcv[3];
  DWORD len = 3;
  ASSERT_THAT(DEFTGetKcv(s(), 1, k49.c_str(), kcv, &len, 0), IsCode(D_SUCCESS));
  // Skips the 8-byte header and one body byte before the name. Taking everything to the end also
  // proves that the 50-byte name field is the last thing in the request.
  EXPECT_EQ(PeerDrain().substr(9), k49 + std::string(1, '\0'));
}

// Key names that the request fills without a terminator when they are as
// long as their 33-byte field: nothing is cut, so they are sent whole.
TEST_F(EftChecks, NamesAsLongAsTheirFieldFillIt) {
  // The outputs are only there to satisfy the pointer checks. Every call here ends in an error
  // reply, so their contents are not examined.
  static BYTE out[8], kcv[8];
  static char text[16];
  const BYTE seq[2] = {};
  HKEYCTX key = nullptr;
  const BYTE data[8] = {};
  // A different letter from k33, so that a call which swapped its two names, or wrote one of them
  // twice, would be noticed.
  const std::string k33b(33, 'm');
  const struct {
    const char* name;
    std::function<int(HSESSIONCTX)> call;
    // The order matters: the field at the first offset must hold k33 and the one at the second
    // k33b, so a row lists them in the order in which its call uses those two names.
    std::vector<size_t> offsets;  // of the 33-byte fields in the body
  } cases[] = {
      {"translate destination",
       [&](HSESSIONCTX h) { return DPINBlockTranslate(h, "s", k33.c_str(), 0, kPan, kBlock, out, 0); }, {34}},
      {"cvv key", [&](HSESSIONCTX h) { return DGenerateCVV(h, k33.c_str(), kPan, "8701", "101", text, 0); }, {1}},
      {"dac key", [&](HSESSIONCTX h) { return DGenerateDAC(h, k33.c_str(), kPan, seq, out, 0); }, {0}},
      {"pvv key", [&](HSESSIONCTX h) { return DGeneratePVV(h, k33.c_str(), 1, kPan, "1234", text, 0); }, {0}},
      {"kek import names",
       [&](HSESSIONCTX h) { return DEFTKeKImport(h, 1, ALG_DES, k33.c_str(), k33b.c_str(), 0, kcv, kcv, kcv, kcv, out, 0); },
       {offsetof(EFT_KEK_IMPORT, szKeK_ID), offsetof(EFT_KEK_IMPORT, szKey_ID)}},
      {"derivation names",
       [&](HSESSIONCTX h) { return DDeriveEMV_Key(h, k33.c_str(), 8, data, 1, 0, k33b.c_str(), &key, 0); },
       {offsetof(EFT_EMV_DERIVE_KEY, szSrcKey), offsetof(EFT_EMV_DERIVE_KEY, szDstKey)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last four bytes read little-endian are 0x80001395; without the top bit that leaves
    // 0x1395, which is 5013. An error reply suits six calls with different answers, since no
    // payload has to be made up for each, and the request has already been sent by the time it is
    // read.
    PeerWrite(std::string("\xff\xff\xff\xff\x95\x13\0\x80", 8));  // error reply 5013
    EXPECT_THAT(c.call(s()), IsCode(5013));
    // Offsets in the table count from the body, so the 8-byte header is dropped here once.
    const std::string body = PeerDrain().substr(8);
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      // Guards the comparison: substr silently returns less when the body is short. The translate
      // row, for example, needs at least 34 + 33 = 67 bytes.
      ASSERT_GE(body.size(), c.offsets[i] + 33);
      EXPECT_EQ(body.substr(c.offsets[i], 33), i == 0 ? k33 : k33b) << "field " << i;
    }
  }
}

// A fixed-size reply of the right size can still hold no answer: a CVV is
// three digits and its terminator; a generated PIN and its offset end where
// the caller's length says. The outputs stay as they were.
TEST_F(EftChecks, FixedRepliesWithoutTheirFormAreRefused) {
  // Builds a success frame around a payload. Only the lowest length byte is set, so payloads must
  // stay below 256 bytes; those used here have 4 and 26.
  const auto reply = [](const std::string& payload) {
    std::string h(8, '\0');
    h[4] = static_cast<char>(payload.size());
    return h + payload;
  };
  // Every payload has exactly 4 bytes, so the size is right in each row and only the content can
  // cause a refusal. The explicit count of 4 keeps the embedded zero bytes, which a plain literal
  // would lose.
  const struct {
    const char* name;
    std::string payload;
    int rv;
  } cvv_cases[] = {
      {"three digits and terminator", std::string("123\0", 4), D_SUCCESS},
      {"no terminator", "1234", D_INVALID_RESPONSE},
      {"a letter", std::string("12a\0", 4), D_INVALID_RESPONSE},
      {"two digits", std::string("12\0\0", 4), D_INVALID_RESPONSE},
  };
  for (const auto& c : cvv_cases) {
    SCOPED_TRACE(c.name);
    PeerWrite(reply(c.payload));
    // Filled with a letter that no valid answer contains, so that even a single byte written by a
    // refused call shows.
    char cvv[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_THAT(DGenerateCVV(s(), "cvk", kPan, "8701", "101", cvv, 0), IsCode(c.rv));
    // Compared by length and not as a C string, because the untouched buffer has no terminator.
    EXPECT_EQ(std::string(cvv, 4), c.rv == D_SUCCESS ? c.payload : "ZZZZ");
    // Takes this row's request off the socket so that requests do not pile up from row to row.
    PeerDrain();
  }
  // Each value is padded with zeros to its 13-byte field: 4 + 9 here, 5 + 8 in the next one.
  // Twelve digits would still leave a terminator.
  const std::string pin4 = std::string("1234") + std::string(9, '\0');
  const std::string pin5 = std::string("12345") + std::string(8, '\0');
  // A payload is two 13-byte fields, 26 bytes in all, the PIN first and the offset second, which
  // is the reverse of the order of the output arguments in DGeneratePIN. Thirteen sevens fill the
  // PIN field and leave no terminator at all.
  const struct {
    const char* name;
    std::string payload;
    int rv;
  } pin_cases[] = {
      {"PIN and offset of four", pin4 + pin4, D_SUCCESS},
      {"PIN of five", pin5 + pin4, D_INVALID_RESPONSE},
      {"offset of five", pin4 + pin5, D_INVALID_RESPONSE},
      {"PIN of thirteen", std::string(13, '7') + pin4, D_INVALID_RESPONSE},
  };
  for (const auto& c : pin_cases) {
    SCOPED_TRACE(c.name);
    PeerWrite(reply(c.payload));
    char pin[13], offset[13];
    memset(pin, 'Z', sizeof(pin));
    memset(offset, 'Z', sizeof(offset));
    // Operation 1 needs no PIN from the caller, hence the null. The length 4 passed here is what
    // the reply is measured against: five digits are well formed in themselves but refused for
    // this request.
    EXPECT_THAT(DGeneratePIN(s(), "pgk", kPan, 1, 4, nullptr, offset, pin, 0), IsCode(c.rv));
    if (c.rv == D_SUCCESS) {
      EXPECT_STREQ(pin, "1234");
      EXPECT_STREQ(offset, "1234");
    } else {
      // Both buffers are checked whole in each refused row. With a good PIN and a bad offset the
      // PIN must not be written either, so both fields have to be judged before anything is copied
      // out.
      EXPECT_EQ(std::string(pin, 13), std::string(13, 'Z'));
      EXPECT_EQ(std::string(offset, 13), std::string(13, 'Z'));
    }
    PeerDrain();
  }
  // The refused replies were complete frames that only held bad content, so the stream must not be
  // marked as faulty and the session stays usable.
  EXPECT_EQ(ctx_->nStreamFault, 0);
}

// A null output buffer with a valid length pointer asks for the size. That comes before the name
// and type checks: type 7 with a null name succeeds here, while the same pair with a buffer is
// refused in the table above.
TEST_F(EftChecks, SizeQueriesWithoutTraffic) {
  DWORD len = 0;
  // The check value: 3, even for a null name or type 7.
  EXPECT_THAT(DEFTGetKcv(s(), 7, nullptr, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 3u);
  // Cleared before each query, so that a call which succeeds without setting the length cannot
  // pass on the value left by the one before.
  len = 0;
  EXPECT_THAT(DEFTLmkEncrypt(s(), nullptr, 0, nullptr, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  // A fixed size for the buffer, not the length of a particular result; the actual cryptogram can
  // be shorter.
  EXPECT_EQ(len, 160u);
  len = 0;
  EXPECT_THAT(DEFTExportTR31(s(), "", "", nullptr, 0, 0, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 12288u);
  len = 0;
  // This call takes no session at all, and it answers the size query although the key pointer is
  // null and the key length zero.
  EXPECT_THAT(DEFTGenKCVOffline(1, 91, nullptr, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 3u);
  // One check at the end covers the queries above, since none of them may send anything.
  EXPECT_TRUE(PeerHasNothing());
}

}  // namespace
