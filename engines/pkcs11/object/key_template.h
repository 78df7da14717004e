// SPDX-License-Identifier: Apache-2.0
// key_template.h - a key template read into what the HSM needs (algorithm,
// length, class, key attribute word, public or private parts), the
// template policy (key protection, forbidden values, conflicts, a key type
// that does not fit the mechanism), and the fixed translations between
// PKCS#11 and the library's algorithm identifiers.
#ifndef VORAXP11_KEY_TEMPLATE_H
#define VORAXP11_KEY_TEMPLATE_H

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

// Library key attribute bits set from a template.
inline constexpr DWORD kKeyExportable = 0x1;
inline constexpr DWORD kKeyTemporary = 0x4;
inline constexpr DWORD kKeyRsaExp3 = 0x800;

inline constexpr int kAlgBlob = 12;
inline constexpr int kAlgPubKey = 350;
inline constexpr DWORD kNoPaddingChange = 99999;

// What a template says. Pointers point into the caller's template.
struct KeyTemplateInfo {
  CK_OBJECT_CLASS object_class = static_cast<CK_OBJECT_CLASS>(-1);
  CK_KEY_TYPE key_type = static_cast<CK_KEY_TYPE>(-1);
  int alg_id = 0;
  CK_ULONG key_length = 0;
  DWORD key_flags = 0;
  bool sensitive_given = false;
  bool sensitive = false;
  bool extractable_given = false;
  bool extractable = false;
  bool token_false = false;  // the template's CKA_TOKEN (the one its metadata keeps) says false
  const CK_ATTRIBUTE* value = nullptr;
  const CK_ATTRIBUTE* mechanism_type = nullptr;
  RSA_PUB_KEY_PARTS rsa_public{};
  EC_PUB_KEY_PARTS ec_public{};
  VQ_RSA_PRIVATE_KEY_INFO* rsa_private = nullptr;  // filled when given (owned by the caller)
  bool want_alg = true;
  bool want_value = true;  // false: CKA_VALUE is neither taken nor its length used  // false: the template names no algorithm (a key pair's private half)
};

inline constexpr bool IsNoClass(CK_OBJECT_CLASS c) { return c == static_cast<CK_OBJECT_CLASS>(-1); }
inline constexpr bool IsNoKeyType(CK_KEY_TYPE t) { return t == static_cast<CK_KEY_TYPE>(-1); }

// Reads the template. Attributes it does not interpret go into meta (which
// also receives the key's protection: CKA_SENSITIVE, CKA_EXTRACTABLE and
// CKA_NEVER_EXTRACTABLE of secret and private keys). mechanism may be null.
CK_RV GetKeyInfoFromP11TemplateList(const CK_ATTRIBUTE* attributes, CK_ULONG count, HOBJMETACTX meta,
                                    const CK_MECHANISM* mechanism, KeyTemplateInfo* info);
// Writes the protection of a new secret or private key into meta.
CK_RV SetKeyProtectionMetadata(const KeyTemplateInfo& info, CK_OBJECT_CLASS object_class, HOBJMETACTX meta);

bool CheckGenKeyTypeMechanismRelation(CK_KEY_TYPE key_type, CK_MECHANISM_TYPE mechanism);
int CalculateAlgId(CK_MECHANISM_TYPE mechanism, CK_ULONG key_length);
int CalculateKeyType2AlgId(CK_KEY_TYPE key_type, CK_ULONG key_length);
bool IsHMACSHA3GenKeyMechanism(CK_MECHANISM_TYPE mechanism);
bool AlgId2P11KeyType(int alg, CK_KEY_TYPE* key_type);
bool IsSupportedCreateObject(CK_OBJECT_CLASS object_class);
bool IsSupportedDeriveObject(CK_OBJECT_CLASS object_class);
bool IsSupportedUnwrapObject(CK_OBJECT_CLASS object_class);
int GetCKA_ECDHDataLen2HashAlg(CK_ULONG length);

// Padding (kNoPaddingChange keeps it), mode (0 keeps it; 2 is CBC and sets
// the IV). An IV that is not one cipher block gives D_INVALID_DATA_LENGTH,
// which callers answer with CKR_MECHANISM_PARAM_INVALID.
int SetKeyProperties(HKEYCTX key, DWORD padding, DWORD mode, const void* iv, CK_ULONG iv_length);
int GetKeyAlg(HKEYCTX key, int* alg);

}  // namespace vp11

#endif  // VORAXP11_KEY_TEMPLATE_H
