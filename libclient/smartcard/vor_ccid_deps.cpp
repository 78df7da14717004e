// SPDX-License-Identifier: Apache-2.0
#include "smartcard/vor_ccid_deps.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "smartcard/sc_crypto.h"
#include "vq_string_helper.h"

namespace {

// Defaults: the values the cards in the field carry.
constexpr char kDefaultOemKey[] = "7A1C93E4B25F086D3E9A41C7D08B652F";
constexpr char kDefaultTestKey[] = "44454D4F2050414444454D4F20504144";
constexpr char kDefaultPin[] = "58206914";

// The length is tested before the conversion, so the converter sees only 32-character strings, two
// digits to each of the 16 key bytes.
bool ParseKey(const char* hex, uint8_t key[16]) {
  return hex != nullptr && std::strlen(hex) == 32 && ConvertHexStrToByteVector(hex, key);
}

// Only an unset variable falls back. One set to an empty string is returned as it stands, and then
// fails the key's length test.
const char* Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Digits 1 to 16 become k1 and digits 17 to 32 become k2. On failure neither output is written.
bool LoadKey(const char* name, const char* fallback, uint8_t k1[8], uint8_t k2[8]) {
  uint8_t key[16];
  const bool ok = ParseKey(Setting(name, fallback), key);
  if (ok) {
    std::memcpy(k1, key, 8);
    std::memcpy(k2, key + 8, 8);
  }
  // Reached on both outcomes. A plain memset of a dying local could be optimised away.
  OPENSSL_cleanse(key, sizeof(key));
  return ok;
}

}  // namespace

// The key buffer is only scratch space here, since the parsed bytes are discarded.
const char* InvalidScSetting() {
  uint8_t key[16];
  const char* bad = nullptr;
  if (!ParseKey(Setting(kScOemKeyVar, kDefaultOemKey), key)) {
    bad = kScOemKeyVar;
  } else if (!ParseKey(Setting(kScTestKeyVar, kDefaultTestKey), key)) {
    bad = kScTestKeyVar;
  } else if (!IsScPinText(Setting(kScDefaultPinVar, kDefaultPin))) {
    bad = kScDefaultPinVar;
  }
  OPENSSL_cleanse(key, sizeof(key));
  return bad;
}

bool SL_BE_LoadTpOEM(uint8_t k1[8], uint8_t k2[8]) { return LoadKey(kScOemKeyVar, kDefaultOemKey, k1, k2); }

bool LoadScTestTransportKey(uint8_t k1[8], uint8_t k2[8]) { return LoadKey(kScTestKeyVar, kDefaultTestKey, k1, k2); }

bool LoadScDefaultPin(char pin[9]) {
  const char* value = Setting(kScDefaultPinVar, kDefaultPin);
  if (!IsScPinText(value)) return false;
  // The copy takes nine bytes because the terminator goes with the eight digits.
  std::memcpy(pin, value, 9);
  return true;
}
