// SPDX-License-Identifier: Apache-2.0
// A reader that opened a FIFO without O_NONBLOCK would wait for a writer for
// good. The watchdog waits for a row to finish; should that take longer than
// any read could, it keeps opening the FIFO for writing until the row ends,
// which lets every waiting reader go (one row may open the path more than
// once), and says so: the row fails instead of hanging the test run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      auto wait = std::chrono::milliseconds(20000);
      while (!done_cv_.wait_for(lock, wait, [this] { return done_; })) {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          released_ = true;
          ::close(fd);
        }
        wait = std::chrono::milliseconds(50);
      }
    });
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  ~FifoWatchdog() {
    if (thread_.joinable()) Finish();
  }

  // Whether a reader had to be let go.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    return released_;
  }

 private:
  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};
