// SPDX-License-Identifier: Apache-2.0
// capi_map.h - translations between CryptoAPI identifiers (ALG_ID, key specs,
// padding and mode values, NTE errors) and the library's (key types, hash
// ids, padding and mode values, result codes). A mapping without an entry
// answers false, or 0 for those that return the value.
#ifndef VORAXCSP_CAPI_MAP_H
#define VORAXCSP_CAPI_MAP_H

#include <cstdint>

#include "win_types.h"

ALG_ID keytype_2_algid(DWORD key_type, DWORD key_spec);
ALG_ID generic_algid_2_algid(ALG_ID alg_id, DWORD key_bits);
// 0 for an identifier or RSA size the library has no key type for.
DWORD algid_2_keytype(ALG_ID alg_id, DWORD key_bits);
DWORD keytype_2_pub_dtype(DWORD key_type);
DWORD get_algid_IV_len(ALG_ID alg_id);
bool capi_pad_2_dpad(DWORD capi, DWORD* lib);
bool dpad_2_capi_pad(DWORD lib, DWORD* capi);
bool capi_mode_2_dmode(DWORD capi, DWORD* lib);
bool dmode_2_capi_mode(DWORD lib, DWORD* capi);
bool capi_hash_2_dhash(ALG_ID capi, DWORD* lib);
bool dhash_2_capi_hash(DWORD lib, ALG_ID* capi);
int32_t keytype_2_blocklen(DWORD key_type);
// 0 for a size the library has no RSA key type for.
DWORD rsa_modlen_2_keytype(DWORD modulus_bits);
DWORD symtype_2_keylen(DWORD key_type, bool parity);
DWORD des_len(bool parity, DWORD bytes, DWORD parity_bytes);
DWORD derr_2_capi_err(int result);

#endif  // VORAXCSP_CAPI_MAP_H
