// SPDX-License-Identifier: Apache-2.0
// mi_scripted_transport.h - an MiTransport for the management-interface
// client's unit tests: connections succeed or fail as told, every write is
// kept, and reads are answered from a queue of scripted replies and events.
#ifndef VQ_TESTS_SUPPORT_MI_SCRIPTED_TRANSPORT_H
#define VQ_TESTS_SUPPORT_MI_SCRIPTED_TRANSPORT_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/mi_transport.h"

namespace vq_test {

class ScriptedMiTransport final : public velkorcon::MiTransport {
 public:
  struct Step {
    std::string data;                                          // bytes of one read
    velkorcon::MiReadError error = velkorcon::MiReadError::kNone;
    bool silent = false;                                       // WaitReadable says no
  };

  ScriptedMiTransport() : before_(velkorcon::SetMiTransport(this)) {}
  ~ScriptedMiTransport() override { velkorcon::SetMiTransport(before_); }
  ScriptedMiTransport(const ScriptedMiTransport&) = delete;
  ScriptedMiTransport& operator=(const ScriptedMiTransport&) = delete;

  // A reply as the device sends it: prefix, status, blank, payload, CR LF.
  void Reply(const std::string& status, const std::string& payload = "") {
    steps.push_back({"PREFIX:" + status + " " + payload + "\r\n"});
  }
  void Raw(const std::string& bytes) { steps.push_back({bytes}); }
  void Fail(velkorcon::MiReadError error) { steps.push_back({"", error}); }
  void Silence(int waits) {
    for (int i = 0; i < waits; ++i) steps.push_back({"", velkorcon::MiReadError::kNone, true});
  }

  bool Ready() override { return ready; }
  bool Open(velkorcon::MIClient* record, int port, velkorcon::MiTrust trust) override {
    NoteWait();
    opens.push_back({record->host, port, trust});
    if (!accept_open) return false;
    record->sock = next_sock++;
    return true;
  }
  int Write(velkorcon::MIClient*, std::string_view data) override {
    NoteWait();
    writes.emplace_back(data);
    return write_result;
  }
  velkorcon::MiRead Read(velkorcon::MIClient*, size_t max) override {
    NoteWait();
    ++reads;
    velkorcon::MiRead read;
    while (!steps.empty() && steps.front().silent) steps.pop_front();
    if (steps.empty()) {
      read.error = velkorcon::MiReadError::kOther;
      return read;
    }
    Step step = steps.front();
    steps.pop_front();
    read.data = step.data.substr(0, max);
    read.error = step.error;
    return read;
  }
  bool WaitReadable(velkorcon::MIClient*, int timeout_ms) override {
    NoteWait();
    waited_ms += timeout_ms;
    if (!steps.empty() && steps.front().silent) {
      steps.pop_front();
      return false;
    }
    return !steps.empty();
  }
  bool Spent(velkorcon::MIClient*) override {
    const bool was = spent;
    spent = false;
    return was;
  }
  void Close(velkorcon::MIClient* record) override {
    ++closes;
    record->sock = -1;
  }

  struct OpenCall {
    std::string host;
    int port;
    velkorcon::MiTrust trust;
  };
  bool ready = true;
  bool accept_open = true;
  bool spent = false;  // the open connection looks ended once (then sound)
  int write_result = 1;
  int next_sock = 100;
  int reads = 0;
  int closes = 0;
  long waited_ms = 0;
  std::deque<Step> steps;
  std::vector<OpenCall> opens;
  std::vector<std::string> writes;
  // Set by a test that checks where the waits happen: each connect, write,
  // read or wait for data while it answers false is counted.
  std::function<bool()> inside_work;
  int waits_outside_work = 0;

 private:
  void NoteWait() {
    if (inside_work && !inside_work()) ++waits_outside_work;
  }

  velkorcon::MiTransport* before_;
};

}  // namespace vq_test

#endif
