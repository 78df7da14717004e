// SPDX-License-Identifier: Apache-2.0
// key_params.h - the numbered parameters of a key handle (DKP_*): the
// reader table behind DGetKeyParam and the setters of DSetKeyParam.
#ifndef VQ_KEYS_KEY_PARAMS_H
#define VQ_KEYS_KEY_PARAMS_H

#include <cstdint>

#include "keys/key_handle.h"

using KeyParamReader = int (*)(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD flags);

struct KeyParamRow {
  uint64_t id;
  const char* name;
  KeyParamReader reader;
};

// Rows 0 (empty) to 25 (DKP_IV_AUTO_GEN), in id order.
constexpr DWORD kKeyParamRows = 26;
extern const KeyParamRow params_list[kKeyParamRows];

// True when data_len is not null and param lies in 1 .. max_param - 1;
// otherwise ret = 1001.
bool CheckGetKeyParamParams(DWORD param, DWORD max_param, const DWORD* data_len, int& ret);

// ret = 0; a null data stores expected_len (a size query, false); a shorter
// *data_len stores expected_len and ret = 1005 (false); otherwise true.
bool CheckGetKeyDataParam(const tag_KEY_CTX* key, DWORD expected_len, const BYTE* data, DWORD* data_len,
                          int& ret);

// DGetKeyParam's and DSetKeyParam's work on a handle already checked, for
// the families above (no exported shell in between).
int GetKeyParamValue(tag_KEY_CTX* key, DWORD param, BYTE* data, DWORD* data_len, DWORD flags);
int SetKeyParamValue(tag_KEY_CTX* key, DWORD param, const BYTE* data, DWORD data_len);

// The IV lengths DKP_IV accepts for the handle's algorithm and mode.
bool IsValidIvLen(const tag_SYM_KEY_CTX* key, int iv_len);

// The symmetric record of a handle, or null for an asymmetric one.
tag_SYM_KEY_CTX* AsSymKey(tag_KEY_CTX* key);

// What DSetKeyParam does once the handle is known to be valid; for callers
// inside the library that already hold a handle.
int SetKeyParamImpl(tag_KEY_CTX* key, DWORD dwParam, const BYTE* pbData, DWORD dwDataLen);

// Public-key blob id (351 ... 360) that a private key's public part takes.
int PriKey2GeneralPublicKeyAlg(HKEYCTX pri_key, DWORD& pub_alg_id);

// What DSetKeyParam and DGetKeyParam do with a checked handle: the
// parameter's row of the table.
int SetKeyParamImpl(tag_KEY_CTX* key, DWORD dwParam, const BYTE* pbData, DWORD dwDataLen);
int GetKeyParamImpl(tag_KEY_CTX* key, DWORD param, BYTE* data, DWORD* data_len, DWORD flags);

#endif  // VQ_KEYS_KEY_PARAMS_H
