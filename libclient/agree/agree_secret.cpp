// SPDX-License-Identifier: Apache-2.0
#include "agree/agree_secret.h"

#include <cstring>

namespace {

// One DER element: its tag and body.
struct Tlv {
  BYTE tag = 0;
  const BYTE* body = nullptr;
  size_t len = 0;
};

// The element at *p (within *left bytes); the cursor moves past it.
// Definite lengths of up to four bytes, as public keys have.
bool Next(const BYTE** p, size_t* left, Tlv* out) {
  const BYTE* q = *p;
  const size_t n = *left;
  if (n < 2) return false;
  size_t len = q[1];
  size_t head = 2;
  if ((len & 0x80) != 0) {
    const size_t k = len & 0x7F;
    if (k == 0 || k > 4 || n < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | q[2 + i];
    head += k;
  }
  if (n - head < len) return false;
  *out = {q[0], q + head, len};
  *p = q + head + len;
  *left = n - head - len;
  return true;
}

// A SubjectPublicKeyInfo taken apart: the algorithm's identifier, its
// parameters (empty when absent) and the key bits.
struct Spki {
  Tlv oid, params;
  const BYTE* key = nullptr;
  size_t key_len = 0;
};

bool ReadSpki(const BYTE* der, size_t len, Spki* out) {
  const BYTE* p = der;
  size_t left = len;
  Tlv whole, alg, bits;
  if (!Next(&p, &left, &whole) || whole.tag != 0x30 || left != 0) return false;
  p = whole.body;
  left = whole.len;
  if (!Next(&p, &left, &alg) || alg.tag != 0x30 || !Next(&p, &left, &bits) || bits.tag != 0x03 || left != 0)
    return false;
  if (bits.len < 1 || bits.body[0] != 0) return false;
  p = alg.body;
  left = alg.len;
  if (!Next(&p, &left, &out->oid) || out->oid.tag != 0x06) return false;
  if (left > 0 && (!Next(&p, &left, &out->params) || left != 0)) return false;
  out->key = bits.body + 1;
  out->key_len = bits.len - 1;
  return true;
}

template <size_t N>
bool IsOid(const Tlv& oid, const BYTE (&want)[N]) {
  return oid.len == N && std::memcmp(oid.body, want, N) == 0;
}

constexpr BYTE kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr BYTE kOidX25519[] = {0x2B, 0x65, 0x6E};
constexpr BYTE kOidX448[] = {0x2B, 0x65, 0x6F};
constexpr BYTE kOidDhX942[] = {0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
constexpr BYTE kOidDhPkcs3[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01};
constexpr size_t kX25519Len = 32, kX448Len = 56;

// The field lengths of the curves the library knows (the SEC 2, X9.62
// prime and Brainpool curves, 112 to 521 bits) and of X25519 and X448.
constexpr size_t kFieldLens[] = {14, 16, 20, 24, 28, 30, 32, 40, 48, kX448Len, 64, 66};

bool IsFieldLen(size_t n) {
  for (const size_t f : kFieldLens)
    if (f == n) return true;
  return false;
}

// The field length an EC point's encoding gives; 0 for no point.
size_t FieldOfPoint(const BYTE* point, size_t len) {
  if (len >= 3 && point[0] == 0x04 && len % 2 == 1) return (len - 1) / 2;
  if (len >= 2 && (point[0] == 0x02 || point[0] == 0x03)) return len - 1;
  return 0;
}

}  // namespace

bool IsEcdhSecretLenOfPeer(const BYTE* peer, size_t peer_len, size_t secret_len) {
  if (secret_len == 0) return false;
  if (peer == nullptr) return IsFieldLen(secret_len);
  // Each reading of the bytes the HSM may take names one field; the secret
  // must have the length of one of them.
  bool named = false, matched = false;
  const auto field = [&](size_t f) {
    if (!IsFieldLen(f)) return;
    named = true;
    matched = matched || f == secret_len;
  };
  Spki spki;
  if (ReadSpki(peer, peer_len, &spki)) {
    if (IsOid(spki.oid, kOidEcPublicKey)) field(FieldOfPoint(spki.key, spki.key_len));
    if (IsOid(spki.oid, kOidX25519)) field(kX25519Len);
    if (IsOid(spki.oid, kOidX448)) field(kX448Len);
  } else {
    field(FieldOfPoint(peer, peer_len));
    const BYTE* p = peer;
    size_t left = peer_len;
    Tlv octets;
    if (Next(&p, &left, &octets) && octets.tag == 0x04 && left == 0) field(FieldOfPoint(octets.body, octets.len));
    if (peer_len == kX25519Len || peer_len == kX448Len) field(peer_len);
  }
  return named ? matched : IsFieldLen(secret_len);
}

bool IsDhSecretLenOfPeer(const BYTE* peer, size_t peer_len, size_t secret_len) {
  if (secret_len == 0) return false;
  size_t max = DH_GEN_KEY_MAX_OUT_LEN;
  Spki spki;
  if (peer != nullptr && ReadSpki(peer, peer_len, &spki) &&
      (IsOid(spki.oid, kOidDhX942) || IsOid(spki.oid, kOidDhPkcs3)) && spki.params.tag == 0x30) {
    // The group's parameters begin with the prime.
    const BYTE* p = spki.params.body;
    size_t left = spki.params.len;
    Tlv prime;
    if (Next(&p, &left, &prime) && prime.tag == 0x02) {
      size_t len = prime.len;
      const BYTE* at = prime.body;
      while (len > 0 && *at == 0) ++at, --len;
      if (len > 0) max = len;
    }
  }
  return secret_len <= max;
}
