// SPDX-License-Identifier: Apache-2.0
#include "session/session_ctx.h"

#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/lib_log.h"
#include "session/load_balance.h"

namespace {

// Prepares what a session context needs before it connects: the choice of engine and caching from
// flags and process settings, and the starting values of a new context. It also registers a
// callback through which the log reads a session's peer, user and connection. The callback
// receives an untyped pointer and returns false, with nothing filled in, when either argument is
// null.
bool FillLogSessionInfo(const void* session, LogSessionInfo* info) {
  if (session == nullptr || info == nullptr) return false;
  const SESSION_CTX* ctx = static_cast<const SESSION_CTX*>(session);
  info->cid = ctx->szServerSessionCID;
  info->vs_address = ctx->http_auth_info.szAddr;
  info->user_id = ctx->szUserName;
  info->source_address = ctx->szSrcAddress;
  info->dest_host_id = ctx->szDstHostName;
  info->dest_address = ctx->szDstAddress;
  info->server_list = ctx->dwList;
  info->server_id = ctx->dwServer;
  info->socket_id = ctx->sdClient;
  return true;
}

}  // namespace

void ProvideLogSessionInfo() { SetLogSessionInfoProvider(FillLogSessionInfo); }

// VS_BYPASS wins over both other inputs: with it set, even AUTH_TYPE_HTTP gives false. Without it,
// the environment variable alone is enough, whatever the record type.
bool IsHTTPConnection(DWORD auth_type, DWORD flags) {
  return (IsHTTPAuthEnvVarDefined() || auth_type == AUTH_TYPE_HTTP) && (flags & VS_BYPASS) == 0;
}

bool IsCacheableSession(bool one_time_password, DWORD flags) {
  return !one_time_password && g_bDisableSessionCache == 0 && (flags & CACHE_BYPASS) == 0;
}

bool IsSessionLoadBalanceActive(DWORD flags) {
  if (flags & LB_BYPASS) return false;
  // Every opening asks; the lists change rarely and publish their state when
  // they do, so this takes no lock.
  return IsLoadBalancingActivePublished();
}

// Overwrites engine, curl and TLS pointers without releasing them, so the context must not own any
// yet. Socket, addresses and server ids are left untouched.
void InitalizeSessionHandle(SESSION_CTX* ctx, const BYTE digest[32], uint16_t session_type,
                            const AUTH_PWD* record, DWORD flags) {
  ctx->engine = nullptr;
  ctx->curl_handle = nullptr;
  ctx->ssl = nullptr;
  ctx->curl_handle_start = 0;
  std::memset(&ctx->pix_last_details, 0, sizeof(ctx->pix_last_details));
  ctx->pix_last_http_ret = 0;
  ctx->pix_has_request = 0;
  ctx->pix_last_touch = time(nullptr);
  ctx->qwFirmwareVersion = 0;
  ctx->usSessionType = session_type;
  ctx->nState = 1;
  ctx->bKeyCount = 0;
  ctx->bCacheBypass = (flags & CACHE_BYPASS) != 0;
  ctx->nRemovePhysically = 0;
  ctx->dwServerSessionCID = 0;
  // Nine bytes: eight zero digits and the terminator.
  std::memcpy(ctx->szServerSessionCID, "00000000", 9);
  ctx->dSessionCacheTimeout = g_dSessionCacheTimeout;
  ctx->nSendTimeoutMs = static_cast<DWORD>(g_nSendTimeout);
  ctx->nRecvTimeoutMs = static_cast<DWORD>(g_nRecvTimeout);
  ctx->i_buff_ptr = nullptr;
  ctx->i_buff_len = 0;
  std::memcpy(ctx->cbUserPassHash, digest, sizeof(ctx->cbUserPassHash));
  // The digest is stored but not yet marked as valid.
  ctx->bUserPassHashValid = false;
  if (record != nullptr) {
    // Every native record carries the 16-byte user field right after nPort;
    // 16 characters need no terminator, the 17th byte always ends the text.
    std::memset(ctx->szUserName, 0, sizeof(ctx->szUserName));
    std::memcpy(ctx->szUserName, record->szUserId, strnlen(record->szUserId, AUTH_USER_LEN));
  }
}
