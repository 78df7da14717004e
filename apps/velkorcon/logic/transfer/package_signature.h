// SPDX-License-Identifier: Apache-2.0
// package_signature.h - the check of a detached signature over a
// downloaded file, against a public key kept in a PEM file.
#ifndef VELKORCON_PACKAGE_SIGNATURE_H
#define VELKORCON_PACKAGE_SIGNATURE_H

#include <string>

namespace velkorcon {

// True when `signature` (raw bytes: SHA-256 with RSA or ECDSA, or Ed25519
// over the whole file) is a signature of the file at `path` by the public
// key in `key_file`. Any failure to read the key or the file is false.
bool VerifyDetachedSignature(const std::string& path, const std::string& signature, const std::string& key_file);

}  // namespace velkorcon

#endif  // VELKORCON_PACKAGE_SIGNATURE_H
