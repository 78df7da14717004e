// SPDX-License-Identifier: Apache-2.0
// computed_attrs.h - attributes worked out when asked for (the object's
// content, key lengths, the EC point, check values, allowed mechanisms,
// certificate fields and dates, RSA private components, fixed answers),
// and the helpers that read an object's content, export a key as PKCS#8
// and draw random object names.
#ifndef VORAXP11_COMPUTED_ATTRS_H
#define VORAXP11_COMPUTED_ATTRS_H

#include <cstddef>
#include <string>
#include <vector>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

struct P11Session;

enum class AttrStatus { Ok = 0, Unavailable = 1, Sensitive = 2, Error = 3 };

// Whether the type is computed; when it is, *rv holds the getter's answer.
bool GetNonNativeP11Attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int handle_type,
                               CK_ATTRIBUTE* attribute, CK_RV* rv);
// The types C_SetAttributeValue must refuse as computed.
bool IsComputedP11Attribute(CK_ATTRIBUTE_TYPE type);
// The key type stored with the object, else the one of its HSM algorithm.
bool ObjectKeyType(CK_OBJECT_HANDLE object, CK_KEY_TYPE* key_type);

// The object's whole content; library result code.
int ReadObjectBlob(P11Session* session, const char* object_name, std::vector<CK_BYTE>* content);
// The key as PKCS#8 without a password (wiped on release); empty on failure.
std::vector<CK_BYTE> GetKeyPkcs8(P11Session* session, const char* key_name, int* library_code);
// Whether the bytes are one whole DER X.509 certificate, nothing after it.
bool IsCertificateDer(const void* value, size_t length);
// 14 lowercase hex digits from 7 random bytes of the HSM; empty on failure.
std::string GenerateRndObjName(P11Session* session);

bool IsSupportedKcvKeyType(CK_KEY_TYPE key_type);
bool IsSupportedKcvObject(CK_OBJECT_CLASS object_class, CK_KEY_TYPE key_type);
bool IsSupportedWrapKeyAlg(int alg);
bool IsSupportedUnwrapKeyAlg(int alg);
// The mechanisms a key type may be used with (empty for other types).
const std::vector<CK_MECHANISM_TYPE>& AllowedMechanisms(CK_KEY_TYPE key_type);
// The generating mechanism of a key type; false when it has none.
bool KeyType2GenMechanism(CK_KEY_TYPE key_type, CK_MECHANISM_TYPE* mechanism);

// Whether the stored key may reveal its value (extractable and not
// sensitive); objects other than secret and private keys always may.
bool IsValueReadable(CK_OBJECT_HANDLE object, int handle_type);

}  // namespace vp11

#endif  // VORAXP11_COMPUTED_ATTRS_H
