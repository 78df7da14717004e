// wire.h - the one request/reply path of the library: a request writer, one
// exchange that sends the request in a single write and hands the reply to
// a sink, and a bounds-checked reader over reply payloads.
//
// A typical sender:
//
//   vq::wire::Request req(VQ_REQ_GET_OBJ_INFO);
//   req.ObjId(key_id);                              // 33- or 50-byte field
//   KEY_INFO info{};
//   return vq::wire::Exchange(session, req, vq::wire::Exact{&info});
//
// Logging: transport failures are logged once where they happen (in the
// transport); senders do not log them again. The exported D* shell logs the
// exit code.
#ifndef VQ_TRANSPORT_WIRE_H
#define VQ_TRANSPORT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "velkor.h"
#include "vq_aap.h"
#include "vq_secure.h"

// Return-if-error for plain int result codes.
#define VQ_RETURN_IF_ERROR(expr)          \
  do {                                    \
    const int vq_rv_ = (expr);            \
    if (vq_rv_ != 0) return vq_rv_;       \
  } while (0)

namespace vq::wire {

// Largest request the writer builds (header included). Far above any record;
// streamed inputs go out in notification blocks of at most 32 KiB.
constexpr size_t kMaxRequestSize = 16u * 1024u * 1024u;

// Field widths of object ids: up to 32 characters in the short field, up to
// 49 in the long one, both always terminated.
constexpr size_t kShortIdField = VQ_OBJ_ID_FIELD;  // 33
constexpr size_t kLongIdField = VQ_OBJ_FQN_FIELD;  // 50

// Width of the object-id field an id of this many characters travels in:
// 33 for 1 to 32, 50 for 33 to 49, 0 when it cannot travel (empty, or 50
// characters and more: refused, never cut, as a cut id can name another
// object).
size_t ObjIdFieldWidth(size_t id_len);

// How a sender's key id is refused and laid out. The defaults are the
// general rule; a request whose callers were promised another code, log
// text or field form says so here, so every sender still writes its ids
// through the one put below.
struct IdRule {
  int empty_code = D_INVALID_KEY_ID;              // empty id
  int too_long_code = D_INVALID_KEY_ID;           // id that does not fit its field
  const char* text = "Invalid key name length.";  // logged with either refusal
  const char* empty_text = nullptr;               // null: text
  bool null_ok = false;                           // a null id gives an all-zero field
  bool empty_ok = false;                          // so does an empty one
  bool may_fill = false;                          // the id may fill the field without a terminator
  bool flag_long = false;                         // ObjId: the 50-byte form sets VQ_LEN_LONG_FORM_BIT
  bool always_long = false;                       // ObjId: the 50-byte form whatever the length
};

// The rule alone: D_SUCCESS when the id may travel in a field of
// field_size bytes, else the refusal (logged here, once).
int CheckId(const char* id, size_t field_size, const IdRule& rule = {});
// The rule and the copy, for an id field inside a packed record: the id,
// zero-filled to field_size; nothing is written when it is refused.
int PutId(void* field, size_t field_size, const char* id, const IdRule& rule = {});

// Builds one request: the 8-byte header {id, length} and the body. The
// header's length follows what is written. The first failure is remembered
// (later puts do nothing) and Exchange() returns it without sending.
// The bytes written are wiped when the request is destroyed: request bodies
// carry passwords and key material.
struct NoHeader {};

class Request {
 public:
  explicit Request(DWORD request_id);
  // A message without a header: the continuation of an exchange the peer
  // reads as raw bytes (the login response).
  explicit Request(NoHeader);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Request& U8(uint8_t v) { return Put(&v, 1); }
  Request& U16(uint16_t v);
  Request& U32(uint32_t v);
  Request& U64(uint64_t v);
  Request& Bytes(const void* data, size_t n);
  Request& Zeros(size_t n);
  // A packed record body (without header), as laid out in memory.
  template <class T>
  Request& Record(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>, "records are plain packed structs");
    return Bytes(&record, sizeof(T));
  }
  // The body of a packed request record whose first member is its
  // MSG_HEADER (the record's own header is not sent; this one is).
  template <class T>
  Request& BodyOf(const T& record) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= sizeof(MSG_HEADER), "a packed request record");
    return Bytes(reinterpret_cast<const BYTE*>(&record) + sizeof(MSG_HEADER), sizeof(T) - sizeof(MSG_HEADER));
  }
  // Fixed-width id field: 1 to field_size - 1 characters (field_size with
  // rule.may_fill), zero-filled. Null id: D_INVALID_PARAM; empty or too
  // long: the rule's codes, D_INVALID_KEY_ID by default (never cut).
  Request& IdField(const char* id, size_t field_size, const IdRule& rule = {});
  // Id field whose width follows the id's length (ObjIdFieldWidth), or the
  // long one with rule.always_long; rule.flag_long marks the long form in
  // the length word.
  Request& ObjId(const char* id, const IdRule& rule = {});
  // Fixed-width text (names, labels): at most field_size - 1 characters,
  // zero-filled; a longer text fails with too_long_code, never cut. A null
  // text gives an all-zero field when null_ok, D_INVALID_PARAM otherwise.
  Request& TextField(const char* text, size_t field_size, int too_long_code, bool null_ok = false);
  // Data after the record; still part of the same single write.
  Request& Trailing(const void* data, size_t n) { return Bytes(data, n); }
  // Bits or-ed into the header's length word on the wire (some requests
  // carry flags there).
  Request& LengthFlags(DWORD bits);
  // Records a failure found by the sender (e.g. a bad argument).
  Request& Fail(int code);
  // Room for n bytes written in place by the caller (nullptr after a failure).
  BYTE* Reserve(size_t n);

  int status() const { return status_; }
  DWORD id() const;
  // Whole message: header and body.
  const BYTE* data() const { return buf_; }
  size_t size() const { return size_; }
  size_t body_size() const { return has_header_ ? size_ - sizeof(MSG_HEADER) : size_; }

 private:
  static constexpr size_t kInline = 1024;
  Request& Put(const void* data, size_t n);
  BYTE* Grow(size_t n);
  void UpdateLength();

  BYTE* buf_;
  size_t size_ = 0;
  bool has_header_ = true;
  size_t capacity_ = kInline;
  DWORD length_flags_ = 0;
  int status_ = 0;
  BYTE inline_[kInline];
};

// ---------------------------------------------------------------- sinks

// The reply carries no payload that matters; any payload is drained.
struct CodeOnly {};
// The caller's buffer: a payload larger than *len (or no buffer) gives
// D_MORE_DATA with the needed length in *len; the payload is drained so the
// session stays in step.
struct CallerBuffer {
  void* buf;
  DWORD* len;
};
// A payload of exactly sizeof(T) bytes; any other size gives
// D_INVALID_RESPONSE (1006), the payload drained.
template <class T>
struct Exact {
  T* record;
};
template <class T>
Exact(T*) -> Exact<T>;
// A payload of exactly `size` bytes, else 1006.
struct ExactSize {
  void* buf;
  size_t size;
};
// The payload in a vector; memory grows with what arrives.
struct Grow {
  std::vector<BYTE>* out;
};
// The same with zeroing storage, for secrets.
struct GrowSecure {
  vq::SecureVector* out;
};

// What the reply header said, for senders that look at it.
struct ReplyHeader {
  DWORD id = 0;
  DWORD payload_len = 0;
};

// Receive flags of the exchange (VQ_RECV_ID0_NO_PAYLOAD: a reply with id 0
// carries no payload whatever its length says).
struct Options {
  DWORD recv_flags = 0;
  ReplyHeader* header = nullptr;
};

// Sends the whole request in one write (one TLS record), reads the reply
// header, turns an HSM error reply into its code (5000 and above) and an
// end-of-list reply into D_NO_MORE_OBJECT, then hands the payload to the
// sink. A session whose stream is no longer in step (a transport failure, an
// unread payload, an error after which the HSM closes the connection) fails
// at once with the code that broke it, before anything is sent.
int Exchange(HSESSIONCTX session, const Request& req, CodeOnly sink, Options opt = {});
int Exchange(HSESSIONCTX session, const Request& req, CallerBuffer sink, Options opt = {});
int Exchange(HSESSIONCTX session, const Request& req, ExactSize sink, Options opt = {});
int Exchange(HSESSIONCTX session, const Request& req, Grow sink, Options opt = {});
int Exchange(HSESSIONCTX session, const Request& req, GrowSecure sink, Options opt = {});
template <class T>
int Exchange(HSESSIONCTX session, const Request& req, Exact<T> sink, Options opt = {}) {
  static_assert(std::is_trivially_copyable_v<T>, "records are plain packed structs");
  return Exchange(session, req, ExactSize{sink.record, sizeof(T)}, opt);
}

// Sends the request only (no reply expected, or the reply is read by a
// streaming helper). Same gate and single write as Exchange.
int SendOnly(HSESSIONCTX session, const Request& req);

// 0 when the session may carry a request; else the code that broke its
// stream (or D_INVALID_CONTEXT for a null session).
int SessionGate(HSESSIONCTX session);

// ---------------------------------------------------------------- reader

// Bounds-checked cursor over a reply payload. A read past the end yields 0
// (nullptr for Bytes) and remembers D_INVALID_RESPONSE; later reads fail too.
class Reader {
 public:
  Reader(const void* data, size_t len) : p_(static_cast<const BYTE*>(data)), left_(data ? len : 0) {}
  template <class V>
  explicit Reader(const V& v) : Reader(v.data(), v.size()) {}

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  const BYTE* Bytes(size_t n);
  // Copies n bytes out; false (and the failure remembered) when short.
  bool CopyTo(void* dst, size_t n);
  template <class T>
  bool Record(T* out) {
    static_assert(std::is_trivially_copyable_v<T>, "records are plain packed structs");
    return CopyTo(out, sizeof(T));
  }
  void Skip(size_t n) { (void)Bytes(n); }

  size_t remaining() const { return left_; }
  int status() const { return status_; }
  // status(), and D_INVALID_RESPONSE when bytes are left over.
  int Finish() const;

 private:
  const BYTE* Take(size_t n);
  const BYTE* p_;
  size_t left_;
  int status_ = 0;
};

}  // namespace vq::wire

#endif  // VQ_TRANSPORT_WIRE_H
