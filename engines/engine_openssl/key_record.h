// SPDX-License-Identifier: Apache-2.0
// key_record.h - what the engine keeps with every key it hands to OpenSSL:
// the HSM key id it was loaded by and the password that opened its session.
#ifndef VELKOR_KEY_RECORD_H
#define VELKOR_KEY_RECORD_H

#include <cstddef>

namespace velkor {

constexpr size_t kMaxKeyNameLen = 50;

struct PRIV_KEY_VOR_APP_DATA_tag {
  char szKeyName[kMaxKeyNameLen + 1];
  char szUsrPwd[17];
};
static_assert(sizeof(PRIV_KEY_VOR_APP_DATA_tag) == 68, "key record is 68 bytes");
using PRIV_KEY_VOR_APP_DATA = PRIV_KEY_VOR_APP_DATA_tag;

// A new record from OpenSSL's allocator; null when either text does not fit
// (a key id is never cut: a cut id names another object) or memory runs out.
PRIV_KEY_VOR_APP_DATA* NewKeyRecord(const char* key_id, const char* password);
PRIV_KEY_VOR_APP_DATA* CopyKeyRecord(const PRIV_KEY_VOR_APP_DATA* from);
// Wipes the password with the rest of the record, then frees it; null is ignored.
void FreeKeyRecord(PRIV_KEY_VOR_APP_DATA* record);

}  // namespace velkor

#endif  // VELKOR_KEY_RECORD_H
