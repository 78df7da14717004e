// SPDX-License-Identifier: Apache-2.0
// Test helpers for the library's start-up, configuration and log tests.
#ifndef VQ_LIBCLIENT_CORE_CORE_TEST_UTIL_H
#define VQ_LIBCLIENT_CORE_CORE_TEST_UTIL_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/lib_lifecycle.h"
#include "core/lib_log.h"
#include "velkor.h"

namespace vq_test {

// Every environment variable the library reads; cleared for a test and
// restored afterwards.
inline const std::vector<std::string>& LibraryEnvNames() {
  static const std::vector<std::string> names = {
      "HSM_LOG_PATH", "HSM_LOG_LEVEL", "HSM_LOG_FLUSH", "HSM_LOAD_BALANCE_LIST",
      "HSM_DISABLE_SESSION_CACHE", "HSM_MAX_SOCKET_RETRIES", "HSM_MAX_CONNECT_RETRIES",
      "HSM_SEND_TIMEOUT", "HSM_RECV_TIMEOUT", "HSM_ENABLE_NAGGLE", "HSM_BALANCE_SUSPEND_TIME",
      "HSM_PIX_POOL_MAX_HANDLES", "HSM_PIX_POOL_IDLE_TTL", "HSM_LB_FILE_REFRESH_INTERVAL",
      "HSM_DISABLE_LEGACY_OPERATIONS", "HSM_LOG_DEBUG", "HSM_LOG_DIR", "HSM_VS_ADDRESS",
      "HSM_VS_API_KEY", "HSM_VS_TIMEOUT", "HSM_LIB_LOGLEVEL", "HSM_CONNECT_TIMEOUT",
      "HSM_SESSION_CACHE_TIMEOUT", "HSM_DISABLE_TELL_ADDR", "MIRVAX_LOG_PATH",
      "MIRVAX_LOG_LEVEL", "MIRVAX_LOG_FLUSH", "MIRVAX_LOAD_BALANCE_LIST",
      "MIRVAX_DISABLE_SESSION_CACHE", "MIRVAX_MAX_SOCKET_RETRIES", "MIRVAX_MAX_CONNECT_RETRIES",
      "MIRVAX_SEND_TIMEOUT", "MIRVAX_RECV_TIMEOUT", "MIRVAX_ENABLE_NAGGLE",
      "MIRVAX_BALANCE_SUSPEND_TIME"};
  return names;
}

class ScopedLibraryEnv {
 public:
  ScopedLibraryEnv() {
    for (const auto& name : LibraryEnvNames()) {
      if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedLibraryEnv() {
    for (const auto& name : LibraryEnvNames()) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        ::setenv(name.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// Brings the library back to "stopped" whatever a test left behind, with
// the log switched off as at load time, so later tests in the same process
// do not write into a removed folder or look up sessions they faked.
// Tests that link the whole library pass DFinalize; a core test stops the
// core over its empty start-up list.
inline void StopLibrary(int (*finalize)() = nullptr) {
  static const LibStartList kNoStages{};
  while (g_initRefCount > 0) {
    if (finalize != nullptr) {
      finalize();
    } else {
      LibFinalize(kNoStages);
    }
  }
  LibLogger.Close();
  LibLogger.Init(&LibLogFileSink, Logger::kDisabled);
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/vq_core_test_XXXXXX";
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::string LibLogFileIn(const std::string& dir) {
  return dir + "/voraxlib_" + std::to_string(::getpid()) + ".log";
}

}  // namespace vq_test

#endif  // VQ_LIBCLIENT_CORE_CORE_TEST_UTIL_H
