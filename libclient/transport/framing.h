// SPDX-License-Identifier: Apache-2.0
// framing.h - the framing layer under the request path: bytes to and from a
// session's socket or TLS stream, reply headers with their error-reply and
// end-of-list rules, and the marks a failure leaves on the session.
//
// Private to transport. Families send requests and read replies through
// transport/wire.h: a Request, Exchange with a sink and the Reader for one
// reply; NextItem/RunListing for lists; ReadHeader, ReadPayload, ReadRaw and
// ReadRawTo for replies read as a stream; Upload for bytes sent in chunks
// after a request. Those keep the rules this layer alone does not: a session
// whose stream is out of step refuses further use, lengths are bounded, and
// a failure that leaves bytes unread or owed marks the session broken.
// Negative results here are transport failures; after one the session is
// marked so that releasing it closes it for good.
#ifndef VQ_TRANSPORT_FRAMING_H
#define VQ_TRANSPORT_FRAMING_H

#ifndef VQ_TRANSPORT_OWN
#error "transport/framing.h is private to transport: use transport/wire.h"
#endif

#include <cstdint>
#include <vector>

#include "core/session_context.h"
#include "vq_aap.h"
#include "vq_secure.h"

// Largest payload length a reply may announce. Bit 31 marks error replies,
// bit 30 marks chunks of a streamed reply and 0x7FFFFFFF ends a list, so no
// meaningful length reaches 0x40000000; a larger one is refused with
// D_INVALID_PACKAGE_SIZE and the session is marked for removal, as its
// position in the byte stream is lost.
constexpr DWORD kMaxReplyPayloadLen = 0x3FFFFFFFu;

// Send path.
int SendData(HSESSIONCTX session, const void* data, int data_len);
// A session made before this process forked (IsInheritedSession) shares its
// socket and TLS state with the parent: not one byte may go out or come in on
// it here. Marks it broken, logs why, returns D_INVALID_CONTEXT.
int RefuseInheritedSession(SESSION_CTX* ctx);
int SendDataEx(HSESSIONCTX session, const void* data, int data_len, BOOL use_cache_lb_error_handling);
int Send(SESSION_CTX* ctx, const void* data, int data_len);
int SendEx(SESSION_CTX* ctx, const void* data, int data_len, BOOL use_cache_lb_error_handling);
// SendEx for a caller that has let the session through its gate in this
// call (SessionGate: not inherited across a fork, stream in step) and
// checked the arguments: the gate is not asked twice per request.
int SendGated(SESSION_CTX* ctx, const void* data, int data_len, BOOL use_cache_lb_error_handling);
// A header and the caller's bytes as one message, for a gated caller, sent
// from where they are (no copy to wipe): one call on a clear session, two
// writes on a TLS one. data_len, or a negative transport failure (the
// session marked).
int SendGatedWithHeader(SESSION_CTX* ctx, const MSG_HEADER& header, const void* data, int data_len);

// Receive path.
int Recv(SESSION_CTX* ctx, void* buffer, int nDataLen);
// Exactly n bytes into dest, for a caller whose session passed its gate in
// this call. A failure is logged and marks the session (a peer that closed
// the connection included).
int RecvExactGated(SESSION_CTX* ctx, void* dest, size_t n);
// The last flag of each is no longer read: a session's idle time is counted
// from when it is given back to the session cache, not from its last reply.
int RecvHeader(SESSION_CTX* ctx, MSG_HEADER& header, BOOL use_hit_cache_time);
int RecvPayload(SESSION_CTX* ctx, DWORD dwPayloadLen, void* destination, BOOL bHitCacheTime);

int RecvDataOutAlloc(HSESSIONCTX session, MSG_HEADER& header, void* buffer, int* length, DWORD dwParams);
int RecvDataOutAlloc(HSESSIONCTX session, void* buffer, int* length, DWORD dwParams);
int RecvReturnCodeOnly(HSESSIONCTX session, DWORD dwParams);

// Payload in a new library buffer (release with Free).
int RecvDataInAlloc(HSESSIONCTX session, MSG_HEADER* header, char** out, int* length);
int RecvDataInAlloc(HSESSIONCTX session, BYTE** out, int* length);
int RecvDataInAlloc(HSESSIONCTX session, MSG_HEADER& header, std::vector<BYTE>& out, DWORD dwParams);
int RecvDataInAlloc(HSESSIONCTX session, std::vector<BYTE>& out, DWORD dwParams);
int RecvDataInAlloc(HSESSIONCTX session, MSG_HEADER& header, vq::SecureVector& out, DWORD dwParams);
int RecvDataInAlloc(HSESSIONCTX session, vq::SecureVector& out, DWORD dwParams);
// Header and payload together in one new library buffer.
int RecvData(HSESSIONCTX session, char** out, int* length, DWORD dwParams);
int RecvSPBDecodeEnd(HSESSIONCTX session, char** out, int* length, DWORD dwParams);
// Exactly *length raw bytes, no header.
int RecvDataOnly(HSESSIONCTX session, void* buffer, int* length);
// One chunk of a streamed reply appended to *buffer (grown with Realloc).
int RecvDataDecode(HSESSIONCTX session, MSG_HEADER* header, char** buffer, int* total, BOOL* pbMore);

// Notification exchanges (blocks of streamed input, at most 32768 bytes).
int SendRecvNotifyData(SESSION_CTX* ctx, const void* data, DWORD data_len, void* buffer, DWORD* length);
int SendRecvNotifyDataInAlloc(SESSION_CTX* ctx, const void* data, DWORD data_len, char** out,
                              DWORD* out_len, BYTE** out2, DWORD* out2_len, DWORD flags);

// Reply checks and marks.
BOOL IsIgnoreHeaderPayload(DWORD dwHeaderId, DWORD dwParams);
void OnHsmErrorReply(SESSION_CTX* ctx, int hsm_error);
// Marks the session (and the cached sessions of its server) for removal and
// records `cause` as the fault that put its stream out of step.
void SetServerConnectionError(SESSION_CTX* ctx, int cause = D_RECV_FAILED);
// True when bytes that arrived with a reply are still unread once the reply
// was read whole: a reply sent twice, or bytes behind it. Only what the
// session already holds (the clear receive buffer; on TLS the record being
// read and the records read ahead with it) is looked at, so it costs no
// system call; bytes still on the socket are the session cache's to find
// before it hands the session out again.
// On TLS it is what the session's last read noted inside its own OpenSSL
// call (the reply's last read is the last call on its TLS object).
// On TLS that says only that records were read ahead: whether they hold
// application data is TlsReadAheadHoldsData's to tell.
inline bool HasUnreadReplyBytes(SESSION_CTX* ctx) {
  if (ctx == nullptr) return false;
  if (!ctx->fSessionEncrypted) return ctx->i_buff_len > 0;
  return ctx->ssl != nullptr && ctx->fTlsUnreadAfterRead != 0;
}
// Whether the TLS records read ahead behind a reply hold application data
// (a byte of another reply). A handshake message the HSM sent right behind
// the reply (a key update, a new session ticket) is the TLS layer's own: it
// is taken in here, without waiting, and is no stray byte.
bool TlsReadAheadHoldsData(SESSION_CTX* ctx);

#endif  // VQ_TRANSPORT_FRAMING_H
