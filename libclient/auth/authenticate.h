// SPDX-License-Identifier: Apache-2.0
// authenticate.h - the login exchange that follows the opening handshake and
// TLS, the tell-address request, the keep-alive probe and the firmware
// version a session reads once.
//
// AuthenticateConnection, IsTellAddrFWSupported and ModStatTellAddr are
// installed as the transport's hooks by the start-up list (connection set-up calls them);
// Mod_Core_Probe is slot 2 of the native engine table.
#ifndef VQ_AUTH_AUTHENTICATE_H
#define VQ_AUTH_AUTHENTICATE_H

#include "core/session_context.h"

// One login on ctx's fresh connection. user is the session's 16-byte user
// field; password is a 16-byte field (password logins); secret and
// secret_len the one-time password (dwAuthType 1); token the access token.
// Returns 0, D_ERR_PWD_EXPIRED (connection kept) or an error (the caller
// closes the connection).
int AuthenticateConnection(SESSION_CTX* ctx, int auth_type, const void* record);
bool IsTellAddrFWSupported(SESSION_CTX* ctx);
int ModStatTellAddr(HSESSIONCTX session);

int Mod_Core_Authenticate(SESSION_CTX* ctx, const char* user, const char* password, const BYTE* secret,
                          int secret_len, const VQ_A_TOKEN* token, DWORD dwAuthType, BOOL access_token);

// Keep-alive probe {1, flag}; flag 0 or 0xFFFFF6BD, else D_INVALID_PARAM
// before anything is sent. The reply is read whole and dropped.
int Mod_Core_Probe(HSESSIONCTX session, DWORD flag);

#endif  // VQ_AUTH_AUTHENTICATE_H
