// obj_id.h - object names in request records, and the reply buffer owner
// the key and object request senders share.
#ifndef VQ_KEYS_OBJ_ID_H
#define VQ_KEYS_OBJ_ID_H

#include <cstddef>
#include <cstring>

#include "velkor.h"
#include "vq_aap.h"
#include "vq_memory.h"

// Zero-fills dst (len bytes), then copies at most len - 1 characters of src
// (null or empty: an all-zero field). The field is always terminated.
void SafeStrCopy(char* dst, const char* src, size_t len);

// Width of the id field for an id of this many characters: 33 for 1 to 32,
// 50 for 33 to 49, 0 for an empty id or one of 50 characters or more (those
// are refused, never cut: a cut id can address another object).
size_t ObjIdFieldLen(size_t id_len);

// Length of a caller's id, bounded so that an unterminated buffer is never
// read far: anything above MAX_OBJ_ID_FQN_LEN + 1 is reported as that.
inline size_t BoundedIdLen(const char* id) { return strnlen(id, MAX_OBJ_ID_FQN_LEN + 1); }

// Request {code, field width} + the id in its field: the common record of
// the requests that name one object. Fill() answers the bytes to send, or 0
// for an id that does not fit (the caller then returns 1035).
struct ObjIdRequest {
  // The short form is the first 41 bytes of the long one.
  CORE_OBJ_FQN rec{};
  int Fill(DWORD code, const char* id);
  // Always the 50-byte field (requests 64 and 83).
  int FillLong(DWORD code, const char* id);
  const void* data() const { return &rec; }
};

// Owner of a whole reply (header and payload) from RecvData.
class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ~ReplyBuffer() { Free(data_); }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  char** out() { return &data_; }
  int* length() { return &length_; }
  const MSG_HEADER* header() const {
    return length_ >= static_cast<int>(sizeof(MSG_HEADER)) ? reinterpret_cast<const MSG_HEADER*>(data_)
                                                           : nullptr;
  }
  // Payload bytes actually held (never past the buffer).
  DWORD payload_len() const {
    return length_ > static_cast<int>(sizeof(MSG_HEADER)) ? static_cast<DWORD>(length_) - sizeof(MSG_HEADER)
                                                          : 0;
  }
  const BYTE* payload() const { return reinterpret_cast<const BYTE*>(data_) + sizeof(MSG_HEADER); }

 private:
  char* data_ = nullptr;
  int length_ = 0;
};

#endif  // VQ_KEYS_OBJ_ID_H
