// SPDX-License-Identifier: Apache-2.0
// fake_card_crypto.h - the two-key triple DES the emulated card computes
// with: single blocks, the session keys of a key selection and the
// three-byte command/response MAC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake_usb {

// DES-EDE with the 16-byte key K1||K2, block by block (ECB), n a multiple of 8.
void TdesEcb(const uint8_t key[16], const uint8_t* in, uint8_t* out, size_t n, bool encrypt);

// Session keys from the transport key and the card random:
// Ks1 = 3DES(K1,K2,K1)(R), Ks2 = 3DES(K2,K1,K2)(R); out = Ks1||Ks2.
void SessionKeys(const uint8_t transport_key[16], const uint8_t card_random[8], uint8_t out[16]);

// CBC-MAC under the session keys with a zero IV over data zero-padded to a
// multiple of 8 (nothing added when it already is one); out = the last
// three bytes (5-7) of the final block.
void Mac3(const uint8_t session_keys[16], const uint8_t* data, size_t n, uint8_t out[3]);

}  // namespace fake_usb
