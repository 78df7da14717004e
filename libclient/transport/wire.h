// SPDX-License-Identifier: Apache-2.0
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
// Replies that come as a list, as a stream of raw bytes, or requests whose
// bytes follow in chunks or in notification blocks use the stream forms
// below (NextItem/RunListing, ReadHeader/ReadPayload/ReadRaw/ReadRawTo,
// Upload, NotifyStream); the framing layer under them is private to
// transport.
//
// Logging: transport failures are logged once where they happen (in the
// transport); senders do not log them again. The exported D* shell logs the
// exit code.
#ifndef VQ_TRANSPORT_WIRE_H
#define VQ_TRANSPORT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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
  // What a reply of another length answers: the caller may know it as a
  // malformed signature rather than a reply out of form.
  int wrong_size_code = D_INVALID_RESPONSE;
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
//
// A reply answers its request with the request's code or 0 as its id (or
// one of the special headers). Any other id (a notification, another
// request's reply) means the stream is out of step with the requests, and
// the session is broken for good: the exchange fails with D_ERROR_NOTIFY,
// or, for a sender that asks for the header and so judges the id itself,
// hands the reply on for the sender's own refusal. Bytes left after a reply
// was read (a reply sent twice, bytes behind it) break the session too, and
// the exchange fails with D_INVALID_RESPONSE.
struct Options {
  DWORD recv_flags = 0;
  ReplyHeader* header = nullptr;
  // The request's answer carries other ids by design, which the sender
  // reads itself (the login challenge's mode id, the log listener's
  // refusal): no id is foreign.
  bool any_id = false;
  // The HSM goes on sending after a successful reply (a stream that the
  // sender reads next, which may arrive in the same read as the reply):
  // bytes behind it are expected. After a failed exchange they are not, and
  // a sender whose stream is still owed marks the session (BreakStream).
  bool more_follows = false;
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
// A notification block {0xFFFFFFFC, n} followed by the caller's n bytes (at
// most 32768), sent from where they are: the streamed input of a request.
// Same gate as SendOnly.
int SendNotification(HSESSIONCTX session, const void* data, size_t n);

// 0 when the session may carry a request; else the code that broke its
// stream, D_NOT_IMPLEMENTED for a session of the remote key service (it has
// no HSM connection), or D_INVALID_CONTEXT for a null session.
int SessionGate(HSESSIONCTX session);

// ---------------------------------------------------------------- streams
//
// Some requests are answered by more than one reply, or by bytes that follow
// a header unframed, or are followed by bytes of their own. These forms keep
// the rules of Exchange: a session whose stream is out of step fails at once
// with the code that broke it, an announced length above the bound is
// refused (and breaks the session, as its bytes cannot be skipped), and a
// failure that leaves bytes unread or owed marks the session broken.

// Largest payload length a reply may announce. Bit 31 marks error replies,
// bit 30 chunks of a streamed reply, and 0x7FFFFFFF ends a list, so no
// meaningful length reaches 0x40000000.
constexpr DWORD kMaxPayloadLen = 0x3FFFFFFFu;

// A list: one request (sent with SendOnly or RunListing), then one reply per
// item until the HSM's end mark. Reads the next item's payload into *item:
// D_SUCCESS, D_NO_MORE_OBJECT at the end mark, an HSM error reply's code, or
// a transport failure. opt.recv_flags and opt.header as for Exchange.
int NextItem(HSESSIONCTX session, std::vector<BYTE>* item, Options opt = {});

// RunListing's hooks. header is the item reply's header.
struct ListingHooks {
  // Receive flags of every reply read (VQ_RECV_ID0_NO_PAYLOAD for streams
  // whose end reply has id 0).
  DWORD recv_flags = 0;
  // True when this reply ends the stream besides the end mark; it may keep
  // what the reply says. May be empty.
  std::function<bool(const ReplyHeader&)> is_end;
  // One item: 0 to read the next, any other code stops the listing with it.
  std::function<int(const ReplyHeader&, std::vector<BYTE>&)> on_item;
  // The closing call of the caller's callback. May be empty.
  std::function<void()> on_final;
};

// Sends req (nothing else happens when that fails, the callback is not
// called), then reads items until the end: success after on_final. A read
// failure calls on_final and returns its code. When on_item stops the
// listing, the replies still due are read and dropped first, so the session
// stays usable for the next request; on_final follows unless the stop code
// is D_CALLBACK_ERROR (the caller's callback refused, it gets no more calls).
int RunListing(HSESSIONCTX session, const Request& req, const ListingHooks& hooks);

// The header of a reply whose payload the caller reads itself (ReadPayload,
// ReadRaw, ReadRawTo): an HSM error reply gives its code, the end mark
// D_NO_MORE_OBJECT. The length is not checked here: the caller knows which
// replies carry a payload and checks it against kMaxPayloadLen.
int ReadHeader(HSESSIONCTX session, ReplyHeader* header);
// The payload of a header read with ReadHeader, into dest (n bytes), or read
// and dropped when dest is null. A length above kMaxPayloadLen is refused
// with D_INVALID_PACKAGE_SIZE and breaks the session.
int ReadPayload(HSESSIONCTX session, void* dest, DWORD n);

// Exactly n raw bytes of a stream (bytes that follow a header unframed).
int ReadRaw(HSESSIONCTX session, void* dest, size_t n);
// n raw bytes handed to sink in pieces of at most `step` bytes. A sink that
// fails stops the stream with its code; the rest stays unread, so the
// session is marked broken. *received (may be null) tells how many bytes
// were read.
using RawSink = std::function<int(const BYTE* data, size_t n)>;
int ReadRawTo(HSESSIONCTX session, uint64_t n, size_t step, const RawSink& sink, uint64_t* received = nullptr);

// Marks the session's stream as lost with `cause`: bytes were left unread
// or are owed to the peer. Later requests on it fail with cause.
void BreakStream(HSESSIONCTX session, int cause);

// An upload in chunks: raw bytes sent after a request that announced them.
// Each chunk goes out as it is given, at most max_chunk bytes at a time. The
// first failure is remembered and later chunks do nothing: a chunk over the
// limit is refused (D_INVALID_DATA_LENGTH), a send failure keeps the send's
// code. Either way the peer waits for bytes that will not come, so the
// session is marked broken.
class Upload {
 public:
  Upload(HSESSIONCTX session, size_t max_chunk);
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // One chunk of at most max_chunk bytes.
  Upload& Chunk(const void* data, size_t n);
  // Any number of bytes, cut into chunks of max_chunk.
  Upload& All(const void* data, size_t n);
  // A failure of the caller's source (a file that cannot be read).
  Upload& Fail(int code);
  // Reads the code-only reply that acknowledges what was sent. After a send
  // failure it is still read: the peer may have refused part-way, and its
  // reply says why. After any other failure that failure is returned.
  int Reply();

  int status() const { return status_; }
  uint64_t sent() const { return sent_; }
  bool send_failed() const { return send_failed_; }

 private:
  HSESSIONCTX session_;
  size_t max_chunk_;
  uint64_t sent_ = 0;
  int status_ = 0;
  bool send_failed_ = false;
};

// ------------------------------------------------------ notification streams
//
// A request whose input follows in notification blocks {0xFFFFFFFC, n} (n at
// most 32768), each answered by a notification reply (possibly in chunks,
// bit 30 set on all but the last), and that ends with one closing reply of
// id 0. Once the HSM has the request it waits for exactly the announced
// number of block bytes; a block it refuses is answered with an error reply
// and the HSM leaves the stream. The client cannot tell from such a reply
// whether its block was taken or is still to be read as a request, so:
//
// - a block's reply that does not fit where the caller wants it is read
//   whole and dropped (the Place's code, e.g. D_MORE_DATA): the stream goes
//   on, in step;
// - anything else that stops the stream before its closing reply (an error
//   reply, the end mark or another id where a block's reply is due, a reply
//   longer than the bound, a transport failure, a stream given up or ended
//   before the announced length) marks the session lost: later requests on
//   it fail at once, and the stream answers every later call with the code
//   that ended it, sending and reading nothing;
// - the closing reply is the HSM's verdict on the whole stream: an error
//   reply there leaves the session in step;
// - a block (or the raw bytes after the request) whose send fails because
//   the HSM refused the stream and closed the connection gives the HSM's
//   code, read from its error reply, not the send's (the session is lost
//   all the same).
// A stream destroyed while open counts as given up.
class NotifyStream {
 public:
  // Where the bytes of a reply go, called once per chunk with the chunk's
  // offset in the reply and its length (never 0): 0 and *dest set to keep
  // them there, 0 and *dest null to drop them, or a code to drop them and
  // the rest of the reply, which the reply then ends with.
  using Place = std::function<int(uint64_t at, size_t n, BYTE** dest)>;

  NotifyStream() = default;
  ~NotifyStream();
  NotifyStream(const NotifyStream&) = delete;
  NotifyStream& operator=(const NotifyStream&) = delete;

  // Sends req, then `raw` (a message without a header, may be null) in a
  // second write; `announced` block bytes are to follow. A failure of the
  // first send leaves nothing open (the transport has marked the session
  // when bytes may have left).
  int Open(HSESSIONCTX session, const Request& req, uint64_t announced, const Request* raw = nullptr);
  // One block and its reply. *reply_len: the reply's whole length, also
  // when the Place refused it. A block over 32768 bytes, or past the
  // announced length, is refused before anything goes out
  // (D_INVALID_DATA_LENGTH): the stream is as it was.
  int Block(const void* data, size_t n, const Place& place, uint64_t* reply_len);
  // One block whose reply is left for Finish to read and drop.
  int BlockNoReply(const void* data, size_t n);
  // A second reply to the last block (some blocks are answered twice).
  int ExtraReply(const Place& place, uint64_t* reply_len);
  // Reads the replies still due and the closing one, whose payload goes to
  // *payload. A stream short of its announced length cannot end: the HSM
  // still waits for bytes, so it is given up (D_INVALID_DATA_LENGTH).
  int Finish(vq::SecureVector* payload);
  // Gives the stream up with `code` (returned); the session is marked lost.
  int Abandon(int code);

  // 0, or the code that ended the stream before its end.
  int status() const { return status_; }
  bool is_open() const { return open_; }
  uint64_t sent() const { return sent_; }

 private:
  int SendBlock(const void* data, size_t n);
  // After a send that failed: the HSM's error reply when one is already
  // there (it refused the stream, then closed the connection, and the send
  // met the closed connection), else send_rv.
  int RefusalBefore(int send_rv);
  // One reply whose header is already read.
  int ReadChunks(ReplyHeader h, const Place& place, uint64_t* reply_len);
  int ReadReply(const Place& place, uint64_t* reply_len);
  int Lose(int code);

  HSESSIONCTX session_ = nullptr;
  uint64_t announced_ = 0;
  uint64_t sent_ = 0;
  int pending_ = 0;  // replies of blocks sent with BlockNoReply, still unread
  int status_ = 0;
  bool open_ = false;
};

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
