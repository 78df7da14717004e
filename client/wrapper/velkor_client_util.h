// SPDX-License-Identifier: Apache-2.0
// Pieces VelkorClient's source files share: the early return, handle
// holders, the fixed-field text copy and the output-vector forms.
#pragma once

#include <cstring>
#include <vector>

#include "velkor.h"
#include "vq_system_helper.h"

// The first failing code of a step ends the method.
#define VQ_CLIENT_TRY(expr)               \
  do {                                    \
    const int vq_client_rv_ = (expr);     \
    if (vq_client_rv_ != D_SUCCESS) return vq_client_rv_; \
  } while (0)

namespace vq_client_detail {

constexpr int kInvalidParam = D_INVALID_PARAM;
constexpr int kTextPort = 4433;
constexpr DWORD kDhOutLen = 2048;
constexpr DWORD kBchainOutLen = 128;
constexpr DWORD kBchainHashBufLen = 32;
constexpr DWORD kObjIdLen = 50;

inline void CloseKey(HKEYCTX* key) { DDestroyKey(key, 0); }
using KeyHolder = VQUniquePtr<HKEYCTX, &CloseKey>;
inline void CloseHash(HHASHCTX* hash) { DDestroyHash(hash); }
using HashHolder = VQUniquePtr<HHASHCTX, &CloseHash>;

// Copies text into a fixed field the way the library reads it: a text of
// exactly the field's size stays unterminated. False (field untouched) when
// the text is longer: a cut user id could name another user.
inline bool PutText(char* field, size_t field_size, const char* text) {
  if (text == nullptr) return true;
  const size_t len = strnlen(text, field_size + 1);
  if (len > field_size) return false;
  std::memcpy(field, text, len);
  return true;
}

// Size query into a vector: a first call with a null buffer and the length
// preset, a second with the vector's room. `more_data_goes_on` lets a first
// answer of D_MORE_DATA count as the size.
template <typename Call>
int SizeQuery(std::vector<BYTE>& out, DWORD preset, bool more_data_goes_on, Call call) {
  DWORD len = preset;
  int rv = call(nullptr, &len);
  if (rv != D_SUCCESS && !(more_data_goes_on && rv == D_MORE_DATA)) return rv;
  out.resize(len);
  rv = call(out.data(), &len);
  if (rv != D_SUCCESS) {
    out.clear();
    return rv;
  }
  out.resize(len);
  return rv;
}

// One call into a vector of a fixed room, cut to the answered length.
template <typename Call>
int FixedBuffer(std::vector<BYTE>& out, DWORD room, Call call) {
  out.resize(room);
  DWORD len = room;
  const int rv = call(out.data(), &len);
  if (rv != D_SUCCESS) {
    out.clear();
    return rv;
  }
  out.resize(len);
  return rv;
}

}  // namespace vq_client_detail
