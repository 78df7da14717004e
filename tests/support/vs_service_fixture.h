// SPDX-License-Identifier: Apache-2.0
// Starts the simulated remote key service (tests/hsm_sim, module
// hsm_sim.vs_service): an HTTPS JSON server with a CA of its own, made at
// start, and keys whose public halves it writes next to the CA.
//
//   vq_test::VsService vs({.api_key = "k"});
//   ASSERT_TRUE(vs.Start()) << vs.error();
//   setenv("CURL_CA_BUNDLE", vs.ca_path().c_str(), 1);
//   vs.Script(R"({"status": 404, "body": "{}"})");   // the next request's reply
//   nlohmann::json records = nlohmann::json::parse(vs.Records())["records"];
#pragma once

#include <sys/types.h>

#include <string>

namespace vq_test {

struct VsServiceOptions {
  std::string addr{};       // empty: one handed out by LoopbackAddr()
  std::string api_key = "test-api-key";
  std::string cert_name{};  // non-empty: the certificate names this DNS name, not the address
};

class VsService {
 public:
  explicit VsService(VsServiceOptions options = {});
  ~VsService();
  VsService(const VsService&) = delete;
  VsService& operator=(const VsService&) = delete;

  bool Start();
  void Stop();

  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  std::string base_url() const { return "https://" + addr_ + ":" + std::to_string(port_); }
  std::string ca_path() const { return dir_ + "/ca.pem"; }
  std::string public_key_path(const std::string& key_id) const { return dir_ + "/" + key_id + ".pub.pem"; }
  const std::string& error() const { return error_; }

  std::string Control(const std::string& json_command);  // one answer line
  bool Script(const std::string& action_json);            // reply of the next request
  std::string Records();                                  // {"ok": true, "records": [...]}
  bool Clear();

 private:
  VsServiceOptions options_;
  std::string addr_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string dir_;
  std::string error_;
};

}  // namespace vq_test
