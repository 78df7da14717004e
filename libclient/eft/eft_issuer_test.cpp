// SPDX-License-Identifier: Apache-2.0
// Issuer material: the requests byte for byte (record and data in one
// write), the four certificate-request layouts by bOP, and how the two-step
// certificate request splits the HSM's reply and hands out nothing on
// failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/session_context.h"
#include "eft_wire_text.h"
#include "hex_text.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::IsCode;
using namespace vq_test::eft_wire;

const char* kEftIssuerPan = "4123456789012345";
// The fields hold different bytes, so two of them swapped in a request would show in the
// comparison.
const BYTE kTrack[3] = {0x01, 0x02, 0x03}, kService[4] = {0x11, 0x12, 0x13, 0x14},
           kIssuer[4] = {0x21, 0x22, 0x23, 0x24}, kExp[4] = {0x31, 0x32, 0x33, 0x34};

// The test plays the HSM at the other end of a socket. Replies are queued before the library is
// called, because the call runs on this same thread and blocks until it has read them; the
// requests it sent are read off afterwards. Each test must drain those requests, or the next
// PeerReadPacket or PeerHasNothing would see the old ones.
class EftIssuerWire : public vq_test::SocketPeerTest {
 protected:
  // SOCK_SEQPACKET keeps write boundaries, so one packet read by the peer is exactly one write of
  // the library. A record and its data sent in two writes would fail the comparison.
  void SetUp() override { Open(SOCK_SEQPACKET); }
  HSESSIONCTX s() { return ctx_.get(); }
  void PeerReply(const std::string& payload) {
    PeerWrite(Header(0, static_cast<DWORD>(payload.size())));
    // An empty reply is the header alone: a zero-length packet would read like the end of the
    // stream.
    if (!payload.empty()) PeerWrite(payload);
  }
};

// One call and the exact bytes it must put on the wire, header included.
struct EftIssuerWireCase {
  const char* name;
  std::function<int(HSESSIONCTX)> call;
  std::string request;
  // An issuer signature: the key's public half is read next (request 9)
  // and the reply must be a number below its modulus.
  bool signature = false;
};

// PKCS#1 RSAPublicKey of the 5-byte modulus 0xFF00000001 (e = 65537): the
// 5-byte reply "reply" lies below it.
const char* kFiveByteModulusKey = "300d020600ff00000001020301000" "1";

// Each row queues "reply", makes its call and compares the single packet sent. The lengths in the
// headers are sums of the fixed fields: 33 bytes for a key name, 25 for a PAN, then the short
// binary fields and any data at the end.
TEST_F(EftIssuerWire, RequestsByteForByteInOneWrite) {
  static BYTE out[64];
  static DWORD len;
  const BYTE dac[2] = {0xDA, 0xC0}, seq[2] = {0x00, 0x01};
  // 23 bytes, the data length the calls pass: 33 + 2 + 23 = 58 for request 30011 and 1 + 33 + 25 +
  // 23 = 82 for request 30012.
  const std::string data = "static application data";
  const BYTE* d = reinterpret_cast<const BYTE*>(data.data());
  // The longest key name the 33-byte field takes, with one byte left for the terminator.
  const std::string k32(32, 'i');
  const EftIssuerWireCase cases[] = {
      {"30011", [&](HSESSIONCTX h) { len = sizeof(out); return DSignSDA(h, "imk_sda", dac, 23, d, &len, out, 0); },
       Header(30011, 58) + F("imk_sda", 33) + B("dac0") + data, true},
      {"30011 without data: the fixed part alone",
       [&](HSESSIONCTX h) { len = sizeof(out); return DSignSDA(h, k32.c_str(), dac, 0, nullptr, &len, out, 0); },
       Header(30011, 35) + F(k32, 33) + B("dac0"), true},
      {"30012",
       [&](HSESSIONCTX h) {
         // len goes in as capacity and comes out as the reply's length, so each row sets it again.
         len = sizeof(out);
         return DGenerateDDA_ICCCert(h, 7, "imk_dda", kEftIssuerPan, 23, d, &len, out, 0);
       },
       Header(30012, 82) + B("07") + F("imk_dda", 33) + F(kEftIssuerPan, 25) + data, true},
      {"30013",
       [&](HSESSIONCTX h) {
         // Both key names have a full field: 1 + 33 + 33 + 25 + 2 = 94.
         len = sizeof(out);
         return DGenerateICCMK(h, 3, "imk", "kek", kEftIssuerPan, seq, &len, out, 0);
       },
       Header(30013, 94) + B("03") + F("imk", 33) + F("kek", 33) + F(kEftIssuerPan, 25) + B("0001")},
      {"30017 VISA",
       [&](HSESSIONCTX h) {
         // All four service id bytes are sent: 1 + 33 + 3 + 4 + 4 + 4 = 49.
         len = sizeof(out);
         return DGenerateEMV_CSR(h, 1, "issuer", kTrack, kService, kIssuer, kExp, &len, out, 0);
       },
       Header(30017, 49) + B("01") + F("issuer", 33) + B("010203") + B("11121314") + B("21222324") + B("31323334")},
      {"30017 MasterCard: three bytes of the service id as the key index",
       [&](HSESSIONCTX h) {
         // One byte of the service id is left out and the track number moves behind the expiry
         // date: 1 + 33 + 4 + 4 + 3 + 3 = 48.
         len = sizeof(out);
         return DGenerateEMV_CSR(h, 2, "issuer", kTrack, kService, kIssuer, kExp, &len, out, 0);
       },
       Header(30017, 48) + B("02") + F("issuer", 33) + B("21222324") + B("31323334") + B("010203") + B("111213")},
      {"30017 ELO: no service id read",
       [&](HSESSIONCTX h) {
         // Null stands in for the service id to show that this layout does without it: 1 + 33 + 4
         // + 3 + 4 = 45.
         len = sizeof(out);
         return DGenerateEMV_CSR(h, 3, "issuer", kTrack, nullptr, kIssuer, kExp, &len, out, 0);
       },
       Header(30017, 45) + B("03") + F("issuer", 33) + B("21222324") + B("010203") + B("31323334")},
      {"30017 JCB: the MasterCard layout with its own bOP",
       [&](HSESSIONCTX h) {
         len = sizeof(out);
         return DGenerateEMV_CSR(h, 4, "issuer", kTrack, kService, kIssuer, kExp, &len, out, 0);
       },
       Header(30017, 48) + B("04") + F("issuer", 33) + B("21222324") + B("31323334") + B("010203") + B("111213")},
  };
  for (const EftIssuerWireCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerReply("reply");
    // The key must be queued second, as it is asked for after the signature has come back. "reply"
    // starts with 0x72 and the modulus with 0xFF, so the signature is the smaller number.
    if (c.signature) PeerReply(B(kFiveByteModulusKey));
    EXPECT_THAT(c.call(s()), IsCode(D_SUCCESS));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(Raw(out, 5), "reply");
    EXPECT_EQ(Hex(PeerReadPacket(4096)), Hex(c.request));
    if (c.signature) {
      // The second packet is request 9, its id in little-endian order; only those four bytes are
      // compared.
      EXPECT_EQ(Hex(PeerReadPacket(4096).substr(0, 4)), Hex(B("09000000")));
    }
    EXPECT_TRUE(PeerHasNothing());
  }
  // The caller-buffer rules: a null buffer asks, a short one gets 1005.
  len = 0;
  PeerReply("0123456789");
  EXPECT_THAT(DGenerateEMV_CSR(s(), 1, "i", kTrack, kService, kIssuer, kExp, &len, nullptr, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 10u);
  // Asking for the length is a full exchange with the HSM, so there is a request to take off the
  // socket here too.
  PeerReadPacket(4096);
  // One byte short of the 10-byte reply.
  len = 9;
  std::memset(out, 'Z', sizeof(out));
  PeerReply("0123456789");
  EXPECT_THAT(DGenerateEMV_CSR(s(), 1, "i", kTrack, kService, kIssuer, kExp, &len, out, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 10u);
  // A short buffer gets the length it needs and no partial data.
  EXPECT_EQ(out[0], 'Z');
  PeerReadPacket(4096);
}

TEST_F(EftIssuerWire, CertificateRequestSplitByScheme) {
  std::string reply;
  // Steps of 7 modulo 256 repeat only after 256 bytes, so a cut made at the wrong offset gives
  // different bytes.
  for (int i = 0; i < 300; ++i) reply += static_cast<char>(i * 7);
  const struct {
    BYTE op;
    size_t request_len;
    size_t hash_len;
  } rows[] = {{1, 280, 20}, {2, 272, 28}, {3, 300, 0}, {4, 300, 0}};
  // The hash is cut from the end of the 300-byte reply: 300 - 20 = 280 and 300 - 28 = 272. The
  // last two layouts keep the whole reply as the request.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.op);
    BYTE hash[28];
    std::memset(hash, 'Z', sizeof(hash));
    DBLOB csr{};
    PeerReply(reply);
    // Two replies for one call: the first gives the length, the second is the one handed out.
    PeerReply(reply);
    ASSERT_THAT(DGenerateEMV_CSREx(s(), r.op, "issuer", kTrack, kService, kIssuer, kExp, &csr, hash, 0),
                IsCode(D_SUCCESS));
    ASSERT_EQ(csr.dwDataLen, r.request_len);
    EXPECT_EQ(Raw(csr.pvData, csr.dwDataLen), reply.substr(0, r.request_len));
    if (r.hash_len != 0) {
      EXPECT_EQ(Raw(hash, r.hash_len), reply.substr(r.request_len));
    } else {
      EXPECT_EQ(hash[0], 'Z');
    }
    DFree(csr.pvData);
    // Sent twice, the same request each time.
    const std::string first = PeerReadPacket(4096);
    EXPECT_EQ(PeerReadPacket(4096), first);
    EXPECT_EQ(first.substr(0, 4), U32(30017));
    EXPECT_TRUE(PeerHasNothing());
  }
  // The second reply longer than the first: 1005, nothing handed out.
  DBLOB csr{reinterpret_cast<void*>(0x1), 77};
  BYTE hash[20];
  std::memset(hash, 'Z', sizeof(hash));
  PeerReply(reply);
  PeerReply(reply + "x");
  EXPECT_THAT(DGenerateEMV_CSREx(s(), 1, "issuer", kTrack, kService, kIssuer, kExp, &csr, hash, 0),
              IsCode(D_MORE_DATA));
  // The marker pointer 0x1 and the length 77 must still stand: on failure the caller's blob is
  // neither filled nor cleared.
  EXPECT_EQ(csr.pvData, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(csr.dwDataLen, 77u);
  EXPECT_EQ(hash[0], 'Z');
  // Both requests went out before the failure, so both are read off.
  PeerReadPacket(4096);
  PeerReadPacket(4096);
  // An empty first reply and a longer second: 1005 as well.
  PeerReply("");
  PeerReply("x");
  // The hash buffer may be null here, as this layout hands out no separate hash.
  EXPECT_THAT(DGenerateEMV_CSREx(s(), 3, "issuer", kTrack, nullptr, kIssuer, kExp, &csr, nullptr, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(csr.pvData, reinterpret_cast<void*>(0x1));
  PeerReadPacket(4096);
  PeerReadPacket(4096);
  // Shorter than its hash.
  PeerReply(std::string(19, 'h'));
  PeerReply(std::string(19, 'h'));
  // 19 bytes cannot hold the 20-byte hash this layout ends with, so there is no request to split
  // off.
  EXPECT_THAT(DGenerateEMV_CSREx(s(), 1, "issuer", kTrack, kService, kIssuer, kExp, &csr, hash, 0),
              IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(hash[0], 'Z');
  PeerReadPacket(4096);
  PeerReadPacket(4096);
  // An HSM refusal of the first request ends it there.
  PeerWrite(ErrorReply(5004));
  EXPECT_THAT(DGenerateEMV_CSREx(s(), 3, "issuer", kTrack, nullptr, kIssuer, kExp, &csr, nullptr, 0), IsCode(5004));
  PeerReadPacket(4096);
  // No second request follows a refused first one.
  EXPECT_TRUE(PeerHasNothing());
}

// A call that must fail with rv before anything reaches the socket.
struct EftIssuerCheckCase {
  const char* name;
  int rv;
  std::function<int(HSESSIONCTX)> call;
};

// Every row breaks at least one rule on arguments, and the peer must see no bytes. No reply is
// queued, because the checks come before the exchange.
TEST_F(EftIssuerWire, RefusalsSendNothing) {
  static BYTE out[16];
  static DWORD len = sizeof(out);
  static DBLOB csr;
  static BYTE hash[28];
  const BYTE b[4] = {};
  // One character too many for each field: names may have 32 characters and a PAN 24 digits, as
  // the last byte of the 33- and 25-byte fields is the terminator.
  const std::string k33(33, 'k'), pan25(25, '4');
  // A row with two faults fixes the order of the checks: bOP 0 with a 33-character name must give
  // D_INVALID_PARAM, so bOP is looked at before the name.
  const EftIssuerCheckCase cases[] = {
      {"csr: bOP 5", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSR(h, 5, "i", b, b, b, b, &len, out, 0); }},
      {"csr: bOP 0, before a long name", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSR(h, 0, k33.c_str(), b, b, b, b, &len, out, 0); }},
      {"csr: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSR(h, 1, k33.c_str(), b, b, b, b, &len, out, 0); }},
      {"csr: MasterCard without a service id", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSR(h, 2, "i", b, nullptr, b, b, &len, out, 0); }},
      {"csr: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSR(h, 1, "i", b, b, b, b, nullptr, out, 0); }},
      {"csr ex: bOP 5", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSREx(h, 5, "i", b, b, b, b, &csr, hash, 0); }},
      {"csr ex: VISA without a hash buffer", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSREx(h, 1, "i", b, b, b, b, &csr, nullptr, 0); }},
      {"csr ex: null blob", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateEMV_CSREx(h, 3, "i", b, b, b, b, nullptr, hash, 0); }},
      {"csr ex: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DGenerateEMV_CSREx(nullptr, 1, "i", b, b, b, b, &csr, hash, 0); }},
      {"sda: 33-character key", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DSignSDA(h, k33.c_str(), b, 1, b, &len, out, 0); }},
      {"sda: data length without data", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DSignSDA(h, "i", b, 1, nullptr, &len, out, 0); }},
      {"dda: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateDDA_ICCCert(h, 1, "i", pan25.c_str(), 1, b, &len, out, 0); }},
      {"dda: null length", D_INVALID_PARAM,
       [&](HSESSIONCTX h) { return DGenerateDDA_ICCCert(h, 1, "i", "4123", 1, b, nullptr, out, 0); }},
      {"icc mk: 33-character KEK", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateICCMK(h, 1, "i", k33.c_str(), "4123", b, &len, out, 0); }},
      {"icc mk: 25-digit PAN", D_INVALID_DATA_LENGTH,
       [&](HSESSIONCTX h) { return DGenerateICCMK(h, 1, "i", "k", pan25.c_str(), b, &len, out, 0); }},
      {"icc mk: null session", D_INVALID_CONTEXT,
       [&](HSESSIONCTX) { return DGenerateICCMK(nullptr, 1, "i", "k", "4123", b, &len, out, 0); }},
  };
  for (const EftIssuerCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call(s()), IsCode(c.rv));
    // Checked after each row, so a stray request is reported under the name of the call that sent
    // it.
    EXPECT_TRUE(PeerHasNothing());
  }
}

}  // namespace
