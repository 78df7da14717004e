// SPDX-License-Identifier: Apache-2.0
// des_material.h - DES-family key material made locally from HSM random
// bytes: consecutive 8-byte parts, each given odd parity and then screened
// against the weak and semi-weak DES keys.
#ifndef VQ_KEYS_DES_MATERIAL_H
#define VQ_KEYS_DES_MATERIAL_H

#include <cstddef>

#include "velkor.h"

// Random bytes drawn for one DES-family key.
constexpr DWORD kDesKeyMaterialLen = 64;

// True when the 8 bytes are one of the 16 weak or semi-weak DES keys (in
// their odd-parity form).
bool IsWeakDESKey(const BYTE* key8);

// One candidate: parity is set first (when asked), then the final key is
// tested; a weak key is refused. An accepted key is copied to out.
bool CheckDESKeyPart(const BYTE* candidate, BYTE* out, bool bSetOddParity);

// Takes candidates from the cursor on; a refused one costs one byte. False
// when the cursor passes the last full 8 bytes.
bool GenerateDESKeyPart(const BYTE* pbKeyMaterial, DWORD cdwKeyMaterialLen, DWORD& rdwKeyMaterialCounter,
                        BYTE* out, bool bSetOddParity);

// The whole key of algorithm 1, 2, 3 or 91 (DESX keeps the bits of its two
// whitening parts). False when the material does not yield every part.
bool GenerateDESKey(const BYTE* pbKeyMaterial, DWORD dwKeyMaterialLen, int nAlgId, BYTE* out);

// 64 random bytes from the HSM, then GenerateDESKey; 1017 when the bytes
// yield no key.
int GenerateFullDESKey(HSESSIONCTX hSession, int nAlgId, BYTE* out);

#endif  // VQ_KEYS_DES_MATERIAL_H
