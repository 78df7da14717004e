// SPDX-License-Identifier: Apache-2.0
// cloud_service_fixture.h - starts tests/support/cloud_service.py, the fake
// cloud service, on 127.0.0.1 with a folder of its own.
//
//   vq_test::CloudService cloud;
//   ASSERT_TRUE(cloud.Start()) << cloud.error();
//   cloud.Script({{"POST /account/login", R"([{"status": 200, "body": {"status": 401, "detail": "login denied"}}])"}});
//   cloud.Requests();   // one JSON object per request: method, path, headers, body
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace vq_test {

class CloudService {
 public:
  CloudService() = default;
  ~CloudService() { Stop(); }
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  bool Start() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vq-cloud-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp failed");
    dir_ = pattern;
    const char* source = std::getenv("VQ_SOURCE_DIR");
    if (source == nullptr) return Fail("VQ_SOURCE_DIR is not set");
    std::vector<std::string> args = {"/usr/bin/python3", "-B", std::string(source) + "/tests/support/cloud_service.py",
                                     "--dir", dir_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe2 failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return Fail("fork failed");
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      char chunk[256];
      const ssize_t got = read(fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      line.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    std::istringstream in(line);
    std::string word;
    if (!(in >> word >> addr_ >> port_) || word != "READY") return Fail("service did not get ready: " + line);
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // Replies for the next requests of each "METHOD /path", in order.
  void Script(const nlohmann::json& script) const { Write("script.json", script.dump()); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void ClearRequests() const { std::filesystem::remove(dir_ + "/requests.log"); }

  std::string ca_path() const { return dir_ + "/pki/ca.crt"; }
  std::string host() const { return addr_ + ":" + std::to_string(port_); }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    Stop();
    return false;
  }

  std::string dir_;
  std::string addr_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace vq_test
