// SPDX-License-Identifier: Apache-2.0
// user_fields.h - the checks every user request makes on its text fields
// and its session.
#ifndef VQ_USERS_USER_FIELDS_H
#define VQ_USERS_USER_FIELDS_H

#include <cstddef>

#include "transport/wire.h"
#include "velkor.h"

namespace vq::users {

// Longest user id or password a 17-byte field carries (it is always terminated).
constexpr size_t kMaxUserText = 16;

// Length of a text held in a fixed char array of a caller's record, which
// may lack a terminator: at most field_size.
size_t FieldTextLen(const char* field, size_t field_size);

// A user id the HSM can be sent: 1 to 16 characters. A null, empty or
// longer id gives D_INVALID_PARAM (a cut id could name another user).
int CheckUserId(const char* id);

// The same for an id held in a caller's char[17] field.
int CheckUserIdField(const char (&field)[VQ_USER_ID_FIELD]);

// Appends a checked user id as a zero-filled 17-byte field.
vq::wire::Request& PutUserId(vq::wire::Request& req, const char* id);

// True when the session runs over TLS (secrets may travel on it).
bool IsEncryptedSession(HSESSIONCTX session);

}  // namespace vq::users

#endif  // VQ_USERS_USER_FIELDS_H
