#include "keys/obj_id.h"

void SafeStrCopy(char* dst, const char* src, size_t len) {
  if (dst == nullptr || len == 0) return;
  memset(dst, 0, len);
  if (src == nullptr || src[0] == '\0') return;
  size_t n = strnlen(src, len - 1);
  memcpy(dst, src, n);
}

size_t ObjIdFieldLen(size_t id_len) {
  if (id_len == 0) return 0;
  if (id_len <= MAX_OBJ_ID_LEN) return VQ_OBJ_ID_FIELD;
  if (id_len <= MAX_OBJ_ID_FQN_LEN) return VQ_OBJ_FQN_FIELD;
  return 0;
}

int ObjIdRequest::Fill(DWORD code, const char* id) {
  rec = CORE_OBJ_FQN{};
  size_t field = ObjIdFieldLen(BoundedIdLen(id));
  if (field == 0) return 0;
  rec.header = MSG_HEADER(code, static_cast<DWORD>(field));
  SafeStrCopy(rec.cbObjId, id, field);
  return static_cast<int>(rec.header.GetSendSize());
}

int ObjIdRequest::FillLong(DWORD code, const char* id) {
  rec = CORE_OBJ_FQN{};
  if (ObjIdFieldLen(BoundedIdLen(id)) == 0) return 0;
  rec.header = MSG_HEADER(code, VQ_OBJ_FQN_FIELD);
  SafeStrCopy(rec.cbObjId, id, VQ_OBJ_FQN_FIELD);
  return static_cast<int>(rec.header.GetSendSize());
}
