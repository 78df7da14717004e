// SPDX-License-Identifier: Apache-2.0
// key_record.cpp - the key record.
#include "key_record.h"

#include <openssl/crypto.h>

#include <cstring>

namespace velkor {

// Creates, copies and frees the fixed-size record that keeps a key id and password as terminated
// text, with memory from OpenSSL's allocator that FreeKeyRecord wipes and returns.
PRIV_KEY_VOR_APP_DATA* NewKeyRecord(const char* key_id, const char* password) {
  if (key_id == nullptr || password == nullptr) return nullptr;
  const size_t id_len = strnlen(key_id, sizeof(PRIV_KEY_VOR_APP_DATA::szKeyName));
  const size_t pwd_len = strnlen(password, sizeof(PRIV_KEY_VOR_APP_DATA::szUsrPwd));
  // Equality is refused too, since the last byte belongs to the terminator: szUsrPwd has 17 bytes,
  // so 16 characters fit and 17 do not.
  if (id_len >= sizeof(PRIV_KEY_VOR_APP_DATA::szKeyName) || pwd_len >= sizeof(PRIV_KEY_VOR_APP_DATA::szUsrPwd)) {
    return nullptr;
  }
  auto* record = static_cast<PRIV_KEY_VOR_APP_DATA*>(OPENSSL_zalloc(sizeof(PRIV_KEY_VOR_APP_DATA)));
  if (record == nullptr) return nullptr;
  // No terminator is copied; the zeroed allocation supplies it.
  memcpy(record->szKeyName, key_id, id_len);
  memcpy(record->szUsrPwd, password, pwd_len);
  return record;
}

PRIV_KEY_VOR_APP_DATA* CopyKeyRecord(const PRIV_KEY_VOR_APP_DATA* from) {
  if (from == nullptr) return nullptr;
  auto* record = static_cast<PRIV_KEY_VOR_APP_DATA*>(OPENSSL_malloc(sizeof(PRIV_KEY_VOR_APP_DATA)));
  if (record == nullptr) return nullptr;
  memcpy(record, from, sizeof(PRIV_KEY_VOR_APP_DATA));
  // Both texts end inside their fields whatever the source held.
  record->szKeyName[kMaxKeyNameLen] = '\0';
  record->szUsrPwd[sizeof(record->szUsrPwd) - 1] = '\0';
  return record;
}

void FreeKeyRecord(PRIV_KEY_VOR_APP_DATA* record) {
  OPENSSL_clear_free(record, sizeof(PRIV_KEY_VOR_APP_DATA));
}

}  // namespace velkor
