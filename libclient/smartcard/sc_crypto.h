// SPDX-License-Identifier: Apache-2.0
// sc_crypto.h - the card's cryptography as the reader side runs it: two-key
// triple DES (encrypt-decrypt-encrypt) on single blocks and in CBC mode with
// a zero IV, the session keys of a key selection, the 3-byte MACs of secure
// messaging, key-block checksums and the PIN blocks.
#ifndef VQ_SMARTCARD_SC_CRYPTO_H
#define VQ_SMARTCARD_SC_CRYPTO_H

#include <cstddef>
#include <cstdint>

namespace vq::sc {

constexpr size_t kDesBlock = 8;
constexpr size_t kMacTail = 3;  // bytes of the 8-byte MAC a command or answer carries

// One 8-byte block through 3DES(k1, k2, k1); decrypt runs the inverse.
bool Des2Block(const uint8_t k1[8], const uint8_t k2[8], const uint8_t in[8], uint8_t out[8], bool decrypt);
// CBC with a zero IV over len bytes (a multiple of 8), no padding.
bool Des2Cbc(const uint8_t k1[8], const uint8_t k2[8], const uint8_t* in, size_t len, uint8_t* out, bool decrypt);

}  // namespace vq::sc

// Session keys of a key selection: s1 = 3DES(Kl,Kr,Kl)(card random),
// s2 = 3DES(Kr,Kl,Kr)(card random); the card proves them with bytes 4-7 of
// 3DES(s1,s2,s1)(host random). True when the card's cryptogram matches.
bool KatsCore(const uint8_t kl[8], const uint8_t kr[8], const uint8_t card_random[8], const uint8_t host_random[8],
              const uint8_t card_cryptogram[4], uint8_t s1[8], uint8_t s2[8]);

// The 8-byte CBC-MAC under the session keys of n bytes (n <= 272) zero-padded
// to a multiple of 8; a command or answer carries bytes 5-7 of it.
bool CRYCKSCore(const uint8_t ks1[8], const uint8_t ks2[8], const uint8_t* data, size_t n, uint8_t mac[8]);

// Checksum byte of a 12-byte key block: the block's reserved byte is taken
// as 0 and its checksum byte as 0; the NOT of the XOR of all 12 bytes.
uint8_t CalcCheckSum(const uint8_t block[12]);

// 16-bit sum of bytes 0-13, big-endian into out[0..1].
void UpdateBinSmcSum(const uint8_t data[14], uint8_t out[2]);

// A card PIN is exactly 8 decimal digits (CheckScPin); packed as four bytes
// of two digits each.
bool IsScPinText(const char* pin);
bool PackScPin(const char* pin, uint8_t packed[4]);
// The 16-byte block of a PIN change (before encipherment).
bool MakeScPinBlock(const char* pin, uint8_t p1, uint8_t p2, uint8_t block[16]);

#endif  // VQ_SMARTCARD_SC_CRYPTO_H
