// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_holds.h - whether an HSM object still holds what an
// operation put there, read back through the library's exported D*
// functions. An operation that takes back what it made removes an object
// only when it does: another program may have put its own object under the
// name in between.
#ifndef VQ_CLIENT_HELPER_HOLDS_H
#define VQ_CLIENT_HELPER_HOLDS_H

#include <cstdint>
#include <vector>

#include "velkor.h"

// 0 with *same set (false: an object of another kind, or other contents);
// D_ERR_CANNOT_OPEN_OBJ when nothing is under the name; else the failing
// read's code (negative: the connection ended). Nothing secret is asked of
// the HSM: a key's own bytes are never read.
//
// HoldsPublicKey: the key `key` (DER SubjectPublicKeyInfo or PKCS#1
// RSAPublicKey). A private key's public half is read with the public-key
// export (request 9), a public-key object's stored key with the object
// export.
int HoldsPublicKey(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& key, bool* same);
// HoldsKeyPair: as HoldsPublicKey, for an operation that made a private
// key: a public-key object holding the same key is another kind.
int HoldsKeyPair(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& key, bool* same);
// HoldsObjectBytes: exactly `bytes`, read with the object export from a
// certificate, chain, CRL or file object.
int HoldsObjectBytes(HSESSIONCTX hSession, const char* name, const std::vector<uint8_t>& bytes, bool* same);

#endif  // VQ_CLIENT_HELPER_HOLDS_H
