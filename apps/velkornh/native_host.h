// SPDX-License-Identifier: Apache-2.0
// native_host.h - the browser native-messaging host: frames, dispatch, the
// shared helpers and the parameter records of its commands.
//
// A browser starts the host and sends requests over standard input, each a
// 32-bit little-endian length and that many bytes of UTF-8 JSON; every
// request gets exactly one reply in the same form on standard output. The
// host keeps nothing between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkor.h"
#include "vq_secure.h"

namespace velkornh {

// Request and reply objects. Every string of a parsed request (PINs, shadows,
// key material, passwords) and every serialised reply lives in blocks that are
// wiped when released, whatever path the request took.
using SecureStdString = std::basic_string<char, std::char_traits<char>, vq::ZeroingAllocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, SecureStdString, bool, std::int64_t, std::uint64_t, double,
                                  vq::ZeroingAllocator>;
using Reply = SecureStdString;

enum class ReceiveResult { message = 0, eof = 1, error = 2 };

enum status_t { STATUS_SUCCESS = 0, STATUS_ERROR = 1, STATUS_UNKNOWN_COMMAND = 2, STATUS_CLOSING = 3 };

enum cmd_t {
  CMD_UNKNOWN = -1,
  CMD_GET_VERSION = 1,
  CMD_CLOSE = 2,
  CMD_GET_SHADOW = 3,
  CMD_GET_SC_INFO = 4,
  CMD_CHANGE_PIN = 5,
  CMD_GENERATE_SVMK = 6,
  CMD_SET_LABEL = 7,
  CMD_GET_LABEL = 8,
  CMD_WRITE_SVMK = 9,
  CMD_ERASE_SMARTCARD = 10,
  CMD_RECOVER_SVMK = 11,
  CMD_PIX = 12,
};

inline constexpr uint32_t kMaxMessageLen = 1048576;
// The browser refuses a message from the host above 1 MiB.
inline constexpr size_t kMaxReplyLen = 1048576;
inline constexpr int kHsmPort = 4433;
inline constexpr DWORD kSessionFlags = ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS;
inline constexpr size_t kMaxShadows = 16;

// ---- frames ----
size_t fread_all(FILE* stream, void* buffer, size_t length);
bool fwrite_all(FILE* stream, const void* bytes, size_t length);
ReceiveResult recv_msg(FILE* in, SecureStdString& message);
bool send_msg(FILE* out, std::string_view reply);
// Sends {"error":<text>,"status":1}.
void send_error_message(FILE* out, std::string_view text);

// ---- dispatch ----
cmd_t get_command(std::string_view text);
// Builds the reply of one message; go_on is false after "close".
Reply handle_message(std::string_view message, bool& go_on);
// Handles one message and writes its reply; false only after "close".
bool dispatch(FILE* out, std::string_view message);
// The loop over frames; returns the process's exit code.
int serve(FILE* in, FILE* out);
// The stream the replies go to: standard output, taken before anything else
// runs; from then on whatever is written to standard output goes to
// standard error. Null when the descriptors cannot be arranged.
FILE* reserve_reply_stream();
bool init();
void finish();
Reply get_version_info_all();

// ---- replies ----
Reply serialize(const Json& reply);
Reply error_reply(std::string_view message);
Reply rcode_reply(int rcode);
Reply success_reply();
// The reply itself when the browser takes it (at most kMaxReplyLen bytes),
// else {"error":"Reply too large","status":1}.
Reply bounded_reply(Reply reply);

// ---- shared helpers ----
bool is_valid_pin(std::string_view pin, std::string* error = nullptr);
size_t get_sc_m_of_n_shadow_material_len(int version);
size_t get_sc_m_of_n_shadow_len(int version);
bool is_valid_atr_length(int atr_size);
bool is_hex_text(std::string_view text);
bool hex_2_bin(const char* text, size_t length, uint8_t* out, size_t capacity);

template <size_t N>
bool bin_2_hex(const uint8_t* bytes, size_t count, char (&out)[N]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes == nullptr || count > (N - 1) / 2) return false;
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
  return true;
}

template <size_t N>
std::string bounded_c_string(const char (&chars)[N]) {
  size_t len = 0;
  while (len < N && chars[len] != '\0') ++len;
  return std::string(chars, len);
}

// A member that is present and a string, or null.
const SecureStdString* string_member(const Json& request, const char* name);
// An integer JSON number (not one with a fraction or an exponent) as int64,
// values past its range clamped, so range checks refuse them.
bool integer_member(const Json& value, int64_t& out);

// ---- smart-card commands ----
Reply get_shadow(const SecureStdString& pin);
Reply get_sc_info();
Reply change_pin(const SecureStdString& old_pin, const SecureStdString& new_pin);
Reply set_label(const SecureStdString& pin, const SecureStdString& label);
Reply get_label(const SecureStdString& pin);
Reply erase_smart_card(const Json& request);

// ---- server master key commands ----
struct GenerateSvmkParams {
  std::string ip;
  uint32_t version = 0;
  uint8_t m = 0;
  uint8_t n = 0;
  uint8_t pb_key[56] = {};
  size_t pb_key_len = 0;
  ~GenerateSvmkParams() { vq::SecureZero(pb_key, sizeof(pb_key)); }
};

struct RecoverSvmkParams {
  std::string ip;
  uint8_t m = 0;
  uint8_t n = 0;
  VQ_SC_M_OF_N_SHADOW shadows[kMaxShadows] = {};
  size_t shadow_count = 0;
  uint32_t shadow_version = 0;
  ~RecoverSvmkParams() { vq::SecureZero(shadows, sizeof(shadows)); }
};

// Null when the check passes, else the complete error reply.
Json validate_hsm_address(const Json& request);
Json validate_m_n_params(const Json& request, bool recover);
Json validate_generate_params(const Json& request, GenerateSvmkParams& params);
Json validate_recover_params(const Json& request, RecoverSvmkParams& params);

int open_anonymous_session(const std::string& address, HSESSIONCTX* session);
void close_session(HSESSIONCTX* session);

Reply generate_svmk(const Json& request);
Reply write_svmk(const Json& request);
Reply recover_svmk(const Json& request);

// ---- PIX relay (pix.cpp) ----
Reply handle_pix_request(const Json& request);

}  // namespace velkornh
