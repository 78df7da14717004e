// SPDX-License-Identifier: Apache-2.0
// cloud_service_fixture.h - starts tests/support/cloud_service.py, the fake
// cloud service, on 127.0.0.1 with a folder of its own.
//
//   vq_test::CloudService cloud;
//   ASSERT_TRUE(cloud.Start()) << cloud.error();
//   cloud.Script({{"POST /account/login", R"([{"status": 200, "body": {"status": 401, "detail": "login denied"}}])"}});
//   cloud.Requests();   // one JSON object per request: method, path, headers, body
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "python_service.h"

namespace vq_test {

class CloudService {
 public:
  bool Start() {
    std::vector<std::string> ready;
    if (!process_.Start("cloud_service.py", {"--dir", "{dir}"}, "vq-cloud", &ready, 3)) return false;
    addr_ = ready[1];
    port_ = std::stoi(ready[2]);
    return true;
  }
  void Stop() { process_.Stop(); }

  // Replies for the next requests of each "METHOD /path", in order.
  void Script(const nlohmann::json& script) const { Write("script.json", script.dump()); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir() + "/" + name, std::ios::binary) << content;
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir() + "/requests.log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void ClearRequests() const { std::filesystem::remove(dir() + "/requests.log"); }

  std::string ca_path() const { return dir() + "/pki/ca.crt"; }
  std::string dir() const { return process_.dir(); }
  std::string host() const { return addr_ + ":" + std::to_string(port_); }
  const std::string& error() const { return process_.error(); }

 private:
  PythonService process_;
  std::string addr_;
  int port_ = 0;
};

}  // namespace vq_test
