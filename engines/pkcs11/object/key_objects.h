// SPDX-License-Identifier: Apache-2.0
// key_objects.h - making new HSM key objects under fresh random names
// (generation, import, the public half of a key pair), giving them their
// PKCS#11 metadata and an object handle, and the two generation entry
// points. Unwrapping and derivation make their keys with the same helpers.
#ifndef VORAXP11_KEY_OBJECTS_H
#define VORAXP11_KEY_OBJECTS_H

#include <string>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

struct P11Session;

inline constexpr int kNoNameDrawn = -9999;

// Owns a metadata handle until FinishNewObject takes it (which sets it null).
struct MetaHolder {
  HOBJMETACTX meta = nullptr;
  MetaHolder() = default;
  MetaHolder(const MetaHolder&) = delete;
  MetaHolder& operator=(const MetaHolder&) = delete;
  ~MetaHolder() {
    if (meta != nullptr) DDestroyObjMetadata(&meta, 0);
  }
};

// DGenerateKey / DImportKey under a random name, up to three names when the
// HSM reports a clash (5022). Library result code; kNoNameDrawn when no name
// could be drawn at all. On a failure that lost the connection, *name is the
// name the last request asked for (see DropAskedName), else it is untouched.
int GenerateNamedKey(P11Session* session, int alg, DWORD flags, HKEYCTX* key, std::string* name);
int ImportNamedKey(P11Session* session, HKEYCTX kek, DWORD blob_type, int alg, DWORD flags, const BYTE* blob,
                   DWORD blob_length, HKEYCTX* key, std::string* name);
// The private key's public part as a public-key object (algorithm 350).
int GenPubKeyFromPriKey(P11Session* session, HKEYCTX private_key, DWORD flags, HKEYCTX* public_key, std::string* name);

// Removes a new object its call cannot hand out (and closes *key): at once
// on a working connection, else when the next library session opens.
void RemoveNewObject(P11Session* session, const std::string& name, HKEYCTX* key);
// A making call whose request failed with its connection lost hands the name
// it asked for here (the HSM may have made the object before the reply was
// lost); *asked is cleared. Nothing for an empty name.
void DropAskedName(P11Session* session, std::string* asked);
// Whether a making request that failed with code may have made its object:
// after any failure but a name the HSM says is taken (its requests after
// the making one may fail, on a working connection or not).
bool AskedNameMayExist(P11Session* session, int code);
// The answer of a making call that failed with code (kNoNameDrawn included).
CK_RV MakingRv(P11Session* session, int code);

struct KeyTemplateInfo;

// The first steps of a new key: its metadata document, then what its
// template says (the value is not wanted). Each failure is logged under
// caller, naming the key as `what` ("key", "public key").
CK_RV ReadNewKeyTemplate(const char* caller, const char* what, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                         const CK_MECHANISM* mechanism, MetaHolder* meta, KeyTemplateInfo* info);

// The last step of every new object: writes *meta to the object `name`,
// reads the HSM's whole record back and enters the object in the handle
// table (owned by the session when CKA_TOKEN is false); when another
// session's search met the object first, its handle is the one answered. On
// success *key and *meta belong to the handle table or are released (both
// set to null). On failure the HSM object is removed and *key and *meta are
// released.
CK_RV FinishNewObject(CK_SESSION_HANDLE session_handle, P11Session* session, const std::string& name,
                      int handle_type, HKEYCTX* key, HOBJMETACTX* meta, CK_OBJECT_HANDLE* handle);

// A new key's record in the HSM: the template's class and key type when it
// did not give them itself.
CK_RV SetDefaultClassAndType(HOBJMETACTX meta, CK_OBJECT_CLASS object_class, CK_KEY_TYPE key_type);

// A new secret or private key's protection, then its class and the key type
// of its algorithm (-1 for none) where the template gave neither: the
// metadata of a derived or unwrapped key.
CK_RV SetNewKeyMetadata(const KeyTemplateInfo& info, CK_OBJECT_CLASS object_class, int alg, HOBJMETACTX meta);

// A library result of the naming and making helpers as a Cryptoki value.

CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_attributes,
                        CK_ULONG public_count, CK_ATTRIBUTE_PTR private_attributes, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key);
CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object);

}  // namespace vp11

#endif  // VORAXP11_KEY_OBJECTS_H
