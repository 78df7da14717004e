// SPDX-License-Identifier: Apache-2.0
// svmk_commands.cpp - the server master key as M-of-N shadows: split and
// rebuilt by the HSM the request names, over an anonymous TLS session opened
// for the one command; a shadow written onto the custodian's card.
#include <cstring>

#include "native_host.h"
#include "operation_timeouts.h"

namespace velkornh {
namespace {

// The validators below return this object on failure and a null Json on success, so callers test
// is_null() and can serialize the error as the reply unchanged.
Json error_json(const char* message) { return Json{{"error", message}, {"status", STATUS_ERROR}}; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The buffer holds 59 bytes as 118 digits plus the NUL. The secure string is built first and the
// stack copy wiped after it.
SecureStdString shadow_hex(const uint8_t* bytes, size_t count) {
  char text[119] = {};
  if (!bin_2_hex(bytes, count, text)) throw std::length_error("shadow does not fit its hexadecimal form");
  SecureStdString out(text);
  vq::SecureZero(text, sizeof(text));
  return out;
}

// Requires the member to be an integer number in [lo, hi]; false otherwise.
bool version_value(const Json& value, uint32_t& out) {
  // The value is read as 64 bits and compared before it is narrowed: 4294967297 cast first would
  // become 1 and pass. Only 1 and 2 are accepted, and out is left untouched on failure.
  int64_t v = 0;
  if (!integer_member(value, v) || v < 1 || v > 2) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Accepts a dotted name or IPv4 text, checked in one pass without resolving it. Letters, digits,
// inner hyphens and dots are the whole alphabet, so an IPv6 address with its colons is refused, as
// are a port suffix and a NUL.
Json validate_hsm_address(const Json& request) {
  const auto it = request.find("ip");
  if (it == request.end() || !it->is_string()) return error_json("Invalid HSM address");
  const SecureStdString& ip = it->get_ref<const SecureStdString&>();
  if (ip.empty()) return error_json("IP cannot be empty");
  if (ip.size() >= 254) return error_json("Invalid HSM address");
  // label_len counts the characters since the last dot. In "a..b" the second dot finds it at 0 and
  // the address is refused; prev catches a label ending in a hyphen, as in "a-.b".
  size_t label_len = 0;
  char prev = '\0';
  for (char c : ip) {
    if (c == '.') {
      if (label_len == 0 || prev == '-') return error_json("Invalid HSM address");
      label_len = 0;
    } else if (is_ascii_alnum(c) || (c == '-' && label_len > 0)) {
      // A label may have 63 characters; the 64th is refused as it is counted.
      if (++label_len == 64) return error_json("Invalid HSM address");
    } else {
      return error_json("Invalid HSM address");
    }
    prev = c;
  }
  // The loop checks the end of a label only when it meets a dot, so the last label needs its own
  // hyphen check.
  if (ip.back() == '-') return error_json("Invalid HSM address");
  if (ip.size() >= AUTH_ADDR_LEN) return error_json("HSM address exceeds native client limit");
  return nullptr;
}

// Both members must already be known to exist, since operator[] on a const Json does not handle a
// missing key. Passing means 2 <= m <= n <= 16, which is what lets the callers cast both to
// uint8_t without loss.
Json validate_m_n_params(const Json& request, bool recover) {
  int64_t m = 0, n = 0;
  if (!integer_member(request["m"], m) || !integer_member(request["n"], n)) {
    return error_json("Invalid values for m and n");
  }
  if (m < 2 || n < 2 || m > n || n > 16) {
    // Only the wording depends on recover: m = 1 with n = 3 gets the specific message there and
    // the general one when generating, while m = 3 with n = 2 gets the general one in both.
    if (recover && (m < 2 || n < 2)) return error_json("m and n must be greater than or equal to 2");
    return error_json("Invalid values for m and n");
  }
  return nullptr;
}

// Fills params step by step, so they are usable only when the result is null. Presence is checked
// first because the later steps index the request directly, and the version must be settled before
// the key, whose length depends on it.
Json validate_generate_params(const Json& request, GenerateSvmkParams& params) {
  for (const char* name : {"ip", "version", "m", "n"}) {
    if (!request.contains(name)) return error_json("Missing required fields: ip, version, m, or n");
  }
  Json error = validate_hsm_address(request);
  if (!error.is_null()) return error;
  error = validate_m_n_params(request, false);
  if (!error.is_null()) return error;
  const SecureStdString& ip = request["ip"].get_ref<const SecureStdString&>();
  params.ip.assign(ip.data(), ip.size());
  params.m = static_cast<uint8_t>(request["m"].get<int64_t>());
  params.n = static_cast<uint8_t>(request["n"].get<int64_t>());
  if (!version_value(request["version"], params.version)) return error_json("Invalid version");

  const auto key = request.find("pbKey");
  if (key != request.end() && !key->is_null() && !key->is_string()) {
    return error_json("pbKey must be a hexadecimal string or null");
  }
  // An absent, null or empty pbKey all mean that no key was supplied. The zero length is what
  // makes generate_svmk pass a null pointer to the library.
  if (key == request.end() || key->is_null() || key->get_ref<const SecureStdString&>().empty()) {
    params.pb_key_len = 0;
    return nullptr;
  }
  const SecureStdString& hex = key->get_ref<const SecureStdString&>();
  const size_t material = get_sc_m_of_n_shadow_material_len(static_cast<int>(params.version));
  // Two digits a byte, and the exact length for the version: a shorter key is refused, not padded.
  if (hex.size() != 2 * material) return error_json("pbKey has invalid length for this version");
  if (!is_hex_text(std::string_view(hex.data(), hex.size()))) {
    return error_json("pbKey contains non-hexadecimal characters");
  }
  if (!hex_2_bin(hex.data(), hex.size(), params.pb_key, sizeof(params.pb_key))) return error_json("Invalid pbKey data");
  params.pb_key_len = material;
  return nullptr;
}

// Checks every shadow given, not just the m that will be used: with m = 2 and three shadows, a
// malformed third one still fails the request.
Json validate_recover_params(const Json& request, RecoverSvmkParams& params) {
  for (const char* name : {"ip", "m", "n", "shadows"}) {
    if (!request.contains(name)) return error_json("Missing required fields: ip, m, n, or shadows");
  }
  Json error = validate_hsm_address(request);
  if (!error.is_null()) return error;
  error = validate_m_n_params(request, true);
  if (!error.is_null()) return error;
  const SecureStdString& ip = request["ip"].get_ref<const SecureStdString&>();
  params.ip.assign(ip.data(), ip.size());
  params.m = static_cast<uint8_t>(request["m"].get<int64_t>());
  params.n = static_cast<uint8_t>(request["n"].get<int64_t>());

  const Json& shadows = request["shadows"];
  if (!shadows.is_array() || shadows.empty()) return error_json("shadows must be a non-empty array");
  if (shadows.size() < params.m) return error_json("Too few shadows provided");
  // Guards the fixed array in params, which the loop below fills by index.
  if (shadows.size() > kMaxShadows) return error_json("Too many shadows provided");
  params.shadow_count = shadows.size();
  vq::SecureZero(params.shadows, sizeof(params.shadows));

  // The first shadow sets the version for all, and with it the expected text length. The loop
  // starts at 0 again, because only the version of this element has been validated so far.
  const Json& first = shadows[0];
  if (!first.is_object() || !first.contains("version") || !first.contains("shadow")) {
    return error_json("Shadow must contain version and shadow data");
  }
  if (!version_value(first["version"], params.shadow_version)) return error_json("Invalid shadow version");
  const size_t hex_len = 2 * get_sc_m_of_n_shadow_len(static_cast<int>(params.shadow_version));
  for (size_t i = 0; i < shadows.size(); ++i) {
    const Json& element = shadows[i];
    if (!element.is_object() || !element.contains("version") || !element.contains("shadow")) {
      return error_json("Every shadow must contain version and shadow data");
    }
    int64_t version = 0;
    // The comparison is made in 64 bits, so a negative or oversized version cannot wrap round to a
    // match.
    if (!integer_member(element["version"], version) || version != params.shadow_version) {
      return error_json("All shadows must have the same version");
    }
    if (!element["shadow"].is_string()) return error_json("Invalid shadow data");
    const SecureStdString& hex = element["shadow"].get_ref<const SecureStdString&>();
    if (hex.size() != hex_len) return error_json("Invalid shadow string length");
    if (!is_hex_text(std::string_view(hex.data(), hex.size()))) {
      return error_json("Shadow contains non-hexadecimal characters");
    }
    if (!hex_2_bin(hex.data(), hex.size(), params.shadows[i].pbShadow, sizeof(params.shadows[i].pbShadow))) {
      return error_json("Invalid shadow data");
    }
    params.shadows[i].nVersion = static_cast<int32_t>(params.shadow_version);
  }
  return nullptr;
}

// Returns 0 with an open session the caller must close, or a nonzero code with nothing left to
// close. The -1 for a bad argument is given before the library is called.
int open_anonymous_session(const std::string& address, HSESSIONCTX* session) {
  // An embedded NUL would make the library see a shorter address than the one that was checked.
  if (session == nullptr || address.empty() || address.size() >= AUTH_ADDR_LEN ||
      address.find('\0') != std::string::npos) {
    return -1;
  }
  // Zeroed first, so the bytes after the copied address are NULs.
  AUTH_PWD auth{};
  auth.nPort = kHsmPort;
  std::memcpy(auth.szAddr, address.data(), address.size());
  *session = nullptr;
  int rc = DOpenSession(session, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&auth), sizeof(auth), kSessionFlags);
  if (rc != 0) return rc;
  HSESSIONCTX s = *session;
  // Reading and writing the timeouts is passed in as two callbacks bound to the new session. They
  // hold a copy of the handle, not the caller's pointer.
  rc = configure_operation_timeouts(
      [s](DWORD param, uint32_t& value) {
        DWORD len = sizeof(value);
        return DGetSessionParam(s, param, reinterpret_cast<BYTE*>(&value), &len, 0);
      },
      [s](DWORD param, uint32_t value) {
        return DSetSessionParam(s, param, reinterpret_cast<BYTE*>(&value), sizeof(value), 0);
      });
  // A session whose timeouts could not be set is not handed out; closing it here also sets the
  // caller's handle back to null.
  if (rc != 0) close_session(session);
  return rc;
}

// A null pointer or null handle is ignored, and the handle is cleared after closing, so a second
// call does nothing.
void close_session(HSESSIONCTX* session) {
  if (session != nullptr && *session != nullptr) {
    DCloseSession(session, 0);
    *session = nullptr;
  }
}

// Validates, opens a session, has the HSM make the shadows and closes the session before the reply
// is built. Nothing is sent to the HSM for a request that fails validation.
Reply generate_svmk(const Json& request) {
  GenerateSvmkParams params;
  const Json error = validate_generate_params(request, params);
  if (!error.is_null()) return serialize(error);

  HSESSIONCTX session = nullptr;
  int rc = open_anonymous_session(params.ip, &session);
  if (rc != 0) return rcode_reply(rc);
  VQ_SC_M_OF_N_SHADOW shadows[kMaxShadows] = {};
  rc = DGenerateSVMK(session, static_cast<int>(params.version), params.pb_key_len ? params.pb_key : nullptr,
                     params.m, params.n, shadows, 0);
  close_session(&session);
  Reply reply;
  if (rc != 0) {
    reply = rcode_reply(rc);
  } else {
    Json list = Json::array();
    const size_t len = get_sc_m_of_n_shadow_len(static_cast<int>(params.version));
    // The array has room for kMaxShadows, but only the first n entries go into the reply: for 2 of
    // 3, three are listed.
    for (size_t i = 0; i < params.n; ++i) {
      list.push_back(
          Json{{"shadow", shadow_hex(shadows[i].pbShadow, len)}, {"version", static_cast<int>(shadows[i].nVersion)}});
    }
    reply = serialize(Json{{"shadows", std::move(list)}, {"status", STATUS_SUCCESS}});
  }
  // Failure and success both come through here, so shadows left by a failed call are wiped too.
  // The reply already has its own text.
  vq::SecureZero(shadows, sizeof(shadows));
  return reply;
}

Reply write_svmk(const Json& request) {
  for (const char* name : {"pin", "shadow", "version"}) {
    if (!request.contains(name)) return error_reply("Missing required fields: pin, shadow, or version");
  }
  const Json& pin_json = request["pin"];
  const Json& shadow_json = request["shadow"];
  int64_t version = 0;
  // overwrite may be absent, null or a boolean. Text or a number is an error, not a silent false,
  // and without a true the write asks for no overwriting.
  const bool overwrite_ok = !request.contains("overwrite") || request["overwrite"].is_null() ||
                            request["overwrite"].is_boolean();
  if (!pin_json.is_string() || !shadow_json.is_string() || !integer_member(request["version"], version) ||
      !overwrite_ok) {
    return error_reply("Invalid writeSvmk field type");
  }
  const bool overwrite = request.contains("overwrite") && request["overwrite"].is_boolean() &&
                         request["overwrite"].get<bool>();
  const SecureStdString& pin = pin_json.get_ref<const SecureStdString&>();
  std::string error;
  if (!is_valid_pin(std::string_view(pin.data(), pin.size()), &error)) return error_reply(error);
  const SecureStdString& hex = shadow_json.get_ref<const SecureStdString&>();
  if (hex.empty()) return error_reply("Shadow cannot be empty");
  // Must precede the length check, which asks for the shadow length of this version.
  if (version != 1 && version != 2) return error_reply("Invalid version");
  if (hex.size() != 2 * get_sc_m_of_n_shadow_len(static_cast<int>(version)) ||
      !is_hex_text(std::string_view(hex.data(), hex.size()))) {
    return error_reply("Invalid shadow length or hexadecimal data");
  }
  VQ_SC_M_OF_N_SHADOW shadow{};
  if (!hex_2_bin(hex.data(), hex.size(), shadow.pbShadow, sizeof(shadow.pbShadow))) {
    return error_reply("Invalid shadow data");
  }
  shadow.nVersion = static_cast<int32_t>(version);
  const int rc = DSCWriteShadow(&shadow, pin.c_str(), overwrite ? TRUE : FALSE, 0);
  vq::SecureZero(&shadow, sizeof(shadow));
  return rc != 0 ? rcode_reply(rc) : success_reply();
}

// Rebuilds the key from shadows collected beforehand. The order of the list matters when more than
// m are given: with m = 2 and three shadows, the third is validated but not sent.
Reply recover_svmk(const Json& request) {
  RecoverSvmkParams params;
  const Json error = validate_recover_params(request, params);
  if (!error.is_null()) return serialize(error);

  HSESSIONCTX session = nullptr;
  int rc = open_anonymous_session(params.ip, &session);
  if (rc != 0) return rcode_reply(rc);
  uint8_t key[56] = {};
  // Exactly the first m shadows are used, whatever the number given.
  rc = DRecoverSVMK(session, params.shadows, params.m, key, 0);
  close_session(&session);
  Reply reply;
  if (rc != 0) {
    reply = rcode_reply(rc);
  } else {
    // The buffer has a fixed 56 bytes; the version shared by the shadows decides how many of them
    // are the key, so no unused tail is printed.
    const size_t len = get_sc_m_of_n_shadow_material_len(static_cast<int>(params.shadow_version));
    reply = serialize(Json{{"recoveredKey", shadow_hex(key, len)}, {"status", STATUS_SUCCESS}});
  }
  vq::SecureZero(key, sizeof(key));
  return reply;
}

}  // namespace velkornh
