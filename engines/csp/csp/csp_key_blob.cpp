// SPDX-License-Identifier: Apache-2.0
#include "csp/csp_key_blob.h"

#include <cstdint>

namespace {

// Checks a CryptoAPI key blob against its own header and hands back its fields with a pointer to
// the payload. Each accepted blob type has its own branch, which settles the length before any
// byte past the fixed header is read. The body pointer aims into the caller's buffer, so it is
// valid only as long as that buffer is.
constexpr DWORD kHdrLen = sizeof(PUBLICKEYSTRUC);
constexpr DWORD kRsaHdrLen = kHdrLen + sizeof(RSAPUBKEY);

DWORD get_le32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// The modulus and private exponent take n bytes each, the other five numbers n / 2 each: n = 128
// gives 20 + 256 + 320 = 596.
uint64_t private_len(uint64_t n) { return kRsaHdrLen + 2 * n + 5 * (n / 2); }

// The modulus (little-endian, n bytes) has exactly 8n bits.
bool modulus_fills_bitlen(const BYTE* modulus, DWORD n) { return n > 0 && (modulus[n - 1] & 0x80) != 0; }

}  // namespace

DWORD capi_private_blob_len(DWORD n) { return static_cast<DWORD>(private_len(n)); }

DWORD parse_capi_key_blob(const BYTE* data, DWORD len, CapiKeyBlob* out) {
  *out = CapiKeyBlob{};
  // The header and the first DWORD after it, which every blob type has.
  if (data == nullptr || len < kHdrLen + sizeof(DWORD)) return NTE_BAD_LEN;
  if (data[1] != CUR_BLOB_VERSION) return NTE_BAD_VER;
  // Filled locally and copied to *out only at the end, so a refused blob leaves *out at its
  // defaults.
  CapiKeyBlob blob;
  blob.type = data[0];
  blob.alg = get_le32(data + 4);
  blob.rsa = blob.alg == CALG_RSA_KEYX || blob.alg == CALG_RSA_SIGN;
  switch (blob.type) {
    case SIMPLEBLOB:
    case PLAINTEXTKEYBLOB: {
      const DWORD hdr = kHdrLen + sizeof(DWORD);
      if (len <= hdr) return NTE_BAD_LEN;
      blob.body = data + hdr;
      blob.body_len = len - hdr;
      break;
    }
    case PUBLICKEYBLOB: {
      if (len < kRsaHdrLen) return NTE_BAD_LEN;
      if (!blob.rsa || get_le32(data + 8) != RSA1_MAGIC) return NTE_BAD_DATA;
      blob.bitlen = get_le32(data + 12);
      if (blob.bitlen == 0 || blob.bitlen % 8 != 0) return NTE_BAD_DATA;
      const DWORD n = blob.bitlen / 8;
      // The length test must come first, since the top-byte test reads the last of n bytes. A
      // 2048-bit key needs 20 + 256 = 276 bytes.
      if (len - kRsaHdrLen != n || !modulus_fills_bitlen(data + kRsaHdrLen, n)) return NTE_BAD_DATA;
      blob.body = data + kRsaHdrLen;
      blob.body_len = n;
      break;
    }
    case PRIVATEKEYBLOB: {
      if (len < kRsaHdrLen) return NTE_BAD_LEN;
      if (get_le32(data + 8) != RSA2_MAGIC) return NTE_BAD_DATA;
      if (!blob.rsa) return NTE_BAD_ALGID;
      blob.bitlen = get_le32(data + 12);
      // The five halves need a modulus of a whole number of 16-bit words.
      if (blob.bitlen == 0 || blob.bitlen % 16 != 0) return NTE_BAD_DATA;
      const DWORD n = blob.bitlen / 8;
      if (uint64_t{len} != private_len(n)) return NTE_BAD_LEN;
      if (!modulus_fills_bitlen(data + kRsaHdrLen, n)) return NTE_BAD_DATA;
      blob.body = data + kRsaHdrLen;
      blob.body_len = len - kRsaHdrLen;
      break;
    }
    default: return NTE_BAD_TYPE;
  }
  if (blob.bitlen != 0) blob.pubexp = get_le32(data + 16);
  *out = blob;
  return 0;
}
