// SPDX-License-Identifier: Apache-2.0
// HOTP (RFC 4226) computed locally from a seed the caller holds.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "oath/oath.h"
#include "vq_secure.h"

namespace {

constexpr int kMaxDigits = 8;
// Indexed by digit count, so entry 6 is the modulus for a six-digit code.
constexpr uint32_t g_DIGITS_POWER[kMaxDigits + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
// Each digit doubled, with the digits of the product added: 7 gives 14, then 1 + 4 = 5.
constexpr int g_Digits[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
constexpr size_t kSha1Len = 20;
constexpr size_t kResultRoom = 10;  // 8 digits, a checksum digit, the terminator

bool HMAC_SHA1(const BYTE* key, DWORD key_len, const BYTE* data, size_t data_len, BYTE* out) {
  unsigned int out_len = 0;
  static const BYTE kEmpty = 0;
  // An empty secret still reaches OpenSSL as a non-null pointer with length 0.
  const BYTE* k = key != nullptr ? key : &kEmpty;
  return HMAC(EVP_sha1(), k, static_cast<int>(key_len), data, data_len, out, &out_len) != nullptr &&
         out_len == kSha1Len;
}

}  // namespace

// Works from the lowest digit up, doubling every second one starting with the first. For 755224
// the terms are 8, 2, 4, 5, 1 and 7, total 27, so the check digit is 3.
int CalcHotpChecksum(uint64_t number, int digits) {
  bool doubling = true;
  int total = 0;
  for (int i = 0; i < digits; ++i) {
    int digit = static_cast<int>(number % 10);
    number /= 10;
    if (doubling) digit = g_Digits[digit];
    total += digit;
    doubling = !doubling;
  }
  const int rest = total % 10;
  return rest == 0 ? 0 : 10 - rest;
}

void GenerateHOTP(const BYTE* secret, DWORD secret_len, uint64_t moving_factor, int code_digits, BOOL add_checksum,
                  int trunc_offset, char* result) {
  if (result == nullptr) return;
  // Clearing first means every later early return leaves an empty text.
  result[0] = '\0';
  if (code_digits < 0 || (secret == nullptr && secret_len != 0)) return;
  // The cap keeps the power table index in range and the text within kResultRoom.
  const int digits = code_digits > kMaxDigits ? kMaxDigits : code_digits;
  const int out_len = add_checksum ? digits + 1 : digits;

  BYTE message[8];
  // The counter is hashed as eight bytes, highest first.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<BYTE>(moving_factor & 0xFF);
    moving_factor >>= 8;
  }
  BYTE mac[kSha1Len] = {};
  if (!HMAC_SHA1(secret, secret_len, message, sizeof(message), mac)) {
    vq::SecureZero(mac, sizeof(mac));
    return;
  }
  int offset = mac[kSha1Len - 1] & 0x0F;
  // An offset of at most 15 keeps the four-byte read within mac[18]. Values outside 0 to 15, such
  // as -1, keep the offset taken from the MAC.
  if (trunc_offset >= 0 && trunc_offset < 16) offset = trunc_offset;
  // Masking the top bit leaves a 31-bit number.
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint32_t otp = binary % g_DIGITS_POWER[digits];
  // The check digit is appended, so 755224 becomes 7552243. Even nine digits fit in 32 bits.
  if (add_checksum) otp = otp * 10 + static_cast<uint32_t>(CalcHotpChecksum(otp, digits));
  // The width pads with leading zeros in place: no buffer of its own.
  snprintf(result, kResultRoom, "%0*u", out_len, otp);
  vq::SecureZero(mac, sizeof(mac));
}
