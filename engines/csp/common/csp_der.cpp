// SPDX-License-Identifier: Apache-2.0
#include "common/csp_der.h"

namespace {

// Tag, then a definite length that fits the input. The indefinite form and
// lengths of more than two octets are refused.
bool read_tlv(const BYTE* p, size_t avail, BYTE tag, size_t* hdr, size_t* body) {
  if (avail < 2 || p[0] != tag) return false;
  const BYTE first = p[1];
  size_t h = 2, n = 0;
  if (first < 0x80) {
    n = first;
  } else if (first == 0x81) {
    if (avail < 3) return false;
    n = p[2];
    h = 3;
  } else if (first == 0x82) {
    if (avail < 4) return false;
    n = (static_cast<size_t>(p[2]) << 8) | p[3];
    h = 4;
  } else {
    return false;
  }
  // The branches above have checked that h octets are present, so avail - h cannot wrap: with 8
  // octets and a 2-octet header, n may be at most 6.
  if (n > avail - h) return false;
  *hdr = h;
  *body = n;
  return true;
}

// Moves p and avail just past the INTEGER so calls can be chained; on failure both stay unchanged.
// The span points into the input and copies nothing.
bool read_int(const BYTE*& p, size_t& avail, DerSpan* out, bool always_strip) {
  size_t h = 0, n = 0;
  if (!read_tlv(p, avail, 0x02, &h, &n) || n == 0) return false;
  out->p = p + h;
  out->len = n;
  // With always_strip, 02 01 00 becomes an empty span; without it, a private key's version 0 keeps
  // its one octet.
  if (out->p[0] == 0x00 && (always_strip || n > 1)) {
    ++out->p;
    --out->len;
  }
  p += h + n;
  avail -= h + n;
  return true;
}

// Picks the shortest form: 200 becomes 81 C8 and 300 becomes 82 01 2C.
void put_len(DerBytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<BYTE>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<BYTE>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<BYTE>(n >> 8));
    out.push_back(static_cast<BYTE>(n));
  }
}

}  // namespace

bool decode_pub_key(const BYTE* der, size_t len, bool exact, DerSpan* modulus, DerSpan* exponent, size_t* used) {
  size_t h = 0, n = 0;
  if (der == nullptr || !read_tlv(der, len, 0x30, &h, &n)) return false;
  if (exact && h + n != len) return false;
  const BYTE* p = der + h;
  // Bounded by the SEQUENCE body, not by len, so an inner length cannot reach into trailing bytes.
  size_t avail = n;
  DerSpan m, e;
  if (!read_int(p, avail, &m, true) || !read_int(p, avail, &e, true) || avail != 0) return false;
  // Set only once both numbers have parsed, so a refused key leaves the caller's values as they
  // were.
  if (modulus != nullptr) *modulus = m;
  if (exponent != nullptr) *exponent = e;
  if (used != nullptr) *used = h + n;
  return true;
}

bool get_pub_key_der_size(const BYTE* der, size_t len, size_t* used) {
  return decode_pub_key(der, len, false, nullptr, nullptr, used);
}

// Entries are filled as they are read, so after a failure the first ones may already be
// overwritten.
bool decode_priv_key(const BYTE* der, size_t len, DerSpan out[9]) {
  size_t h = 0, n = 0;
  if (der == nullptr || !read_tlv(der, len, 0x30, &h, &n) || h + n != len) return false;
  const BYTE* p = der + h;
  size_t avail = n;
  for (int i = 0; i < 9; ++i)
    if (!read_int(p, avail, &out[i], false)) return false;
  return avail == 0;
}

void der_put_int(DerBytes& out, const BYTE* be, size_t len) {
  while (len > 1 && be[0] == 0) {
    ++be;
    --len;
  }
  out.push_back(0x02);
  // An INTEGER needs at least one content octet, so an empty number is written as zero.
  if (len == 0) {
    out.push_back(1);
    out.push_back(0);
    return;
  }
  // INTEGER is signed: B3 01 goes out as 02 03 00 B3 01, since without the zero it would read as
  // negative.
  const bool pad = (be[0] & 0x80) != 0;
  put_len(out, len + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), be, be + len);
}

DerBytes der_sequence(const DerBytes& body) {
  DerBytes out{0x30};
  put_len(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

DerBytes encode_pub_key(const BYTE* modulus, size_t mod_len, DWORD exponent) {
  DerBytes body;
  der_put_int(body, modulus, mod_len);
  const BYTE e[4] = {static_cast<BYTE>(exponent >> 24), static_cast<BYTE>(exponent >> 16),
                     static_cast<BYTE>(exponent >> 8), static_cast<BYTE>(exponent)};
  der_put_int(body, e, sizeof(e));
  return der_sequence(body);
}

DerBytes encode_priv_key(const DerSpan numbers[8]) {
  DerBytes body;
  const BYTE zero = 0;
  // Version 0 comes first, making up the nine INTEGERs that decode_priv_key expects.
  der_put_int(body, &zero, 1);
  for (int i = 0; i < 8; ++i) der_put_int(body, numbers[i].p, numbers[i].len);
  return der_sequence(body);
}
