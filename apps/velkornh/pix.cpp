// SPDX-License-Identifier: Apache-2.0
#include "pix.h"

#include "operation_timeouts.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace velkornh {
namespace {

// Copies by length, so a NUL inside user_id survives the copy and open_pix_session can still find
// it and refuse.
std::string to_std(const SecureStdString& s) { return std::string(s.data(), s.size()); }

// Every text given to the library as a C string: a NUL inside would cut it.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads a required text. Absent or of another type, empty, and containing a NUL are told apart by
// the message; target is written only on success.
bool get_pix_string(const Json& request, const char* name, std::string& target, std::string& message) {
  const SecureStdString* value = string_member(request, name);
  if (value == nullptr) {
    message = std::string("Missing or invalid PIX field: ") + name;
    return false;
  }
  if (value->empty()) {
    message = std::string("PIX field cannot be empty: ") + name;
    return false;
  }
  if (has_nul(std::string_view(value->data(), value->size()))) {
    message = std::string("PIX field must not contain a NUL character: ") + name;
    return false;
  }
  target = to_std(*value);
  return true;
}

// Reads an optional number: an absent member means 0, while null, a string or 1.5 is an error.
// integer_member clamps huge values to INT64_MAX, so they fail the range test below instead of
// wrapping round to a small number. 4294967295 is the largest value accepted.
bool get_pix_dword(const Json& request, const char* name, uint32_t& target, std::string& message) {
  const auto it = request.find(name);
  if (it == request.end()) {
    target = 0;
    return true;
  }
  int64_t value = 0;
  if (!integer_member(*it, value)) {
    message = std::string("PIX field must be a non-negative integer: ") + name;
    return false;
  }
  if (value < 0 || value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    message = std::string("PIX ") + name + " is out of range";
    return false;
  }
  target = static_cast<uint32_t>(value);
  return true;
}

// Any other scheme would send the request in clear, without the HSM-held
// client certificate.
bool is_https_url(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  // sizeof counts the closing NUL, so the length compared is 8.
  constexpr size_t kLen = sizeof(kScheme) - 1;
  if (url.size() < kLen) return false;
  for (size_t i = 0; i < kLen; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// The chain stops at the first bad field, so message names the first one in this order. Fields
// read before it stay filled in p.
bool parse_pix_required_fields(const Json& request, PixRequestParams& p, std::string& message) {
  return get_pix_string(request, "ip", p.ip, message) && get_pix_string(request, "operation", p.operation, message) &&
         get_pix_string(request, "key_id", p.key_id, message) &&
         get_pix_string(request, "cert_id", p.cert_id, message) &&
         get_pix_string(request, "pix_cert_chain_id", p.chain_id, message) &&
         get_pix_string(request, "url", p.url, message);
}

bool check_pix_url(const PixRequestParams& p, std::string& message) {
  if (is_https_url(p.url)) return true;
  message = "PIX url must be an https:// URL";
  return false;
}

// Both members are optional, and an empty string counts as not given. Only the type is checked
// here; open_pix_session decides whether the two fit together and whether they are short enough.
bool parse_pix_credentials(const Json& request, PixRequestParams& p, std::string& message) {
  const auto user = request.find("user_id");
  if (user != request.end()) {
    if (!user->is_string()) {
      message = "PIX field must be a string: user_id";
      return false;
    }
    p.user_id = to_std(user->get_ref<const SecureStdString&>());
  }
  const auto password = request.find("password");
  if (password != request.end()) {
    if (!password->is_string()) {
      message = "PIX field must be a string: password";
      return false;
    }
    const SecureStdString& text = password->get_ref<const SecureStdString&>();
    // Goes from the parsed request into the secure string through a view, with no ordinary
    // std::string in between.
    p.password.assign(std::string_view(text.data(), text.size()));
  }
  return true;
}

// Settles the operation name, on which execute_pix_operation relies. post and put need a body,
// though "" is enough; get and delete accept one, but it is not passed on to the library.
bool parse_pix_body_and_operation(const Json& request, PixRequestParams& p, std::string& message) {
  const auto body = request.find("body");
  if (body != request.end() && !body->is_string()) {
    message = "PIX field must be a string: body";
    return false;
  }
  const std::string& op = p.operation;
  if (op != "post" && op != "put" && op != "get" && op != "delete") {
    message = "Invalid PIX operation: " + op;
    return false;
  }
  if ((op == "post" || op == "put") && body == request.end()) {
    message = "PIX field is required for this operation: body";
    return false;
  }
  if (body != request.end()) {
    const SecureStdString& text = body->get_ref<const SecureStdString&>();
    // The library takes the length as a DWORD; this bound keeps the later cast from cutting it.
    if (text.size() > std::numeric_limits<uint32_t>::max()) {
      message = "PIX body is too large";
      return false;
    }
    p.body = text;
  }
  return true;
}

bool parse_pix_headers(const Json& request, PixRequestParams& p, std::string& message) {
  const auto headers = request.find("headers");
  if (headers == request.end()) return true;
  if (!headers->is_array()) {
    message = "PIX field must be an array: headers";
    return false;
  }
  // The count is cast to a DWORD too, so it has the same bound as the body.
  if (headers->size() > std::numeric_limits<uint32_t>::max()) {
    message = "Too many PIX request headers";
    return false;
  }
  for (const Json& h : *headers) {
    if (!h.is_string() || h.get_ref<const SecureStdString&>().empty()) {
      message = "Each PIX header must be a non-empty string";
      return false;
    }
    // The search set below is given with its length, 3, because its last character is a NUL and a
    // plain C string would end before it.
    const SecureStdString& text = h.get_ref<const SecureStdString&>();
    // A NUL would cut the line short as well as a line break would split it.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != SecureStdString::npos) {
      // Only CR, LF and NUL lead here; a tab, for instance, passes.
      message = "Each PIX header must not contain control characters";
      return false;
    }
    p.header_values.push_back(to_std(text));
  }
  return true;
}

// Owns a block that the library allocated and that must go back through DFree. release clears the
// pointer, so a second call does nothing. Pass it by reference: a copy would free the same block
// twice.
struct LibraryBuffer {
  BYTE* data = nullptr;
  DWORD size = 0;
  ~LibraryBuffer() { release(); }
  void release() {
    if (data != nullptr) DFree(data);
    data = nullptr;
    size = 0;
  }
};

// Makes the one library call for the request. The pointers handed over belong to p and headers, so
// both must stay unchanged until it returns. The library fills the two response buffers, which the
// caller's LibraryBuffer objects release whatever the result code.
int execute_pix_operation(HSESSIONCTX session, const PixRequestParams& p, const std::vector<const char*>& headers,
                          LibraryBuffer& response_headers, LibraryBuffer& response_body) {
  const auto count = static_cast<DWORD>(headers.size());
  const char** list = headers.empty() ? nullptr : const_cast<const char**>(headers.data());
  const auto body_len = static_cast<DWORD>(p.body.size());
  // An empty body is passed as a null pointer with length 0, like an empty header list.
  BYTE* body = p.body.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(p.body.data()));
  // The HTTP client reads 0 (also "timeout_ms" absent) as no limit: a server
  // that takes the request and stays silent would hold the browser's reply
  // for ever.
  const DWORD timeout_ms = bounded_http_timeout_ms(p.timeout_ms);
  if (p.operation == "post") {
    return DPIXPost(session, p.key_id.c_str(), p.cert_id.c_str(), p.chain_id.c_str(), p.url.c_str(), count, list,
                    body_len, body, timeout_ms, &response_headers.size, &response_headers.data,
                    &response_body.size, &response_body.data, p.flags);
  }
  if (p.operation == "put") {
    return DPIXPut(session, p.key_id.c_str(), p.cert_id.c_str(), p.chain_id.c_str(), p.url.c_str(), count, list,
                   body_len, body, timeout_ms, &response_headers.size, &response_headers.data,
                   &response_body.size, &response_body.data, p.flags);
  }
  if (p.operation == "get") {
    return DPIXGet(session, p.key_id.c_str(), p.cert_id.c_str(), p.chain_id.c_str(), p.url.c_str(), count, list,
                   timeout_ms, &response_headers.size, &response_headers.data, &response_body.size,
                   &response_body.data, p.flags);
  }
  // Whatever is not post, put or get ends up here as a delete, so p must have passed
  // parse_pix_body_and_operation. A new operation needs its own branch above as well as an entry
  // there.
  return DPIXDelete(session, p.key_id.c_str(), p.cert_id.c_str(), p.chain_id.c_str(), p.url.c_str(), count, list,
                    timeout_ms, &response_headers.size, &response_headers.data, &response_body.size,
                    &response_body.data, p.flags);
}

// Closes the session on every way out of the scope, an exception included. When the opening failed
// and left the handle null, there is nothing to close.
struct SessionGuard {
  HSESSIONCTX session = nullptr;
  ~SessionGuard() { close_pix_session(&session); }
};

}  // namespace

// Checks run from left to right and stop at the first failure, which alone sets message.
// check_pix_url needs the url read by the first step. When the result is false, params may be
// partly filled and must not be used.
bool parse_pix_request(const Json& request, PixRequestParams& params, std::string& message) {
  return parse_pix_required_fields(request, params, message) && parse_pix_credentials(request, params, message) &&
         parse_pix_body_and_operation(request, params, message) && check_pix_url(params, message) &&
         parse_pix_headers(request, params, message) &&
         get_pix_dword(request, "timeout_ms", params.timeout_ms, message) &&
         get_pix_dword(request, "flags", params.flags, message);
}

// Opens an anonymous session when user and password are both empty, and a password session when
// both are given; just one of them is D_INVALID_PARAM, not a silent fall back to anonymous.
int open_pix_session(const std::string& address, const std::string& user, const vq::SecureString& password,
                     HSESSIONCTX* session) {
  AUTH_PWD auth{};
  auth.nPort = kHsmPort;
  // The structure starts zeroed and the copies bring no terminator, so each text must be shorter
  // than its field for a closing zero to remain. This is why the length tests use >= and not >.
  if (session == nullptr || address.size() >= AUTH_ADDR_LEN) return D_INVALID_PARAM;
  std::memcpy(auth.szAddr, address.data(), address.size());
  DWORD type = AUTH_TYPE_ANONYMOUS;
  if (!user.empty() || !password.empty()) {
    if (user.empty() || password.empty() || user.size() >= AUTH_USER_LEN || password.size() >= AUTH_PWD_LEN ||
        has_nul(user) || has_nul(password.view())) {
      return D_INVALID_PARAM;
    }
    std::memcpy(auth.szUserId, user.data(), user.size());
    std::memcpy(auth.szPassword, password.c_str(), password.size());
    type = AUTH_TYPE_USER_PWD;
  }
  const int rc = DOpenSession(session, type, reinterpret_cast<BYTE*>(&auth), sizeof(auth), kSessionFlags);
  // auth holds a copy of the password, so it is wiped whether or not the opening worked. The early
  // returns above come before that copy is made.
  vq::SecureZero(&auth, sizeof(auth));
  return rc;
}

void close_pix_session(HSESSIONCTX* session) {
  // Accepts a null pointer or a session already closed, so a repeated call is harmless.
  if (session != nullptr && *session != nullptr) {
    DCloseSession(session, 0);
    *session = nullptr;
  }
}

// Decides whether a response can go into JSON as it is. The lead byte gives the number of
// continuation bytes and the first bits of the code point, and each continuation byte adds six: C3
// A9 gives 3, then 3 * 64 + 0x29 = 0xE9. C0 and C1 are refused as leads because they could only
// start overlong forms. An empty text is valid.
bool is_valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead and its extra bytes must all fit: a sequence cut off at the end fails here, before
    // the loop could read past the buffer.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Turns three bytes into four characters, with missing bytes counted as zero and their characters
// replaced by '='. The single byte 0x4D gives v = 0x4D0000, so the indexes are 19 and 16 and the
// text is "TQ==".
std::string base64_encode(const uint8_t* bytes, size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < length ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? bytes[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Json run_pix_operation(const PixRequestParams& params) {
  std::vector<const char*> headers;
  headers.reserve(params.header_values.size());
  // The list borrows its pointers from params.header_values, which must outlive the library call.
  for (const std::string& h : params.header_values) headers.push_back(h.c_str());

  // Declared before the response buffers, so it is destroyed after them: the buffers are freed
  // while the session is still open.
  SessionGuard guard;
  const int open_rc = open_pix_session(params.ip, params.user_id, params.password, &guard.session);
  if (open_rc != 0) return Json{{"rcode", open_rc}, {"status", STATUS_ERROR}};

  LibraryBuffer response_headers, response_body;
  const int rc = execute_pix_operation(guard.session, params, headers, response_headers, response_body);
  Json reply{{"rcode", rc}, {"status", rc == 0 ? STATUS_SUCCESS : STATUS_ERROR}};
  uint32_t http_status = 0;
  DWORD len = sizeof(http_status);
  // Asked for even when the operation failed, since a server may have answered all the same. If
  // the query fails, the reply simply has no http_status.
  if (DGetSessionParam(guard.session, SP_SESSION_PIX_HTTP_RET, reinterpret_cast<BYTE*>(&http_status), &len, 0) == 0) {
    reply["http_status"] = http_status;
  }
  // A response part that the library left null becomes an empty text, so no string is built from a
  // null pointer.
  const BYTE* head = response_headers.data != nullptr ? response_headers.data : reinterpret_cast<const BYTE*>("");
  const size_t head_len = response_headers.data != nullptr ? response_headers.size : 0;
  const BYTE* body = response_body.data != nullptr ? response_body.data : reinterpret_cast<const BYTE*>("");
  const size_t body_len = response_body.data != nullptr ? response_body.size : 0;
  // Both parts take the same form: one bad byte in either sends both as Base64. status still
  // follows rc then, so the reply may carry an error text together with status 0.
  if (is_valid_utf8(head, head_len) && is_valid_utf8(body, body_len)) {
    reply["response_headers"] = SecureStdString(reinterpret_cast<const char*>(head), head_len);
    reply["response_body"] = SecureStdString(reinterpret_cast<const char*>(body), body_len);
  } else {
    // JSON text cannot carry these bytes; Base64 keeps every one of them.
    reply["error"] = "PIX response is not valid UTF-8";
    reply["response_headers_base64"] = base64_encode(head, head_len);
    reply["response_body_base64"] = base64_encode(body, body_len);
  }
  return reply;
}

Reply pix_error(std::string_view message) { return error_reply(message); }
Reply pix_rcode_error(int rcode) { return rcode_reply(rcode); }
Reply pix_exception_error(std::string_view message) { return error_reply(message); }

// Needs a reply from run_pix_operation, which sets rcode on every path; at would throw without it.
// status is the error value even when rcode is 0, so the caller learns from rcode and http_status
// how the exchange ended.
Reply pix_too_large_error(const Json& reply) {
  // The exchange happened (a payment may have gone through): the caller
  // keeps its outcome, only the response is lost.
  Json out{{"error", "PIX response too large"}, {"rcode", reply.at("rcode")}, {"status", STATUS_ERROR}};
  if (reply.contains("http_status")) out["http_status"] = reply.at("http_status");
  return serialize(out);
}

Reply handle_pix_request(const Json& request) {
  PixRequestParams params;
  std::string message;
  if (!parse_pix_request(request, params, message)) return pix_error(message);
  try {
    const Json reply = run_pix_operation(params);
    Reply text = serialize(reply);
    // Tested here because bounded_reply, which handle_message applies later, would put a general
    // error in place of the reply and lose rcode and http_status. The serialised text is what
    // counts: 900000 bytes of binary response grow to 1200000 in Base64 and exceed the limit.
    if (text.size() > kMaxReplyLen) return pix_too_large_error(reply);
    return text;
  } catch (const std::exception& e) {
    return pix_exception_error(e.what());
  } catch (...) {
    return pix_exception_error("Unknown exception");
  }
}

}  // namespace velkornh
