// SPDX-License-Identifier: Apache-2.0
// p12_p11_meta.h - the PKCS#11 metadata that ties a private key, its
// certificate and optionally a public key made from it into one set: one
// CKA_ID (the SHA-1 of the key's public part) on all of them, the
// certificate id as CKA_LABEL, and the certificate's subject on the key.
#ifndef VQ_KEYS_P12_P11_META_H
#define VQ_KEYS_P12_P11_META_H

#include "p11meta/obj_meta_ctx.h"
#include "velkor.h"

constexpr size_t kP11IdTextLen = 40;  // 20-byte SHA-1 as upper-case hex digits

// The PKCS#11 id from a private key's metadata: SHA-1 over the bytes of its
// CKA_MODULUS (RSA) or CKA_PUBLIC_KEY_INFO (other keys) hex text, as 40
// upper-case digits and a NUL. Text that is not hexadecimal is D_BAD_DATA.
int GenP11ID(bool is_rsa, const OBJ_META_DATA_CTX* pri_meta, char out[kP11IdTextLen + 1]);

// Writes the set's metadata into the HSM objects. pub_key_id null or empty:
// no public key object is made or updated. Updates already sent stay when a
// later step fails; report says which step failed and whether the public key
// object was made here (new_pub: one already there is refused, untouched).
int GenP12_P11Meta(HSESSIONCTX session, const char* pri_key_id, const char* pub_key_id, const char* cert_id,
                   bool new_pub = false, ASSOCIATE_REPORT* report = nullptr);

#endif  // VQ_KEYS_P12_P11_META_H
