// SPDX-License-Identifier: Apache-2.0
#include "smartcard/sc_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "vq_client_helper_sc.h"

namespace vq::sc {
namespace {

// Implements the reader side of the card's cryptography on OpenSSL. Des2 is the one place that
// runs the cipher; the block and CBC functions wrap it, key agreement makes three block calls, and
// the MAC chains block calls itself. The checksum and PIN functions are plain byte arithmetic, and
// the PIN block is built from the packed PIN. Functions that can fail return false, and their
// outputs count only after true. Key copies and other temporaries are wiped before return.
bool Des2(const uint8_t k1[8], const uint8_t k2[8], const uint8_t* in, size_t len, uint8_t* out, bool decrypt,
          bool cbc) {
  // Padding is switched off below, so a partial block cannot be processed.
  if (len % kDesBlock != 0) return false;
  uint8_t key[16];
  std::memcpy(key, k1, 8);
  std::memcpy(key + 8, k2, 8);
  static const uint8_t kZeroIv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int done = 0;
  int tail = 0;
  // Each step runs only if the one before succeeded; the final comparison makes sure that as many
  // bytes came out as went in.
  const bool ok = ctx != nullptr &&
                  EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key,
                                    cbc ? kZeroIv : nullptr, decrypt ? 0 : 1) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out, &done, in, static_cast<int>(len)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + done, &tail) == 1 && static_cast<size_t>(done + tail) == len;
  // Reached on success and failure alike; freeing a null context is allowed.
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof(key));
  return ok;
}

}  // namespace

bool Des2Block(const uint8_t k1[8], const uint8_t k2[8], const uint8_t in[8], uint8_t out[8], bool decrypt) {
  return Des2(k1, k2, in, kDesBlock, out, decrypt, false);
}

bool Des2Cbc(const uint8_t k1[8], const uint8_t k2[8], const uint8_t* in, size_t len, uint8_t* out, bool decrypt) {
  return Des2(k1, k2, in, len, out, decrypt, true);
}

}  // namespace vq::sc

// The session keys are written before the card's proof is compared, so s1 and s2 must not be used
// when this returns false.
bool KatsCore(const uint8_t kl[8], const uint8_t kr[8], const uint8_t card_random[8], const uint8_t host_random[8],
              const uint8_t card_cryptogram[4], uint8_t s1[8], uint8_t s2[8]) {
  uint8_t proof[8];
  const bool ok = vq::sc::Des2Block(kl, kr, card_random, s1, false) &&
                  vq::sc::Des2Block(kr, kl, card_random, s2, false) &&
                  vq::sc::Des2Block(s1, s2, host_random, proof, false);
  // Testing ok first keeps an unfilled proof from being compared. CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  const bool match = ok && CRYPTO_memcmp(proof + 4, card_cryptogram, 4) == 0;
  OPENSSL_cleanse(proof, sizeof(proof));
  return match;
}

bool CRYCKSCore(const uint8_t ks1[8], const uint8_t ks2[8], const uint8_t* data, size_t n, uint8_t mac[8]) {
  uint8_t buf[274] = {};
  if (n > sizeof(buf) - vq::sc::kDesBlock || (n > 0 && data == nullptr)) return false;
  if (n > 0) std::memcpy(buf, data, n);
  // Rounds up to whole blocks: 37 becomes 40, while 8 stays 8. The added bytes are the zeros buf
  // started with. For n = 0 the loop is skipped and the MAC is eight zero bytes.
  const size_t padded = (n + 7) / 8 * 8;
  uint8_t x[8] = {};
  for (size_t off = 0; off < padded; off += 8) {
    uint8_t in[8];
    // The CBC step: the previous cipher block is mixed into the next input, so the last block
    // depends on all the data.
    for (size_t i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(x[i] ^ buf[off + i]);
    const bool ok = vq::sc::Des2Block(ks1, ks2, in, x, false);
    OPENSSL_cleanse(in, sizeof(in));
    if (!ok) {
      OPENSSL_cleanse(buf, sizeof(buf));
      return false;
    }
  }
  std::memcpy(mac, x, 8);
  OPENSSL_cleanse(x, sizeof(x));
  OPENSSL_cleanse(buf, sizeof(buf));
  return true;
}

// Because byte 3 is skipped, the result is the same whether or not the checksum has already been
// stored in the block.
uint8_t CalcCheckSum(const uint8_t block[12]) {
  uint8_t x = 0;
  for (size_t i = 0; i < 12; ++i) {
    if (i == 1 || i == 3) continue;  // reserved and the checksum itself count as 0
    x = static_cast<uint8_t>(x ^ block[i]);
  }
  return static_cast<uint8_t>(~x);
}

void UpdateBinSmcSum(const uint8_t data[14], uint8_t out[2]) {
  // At most 14 * 255 = 3570, so two bytes always hold the sum.
  unsigned sum = 0;
  for (size_t i = 0; i < 14; ++i) sum += data[i];
  out[0] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  out[1] = static_cast<uint8_t>(sum & 0xFF);
}

bool IsScPinText(const char* pin) { return CheckScPin(pin) == D_SUCCESS; }

bool PackScPin(const char* pin, uint8_t packed[4]) {
  if (!IsScPinText(pin)) return false;
  for (size_t i = 0; i < 4; ++i) {
    // The low four bits of an ASCII digit are its value: '5' (0x35) and '8' (0x38) become 0x58.
    packed[i] = static_cast<uint8_t>(((pin[2 * i] & 0x0F) << 4) | (pin[2 * i + 1] & 0x0F));
  }
  return true;
}

bool MakeScPinBlock(const char* pin, uint8_t p1, uint8_t p2, uint8_t block[16]) {
  uint8_t p[4];
  if (!PackScPin(pin, p)) return false;
  constexpr uint8_t kTag = 0x47;
  block[0] = kTag;
  block[1] = 0;
  block[2] = 0;
  // For PIN 12345678: 47 ^ 12 ^ 34 ^ 56 ^ 78 = 4F, and its complement is B0.
  block[3] = static_cast<uint8_t>(~(kTag ^ p[0] ^ p[1] ^ p[2] ^ p[3]));
  std::memcpy(block + 4, p, 4);
  std::memcpy(block + 8, p, 4);
  block[12] = p1;
  block[13] = p2;
  // Must come last, since the sum covers bytes 0-13 and goes into bytes 14-15.
  UpdateBinSmcSum(block, block + 14);
  OPENSSL_cleanse(p, sizeof(p));
  return true;
}
