// SPDX-License-Identifier: Apache-2.0
#include "transport/wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/config.h"
#include "core/lib_log.h"
#include "transport/framing.h"
#include "transport/tlog.h"

namespace vq::wire {

static_assert(kMaxPayloadLen == kMaxReplyPayloadLen, "one bound for every reply");

namespace {

// Replies are read into growing storage in steps of this size, so memory
// follows what actually arrives and not what a header announces.
constexpr size_t kGrowStep = 64u * 1024u;

// Reads exactly n bytes straight into dest. The transport logs and marks a
// failure. Only for a session that passed its gate in this call.
inline int ReadExact(SESSION_CTX* ctx, void* dest, size_t n) { return RecvExactGated(ctx, dest, n); }

// Reads and discards a payload without storing it anywhere large.
int Drain(SESSION_CTX* ctx, DWORD len) {
  BYTE scratch[4096];
  DWORD left = len;
  while (left > 0) {
    const DWORD step = std::min<DWORD>(left, sizeof(scratch));
    VQ_RETURN_IF_ERROR(ReadExact(ctx, scratch, step));
    left -= step;
  }
  return D_SUCCESS;
}

// An HSM error reply's code. A header with the error mark that carries code
// 0 is no success: it is not a reply any request has.
int ErrorReplyCode(SESSION_CTX* ctx, DWORD payload_len) {
  const int code = static_cast<int>(payload_len & VQ_HDR_ERROR_CODE_MASK);
  if (code == D_SUCCESS) {
    TLOG_E(ctx, "Error reply without an error code.", "payload_len=0x%08x", payload_len);
    return D_INVALID_RESPONSE;
  }
  OnHsmErrorReply(ctx, code);
  return code;
}

// The stream no longer follows the requests: nothing later on it can be
// matched to its request.
int BreakOutOfStep(SESSION_CTX* ctx, int cause) {
  SetServerConnectionError(ctx, cause);
  return cause;
}

// After a reply was read whole: bytes behind it mean the HSM answered
// something else too (a reply twice, trailing bytes), so later replies cannot
// be trusted to be their requests' own. rv is the exchange's result so far.
// A request whose successful reply is followed by a stream (more_follows)
// leaves those bytes to the reader that comes next; after an error reply
// nothing follows, so the check holds there too. A TLS handshake message
// behind the reply (a key update, a new session ticket) is no such byte.
[[gnu::noinline, gnu::cold]] int RefuseBytesLeft(SESSION_CTX* ctx, const Request& req, int rv) {
  if (ctx->fSessionEncrypted && !TlsReadAheadHoldsData(ctx)) return rv;
  TLOG_E(ctx, "Unexpected data after the reply. Session will be terminated.", "request_id=%u rv=%d", req.id(), rv);
  BreakOutOfStep(ctx, D_INVALID_RESPONSE);
  return rv == D_SUCCESS ? D_INVALID_RESPONSE : rv;
}

inline int CheckNothingLeft(SESSION_CTX* ctx, const Request& req, const Options& opt, int rv) {
  if (opt.more_follows && rv == D_SUCCESS) return rv;
  if (ctx == nullptr || ctx->nStreamFault != 0 || !HasUnreadReplyBytes(ctx)) return rv;
  return RefuseBytesLeft(ctx, req, rv);
}

// The header of a reply that is not its request's plain answer: an error
// reply, the end mark, a header-only reply, an id of another request, an
// announced length out of range. *payload_len is what the sink must consume.
[[gnu::noinline]] int ApplyReplyRules(SESSION_CTX* ctx, const Request& req, const Options& opt,
                                      const MSG_HEADER& header, DWORD* payload_len) {
  if (header.dwID == VQ_HDR_ERROR_ID && (header.dwPayloadLen & VQ_HDR_ERROR_BIT) != 0) {
    return CheckNothingLeft(ctx, req, opt, ErrorReplyCode(ctx, header.dwPayloadLen));
  }
  if (header.dwPayloadLen == VQ_HDR_END_OF_LIST_LEN) {
    return CheckNothingLeft(ctx, req, opt, D_NO_MORE_OBJECT);
  }
  // A continuation (no header of its own) is answered as its exchange says.
  const bool own_id = header.dwID == 0 || header.dwID == VQ_HDR_ONLY_ID || header.dwID == req.id() ||
                      opt.any_id || req.size() == req.body_size();
  if (!own_id) {
    TLOG_E(ctx, "Reply out of step with its request. Session will be terminated.",
           "server_header_id=0x%08x request_id=%u payload_len=%u", header.dwID, req.id(), header.dwPayloadLen);
    if (opt.header == nullptr) return BreakOutOfStep(ctx, D_ERROR_NOTIFY);
    // The sender refuses the id with its own code once the payload is read;
    // nothing after this reply is sent on the session. A payload that
    // cannot be read is refused below, and its code is the one the session
    // keeps: the call and every later one answer the same.
    if (header.dwPayloadLen <= kMaxReplyPayloadLen) BreakOutOfStep(ctx, D_ERROR_NOTIFY);
  }
  if (header.dwID == VQ_HDR_ONLY_ID || (header.dwID == 0 && opt.recv_flags == VQ_RECV_ID0_NO_PAYLOAD))
    return CheckNothingLeft(ctx, req, opt, D_SUCCESS);
  if (header.dwPayloadLen > kMaxReplyPayloadLen) {
    TLOG_E(ctx, "Reply length out of range.", "payload_len=%u max_payload_len=%u", header.dwPayloadLen,
           kMaxReplyPayloadLen);
    SetServerConnectionError(ctx, D_INVALID_PACKAGE_SIZE);
    return D_INVALID_PACKAGE_SIZE;
  }
  *payload_len = header.dwPayloadLen;
  return D_SUCCESS;
}

// Sends the whole message in one write and reads the reply header.
// payload_len is what the sink must consume (0 for header-only replies).
inline int SendAndReadHeader(SESSION_CTX* ctx, const Request& req, const Options& opt, DWORD* payload_len) {
  *payload_len = 0;
  // The one gate of the call: the fork generation, the stream's state, the
  // session's engine.
  if (ctx == nullptr || ctx->nStreamFault != 0 || IsInheritedSession(ctx) || IsHttpEngine(ctx))
    return SessionGate(ctx);
  VQ_RETURN_IF_ERROR(req.status());
  const int sent = SendGated(ctx, req.data(), static_cast<int>(req.size()), TRUE);
  if (sent < 0) return sent;
  MSG_HEADER header;
  VQ_RETURN_IF_ERROR(ReadExact(ctx, &header, sizeof(header)));
  if (opt.header != nullptr) *opt.header = ReplyHeader{header.dwID, header.dwPayloadLen};
  // The plain answer: its request's id (or 0, which carries a payload unless
  // the receive flags say otherwise) and a length in range (which excludes
  // the error mark and the end mark).
  if (header.dwPayloadLen <= kMaxReplyPayloadLen && opt.recv_flags == 0 &&
      (header.dwID == 0 || header.dwID == req.id()) && req.size() != req.body_size()) {
    *payload_len = header.dwPayloadLen;
    return D_SUCCESS;
  }
  return ApplyReplyRules(ctx, req, opt, header, payload_len);
}

template <class Vec>
int ReadGrowing(SESSION_CTX* ctx, DWORD len, Vec& out) {
  out.clear();
  size_t got = 0;
  while (got < len) {
    const size_t step = std::min<size_t>(len - got, kGrowStep);
    try {
      out.resize(got + step);
    } catch (const std::bad_alloc&) {
      TLOG_E(ctx, "Can't allocate memory.", "requested_size=%zu", got + step);
      SetServerConnectionError(ctx, D_MEMORY_ALLOC);
      out.clear();
      return D_MEMORY_ALLOC;
    }
    const int rv = ReadExact(ctx, out.data() + got, step);
    if (rv != D_SUCCESS) {
      out.clear();
      return rv;
    }
    got += step;
  }
  return D_SUCCESS;
}

template <class Vec>
int ExchangeGrowing(HSESSIONCTX session, const Request& req, Vec* out, const Options& opt) {
  SESSION_CTX* ctx = AsSession(session);
  if (out == nullptr) return D_INVALID_PARAM;
  out->clear();
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(SendAndReadHeader(ctx, req, opt, &len));
  const int rv = CheckNothingLeft(ctx, req, opt, ReadGrowing(ctx, len, *out));
  if (rv != D_SUCCESS) out->clear();
  return rv;
}

}  // namespace

size_t ObjIdFieldWidth(size_t id_len) {
  if (id_len == 0) return 0;
  if (id_len < kShortIdField) return kShortIdField;
  if (id_len < kLongIdField) return kLongIdField;
  return 0;
}

// ---------------------------------------------------------------- key ids

int CheckId(const char* id, size_t field_size, const IdRule& rule) {
  if (id == nullptr) {
    if (rule.null_ok) return D_SUCCESS;
    TLOG_E(nullptr, "Key id cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const size_t room = rule.may_fill ? field_size : field_size == 0 ? 0 : field_size - 1;
  const size_t len = strnlen(id, room + 1);
  if (len == 0 && rule.empty_ok) return D_SUCCESS;
  if (len != 0 && len <= room) return D_SUCCESS;
  const bool empty = len == 0;
  const char* text = empty && rule.empty_text != nullptr ? rule.empty_text : rule.text;
  TLOG_E(nullptr, text, "key_id_len=%zu max_key_id_len=%zu", len, room);
  return empty ? rule.empty_code : rule.too_long_code;
}

int PutId(void* field, size_t field_size, const char* id, const IdRule& rule) {
  VQ_RETURN_IF_ERROR(CheckId(id, field_size, rule));
  const size_t len = id == nullptr ? 0 : strnlen(id, field_size);
  std::memcpy(field, id == nullptr ? "" : id, len);
  std::memset(static_cast<BYTE*>(field) + len, 0, field_size - len);
  return D_SUCCESS;
}

// ---------------------------------------------------------------- Request

Request::Request(DWORD request_id) : buf_(inline_) {
  const MSG_HEADER header(request_id, 0);
  std::memcpy(buf_, &header, sizeof(header));
  size_ = sizeof(header);
}

Request::Request(NoHeader) : buf_(inline_), has_header_(false) {}

Request::~Request() {
  // The header carries no secret; bodies may.
  const size_t header = has_header_ ? sizeof(MSG_HEADER) : 0;
  if (size_ > header) vq::SecureZero(buf_ + header, size_ - header);
  if (buf_ != inline_) std::free(buf_);
}

DWORD Request::id() const {
  DWORD id = 0;
  if (!has_header_) return 0;
  std::memcpy(&id, buf_, sizeof(id));
  return id;
}

void Request::UpdateLength() {
  if (!has_header_) return;
  const DWORD len = static_cast<DWORD>(size_ - sizeof(MSG_HEADER)) | length_flags_;
  std::memcpy(buf_ + offsetof(MSG_HEADER, dwPayloadLen), &len, sizeof(len));
}

BYTE* Request::Grow(size_t n) {
  if (status_ != 0) return nullptr;
  if (n > kMaxRequestSize - size_ || (has_header_ && n > 0x7FFFFFFFu - (size_ - sizeof(MSG_HEADER)))) {
    status_ = D_INVALID_DATA_LENGTH;
    return nullptr;
  }
  if (size_ + n > capacity_) {
    size_t cap = std::max(capacity_ * 2, size_ + n);
    auto* bigger = static_cast<BYTE*>(std::malloc(cap));
    if (bigger == nullptr) {
      status_ = D_MEMORY_ALLOC;
      return nullptr;
    }
    std::memcpy(bigger, buf_, size_);
    vq::SecureZero(buf_, size_);
    if (buf_ != inline_) std::free(buf_);
    buf_ = bigger;
    capacity_ = cap;
  }
  BYTE* at = buf_ + size_;
  size_ += n;
  UpdateLength();
  return at;
}

Request& Request::Put(const void* data, size_t n) {
  BYTE* at = Grow(n);
  if (at != nullptr && n != 0) std::memcpy(at, data, n);
  return *this;
}

Request& Request::U16(uint16_t v) {
  const BYTE b[2] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)};
  return Put(b, sizeof(b));
}

Request& Request::U32(uint32_t v) {
  const BYTE b[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                     static_cast<BYTE>(v >> 24)};
  return Put(b, sizeof(b));
}

Request& Request::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v));
  return U32(static_cast<uint32_t>(v >> 32));
}

Request& Request::Bytes(const void* data, size_t n) {
  if (data == nullptr && n != 0) return Fail(D_INVALID_PARAM);
  return Put(data, n);
}

Request& Request::Zeros(size_t n) {
  BYTE* at = Grow(n);
  if (at != nullptr && n != 0) std::memset(at, 0, n);
  return *this;
}

BYTE* Request::Reserve(size_t n) {
  BYTE* at = Grow(n);
  if (at != nullptr && n != 0) std::memset(at, 0, n);
  return at;
}

Request& Request::IdField(const char* id, size_t field_size, const IdRule& rule) {
  if (status_ != 0) return *this;
  const int rv = CheckId(id, field_size, rule);
  if (rv != D_SUCCESS) return Fail(rv);
  BYTE* at = Grow(field_size);
  if (at != nullptr) PutId(at, field_size, id, rule);
  return *this;
}

Request& Request::ObjId(const char* id, const IdRule& rule) {
  if (status_ != 0) return *this;
  const size_t len = id == nullptr ? 0 : strnlen(id, kLongIdField);
  size_t width = ObjIdFieldWidth(len);
  // Width 0 (empty or too long): the long field, where IdField refuses it
  // with the rule's code and line.
  if (width == 0 || rule.always_long) width = kLongIdField;
  if (width == kLongIdField && rule.flag_long) LengthFlags(VQ_LEN_LONG_FORM_BIT);
  return IdField(id, width, rule);
}

Request& Request::TextField(const char* text, size_t field_size, int too_long_code, bool null_ok) {
  if (status_ != 0) return *this;
  if (text == nullptr) {
    if (!null_ok) return Fail(D_INVALID_PARAM);
    return Zeros(field_size);
  }
  const size_t len = strnlen(text, field_size);
  if (len >= field_size) return Fail(too_long_code);
  BYTE* at = Grow(field_size);
  if (at == nullptr) return *this;
  std::memcpy(at, text, len);
  std::memset(at + len, 0, field_size - len);
  return *this;
}

Request& Request::LengthFlags(DWORD bits) {
  length_flags_ |= bits;
  UpdateLength();
  return *this;
}

Request& Request::Fail(int code) {
  if (status_ == 0 && code != 0) status_ = code;
  return *this;
}

// ---------------------------------------------------------------- exchange

int SessionGate(HSESSIONCTX session) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  if (IsInheritedSession(ctx)) return RefuseInheritedSession(ctx);
  // A remote key service session has no HSM connection: whatever the
  // service does not serve itself stops here, before any byte is framed.
  if (IsHttpEngine(ctx)) {
    TLOG_E(ctx, "Not available in a session of the remote key service.", nullptr);
    return D_NOT_IMPLEMENTED;
  }
  if (ctx->nStreamFault != 0) {
    TLOG_E(ctx, "Session no longer usable. Close it and open a new one.", "cause=%d", ctx->nStreamFault);
    return ctx->nStreamFault;
  }
  return D_SUCCESS;
}

int SendOnly(HSESSIONCTX session, const Request& req) {
  SESSION_CTX* ctx = AsSession(session);
  VQ_RETURN_IF_ERROR(SessionGate(ctx));
  VQ_RETURN_IF_ERROR(req.status());
  const int sent = SendEx(ctx, req.data(), static_cast<int>(req.size()), TRUE);
  return sent < 0 ? sent : D_SUCCESS;
}

int Exchange(HSESSIONCTX session, const Request& req, CodeOnly, Options opt) {
  SESSION_CTX* ctx = AsSession(session);
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(SendAndReadHeader(ctx, req, opt, &len));
  const int rv = CheckNothingLeft(ctx, req, opt, len == 0 ? D_SUCCESS : Drain(ctx, len));
  return rv;
}

int Exchange(HSESSIONCTX session, const Request& req, CallerBuffer sink, Options opt) {
  SESSION_CTX* ctx = AsSession(session);
  if (sink.len == nullptr) return D_INVALID_PARAM;
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(SendAndReadHeader(ctx, req, opt, &len));
  int rv = D_SUCCESS;
  if (len == 0) {
    *sink.len = 0;
  } else if (sink.buf != nullptr && *sink.len >= len) {
    rv = ReadExact(ctx, sink.buf, len);
    if (rv == D_SUCCESS) *sink.len = len;
  } else {
    TLOG_E(ctx, "Buffer too small.", "data=%p data_len=%u expected_data_len=%u", sink.buf, *sink.len, len);
    *sink.len = len;
    rv = Drain(ctx, len);
    if (rv == D_SUCCESS) rv = D_MORE_DATA;
  }
  rv = CheckNothingLeft(ctx, req, opt, rv);
  return rv;
}

int Exchange(HSESSIONCTX session, const Request& req, ExactSize sink, Options opt) {
  SESSION_CTX* ctx = AsSession(session);
  if (sink.buf == nullptr && sink.size != 0) return D_INVALID_PARAM;
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(SendAndReadHeader(ctx, req, opt, &len));
  int rv;
  if (len == sink.size) {
    rv = ReadExact(ctx, sink.buf, len);
  } else {
    TLOG_E(ctx, "Invalid response.", "data_len=%u expected_data_len=%zu", len, sink.size);
    rv = Drain(ctx, len);
    if (rv == D_SUCCESS) rv = sink.wrong_size_code;
  }
  rv = CheckNothingLeft(ctx, req, opt, rv);
  return rv;
}

int Exchange(HSESSIONCTX session, const Request& req, Grow sink, Options opt) {
  return ExchangeGrowing(session, req, sink.out, opt);
}

int Exchange(HSESSIONCTX session, const Request& req, GrowSecure sink, Options opt) {
  return ExchangeGrowing(session, req, sink.out, opt);
}

// ---------------------------------------------------------------- streams

int NextItem(HSESSIONCTX session, std::vector<BYTE>* item, Options opt) {
  if (item == nullptr) return D_INVALID_PARAM;
  item->clear();
  VQ_RETURN_IF_ERROR(SessionGate(session));
  MSG_HEADER header{};
  const int rv = RecvDataInAlloc(session, header, *item, opt.recv_flags);
  if (opt.header != nullptr) *opt.header = ReplyHeader{header.dwID, header.dwPayloadLen};
  return rv;
}

namespace {

// Reads and drops what remains of a list after a stop.
void DrainListing(HSESSIONCTX session, const ListingHooks& hooks) {
  for (;;) {
    ReplyHeader header;
    std::vector<BYTE> item;
    const int rv = NextItem(session, &item, {.recv_flags = hooks.recv_flags, .header = &header});
    if (rv != D_SUCCESS) return;  // end of list, or a failure that already ended the stream
    if (hooks.is_end && hooks.is_end(header)) return;
  }
}

}  // namespace

int RunListing(HSESSIONCTX session, const Request& req, const ListingHooks& hooks) {
  int rv = SendOnly(session, req);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  auto final_call = [&] {
    if (hooks.on_final) hooks.on_final();
  };
  for (;;) {
    ReplyHeader header;
    std::vector<BYTE> item;
    rv = NextItem(session, &item, {.recv_flags = hooks.recv_flags, .header = &header});
    if (rv == D_NO_MORE_OBJECT) {
      final_call();
      return CheckNothingLeft(AsSession(session), req, {}, D_SUCCESS);
    }
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
      final_call();
      return rv;
    }
    if (hooks.is_end && hooks.is_end(header)) {
      final_call();
      return D_SUCCESS;
    }
    rv = hooks.on_item(header, item);
    if (rv != D_SUCCESS) {
      DrainListing(session, hooks);
      if (rv != D_CALLBACK_ERROR) final_call();
      return rv;
    }
  }
}

int ReadHeader(HSESSIONCTX session, ReplyHeader* header) {
  if (header == nullptr) return D_INVALID_PARAM;
  *header = ReplyHeader{};
  VQ_RETURN_IF_ERROR(SessionGate(session));
  MSG_HEADER h{};
  const int rv = RecvHeader(AsSession(session), h, TRUE);
  *header = ReplyHeader{h.dwID, h.dwPayloadLen};
  return rv;
}

int ReadPayload(HSESSIONCTX session, void* dest, DWORD n) {
  VQ_RETURN_IF_ERROR(SessionGate(session));
  SESSION_CTX* ctx = AsSession(session);
  // Dropped bytes go through the framing layer's staging area; kept ones
  // straight to their place.
  if (dest == nullptr || n > kMaxPayloadLen) return RecvPayload(ctx, n, dest, TRUE);
  const int rv = RecvExactGated(ctx, dest, n);
  return rv;
}

int SendNotification(HSESSIONCTX session, const void* data, size_t n) {
  VQ_RETURN_IF_ERROR(SessionGate(session));
  if (n > VQ_NOTIFY_MAX_DATA) return D_INVALID_DATA_LENGTH;
  if (data == nullptr && n != 0) return D_INVALID_PARAM;
  const MSG_HEADER header(VQ_HDR_NOTIFY_ID, static_cast<DWORD>(n));
  const int sent = SendGatedWithHeader(AsSession(session), header, data, static_cast<int>(n));
  return sent < 0 ? sent : D_SUCCESS;
}

int ReadRaw(HSESSIONCTX session, void* dest, size_t n) {
  VQ_RETURN_IF_ERROR(SessionGate(session));
  if (n > static_cast<size_t>(INT32_MAX)) return D_INVALID_DATA_LENGTH;
  int want = static_cast<int>(n);
  return RecvDataOnly(session, dest, &want);
}

int ReadRawTo(HSESSIONCTX session, uint64_t n, size_t step, const RawSink& sink, uint64_t* received) {
  if (received != nullptr) *received = 0;
  if (step == 0 || step > kGrowStep || !sink) return D_INVALID_PARAM;
  VQ_RETURN_IF_ERROR(SessionGate(session));
  std::vector<BYTE> chunk(static_cast<size_t>(std::min<uint64_t>(n, step)));
  uint64_t got = 0;
  while (got < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, step));
    VQ_RETURN_IF_ERROR(ReadRaw(session, chunk.data(), want));
    got += want;
    if (received != nullptr) *received = got;
    const int rv = sink(chunk.data(), want);
    if (rv != D_SUCCESS) {
      if (got < n) BreakStream(session, rv);
      return rv;
    }
  }
  return D_SUCCESS;
}

void BreakStream(HSESSIONCTX session, int cause) { SetServerConnectionError(AsSession(session), cause); }

Upload::Upload(HSESSIONCTX session, size_t max_chunk) : session_(session), max_chunk_(max_chunk) {}

Upload& Upload::Chunk(const void* data, size_t n) {
  if (status_ != 0) return *this;
  if (n > max_chunk_ || n > static_cast<size_t>(INT32_MAX)) {
    TLOG_E(session_, "Chunk too long.", "chunk_len=%zu max_chunk_len=%zu", n, max_chunk_);
    return Fail(D_INVALID_DATA_LENGTH);
  }
  if (data == nullptr && n != 0) return Fail(D_INVALID_PARAM);
  if (const int gate = SessionGate(session_); gate != D_SUCCESS) {
    status_ = gate;
    return *this;
  }
  const int sent = SendEx(AsSession(session_), data, static_cast<int>(n), TRUE);
  if (sent < 0) {
    // SendEx has marked the session.
    status_ = sent;
    send_failed_ = true;
    return *this;
  }
  sent_ += n;
  return *this;
}

Upload& Upload::All(const void* data, size_t n) {
  const BYTE* p = static_cast<const BYTE*>(data);
  if (p == nullptr && n != 0) return Fail(D_INVALID_PARAM);
  if (max_chunk_ == 0) return Chunk(p, n);  // refused unless empty
  for (size_t done = 0; done < n && status_ == 0;) {
    const size_t step = std::min(n - done, max_chunk_);
    Chunk(p + done, step);
    done += step;
  }
  return *this;
}

Upload& Upload::Fail(int code) {
  if (status_ != 0 || code == 0) return *this;
  status_ = code;
  BreakStream(session_, code);
  return *this;
}

int Upload::Reply() {
  if (status_ != 0 && !send_failed_) return status_;
  if (AsSession(session_) == nullptr) return D_INVALID_CONTEXT;
  return RecvReturnCodeOnly(session_, 0);
}

// ------------------------------------------------------ notification streams

NotifyStream::~NotifyStream() {
  if (open_ && status_ == 0) Abandon(D_ERROR_NOTIFY);
}

int NotifyStream::Lose(int code) {
  if (code == D_SUCCESS) code = D_ERROR_NOTIFY;
  if (status_ == 0) status_ = code;
  if (open_) {
    open_ = false;
    // A transport failure has marked the session with its own cause; any
    // other end leaves the HSM in a state nobody knows.
    BreakStream(session_, code < 0 ? code : D_ERROR_NOTIFY);
  }
  return code;
}

int NotifyStream::Open(HSESSIONCTX session, const Request& req, uint64_t announced, const Request* raw) {
  if (open_ || status_ != 0) return D_INVALID_STATE;
  session_ = session;
  announced_ = announced;
  sent_ = 0;
  pending_ = 0;
  VQ_RETURN_IF_ERROR(SendOnly(session, req));
  open_ = true;
  if (raw != nullptr) {
    const int rv = SendOnly(session, *raw);
    if (rv != D_SUCCESS) return Lose(RefusalBefore(rv));
  }
  return D_SUCCESS;
}

int NotifyStream::RefusalBefore(int send_rv) {
  // Only a connection the HSM reset has its reply, if any, already here;
  // after a time-out a read would wait again. Replies owed to earlier
  // blocks would come first: no refusal to tell then either.
  if (send_rv != D_RESET_BY_PEER_ERROR || pending_ > 0) return send_rv;
  SESSION_CTX* ctx = AsSession(session_);
  if (ctx == nullptr) return send_rv;
  MSG_HEADER h{};
  const int rv = RecvHeader(ctx, h, FALSE);
  const bool refusal = h.dwID == VQ_HDR_ERROR_ID && (h.dwPayloadLen & VQ_HDR_ERROR_BIT) != 0 && rv > 0;
  if (!refusal) return send_rv;
  TLOG_E(ctx, "The HSM refused the stream before this block was sent.", "send_result=%d hsm_result=%d", send_rv,
         rv);
  return rv;
}

int NotifyStream::SendBlock(const void* data, size_t n) {
  if (status_ != 0) return status_;
  if (!open_) return D_INVALID_STATE;
  // Refused before anything goes out: the stream is as it was.
  if (n > VQ_NOTIFY_MAX_DATA) return D_INVALID_DATA_LENGTH;
  if (data == nullptr && n != 0) return D_INVALID_PARAM;
  // The HSM takes exactly the announced bytes: one more would be read as
  // the next request, and the stream could only be given up.
  if (n > announced_ - sent_) {
    TLOG_E(session_, "Block past the stream's announced length.", "sent=%llu block_len=%zu announced=%llu",
           static_cast<unsigned long long>(sent_), n, static_cast<unsigned long long>(announced_));
    return D_INVALID_DATA_LENGTH;
  }
  const int rv = SendNotification(session_, data, n);
  if (rv != D_SUCCESS) return Lose(RefusalBefore(rv));
  sent_ += n;
  return D_SUCCESS;
}

int NotifyStream::ReadChunks(ReplyHeader h, const Place& place, uint64_t* reply_len) {
  uint64_t total = 0;
  int kept = D_SUCCESS;  // the Place's first refusal: the rest of the reply is dropped
  for (;;) {
    const bool more = (h.payload_len & VQ_HDR_MORE_CHUNKS_BIT) != 0;
    const DWORD n = h.payload_len & ~VQ_HDR_MORE_CHUNKS_BIT;
    if (h.id != VQ_HDR_NOTIFY_ID) {
      TLOG_E(session_, "Server notification error.", "server_header_id=0x%08x payload_len=%u", h.id, h.payload_len);
      return Lose(D_ERROR_NOTIFY);
    }
    if (n > kMaxPayloadLen - total) {
      // Dropping it would mean reading up to a gigabyte, with more chunks
      // possibly behind: the stream cannot be brought back in step.
      TLOG_E(session_, "Reply length out of range.", "reply_len=%llu chunk_len=%u max_payload_len=%u",
             static_cast<unsigned long long>(total), n, kMaxPayloadLen);
      return Lose(D_INVALID_PACKAGE_SIZE);
    }
    BYTE* dest = nullptr;
    if (kept == D_SUCCESS && n != 0 && place) kept = place(total, n, &dest);
    if (kept != D_SUCCESS) dest = nullptr;
    const int rv = ReadPayload(session_, dest, n);
    if (rv != D_SUCCESS) return Lose(rv);
    total += n;
    if (reply_len != nullptr) *reply_len = total;
    if (!more) return kept;
    if (const int rv = ReadHeader(session_, &h); rv != D_SUCCESS) return Lose(rv);
  }
}

int NotifyStream::ReadReply(const Place& place, uint64_t* reply_len) {
  if (reply_len != nullptr) *reply_len = 0;
  if (status_ != 0) return status_;
  if (!open_) return D_INVALID_STATE;
  ReplyHeader h;
  // Replies still owed for blocks sent without reading them come first.
  for (; pending_ > 0; --pending_) {
    if (const int rv = ReadHeader(session_, &h); rv != D_SUCCESS) return Lose(rv);
    VQ_RETURN_IF_ERROR(ReadChunks(h, {}, nullptr));
  }
  if (const int rv = ReadHeader(session_, &h); rv != D_SUCCESS) return Lose(rv);
  return ReadChunks(h, place, reply_len);
}

int NotifyStream::Block(const void* data, size_t n, const Place& place, uint64_t* reply_len) {
  if (reply_len != nullptr) *reply_len = 0;
  VQ_RETURN_IF_ERROR(SendBlock(data, n));
  return ReadReply(place, reply_len);
}

int NotifyStream::BlockNoReply(const void* data, size_t n) {
  VQ_RETURN_IF_ERROR(SendBlock(data, n));
  ++pending_;
  return D_SUCCESS;
}

int NotifyStream::ExtraReply(const Place& place, uint64_t* reply_len) { return ReadReply(place, reply_len); }

int NotifyStream::Finish(vq::SecureVector* payload) {
  payload->clear();
  if (status_ != 0) return status_;
  if (!open_) return D_INVALID_STATE;
  if (sent_ < announced_) {
    TLOG_E(session_, "Stream ended before its announced length. Session will be terminated.",
           "sent=%llu announced=%llu", static_cast<unsigned long long>(sent_),
           static_cast<unsigned long long>(announced_));
    return Abandon(D_INVALID_DATA_LENGTH);
  }
  ReplyHeader h;
  int rv = ReadHeader(session_, &h);
  // The reply of a block sent without waiting may still come first; an HSM
  // that answers the stream's end at once is taken as well.
  while (rv == D_SUCCESS && pending_ > 0 && h.id == VQ_HDR_NOTIFY_ID) {
    --pending_;
    VQ_RETURN_IF_ERROR(ReadChunks(h, {}, nullptr));
    rv = ReadHeader(session_, &h);
  }
  if (rv < 0 || rv == D_NO_MORE_OBJECT) return Lose(rv);
  if (rv != D_SUCCESS) {
    // The HSM's verdict on the whole stream: nothing follows it.
    open_ = false;
    return rv;
  }
  const bool more = (h.payload_len & VQ_HDR_MORE_CHUNKS_BIT) != 0;
  const DWORD n = h.payload_len & ~VQ_HDR_MORE_CHUNKS_BIT;
  if (h.id != 0 || more || n > kMaxPayloadLen) {
    TLOG_E(session_, "Server notification error.", "server_header_id=0x%08x payload_len=0x%08x", h.id,
           h.payload_len);
    return Lose(D_ERROR_NOTIFY);
  }
  // Grown as the bytes arrive: a header alone never makes us hold its length.
  for (DWORD got = 0; got < n;) {
    const DWORD step = std::min<DWORD>(n - got, static_cast<DWORD>(kGrowStep));
    try {
      payload->resize(got + step);
    } catch (const std::bad_alloc&) {
      TLOG_E(session_, "Can't allocate memory.", "requested_size=%u", got + step);
      payload->clear();
      return Lose(D_MEMORY_ALLOC);
    }
    rv = ReadPayload(session_, payload->data() + got, step);
    if (rv != D_SUCCESS) {
      payload->clear();
      return Lose(rv);
    }
    got += step;
  }
  open_ = false;
  return D_SUCCESS;
}

int NotifyStream::Abandon(int code) { return Lose(code); }

}  // namespace vq::wire
