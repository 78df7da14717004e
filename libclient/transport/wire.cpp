#include "transport/wire.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/config.h"
#include "transport/framing.h"
#include "transport/tlog.h"

namespace vq::wire {

namespace {

// Replies are read into growing storage in steps of this size, so memory
// follows what actually arrives and not what a header announces.
constexpr size_t kGrowStep = 64u * 1024u;

void HitCacheTime(SESSION_CTX* ctx) {
  if (g_bDisableSessionCache == 0) ctx->tmNow = time(nullptr);
}

// Reads exactly n bytes straight into dest. Recv logs and marks a failure.
int ReadExact(SESSION_CTX* ctx, void* dest, size_t n) {
  // Clear sessions: a reply already in the receive buffer is served from it.
  if (ctx->i_buff_len > 0 && n <= static_cast<size_t>(ctx->i_buff_len) && !ctx->fSessionEncrypted) {
    std::memcpy(dest, ctx->i_buff_ptr, n);
    ctx->i_buff_len -= static_cast<int32_t>(n);
    ctx->i_buff_ptr = ctx->i_buff_len == 0 ? nullptr : ctx->i_buff_ptr + n;
    return D_SUCCESS;
  }
  BYTE* p = static_cast<BYTE*>(dest);
  size_t got = 0;
  while (got < n) {
    const int want = static_cast<int>(std::min<size_t>(n - got, 0x40000000u));
    const int r = Recv(ctx, p + got, want);
    if (r <= 0) {
      const int rv = r < 0 ? r : D_RECV_FAILED;
      if (r == 0) SetServerConnectionError(ctx, rv);
      return rv;
    }
    got += static_cast<size_t>(r);
  }
  return D_SUCCESS;
}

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

// Sends the whole message in one write and reads the reply header.
// payload_len is what the sink must consume (0 for header-only replies).
int SendAndReadHeader(SESSION_CTX* ctx, const Request& req, const Options& opt, DWORD* payload_len) {
  *payload_len = 0;
  if (ctx == nullptr || ctx->nStreamFault != 0 || IsInheritedSession(ctx)) return SessionGate(ctx);
  VQ_RETURN_IF_ERROR(req.status());
  const int sent = SendEx(ctx, req.data(), static_cast<int>(req.size()), TRUE);
  if (sent < 0) return sent;
  MSG_HEADER header{};
  VQ_RETURN_IF_ERROR(ReadExact(ctx, &header, sizeof(header)));
  if (opt.header != nullptr) *opt.header = ReplyHeader{header.dwID, header.dwPayloadLen};
  if (header.dwID == VQ_HDR_ERROR_ID && (header.dwPayloadLen & VQ_HDR_ERROR_BIT) != 0) {
    const int code = static_cast<int>(header.dwPayloadLen & VQ_HDR_ERROR_CODE_MASK);
    OnHsmErrorReply(ctx, code);
    HitCacheTime(ctx);
    return code;
  }
  if (header.dwPayloadLen == VQ_HDR_END_OF_LIST_LEN) {
    HitCacheTime(ctx);
    return D_NO_MORE_OBJECT;
  }
  if (header.dwID == VQ_HDR_ONLY_ID || (header.dwID == 0 && opt.recv_flags == VQ_RECV_ID0_NO_PAYLOAD))
    return D_SUCCESS;
  if (header.dwPayloadLen > kMaxReplyPayloadLen) {
    TLOG_E(ctx, "Reply length out of range.", "payload_len=%u max_payload_len=%u", header.dwPayloadLen,
           kMaxReplyPayloadLen);
    SetServerConnectionError(ctx, D_INVALID_PACKAGE_SIZE);
    return D_INVALID_PACKAGE_SIZE;
  }
  *payload_len = header.dwPayloadLen;
  return D_SUCCESS;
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
  const int rv = ReadGrowing(ctx, len, *out);
  HitCacheTime(ctx);
  return rv;
}

}  // namespace

size_t ObjIdFieldWidth(size_t id_len) {
  if (id_len == 0) return 0;
  if (id_len < kShortIdField) return kShortIdField;
  if (id_len < kLongIdField) return kLongIdField;
  return 0;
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

Request& Request::IdField(const char* id, size_t field_size) {
  if (status_ != 0) return *this;
  if (id == nullptr) return Fail(D_INVALID_PARAM);
  const size_t len = strnlen(id, field_size);
  if (len == 0 || len >= field_size) {
    TLOG_E(nullptr, "Invalid key name length.", "key_id_len=%zu max_key_id_len=%zu", len,
           field_size == 0 ? size_t{0} : field_size - 1);
    return Fail(D_INVALID_KEY_ID);
  }
  BYTE* at = Grow(field_size);
  if (at == nullptr) return *this;
  std::memcpy(at, id, len);
  std::memset(at + len, 0, field_size - len);
  return *this;
}

Request& Request::ObjId(const char* id) {
  if (status_ != 0) return *this;
  if (id == nullptr) return Fail(D_INVALID_PARAM);
  const size_t len = strnlen(id, kLongIdField);
  const size_t width = ObjIdFieldWidth(len);
  // Width 0: let IdField refuse it with the usual line.
  return IdField(id, width == 0 ? kLongIdField : width);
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
  const int rv = Drain(ctx, len);
  HitCacheTime(ctx);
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
  HitCacheTime(ctx);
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
    if (rv == D_SUCCESS) rv = D_INVALID_RESPONSE;
  }
  HitCacheTime(ctx);
  return rv;
}

int Exchange(HSESSIONCTX session, const Request& req, Grow sink, Options opt) {
  return ExchangeGrowing(session, req, sink.out, opt);
}

int Exchange(HSESSIONCTX session, const Request& req, GrowSecure sink, Options opt) {
  return ExchangeGrowing(session, req, sink.out, opt);
}

// ---------------------------------------------------------------- Reader

const BYTE* Reader::Take(size_t n) {
  if (status_ != 0 || n > left_) {
    if (status_ == 0) status_ = D_INVALID_RESPONSE;
    left_ = 0;
    return nullptr;
  }
  const BYTE* at = p_;
  p_ += n;
  left_ -= n;
  return at;
}

uint8_t Reader::U8() {
  const BYTE* p = Take(1);
  return p ? p[0] : 0;
}

uint16_t Reader::U16() {
  const BYTE* p = Take(2);
  return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
}

uint32_t Reader::U32() {
  const BYTE* p = Take(4);
  if (p == nullptr) return 0;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Reader::U64() {
  const uint64_t lo = U32();
  const uint64_t hi = U32();
  return status_ == 0 ? (lo | (hi << 32)) : 0;
}

const BYTE* Reader::Bytes(size_t n) { return Take(n); }

bool Reader::CopyTo(void* dst, size_t n) {
  const BYTE* p = Take(n);
  if (p == nullptr) return false;
  if (n != 0) std::memcpy(dst, p, n);
  return true;
}

int Reader::Finish() const {
  if (status_ != 0) return status_;
  return left_ == 0 ? D_SUCCESS : D_INVALID_RESPONSE;
}

}  // namespace vq::wire
