// SPDX-License-Identifier: Apache-2.0
// pkcs12_import.h - the certificates page's PKCS#12 import on the HSM, and
// the take-back of what a failed import made.
#ifndef VELKORCON_PKCS12_IMPORT_H
#define VELKORCON_PKCS12_IMPORT_H

#include <string>

namespace velkorcon {

// Imports the file's key under `key_name` and its certificate under
// `object_name` (ImportPkcs12ToHsm), through the provider's login. The
// partition's names are listed first: without them nothing is sent, as a
// failed import could not be told from what was there.
//
// When the import fails, an object it made is removed again only while it
// still holds what the import put there (the key's public half, the
// certificate's bytes, both taken from the file): another program may have
// put its own object under the name in between, and that one stays.
//
// 0, or the failing code with *failure set to the box's words: what failed,
// why, and what the HSM holds now under each name.
int ImportPkcs12OrTakeBack(const std::string& path, const std::string& password, const std::string& key_name,
                           const std::string& object_name, std::string* failure);

// The box's words when the file cannot be read (`error`: the reader's errno
// value): nothing is sent to the HSM then.
std::string Pkcs12UnreadableWords(const std::string& path, const std::string& key_name, int error);

}  // namespace velkorcon

#endif  // VELKORCON_PKCS12_IMPORT_H
