// SPDX-License-Identifier: Apache-2.0
// pix.h - the PIX relay: one HTTPS request to a PIX endpoint through the
// library's PIX client, authenticated with keys kept in an HSM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native_host.h"

namespace velkornh {

struct PixRequestParams {
  std::string ip;
  std::string operation;
  std::string key_id;
  std::string cert_id;
  std::string chain_id;
  std::string url;
  SecureStdString body;
  std::string user_id;
  vq::SecureString password;
  std::vector<std::string> header_values;
  uint32_t timeout_ms = 0;
  uint32_t flags = 0;
};

bool parse_pix_request(const Json& request, PixRequestParams& params, std::string& message);
Json run_pix_operation(const PixRequestParams& params);
int open_pix_session(const std::string& address, const std::string& user, const vq::SecureString& password,
                     HSESSIONCTX* session);
void close_pix_session(HSESSIONCTX* session);
bool is_valid_utf8(const uint8_t* bytes, size_t length);
std::string base64_encode(const uint8_t* bytes, size_t length);

Reply pix_error(std::string_view message);
Reply pix_rcode_error(int rcode);
Reply pix_exception_error(std::string_view message);
// Stands for a reply of run_pix_operation that the browser would refuse:
// "error", its "rcode" and "http_status", status 1.
Reply pix_too_large_error(const Json& reply);

}  // namespace velkornh
