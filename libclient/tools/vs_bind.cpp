// SPDX-License-Identifier: Apache-2.0
#include "tools/vs_bind.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "util/encoding.h"
#include "vq_number.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

constexpr size_t kPskDigits = 2 * VQ_VS_BIND_PSK_LEN;

// Wipes a fixed buffer when the scope ends.
template <size_t N>
struct WipedChars {
  char data[N] = {};
  ~WipedChars() { vq::SecureZero(data, N); }
};

}  // namespace

const char* GetDecodedVSBindString(const char* bind_string, char* buffer, size_t buffer_size) {
  std::memset(buffer, 0, buffer_size);
  if (std::strchr(bind_string, '|') != nullptr) {
    if (strnlen(bind_string, buffer_size) >= buffer_size - 1) return nullptr;
    return bind_string;
  }
  DWORD decoded_len = static_cast<DWORD>(buffer_size);
  const size_t text_len = std::strlen(bind_string);
  if (Base642Byte(bind_string, static_cast<DWORD>(text_len), reinterpret_cast<BYTE*>(buffer), &decoded_len) ==
      nullptr)
    return nullptr;
  // A full buffer has no terminator; the length test stays inside it.
  if (strnlen(buffer, buffer_size) >= buffer_size - 1) return nullptr;
  return buffer;
}

int VSBindString2BindInfo(const char* bind_string, VS_BIND_INFO* info) {
  if (bind_string == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Bind key string cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  WipedChars<kVsBindStringBuf> decoded;
  const char* text = GetDecodedVSBindString(bind_string, decoded.data, sizeof(decoded.data));
  if (text == nullptr) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Invalid bind key string.", nullptr);
    return D_BAD_DATA;
  }
  std::memset(info, 0, sizeof(*info));
  WipedChars<kPskDigits + 1> psk_hex;
  int consumed = 0;
  int fields = 0;
  // The version is the whole number before the first bar, in its byte: 257
  // read into the byte would come out as 1 and bind.
  const char* bar = std::strchr(text, '|');
  const char* rest = nullptr;
  if (bar != nullptr && vq::ParseNumberAs<BYTE>(std::string_view(text, static_cast<size_t>(bar - text)), 0, 0xFF,
                                                &info->bVersion)) {
    rest = bar + 1;
    fields = 1 + std::sscanf(rest, "%22[0-9 a-z A-Z]|%22[0-9 a-z A-Z]|%32[0-9 a-f A-F]|%255s%n", info->szHSM,
                             info->szAccount, psk_hex.data, info->szURL, &consumed);
  }
  // A URL longer than its field would be cut to another address: only
  // white space may follow what was read.
  const bool whole = fields >= 5 && rest[consumed + std::strspn(rest + consumed, " \t\r\n")] == '\0';
  if (!whole) {
    vq::SecureZero(info, sizeof(*info));
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Invalid bind key string.", "fields=%d", fields);
    return D_BAD_DATA;
  }
  // A short key is refused rather than padded with zeros: a padded key is
  // another key than the service holds.
  const size_t digits = std::strlen(psk_hex.data);
  if (digits != kPskDigits || !ConvertHexStrToByteVector(psk_hex.data, info->pbPSK)) {
    vq::SecureZero(info->pbPSK, sizeof(info->pbPSK));
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to convert PSK hex string to byte array.", "psk_digits=%zu",
                 digits);
    return D_BAD_DATA;
  }
  return D_SUCCESS;
}

bool IsValidBindInfoId(const char* id) {
  const size_t len = strnlen(id, VQ_VS_BIND_ID_FIELD);
  return len > 0 && len < VQ_VS_BIND_ID_FIELD;
}

int CheckVsBindInfoV1Struct(const VS_BIND_INFO* info) {
  if (info->bVersion != 1) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid version value.", "version=%u", info->bVersion);
    return D_INVALID_PARAM;
  }
  if (!IsValidBindInfoId(info->szHSM) || !IsValidBindInfoId(info->szAccount) ||
      strnlen(info->szURL, VQ_VS_BIND_URL_FIELD) >= VQ_VS_BIND_URL_FIELD) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid parameter length.", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

int Mod_Stat_Vs_Bind(HSESSIONCTX session, const VS_BIND_INFO* info) {
  VQ_LOG_ENTRY(session, "session_ptr=%p bind=%d", session, info != nullptr ? 1 : 0);
  vq::wire::Request req(VQ_REQ_VS_BIND);
  if (info != nullptr) {
    const int rv = CheckVsBindInfoV1Struct(info);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Invalid bind info values.", nullptr);
      return rv;
    }
    req.Record(*info);  // wiped with the request
  }
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int VSBindHSM(HSESSIONCTX session, const char* bind_string) {
  VS_BIND_INFO info;
  int rv = VSBindString2BindInfo(bind_string, &info);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to convert bind string to bind info.", nullptr);
  } else {
    rv = Mod_Stat_Vs_Bind(session, &info);
  }
  vq::SecureZero(&info, sizeof(info));
  return rv;
}
