// SPDX-License-Identifier: Apache-2.0
// mechanisms.h - the module's mechanisms as rows of one table: the slot's
// mechanism list and each listed mechanism's size range and flags, and what
// the operations' starts read (signing families, the hash a signature or a
// digest runs, single- or multi-part).
#ifndef VORAXP11_MECHANISMS_H
#define VORAXP11_MECHANISMS_H

#include <cstddef>
#include <vector>

#include "p11_types.h"
#include "velkor.h"

#ifndef CKF_EC_F_2M
#define CKF_EC_F_2M (1UL << 21)
#endif

namespace vp11 {

// Signing and verification traits of a mechanism.
enum SignTraits : unsigned {
  kSvRsa = 1u << 0,         // RSA keys
  kSvEcdsa = 1u << 1,       // EC keys
  kSvGeneric = 1u << 2,     // plain digests and HMAC, any key
  kSvHmac = 1u << 3,        // an HMAC
  kSvPss = 1u << 4,         // RSA-PSS, parameters checked at the start
  kSvSinglePart = 1u << 5,  // C_Sign/C_Verify only
};

// Encryption and decryption traits of a mechanism.
enum CipherTraits : unsigned {
  kCipherOn = 1u << 0,    // C_EncryptInit/C_DecryptInit take it
  kCipherCbc = 1u << 1,   // a symmetric CBC mode: an IV of one block
  kCipherOaep = 1u << 2,  // the padding comes from the OAEP parameters
};
// Key wrapping and unwrapping traits of a mechanism (the KEK's settings).
enum WrapTraits : unsigned {
  kWrapOn = 1u << 0,       // C_WrapKey/C_UnwrapKey take it
  kWrapSetsKek = 1u << 1,  // the KEK's padding and mode are set
  kWrapIv = 1u << 2,       // the parameter is the IV
  kWrapOaep = 1u << 3,     // RSA OAEP: the padding from its parameters, a wrapped-key blob
};
// The parameter record of a key derivation by encryption of data.
enum class DeriveParams : unsigned char {
  kNone,        // not such a mechanism
  kStringData,  // CK_KEY_DERIVATION_STRING_DATA (ECB)
  kDesCbc,      // CK_DES_CBC_ENCRYPT_DATA_PARAMS
  kAesCbc,      // CK_AES_CBC_ENCRYPT_DATA_PARAMS
};
// The library algorithm a key generation of a given length makes; 0 for a
// length the mechanism cannot make.
using AlgByLength = int (*)(CK_ULONG length);
// The length rules of the generation rows, which templates that name a key
// type instead of a mechanism use as well.
int RsaAlgByBits(CK_ULONG bits);
int HmacAlgByBytes(CK_ULONG bytes);
int AesAlgByBytes(CK_ULONG bytes);
int Des3AlgByBytes(CK_ULONG bytes);
// The library's cipher modes and paddings.
inline constexpr DWORD kModeEcb = 1;
inline constexpr DWORD kModeCbc = 2;
inline constexpr DWORD kPadBlock = 1;
inline constexpr DWORD kPadZero = 2;
inline constexpr DWORD kPadPkcs1 = 4;
inline constexpr DWORD kPadOaepSha1 = 3;
inline constexpr DWORD kPadOaepSha256 = 8;

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  bool listed;               // in C_GetMechanismList, with the information below
  const char* names;         // the information row's name or names, for the log
  CK_ULONG min_key_size;
  CK_ULONG max_key_size;
  CK_FLAGS flags;
  unsigned sign = 0;         // SignTraits
  int sign_hash = 0;         // the hash (or HMAC algorithm) a signature is computed over
  const char* sign_text = nullptr;
  int digest_alg = 0;        // the library's hash of C_DigestInit
  const char* digest_text = nullptr;
  unsigned cipher = 0;       // CipherTraits
  DWORD cipher_mode = 0;
  DWORD cipher_padding = 0;
  DWORD cipher_flags = 0;    // RAW_RSA for CKM_RSA_X_509
  const char* cipher_text = nullptr;
  unsigned wrap = 0;         // WrapTraits
  DWORD wrap_mode = 0;
  DWORD wrap_padding = 0;
  const char* wrap_text = nullptr;
  int gen_alg = 0;                     // key generation: the algorithm without a length
  AlgByLength gen_by_length = nullptr;  // and the one a length picks
  DeriveParams derive = DeriveParams::kNone;  // derivation by encryption of data
  DWORD derive_mode = 0;
  DWORD derive_block = 0;

  constexpr MechanismRow Signs(unsigned traits, int hash, const char* text) const {
    MechanismRow r = *this;
    r.sign = traits;
    r.sign_hash = hash;
    r.sign_text = text;
    return r;
  }
  constexpr MechanismRow Ciphers(unsigned traits, DWORD mode, DWORD padding, DWORD flags, const char* text) const {
    MechanismRow r = *this;
    r.cipher = kCipherOn | traits;
    r.cipher_mode = mode;
    r.cipher_padding = padding;
    r.cipher_flags = flags;
    r.cipher_text = text;
    return r;
  }
  constexpr MechanismRow Wraps(unsigned traits, DWORD mode, DWORD padding, const char* text) const {
    MechanismRow r = *this;
    r.wrap = kWrapOn | traits;
    r.wrap_mode = mode;
    r.wrap_padding = padding;
    r.wrap_text = text;
    return r;
  }
  constexpr MechanismRow Generates(int alg, AlgByLength by_length) const {
    MechanismRow r = *this;
    r.gen_alg = alg;
    r.gen_by_length = by_length;
    return r;
  }
  constexpr MechanismRow Derives(DeriveParams params, DWORD mode, DWORD block) const {
    MechanismRow r = *this;
    r.derive = params;
    r.derive_mode = mode;
    r.derive_block = block;
    return r;
  }
  constexpr MechanismRow Digests(int alg, const char* text) const {
    MechanismRow r = *this;
    r.digest_alg = alg;
    r.digest_text = text;
    return r;
  }
};

// The row of a mechanism the module knows, listed or not; null otherwise.
const MechanismRow* FindMechanism(CK_MECHANISM_TYPE type);
// The row of a listed mechanism, or null.
const MechanismRow* FindMechanismInfo(CK_MECHANISM_TYPE type);
// The slot's mechanism list, in its order.
std::vector<CK_MECHANISM_TYPE> ListedMechanisms();

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

}  // namespace vp11

#endif  // VORAXP11_MECHANISMS_H
