// SPDX-License-Identifier: Apache-2.0
// Key parts: the local part check against published DES vectors, the
// requests byte for byte (each in one write), what each reply hands out,
// and the refusals that leave nothing on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "eft_wire_text.h"
#include "hex_text.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Unhex;
using namespace vq_test::eft_wire;

// NIST SP 800-17 variable-key tests: DES of a zero block under each key.
const char* kDesKeys[] = {"8001010101010101", "4001010101010101", "2001010101010101"};
// Entry i is the first three bytes of the ciphertext under kDesKeys[i]. The helpers read both
// arrays by the same index, so their order must stay in step.
const char* kDesKcvs[] = {"95a8d7", "0eec14", "7ad16f"};

// Copies as many bytes as the hex text decodes to and adds no terminator. It does not know the
// size of dst, so the caller has to keep the write inside its field: the furthest key piece here
// is 8 bytes at offset 16, which ends at byte 24 of a part.
void Put(BYTE* dst, const std::string& hex) {
  const std::vector<BYTE> b = Unhex(hex);
  std::memcpy(dst, b.data(), b.size());
}

// Parts i of the record: the DES key of vector i repeated `copies` times,
// so every 3DES part is single DES in disguise and its check value the
// published one.
EFT_VISA_KEY_PARTS VisaParts(int copies) {
  // The zero start matters beyond tidiness: with one or two copies the tail of each part stays
  // zero, and the byte-for-byte test expects zeros there.
  EFT_VISA_KEY_PARTS p{};
  BYTE* keys[] = {p.pbKeyPart1, p.pbKeyPart2, p.pbKeyPart3};
  BYTE* kcvs[] = {p.pbKeyPart1Checksum, p.pbKeyPart2Checksum, p.pbKeyPart3Checksum};
  for (int i = 0; i < 3; ++i) {
    // Copies land at offsets 0, 8 and 16, so copies = 2 fills bytes 0 to 15 and leaves 16 to 23
    // alone.
    for (int c = 0; c < copies; ++c) Put(keys[i] + 8 * c, kDesKeys[i]);
    Put(kcvs[i], kDesKcvs[i]);
  }
  // An arbitrary value, not the one of the XORed key. The local check ignores it and the peer here
  // only plays back replies, so its one use is to be recognisable in the request bytes.
  Put(p.pbMKCheckSum, "abcdef");
  return p;
}

TEST(EftKeyParts, PartCheckValuesOfPublishedDesVectors) {
  for (int alg : {ALG_DES, ALG_3DES_112, ALG_3DES_168}) {
    SCOPED_TRACE(alg);
    // The algorithm id doubles as the number of 8-byte keys in a part: 1 for DES, 2 for 3DES-112
    // and 3 for 3DES-168.
    EFT_VISA_KEY_PARTS p = VisaParts(alg);
    // The whole key's value is not looked at.
    EXPECT_THAT(DEFTCheckKeyParts(alg, &p, 0), IsCode(D_SUCCESS));
    // Each row pairs a part's check value field with the code that must name that part. The
    // pointers refer to p and are turned into offsets below.
    const struct {
      BYTE* kcv;
      int rv;
    } bad[] = {{p.pbKeyPart1Checksum, D_INVALID_KEY_PART_1},
               {p.pbKeyPart2Checksum, D_INVALID_KEY_PART_2},
               {p.pbKeyPart3Checksum, D_INVALID_KEY_PART_3}};
    for (const auto& b : bad) {
      EFT_VISA_KEY_PARTS q = p;
      // The pointer's distance from the start of p finds the same field in the copy q, so p stays
      // intact for the next row. Flipping a bit at offset 2 changes the last of the three bytes,
      // which a comparison of only the first two would miss.
      const size_t at = static_cast<size_t>(b.kcv - reinterpret_cast<BYTE*>(&p));
      reinterpret_cast<BYTE*>(&q)[at + 2] ^= 0x01;
      EXPECT_THAT(DEFTCheckKeyParts(alg, &q, 0), IsCode(b.rv));
    }
    // The first mismatch wins.
    EFT_VISA_KEY_PARTS q = p;
    // Parts 2 and 3 are both wrong while part 1 still matches, so a check that reported the last
    // mismatch would answer with part 3 and fail here.
    q.pbKeyPart2Checksum[0] ^= 1;
    q.pbKeyPart3Checksum[0] ^= 1;
    EXPECT_THAT(DEFTCheckKeyParts(alg, &q, 0), IsCode(D_INVALID_KEY_PART_2));
  }
  // A 3DES part is checked as 3DES: halves that differ do not pass with
  // the single-DES value of the first half.
  EFT_VISA_KEY_PARTS p = VisaParts(2);
  // Byte 8 opens the second half and goes from 0x80 to 0x82. The flipped bit has to be a key bit:
  // the lowest bit of a DES key byte is parity, and changing that would leave the check value as
  // it was.
  p.pbKeyPart1[8] ^= 0x02;
  EXPECT_THAT(DEFTCheckKeyParts(ALG_3DES_112, &p, 0), IsCode(D_INVALID_KEY_PART_1));
  // The same altered record passes as single DES, because only the first 8 bytes of a part are
  // then the key.
  EXPECT_THAT(DEFTCheckKeyParts(ALG_DES, &p, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(DEFTCheckKeyParts(91, &p, 0), IsCode(D_INVALID_ALG_ID));
  EXPECT_THAT(DEFTCheckKeyParts(ALG_AES_128, &p, 0), IsCode(D_INVALID_ALG_ID));
  EXPECT_THAT(DEFTCheckKeyParts(ALG_DES, nullptr, 0), IsCode(D_INVALID_PARAM));
}

// The test plays the server's end of the connection. Replies are queued before the call they
// answer, since the test thread itself makes the call and cannot write while waiting for it to
// return.
class EftPartsWire : public vq_test::SocketPeerTest {
 protected:
  // Packets keep write boundaries: a request that arrives as one packet
  // left in one write.
  void SetUp() override { Open(SOCK_SEQPACKET); }
  HSESSIONCTX s() { return ctx_.get(); }
  // Sends a success header carrying the payload length, then the payload as a packet of its own.
  // An empty payload is skipped because a zero-length packet reads as 0 bytes, just like a closed
  // connection.
  void PeerReply(const std::string& payload) {
    PeerWrite(Header(0, static_cast<DWORD>(payload.size())));
    if (!payload.empty()) PeerWrite(payload);
  }
};

// One exchange: reply is the payload queued before call runs, and request is the complete packet
// expected from it, header included.
struct EftPartsWireCase {
  const char* name;
  std::string reply;
  std::function<int(HSESSIONCTX)> call;
  std::string request;
};

TEST_F(EftPartsWire, RequestsByteForByteInOneWrite) {
  static EFT_VISA_KEY_PARTS visa2 = VisaParts(2), visa1 = VisaParts(1);
  static EFT_AES_KEY_PARTS_DATA aes{};
  // The 99 bytes are three 32-byte parts and a 3-byte check value. Numbering them 1 to 99 makes
  // each byte unique, so a shifted or swapped field shows up in the comparison.
  for (int i = 0; i < 99; ++i) reinterpret_cast<BYTE*>(&aes.stParts)[i] = static_cast<BYTE>(i + 1);
  aes.dwAttributes = 0x21;
  static BYTE parts_out[104];
  static EFT_AES_KEY_PARTS aes_out;
  static int alg, size;
  const std::string aes_bytes = Raw(&aes.stParts, 99);
  // 6 + 43 = 49 characters, the longest name that still leaves room for a terminator in the
  // 50-byte field.
  const std::string k49 = "user1/" + std::string(43, 'p');
  // Builds the expected wire form of one part: the key, zeros up to 24 bytes, then the 3-byte
  // check value, 27 bytes in all. Three of these plus the whole key's 3 bytes, the 4-byte
  // algorithm and the 33-byte name give the 121 in the 30005 header.
  auto part = [](int i, int copies) {
    std::string key;
    for (int c = 0; c < copies; ++c) key += B(kDesKeys[i]);
    return key + Z(24 - key.size()) + B(kDesKcvs[i]);
  };
  // The header lengths are the sums of the fields: 157 is 4 + 4 + 50 + 99 for the AES import, and
  // 51 is 1 + 50 for the AES export. The option for the other kind of check value travels as bit
  // 31, in the length word for 30007 (0x80000021 is still 33 bytes) and in the algorithm word for
  // 30027.
  const EftPartsWireCase cases[] = {
      {"30005 3des-112: each part's first 16 bytes", "",
       [&](HSESSIONCTX h) { return DEFTImportKey(h, "zmk", ALG_3DES_112, &visa2, 0); },
       Header(30005, 121) + U32(2) + F("zmk", 33) + part(0, 2) + part(1, 2) + part(2, 2) + B("abcdef")},
      {"30005 des: the rest of each part zero", "",
       [&](HSESSIONCTX h) {
         EFT_VISA_KEY_PARTS p = visa1;
         p.pbKeyPart1[8] = 0xEE;  // past the key: not sent
         // 32 characters are the longest name the 33-byte field takes with its terminator.
         return DEFTImportKey(h, std::string(32, 'z').c_str(), ALG_DES, &p, 0);
       },
       Header(30005, 121) + U32(1) + F(std::string(32, 'z'), 33) + part(0, 1) + part(1, 1) + part(2, 1) +
           B("abcdef")},
      {"30007", std::string(U32(2)) + Z(84),
       [&](HSESSIONCTX h) { return DEFTExportZPK(h, "zpk", &alg, &size, parts_out, 0); },
       Header(30007, 33) + F("zpk", 33)},
      {"30007 full check values: the top bit", std::string(U32(3)) + Z(104),
       [&](HSESSIONCTX h) { return DEFTExportZPK(h, "zpk", &alg, &size, parts_out, 1); },
       Header(30007, 0x80000021u) + F("zpk", 33)},
      {"30027", "", [&](HSESSIONCTX h) { return DEFTImportKey(h, k49.c_str(), ALG_AES_256, &aes, 0); },
       Header(30027, 157) + U32(9) + U32(0x21) + F(k49, 50) + aes_bytes},
      {"30027 CMAC check values: the top bit", "",
       [&](HSESSIONCTX h) { return DEFTImportKey(h, "aes", ALG_AES_128, &aes, 1); },
       Header(30027, 157) + U32(0x80000007u) + U32(0x21) + F("aes", 50) + aes_bytes},
      {"30029", Z(99), [&](HSESSIONCTX h) { return DEFTExportAESKeyParts(h, 2, "user1/aes", &aes_out, 0); },
       Header(30029, 51) + B("02") + F("user1/aes", 50)},
  };
  for (const EftPartsWireCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerReply(c.reply);
    EXPECT_THAT(c.call(s()), IsCode(D_SUCCESS));
    // A single packet read must return the whole request. Had the header and body left in separate
    // writes, only the first would be compared here and the rest would remain for the check below.
    EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(c.request));
    EXPECT_TRUE(PeerHasNothing());
  }
}

TEST_F(EftPartsWire, X924MergeChecksTheNewKeyAndRemovesAWrongOne) {
  const BYTE kcv[3] = {0x11, 0x22, 0x33};
  // 204 is the 4-byte attribute word plus four 50-byte names. The third part's name is left off so
  // that each case can append its own.
  const std::string merge = Header(30030, 204) + U32(0x101) + F("new", 50) + F("alice/p1", 50) + F("bob/p2", 50);
  // A matching check value: the merge, then the check value request.
  PeerReply("");
  PeerReply(B("112233"));
  ASSERT_THAT(DEFTMergeX9_24KeyParts(s(), "new", 0x101, "alice/p1", "bob/p2", nullptr, kcv, 3, 0),
              IsCode(D_SUCCESS));
  // A null third part is sent as 50 zero bytes; the body length does not change.
  EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(merge + Z(50)));
  EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(Header(30028, 51) + B("01") + F("new", 50)));
  EXPECT_TRUE(PeerHasNothing());
  // Another value: the new key is removed (request 3), whatever that answers.
  for (const std::string& removal : {Reply(""), ErrorReply(5004)}) {
    PeerReply("");
    // Differs from the expected value in the last byte only, so all three bytes have to be
    // compared for the key to be rejected.
    PeerReply(B("112234"));
    // Written with PeerWrite because these texts already carry their own header; PeerReply would
    // put a second one in front.
    PeerWrite(removal);
    EXPECT_THAT(DEFTMergeX9_24KeyParts(s(), "new", 0x101, "alice/p1", "bob/p2", "carol/p3", kcv, 3, 0),
                IsCode(D_INVALID_KEY));
    EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(merge + F("carol/p3", 50)));
    EXPECT_EQ(PeerReadPacket(4096).substr(0, 4), U32(30028));
    // The removal puts the name in a 33-byte field, not the 50-byte one used by the merge.
    EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(Header(3, 33) + F("new", 33)));
  }
  // The merge refused, or no check value to be had: no removal.
  PeerWrite(ErrorReply(5004));
  EXPECT_THAT(DEFTMergeX9_24KeyParts(s(), "new", 0, "p1", "p2", nullptr, kcv, 3, 0), IsCode(5004));
  // 8 bytes of header and 204 of body: the merge was sent before the refusal came back. The 59
  // further down is likewise 8 + 51, the check value request.
  EXPECT_EQ(PeerReadPacket(4096).size(), 212u);
  PeerReply("");
  PeerWrite(ErrorReply(5009));
  EXPECT_THAT(DEFTMergeX9_24KeyParts(s(), "new", 0, "p1", "p2", nullptr, kcv, 3, 0), IsCode(5009));
  EXPECT_EQ(PeerReadPacket(4096).size(), 212u);
  EXPECT_EQ(PeerReadPacket(4096).size(), 59u);
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(EftPartsWire, ExportRepliesAndTheirSizes) {
  int alg = -1, size = -1;
  BYTE parts[104];
  std::string visa;
  for (int i = 0; i < 84; ++i) visa += static_cast<char>(i);
  // The parts as they came; the size follows the algorithm.
  for (DWORD reply_alg : {1u, 2u, 3u}) {
    // The payload is 4 + 84 + 4 = 92 bytes. The four surplus bytes are tolerated here, whereas the
    // AES export below refuses a reply that is one byte too long.
    PeerReply(U32(reply_alg) + visa + "more");
    ASSERT_THAT(DEFTExportZPK(s(), "zpk", &alg, &size, parts, 0), IsCode(D_SUCCESS));
    EXPECT_EQ(alg, static_cast<int>(reply_alg));
    EXPECT_EQ(size, static_cast<int>(8 * reply_alg));
    EXPECT_EQ(Raw(parts, 84), visa);
    // Takes the request off the socket so that it cannot be mistaken for a later one.
    PeerReadPacket(4096);
  }
  // Short, or an algorithm that is no DES key: 1006 and nothing written.
  const struct {
    const char* name;
    std::string payload;
    DWORD full;
  } bad[] = {{"87 bytes", U32(2) + visa.substr(0, 83), 0},
             {"107 bytes with full check values", U32(2) + visa + Z(19), 1},
             {"algorithm 4", U32(4) + visa, 0},
             {"algorithm 0", U32(0) + visa + Z(20), 1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    alg = size = -1;
    // The fill byte and the -1 values are markers: if any of them changes, output was written
    // before the reply had been accepted.
    std::memset(parts, 'Z', sizeof(parts));
    PeerReply(b.payload);
    EXPECT_THAT(DEFTExportZPK(s(), "zpk", &alg, &size, parts, b.full), IsCode(D_INVALID_RESPONSE));
    EXPECT_EQ(alg, -1);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(parts[0], 'Z');
    PeerReadPacket(4096);
  }
  // No record: the exchange happens, nothing is written.
  PeerReply(U32(2) + visa);
  // Null algorithm and size outputs are accepted only because the record is null too; with a
  // record present the same null is refused, as the refusals test shows.
  EXPECT_THAT(DEFTExportZPK(s(), "zpk", nullptr, nullptr, nullptr, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(PeerReadPacket(4096).size(), 41u);

  EFT_AES_KEY_PARTS aes;
  std::memset(&aes, 'Z', sizeof(aes));
  PeerReply(std::string(99, 'A'));
  ASSERT_THAT(DEFTExportAESKeyParts(s(), 1, "aes", &aes, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Raw(&aes, 99), std::string(99, 'A'));
  PeerReadPacket(4096);
  // Filled again because the successful export left 'A' in the record, which would hide whether
  // the failing call wrote to it.
  std::memset(&aes, 'Z', sizeof(aes));
  PeerReply(std::string(100, 'A'));
  EXPECT_THAT(DEFTExportAESKeyParts(s(), 1, "aes", &aes, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(aes.pbKeyPart1[0], 'Z');
  PeerReadPacket(4096);
  EXPECT_TRUE(PeerHasNothing());
}

struct EftPartsCheckCase {
  const char* name;
  int rv;
  std::function<int(HSESSIONCTX)> call;
};

TEST_F(EftPartsWire, RefusalsSendNothing) {
  static EFT_VISA_KEY_PARTS good = VisaParts(2), bad_part3 = VisaParts(2);
  bad_part3.pbKeyPart3Checksum[1] ^= 1;
  static EFT_AES_KEY_PARTS_DATA aes{};
  static EFT_AES_KEY_PARTS aes_out;
  static BYTE parts[104];
  static int alg, size;
  const BYTE kcv[3] = {};
  // One character too many for the 33-byte and the 50-byte name fields once the terminator is
  // counted.
  const std::string k33(33, 'k'), k50(50, 'n');
  // Some rows break two rules at once to fix the order of the checks. The 40-character name with a
  // bad part must report the part, and the last-but-one merge has an empty destination, a null
  // part 2 and a wrong length, yet must report the key name.
  const EftPartsCheckCase cases[] = {
      {"import: the parts before the name's length", D_INVALID_KEY_PART_3,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, std::string(40, 'k').c_str(), ALG_3DES_112, &bad_part3, 0); }},
      {"import: 33-character name", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, k33.c_str(), ALG_3DES_112, &good, 0); }},
      {"import: desx", D_INVALID_ALG_ID, [&](HSESSIONCTX h) { return DEFTImportKey(h, "k", 91, &good, 0); }},
      {"import: null parts", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, "k", ALG_DES, nullptr, 0); }},
      {"import: null name", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, nullptr, ALG_DES, &good, 0); }},
      {"import: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DEFTImportKey(nullptr, "k", ALG_DES, &good, 0); }},
      {"aes import: flags 2", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, "k", ALG_AES_128, &aes, 2); }},
      {"aes import: 50-character name", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, k50.c_str(), ALG_AES_128, &aes, 0); }},
      {"aes import: null record", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTImportKey(h, "k", ALG_AES_128, nullptr, 0); }},
      {"export: 33-character name", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTExportZPK(h, k33.c_str(), &alg, &size, parts, 0); }},
      {"export: null algorithm output", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTExportZPK(h, "k", nullptr, &size, parts, 0); }},
      {"export: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DEFTExportZPK(nullptr, "k", &alg, &size, parts, 0); }},
      {"aes export: type 3", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTExportAESKeyParts(h, 3, "k", &aes_out, 0); }},
      {"aes export: null output", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTExportAESKeyParts(h, 1, "k", nullptr, 0); }},
      {"aes export: empty name", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTExportAESKeyParts(h, 1, "", &aes_out, 0); }},
      {"merge: check value length 4", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DEFTMergeX9_24KeyParts(h, "d", 0, "p1", "p2", nullptr, kcv, 4, 0); }},
      {"merge: null check value", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DEFTMergeX9_24KeyParts(h, "d", 0, "p1", "p2", nullptr, nullptr, 3, 0); }},
      {"merge: 50-character part 3", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTMergeX9_24KeyParts(h, "d", 0, "p1", "p2", k50.c_str(), kcv, 3, 0); }},
      {"merge: null part 2", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTMergeX9_24KeyParts(h, "d", 0, "p1", nullptr, nullptr, kcv, 3, 0); }},
      {"merge: the destination first", D_INVALID_KEY_ID,
       [&](HSESSIONCTX h) { return DEFTMergeX9_24KeyParts(h, "", 0, "p1", nullptr, nullptr, kcv, 4, 0); }},
      {"merge: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DEFTMergeX9_24KeyParts(nullptr, "d", 0, "p1", "p2", nullptr, kcv, 3, 0); }},
  };
  for (const EftPartsCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call(s()), IsCode(c.rv));
    // Checked after every row, so a request that slipped out is blamed on the call that sent it.
    EXPECT_TRUE(PeerHasNothing());
  }
}

}  // namespace
