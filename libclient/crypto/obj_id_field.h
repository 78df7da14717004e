// obj_id_field.h - the key-name field of the requests that carry a name of
// up to 32 characters in 33 bytes and a longer one in 50 bytes, the long
// form marked by bit 31 of the length word (requests 5, 7, 26).
#ifndef VQ_CRYPTO_OBJ_ID_FIELD_H
#define VQ_CRYPTO_OBJ_ID_FIELD_H

#include <cstring>

#include "transport/wire.h"
#include "vq_aap.h"

// Puts the name in its field; a name that fits neither (empty, 50 characters
// or more, no terminator within 50 bytes) fails the request with refusal,
// never cut. always_long: the 50-byte form whatever the length.
inline vq::wire::Request& PutShortOrLongObjId(vq::wire::Request& req, const char* id, int refusal,
                                              bool always_long = false) {
  const size_t width = id ? vq::wire::ObjIdFieldWidth(strnlen(id, vq::wire::kLongIdField)) : 0;
  if (width == 0) return req.Fail(refusal);
  if (always_long || width == vq::wire::kLongIdField) {
    return req.IdField(id, vq::wire::kLongIdField).LengthFlags(VQ_LEN_LONG_FORM_BIT);
  }
  return req.IdField(id, width);
}

#endif  // VQ_CRYPTO_OBJ_ID_FIELD_H
