// SPDX-License-Identifier: Apache-2.0
// object_ops.h - requests that act on one HSM object named by its id:
// export, block/unblock/query, remove, rename, information and the
// SP 800-57 record.
//
// Ids of up to 32 characters travel in a 33-byte field, ids of 33 to 49 in a
// 50-byte field; longer or empty ids are refused with 1035 before anything
// is sent.
#ifndef VQ_KEYS_OBJECT_OPS_H
#define VQ_KEYS_OBJECT_OPS_H

#include "core/session_context.h"
#include "velkor.h"

// Stored bytes of an object in a new DAlloc buffer (release with DFree).
// in_aap 0 means request 20; 35 reads a map object's value, 39 a PKCS#11
// map. An empty payload gives length 0 and no buffer. With
// is_private_key_only the payload is an HSM RSA private-key blob and only
// its PKCS#1 RSAPrivateKey tail is handed out.
int Mod_Core_Obj_Exp(HSESSIONCTX session, unsigned int in_aap, const char* id, BYTE** out_data,
                     DWORD* out_data_len, BOOL is_private_key_only);

// The same bytes in the caller's buffer: null data is a size query (0 and
// the length); a buffer shorter than the object gives 1005 with the needed
// length and copies nothing.
int ExportObject(HSESSIONCTX session, const char* id, BYTE* data, DWORD* data_len, bool is_pri_only,
                 DWORD aap);

// Request 514: VQ_BLOCK_OP_BLOCK, _UNBLOCK, or _QUERY (state byte in *pbRetOP).
int Mod_Stat_Block_Obj(SESSION_CTX* psessionCtx, const char* szObjId, BYTE bOP, BYTE* pbRetOP);

// Request unAAP (0 means 3; map objects use 34).
int RemoveObj(HSESSIONCTX hSession, unsigned int unAAP, const char* szKeyId);

// Request 53. Both ids must fit their 50-byte fields (at most 49 characters).
int Mod_Core_Rename_Obj(SESSION_CTX* psessionCtx, const char* szOldObjName, const char* szNewObjName);

// The native engine's get-object-information operation (request 4).
int Mod_Core_Get_Obj_Info(HSESSIONCTX hSession, const char* szKeyName, KEY_INFO* pKeyInfo);

// Request 64, always the 50-byte id field.
int Mod_Core_Get_Obj_SP80057(HSESSIONCTX hSession, const char* szKeyName, OBJ_SP80057_INFO* pKeyInfo);

// Request 83, always the 50-byte id field.
int Mod_Core_Get_Obj_Stat(HSESSIONCTX session, const char* id, VQ_OBJ_STATS* stats);

// The HSM's RSA private-key blob (an optional DER RSAPublicKey, then a DER
// RSAPrivateKey) to its PKCS#1 RSAPrivateKey part. Null out is a size query.
int HSMPri2Pkcs1(const BYTE* hsm_key, DWORD hsm_key_len, BYTE* out, DWORD* out_len);

#endif  // VQ_KEYS_OBJECT_OPS_H
