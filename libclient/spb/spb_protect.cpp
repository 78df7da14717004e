// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_protect.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "fork_locks.h"
#include "core/lib_log.h"
#include "spb/spb_names.h"
#include "spb/plain_buffer.h"
#include "transport/wire.h"

namespace vq::spb {
namespace {

struct SpbCtx {
  HSESSIONCTX session = nullptr;
  // The session's side of the operation: whatever ends it early leaves the
  // session in step or marked lost, never waiting on a reply that will not
  // come.
  wire::NotifyStream stream;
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
vq::platform::ListedMutex g_ctx_lock("live SPB streams", vq::platform::fork_order::kLibSpbContexts);
std::unordered_set<SpbCtx*> g_live;

SpbCtx* Adopt(std::unique_ptr<SpbCtx> ctx) {
  std::lock_guard lock(g_ctx_lock);
  g_live.insert(ctx.get());
  return ctx.release();
}

SpbCtx* Lookup(void* handle, bool decode) {
  std::lock_guard lock(g_ctx_lock);
  auto* ctx = static_cast<SpbCtx*>(handle);
  if (ctx == nullptr || g_live.count(ctx) == 0 || ctx->decode != decode) return nullptr;
  return ctx;
}

// Takes a live context back from the caller's handle: it is released when
// the owner goes, whatever the End call returns.
std::unique_ptr<SpbCtx> Take(void** handle) {
  auto* ctx = static_cast<SpbCtx*>(*handle);
  {
    std::lock_guard lock(g_ctx_lock);
    g_live.erase(ctx);
  }
  *handle = nullptr;
  return std::unique_ptr<SpbCtx>(ctx);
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

// A part's reply into the caller's buffer of `cap` bytes: a reply that does
// not fit is read and dropped (D_MORE_DATA), so the stream stays in step.
wire::NotifyStream::Place IntoBuffer(BYTE* dest, size_t cap) {
  return [dest, cap](uint64_t at, size_t n, BYTE** where) {
    if (dest == nullptr || at + n > cap) return D_MORE_DATA;
    *where = dest + at;
    return D_SUCCESS;
  };
}

// A part's reply into a library buffer that grows with it (a decoded part
// of unknown length). The last part's bytes are overwritten by this one's;
// what they had beyond its length is wiped once this one is in, so each
// byte of plain text is wiped once: by the next part, or at the end.
wire::NotifyStream::Place IntoOutBuffer(OutBuffer* out) {
  return [out](uint64_t at, size_t n, BYTE** where) {
    // A part is at most 32768 bytes and its reply about as long: room for
    // that at once, so a part costs no growth.
    if (!out->Reserve(std::max<size_t>(at + n, kPartMax + 64))) {
      return VQ_REFUSE(nullptr, D_MEMORY_ALLOC, "Can't allocate memory.", "requested_size=%llu",
                       static_cast<unsigned long long>(at + n));
    }
    // Counted before it is read, so a failure half-way still wipes it.
    out->set_size(std::max<size_t>(out->size(), at + n));
    *where = out->data() + at;
    return D_SUCCESS;
  };
}

int TooSmall(HSESSIONCTX session, uint64_t needed, size_t cap) {
  return VQ_REFUSE(session, D_MORE_DATA, "Buffer too small.", "needed_len=%llu capacity=%zu",
                   static_cast<unsigned long long>(needed), cap);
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

int EncodeRequest(DWORD code, const char* src, const char* dst, BYTE hash_mode, BYTE c3, BYTE c4, DWORD msg_len,
                  DWORD flags, wire::Request* req) {
  std::vector<BYTE> body;
  VQ_RETURN_IF_ERROR(BuildEncodeRequest(code, src, dst, hash_mode, c3, c4, msg_len, flags, &body));
  req->Bytes(body.data(), body.size());
  return req->status();
}

int DecodeRequest(DWORD code, const char* src, const char* dst, BYTE accept_expired, BYTE auto_update, DWORD msg_len,
                  wire::Request* req) {
  std::vector<BYTE> body;
  VQ_RETURN_IF_ERROR(BuildDecodeRequest(code, src, dst, accept_expired, auto_update, msg_len, &body));
  req->Bytes(body.data(), body.size());
  return req->status();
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
  wire::Request req(code);
  VQ_RETURN_IF_ERROR(EncodeRequest(code, src, dst, CalculateSPBEncodeHashMode(flags), c3, c4, total_len, flags, &req));
  VQ_RETURN_IF_ERROR(ctx->stream.Open(session, req, total_len));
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
  const size_t cap = out != nullptr ? *out_len : 0;
  const bool extra = HasSPBEncodeExtraPart(ctx->v3, ctx->counter, in_len, ctx->total);
  uint64_t len = 0;
  int rv = ctx->stream.Block(in, in_len, IntoBuffer(out, cap), &len);
  if (rv != D_SUCCESS && rv != D_MORE_DATA) return rv;
  // The HSM has taken the part, whether or not its reply fitted.
  ctx->counter += in_len;
  uint64_t total = len;
  if (extra) {
    VQ_LOG_STEP(ctx->session, "SPB encode extra part.", nullptr);
    const bool fitted = rv == D_SUCCESS;
    uint64_t extra_len = 0;
    const int xrv = ctx->stream.ExtraReply(IntoBuffer(fitted ? out + len : nullptr, fitted ? cap - len : 0), &extra_len);
    if (xrv != D_SUCCESS && xrv != D_MORE_DATA) return xrv;
    total += extra_len;
    if (rv == D_SUCCESS) rv = xrv;
  }
  *out_len = static_cast<DWORD>(std::min<uint64_t>(total, 0xFFFFFFFFu));
  if (rv == D_MORE_DATA) return TooSmall(ctx->session, total, cap);
  VQ_LOG_STEP(ctx->session, nullptr, "data_out=%p data_out_len=%u", static_cast<void*>(out), *out_len);
  return D_SUCCESS;
}

int EncodeEnd(void** handle, BYTE* header, DWORD* header_len) {
  if (Lookup(*handle, false) == nullptr) return InvalidContext();
  const std::unique_ptr<SpbCtx> ctx = Take(handle);
  vq::SecureVector payload;
  VQ_RETURN_IF_ERROR(ctx->stream.Finish(&payload));
  if (payload.empty()) return D_SUCCESS;
  int rv = D_SUCCESS;
  if (header != nullptr && *header_len >= payload.size())
    memcpy(header, payload.data(), payload.size());
  else
    rv = VQ_REFUSE(ctx->session, D_MORE_DATA, "Buffer too small.", "spb_header_len=%zu", payload.size());
  *header_len = static_cast<DWORD>(payload.size());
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
  wire::Request req(code);
  VQ_RETURN_IF_ERROR(DecodeRequest(code, src, dst, accept_expired, auto_update, ctx->total, &req));
  // The HSM waits for the security header's bytes once it has the request.
  wire::Request raw{wire::NoHeader{}};
  raw.Bytes(header, header_len);
  VQ_RETURN_IF_ERROR(ctx->stream.Open(session, req, body_len, &raw));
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
  ctx->out.Wipe();
  if (in_len == 0) return D_SUCCESS;
  if (IsPartOnlyV3Tag(ctx->v3, ctx->counter, in_len, ctx->total)) {
    VQ_RETURN_IF_ERROR(ctx->stream.BlockNoReply(in, in_len));
  } else {
    uint64_t len = 0;
    VQ_RETURN_IF_ERROR(ctx->stream.Block(in, in_len, IntoOutBuffer(&ctx->out), &len));
    ctx->out.Truncate(static_cast<size_t>(len));
  }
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
  if (Lookup(*handle, true) == nullptr) return InvalidContext();
  const std::unique_ptr<SpbCtx> ctx = Take(handle);
  ctx->out.Wipe();
  vq::SecureVector payload;
  return ctx->stream.Finish(&payload);
}

// ---------------------------------------------------------------- single shot

int Encode(HSESSIONCTX session, const char* src, const char* dst, const BYTE* in, DWORD in_len, BYTE c3, BYTE c4,
           BYTE* out, DWORD* out_len, DWORD flags) {
  // A body is padded to the next multiple of 8; a V3 body is not, and is
  // followed by its 16-byte tag.
  const uint64_t protected_len =
      (flags & kFlagV3) != 0 ? uint64_t{in_len} + kV3TagLen : uint64_t{in_len} + (8 - in_len % 8);
  const uint64_t expected = protected_len + kHeaderLen;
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
  wire::Request req(code);
  VQ_RETURN_IF_ERROR(EncodeRequest(code, src, dst, CalculateSPBEncodeHashMode(flags), c3, c4, in_len, flags, &req));
  wire::NotifyStream stream;
  VQ_RETURN_IF_ERROR(stream.Open(session, req, in_len));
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
    const int replies = HasSPBEncodeExtraPart(v3, done, n, in_len) ? 2 : 1;
    for (int r = 0; r < replies; ++r) {
      const auto place = IntoBuffer(at <= cap ? out + at : nullptr, at <= cap ? cap - at : 0);
      uint64_t len = 0;
      const int rv = r == 0 ? stream.Block(in + done, n, place, &len) : stream.ExtraReply(place, &len);
      if (rv == D_MORE_DATA) {
        at = cap + 1;  // nothing more is stored
      } else {
        VQ_RETURN_IF_ERROR(rv);
        at += static_cast<size_t>(len);
      }
      needed += len;
    }
    done += n;
  }
  vq::SecureVector header;
  VQ_RETURN_IF_ERROR(stream.Finish(&header));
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
  wire::Request req(code);
  VQ_RETURN_IF_ERROR(DecodeRequest(code, src, dst, accept_expired, auto_update, in_len, &req));
  wire::Request raw{wire::NoHeader{}};
  raw.Bytes(in, header_len);
  wire::NotifyStream stream;
  VQ_RETURN_IF_ERROR(stream.Open(session, req, in_len - header_len, &raw));
  const DWORD cap = *out_len;
  DWORD got = 0;
  for (DWORD done = header_len; done < in_len;) {
    const DWORD n = std::min(kPartMax, in_len - done);
    uint64_t part = 0;
    const int rv = stream.Block(in + done, n, IntoBuffer(out + got, cap - got), &part);
    if (rv == D_MORE_DATA) {
      // Longer than the message it opens: the HSM still waits for the rest.
      *out_len = static_cast<DWORD>(std::min<uint64_t>(got + part, 0xFFFFFFFFu));
      TooSmall(session, got + part, cap);
      return stream.Abandon(D_MORE_DATA);
    }
    VQ_RETURN_IF_ERROR(rv);
    got += static_cast<DWORD>(part);
    done += n;
  }
  vq::SecureVector final_reply;
  VQ_RETURN_IF_ERROR(stream.Finish(&final_reply));
  if ((flags & kFlagUndoPadding) != 0) got -= TrailingZeroPadding(out, got);
  *out_len = got;
  return D_SUCCESS;
}

}  // namespace vq::spb
