// SPDX-License-Identifier: Apache-2.0
#include "common/capi_map.h"

#include "velkor.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

namespace {

// Translates between CryptoAPI numbering and the library's own numbering, both ways where a caller
// needs it. Padding, cipher modes and hashes sit in small tables that Forward and Backward search,
// one for each direction. Key types, block and key lengths and result codes go through switches,
// with the library's helpers asked about RSA sizes. Nothing here keeps state, so the functions may
// be called in any order.
constexpr DWORD kPublicBit = 0x80000000u;

// Column a holds the CryptoAPI value and column b the library's; swapping them in a row would
// break both directions.
struct Pair {
  DWORD a;
  DWORD b;
};

// Takes the first row that matches. On a miss *out is left untouched, so the caller must test the
// result before using it.
bool Forward(const Pair* table, size_t n, DWORD in, DWORD* out) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].a == in) return (*out = table[i].b), true;
  return false;
}
bool Backward(const Pair* table, size_t n, DWORD in, DWORD* out) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].b == in) return (*out = table[i].a), true;
  return false;
}

// Values must stay unique in both columns, or the way back would no longer undo the way in. The
// zero row lets "no padding" pass as a valid value.
constexpr Pair kPadding[] = {{0, 0}, {PKCS5_PADDING, 1}, {ZERO_PADDING, 2}};
constexpr Pair kMode[] = {{CRYPT_MODE_CBC, 2}, {CRYPT_MODE_ECB, 1}};
// CHsm::derive_key checks for library ids 1 to 6 by range, so a new row here needs a look there
// too.
constexpr Pair kHash[] = {{CALG_MD5, 1}, {CALG_SHA1, 2}, {CALG_SSL3_SHAMD5, 3},
                          {CALG_SHA_256, 4}, {CALG_SHA_384, 5}, {CALG_SHA_512, 6}};

bool IsRsaPrivateType(DWORD key_type) { return IsRSAPrivKey(key_type) != 0; }

}  // namespace

// key_spec matters for RSA alone: type 5 gives CALG_RSA_KEYX with AT_KEYEXCHANGE and CALG_RSA_SIGN
// with any other value.
ALG_ID keytype_2_algid(DWORD key_type, DWORD key_spec) {
  switch (key_type) {
    case 1: return CALG_DES;
    case 2: return CALG_3DES_112;
    case 3: return CALG_3DES;
    case 91: return CALG_DESX;
    case 7: return CALG_AES_128;
    case 8: return CALG_AES_192;
    case 9: return CALG_AES_256;
    case 10: return CALG_RC4;
    default: break;
  }
  // Every RSA size the library has.
  if (IsRsaPrivateType(key_type)) return key_spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
  return 0;
}

// Key specs are accepted where an ALG_ID is expected. For CALG_AES, any length other than 128 or
// 192, 0 included, means AES-256.
ALG_ID generic_algid_2_algid(ALG_ID alg_id, DWORD key_bits) {
  if (alg_id == CALG_AES) return key_bits == 128 ? CALG_AES_128 : key_bits == 192 ? CALG_AES_192 : CALG_AES_256;
  if (alg_id == AT_SIGNATURE) return CALG_RSA_SIGN;
  if (alg_id == AT_KEYEXCHANGE) return CALG_RSA_KEYX;
  return alg_id;
}

DWORD algid_2_keytype(ALG_ID alg_id, DWORD key_bits) {
  switch (generic_algid_2_algid(alg_id, key_bits)) {
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX:
      // A size the library has maps to its own key type; any other to none
      // (the caller answers NTE_BAD_LEN), never to a key of another size.
      return rsa_modlen_2_keytype(key_bits);
    case CALG_DES: return 1;
    // RC2 is not served by any other algorithm: none (NTE_BAD_ALGID).
    case CALG_3DES_112: return 2;
    case CALG_3DES: return 3;
    case CALG_DESX: return 91;
    case CALG_AES_128: return 7;
    case CALG_AES_192: return 8;
    case CALG_AES_256: return 9;
    case CALG_RC4: return 10;
    default: return 0;
  }
}

// Only RSA types get the public bit: 6 becomes 0x80000006, while the symmetric type 7 stays 7.
DWORD keytype_2_pub_dtype(DWORD key_type) {
  return IsRsaPrivateType(key_type) ? (key_type | kPublicBit) : key_type;
}

// Expects a sized AES id; the generic CALG_AES would fall to 8, so resolve it with
// generic_algid_2_algid first.
DWORD get_algid_IV_len(ALG_ID alg_id) {
  return (alg_id == CALG_AES_128 || alg_id == CALG_AES_192 || alg_id == CALG_AES_256) ? 16 : 8;
}

bool capi_pad_2_dpad(DWORD capi, DWORD* lib) { return Forward(kPadding, std::size(kPadding), capi, lib); }
bool dpad_2_capi_pad(DWORD lib, DWORD* capi) { return Backward(kPadding, std::size(kPadding), lib, capi); }
bool capi_mode_2_dmode(DWORD capi, DWORD* lib) { return Forward(kMode, std::size(kMode), capi, lib); }
bool dmode_2_capi_mode(DWORD lib, DWORD* capi) { return Backward(kMode, std::size(kMode), lib, capi); }
bool capi_hash_2_dhash(ALG_ID capi, DWORD* lib) { return Forward(kHash, std::size(kHash), capi, lib); }
bool dhash_2_capi_hash(DWORD lib, ALG_ID* capi) { return Backward(kHash, std::size(kHash), lib, capi); }

// Answers in bytes: 0 for the stream cipher RC4, -1 for an unknown type. An RSA type gives its
// modulus length, so 6 yields 256 with or without the public bit.
int32_t keytype_2_blocklen(DWORD key_type) {
  switch (key_type) {
    case 1: case 2: case 3: case 91: return 8;
    case 7: case 8: case 9: case 92: return 16;
    case 10: return 0;
    case 93: return 20;
    case 94: return 32;
    case 95: return 48;
    case 96: return 64;
    default: break;
  }
  // RSA keys, private or public, by their modulus length.
  if (IsRsaPrivateType(key_type & ~kPublicBit)) return static_cast<int32_t>(GetRSAKeySize(key_type & ~kPublicBit));
  return -1;
}

// 1001 bits fail the whole-byte test, while 1000 passes it and is refused by the library's lookup.
// A lookup result of zero or below becomes 0.
DWORD rsa_modlen_2_keytype(DWORD modulus_bits) {
  if (modulus_bits == 0 || modulus_bits % 8 != 0) return 0;
  const int type = GetRSAKeyAlgByLen(static_cast<int>(modulus_bits));
  return type > 0 ? static_cast<DWORD>(type) : 0;
}

DWORD des_len(bool parity, DWORD bytes, DWORD parity_bytes) { return parity ? bytes : bytes - parity_bytes; }

// Answers in bits. With parity, three-key 3DES is 24 * 8 = 192; without it, (24 - 3) * 8 = 168.
// The flag changes nothing for AES and RC4.
DWORD symtype_2_keylen(DWORD key_type, bool parity) {
  DWORD bytes = 0;
  switch (key_type) {
    case 1: bytes = des_len(parity, 8, 1); break;
    case 2: bytes = des_len(parity, 16, 2); break;
    case 3: case 91: bytes = des_len(parity, 24, 3); break;
    case 7: case 10: bytes = 16; break;
    case 8: bytes = 24; break;
    case 9: bytes = 32; break;
    default: return 0;
  }
  return bytes * 8;
}

// Several library codes share one NTE value, so the result cannot be turned back into the
// library's code. An unlisted code becomes NTE_FAIL.
DWORD derr_2_capi_err(int result) {
  switch (result) {
    case 0: return 0;
    case D_INVALID_PARAM: return NTE_BAD_TYPE;
    case D_MORE_DATA: return ERROR_MORE_DATA;
    case D_KEY_NOT_EXISTS: return NTE_NO_KEY;
    case D_INVALID_DATA_LENGTH: return NTE_BAD_LEN;
    case D_INVALID_KEY_ALG: case D_INVALID_PUBKEY: return NTE_BAD_KEY;
    case D_BAD_DATA: return NTE_BAD_DATA;
    case D_INVALID_ALG_ID: return NTE_BAD_ALGID;
    case D_INVALID_HASH: return NTE_BAD_HASH;
    case D_INVALID_HASH_STATE: return NTE_BAD_HASH_STATE;
    case D_INVALID_SIGNATURE: case D_ERR_INVALID_SIGNATURE: return NTE_BAD_SIGNATURE;
    case D_INVALID_PUB_KEY: return NTE_BAD_PUBLIC_KEY;
    case D_INVALID_KEY_STATE: case D_ERR_CANNOT_OPEN_OBJ: return NTE_BAD_KEY_STATE;
    default: return NTE_FAIL;
  }
}
