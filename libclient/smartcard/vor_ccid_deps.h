// SPDX-License-Identifier: Apache-2.0
// vor_ccid_deps.h - the smart-card layer's settings: the two transport keys
// that open secure messaging with a card and the PIN an erased card gets.
// Each is read from the environment when a card session starts, with a
// default the cards in use were personalised with. They are secrets: never
// logged, wiped after use.
#ifndef VQ_SMARTCARD_VOR_CCID_DEPS_H
#define VQ_SMARTCARD_VOR_CCID_DEPS_H

#include <cstdint>

// 32 hexadecimal digits each (two DES keys); a PIN of 8 decimal digits.
inline constexpr const char* kScOemKeyVar = "HSM_SC_OEM_TRANSPORT_KEY";
inline constexpr const char* kScTestKeyVar = "HSM_SC_TEST_TRANSPORT_KEY";
inline constexpr const char* kScDefaultPinVar = "HSM_SC_DEFAULT_PIN";

// Name of the first setting present with a value of the wrong form, or null
// when all three are usable. Checked before a card session opens anything.
const char* InvalidScSetting();

// The OEM transport key, as two 8-byte DES keys.
bool SL_BE_LoadTpOEM(uint8_t k1[8], uint8_t k2[8]);
// The card vendor's test transport key (unpersonalised and legacy cards).
bool LoadScTestTransportKey(uint8_t k1[8], uint8_t k2[8]);
// The PIN that erasing a card sets (9 bytes with the terminator).
bool LoadScDefaultPin(char pin[9]);

#endif  // VQ_SMARTCARD_VOR_CCID_DEPS_H
