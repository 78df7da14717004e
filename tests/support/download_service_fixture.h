// SPDX-License-Identifier: Apache-2.0
// download_service_fixture.h - starts tests/support/download_service.py, the
// fake download service, on 127.0.0.1 with a root folder of its own.
//
//   vq_test::DownloadService service;
//   ASSERT_TRUE(service.Start()) << service.error();
//   service.Put("latest/.version.json", R"({"version": "4.32.0.0", ...})");
//   service.url("/latest/.version.json");   // the test CA signs its certificate: service.ca_path()
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "python_service.h"

namespace vq_test {

class DownloadService {
 public:
  bool Start() {
    std::vector<std::string> ready;
    if (!process_.Start("download_service.py", {"--root", "{dir}/root", "--pki", "{dir}/pki"}, "vq-dl", &ready, 5))
      return false;
    addr_ = ready[1];
    port_ = std::stoi(ready[2]);
    silent_port_ = std::stoi(ready[3]);
    self_signed_port_ = std::stoi(ready[4]);
    return true;
  }
  void Stop() { process_.Stop(); }

  // A file under the served root (folders made as needed).
  void Put(const std::string& path, const std::string& content) const {
    const std::filesystem::path full = std::filesystem::path(root()) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  std::string Requests() const {
    std::ifstream in(dir() + "/requests.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root() const { return dir() + "/root"; }
  std::string dir() const { return process_.dir(); }
  std::string ca_path() const { return dir() + "/pki/ca.crt"; }
  std::string host() const { return addr_ + ":" + std::to_string(port_); }
  std::string silent_host() const { return addr_ + ":" + std::to_string(silent_port_); }
  std::string self_signed_host() const { return addr_ + ":" + std::to_string(self_signed_port_); }
  std::string url(const std::string& path) const { return "https://" + host() + path; }
  const std::string& error() const { return process_.error(); }

 private:
  PythonService process_;
  std::string addr_;
  int port_ = 0;
  int silent_port_ = 0;
  int self_signed_port_ = 0;
};

}  // namespace vq_test
