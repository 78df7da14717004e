// SPDX-License-Identifier: Apache-2.0
#include "keys/des_material.h"

#include <cstring>

#include "keys/key_handle.h"
#include "vq_secure.h"
#include "keys/key_gen.h"

namespace {

// The 4 weak and 12 semi-weak DES keys in odd-parity form.
constexpr BYTE kWeakDesKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

constexpr DWORD kDesPartLen = 8;

}  // namespace

// Compares all 8 bytes, parity bits included, so a weak key whose parity has not been set is not
// recognised.
bool IsWeakDESKey(const BYTE* key8) {
  for (const auto& weak : kWeakDesKeys) {
    if (memcmp(weak, key8, kDesPartLen) == 0) return true;
  }
  return false;
}

// Works on a local copy, so a refused candidate leaves out untouched. For example, eight 0x00
// bytes become eight 0x01 bytes under odd parity and match the first table entry.
bool CheckDESKeyPart(const BYTE* candidate, BYTE* out, bool bSetOddParity) {
  BYTE part[kDesPartLen];
  memcpy(part, candidate, kDesPartLen);
  // The weak-key test runs on the key as it will be used, parity included.
  if (bSetOddParity) SetParity(part, kDesPartLen);
  bool weak = IsWeakDESKey(part);
  if (!weak) memcpy(out, part, kDesPartLen);
  vq::SecureZero(part, sizeof(part));
  return !weak;
}

bool GenerateDESKeyPart(const BYTE* pbKeyMaterial, DWORD cdwKeyMaterialLen, DWORD& rdwKeyMaterialCounter,
                        BYTE* out, bool bSetOddParity) {
  // Both lengths are unsigned: without this test the subtraction in the loop condition would wrap
  // for short material.
  if (cdwKeyMaterialLen < kDesPartLen) return false;
  // With 64 bytes the last usable start is 56.
  while (rdwKeyMaterialCounter <= cdwKeyMaterialLen - kDesPartLen) {
    if (CheckDESKeyPart(pbKeyMaterial + rdwKeyMaterialCounter, out, bSetOddParity)) {
      // An accepted part consumes its 8 bytes, so the next part shares none of them; a refused one
      // moves the window on by a single byte.
      rdwKeyMaterialCounter += kDesPartLen;
      return true;
    }
    ++rdwKeyMaterialCounter;
  }
  return false;
}

// One cursor runs through all the parts, which are written to out at 0, 8 and 16. The caller
// provides 8 bytes for single DES, 16 for ALG_3DES_112 and 24 for ALG_3DES_168 and ALG_DESX.
bool GenerateDESKey(const BYTE* pbKeyMaterial, DWORD dwKeyMaterialLen, int nAlgId, BYTE* out) {
  DWORD cursor = 0;
  bool parity = true;
  if (!GenerateDESKeyPart(pbKeyMaterial, dwKeyMaterialLen, cursor, out, parity)) return false;
  // Changed only after the first part, because the DES key itself still gets odd parity.
  if (nAlgId == ALG_DESX) parity = false;  // the whitening keys keep their bits
  if (nAlgId == ALG_3DES_112 || nAlgId == ALG_3DES_168 || nAlgId == ALG_DESX) {
    if (!GenerateDESKeyPart(pbKeyMaterial, dwKeyMaterialLen, cursor, out + 8, parity)) return false;
  }
  if (nAlgId == ALG_3DES_168 || nAlgId == ALG_DESX) {
    if (!GenerateDESKeyPart(pbKeyMaterial, dwKeyMaterialLen, cursor, out + 16, parity)) return false;
  }
  return true;
}

int GenerateFullDESKey(HSESSIONCTX hSession, int nAlgId, BYTE* out) {
  BYTE material[kDesKeyMaterialLen] = {};
  int rv = GetRandomBytes(hSession, material, sizeof(material));
  if (rv == D_SUCCESS && !GenerateDESKey(material, sizeof(material), nAlgId, out)) rv = D_INVALID_ALG_ID;
  // Runs on failure too, since the random bytes may already have gone into a key.
  vq::SecureZero(material, sizeof(material));
  return rv;
}
