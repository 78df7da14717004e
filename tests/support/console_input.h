// SPDX-License-Identifier: Apache-2.0
// console_input.h - the text console's unit tests: typed answers fed to the
// console's reader through a pipe (so the reader also sees the end of
// input), and what a call printed on standard output and standard error.
//
//   vq_test::PipedInput in("17\n");
//   auto shown = vq_test::CaptureConsole([&] { r = GetIntAnswer(...); });
//   EXPECT_EQ(shown.err, "...");
#ifndef VQ_TESTS_SUPPORT_CONSOLE_INPUT_H
#define VQ_TESTS_SUPPORT_CONSOLE_INPUT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console_io.h"

namespace vq_test {

class PipedInput {
 public:
  explicit PipedInput(const std::string& text) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds_[1]);
    ResetConsoleInput();
    SetConsoleInputFd(fds_[0]);
  }
  ~PipedInput() {
    close(fds_[0]);
    SetConsoleInputFd(STDIN_FILENO);
    ResetConsoleInput();
  }
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;

 private:
  int fds_[2];
};

struct ConsoleOutput {
  std::string out;
  std::string err;
};

template <class F>
ConsoleOutput CaptureConsole(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  ConsoleOutput o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

}  // namespace vq_test

#endif
