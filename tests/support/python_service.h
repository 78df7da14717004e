// SPDX-License-Identifier: Apache-2.0
// python_service.h - runs one of the test services written in Python
// (tests/support/<script>.py) with a folder of its own, and reads the words
// of the "READY ..." line it prints once it listens. Stopped (and its folder
// removed) when the object goes.
//
//   vq_test::PythonService service;
//   std::vector<std::string> ready;   // "READY", address, port, ...
//   ASSERT_TRUE(service.Start("cloud_service.py", {"--dir", "{dir}"}, "vq-cloud", &ready, 3)) << service.error();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_paths.h"

namespace vq_test {

class PythonService {
 public:
  PythonService() = default;
  ~PythonService() { Stop(); }
  PythonService(const PythonService&) = delete;
  PythonService& operator=(const PythonService&) = delete;

  // "{dir}" in an argument stands for the service's folder. `ready` gets the
  // words of the READY line (at least `min_words` of them).
  bool Start(const std::string& script, std::vector<std::string> args, const std::string& folder_prefix,
             std::vector<std::string>* ready, size_t min_words) {
    std::string pattern = (std::filesystem::temp_directory_path() / (folder_prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp failed");
    dir_ = pattern;
    const char* source = std::getenv("VQ_SOURCE_DIR");
    if (source == nullptr) return Fail("VQ_SOURCE_DIR is not set");
    for (auto& a : args) {
      for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, dir_);
    }
    args.insert(args.begin(), {"/usr/bin/python3", "-X", vq_test::PythonCacheOption(), std::string(source) + "/tests/support/" + script});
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
    // A service that dies ends its output at once; only a slow start on a
    // loaded machine waits this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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
    ready->clear();
    for (std::string word; in >> word;) ready->push_back(word);
    if (ready->size() < min_words || (*ready)[0] != "READY")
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

  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    Stop();
    return false;
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace vq_test
