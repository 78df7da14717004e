// SPDX-License-Identifier: Apache-2.0
// download_service_fixture.h - starts tests/support/download_service.py, the
// fake download service, on 127.0.0.1 with a root folder of its own.
//
//   vq_test::DownloadService service;
//   ASSERT_TRUE(service.Start()) << service.error();
//   service.Put("latest/.version.json", R"({"version": "4.32.0.0", ...})");
//   service.url("/latest/.version.json");   // the test CA signs its certificate: service.ca_path()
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq_test {

class DownloadService {
 public:
  DownloadService() = default;
  ~DownloadService() { Stop(); }
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  bool Start() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vq-dl-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp failed");
    dir_ = pattern;
    const char* source = std::getenv("VQ_SOURCE_DIR");
    if (source == nullptr) return Fail("VQ_SOURCE_DIR is not set");
    std::vector<std::string> args = {"/usr/bin/python3", "-B", std::string(source) + "/tests/support/download_service.py",
                                     "--root", root(), "--pki", dir_ + "/pki"};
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
    if (!(in >> word >> addr_ >> port_ >> silent_port_ >> self_signed_port_) || word != "READY")
      return Fail("service did not get ready (output: \"" + line + "\")");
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

  // A file under the served root (folders made as needed).
  void Put(const std::string& path, const std::string& content) const {
    const std::filesystem::path full = std::filesystem::path(root()) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  std::string Requests() const {
    std::ifstream in(dir_ + "/requests.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root() const { return dir_ + "/root"; }
  std::string dir() const { return dir_; }
  std::string ca_path() const { return dir_ + "/pki/ca.crt"; }
  std::string host() const { return addr_ + ":" + std::to_string(port_); }
  std::string silent_host() const { return addr_ + ":" + std::to_string(silent_port_); }
  std::string self_signed_host() const { return addr_ + ":" + std::to_string(self_signed_port_); }
  std::string url(const std::string& path) const { return "https://" + host() + path; }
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
  int silent_port_ = 0;
  int self_signed_port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace vq_test
