// SPDX-License-Identifier: Apache-2.0
#include "vq_pwd_cipher.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "vq_secure.h"

namespace vq {
namespace {

// Turns a password into upper-case hexadecimal RC4 text and back, under a key read from the
// environment or the built-in default. Callers load the key first and pass it to either direction.
// Each direction builds its own CRC4, so both start at the first keystream byte; that is why one
// undoes the other.
constexpr char kHexTable[] = "0123456789ABCDEF";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Shuffles the numbers 0 to 255 by the key, which repeats when shorter than 256 bytes; key_len
// must not be 0. With key 01 02 03 04 05, j is 1 after the first step and 3 after the second.
CRC4::CRC4(const uint8_t* key, size_t key_len) {
  for (int i = 0; i < 256; ++i) m_state[i] = static_cast<uint8_t>(i);
  uint32_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + m_state[i] + key[static_cast<size_t>(i) % key_len]) & 0xFF;
    std::swap(m_state[i], m_state[j]);
  }
}

CRC4::~CRC4() {
  SecureZero(m_state, sizeof(m_state));
  m_x = m_y = 0;
}

// The position stays in the object, so consecutive calls continue one keystream. Each input byte
// is read before its output is written, so in and out may be the same buffer.
void CRC4::Continue(const uint8_t* in, uint8_t* out, size_t len) {
  for (size_t k = 0; k < len; ++k) {
    m_x = (m_x + 1) & 0xFF;
    m_y = (m_y + m_state[m_x]) & 0xFF;
    std::swap(m_state[m_x], m_state[m_y]);
    out[k] = in[k] ^ m_state[(m_state[m_x] + m_state[m_y]) & 0xFF];
  }
}

bool LoadPwdCipherKey(uint8_t key[kPwdKeyLen]) {
  const char* text = std::getenv(kPwdKeyEnv);
  // A setting that is present but empty counts as not set.
  if (text == nullptr || *text == '\0') text = kDefaultPwdKeyHex;
  if (std::strlen(text) != 2 * kPwdKeyLen) return false;
  for (size_t i = 0; i < kPwdKeyLen; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      SecureZero(key, kPwdKeyLen);
      return false;
    }
    // The first digit is the high half: "1F" gives 1 << 4 | 15 = 31.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// True says only that the digits were valid and within the limit; a wrong key also gives true,
// with other bytes as the result.
bool decipher_usr_pwd(char* text, const uint8_t key[kPwdKeyLen], size_t max_digits) {
  const size_t n = std::strlen(text) / 2;
  if (n > max_digits / 2) return false;
  // Decoding goes to a separate buffer, so refused text is left unchanged. The n result bytes and
  // their terminator fit where 2n digits stood.
  SecureVector bytes(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  CRC4 rc4(key, kPwdKeyLen);
  rc4.Continue(bytes.data(), reinterpret_cast<uint8_t*>(text), n);
  text[n] = '\0';
  return true;
}

std::string cipher_usr_pwd(const char* password, const uint8_t key[kPwdKeyLen]) {
  const size_t n = std::strlen(password);
  SecureVector enciphered(n);
  CRC4 rc4(key, kPwdKeyLen);
  rc4.Continue(reinterpret_cast<const uint8_t*>(password), enciphered.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : enciphered) {
    out += kHexTable[b >> 4];
    out += kHexTable[b & 0xF];
  }
  return out;
}

}  // namespace vq
