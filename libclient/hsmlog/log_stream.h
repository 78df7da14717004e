// SPDX-License-Identifier: Apache-2.0
// log_stream.h - the HSM's own log over a session: the live event stream,
// the stored log's size, slices and streamed download, and its truncation.
#ifndef VQ_HSMLOG_LOG_STREAM_H
#define VQ_HSMLOG_LOG_STREAM_H

#include "velkor.h"

// A session that listens carries only log events from then on.
constexpr int32_t kSessionListening = 2;

// The two halves of DGetLogEvents.
int StartReceiveLog(HSESSIONCTX session);
int ReceiveLog(HSESSIONCTX session, LogEventCallback callback, void* param);

int GetStatLogSize(HSESSIONCTX session, DWORD* log_len);
int GetStatLog(HSESSIONCTX session, DWORD start, DWORD offset, DWORD* log_size, BYTE** log);

// The download context behind HLOGCTX (a DAlloc block).
struct tag_LOG_CTX {
  HSESSIONCTX hSession;
  DWORD dwTotalMsgLen;  // payload length the reply header announced
  DWORD dwMsgCounter;   // bytes handed to the caller so far
};

int GetHSMLogInit(HSESSIONCTX session, DWORD start, DWORD offset, HLOGCTX* log_ctx);
int GetHSMLogCont(HLOGCTX log_ctx, BYTE* buffer, DWORD* size);
// Reads and drops what the caller left unread, frees the context and nulls
// the caller's handle.
int GetHSMLogEnd(HLOGCTX* log_ctx);

int TruncateLog(HSESSIONCTX session);

#endif  // VQ_HSMLOG_LOG_STREAM_H
