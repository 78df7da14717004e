// SPDX-License-Identifier: Apache-2.0
#include "fake_card_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace fake_usb {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A test fixture has no way to report a broken crypto library other than
// stopping: a wrong answer would read as a client fault.
void Run(const EVP_CIPHER* cipher, const uint8_t key[16], const uint8_t* in, uint8_t* out, size_t n, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const uint8_t iv[8] = {};
  int len = 0, fin = 0;
  // Padding is off, so the output is exactly as long as the input. A length that is not a multiple
  // of 8 makes the final call fail, which ends the process here.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + len, &fin) != 1 || static_cast<size_t>(len + fin) != n) {
    std::abort();
  }
}

}  // namespace

void TdesEcb(const uint8_t key[16], const uint8_t* in, uint8_t* out, size_t n, bool encrypt) {
  Run(EVP_des_ede_ecb(), key, in, out, n, encrypt);
}

// The halves of the transport key are exchanged to get K2||K1, and the same card random is
// enciphered under both orders, one 8-byte block each.
void SessionKeys(const uint8_t transport_key[16], const uint8_t card_random[8], uint8_t out[16]) {
  uint8_t swapped[16];
  std::memcpy(swapped, transport_key + 8, 8);
  std::memcpy(swapped + 8, transport_key, 8);
  TdesEcb(transport_key, card_random, out, 8, true);
  TdesEcb(swapped, card_random, out + 8, 8, true);
  OPENSSL_cleanse(swapped, sizeof(swapped));
}

void Mac3(const uint8_t session_keys[16], const uint8_t* data, size_t n, uint8_t out[3]) {
  std::vector<uint8_t> padded(data, data + n);
  // Rounds up to whole blocks: 10 bytes become 16, while 8 stay 8. Empty data would leave nothing
  // to encipher, so it gets one block of zeros on the next line.
  padded.resize((n + 7) / 8 * 8, 0);
  if (padded.empty()) padded.resize(8, 0);
  std::vector<uint8_t> cbc(padded.size());
  Run(EVP_des_ede_cbc(), session_keys, padded.data(), cbc.data(), padded.size(), true);
  // In CBC the last block depends on all blocks before it, so its tail covers the whole message.
  std::memcpy(out, cbc.data() + cbc.size() - 3, 3);
}

}  // namespace fake_usb
