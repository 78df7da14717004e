// SPDX-License-Identifier: Apache-2.0
// key_gen.h - keys created in the HSM (request 2) and key material drawn
// locally from HSM random bytes.
#ifndef VQ_KEYS_KEY_GEN_H
#define VQ_KEYS_KEY_GEN_H

#include "core/session_context.h"
#include "vq_aap.h"

// Request 2, built field by field.
struct CoreCreateKey : CORE_CREATE_KEY {
  CoreCreateKey(DWORD type, DWORD attr, const char* fqn);
};
static_assert(sizeof(CoreCreateKey) == 66, "CoreCreateKey is 66 bytes");

// 0, 1007 for a null session, 1035 for a name that is null, empty or longer
// than 49 characters.
int CheckModCoreCreateKeyParams(SESSION_CTX* session, const char* id, DWORD alg, DWORD attributes);

// Checks, sends request 2 and returns the HSM's result.
int ModCoreCreateKey(SESSION_CTX* session, const char* id, DWORD alg, DWORD attributes);

// DGetRandom's work (with its argument checks) and DGenerateKey's (on a
// checked session) for the families above, with no exported shell between.
int GetRandomBytes(HSESSIONCTX session, BYTE* data, DWORD len);
int GenerateKeyInHsm(HSESSIONCTX session, const char* key_id, int alg_id, DWORD flags, HKEYCTX* key);
// What DGenerateKey and DGenerateKeyMaterial do once their arguments are
// checked.
int GenerateKeyImpl(HSESSIONCTX hSession, const char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey);
int GenerateKeyMaterialImpl(HSESSIONCTX hSession, int nAlgId, BYTE* pbData, DWORD* pdwDataLen);

#endif  // VQ_KEYS_KEY_GEN_H
