// SPDX-License-Identifier: Apache-2.0
#include "hsmlog/log_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

// Carries the HSM log requests over a session and keeps the session in step with the replies.
// StartReceiveLog turns the session into a listener, and ReceiveLog then hands one text per event
// to the callback until a failure ends the stream. A download spreads a single reply over several
// calls: GetHSMLogInit reads just the header, GetHSMLogCont gives out the payload piece by piece,
// and GetHSMLogEnd drops the rest. The session must carry no other request between the first and
// the last of these, because its next bytes still belong to the log.
constexpr char kRecvFailedText[] = "Can't receive server data.";
constexpr char kBadReplyText[] = "Invalid server response.";
// An event's text is read in steps of this size.
constexpr DWORD kEventStep = 64u * 1024u;

// The callback takes a writable text; the library's own messages are copied.
void FinalCallback(LogEventCallback callback, void* param, const char* text) {
  // snprintf cuts at 63 characters; both closing texts are shorter.
  char copy[64];
  std::snprintf(copy, sizeof(copy), "%s", text);
  callback(copy, param, TRUE);
}

// The end wraps modulo 2^32 as the HSM expects; what it means is the HSM's.
void PutRange(vq::wire::Request& req, DWORD start, DWORD offset) {
  req.U32(start).U32(static_cast<DWORD>(start + offset));
}

}  // namespace

int StartReceiveLog(HSESSIONCTX session) {
  SESSION_CTX* ctx = AsSession(session);
  VQ_LOG_ENTRY(session, "session_ptr=%p", session);
  vq::wire::Request req(VQ_REQ_LOG_LISTEN);
  vq::wire::ReplyHeader header;
  // The option any_id leaves the reply's id to the check below, and more_follows announces that
  // events may come right behind the acceptance.
  int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{},
                              {.header = &header, .any_id = true, .more_follows = true});
  if (rv != D_SUCCESS) return rv;
  // A refusal is an ordinary reply with a nonzero id. The state is left as it was, so the session
  // can go on with other requests.
  if (header.id != 0) {
    VQ_LOG_ERROR(session, D_RECEIVE_LOG_ERROR, "Too many listeners.", "reply_id=%u", header.id);
    return D_RECEIVE_LOG_ERROR;
  }
  ctx->nState = kSessionListening;
  return D_SUCCESS;
}

// Does not return D_SUCCESS: the loop ends only on a failure, and each way out makes one callback
// with the final flag first. The callback's return value does not end the loop.
int ReceiveLog(HSESSIONCTX session, LogEventCallback callback, void* param) {
  std::vector<char> text;
  for (;;) {
    vq::wire::ReplyHeader header;
    int rv = vq::wire::ReadHeader(session, &header);
    if (rv == D_SUCCESS && header.id == VQ_LOG_EVENT_ID && header.payload_len > vq::wire::kMaxPayloadLen) {
      // Its bytes cannot be skipped sensibly: the stream is lost.
      vq::wire::BreakStream(session, D_INVALID_PACKAGE_SIZE);
      rv = D_INVALID_PACKAGE_SIZE;
    }
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, kRecvFailedText, nullptr);
      FinalCallback(callback, param, kRecvFailedText);
      return rv;
    }
    if (header.id != VQ_LOG_EVENT_ID) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, kBadReplyText, "reply_id=0x%08x payload_len=%u", header.id,
                   header.payload_len);
      // Whatever that reply carries is not a known layout; nothing after it
      // can be trusted.
      vq::wire::BreakStream(session, D_INVALID_RESPONSE);
      FinalCallback(callback, param, kBadReplyText);
      return D_INVALID_RESPONSE;
    }
    // The text grows with what arrives, never ahead of it to what the header
    // announces. The terminator goes after the payload, so no byte of the
    // event is lost and an empty event is an empty text.
    text.clear();
    for (DWORD got = 0; rv == D_SUCCESS && got < header.payload_len;) {
      // A payload of 150000 bytes is read as 65536, 65536 and 18928.
      const DWORD step = std::min<DWORD>(header.payload_len - got, kEventStep);
      text.resize(static_cast<size_t>(got) + step);
      // The address is taken anew in each round, since resize may have moved the buffer.
      rv = vq::wire::ReadPayload(session, text.data() + got, step);
      got += step;
    }
    text.push_back('\0');
    // An event cut short is not delivered; the callback gets only the closing text.
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, kRecvFailedText, nullptr);
      FinalCallback(callback, param, kRecvFailedText);
      return rv;
    }
    callback(text.data(), param, FALSE);
  }
}

int GetStatLogSize(HSESSIONCTX session, DWORD* log_len) {
  *log_len = 0;
  vq::wire::Request req(VQ_REQ_LOG_SIZE);
  std::vector<BYTE> reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  // Grow accepts a reply of any length, so the size is checked before four bytes are decoded from
  // it.
  if (reply.size() != sizeof(DWORD)) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response payload.", "payload_len=%zu expected_len=%zu",
                 reply.size(), sizeof(DWORD));
    return D_INVALID_RESPONSE;
  }
  vq::wire::Reader rd(reply);
  *log_len = rd.U32();
  return D_SUCCESS;
}

int GetStatLog(HSESSIONCTX session, DWORD start, DWORD offset, DWORD* log_size, BYTE** log) {
  *log_size = 0;
  *log = nullptr;
  vq::wire::Request req(VQ_REQ_LOG_RANGE);
  PutRange(req, start, offset);
  std::vector<BYTE> reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  // An empty slice is a success with a null pointer and length 0, set above.
  if (reply.empty()) return D_SUCCESS;
  // The vector frees its own storage on return, so the caller gets a separate block, which it owns
  // and releases with DFree.
  auto* out = static_cast<BYTE*>(Malloc(static_cast<DWORD>(reply.size())));
  if (out == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Can't allocate memory.", "expected_len=%zu", reply.size());
    return D_MEMORY_ALLOC;
  }
  std::memcpy(out, reply.data(), reply.size());
  *log = out;
  *log_size = static_cast<DWORD>(reply.size());
  return D_SUCCESS;
}

int GetHSMLogInit(HSESSIONCTX session, DWORD start, DWORD offset, HLOGCTX* log_ctx) {
  // Allocated before the request goes out: a failure after sending would leave an unread reply on
  // the session.
  auto* lc = static_cast<tag_LOG_CTX*>(Malloc(sizeof(tag_LOG_CTX)));
  if (lc == nullptr) {
    VQ_LOG_ERROR(session, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  *lc = tag_LOG_CTX{session, 0, 0};
  vq::wire::Request req(VQ_REQ_LOG_RANGE);
  PutRange(req, start, offset);
  // Only sent, not exchanged, because the payload has to stay on the session for GetHSMLogCont.
  int rv = vq::wire::SendOnly(session, req);
  vq::wire::ReplyHeader header;
  if (rv == D_SUCCESS) {
    rv = vq::wire::ReadHeader(session, &header);
    if (rv < 0) VQ_LOG_ERROR(session, rv, "Can't receive data(header).", nullptr);
  }
  if (rv == D_SUCCESS && header.payload_len > vq::wire::kMaxPayloadLen) {
    vq::wire::BreakStream(session, D_INVALID_PACKAGE_SIZE);
    VQ_LOG_ERROR(session, D_INVALID_PACKAGE_SIZE, "Reply length out of range.", "payload_len=%u",
                 header.payload_len);
    rv = D_INVALID_PACKAGE_SIZE;
  }
  // The context is freed here and the caller's handle stays untouched, so a failed start needs no
  // GetHSMLogEnd.
  if (rv != D_SUCCESS) {
    Free(lc);
    return rv;
  }
  lc->dwTotalMsgLen = header.payload_len;
  *log_ctx = lc;
  return D_SUCCESS;
}

int GetHSMLogCont(HLOGCTX log_ctx, BYTE* buffer, DWORD* size) {
  auto* lc = static_cast<tag_LOG_CTX*>(log_ctx);
  // At the end nothing is read from the session; a further read would wait for bytes that belong
  // to no reply.
  if (lc->dwMsgCounter >= lc->dwTotalMsgLen) {
    *size = 0;
    return D_SUCCESS;
  }
  // With 10 bytes in total, 8 handed out and room for 4, this gives 2.
  const DWORD n = std::min(lc->dwTotalMsgLen - lc->dwMsgCounter, *size);
  const int rv = vq::wire::ReadRaw(lc->hSession, buffer, n);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(lc->hSession, rv, "Can't receive data.", "counter=%u total=%u", lc->dwMsgCounter,
                 lc->dwTotalMsgLen);
    *size = 0;
    return rv;
  }
  *size = n;
  // Advanced only after a full read, so the difference to the total is what GetHSMLogEnd still has
  // to drop.
  lc->dwMsgCounter += n;
  return D_SUCCESS;
}

int GetHSMLogEnd(HLOGCTX* log_ctx) {
  auto* lc = static_cast<tag_LOG_CTX*>(*log_ctx);
  *log_ctx = nullptr;
  if (lc == nullptr) return D_SUCCESS;
  SESSION_CTX* ctx = AsSession(lc->hSession);
  // A caller that stops early would leave the rest of the reply on the
  // session, to be taken for the reply of its next request.
  if (ctx != nullptr && lc->dwMsgCounter < lc->dwTotalMsgLen && ctx->nStreamFault == 0) {
    // A null buffer makes the read drop the bytes. A failure here is only logged; the context is
    // freed and the call succeeds all the same.
    const int rv = vq::wire::ReadPayload(ctx, nullptr, lc->dwTotalMsgLen - lc->dwMsgCounter);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(ctx, rv, "Can't receive data.", "left=%u", lc->dwTotalMsgLen - lc->dwMsgCounter);
  }
  Free(lc);
  return D_SUCCESS;
}

int TruncateLog(HSESSIONCTX session) {
  vq::wire::Request req(VQ_REQ_LOG_TRUNCATE);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}
