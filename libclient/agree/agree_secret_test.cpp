// SPDX-License-Identifier: Apache-2.0
// The length a raw secret may have, from the peer key's form: field lengths
// of SEC 1 point encodings (1 + 2f uncompressed, 1 + f compressed), of the
// RFC 7748 keys (32, 56) and a Diffie-Hellman prime's length.
#include "agree/agree_secret.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DER element of tag and body (lengths up to 65535).
Bytes Der(BYTE tag, const Bytes& body) {
  Bytes out{tag};
  if (body.size() < 128) {
    out.push_back(static_cast<BYTE>(body.size()));
  } else if (body.size() < 256) {
    out.insert(out.end(), {0x81, static_cast<BYTE>(body.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<BYTE>(body.size() >> 8), static_cast<BYTE>(body.size())});
  }
  return Cat({out, body});
}

Bytes Point(BYTE head, size_t len) {
  Bytes p(len, 0x5A);
  p[0] = head;
  return p;
}

Bytes Spki(const Bytes& alg, const Bytes& key) {
  return Der(0x30, Cat({Der(0x30, alg), Der(0x03, Cat({Bytes{0}, key}))}));
}

const Bytes kEcOid = Der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01});
const Bytes kP256Oid = Der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
const Bytes kX25519Oid = Der(0x06, {0x2B, 0x65, 0x6E});
const Bytes kX448Oid = Der(0x06, {0x2B, 0x65, 0x6F});
const Bytes kDhOid = Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01});

TEST(AgreeSecret, EcdhSecretHasTheFieldOfThePeersCurve) {
  struct Row {
    std::string what;
    Bytes peer;
    std::vector<size_t> ok;   // lengths taken
    std::vector<size_t> bad;  // lengths refused
  };
  const Bytes p256_u = Point(0x04, 65), p256_c = Point(0x03, 33), p521_u = Point(0x04, 133);
  Bytes cut = Spki(Cat({kEcOid, kP256Oid}), p256_u);
  cut.pop_back();
  const Row rows[] = {
      {"P-256 SPKI", Spki(Cat({kEcOid, kP256Oid}), p256_u), {32}, {0, 31, 33, 64, 66, 128}},
      {"P-256 SPKI, compressed point", Spki(Cat({kEcOid, kP256Oid}), p256_c), {32}, {0, 31, 33}},
      {"P-256 point", p256_u, {32}, {0, 31, 33, 128}},
      {"P-256 compressed point", p256_c, {32}, {31, 33}},
      {"P-256 point in an OCTET STRING", Der(0x04, p256_u), {32}, {31, 33}},
      {"P-521 point", p521_u, {66}, {65, 67, 32}},
      {"P-521 SPKI (long DER lengths)", Spki(kEcOid, p521_u), {66}, {65, 67}},
      {"X25519 SPKI", Spki(kX25519Oid, Bytes(32, 9)), {32}, {0, 31, 33, 56}},
      {"X448 SPKI", Spki(kX448Oid, Bytes(56, 9)), {56}, {55, 57, 32}},
      {"X25519 raw key", Bytes(32, 9), {32}, {31, 33}},
      {"X448 raw key", Bytes(56, 9), {56}, {55, 57}},
      // No form the library reads (a hybrid point, a cut SPKI): any field
      // length of a known curve, never an empty or odd one.
      {"hybrid point", Point(0x06, 65), {32, 48, 66}, {0, 31, 33, 128}},
      {"SPKI cut by a byte", cut, {32, 66}, {0, 31, 33}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (size_t len : row.ok) EXPECT_TRUE(IsEcdhSecretLenOfPeer(row.peer.data(), row.peer.size(), len)) << len;
    for (size_t len : row.bad) EXPECT_FALSE(IsEcdhSecretLenOfPeer(row.peer.data(), row.peer.size(), len)) << len;
  }
}

// Every curve the library names, by the size of its prime field as the
// curve's standard gives it (SEC 2, X9.62, RFC 5639, RFC 7748): a peer
// point of the curve, uncompressed, compressed and in a SubjectPublicKeyInfo,
// takes a secret of exactly the field's length and of no other.
TEST(AgreeSecret, EveryKnownCurveTakesItsFieldAndNoOtherLength) {
  struct Curve {
    const char* name;
    size_t field_bits;
  };
  const Curve curves[] = {
      {"secp112r1", 112},       {"secp112r2", 112},       {"secp128r1", 128},       {"secp128r2", 128},
      {"secp160k1", 160},       {"secp160r1", 160},       {"secp160r2", 160},       {"secp192k1", 192},
      {"P-192", 192},           {"secp224k1", 224},       {"P-224", 224},           {"secp256k1", 256},
      {"P-256", 256},           {"P-384", 384},           {"P-521", 521},           {"prime192v2", 192},
      {"prime192v3", 192},      {"prime239v1", 239},      {"prime239v2", 239},      {"prime239v3", 239},
      {"brainpoolP160r1", 160}, {"brainpoolP160t1", 160}, {"brainpoolP192r1", 192}, {"brainpoolP192t1", 192},
      {"brainpoolP224r1", 224}, {"brainpoolP224t1", 224}, {"brainpoolP256r1", 256}, {"brainpoolP256t1", 256},
      {"brainpoolP320r1", 320}, {"brainpoolP320t1", 320}, {"brainpoolP384r1", 384}, {"brainpoolP384t1", 384},
      {"brainpoolP512r1", 512}, {"brainpoolP512t1", 512},
  };
  for (const Curve& c : curves) {
    const size_t f = (c.field_bits + 7) / 8;
    const Bytes forms[] = {Point(0x04, 1 + 2 * f), Point(0x02, 1 + f), Point(0x03, 1 + f),
                           Spki(kEcOid, Point(0x04, 1 + 2 * f)), Der(0x04, Point(0x04, 1 + 2 * f))};
    for (size_t i = 0; i < std::size(forms); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", form " + std::to_string(i));
      const Bytes& peer = forms[i];
      EXPECT_TRUE(IsEcdhSecretLenOfPeer(peer.data(), peer.size(), f)) << "the curve's own field refused";
      for (size_t len : {size_t{0}, f - 1, f + 1, 2 * f, size_t{ECDH_GEN_KEY_MAX_OUT_LEN}})
        EXPECT_FALSE(IsEcdhSecretLenOfPeer(peer.data(), peer.size(), len)) << len;
    }
  }
  // With no peer bytes to judge by, the field of any of them.
  for (const Curve& c : curves) EXPECT_TRUE(IsEcdhSecretLenOfPeer(nullptr, 0, (c.field_bits + 7) / 8)) << c.name;
}

TEST(AgreeSecret, DhSecretIsNotLongerThanThePrime) {
  Bytes prime(256, 0xFF);
  prime.insert(prime.begin(), 0x00);  // a positive INTEGER
  const Bytes params = Der(0x30, Cat({Der(0x02, prime), Der(0x02, {2})}));
  const Bytes spki = Spki(Cat({kDhOid, params}), Der(0x02, Bytes(256, 7)));
  for (size_t len : {size_t{1}, size_t{255}, size_t{256}}) EXPECT_TRUE(IsDhSecretLenOfPeer(spki.data(), spki.size(), len));
  for (size_t len : {size_t{0}, size_t{257}, size_t{512}}) EXPECT_FALSE(IsDhSecretLenOfPeer(spki.data(), spki.size(), len));
  // A bare value names no prime: up to the largest secret.
  const Bytes raw(256, 7);
  EXPECT_TRUE(IsDhSecretLenOfPeer(raw.data(), raw.size(), 512));
  EXPECT_FALSE(IsDhSecretLenOfPeer(raw.data(), raw.size(), 0));
  EXPECT_FALSE(IsDhSecretLenOfPeer(raw.data(), raw.size(), 513));
}

}  // namespace
