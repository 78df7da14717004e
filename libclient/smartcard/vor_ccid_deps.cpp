#include "smartcard/vor_ccid_deps.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "smartcard/sc_crypto.h"

namespace {

// Defaults: the values the cards in the field carry.
constexpr char kDefaultOemKey[] = "7A1C93E4B25F086D3E9A41C7D08B652F";
constexpr char kDefaultTestKey[] = "44454D4F2050414444454D4F20504144";
constexpr char kDefaultPin[] = "58206914";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseKey(const char* hex, uint8_t key[16]) {
  if (hex == nullptr || std::strlen(hex) != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

const char* Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

bool LoadKey(const char* name, const char* fallback, uint8_t k1[8], uint8_t k2[8]) {
  uint8_t key[16];
  const bool ok = ParseKey(Setting(name, fallback), key);
  if (ok) {
    std::memcpy(k1, key, 8);
    std::memcpy(k2, key + 8, 8);
  }
  OPENSSL_cleanse(key, sizeof(key));
  return ok;
}

}  // namespace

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
  std::memcpy(pin, value, 9);
  return true;
}
