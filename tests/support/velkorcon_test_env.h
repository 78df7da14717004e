// SPDX-License-Identifier: Apache-2.0
// velkorcon_test_env.h - a private user and machine configuration folder
// for the console's logic tests, with the settings store opened over it.
#ifndef VQ_TESTS_SUPPORT_VELKORCON_TEST_ENV_H
#define VQ_TESTS_SUPPORT_VELKORCON_TEST_ENV_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stores/saved_credentials.h"
#include "stores/settings_store.h"

namespace vq_test {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ConsoleEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static wxInitializer init;  // wxBase once per process
  }

  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/vq_console_XXXXXX";
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    root_ = buffer.data();
    Save("XDG_CONFIG_HOME", root_ + "/config");
    Save("HSM_MACHINE_CONFIG_DIR", root_ + "/machine");
    // Reports and other files meant for the user's folders land in this
    // test's own home, never in the home other tests run beside.
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0700), 0);
    Save("HOME", root_ + "/home");
    Save("HSM_PWD_CIPHER_KEY", "");
    ::unsetenv("HSM_PWD_CIPHER_KEY");
    velkorcon::InitSettingsStore();
    velkorcon::SetSecretStoreErrorHandler([this](const std::string& text, const std::string& caption) {
      messages_.push_back(caption + ": " + text);
    });
    // Each test is an attempt of its own: a refusal it meets is said.
    velkorcon::BeginStoreAttempt();
  }

  void TearDown() override {
    velkorcon::SetSecretStoreErrorHandler(nullptr);
    velkorcon::CloseSettingsStore();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else ::unsetenv(it->name.c_str());
    }
    if (!root_.empty()) {
      const std::string cmd = "rm -rf '" + root_ + "'";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }

  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old != nullptr ? old : "", old != nullptr});
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string root_;
  std::vector<std::string> messages_;

 private:
  struct SavedVar {
    std::string name, value;
    bool had;
  };
  std::vector<SavedVar> saved_;
};

// The toolkit's log lines while it lives.
class LogLines : public wxLog {
 public:
  LogLines() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogLines() override { wxLog::SetActiveTarget(previous_); }
  std::vector<std::string> lines;

 protected:
  void DoLogRecord(wxLogLevel, const wxString& text, const wxLogRecordInfo&) override {
    lines.emplace_back(text.utf8_str());
  }

 private:
  wxLog* previous_;
};

}  // namespace vq_test

#endif  // VQ_TESTS_SUPPORT_VELKORCON_TEST_ENV_H
