// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_protect.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/lib_log.h"
#include "spb/spb_names.h"
#include "transport/wire.h"

namespace vq::spb {
namespace {

// A wiped byte buffer that grows without filling: replies are read straight
// into it, so zeroing it first would only be thrown away.
class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { Release(); }

  BYTE* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Room for n bytes, the content kept; false when out of memory.
  bool Reserve(size_t n) {
    if (n <= capacity_) return true;
    std::unique_ptr<BYTE[]> bigger(new (std::nothrow) BYTE[n]);
    if (!bigger) return false;
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    const size_t size = size_;
    Release();
    data_ = std::move(bigger);
    capacity_ = n;
    size_ = size;
    return true;
  }
  void set_size(size_t n) { size_ = n; }
  // Keeps the first n bytes; the rest is wiped.
  void Truncate(size_t n) {
    if (n < size_) vq::SecureZero(data_.get() + n, size_ - n);
    size_ = std::min(n, size_);
  }
  void Wipe() {
    vq::SecureZero(data_.get(), size_);
    size_ = 0;
  }

 private:
  void Release() {
    vq::SecureZero(data_.get(), size_);
    data_.reset();
    capacity_ = 0;
    size_ = 0;
  }
  std::unique_ptr<BYTE[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // bytes written (and to be wiped)
};

struct SpbCtx {
  HSESSIONCTX session = nullptr;
  DWORD total = 0;
  DWORD counter = 0;
  DWORD flags = 0;
  bool zipped = false;
  bool v3 = false;
  bool decode = false;
  // decode: the latest part's opened bytes (plain text), wiped before the
  // next part and at the end.
  OutBuffer out;
};

// Live streamed contexts: a handle the library did not hand out, or one
// already ended, is refused instead of being used or freed twice.
std::mutex g_ctx_lock;
std::unordered_set<SpbCtx*> g_live;

SpbCtx* Adopt(std::unique_ptr<SpbCtx> ctx) {
  std::lock_guard<std::mutex> lock(g_ctx_lock);
  g_live.insert(ctx.get());
  return ctx.release();
}

SpbCtx* Lookup(void* handle, bool decode) {
  std::lock_guard<std::mutex> lock(g_ctx_lock);
  auto* ctx = static_cast<SpbCtx*>(handle);
  if (ctx == nullptr || g_live.count(ctx) == 0 || ctx->decode != decode) return nullptr;
  return ctx;
}

void Release(void** handle) {
  auto* ctx = static_cast<SpbCtx*>(*handle);
  {
    std::lock_guard<std::mutex> lock(g_ctx_lock);
    g_live.erase(ctx);
  }
  delete ctx;
  *handle = nullptr;
}

int InvalidContext() { return VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid SPB context.", nullptr); }

const BYTE kGen01Fill = 0xAA;

void FillGen01(BYTE* field) {
  memset(field, kGen01Fill, kParticipantField - 1);
  field[kParticipantField - 1] = 0;
}

int PutParticipant(BYTE* field, const char* text, bool verbatim, const char* what) {
  const int rv = ParseEncDecSPBObjName(text, reinterpret_cast<char*>(field), kParticipantField, verbatim);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, what, nullptr);
  return rv;
}

// One notification reply, possibly in several chunks (bit 30 set on every
// chunk but the last), read straight into dest. Bytes past cap are read and
// dropped so the session stays in step; then D_MORE_DATA, and *needed (may
// be null) has the reply's whole length. *got (may be null) has what was
// stored.
int RecvNotify(HSESSIONCTX session, BYTE* dest, size_t cap, size_t* needed, size_t* got = nullptr) {
  size_t total = 0;
  if (got != nullptr) *got = 0;
  for (;;) {
    wire::ReplyHeader h;
    VQ_RETURN_IF_ERROR(wire::ReadHeader(session, &h));
    const bool more = (h.payload_len & VQ_HDR_MORE_CHUNKS_BIT) != 0;
    const DWORD n = h.payload_len & ~VQ_HDR_MORE_CHUNKS_BIT;
    if (h.id != VQ_HDR_NOTIFY_ID) {
      VQ_RETURN_IF_ERROR(wire::ReadPayload(session, nullptr, n));
      if (more) wire::BreakStream(session, D_ERROR_NOTIFY);
      return VQ_REFUSE(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=0x%08x", h.id);
    }
    if (total + n <= cap) {
      VQ_RETURN_IF_ERROR(wire::ReadPayload(session, dest + total, n));
    } else {
      VQ_RETURN_IF_ERROR(wire::ReadPayload(session, nullptr, n));
    }
    total += n;
    if (!more) break;
  }
  if (needed != nullptr) *needed = total;
  if (total > cap) return VQ_REFUSE(session, D_MORE_DATA, "Buffer too small.", "needed_len=%zu capacity=%zu", total, cap);
  if (got != nullptr) *got = total;
  return D_SUCCESS;
}

// The same into a library buffer that grows with the reply (a decoded part
// of unknown length).
int RecvNotify(HSESSIONCTX session, OutBuffer* out) {
  // The last part's bytes are overwritten by this one's; what they had
  // beyond its length is wiped once this one is in. Each byte of plain text
  // is thus wiped once: by the next part, or at the end.
  size_t total = 0;
  for (;;) {
    wire::ReplyHeader h;
    VQ_RETURN_IF_ERROR(wire::ReadHeader(session, &h));
    const bool more = (h.payload_len & VQ_HDR_MORE_CHUNKS_BIT) != 0;
    const DWORD n = h.payload_len & ~VQ_HDR_MORE_CHUNKS_BIT;
    if (h.id != VQ_HDR_NOTIFY_ID) {
      VQ_RETURN_IF_ERROR(wire::ReadPayload(session, nullptr, n));
      if (more) wire::BreakStream(session, D_ERROR_NOTIFY);
      return VQ_REFUSE(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=0x%08x", h.id);
    }
    if (n > wire::kMaxPayloadLen - total) {
      VQ_RETURN_IF_ERROR(wire::ReadPayload(session, nullptr, n));  // refused there: out of range
      return D_INVALID_PACKAGE_SIZE;
    }
    // A part is at most 32768 bytes and its reply about as long: room for
    // that at once, so a part costs no growth.
    if (!out->Reserve(std::max<size_t>(total + n, kPartMax + 64))) {
      VQ_RETURN_IF_ERROR(wire::ReadPayload(session, nullptr, n));
      if (more) wire::BreakStream(session, D_MEMORY_ALLOC);
      return VQ_REFUSE(session, D_MEMORY_ALLOC, "Can't allocate memory.", "requested_size=%zu", total + n);
    }
    // Counted before it is read, so a failure half-way still wipes it.
    out->set_size(std::max(out->size(), total + n));
    VQ_RETURN_IF_ERROR(wire::ReadPayload(session, out->data() + total, n));
    total += n;
    if (!more) break;
  }
  out->Truncate(total);
  return D_SUCCESS;
}

int SendPart(HSESSIONCTX session, const BYTE* data, DWORD n) { return wire::SendNotification(session, data, n); }

// The closing reply of a stream: code 0 and its payload.
int RecvFinal(HSESSIONCTX session, std::vector<BYTE>* payload, DWORD* id) {
  wire::ReplyHeader h;
  VQ_RETURN_IF_ERROR(wire::ReadHeader(session, &h));
  *id = h.id;
  const bool more = (h.payload_len & VQ_HDR_MORE_CHUNKS_BIT) != 0;
  const DWORD n = h.payload_len & ~VQ_HDR_MORE_CHUNKS_BIT;
  if (more) wire::BreakStream(session, D_ERROR_NOTIFY);
  payload->resize(n);
  return wire::ReadPayload(session, payload->data(), n);
}

DWORD Family(DWORD flags, DWORD plain, DWORD cip, DWORD raw, DWORD alt) {
  switch (flags & kFamilyMask) {
    case 0x00000000: return plain;
    case 0x80000000: return cip;
    case 0x20000000: return raw;
    case 0x40000000: return alt;
    default: return 0;
  }
}

DWORD EncodeCode(DWORD flags) {
  const DWORD code = GetSpbEncAap(flags);
  if (code == 0) VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid flags.", "flags=0x%08x", flags);
  return code;
}
DWORD DecodeCode(DWORD flags) {
  const DWORD code = GetSpbDecAap(flags);
  if (code == 0) VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid flags.", "flags=0x%08x", flags);
  return code;
}

int SendEncodeHdr(HSESSIONCTX session, DWORD code, const char* src, const char* dst, BYTE hash_mode, BYTE c3, BYTE c4,
                  DWORD msg_len, DWORD flags) {
  std::vector<BYTE> body;
  VQ_RETURN_IF_ERROR(BuildEncodeRequest(code, src, dst, hash_mode, c3, c4, msg_len, flags, &body));
  wire::Request req(code);
  req.Bytes(body.data(), body.size());
  return wire::SendOnly(session, req);
}

int SendDecodeHdr(HSESSIONCTX session, DWORD code, const char* src, const char* dst, BYTE accept_expired,
                  BYTE auto_update, DWORD msg_len) {
  std::vector<BYTE> body;
  VQ_RETURN_IF_ERROR(BuildDecodeRequest(code, src, dst, accept_expired, auto_update, msg_len, &body));
  wire::Request req(code);
  req.Bytes(body.data(), body.size());
  return wire::SendOnly(session, req);
}

int CheckHeaderLen(DWORD len) {
  if (len == kHeaderLen || len == kShortHeaderLen) return D_SUCCESS;
  return VQ_REFUSE(nullptr, D_INVALID_DATA_LENGTH, "Invalid SPB header length", "spb_header_len=%u", len);
}

}  // namespace

DWORD GetSpbEncAap(DWORD flags) { return Family(flags, 40001, 40006, 45000, 49000); }
DWORD GetSpbDecAap(DWORD flags) { return Family(flags, 40002, 40007, 45001, 49001); }
BYTE CalculateSPBEncodeHashMode(DWORD flags) { return (flags & kFlagV3) != 0 ? 131 : 3; }

bool HasSPBEncodeExtraPart(bool v3, DWORD counter, DWORD part_len, DWORD total) {
  return v3 && part_len > kV3ExtraThreshold && uint64_t{counter} + part_len >= total;
}
bool IsZippedSPBMessage(BYTE c04) { return (c04 & 0x02) != 0 || (c04 & 0x08) != 0; }
bool IsPartOnlyV3Tag(bool v3, DWORD counter, DWORD part_len, DWORD total) {
  return v3 && uint64_t{counter} + part_len >= total && part_len <= 16;
}
DWORD TrailingZeroPadding(const BYTE* data, DWORD len) {
  DWORD dropped = 0;
  while (dropped < 8 && len > dropped && data[len - 1 - dropped] == 0) ++dropped;
  return dropped;
}

int BuildEncodeRequest(DWORD code, const char* src, const char* dst, BYTE hash_mode, BYTE c3, BYTE c4, DWORD msg_len,
                       DWORD flags, std::vector<BYTE>* out) {
  std::vector<BYTE> body(107, 0);
  if ((flags & kFlagGen01) != 0) {
    FillGen01(body.data());
    FillGen01(body.data() + 50);
  } else {
    if (src == nullptr || dst == nullptr)
      return VQ_REFUSE(nullptr, D_INVALID_PARAM, "ISPB can only be NULL in GEN01 cases.", nullptr);
    const bool verbatim = code == 45000;
    VQ_RETURN_IF_ERROR(PutParticipant(body.data() + 50, dst, verbatim, "Parse destination ISPB parse failed."));
    VQ_RETURN_IF_ERROR(PutParticipant(body.data(), src, verbatim, "Parse source ISPB parse failed."));
  }
  body[100] = hash_mode;
  body[101] = c3;
  body[102] = c4;
  for (int i = 0; i < 4; ++i) body[103 + i] = static_cast<BYTE>(msg_len >> (8 * i));
  *out = std::move(body);
  return D_SUCCESS;
}

int BuildDecodeRequest(DWORD code, const char* src, const char* dst, BYTE accept_expired, BYTE auto_update,
                       DWORD msg_len, std::vector<BYTE>* out) {
  std::vector<BYTE> body(106, 0);
  const bool verbatim = code == 45001;
  if (dst == nullptr)
    FillGen01(body.data() + 50);
  else
    VQ_RETURN_IF_ERROR(PutParticipant(body.data() + 50, dst, verbatim, "Parse destination ISPB parse failed."));
  if (src == nullptr)
    FillGen01(body.data());
  else
    VQ_RETURN_IF_ERROR(PutParticipant(body.data(), src, verbatim, "Parse source ISPB parse failed."));
  body[100] = accept_expired;
  body[101] = auto_update;
  for (int i = 0; i < 4; ++i) body[102 + i] = static_cast<BYTE>(msg_len >> (8 * i));
  *out = std::move(body);
  return D_SUCCESS;
}

// ---------------------------------------------------------------- streamed encoding

int EncodeInit(HSESSIONCTX session, const char* src, const char* dst, DWORD total_len, BYTE c3, BYTE c4, void** handle,
               DWORD flags) {
  const DWORD code = EncodeCode(flags);
  if (code == 0) return D_INVALID_PARAM;
  auto ctx = std::make_unique<SpbCtx>();
  ctx->session = session;
  ctx->total = total_len;
  ctx->v3 = (flags & kFlagV3) != 0;
  VQ_RETURN_IF_ERROR(SendEncodeHdr(session, code, src, dst, CalculateSPBEncodeHashMode(flags), c3, c4, total_len, flags));
  *handle = Adopt(std::move(ctx));
  return D_SUCCESS;
}

int EncodeCont(void* handle, const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len) {
  SpbCtx* ctx = Lookup(handle, false);
  if (ctx == nullptr) return InvalidContext();
  if (in_len > kPartMax) return VQ_REFUSE(ctx->session, D_INVALID_DATA_LENGTH, "Invalid data length.", nullptr);
  if (in_len == 0) {
    *out_len = 0;
    return D_SUCCESS;
  }
  const DWORD cap = out != nullptr ? *out_len : 0;
  VQ_RETURN_IF_ERROR(SendPart(ctx->session, in, in_len));
  size_t needed = 0, got = 0;
  int rv = RecvNotify(ctx->session, out, cap, &needed, &got);
  const bool extra = HasSPBEncodeExtraPart(ctx->v3, ctx->counter, in_len, ctx->total);
  if (rv == D_MORE_DATA) {
    // The HSM has taken the part: count it, and read off the extra reply it
    // still owes, so End finds the security header next.
    ctx->counter += in_len;
    *out_len = static_cast<DWORD>(needed);
    if (extra) {
      size_t extra_len = 0;
      const int xrv = RecvNotify(ctx->session, nullptr, 0, &extra_len);
      if (xrv != D_SUCCESS && xrv != D_MORE_DATA) return xrv;
      *out_len += static_cast<DWORD>(extra_len);
    }
    return D_MORE_DATA;
  }
  VQ_RETURN_IF_ERROR(rv);
  *out_len = static_cast<DWORD>(got);
  if (extra) {
    VQ_LOG_STEP(ctx->session, "SPB encode extra part.", nullptr);
    rv = RecvNotify(ctx->session, out + got, cap - got, &needed, &got);
    if (rv == D_MORE_DATA) {
      ctx->counter += in_len;
      *out_len += static_cast<DWORD>(needed);
    }
    VQ_RETURN_IF_ERROR(rv);
    *out_len += static_cast<DWORD>(got);
  }
  ctx->counter += in_len;
  VQ_LOG_STEP(ctx->session, nullptr, "data_out=%p data_out_len=%u", static_cast<void*>(out), *out_len);
  return D_SUCCESS;
}

int EncodeEnd(void** handle, BYTE* header, DWORD* header_len) {
  SpbCtx* ctx = Lookup(*handle, false);
  if (ctx == nullptr) return InvalidContext();
  // The header cannot be asked for twice: refuse before it is received.
  if (header == nullptr || *header_len < kHeaderLen) {
    *header_len = kHeaderLen;
    return VQ_REFUSE(ctx->session, D_MORE_DATA, "Buffer too small.", "spb_header_len=%u", kHeaderLen);
  }
  std::vector<BYTE> payload;
  DWORD id = 0;
  int rv = RecvFinal(ctx->session, &payload, &id);
  if (rv == D_SUCCESS && id != 0)
    rv = VQ_REFUSE(ctx->session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=0x%08x len=%zu", id,
                   payload.size());
  if (rv == D_SUCCESS && !payload.empty()) {
    if (*header_len >= payload.size())
      memcpy(header, payload.data(), payload.size());
    else
      rv = VQ_REFUSE(ctx->session, D_MORE_DATA, "Buffer too small.", nullptr);
    *header_len = static_cast<DWORD>(payload.size());
  }
  vq::SecureZero(payload.data(), payload.size());
  Release(handle);
  return rv;
}

// ---------------------------------------------------------------- streamed decoding

int DecodeInit(HSESSIONCTX session, const char* src, const char* dst, const BYTE* header, DWORD header_len,
               BYTE accept_expired, BYTE auto_update, DWORD body_len, void** handle, DWORD flags) {
  const DWORD code = DecodeCode(flags);
  if (code == 0) return D_INVALID_PARAM;
  // Checked before anything is sent: a refusal leaves the session in step.
  if (header == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid SPB header.", nullptr);
  VQ_RETURN_IF_ERROR(CheckHeaderLen(header_len));
  if (uint64_t{body_len} + header_len > 0xFFFFFFFFu)
    return VQ_REFUSE(session, D_INVALID_DATA_LENGTH, "Invalid data length.", nullptr);
  auto ctx = std::make_unique<SpbCtx>();
  ctx->session = session;
  ctx->decode = true;
  ctx->total = body_len + header_len;
  ctx->flags = flags;
  ctx->zipped = IsZippedSPBMessage(header[4]);
  ctx->v3 = header[2] == 3;
  // Nothing may be checked between these two sends: the HSM waits for the
  // header bytes once it has the request.
  std::vector<BYTE> body;
  VQ_RETURN_IF_ERROR(BuildDecodeRequest(code, src, dst, accept_expired, auto_update, ctx->total, &body));
  wire::Request req(code);
  req.Bytes(body.data(), body.size());
  VQ_RETURN_IF_ERROR(wire::SendOnly(session, req));
  wire::Request raw{wire::NoHeader{}};
  raw.Bytes(header, header_len);
  const int rv = wire::SendOnly(session, raw);
  if (rv != D_SUCCESS) {
    wire::BreakStream(session, rv);
    return rv;
  }
  ctx->counter = header_len;
  *handle = Adopt(std::move(ctx));
  return D_SUCCESS;
}

int DecodeCont(void* handle, const BYTE* in, DWORD in_len, BYTE** out, DWORD* out_len) {
  SpbCtx* ctx = Lookup(handle, true);
  if (ctx == nullptr) return InvalidContext();
  if (in_len > kPartMax) return VQ_REFUSE(ctx->session, D_INVALID_DATA_LENGTH, "Invalid data length.", nullptr);
  *out = nullptr;
  *out_len = 0;
  if (in_len == 0) {
    ctx->out.Wipe();
    return D_SUCCESS;
  }
  const bool tag_only = IsPartOnlyV3Tag(ctx->v3, ctx->counter, in_len, ctx->total);
  VQ_RETURN_IF_ERROR(SendPart(ctx->session, in, in_len));
  if (tag_only)
    ctx->out.Wipe();
  else
    VQ_RETURN_IF_ERROR(RecvNotify(ctx->session, &ctx->out));
  ctx->counter += in_len;
  DWORD len = static_cast<DWORD>(ctx->out.size());
  if (ctx->counter >= ctx->total && (ctx->flags & kFlagUndoPadding) != 0 && len > 0 && !ctx->zipped && !ctx->v3)
    len -= TrailingZeroPadding(ctx->out.data(), len);
  *out = ctx->out.empty() ? nullptr : ctx->out.data();
  *out_len = len;
  VQ_LOG_STEP(ctx->session, nullptr, "data_ptr=%p data_len=%u", static_cast<void*>(*out), len);
  return D_SUCCESS;
}

int DecodeEnd(void** handle) {
  SpbCtx* ctx = Lookup(*handle, true);
  if (ctx == nullptr) return InvalidContext();
  std::vector<BYTE> payload;
  DWORD id = 0;
  int rv = RecvFinal(ctx->session, &payload, &id);
  if (rv == D_SUCCESS && id == VQ_HDR_NOTIFY_ID) rv = RecvFinal(ctx->session, &payload, &id);
  if (rv == D_SUCCESS && id != 0)
    rv = VQ_REFUSE(ctx->session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", id);
  ctx->out.Wipe();
  Release(handle);
  return rv;
}

// ---------------------------------------------------------------- single shot

int Encode(HSESSIONCTX session, const char* src, const char* dst, const BYTE* in, DWORD in_len, BYTE c3, BYTE c4,
           BYTE* out, DWORD* out_len, DWORD flags) {
  const uint64_t expected = uint64_t{in_len} + (8 - in_len % 8) + kHeaderLen;
  if (expected > 0xFFFFFFFFu)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Message too long.", "message_in_len=%u", in_len);
  if (out == nullptr) {
    *out_len = static_cast<DWORD>(expected);
    VQ_LOG_STEP(session, "More data needed.", "expected_data_len=%u", *out_len);
    return D_SUCCESS;
  }
  if (*out_len < expected) {
    *out_len = static_cast<DWORD>(expected);
    return VQ_REFUSE(session, D_MORE_DATA, "More data needed.", "expected_data_len=%u", *out_len);
  }
  const DWORD code = EncodeCode(flags);
  if (code == 0) return D_INVALID_PARAM;
  VQ_RETURN_IF_ERROR(SendEncodeHdr(session, code, src, dst, CalculateSPBEncodeHashMode(flags), c3, c4, in_len, flags));
  const bool v3 = (flags & kFlagV3) != 0;
  // The protected body goes straight to its place behind the security
  // header, which comes last. The whole stream is read before the caller's
  // buffer is found too short, so a V3 body (longer than the padded
  // estimate) still leaves the session in step.
  const size_t cap = *out_len;
  size_t at = kHeaderLen;  // where the next reply goes
  uint64_t needed = kHeaderLen;
  for (DWORD done = 0; done < in_len;) {
    const DWORD n = std::min(kPartMax, in_len - done);
    VQ_RETURN_IF_ERROR(SendPart(session, in + done, n));
    const int replies = HasSPBEncodeExtraPart(v3, done, n, in_len) ? 2 : 1;
    for (int r = 0; r < replies; ++r) {
      size_t len = 0, got = 0;
      const int rv = RecvNotify(session, at <= cap ? out + at : nullptr, at <= cap ? cap - at : 0, &len, &got);
      if (rv == D_MORE_DATA) {
        at = cap + 1;  // nothing more is stored
      } else {
        VQ_RETURN_IF_ERROR(rv);
        at += got;
      }
      needed += len;
    }
    done += n;
  }
  std::vector<BYTE> header;
  DWORD id = 0;
  VQ_RETURN_IF_ERROR(RecvFinal(session, &header, &id));
  if (id != 0) return VQ_REFUSE(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", id);
  const uint64_t total = needed - kHeaderLen + header.size();
  if (total > cap || at > cap) {
    *out_len = static_cast<DWORD>(std::min<uint64_t>(std::max<uint64_t>(total, needed), 0xFFFFFFFFu));
    return VQ_REFUSE(session, D_MORE_DATA, "More data needed.", "expected_data_len=%u", *out_len);
  }
  // A security header of another length than the usual one moves the body.
  const size_t body_len = static_cast<size_t>(needed - kHeaderLen);
  if (header.size() != kHeaderLen && body_len != 0) memmove(out + header.size(), out + kHeaderLen, body_len);
  if (!header.empty()) memcpy(out, header.data(), header.size());
  *out_len = static_cast<DWORD>(total);
  return D_SUCCESS;
}

int Decode(HSESSIONCTX session, const char* src, const char* dst, const BYTE* in, DWORD in_len, BYTE accept_expired,
           BYTE auto_update, BYTE* out, DWORD* out_len, DWORD flags) {
  if (in_len < kHeaderLen) return VQ_REFUSE(session, D_INVALID_DATA_LENGTH, "Invalid data length.", nullptr);
  const DWORD expected = in_len - kHeaderLen;
  if (out == nullptr) {
    *out_len = expected;
    VQ_LOG_STEP(session, "More data needed.", "expected_len=%u", expected);
    return D_SUCCESS;
  }
  if (*out_len < expected) {
    *out_len = expected;
    return VQ_REFUSE(session, D_MORE_DATA, "More data needed.", "expected_len=%u", expected);
  }
  if ((flags & (kFlagUndoPadding | kFlagDecodeAlt)) == 0)
    return VQ_REFUSE(session, D_INVALID_FLAG, "Invalid Flags.", "flags=0x%08x", flags);
  const DWORD code = DecodeCode(flags);
  if (code == 0) return D_INVALID_PARAM;
  if (in == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid message.", nullptr);
  const DWORD header_len = (DWORD{in[0]} << 8) | in[1];
  VQ_RETURN_IF_ERROR(CheckHeaderLen(header_len));
  VQ_RETURN_IF_ERROR(SendDecodeHdr(session, code, src, dst, accept_expired, auto_update, in_len));
  wire::Request raw{wire::NoHeader{}};
  raw.Bytes(in, header_len);
  int rv = wire::SendOnly(session, raw);
  if (rv != D_SUCCESS) {
    wire::BreakStream(session, rv);
    return rv;
  }
  const DWORD cap = *out_len;
  DWORD got = 0;
  for (DWORD done = header_len; done < in_len;) {
    const DWORD n = std::min(kPartMax, in_len - done);
    VQ_RETURN_IF_ERROR(SendPart(session, in + done, n));
    size_t needed = 0, part = 0;
    rv = RecvNotify(session, out + got, cap - got, &needed, &part);
    if (rv == D_MORE_DATA) {
      // The HSM still waits for the rest of the message.
      wire::BreakStream(session, D_MORE_DATA);
      *out_len = got + static_cast<DWORD>(needed);
    }
    VQ_RETURN_IF_ERROR(rv);
    got += static_cast<DWORD>(part);
    done += n;
  }
  std::vector<BYTE> final_reply;
  DWORD id = 0;
  VQ_RETURN_IF_ERROR(RecvFinal(session, &final_reply, &id));
  if (id == VQ_HDR_NOTIFY_ID) VQ_RETURN_IF_ERROR(RecvFinal(session, &final_reply, &id));
  if (id != 0) return VQ_REFUSE(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", id);
  if ((flags & kFlagUndoPadding) != 0) got -= TrailingZeroPadding(out, got);
  *out_len = got;
  return D_SUCCESS;
}

}  // namespace vq::spb
