// SPDX-License-Identifier: Apache-2.0
// vq_credential_helper.h - saved credentials keyed by a target name (the HSM
// address for stored HSM logins, a caller-chosen name for other secrets).
//
// These keep the calling conventions that every deliverable already uses and
// read and write the per-user store of platform/stores/credential_store.h.
#ifndef VQ_CREDENTIAL_HELPER_H
#define VQ_CREDENTIAL_HELPER_H

#include <string>

#include "velkor.h"

// Writes or replaces the credential of target_id. secret is a text; it is
// kept without terminator. Returns whether the store accepted it. A store
// file in place whose folder could not be synced is accepted; the writer's
// thread record (vq::platform::TakeFolderSyncFailure) names it for a caller
// that tells a person.
bool write_windows_credential(const char* target_id, const char* user_name, const char* secret);

// Reads the credential of target_id; false when there is none (or the store
// cannot be used), and then neither buffer is touched. When secret is given
// with a non-zero secret_len and the stored secret is not empty, at most
// secret_len bytes of it are copied (cut at a character boundary); a
// terminator follows only when there is room, so callers pass a zeroed
// buffer one byte longer than secret_len. The user name is copied into user
// by the same rule.
// refusal (optional) receives why a store that exists was not read (its
// permissions, its owner, its form); it stays empty when the store simply
// has no such credential.
bool read_windows_credential(const char* target_id, char* user, DWORD user_len, char* secret,
                             DWORD secret_len, std::string* refusal = nullptr);

// Removes the credential of target_id; true when one was removed.
bool delete_windows_credential(const char* target_id);

#endif  // VQ_CREDENTIAL_HELPER_H
