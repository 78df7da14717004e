// SPDX-License-Identifier: Apache-2.0
// sig_value.h - the one check of a signature value the HSM answered against
// the key that made it: an RSA signature is a number below the key's
// modulus, the r and s of an ECDSA or DSA signature lie in [1, order - 1]
// of the key's curve or subgroup. A
// value out of that range verifies under no key and is no signature the
// caller may hand on; it is refused with D_INVALID_RESPONSE and logged with
// what was expected. Every signing path of the library calls it.
//
// What a key's signatures are checked against costs no request of its own:
// a curve's order is a constant of the key's algorithm; a modulus or a DSA
// subgroup order is kept in one table of the process, by HSM, user and key
// name, filled where the library reads the key's public half anyway (an
// export, a PIX connection) or, failing that, by reading it once (request
// 9). A value outside the number kept has the public half read once more,
// in case another key was put under the name since.
#ifndef VQ_CRYPTO_SIG_VALUE_H
#define VQ_CRYPTO_SIG_VALUE_H

#include <cstddef>
#include <vector>

#include "keys/key_handle.h"
#include "velkor.h"

// A big-endian number without leading zero bytes: a view of bytes that
// live as long as the process (a curve's constant order, a number kept in
// the process's table), or a number of its own (one read from a public key
// the caller holds).
class SigNumber {
 public:
  SigNumber() = default;
  SigNumber(std::vector<BYTE> own);  // NOLINT: a number of its own
  SigNumber(const SigNumber& other);
  SigNumber& operator=(const SigNumber& other);
  SigNumber(SigNumber&& other) noexcept;
  SigNumber& operator=(SigNumber&& other) noexcept;
  // Bytes that outlive every SigNumber made of them.
  static SigNumber Lasting(const BYTE* bytes, size_t len);

  const BYTE* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<BYTE> bytes() const { return std::vector<BYTE>(data_, data_ + size_); }
  friend bool operator==(const SigNumber& a, const SigNumber& b);

 private:
  void Adopt(const SigNumber& other);
  std::vector<BYTE> own_;
  const BYTE* data_ = nullptr;
  size_t size_ = 0;
};

// What a signature is checked against: the modulus of an RSA key, or the
// order r and s stay below (an ECDSA key's curve, a DSA key's subgroup).
struct SigBound {
  enum Kind { kNone, kRsa, kOrder } kind = kNone;
  SigNumber number;  // modulus or order
};

// The curve order of an ECDSA key algorithm (a constant); empty for other
// algorithms.
SigNumber EcdsaOrderOfAlg(DWORD key_alg);

// The bound of a public key as the HSM exports it (PKCS#1 RSAPublicKey or a
// SubjectPublicKeyInfo of RSA, EC on a named curve, or DSA), read in place;
// kNone for other keys or bytes, or bytes behind the key.
SigBound SigBoundOfPublicKey(const BYTE* der, size_t der_len);

// The public half of key_id the library read from the session's HSM for
// another reason: its bound is kept for the key's signatures.
void KeepPublicHalfBound(HSESSIONCTX session, const char* key_id, const BYTE* der, size_t der_len);

// The bound of the key named key_id on the session's HSM and user: the one
// kept, else (or with `fresh`) its public half read now (request 9) and
// kept. An error when the public half cannot be read or bounds nothing.
int SigBoundOfKeyName(HSESSIONCTX session, const char* key_id, SigBound* bound, bool fresh = false);

// SigBoundOfKeyName for a signature in hand: when the bound kept does not
// `fit` it, the public half is read once more (the name may hold another
// key now) and *bound is that one, fit or not.
template <class Fits>
int SigBoundOfKeyNameFitting(HSESSIONCTX session, const char* key_id, Fits fits, SigBound* bound) {
  const int rv = SigBoundOfKeyName(session, key_id, bound);
  if (rv != D_SUCCESS || fits(*bound)) return rv;
  return SigBoundOfKeyName(session, key_id, bound, true);
}

// The bound of a signing key handle: ECDSA from the curve; RSA and DSA the
// number the handle took from the process's table (read as above on its
// first signature). Other keys (EdDSA, ML-DSA, SLH-DSA): kNone, their size
// checks are the whole check.
int SigBoundOfKey(tag_KEY_CTX* key, SigBound* bound);

// RSA: sig (any length up to the modulus's) is a number below the modulus.
// Order: sig is one whole DER ECDSA-Sig-Value / Dss-Sig-Value (or, raw_rs,
// r || s in two equal halves) with r and s in [1, order - 1].
// D_SUCCESS or D_INVALID_RESPONSE.
int CheckSignatureValue(HSESSIONCTX session, const SigBound& bound, const BYTE* sig, size_t sig_len,
                        bool raw_rs = false);

// CheckSignatureValue without a word: whether the value lies in the bound.
bool IsSignatureValueInRange(const SigBound& bound, const BYTE* sig, size_t sig_len, bool raw_rs = false);

// r and s already read out, each in [1, order - 1], without a word.
bool AreRsInRange(const SigBound& bound, const BYTE* r, size_t r_len, const BYTE* s, size_t s_len);

// r and s already read out of a signature, each in [1, order - 1]
// (magnitudes, leading zero bytes allowed). D_SUCCESS or D_INVALID_RESPONSE.
int CheckSignatureRs(HSESSIONCTX session, const SigBound& bound, const BYTE* r, size_t r_len, const BYTE* s,
                     size_t s_len);

// CheckSignatureValue against the bound SigBoundOfKey gave for key. A value
// out of a bound read from the HSM (RSA, DSA) has the key's public half
// read again once, in case the name now holds another key: *bound becomes
// that key's, and the value is checked against it.
int CheckSignatureOfKey(tag_KEY_CTX* key, SigBound* bound, const BYTE* sig, size_t sig_len, bool raw_rs = false);

// A signature of a block the signer padded (PKCS#1, PSS, EMV's recovery
// format) is never zero: zero is its own power, and every padding leaves a
// non-zero block. Only a raw block the caller formatted may sign to zero.
// D_SUCCESS or D_INVALID_RESPONSE.
int CheckPaddedRsaValue(HSESSIONCTX session, const BYTE* sig, size_t sig_len);

// SigBoundOfKey, then CheckSignatureOfKey.
int CheckKeySignature(tag_KEY_CTX* key, const BYTE* sig, size_t sig_len, bool raw_rs = false);

#endif  // VQ_CRYPTO_SIG_VALUE_H
