// wire.h - one request and its reply over a session (interim form: the
// subset of the shared request path that the key-transfer senders use).
#ifndef VQ_TRANSPORT_WIRE_H
#define VQ_TRANSPORT_WIRE_H

#include <cstring>

#include "transport/framing.h"
#include "vq_aap.h"
#include "vq_secure.h"

namespace vq::wire {

class Request {
 public:
  explicit Request(DWORD request_id) : buf_(sizeof(MSG_HEADER)) { memcpy(buf_.data(), &request_id, 4); }
  template <class T>
  Request& Record(const T& rec) {
    return Put(&rec, sizeof(T));
  }
  Request& Trailing(const void* p, size_t n) { return n ? Put(p, n) : *this; }
  Request& LengthFlags(DWORD flags) {
    flags_ |= flags;
    return *this;
  }
  int status() const { return 0; }
  const vq::SecureVector& Finish() {
    const DWORD len = static_cast<DWORD>(buf_.size() - sizeof(MSG_HEADER)) | flags_;
    memcpy(buf_.data() + 4, &len, 4);
    return buf_;
  }

 private:
  Request& Put(const void* p, size_t n) {
    const size_t at = buf_.size();
    buf_.resize(at + n);
    memcpy(buf_.data() + at, p, n);
    return *this;
  }
  vq::SecureVector buf_;
  DWORD flags_ = 0;
};

struct GrowSecure {
  vq::SecureVector* out;
};

inline int Exchange(HSESSIONCTX session, Request& req, GrowSecure sink) {
  const vq::SecureVector& bytes = req.Finish();
  int rv = SendData(session, bytes.data(), static_cast<int>(bytes.size()));
  if (rv < 0) return rv;
  sink.out->clear();
  return RecvDataInAlloc(session, *sink.out, 0);
}

}  // namespace vq::wire

#endif  // VQ_TRANSPORT_WIRE_H
