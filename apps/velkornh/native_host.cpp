// SPDX-License-Identifier: Apache-2.0
// native_host.cpp - frames, the dispatch loop, the reply forms and the
// helpers shared by the commands.
#include "native_host.h"

#include "operation_timeouts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace velkornh {
namespace {

// Every message body is read here first; one buffer for the whole process.
uint8_t g_receive_buffer[kMaxMessageLen];

struct CommandName {
  const char* text;
  cmd_t cmd;
};

// Compared in this order; exact, case-sensitive matches.
constexpr CommandName kCommands[] = {
    {"getVersion", CMD_GET_VERSION},     {"getShadow", CMD_GET_SHADOW},
    {"getScInfo", CMD_GET_SC_INFO},      {"changePin", CMD_CHANGE_PIN},
    {"generateSvmk", CMD_GENERATE_SVMK}, {"setLabel", CMD_SET_LABEL},
    {"getLabel", CMD_GET_LABEL},         {"writeSvmk", CMD_WRITE_SVMK},
    {"eraseSmartCard", CMD_ERASE_SMARTCARD}, {"recoverSvmk", CMD_RECOVER_SVMK},
    {"pix", CMD_PIX},                    {"close", CMD_CLOSE},
};

Reply missing_field(const char* name) { return error_reply(std::string("Missing or invalid field: ") + name); }

Reply run_command(cmd_t cmd, const Json& request, bool& go_on) {
  switch (cmd) {
    case CMD_GET_VERSION:
      return get_version_info_all();
    case CMD_CLOSE:
      go_on = false;
      return serialize(Json{{"message", "closing"}, {"status", STATUS_CLOSING}});
    case CMD_GET_SHADOW: {
      const SecureStdString* pin = string_member(request, "pin");
      return pin ? get_shadow(*pin) : missing_field("pin");
    }
    case CMD_GET_SC_INFO:
      return get_sc_info();
    case CMD_CHANGE_PIN: {
      const SecureStdString* new_pin = string_member(request, "new_pin");
      if (!new_pin) return missing_field("new_pin");
      const SecureStdString* old_pin = string_member(request, "old_pin");
      if (!old_pin) return missing_field("old_pin");
      return change_pin(*old_pin, *new_pin);
    }
    case CMD_SET_LABEL: {
      const SecureStdString* label = string_member(request, "label");
      if (!label) return missing_field("label");
      const SecureStdString* pin = string_member(request, "pin");
      if (!pin) return missing_field("pin");
      return set_label(*pin, *label);
    }
    case CMD_GET_LABEL: {
      const SecureStdString* pin = string_member(request, "pin");
      return pin ? get_label(*pin) : missing_field("pin");
    }
    case CMD_GENERATE_SVMK:
      return generate_svmk(request);
    case CMD_WRITE_SVMK:
      return write_svmk(request);
    case CMD_ERASE_SMARTCARD:
      return erase_smart_card(request);
    case CMD_RECOVER_SVMK:
      return recover_svmk(request);
    case CMD_PIX:
      return handle_pix_request(request);
    case CMD_UNKNOWN:
      break;
  }
  return serialize(Json{{"error", "Unknown command"}, {"status", STATUS_UNKNOWN_COMMAND}});
}

}  // namespace

// ---- frames ----

size_t fread_all(FILE* stream, void* buffer, size_t length) {
  if (stream == nullptr || buffer == nullptr || length == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const size_t got = std::fread(out + done, 1, length - done, stream);
    if (got == 0) return 0;
    done += got;
  }
  return length;
}

bool fwrite_all(FILE* stream, const void* bytes, size_t length) {
  if (stream == nullptr || bytes == nullptr || length == 0) return false;
  const auto* in = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < length) {
    const size_t put = std::fwrite(in + done, 1, length - done, stream);
    if (put == 0) return false;
    done += put;
  }
  return std::fflush(stream) == 0;
}

ReceiveResult recv_msg(FILE* in, SecureStdString& message) {
  uint8_t len_bytes[4] = {};
  // The first byte alone tells an input that ends between two frames from
  // one that ends inside a frame.
  if (in == nullptr) return ReceiveResult::error;
  if (std::fread(len_bytes, 1, 1, in) != 1) return std::feof(in) ? ReceiveResult::eof : ReceiveResult::error;
  if (fread_all(in, len_bytes + 1, 3) != 3) return ReceiveResult::error;
  const uint32_t length = static_cast<uint32_t>(len_bytes[0]) | (static_cast<uint32_t>(len_bytes[1]) << 8) |
                          (static_cast<uint32_t>(len_bytes[2]) << 16) | (static_cast<uint32_t>(len_bytes[3]) << 24);
  if (length == 0 || length > kMaxMessageLen) return ReceiveResult::error;
  const size_t got = fread_all(in, g_receive_buffer, length);
  if (got != length) {
    vq::SecureZero(g_receive_buffer, length);
    return ReceiveResult::error;
  }
  message.assign(reinterpret_cast<const char*>(g_receive_buffer), length);
  vq::SecureZero(g_receive_buffer, length);
  return ReceiveResult::message;
}

bool send_msg(FILE* out, std::string_view reply) {
  const auto length = static_cast<uint32_t>(reply.size());
  const uint8_t len_bytes[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  if (!fwrite_all(out, len_bytes, sizeof(len_bytes))) return false;
  return fwrite_all(out, reply.data(), reply.size());
}

// ---- dispatch ----

cmd_t get_command(std::string_view text) {
  for (const CommandName& c : kCommands) {
    if (text == c.text) return c.cmd;
  }
  return CMD_UNKNOWN;
}

Reply handle_message(std::string_view message, bool& go_on) {
  go_on = true;
  Json request = Json::parse(message.begin(), message.end(), nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error_reply("Invalid JSON request");
  const SecureStdString* command = string_member(request, "command");
  if (command == nullptr) return error_reply("Missing or invalid field: command");
  Reply reply;
  try {
    reply = run_command(get_command(std::string_view(command->data(), command->size())), request, go_on);
  } catch (const std::exception& e) {
    reply = error_reply(e.what());
  } catch (...) {
    reply = error_reply("Unknown exception");
  }
  return bounded_reply(std::move(reply));
}

void send_error_message(FILE* out, std::string_view text) { (void)send_msg(out, error_reply(text)); }

bool dispatch(FILE* out, std::string_view message) {
  bool go_on = true;
  const Reply reply = handle_message(message, go_on);
  // A browser that has gone away is seen at the next read.
  (void)send_msg(out, reply);
  return go_on;
}

int serve(FILE* in, FILE* out) {
  for (;;) {
    SecureStdString message;
    switch (recv_msg(in, message)) {
      case ReceiveResult::eof:
        return 0;
      case ReceiveResult::error:
        send_error_message(out, "Error receiving message");
        return 1;
      case ReceiveResult::message:
        if (!dispatch(out, message)) return 0;
        break;
    }
  }
}

FILE* reserve_reply_stream() {
  // Replies leave through a private copy of standard output; descriptor 1
  // itself goes to standard error, so nothing written there by the library
  // (its "stdout" log) or anything else can fall between two frames.
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return nullptr;
  std::fflush(stdout);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
      if (null_fd >= 0) close(null_fd);
      close(fd);
      return nullptr;
    }
    close(null_fd);
  }
  FILE* out = fdopen(fd, "wb");
  if (out == nullptr) {
    close(fd);
    return nullptr;
  }
  // Unbuffered: no copy of a reply (a shadow, a recovered key) stays in the
  // stream's buffer once it has been sent.
  std::setvbuf(out, nullptr, _IONBF, 0);
  return out;
}

bool init() {
  // Linux streams have no text mode. Reading unbuffered keeps the host from
  // taking bytes of a frame it will never handle (the one after "close").
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // The browser waits for one reply per message: no wait on an HSM may be
  // without an end, from a session's opening on.
  bound_library_waits([](const char* name) { return std::getenv(name); },
                      [](const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); });
  return DInitialize(0) == 0;
}

void finish() { DFinalize(); }

Reply get_version_info_all() {
  return serialize(Json{{"status", STATUS_SUCCESS}, {"version", VELKORNH_VERSION}});
}

// ---- replies ----

Reply serialize(const Json& reply) {
  // Texts from a card are not always UTF-8; the bad bytes become U+FFFD.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply error_reply(std::string_view message) {
  return serialize(Json{{"error", SecureStdString(message)}, {"status", STATUS_ERROR}});
}

Reply rcode_reply(int rcode) { return serialize(Json{{"rcode", rcode}, {"status", STATUS_ERROR}}); }

Reply success_reply() { return serialize(Json{{"status", STATUS_SUCCESS}}); }

Reply bounded_reply(Reply reply) {
  // The browser drops a longer message and with it the host; the request
  // gets an answer it can read instead.
  if (reply.size() > kMaxReplyLen) return error_reply("Reply too large");
  return reply;
}

// ---- shared helpers ----

bool is_valid_pin(std::string_view pin, std::string* error) {
  // A plain scan: a pattern matcher may recurse once per character, and the
  // text comes from the browser at any length up to a whole frame.
  const auto printable = [](char c) { return c >= 0x20 && c <= 0x7E; };
  const char* message = nullptr;
  std::string length_message;
  if (pin.empty()) {
    message = "PIN cannot be empty";
  } else if (!std::all_of(pin.begin(), pin.end(), printable)) {
    message = "PIN must contain only printable ASCII characters";
  } else if (pin.size() != VQ_SC_PIN_LEN) {
    length_message = "PIN length must be exactly " + std::to_string(VQ_SC_PIN_LEN) + " characters";
    message = length_message.c_str();
  }
  if (message == nullptr) return true;
  if (error != nullptr) *error = message;
  return false;
}

size_t get_sc_m_of_n_shadow_material_len(int version) {
  switch (version) {
    case 1:
      return 24;
    case 2:
      return 56;
    default:
      return 0;
  }
}

size_t get_sc_m_of_n_shadow_len(int version) { return get_sc_m_of_n_shadow_material_len(version) + 3; }

bool is_valid_atr_length(int atr_size) { return atr_size >= 0 && atr_size <= 255; }

namespace {
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool is_hex_text(std::string_view text) {
  for (char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

bool hex_2_bin(const char* text, size_t length, uint8_t* out, size_t capacity) {
  if (text == nullptr || out == nullptr || length % 2 != 0 || capacity < length / 2) return false;
  if (!is_hex_text(std::string_view(text, length))) return false;
  for (size_t i = 0; i < length / 2; ++i) {
    out[i] = static_cast<uint8_t>((hex_digit_value(text[2 * i]) << 4) | hex_digit_value(text[2 * i + 1]));
  }
  return true;
}

const SecureStdString* string_member(const Json& request, const char* name) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const SecureStdString*>();
}

bool integer_member(const Json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    out = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return true;
  }
  return false;
}

}  // namespace velkornh
