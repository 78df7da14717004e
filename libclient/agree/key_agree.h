// SPDX-License-Identifier: Apache-2.0
// key_agree.h - ECDH and Diffie-Hellman inside the HSM between one of its
// private keys and a peer's public key: the raw secret, or a key derived from
// it with the X9.63 KDF (kept in the HSM or returned).
#ifndef VQ_AGREE_KEY_AGREE_H
#define VQ_AGREE_KEY_AGREE_H

#include "velkor.h"
#include "vq_aap.h"

// Fills a request record and its send length (125 + both data lengths).
// target: null or empty for no target object. Refuses a private key name
// outside 1..49 characters and a target name of 50 or more (1035, never
// cut), data above the record's room (1011) and a null pointer given with a
// length (1001).
int FillCoreEcdhGenKey(CoreEcdhGenKey* rec, BYTE op, const char* priv_key, const char* target, DWORD target_alg,
                       DWORD target_attrs, const BYTE* pub, DWORD pub_len, const BYTE* kdf, DWORD kdf_len,
                       DWORD* send_len);
int FillCoreDhGenKey(CoreDhGenKey* rec, BYTE op, const char* priv_key, const char* target, DWORD target_alg,
                     DWORD target_attrs, const BYTE* pub, DWORD pub_len, const BYTE* kdf, DWORD kdf_len,
                     DWORD* send_len);

bool IsSupportedDhKeyOp(DWORD op);

// The senders behind DGenEcdhKey and DGenDhKey (same arguments, the
// operation as one byte).
int Mod_Core_Ecdh_Gen_Key(HSESSIONCTX session, BYTE op, const char* priv_key, const void* in, DWORD in_len,
                          DWORD* out_len, BYTE* out);
int ModCoreDhGenKey(HSESSIONCTX session, BYTE op, const char* priv_key, const void* in, DWORD in_len,
                    DWORD* out_len, BYTE* out);

#endif  // VQ_AGREE_KEY_AGREE_H
