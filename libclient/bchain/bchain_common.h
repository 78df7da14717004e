// SPDX-License-Identifier: Apache-2.0
// bchain_common.h - what the blockchain senders share: the name rule of
// their 50-byte fields and the key-information reply.
#ifndef VQ_LIBCLIENT_BCHAIN_BCHAIN_COMMON_H
#define VQ_LIBCLIENT_BCHAIN_BCHAIN_COMMON_H

#include "transport/wire.h"
#include "velkor.h"

namespace vq::bchain {

inline const char* Text(const char* s) { return s != nullptr ? s : "NULL"; }

// A name sent in a 50-byte field: 1 to 49 characters, else 1035 with a log
// line (a cut name could address another key).
int CheckFieldName(HSESSIONCTX session, const char* id, const char* what);

// D_INVALID_RESPONSE, logged with what the reply was and its length.
int InvalidReply(HSESSIONCTX session, const char* what, size_t len);

// A reply of at most `room` bytes read aside, so that the caller's buffer
// receives only what passed its checks. A longer reply is no answer
// (D_INVALID_RESPONSE).
int ExchangeAside(HSESSIONCTX session, const vq::wire::Request& req, BYTE* aside, DWORD room, DWORD* got,
                  const char* what);

// Hands a checked reply to the caller's buffer (D_MORE_DATA with the needed
// length when it does not fit).
int ToCaller(HSESSIONCTX session, const BYTE* reply, DWORD len, BYTE* out, DWORD* out_len);

// Exchanges a request whose reply is one VQ_BCHAIN_KEY_INFO. A reply longer
// than capacity gives D_MORE_DATA (its length in *len when len is given);
// any other length than 18 gives D_INVALID_RESPONSE. *out is written only
// from a whole 18-byte reply.
int ExchangeKeyInfo(HSESSIONCTX session, const vq::wire::Request& req, void* out, DWORD capacity, DWORD* len);

}  // namespace vq::bchain

#endif  // VQ_LIBCLIENT_BCHAIN_BCHAIN_COMMON_H
