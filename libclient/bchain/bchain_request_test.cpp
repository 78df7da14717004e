// SPDX-License-Identifier: Apache-2.0
// The blockchain requests as they leave the library, byte for byte, each in
// one write (the test plays the HSM on a packet socket, so every write is
// one packet), and the replies the library accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;

// The expected bytes, written from the record layouts.
struct Wire {
  // The bytes gathered so far. The appending methods return *this, so a record is written as one
  // chain in field order, and a row reads the result either bare through b or with its header
  // through Message.
  std::string b;
  Wire& U8(unsigned v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // Least significant byte first, whatever the host's own order: 120505 is 0x0001D6B9 and goes in
  // as B9 D6 01 00.
  Wire& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // resize both pads and cuts: "p" in a width of 50 becomes one letter and 49 zero bytes, while a
  // longer text would silently lose its end. The rows keep their texts within the width.
  Wire& Field(std::string text, size_t width) {
    text.resize(width, '\0');
    b += text;
    return *this;
  }
  Wire& Raw(const std::string& bytes) {
    b += bytes;
    return *this;
  }
  Wire& Zeros(size_t n) {
    b.append(n, '\0');
    return *this;
  }
  // Puts the 8-byte header, code and then body length, before what was gathered. The length counts
  // the body alone. The header is built in a second Wire, so b stays unchanged and the method can
  // be const.
  std::string Message(uint32_t code) const {
    Wire m;
    m.U32(code).U32(static_cast<uint32_t>(b.size()));
    return m.b + b;
  }
};

// Byte i is (7 * i + seed) mod 256. As 7 is odd, the first 256 bytes all differ, so a field that
// is shifted, cut or swapped with one of another seed shows up in the comparison.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

const BYTE* BchainRequestB(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
BYTE* MB(std::string& s) { return reinterpret_cast<BYTE*>(s.data()); }

// The caller's form of a BIP32 seed: the whole fixed-size structure, zeros behind the seed, with
// the length in dwSeedLen. The request carries another form, with the length split into three
// bytes. The seed must fit pbSeed, because memcpy does not check it; the longest one used here is
// 765 bytes.
std::string Bip32SeedRecord(BYTE ver, const std::string& seed) {
  VQ_BCHAIN_BIP32_SEED_XPRV_DATA rec{};
  rec.bVer = ver;
  rec.dwSeedLen = static_cast<DWORD>(seed.size());
  memcpy(rec.pbSeed, seed.data(), seed.size());
  return std::string(reinterpret_cast<const char*>(&rec), sizeof(rec));
}

// Unlike the BIP32 form, this record has no length set: words and passphrase are told by the zero
// bytes after them. With 765 and 255 characters the test has the library find the end of both
// texts at their longest.
std::string Bip39Record(BYTE ver, const std::string& words, const std::string& pwd) {
  VQ_BCHAIN_BIP39_SEED_XPRV_DATA rec{};
  rec.bVer = ver;
  memcpy(rec.szSeed, words.data(), words.size());
  memcpy(rec.szPwd, pwd.data(), pwd.size());
  return std::string(reinterpret_cast<const char*>(&rec), sizeof(rec));
}

// The 1152-byte data part of a creation.
std::string CreateData(const std::string& start) {
  // The tail is filled with zeros, so a row spells out just the start of its data part and still
  // checks that nothing else was left in the rest.
  std::string d = start;
  d.resize(VQ_BCHAIN_CREATE_DATA_LEN, '\0');
  return d;
}

// The three bytes that carry a seed's length. Each holds at most 255 and they fill from the left,
// so a length of 300 is sent as 255, 45, 0 and 765 as 255, 255, 255.
std::string SeedParts(unsigned a, unsigned b, unsigned c) { return std::string{char(a), char(b), char(c)}; }

// DER of an ECDSA signature, written from X.690: SEQUENCE { INTEGER r,
// INTEGER s }, each integer minimal and positive (a leading zero byte when
// its top bit is set). r and s are big-endian magnitudes.
std::string DerInt(std::string v) {
  while (v.size() > 1 && v[0] == '\0' && (static_cast<unsigned char>(v[1]) & 0x80) == 0) v.erase(0, 1);
  // A set top bit would make the INTEGER negative. A 32-byte value starting with 0x80 therefore
  // takes 33 content bytes, 35 with tag and length.
  if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
  return std::string{'\x02', static_cast<char>(v.size())} + v;
}
// The lengths are written in the one-byte form, which holds up to 127. Two 33-byte integers give a
// body of 70 bytes, so the values used here stay below that.
std::string Der(const std::string& r, const std::string& s) {
  const std::string body = DerInt(r) + DerInt(s);
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}
// secp256k1's group order, big-endian.
const std::string kOrder =
    "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"
    "\xBA\xAE\xDC\xE6\xAF\x48\xA0\x3B\xBF\xD2\x5E\x8C\xD0\x36\x41\x41";

class BchainRequests : public vq_test::SocketPeerTest {
 protected:
  // A packet socket keeps the boundaries of writes. On a byte stream two writes could be read as
  // one, and the check for a single write would prove nothing.
  void SetUp() override { Open(SOCK_SEQPACKET); }
  HSESSIONCTX s() { return ctx_.get(); }
  // An error reply ends any exchange; the request is what was sent.
  std::string SentWithErrorReply(const std::function<int(HSESSIONCTX)>& call) {
    // The reply is queued before the call because one thread plays both sides: the call would
    // otherwise wait for an answer that no one is there to send. The second word holds the error
    // bit together with the code that the call must return.
    const uint32_t reply[2] = {VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5013};
    PeerWrite(reply, sizeof(reply));
    EXPECT_THAT(call(s()), IsCode(5013));
    // One read takes one packet. If the library had sent header and data apart, this would hold
    // the first part alone, and the next check would find the rest.
    std::string packet = PeerReadPacket(1 << 20);
    EXPECT_TRUE(PeerHasNothing()) << "the request left in more than one write";
    return packet;
  }
  // Queues a success reply, result 0 and then the payload's length, for the call that follows. As
  // in the error case it must be written before that call.
  void Reply(const std::string& payload) {
    Wire w;
    w.U32(0).U32(static_cast<uint32_t>(payload.size())).Raw(payload);
    PeerWrite(w.b);
  }
};

TEST_F(BchainRequests, CreationRecordForEveryTypeAndSeedSplit) {
  const std::string name = "master_key";
  struct Row {
    std::string what;
    BYTE type;
    DWORD attrs;
    std::string data;  // the caller's data
    std::string sent;  // the start of the 1152-byte data part
  };
  std::vector<Row> rows = {
      {"mini key", 1, 0, "", ""},
      {"seedless", 4, 0x1, "\x80", "\x80"},
      {"seedless ed25519", 5, 0x4000, "\x01", "\x01"},
      {"seedless p-256", 6, 0x80000000, "\xEF", "\xEF"},
  };
  // The lengths sit on both sides of the splits: 0 gives 0, 0, 0; 255 fills the first byte; 300
  // gives 255, 45, 0; 510 gives 255, 255, 0; 764 gives 255, 255, 254; and 765 fills all three.
  for (size_t n : {0u, 255u, 300u, 510u, 764u, 765u}) {
    const std::string seed = Pattern(n, 3);
    const unsigned l1 = n < 255 ? n : 255, l2 = n - l1 < 255 ? n - l1 : 255;
    rows.push_back({"bip32 seed " + std::to_string(n), 2, 2, Bip32SeedRecord(0x80, seed),
                    SeedParts(l1, l2, n - l1 - l2) + "\x80" + seed});
  }
  // The longest words and passphrase: with the five bytes before them they take 5 + 765 + 255 =
  // 1025 bytes of the data part, and the rest is zeros.
  const std::string words300(300, 'w'), words765(765, 'x'), pwd255(255, 'p');
  // The words have a fixed place of 765 bytes, so 300 of them are followed by 465 zeros and the
  // passphrase starts at offset 5 + 765 = 770. The fifth byte, 6, is the passphrase's length.
  rows.push_back({"bip39 300", 3, 0, Bip39Record(2, words300, "TREZOR"),
                  SeedParts(255, 45, 0) + "\x02" + "\x06" + words300 + std::string(465, '\0') + "TREZOR"});
  rows.push_back({"bip39 full fields", 3, 0, Bip39Record(3, words765, pwd255),
                  SeedParts(255, 255, 255) + "\x03" + "\xFF" + words765 + pwd255});
  // The zero length byte is built as std::string(1, '\0') because a literal "\0" would be taken as
  // an empty C string and add nothing.
  rows.push_back({"bip39 empty passphrase", 3, 0, Bip39Record(1, "a b", ""), SeedParts(3, 0, 0) + "\x01" +
                                                                               std::string(1, '\0') + "a b"});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A row without data passes a null pointer and length 0, which the mini key accepts; its data
    // part is then expected to be zeros throughout.
    const std::string sent = SentWithErrorReply([&](HSESSIONCTX h) {
      return DBchainCreateXPrv(h, r.type, r.attrs, name.c_str(), r.data.empty() ? nullptr : BchainRequestB(r.data),
                               static_cast<DWORD>(r.data.size()), 0);
    });
    const std::string want =
        Wire().U8(r.type).U32(r.attrs | 0x4000).Field(name, 50).Raw(CreateData(r.sent)).Message(120505);
    // Header 8, type 1, attributes 4, name 50 and data 1152 make 1215. The library adds 0x4000 to
    // the attributes, so 2 is expected as 0x4002 and 0x4000 stays as it is.
    EXPECT_EQ(sent.size(), 1215u);
    EXPECT_EQ(sent, want);
  }
  EXPECT_EQ(ctx_->nStreamFault, 0);
}

TEST_F(BchainRequests, DerivationRecords) {
  VQ_BCHAIN_KEY_INFO info{};
  struct Row {
    std::string what;
    std::function<int(HSESSIONCTX)> call;
    std::string want;
  };
  // One set of inputs serves three curves. The ed25519 and P-256 structures put one byte of their
  // own before it, and that byte comes first in their requests too.
  VQ_BCHAIN_BIP32_CKD_IN_INFO base{};
  base.bVersion = 0xEF;
  base.dwIndex = 0x80000005;
  base.dwAttributes = 0;
  strcpy(base.szPar, "parent");
  // 49 characters are the longest name that still leaves a terminating zero in a 50-byte field.
  strcpy(base.szDst, std::string(49, 'd').c_str());
  VQ_BCHAIN_BIP32_ED25519_CKD_IN_INFO ed{2, base};
  VQ_BCHAIN_BIP32_P256_CKD_IN_INFO p256{1, base};
  // What the three records built from base share after the version byte. The attributes are 0 in
  // base and 0x4000 here, since the library sets that bit.
  const std::string tail = Wire().U32(0x80000005).U32(0x4000).Field("parent", 50).Field(std::string(49, 'd'), 50).b;
  // Option 1 of DBchainCreateCkd must give the same request code as the direct BIP32 call, 120507.
  // Options 2 and 3 have codes of their own and one more leading byte.
  const std::vector<Row> rows = {
      {"bip32", [&](HSESSIONCTX h) { return DBchainCreateBip32Ckd(h, 0x80, 7, 0x1, "p", "c", &info, 0); },
       Wire().U8(0x80).U32(7).U32(0x4001).Field("p", 50).Field("c", 50).Message(120507)},
      {"bip32 by option",
       [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 1, reinterpret_cast<const BYTE*>(&base), reinterpret_cast<BYTE*>(&info), 0); },
       Wire().U8(0xEF).Raw(tail).Message(120507)},
      {"ed25519", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 2, reinterpret_cast<const BYTE*>(&ed), reinterpret_cast<BYTE*>(&info), 0); },
       Wire().U8(2).U8(0xEF).Raw(tail).Message(120513)},
      {"p-256", [&](HSESSIONCTX h) { return DBchainCreateCkd(h, 3, reinterpret_cast<const BYTE*>(&p256), reinterpret_cast<BYTE*>(&info), 0); },
       Wire().U8(1).U8(0xEF).Raw(tail).Message(120522)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(SentWithErrorReply(r.call), r.want);
  }
}

TEST_F(BchainRequests, OtherRecords) {
  const std::string key = Pattern(40, 9), msg = Pattern(100, 5), h20 = Pattern(20, 1), h32 = Pattern(32, 2);
  const std::string pbk = Pattern(33, 4), sig = Pattern(71, 6), ed_pbk = Pattern(32, 7), ed_sig = Pattern(64, 8);
  BYTE out[200];
  DWORD len = sizeof(out);
  BYTE* exported = nullptr;
  VQ_BCHAIN_PBK rec{};
  VQ_BCHAIN_KEY_INFO info{};
  // Writable copies, since part of the calls take a plain BYTE*. The expected bytes are built from
  // the constants above, not from the buffers handed to the library.
  std::string m = msg, k = key, hh = h20, p = pbk, sg = sig, ep = ed_pbk, es = ed_sig, data = msg;
  struct Row {
    std::string what;
    std::function<int(HSESSIONCTX)> call;
    std::string want;
  };
  // Fixed fields carry no length unless the row shows one. In the EdDSA sign row the body is 1 +
  // 256 + 50 + 100 = 407 bytes, and the message's length follows from the header's total. The
  // verify and recover rows do send a length byte before the key and the signature; recovery sends
  // key type 255, length 0 and an empty key field under the same code as verification.
  const std::vector<Row> rows = {
      {"import", [&](HSESSIONCTX h) { return DBchainPkImport(h, 3, 0, "imported", BchainRequestB(k), 40, 0); },
       Wire().U8(3).U32(0x4000).Field("imported", 50).Raw(key).Message(120503)},
      {"export", [&](HSESSIONCTX h) { return DBchainPkExport(h, 2, 0xB0, 1, "k", &exported, &len, 0); },
       Wire().U8(2).U8(0xB0).U8(1).Field("k", 50).Message(120504)},
      {"ed25519 to x25519", [&](HSESSIONCTX h) { return DBchainEd2X(h, "ed", "x", 0x21, 0); },
       Wire().Field("ed", 50).Field("x", 50).U32(0x21).Message(120521)},
      {"address", [&](HSESSIONCTX h) { return DBchainGetAddress(h, 19, 4, "non-bounceable", "k", out, &len, 0); },
       Wire().U8(19).U8(4).Field("non-bounceable", 65).Field("k", 50).Message(120502)},
      {"sign 20-byte hash", [&](HSESSIONCTX h) { return DBchainSignHash(h, 5, 2, MB(hh), 20, "k", out, &len, 0); },
       Wire().U8(5).U8(2).Field(h20, 64).Field("k", 50).Message(120508)},
      {"eddsa sign", [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 254, "ctx", MB(m), 100, "ed", out, &len, 0); },
       Wire().U8(254).Field("ctx", 256).Field("ed", 50).Raw(msg).Message(120511)},
      {"eddsa sign, empty", [&](HSESSIONCTX h) { return DBchainEdDsaSign(h, 246, "", MB(m), 0, "ed", out, &len, 0); },
       Wire().U8(246).Zeros(256).Field("ed", 50).Message(120511)},
      {"eddsa verify",
       [&](HSESSIONCTX h) { return DBchainEdDsaVerify(h, 247, "", MB(m), 100, 7, MB(ep), 32, MB(es), 64, 0); },
       Wire().U8(247).Zeros(256).U8(7).Field(ed_pbk, 128).Field(ed_sig, 128).Raw(msg).Message(120512)},
      {"verify",
       [&](HSESSIONCTX h) { return DBchainVerify(h, 1, 3, BchainRequestB(h32), 32, BchainRequestB(sg), 71, 2, BchainRequestB(p), 33, 0); },
       Wire().U8(1).U8(3).Field(h32, 64).U8(2).U8(33).Field(pbk, 128).U8(71).Field(sig, 128).Message(120509)},
      {"recover",
       [&](HSESSIONCTX h) { return DBchainRecoverPbkFromSignature(h, 3, 1, BchainRequestB(hh), 20, BchainRequestB(sg), 71, &rec, 0); },
       Wire().U8(3).U8(1).Field(h20, 64).U8(255).U8(0).Zeros(128).U8(71).Field(sig, 128).Message(120509)},
      {"hash", [&](HSESSIONCTX h) { return DBchainHashData(h, 6, MB(data), 100, out, &len, 0); },
       Wire().U8(6).Raw(msg).Message(120510)},
      {"public key", [&](HSESSIONCTX h) { return DBchainGetPubKey(h, 12, std::string(49, 'n').c_str(), out, &len, 0); },
       Wire().U8(12).Field(std::string(49, 'n'), 50).Message(120501)},
      {"key information", [&](HSESSIONCTX h) { return DBchainGetKeyInfo(h, 0, "k", &info, &len); },
       Wire().Field("k", 50).Message(120506)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The rows share len, so it is set back to the buffer's size before each call.
    len = sizeof(out);
    EXPECT_EQ(SentWithErrorReply(r.call), r.want);
  }
  EXPECT_EQ(exported, nullptr) << "nothing allocated on an error reply";
}

TEST_F(BchainRequests, KeyInformationRepliesOfOnlyEighteenBytes) {
  // 1 + 4 + 4 + 1 + 4 + 4 = 18 bytes. The last field is given with an explicit length of 4 because
  // it contains zero bytes, at which a C string would end.
  const std::string good = Wire().U8(1).U32(4).Raw("\x04\x88\xAD\xE4").U8(3).Raw("abcd").Raw(std::string("\x80\0\0\x01", 4)).b;
  ASSERT_EQ(good.size(), 18u);
  struct Row {
    size_t reply_len;
    DWORD buffer;
    int rv;
    DWORD len_after;
  };
  // The buffer is judged before the record's size: 19 bytes into 18 is D_MORE_DATA with len 19,
  // but 19 bytes into 64 fit and are refused for not being 18, with len left at 64. A buffer of 10
  // learns that it needs 18.
  const Row rows[] = {{18, 18, D_SUCCESS, 18},          {18, 64, D_SUCCESS, 18},
                      {17, 18, D_INVALID_RESPONSE, 18}, {0, 18, D_INVALID_RESPONSE, 18},
                      {19, 18, D_MORE_DATA, 19},        {19, 64, D_INVALID_RESPONSE, 64},
                      {18, 10, D_MORE_DATA, 18}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.reply_len << " bytes into " << r.buffer);
    std::string reply = good;
    // Cuts the good record short or lengthens it with 'z', so a wrong length is the one thing
    // wrong with the reply.
    reply.resize(r.reply_len, 'z');
    Reply(reply);
    // The 0xAA fill makes a partial copy visible: after a failure the first 18 bytes must still
    // hold it.
    std::string buf(64, '\xAA');
    DWORD len = r.buffer;
    EXPECT_THAT(DBchainGetKeyInfo(s(), 0, "k", buf.data(), &len), IsCode(r.rv));
    EXPECT_EQ(len, r.len_after);
    EXPECT_EQ(buf.substr(0, 18), r.rv == D_SUCCESS ? good : std::string(18, '\xAA')) << "whole replies only";
    (void)PeerReadPacket(1 << 16);
    EXPECT_EQ(ctx_->nStreamFault, 0) << "the reply was drained";
  }
  // Derivations: an 18-byte record, never a longer or shorter reply.
  const struct {
    // These calls have a fixed 18-byte output, so 30 bytes count as too much for the buffer
    // (D_MORE_DATA), while 10 bytes fit but are no whole record.
    size_t reply_len;
    int rv;
  } ckd[] = {{18, D_SUCCESS}, {10, D_INVALID_RESPONSE}, {30, D_MORE_DATA}};
  for (const auto& r : ckd) {
    std::string reply = good;
    reply.resize(r.reply_len, 'z');
    Reply(reply);
    VQ_BCHAIN_KEY_INFO info;
    memset(&info, 0xAA, sizeof(info));
    EXPECT_THAT(DBchainCreateBip32Ckd(s(), 1, 0, 0, "p", "c", &info, 0), IsCode(r.rv));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info), 18), r.rv == D_SUCCESS ? good : std::string(18, '\xAA'));
    (void)PeerReadPacket(1 << 16);
  }
  EXPECT_EQ(ctx_->nStreamFault, 0);
}

TEST_F(BchainRequests, ShortBuffersGetTheNeededLengthAndTheSessionStaysInStep) {
  std::string digest = Pattern(32, 1);
  BYTE out[16];
  DWORD len = sizeof(out);
  Reply(Pattern(34, 2));
  EXPECT_THAT(DBchainGetAddress(s(), 1, 0, "", "k", out, &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 34u);
  (void)PeerReadPacket(1 << 16);
  // The largest DER form for 32-byte values: both top bits are set, so each integer takes 35 bytes
  // and the whole 2 + 70 = 72, the length the call must report.
  Reply(Der(std::string(1, '\x80') + std::string(31, '\x01'), std::string(1, '\x81') + std::string(31, '\x02')));
  len = sizeof(out);
  EXPECT_THAT(DBchainSignHash(s(), 1, 3, MB(digest), 32, "k", out, &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 72u);
  (void)PeerReadPacket(1 << 16);
  // The next request is answered in step.
  std::string wide(32, '\0');
  len = sizeof(out);
  Reply(Pattern(32, 4));
  // len says 16 although wide has 32 bytes. The refused call sets len to 32, and the repeated call
  // below uses that value as its buffer size and succeeds.
  EXPECT_THAT(DBchainGetPubKey(s(), 3, "k", MB(wide), &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 32u);
  (void)PeerReadPacket(1 << 16);
  Reply(Pattern(32, 4));
  EXPECT_THAT(DBchainGetPubKey(s(), 3, "k", MB(wide), &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(wide, Pattern(32, 4));
  (void)PeerReadPacket(1 << 16);
  // An exported key comes back in a library buffer.
  Reply(Pattern(51, 5));
  BYTE* exported = nullptr;
  ASSERT_THAT(DBchainPkExport(s(), 1, 0x80, 1, "k", &exported, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(exported), len), Pattern(51, 5));
  // The caller owns the exported buffer and gives it back through the library's own DFree.
  DFree(exported);
}

// Replies whose size or form no request of theirs can have are refused with
// 1006; the caller's buffer and length stay as they were, and the session
// stays in step (the reply was read whole).
TEST_F(BchainRequests, ImpossibleRepliesAreRefusedAndTheOutputsUntouched) {
  // Both values are far below the orders of secp256k1 and P-256, so the library can judge the
  // signature without a second request for the key's curve, and the single queued reply is enough.
  const std::string r(32, '\x11'), sv(32, '\x22');
  const std::string good_der = Der(r, sv);
  std::string digest = Pattern(32, 1);
  struct Row {
    std::string what;
    BYTE sig_type;
    std::string reply;
    int rv;
  };
  const std::string random71 = Pattern(71, 3);
  // Type 2 is one byte and then r and s, type 3 is r and s and then one byte; both need 65 bytes,
  // so 64 is refused for either. Under type 1, a zero r, an s equal to the group order and an r of
  // 33 significant bytes are well-formed DER that fail on their value. A zero byte behind a good
  // signature makes it 71 bytes where its header accounts for 70.
  const std::vector<Row> sign_rows = {
      {"raw of 0", 2, "", D_INVALID_RESPONSE},
      {"raw of 12", 2, Pattern(12, 1), D_INVALID_RESPONSE},
      {"raw of 32", 2, Pattern(32, 1), D_INVALID_RESPONSE},
      {"raw of 63", 2, Pattern(63, 1), D_INVALID_RESPONSE},
      {"raw of 64", 2, Pattern(64, 1), D_INVALID_RESPONSE},
      {"raw of 128", 2, Pattern(128, 1), D_INVALID_RESPONSE},
      {"compact of 65", 2, '\x1f' + Pattern(64, 1), D_SUCCESS},
      {"recoverable of 64", 3, Pattern(64, 1), D_INVALID_RESPONSE},
      {"recoverable of 65", 3, Pattern(64, 1) + '\x01', D_SUCCESS},
      {"DER of 0", 1, "", D_INVALID_RESPONSE},
      {"DER of 12", 1, Pattern(12, 2), D_INVALID_RESPONSE},
      {"DER of 36", 1, Pattern(36, 2), D_INVALID_RESPONSE},
      {"DER of 70", 1, Pattern(70, 2), D_INVALID_RESPONSE},
      {"71 random bytes", 1, random71, D_INVALID_RESPONSE},
      {"DER", 1, good_der, D_SUCCESS},
      {"DER with a byte behind it", 1, good_der + '\0', D_INVALID_RESPONSE},
      {"DER with r = 0", 1, Der(std::string(1, '\0'), sv), D_INVALID_RESPONSE},
      {"DER with s = order", 1, Der(r, kOrder), D_INVALID_RESPONSE},
      {"DER with r of 33 bytes", 1, Der(std::string(1, '\x01') + r, sv), D_INVALID_RESPONSE},
      {"DER not minimal", 1, "\x30\x45\x02\x21\x00" + r + DerInt(sv), D_INVALID_RESPONSE},
  };
  for (const Row& row : sign_rows) {
    SCOPED_TRACE(row.what);
    Reply(row.reply);
    std::string out(128, '\xAA');
    DWORD len = 128;
    EXPECT_THAT(DBchainSignHash(s(), row.sig_type, 3, MB(digest), 32, "k", MB(out), &len, 0), IsCode(row.rv));
    if (row.rv == D_SUCCESS) {
      // The reply is passed on as it came, with the extra byte of the 65-byte forms in its place.
      EXPECT_EQ(out.substr(0, len), row.reply);
    } else {
      EXPECT_EQ(len, 128u);
      EXPECT_EQ(out, std::string(128, '\xAA'));
    }
    (void)PeerReadPacket(1 << 16);
  }

  // Verification: one whole 130-byte record, whatever the verdict's use.
  const std::string pbk = "\x02" + Pattern(32, 4);
  // The good size stands last, so its success also shows that the four refused replies before it
  // left nothing behind on the socket.
  for (const size_t size : {0u, 2u, 129u, 131u, 130u}) {
    SCOPED_TRACE(testing::Message() << "verify reply of " << size);
    Reply(Pattern(size, 5));
    EXPECT_THAT(DBchainVerify(s(), 1, 3, BchainRequestB(digest), 32, BchainRequestB(good_der), static_cast<DWORD>(good_der.size()), 2, BchainRequestB(pbk),
                              33, 0),
                IsCode(size == 130 ? D_SUCCESS : D_INVALID_RESPONSE));
    (void)PeerReadPacket(1 << 16);
  }
  // Recovery: the record's type and length must describe a key.
  const auto record = [](BYTE type, BYTE len) {
    std::string rec{static_cast<char>(type), static_cast<char>(len)};
    rec += Pattern(len > 128 ? 128 : len, 6);
    rec.resize(130, '\0');
    return rec;
  };
  // One thing is wrong in each refused row. Type 1 names a 65-byte encoding, so 33 does not fit
  // it; type 12 has no named length, so 129 is refused for passing the field; the short record
  // ends right after its key, at 2 + 65 = 67 bytes.
  const struct {
    const char* what;
    std::string reply;
    int rv;
  } recover_rows[] = {
      {"uncompressed key of 65", record(1, 65), D_SUCCESS},
      {"uncompressed key of 33", record(1, 33), D_INVALID_RESPONSE},
      {"no key", record(1, 0), D_INVALID_RESPONSE},
      {"length past the field", record(12, 129), D_INVALID_RESPONSE},
      {"type 0", record(0, 65), D_INVALID_RESPONSE},
      {"short record", record(1, 65).substr(0, 67), D_INVALID_RESPONSE},
  };
  const std::string sig65 = Pattern(64, 1) + '\x01';
  for (const auto& row : recover_rows) {
    SCOPED_TRACE(row.what);
    Reply(row.reply);
    VQ_BCHAIN_PBK out;
    memset(&out, 0xAA, sizeof(out));
    EXPECT_THAT(DBchainRecoverPbkFromSignature(s(), 3, 3, BchainRequestB(digest), 32, BchainRequestB(sig65), 65, &out, 0), IsCode(row.rv));
    const std::string got(reinterpret_cast<const char*>(&out), sizeof(out));
    EXPECT_EQ(got, row.rv == D_SUCCESS ? row.reply : std::string(130, '\xAA'));
    (void)PeerReadPacket(1 << 16);
  }

  // A hash has its mode's length; a named public-key encoding its own.
  const struct {
    const char* what;
    std::function<int(BYTE*, DWORD*)> call;
    size_t reply_len;
    int rv;
  } other_rows[] = {
      {"SHA-256 mode, 20 bytes", [&](BYTE* o, DWORD* l) { return DBchainHashData(s(), 3, MB(digest), 32, o, l, 0); },
       20, D_INVALID_RESPONSE},
      {"SHA-256 mode, 32 bytes", [&](BYTE* o, DWORD* l) { return DBchainHashData(s(), 3, MB(digest), 32, o, l, 0); },
       32, D_SUCCESS},
      {"28-byte mode, 32 bytes", [&](BYTE* o, DWORD* l) { return DBchainHashData(s(), 6, MB(digest), 32, o, l, 0); },
       32, D_INVALID_RESPONSE},
      {"compressed key of 65", [&](BYTE* o, DWORD* l) { return DBchainGetPubKey(s(), 2, "k", o, l, 0); }, 65,
       D_INVALID_RESPONSE},
      {"compressed key of 33", [&](BYTE* o, DWORD* l) { return DBchainGetPubKey(s(), 2, "k", o, l, 0); }, 33,
       D_SUCCESS},
      {"empty key", [&](BYTE* o, DWORD* l) { return DBchainGetPubKey(s(), 12, "k", o, l, 0); }, 0,
       D_INVALID_RESPONSE},
      {"empty EdDSA signature",
       [&](BYTE* o, DWORD* l) { return DBchainEdDsaSign(s(), 246, "", MB(digest), 32, "ed", o, l, 0); }, 0,
       D_INVALID_RESPONSE},
  };
  // Reply lengths of 0 to 65 all fit the 128-byte buffer, so a refusal here comes from the
  // expected length and not from a lack of room.
  for (const auto& row : other_rows) {
    SCOPED_TRACE(row.what);
    Reply(Pattern(row.reply_len, 7));
    std::string out(128, '\xAA');
    DWORD len = 128;
    EXPECT_THAT(row.call(MB(out), &len), IsCode(row.rv));
    if (row.rv == D_SUCCESS) {
      EXPECT_EQ(out.substr(0, len), Pattern(row.reply_len, 7));
    } else {
      EXPECT_EQ(len, 128u);
      EXPECT_EQ(out, std::string(128, '\xAA'));
    }
    (void)PeerReadPacket(1 << 16);
  }
  // Checked once at the end: a single reply left half read in the blocks above would have set it.
  EXPECT_EQ(ctx_->nStreamFault, 0);
}

}  // namespace
