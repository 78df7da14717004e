// SPDX-License-Identifier: Apache-2.0
// EMV requests byte for byte, each in one write; what their replies hand
// out; the refusals that send nothing; and the local ISO/IEC 9797-1 MAC
// against the same MAC computed by the test's reference (Python's
// cryptography).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "eft_reference.h"
#include "eft_wire_text.h"
#include "hex_text.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"

namespace {

using vq_test::EftReference;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;
using namespace vq_test::eft_wire;

// Drives the library's EMV calls against a socket peer that the test itself plays on the same
// thread. A reply is queued first, then the call runs, then the request it sent is read back, so
// replies must be queued in the order of the exchanges and requests drained before the next check.
// Two tables of lambdas carry most cases: one pairs a call with its reply and expected bytes, the
// other with the code it must return before touching the socket. The MAC test needs no peer and
// compares results with the reference and with each other.
const char* kEftEmvPan = "4123456789012345";

// The messages are 0, 6, 7, 8 and 12 bytes long, on both sides of the 8-byte block. Padding makes
// them 8, 8, 8, 16 and 16 bytes: 7 bytes leave room for just the 0x80, while 8 bytes already fill
// a block and gain a whole second one.
TEST(EftIso9797, MacAlgorithms1And3AgainstTheReference) {
  const std::string key = "0123456789abcdeffedcba9876543210";
  const std::vector<BYTE> k = Unhex(key);
  const std::string msgs[] = {"", "4e6f77206973", "4e6f7720697374", "4e6f772069732074", "4e6f77206973207468652074"};
  for (const std::string& msg : msgs) {
    for (DWORD type : {1u, 2u}) {
      SCOPED_TRACE(msg + " type " + std::to_string(type));
      const std::vector<BYTE> m = Unhex(msg);
      BYTE mac[8];
      // An assertion that stops the test, because mac is uninitialised and comparing it after a
      // failed call would mean nothing.
      ASSERT_THAT(DMAC_ISO9797_1_Met2(type, k.data(), ALG_3DES_112, m.data(), static_cast<DWORD>(m.size()), mac),
                  IsCode(D_SUCCESS));
      // The reference command is split by spaces, so an empty message is spelled as a dash to keep
      // its place as a word.
      EXPECT_EQ(Hex(mac, 8),
                EftReference("iso9797-mac " + std::to_string(type) + " " + key + " " + (msg.empty() ? "-" : msg)));
    }
  }
  // With K1 equal to K2 the final step undoes itself.
  const std::vector<BYTE> same = Unhex("0123456789abcdef0123456789abcdef");
  // Seven bytes pad to a single block, so type 1 gives that block enciphered under K1. Type 2 then
  // deciphers it under K2 and enciphers it under K1 again, which gives the same value when the two
  // halves match.
  const BYTE msg[7] = {1, 2, 3, 4, 5, 6, 7};
  BYTE mac1[8], mac2[8];
  ASSERT_THAT(DMAC_ISO9797_1_Met2(1, same.data(), ALG_3DES_112, msg, 7, mac1), IsCode(D_SUCCESS));
  ASSERT_THAT(DMAC_ISO9797_1_Met2(2, same.data(), ALG_3DES_112, msg, 7, mac2), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(mac1, 8), Hex(mac2, 8));
  // The empty message MACs the one block 80 00 .. 00: a single DES
  // encryption of it under K1.
  BYTE empty[8];
  // A null message is accepted because its length is 0; the pointer is required only when there
  // are bytes to read.
  ASSERT_THAT(DMAC_ISO9797_1_Met2(1, k.data(), ALG_3DES_112, nullptr, 0, empty), IsCode(D_SUCCESS));
  // The first 16 hex digits are the 8 bytes of K1. K2 plays no part in type 1.
  EXPECT_EQ(Hex(empty, 8), EftReference("ecb-encrypt " + key.substr(0, 16) + " 8000000000000000"));

  BYTE out[8];
  // The MAC is copied out as the last step, after the checks and the cipher calls, so this fill
  // must survive the four refusals below.
  std::memset(out, 'Z', sizeof(out));
  // Each of these four calls has one thing wrong, so its code can come only from the check for
  // that argument.
  EXPECT_THAT(DMAC_ISO9797_1_Met2(1, k.data(), ALG_3DES_168, msg, 7, out), IsCode(D_INVALID_KEY_ALG));
  EXPECT_THAT(DMAC_ISO9797_1_Met2(3, k.data(), ALG_3DES_112, msg, 7, out), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DMAC_ISO9797_1_Met2(1, nullptr, ALG_3DES_112, msg, 7, out), IsCode(D_INVALID_PARAM));
  // The same null pointer that passed with length 0 is refused once 7 bytes are claimed.
  EXPECT_THAT(DMAC_ISO9797_1_Met2(1, k.data(), ALG_3DES_112, nullptr, 7, out), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(out[0], 'Z');
}

// Fixture that plays the HSM's end of the socket. Tests queue replies with PeerReply or ErrorReply
// before calling the library, since the call runs on the test's own thread and nobody else could
// answer it.
class EftEmvWire : public vq_test::SocketPeerTest {
 protected:
  // SOCK_SEQPACKET keeps the bounds of each write, so one packet read by the peer is one write by
  // the library. On a byte stream a request sent in two pieces could not be told from one sent
  // whole.
  void SetUp() override { Open(SOCK_SEQPACKET); }
  HSESSIONCTX s() { return ctx_.get(); }
  // Queues a success reply: a header with code 0 and the payload length, then the payload as a
  // packet of its own. An empty payload is the header alone, as a zero-length packet would read
  // like the end of the connection.
  void PeerReply(const std::string& payload) {
    PeerWrite(Header(0, static_cast<DWORD>(payload.size())));
    if (!payload.empty()) PeerWrite(payload);
  }
};

// One exchange: the reply is queued, call runs against it, and request is the exact packet, header
// included, that the peer must then find.
struct WireCase {
  const char* name;
  std::string reply;
  std::function<int(HSESSIONCTX)> call;
  std::string request;
};

// Fills the record for operations 1 and 2. The fields up to pbARC take 33 + 25 + 2 + 8 + 2 = 70
// bytes, which is what operation 1 sends; the 8-byte nonce and bOP bring it to the 79 of operation
// 2.
VQ_CALC_ARPC_EMV_METHOD_1 Method1() {
  // Zeroing the record first is what terminates the texts: the copies below leave out the NUL.
  VQ_CALC_ARPC_EMV_METHOD_1 r{};
  std::memcpy(r.szIssuerMK, "imk_ac", 6);
  std::memcpy(r.szPAN, kEftEmvPan, strlen(kEftEmvPan));
  // Copied by length, since the leading zero byte would end a string copy at once.
  std::memcpy(r.pbSEQ, "\x00\x01", 2);
  std::memcpy(r.pbARQC, "ARQC-123", 8);
  std::memcpy(r.pbARC, "00", 2);
  std::memcpy(r.pbNONCE, "NONCE-12", 8);
  r.bOP = 1;
  return r;
}

// Fills the record for operation 3. CSU and PAD are always filled in and only the two lengths
// vary, so a request that carries a field whose length is 0 would show it. Lengths beyond the
// fields, such as 5 and 9, are merely stored and copy nothing extra here.
VQ_CALC_ARPC_EMV_METHOD_2 Method2(DWORD csu_len, DWORD pad_len) {
  VQ_CALC_ARPC_EMV_METHOD_2 r{};
  std::memcpy(r.szIssuerMK, "imk_ac", 6);
  std::memcpy(r.szPAN, kEftEmvPan, strlen(kEftEmvPan));
  std::memcpy(r.pbSEQ, "\x00\x01", 2);
  std::memcpy(r.pbNONCE, "NONCE-12", 8);
  // Expected as the first byte of the 30014 request, in the place where the direct MAC calls put
  // their operation argument.
  r.bOP = 4;
  std::memcpy(r.pbARQC, "ARQC-123", 8);
  std::memcpy(r.pbCSU, "CSU!", 4);
  r.dwCSULen = csu_len;
  std::memcpy(r.pbPAD, "PAD-DATA", 8);
  r.dwPADLen = pad_len;
  return r;
}

// Request sizes follow from the fixed fields. For 30014 they are 1 + 33 + 25 + 2 + 8 = 69 bytes,
// so the ARQC makes 77, CSU 81, PAD 85, both 89, and 23 bytes of script data 92. Absent optional
// fields are sent as zeros and keep their width, so later fields do not move.
TEST_F(EftEmvWire, RequestsByteForByteInOneWrite) {
  static BYTE out[64];
  static DWORD len;
  const BYTE seq[2] = {0x00, 0x01}, nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8}, atc[2] = {0x00, 0x2A},
             un[4] = {0xDE, 0xAD, 0xBE, 0xEF}, idn[2] = {0x12, 0x34}, old_pb[8] = {0x0A, 1, 1, 1, 1, 1, 1, 1},
             new_pb[8] = {0x0B, 2, 2, 2, 2, 2, 2, 2}, mac_nonce[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const std::string data = "script data of 23 bytes";
  const BYTE* d = reinterpret_cast<const BYTE*>(data.data());
  static VQ_CALC_ARPC_EMV_METHOD_1 m1 = Method1();
  // The expected body is the record's own memory, so the 30020 cases require its fields to go out
  // unchanged and without gaps.
  const std::string m1_bytes = Raw(&m1, 79);
  // The four records cover each combination of CSU and PAD being present or absent.
  static VQ_CALC_ARPC_EMV_METHOD_2 m2a = Method2(0, 0), m2b = Method2(4, 0), m2c = Method2(0, 8), m2d = Method2(4, 8);
  // The 68 bytes that follow the operation byte in the ARPC operation 3 requests: key name, PAN,
  // sequence number and nonce.
  const std::string mac_fixed = F("imk_ac", 33) + F(kEftEmvPan, 25) + B("0001") + "NONCE-12";
  std::vector<BYTE> derive_data(16);
  for (size_t i = 0; i < 16; ++i) derive_data[i] = static_cast<BYTE>(0xA0 + i);
  // 32 characters are the longest key name that fits the 33-byte field with its terminator; the
  // refusal test uses 33.
  const std::string k32(32, 'k');
  const WireCase cases[] = {
      {"30020 operation 1: 70 bytes, no nonce or option", B("0102030405060708"),
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 1, &m1, out, 0); }, Header(30020, 70) + m1_bytes.substr(0, 70)},
      {"30020 operation 2: all 79", B("0102030405060708"),
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 2, &m1, out, 0); }, Header(30020, 79) + m1_bytes},
      {"30020 from single arguments", B("0102030405060708"),
       [&](HSESSIONCTX h) {
         // The same values as Method1, passed one by one, must give the same 70 bytes as operation
         // 1.
         return DCalculateARPC(h, "imk_ac", kEftEmvPan, seq, reinterpret_cast<const BYTE*>("ARQC-123"),
                               reinterpret_cast<const BYTE*>("00"), out, 0);
       },
       Header(30020, 70) + m1_bytes.substr(0, 70)},
      {"30014 ARPC operation 3: the ARQC alone", B("01020304"),
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 3, &m2a, out, 0); },
       Header(30014, 77) + B("04") + mac_fixed + "ARQC-123"},
      {"30014 ARPC operation 3: ARQC and CSU", B("01020304"),
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 3, &m2b, out, 0); },
       Header(30014, 81) + B("04") + mac_fixed + "ARQC-123CSU!"},
      {"30014 ARPC operation 3: ARQC and PAD", B("01020304"),
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 3, &m2c, out, 0); },
       Header(30014, 85) + B("04") + mac_fixed + "ARQC-123PAD-DATA"},
      {"30014 ARPC operation 3: ARQC, CSU and PAD", B("01020304"),
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 3, &m2d, out, 0); },
       Header(30014, 89) + B("04") + mac_fixed + "ARQC-123CSU!PAD-DATA"},
      {"30014 with everything", B("0102030405060708"),
       [&](HSESSIONCTX h) { return DGenerateEMV_HMAC(h, 8, "imk_smi", kEftEmvPan, seq, nonce, 23, d, out, 0); },
       Header(30014, 92) + B("08") + F("imk_smi", 33) + F(kEftEmvPan, 25) + B("0001") + B("0102030405060708") + data},
      {"30014 through the other name: the same request", B("0102030405060708"),
       [&](HSESSIONCTX h) { return DGenerateEMV_MAC(h, 8, "imk_smi", kEftEmvPan, seq, nonce, 23, d, out, 0); },
       Header(30014, 92) + B("08") + F("imk_smi", 33) + F(kEftEmvPan, 25) + B("0001") + B("0102030405060708") + data},
      {"30014 without PAN, sequence number, nonce or data", B("01020304"),
       [&](HSESSIONCTX h) {
         // With everything optional left out, the PAN, sequence number and nonce become 25 + 2 + 8
         // = 35 zero bytes.
         return DGenerateEMV_MAC(h, 4, k32.c_str(), nullptr, nullptr, nullptr, 0, nullptr, out, 0);
       },
       Header(30014, 69) + B("04") + F(k32, 33) + Z(35)},
      {"30018", std::string(16, 'P'),
       [&](HSESSIONCTX h) {
         // len is capacity on the way in and data length on the way out, and the cases share it,
         // so each call that uses it sets it again.
         len = sizeof(out);
         return DGenerateEMV_PinBlock(h, 2, nonce, "tpk", "imk_ac", "imk_smc", kEftEmvPan, seq, old_pb, new_pb, out, &len,
                                      0);
       },
       Header(30018, 151) + B("02") + B("0102030405060708") + F("tpk", 33) + F("imk_ac", 33) + F("imk_smc", 33) +
           F(kEftEmvPan, 25) + B("0001") + Raw(old_pb, 8) + Raw(new_pb, 8)},
      {"30018 without the old block", std::string(16, 'P'),
       [&](HSESSIONCTX h) {
         // A null old block still takes its 8 bytes, as zeros, so the request stays 151 bytes
         // long.
         len = sizeof(out);
         return DGenerateEMV_PinBlock(h, 1, nonce, "tpk", "imk_ac", "imk_smc", kEftEmvPan, seq, nullptr, new_pb, out, &len,
                                      0);
       },
       Header(30018, 151) + B("01") + B("0102030405060708") + F("tpk", 33) + F("imk_ac", 33) + F("imk_smc", 33) +
           F(kEftEmvPan, 25) + B("0001") + Z(8) + Raw(new_pb, 8)},
      {"30015", "", [&](HSESSIONCTX h) { return DCheckIDN(h, "imk_idn", kEftEmvPan, seq, atc, un, idn, 0); },
       Header(30015, 68) + F("imk_idn", 33) + F(kEftEmvPan, 25) + B("0001") + B("002a") + B("deadbeef") + B("1234")},
      {"30016 with a MAC", std::string(8, 'M') + std::string(24, 'E'),
       [&](HSESSIONCTX h) {
         len = sizeof(out);
         // The reply's first 8 bytes are the MAC and go to out + 40, clear of the 24 encrypted
         // bytes written from the start of out.
         return DEncryptEMV(h, 1, "imk_smc", nonce, 4, "imk_smi", mac_nonce, kEftEmvPan, seq, 23, d, &len, out, out + 40,
                            0);
       },
       Header(30016, 134) + B("01") + F("imk_smc", 33) + B("0102030405060708") + B("04") + F("imk_smi", 33) +
           Raw(mac_nonce, 8) + F(kEftEmvPan, 25) + B("0001") + data},
      {"30016 a MAC key without its nonce: no MAC fields", std::string(8, '\0') + std::string(24, 'E'),
       [&](HSESSIONCTX h) {
         len = sizeof(out);
         // The MAC operation, key and nonce count only together. With the nonce missing, all 1 +
         // 33 + 8 = 42 bytes go out as zeros although the other two were given; the reply still
         // begins with 8 bytes in the MAC's place.
         return DEncryptEMV(h, 2, "imk_smc", nonce, 4, "imk_smi", nullptr, kEftEmvPan, seq, 23, d, &len, out, nullptr, 0);
       },
       Header(30016, 134) + B("02") + F("imk_smc", 33) + B("0102030405060708") + Z(42) + F(kEftEmvPan, 25) + B("0001") +
           data},
  };
  // The reply must be waiting before the call, which reads it on this thread. One packet holding
  // the whole request and nothing after it proves the single write.
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerReply(c.reply);
    EXPECT_THAT(c.call(s()), IsCode(D_SUCCESS));
    EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(c.request));
    EXPECT_TRUE(PeerHasNothing());
  }

  // Derivation: the request, then the new key opened (object information).
  PeerReply("");
  // Second queued reply, used up by the opening of the new key. It has to come after the empty
  // reply to the derivation itself.
  PeerReply(U32(1) + U32(ALG_3DES_112) + U32(0x101));
  HKEYCTX key = nullptr;
  ASSERT_THAT(DDeriveEMV_Key(s(), "imk", 16, derive_data.data(), 2, 0x101, "new_key", &key, 0), IsCode(D_SUCCESS));
  EXPECT_NE(key, nullptr);
  // The derivation data sits in a 512-byte field whatever its length: 16 bytes used and 496 zeros.
  // The body is 33 + 2 + 512 + 1 + 4 + 33 = 585 bytes.
  EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(Header(30019, 585) + F("imk", 33) + U16(16) + Raw(derive_data.data(), 16) +
                                            Z(496) + B("02") + U32(0x101) + F("new_key", 33)));
  EXPECT_EQ(PeerReadPacket(4096).substr(0, 4), U32(4));
  EXPECT_TRUE(PeerHasNothing());
  DDestroyKey(&key, 0);
  // A refused derivation opens nothing and leaves the handle alone.
  PeerWrite(ErrorReply(5004));
  // A marker value that is only compared, never used as a handle.
  HKEYCTX untouched = reinterpret_cast<HKEYCTX>(0x1234);
  EXPECT_THAT(DDeriveEMV_Key(s(), "imk", 8, derive_data.data(), 1, 0, "k2", &untouched, 0), IsCode(5004));
  EXPECT_EQ(untouched, reinterpret_cast<HKEYCTX>(0x1234));
  // The 8-byte header and the same 585-byte body, although only 8 bytes of derivation data were
  // given.
  EXPECT_EQ(PeerReadPacket(4096).size(), 593u);
  EXPECT_TRUE(PeerHasNothing());
}

// Output buffers are filled with 'Z' before the calls whose writes matter, so a byte the library
// should leave alone can be told from one it wrote. Each request is read off after its call, which
// lets the last check require an empty socket.
TEST_F(EftEmvWire, RepliesAndWhatTheyHandOut) {
  VQ_CALC_ARPC_EMV_METHOD_1 m1 = Method1();
  VQ_CALC_ARPC_EMV_METHOD_2 m2 = Method2(4, 8);
  BYTE arpc[8];
  // A 4-byte MAC fills the first 4 bytes only.
  std::memset(arpc, 'Z', sizeof(arpc));
  PeerReply("abcd");
  // Operation 3 goes out as a MAC request and so accepts a reply shorter than 8 bytes, unlike
  // operations 1 and 2.
  ASSERT_THAT(DCalculateARPC_Ex(s(), 3, &m2, arpc, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Raw(arpc, 8), "abcdZZZZ");
  PeerReadPacket(4096);
  // ARPC: exactly 8 bytes; MAC: at most 8.
  for (const std::string& bad : {std::string(7, 'a'), std::string(9, 'a')}) {
    std::memset(arpc, 'Z', sizeof(arpc));
    PeerReply(bad);
    EXPECT_THAT(DCalculateARPC_Ex(s(), 1, &m1, arpc, 0), IsCode(D_INVALID_RESPONSE));
    EXPECT_EQ(arpc[0], 'Z');
    PeerReadPacket(4096);
  }
  PeerReply(std::string(9, 'm'));
  EXPECT_THAT(DGenerateEMV_MAC(s(), 8, "k", nullptr, nullptr, nullptr, 0, nullptr, arpc, 0),
              IsCode(D_INVALID_RESPONSE));
  // Still the fill from the last pass of the loop above: a MAC that is too long is refused before
  // any of it is copied.
  EXPECT_EQ(arpc[0], 'Z');
  PeerReadPacket(4096);

  // Encryption: the MAC first, then the data by the caller-buffer rules.
  const BYTE nonce[8] = {}, seq[2] = {};
  // 32 bytes in all: 8 of MAC and 24 of data. The length handed back counts the data alone.
  const std::string reply = "MAC-8BYT" + std::string(24, 'E');
  BYTE mac[8], enc[32];
  // One byte less than the 24 needed. The call reports the size and leaves enc alone, yet still
  // hands out the MAC.
  DWORD len = 23;
  std::memset(mac, 'Z', sizeof(mac));
  std::memset(enc, 'Z', sizeof(enc));
  PeerReply(reply);
  EXPECT_THAT(DEncryptEMV(s(), 1, "k", nonce, 0, nullptr, nullptr, kEftEmvPan, seq, 1, nonce, &len, enc, mac, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(Raw(mac, 8), "MAC-8BYT");
  EXPECT_EQ(enc[0], 'Z');
  PeerReadPacket(4096);
  // With a null data buffer the call is a length query and succeeds even with a capacity of 0. The
  // MAC pointer may be null as well.
  len = 0;
  PeerReply(reply);
  EXPECT_THAT(DEncryptEMV(s(), 1, "k", nonce, 0, nullptr, nullptr, kEftEmvPan, seq, 1, nonce, &len, nullptr, nullptr, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 24u);
  PeerReadPacket(4096);
  len = sizeof(enc);
  PeerReply(reply);
  ASSERT_THAT(DEncryptEMV(s(), 1, "k", nonce, 0, nullptr, nullptr, kEftEmvPan, seq, 1, nonce, &len, enc, nullptr, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Raw(enc, len), std::string(24, 'E'));
  PeerReadPacket(4096);
  // Five bytes cannot hold the 8-byte MAC that starts the reply.
  PeerReply("short");
  EXPECT_THAT(DEncryptEMV(s(), 1, "k", nonce, 0, nullptr, nullptr, kEftEmvPan, seq, 1, nonce, &len, enc, mac, 0),
              IsCode(D_INVALID_RESPONSE));
  PeerReadPacket(4096);

  // PIN block: a null buffer asks for the length.
  len = 0;
  PeerReply(std::string(16, 'P'));
  EXPECT_THAT(DGenerateEMV_PinBlock(s(), 1, nonce, "t", "i", "s", kEftEmvPan, seq, nullptr, nonce, nullptr, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 16u);
  PeerReadPacket(4096);
  // An error code from the HSM comes back from the call unchanged.
  PeerWrite(ErrorReply(5105));
  EXPECT_THAT(DCheckIDN(s(), "k", kEftEmvPan, seq, seq, nonce, seq, 0), IsCode(5105));
  PeerReadPacket(4096);
  EXPECT_TRUE(PeerHasNothing());
}

// A call and the code it must return. There is no reply field, because none of these calls may
// reach the socket.
struct EftEmvCheckCase {
  const char* name;
  int rv;
  std::function<int(HSESSIONCTX)> call;
};

TEST_F(EftEmvWire, RefusalsSendNothing) {
  static BYTE out[16];
  static DWORD len = sizeof(out);
  static HKEYCTX key;
  static VQ_CALC_ARPC_EMV_METHOD_2 csu5 = Method2(5, 0), pad9 = Method2(0, 9);
  static VQ_CALC_ARPC_EMV_METHOD_1 unterminated = Method1();
  // Overwrites the whole field, terminator included, so no NUL is left inside it. Measuring the
  // name must stop at the field's end and refuse it.
  std::memset(unterminated.szIssuerMK, 'k', sizeof(unterminated.szIssuerMK));
  static VQ_CALC_ARPC_EMV_METHOD_1 m1 = Method1();
  // Zero bytes used wherever a case needs some binary argument. The derivation case claims 32
  // bytes while b holds 24, so that length must be refused before the data is read.
  const BYTE b[24] = {};
  // Each is one character too long: 33 and 25 characters fill their fields and leave no room for
  // the terminator.
  const std::string k33(33, 'k'), pan25(25, '4');
  const EftEmvCheckCase cases[] = {
      {"arpc: operation 4", D_INVALID_PARAM, [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 4, &m1, out, 0); }},
      {"arpc: null record", D_INVALID_PARAM, [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 1, nullptr, out, 0); }},
      {"arpc: null output", D_INVALID_PARAM, [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 1, &m1, nullptr, 0); }},
      {"arpc: 5 CSU bytes", D_INVALID_PARAM, [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 3, &csu5, out, 0); }},
      {"arpc: 9 PAD bytes", D_INVALID_PARAM, [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 3, &pad9, out, 0); }},
      {"arpc: a key name filling its field", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DCalculateARPC_Ex(h, 2, &unterminated, out, 0); }},
      {"arpc: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DCalculateARPC_Ex(nullptr, 1, &m1, out, 0); }},
      {"arpc from arguments: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DCalculateARPC(h, k33.c_str(), "4123", b, b, b, out, 0); }},
      {"arpc from arguments: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DCalculateARPC(h, "k", pan25.c_str(), b, b, b, out, 0); }},
      {"mac: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateEMV_HMAC(h, 8, k33.c_str(), nullptr, nullptr, nullptr, 1, b, out, 0); }},
      {"mac: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateEMV_MAC(h, 8, "k", pan25.c_str(), b, b, 1, b, out, 0); }},
      {"mac: data length without data", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_MAC(h, 8, "k", nullptr, nullptr, nullptr, 1, nullptr, out, 0); }},
      {"pin block: transport key first", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) {
         return DGenerateEMV_PinBlock(h, 1, b, k33.c_str(), k33.c_str(), "s", pan25.c_str(), b, b, b, out, &len, 0);
       }},
      {"pin block: SMC key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) {
         return DGenerateEMV_PinBlock(h, 1, b, "t", "i", k33.c_str(), pan25.c_str(), b, b, b, out, &len, 0);
       }},
      {"pin block: PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) {
         // Here the three key names fit, so the PAN alone causes the refusal.
         return DGenerateEMV_PinBlock(h, 1, b, "t", "i", "s", pan25.c_str(), b, b, b, out, &len, 0);
       }},
      {"pin block: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_PinBlock(h, 1, b, "t", "i", "s", "4123", b, b, b, out, nullptr, 0); }},
      {"idn: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DCheckIDN(h, k33.c_str(), "4123", b, b, b, b, 0); }},
      {"idn: null IDN", D_INVALID_PARAM, [&](HSESSIONCTX h) { return DCheckIDN(h, "k", "4123", b, b, b, nullptr, 0); }},
      {"enc: 33-character MAC key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) {
         // The MAC key name is measured when a MAC nonce comes with it.
         return DEncryptEMV(h, 1, "k", b, 4, k33.c_str(), b, "4123", b, 1, b, &len, out, nullptr, 0);
       }},
      {"enc: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) {
         return DEncryptEMV(h, 1, "k", b, 0, nullptr, nullptr, pan25.c_str(), b, 1, b, &len, out, nullptr, 0);
       }},
      {"enc: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) {
         return DEncryptEMV(h, 1, "k", b, 0, nullptr, nullptr, "4123", b, 1, b, nullptr, out, nullptr, 0);
       }},
      {"derive: 32 bytes of data", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DDeriveEMV_Key(h, "s", 32, b, 1, 0, "d", &key, 0); }},
      {"derive: 34-character new key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DDeriveEMV_Key(h, "s", 8, b, 1, 0, std::string(34, 'k').c_str(), &key, 0); }},
      {"derive: null handle pointer", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DDeriveEMV_Key(h, "s", 8, b, 1, 0, "d", nullptr, 0); }},
      {"derive: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DDeriveEMV_Key(nullptr, "s", 8, b, 1, 0, "d", &key, 0); }},
  };
  // The socket is checked after each case, so a stray packet is reported under the case that sent
  // it.
  for (const EftEmvCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call(s()), IsCode(c.rv));
    EXPECT_TRUE(PeerHasNothing());
  }
}

}  // namespace
