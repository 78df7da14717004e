// SPDX-License-Identifier: Apache-2.0
// rsa_key_info.cpp - RSA private keys to and from their eight numbers.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

#include "core/lib_log.h"
#include "keys/key_info.h"

// Eight numbers, each followed by its 4-byte length, take 8 * 1032 = 8256 bytes. The record is
// exchanged as raw memory, so a changed field or different packing has to stop the build here
// instead of shifting every later number.
static_assert(sizeof(VQ_RSA_PRIVATE_KEY_INFO) == 8256, "the record travels as an 8256-byte blob");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, dwModulusLen) == 1028, "length at relative offset 1028");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbPubExponent) == 1032, "numbers 1032 bytes apart");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbPrivExponent) == 2064, "numbers 1032 bytes apart");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbPrime1) == 3096, "numbers 1032 bytes apart");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbPrime2) == 4128, "numbers 1032 bytes apart");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbExponent1) == 5160, "numbers 1032 bytes apart");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbExponent2) == 6192, "numbers 1032 bytes apart");
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, pbCoefficient) == 7224, "numbers 1032 bytes apart");
// The last number starts at 7 * 1032 = 7224 and its length follows 1028 bytes later, at 8252,
// which leaves no tail padding.
static_assert(offsetof(VQ_RSA_PRIVATE_KEY_INFO, dwCoefficientLen) == 8252, "last length at the end");
static_assert(sizeof(VQ_EC_BIG_NUMBER) == 1028 && sizeof(VQ_RSA_BIG_NUMBER) == 1028, "big numbers");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
// Numbers of a private key: cleared when released.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// One limit serves all eight numbers, for reading and for writing, so their fields must stay
// equally large.
constexpr DWORD kNumberField = sizeof(VQ_RSA_PRIVATE_KEY_INFO::pbModulus);

// Reads a big-endian number. Null means a length past the field or a failed allocation; a length
// of 0 is no error here and gives the number zero.
BnPtr ToBn(const BYTE* data, DWORD len) {
  if (len > kNumberField) return nullptr;
  return BnPtr(BN_bin2bn(data, static_cast<int>(len), nullptr));
}

}  // namespace

// buffer_len is the room on entry and the bytes written on success; on failure it keeps its value.
// The number is written big-endian from the start of the buffer without leading zeros: 65537 has
// 17 bits, so (17 + 7) / 8 = 3 bytes, 01 00 01. Zero writes nothing and gives length 0.
int CopyBn2Buffer(const BIGNUM* bn, BYTE* buffer, DWORD& buffer_len) {
  const DWORD bn_len = static_cast<DWORD>((BN_num_bits(bn) + 7) / 8);
  if (buffer_len < bn_len) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid data length.", "bn_len=%u buffer_len=%u", bn_len,
                 buffer_len);
    return D_INVALID_DATA_LENGTH;
  }
  buffer_len = static_cast<DWORD>(BN_bn2bin(bn, buffer));
  return D_SUCCESS;
}

// Decodes the DER into an OpenSSL key, borrows its eight numbers and copies each into its field.
// Only the bytes of each number and its length are written, so the rest of a field keeps what it
// held. After a failure part way the record may already hold some private numbers and must not be
// used as a key.
int ConvertRsaPrivateKey2DecodedPrivateKey(const BYTE* der, DWORD der_len, VQ_RSA_PRIVATE_KEY_INFO* info) {
  if (info == nullptr) return D_INVALID_PARAM;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  // Null, empty and oversized input all leave the key unset and end in the same decode error
  // below.
  if (der != nullptr && der_len != 0 && der_len <= static_cast<DWORD>(INT_MAX)) {
    // The decoder moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der;
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der_len)));
  }
  if (!key) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to decode RSA private key.", nullptr);
    return D_BAD_DATA;
  }
  // Gives null for a key of another type, such as EC. The RSA object and the numbers taken from it
  // still belong to key, which has to live until the copying is done.
  const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
  if (rsa == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to get RSA private key.", nullptr);
    return D_BAD_DATA;
  }
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  struct Number {
    const BIGNUM* bn;
    BYTE* field;
    DWORD* len;
    const char* failure;
  };
  const Number numbers[] = {
      {n, info->pbModulus, &info->dwModulusLen, "Failed to copy RSA modulus."},
      {e, info->pbPubExponent, &info->dwPubExponentLen, "Failed to copy RSA public exponent."},
      {d, info->pbPrivExponent, &info->dwPrivExponentLen, "Failed to copy RSA private exponent."},
      {p, info->pbPrime1, &info->dwPrime1Len, "Failed to copy RSA prime 1."},
      {q, info->pbPrime2, &info->dwPrime2Len, "Failed to copy RSA prime 2."},
      {dp, info->pbExponent1, &info->dwExponent1Len, "Failed to copy RSA exponent 1."},
      {dq, info->pbExponent2, &info->dwExponent2Len, "Failed to copy RSA exponent 2."},
      {qinv, info->pbCoefficient, &info->dwCoefficientLen, "Failed to copy RSA coefficient."},
  };
  for (const Number& number : numbers) {
    // A key can decode without all of its parts; without this check the copy would work on a null
    // number.
    if (number.bn == nullptr) {
      VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to get RSA private key.", nullptr);
      return D_BAD_DATA;
    }
    DWORD len = kNumberField;
    int rv = CopyBn2Buffer(number.bn, number.field, len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, rv, number.failure, nullptr);
      return rv;
    }
    *number.len = len;
  }
  return D_SUCCESS;
}

// Rebuilds a key from the record. The caller owns the result and releases it with RSA_free; null
// covers a bad length, a failed allocation and numbers that do not belong together.
RSA* ToRsa(const VQ_RSA_PRIVATE_KEY_INFO& info) {
  // Lengths come from the caller (the record also arrives as a raw blob):
  // one past its field must never be read.
  BnPtr n = ToBn(info.pbModulus, info.dwModulusLen);
  BnPtr e = ToBn(info.pbPubExponent, info.dwPubExponentLen);
  BnPtr d = ToBn(info.pbPrivExponent, info.dwPrivExponentLen);
  BnPtr p = ToBn(info.pbPrime1, info.dwPrime1Len);
  BnPtr q = ToBn(info.pbPrime2, info.dwPrime2Len);
  BnPtr dp = ToBn(info.pbExponent1, info.dwExponent1Len);
  BnPtr dq = ToBn(info.pbExponent2, info.dwExponent2Len);
  BnPtr qinv = ToBn(info.pbCoefficient, info.dwCoefficientLen);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return nullptr;
  std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
  if (!rsa) return nullptr;
  // set0 takes ownership only on success.
  if (RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) return nullptr;
  // The RSA object now owns these three, so the smart pointers must let go or they would be freed
  // twice. The same handover follows for the factors and the CRT values.
  n.release();
  e.release();
  d.release();
  if (RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1) return nullptr;
  p.release();
  q.release();
  if (RSA_set0_crt_params(rsa.get(), dp.get(), dq.get(), qinv.get()) != 1) return nullptr;
  dp.release();
  dq.release();
  qinv.release();
  // Tests that the numbers form one consistent key, primes included. This also catches a zero that
  // ToBn made from an empty field.
  if (RSA_check_key(rsa.get()) != 1) return nullptr;
  return rsa.release();
}
