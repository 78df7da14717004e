// SPDX-License-Identifier: Apache-2.0
// The key blob reader: every blob type's layout against its header, with
// blobs laid out here byte by byte from the published formats.
#include "csp/csp_key_blob.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Builds key blobs in memory and checks what parse_capi_key_blob returns for them. Blob writes a
// header and filler through PutLe32, Cut shortens the result, and a table pairs each blob with the
// code and body length it must give. A second test looks at the RSA header fields and at the
// length formula. The cases share no state, so they can be added or reordered freely.
void PutLe32(Bytes& b, size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// BLOBHEADER {type, version, 0, alg}, then for RSA blobs RSAPUBKEY {magic,
// bitlen, pubexp}, then `body` bytes of filler whose modulus top byte (the
// last of the little-endian modulus, modulus_len bytes in) is `top`.
Bytes Blob(BYTE type, ALG_ID alg, DWORD magic, DWORD bitlen, size_t body, size_t modulus_len, BYTE top,
           BYTE version = 2) {
  // Types 6 and 7 carry the 20-byte header, 8 + 12 bytes. The others get 8 bytes plus one DWORD,
  // which is 12.
  const bool rsa_layout = type == 6 || type == 7;
  const size_t hdr = rsa_layout ? 20 : 12;
  Bytes b(hdr + body);
  b[0] = type;
  b[1] = version;
  PutLe32(b, 4, alg);
  if (rsa_layout) {
    PutLe32(b, 8, magic);
    PutLe32(b, 12, bitlen);
    PutLe32(b, 16, 65537);
  } else {
    // For these types the reader takes body_len from the whole blob's length, so this DWORD does
    // not steer the result.
    PutLe32(b, 8, static_cast<DWORD>(body));
  }
  // The filler counts up from 0x11 and wraps at 256, so neighbouring bytes differ and the top byte
  // has to be set on purpose below.
  for (size_t i = 0; i < body; ++i) b[hdr + i] = static_cast<BYTE>(0x11 + i);
  // Without the zero check, modulus_len 0 would write at hdr - 1, which in an RSA blob is byte 19,
  // the top byte of the public exponent.
  if (modulus_len > 0 && modulus_len <= body) b[hdr + modulus_len - 1] = top;
  return b;
}

// Blob always writes a full header, so a truncated one is made by cutting afterwards. Cutting to
// 19 bytes passes the 12-byte minimum but fails the 20-byte RSA check.
Bytes Cut(Bytes b, size_t len) {
  b.resize(len);
  return b;
}

// Spelled out here instead of taken from the header's names, so a wrong constant on the reader's
// side makes a case fail.
constexpr DWORD kRsa1 = 0x31415352;  // "RSA1"
constexpr DWORD kRsa2 = 0x32415352;  // "RSA2"
constexpr ALG_ID kKeyx = 0xA400, kSign = 0x2400, kAes256 = 0x6610;
// A 1024-bit PRIVATEKEYBLOB: n = 128, seven numbers of 128 + 5 x 64 + 128 bytes.
constexpr size_t kPriv1024Body = 2 * 128 + 5 * 64;

// The expected codes also pin the order of the checks. Bitlen 1032 is refused as NTE_BAD_DATA,
// because 1032 % 16 is 8 and that test runs before the length is compared. A wrong length is
// NTE_BAD_DATA for a public blob but NTE_BAD_LEN for a private one.
TEST(CapiKeyBlob, EveryLayoutAgainstItsHeader) {
  const struct {
    const char* name;
    Bytes blob;
    DWORD code;
    DWORD body_len;  // when accepted
  } cases[] = {
      // PUBLICKEYBLOB of 2048 bits: the modulus is exactly 256 bytes and its
      // top bit is set.
      {"public 2048, top byte 0x80", Blob(6, kKeyx, kRsa1, 2048, 256, 256, 0x80), 0, 256},
      {"public 2048, top byte 0xFF", Blob(6, kKeyx, kRsa1, 2048, 256, 256, 0xFF), 0, 256},
      {"public 2048 signature key", Blob(6, kSign, kRsa1, 2048, 256, 256, 0xC3), 0, 256},
      {"public 2048, top byte 0x7F", Blob(6, kKeyx, kRsa1, 2048, 256, 256, 0x7F), NTE_BAD_DATA, 0},
      {"public 2048, top byte 0x01", Blob(6, kKeyx, kRsa1, 2048, 256, 256, 0x01), NTE_BAD_DATA, 0},
      {"public 2048, top byte 0x00", Blob(6, kKeyx, kRsa1, 2048, 256, 256, 0x00), NTE_BAD_DATA, 0},
      {"public with the private magic", Blob(6, kKeyx, kRsa2, 2048, 256, 256, 0x80), NTE_BAD_DATA, 0},
      {"public with no magic", Blob(6, kKeyx, 0, 2048, 256, 256, 0x80), NTE_BAD_DATA, 0},
      {"public, modulus one byte short", Blob(6, kKeyx, kRsa1, 2048, 255, 255, 0x80), NTE_BAD_DATA, 0},
      {"public, modulus one byte long", Blob(6, kKeyx, kRsa1, 2048, 257, 257, 0x80), NTE_BAD_DATA, 0},
      {"public, bitlen 2047", Blob(6, kKeyx, kRsa1, 2047, 256, 256, 0x80), NTE_BAD_DATA, 0},
      {"public, bitlen 2052", Blob(6, kKeyx, kRsa1, 2052, 257, 257, 0x80), NTE_BAD_DATA, 0},
      {"public, bitlen 0", Blob(6, kKeyx, kRsa1, 0, 0, 0, 0), NTE_BAD_DATA, 0},
      {"public, header only", Blob(6, kKeyx, kRsa1, 2048, 0, 0, 0), NTE_BAD_DATA, 0},
      {"public of a symmetric algorithm", Blob(6, kAes256, kRsa1, 2048, 256, 256, 0x80), NTE_BAD_DATA, 0},
      {"public, cut inside RSAPUBKEY", Cut(Blob(6, kKeyx, kRsa1, 2048, 0, 0, 0), 19), NTE_BAD_LEN, 0},
      {"public, version 3", Blob(6, kKeyx, kRsa1, 2048, 256, 256, 0x80, 3), NTE_BAD_VER, 0},
      // PRIVATEKEYBLOB of 1024 bits: exactly 20 + 2n + 5n/2 bytes.
      {"private 1024, top byte 0x80", Blob(7, kKeyx, kRsa2, 1024, kPriv1024Body, 128, 0x80), 0, kPriv1024Body},
      {"private 1024, top byte 0x7F", Blob(7, kKeyx, kRsa2, 1024, kPriv1024Body, 128, 0x7F), NTE_BAD_DATA, 0},
      {"private 1024, top byte 0x00", Blob(7, kKeyx, kRsa2, 1024, kPriv1024Body, 128, 0x00), NTE_BAD_DATA, 0},
      {"private with the public magic", Blob(7, kKeyx, kRsa1, 1024, kPriv1024Body, 128, 0x80), NTE_BAD_DATA, 0},
      {"private of a symmetric algorithm", Blob(7, kAes256, kRsa2, 1024, kPriv1024Body, 128, 0x80), NTE_BAD_ALGID,
       0},
      {"private, one byte short", Blob(7, kKeyx, kRsa2, 1024, kPriv1024Body - 1, 128, 0x80), NTE_BAD_LEN, 0},
      {"private, one byte long", Blob(7, kKeyx, kRsa2, 1024, kPriv1024Body + 1, 128, 0x80), NTE_BAD_LEN, 0},
      {"private, bitlen 1032 (no whole halves)", Blob(7, kKeyx, kRsa2, 1032, 2 * 129 + 5 * 64, 129, 0x80),
       NTE_BAD_DATA, 0},
      {"private, bitlen 0", Blob(7, kKeyx, kRsa2, 0, 0, 0, 0), NTE_BAD_DATA, 0},
      // The symmetric blobs: anything after the 12-byte header.
      {"simple, 256 wrapped bytes", Blob(1, kAes256, 0, 0, 256, 0, 0), 0, 256},
      {"simple, nothing wrapped", Blob(1, kAes256, 0, 0, 0, 0, 0), NTE_BAD_LEN, 0},
      {"plaintext, 32 key bytes", Blob(8, kAes256, 0, 0, 32, 0, 0), 0, 32},
      {"plaintext, no key bytes", Blob(8, kAes256, 0, 0, 0, 0, 0), NTE_BAD_LEN, 0},
      {"opaque blob type", Blob(9, kAes256, 0, 0, 32, 0, 0), NTE_BAD_TYPE, 0},
      {"shorter than any header", Bytes{8, 2, 0, 0, 0x10, 0x66, 0, 0}, NTE_BAD_LEN, 0},
  };
  for (const auto& c : cases) {
    CapiKeyBlob out;
    const DWORD code = parse_capi_key_blob(c.blob.data(), static_cast<DWORD>(c.blob.size()), &out);
    EXPECT_EQ(code, c.code) << c.name << std::hex << ": 0x" << code;
    // The fields mean something only after success, and a case expected to fail has no body length
    // to compare with.
    if (code != 0 || c.code != 0) continue;
    EXPECT_EQ(out.type, c.blob[0]) << c.name;
    EXPECT_EQ(out.body_len, c.body_len) << c.name;
    // The body must point into the input itself and end where it ends: 276 bytes with a 256-byte
    // body gives offset 20.
    EXPECT_EQ(out.body, c.blob.data() + c.blob.size() - c.body_len) << c.name;
  }
}

TEST(CapiKeyBlob, RsaFieldsAreTakenFromTheHeader) {
  Bytes blob = Blob(6, kSign, kRsa1, 1024, 128, 128, 0x9A);
  // Replaces the 65537 that Blob wrote, so the check on pubexp can pass only if the value is read
  // from offset 16.
  PutLe32(blob, 16, 3);
  CapiKeyBlob out;
  ASSERT_EQ(parse_capi_key_blob(blob.data(), static_cast<DWORD>(blob.size()), &out), 0u);
  EXPECT_TRUE(out.rsa);
  EXPECT_EQ(out.alg, kSign);
  EXPECT_EQ(out.bitlen, 1024u);
  EXPECT_EQ(out.pubexp, 3u);
  // Index 127 is the last of 128 modulus bytes. Finding the top byte there shows that the reader
  // leaves the little-endian order alone.
  EXPECT_EQ(out.body[127], 0x9A);
  EXPECT_EQ(capi_private_blob_len(128), 596u);
  EXPECT_EQ(capi_private_blob_len(256), 20u + 512u + 640u);
}

}  // namespace
