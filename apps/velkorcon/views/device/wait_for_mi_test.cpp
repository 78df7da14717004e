// SPDX-License-Identifier: Apache-2.0
// The wait for a restarting device: the loop's arithmetic on a fake clock,
// and the dialog against the simulated device, in process on Xvfb.
#include "device/wait_for_mi.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "hsm_sim_fixture.h"
#include "mi_sim_device.h"
#include "device/mi_transport.h"
#include "device/mi_wait_loop.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

using Clock = std::chrono::steady_clock;

// A fake clock: each pulse takes the next scripted duration (0 once the
// script is used up), sleeps advance the clock, probes answer as scripted.
class FakeSteps final : public MiWaitSteps {
 public:
  int64_t NowMs() override { return now; }
  bool Pulse() override {
    ++pulses;
    now += pulse_ms.empty() ? 0 : pulse_ms.front();
    if (!pulse_ms.empty()) pulse_ms.erase(pulse_ms.begin());
    if (pulses == abort_at_pulse) aborted = true;
    return pulses != stop_at_pulse;
  }
  void SleepMs(int ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  bool Probe() override {
    probe_waits.push_back(MiConnectWaitMs());
    probe_times.push_back(now);
    const bool answer = probes.empty() ? false : probes.front();
    if (!probes.empty()) probes.erase(probes.begin());
    return answer;
  }
  bool Aborted() override { return aborted; }

  int64_t now = 0;
  int pulses = 0;
  int abort_at_pulse = -1;
  int stop_at_pulse = -1;
  bool aborted = false;
  std::vector<int64_t> pulse_ms;
  std::vector<int> sleeps;
  std::vector<bool> probes;
  std::vector<int> probe_waits;
  std::vector<int64_t> probe_times;
};

TEST(MiWaitLoop, PulseAndSleepArithmetic) {
  FakeSteps steps;
  steps.pulse_ms = {40, 10, 25, 0};
  steps.probes = {true};
  RunMiWaitLoop(steps);
  ASSERT_GE(steps.sleeps.size(), 4u);
  EXPECT_EQ(steps.sleeps[0], 40);  // a pulse of 40 ms is followed by 40 ms
  EXPECT_EQ(steps.sleeps[1], 15);  // one of 10 ms by 15 ms
  EXPECT_EQ(steps.sleeps[2], 25);
  EXPECT_EQ(steps.sleeps[3], 25);
  ASSERT_EQ(steps.probe_times.size(), 1u);
  EXPECT_GE(steps.probe_times[0], 1000);
  EXPECT_LT(steps.probe_times[0], 1100);  // a device that answers at once: about a second
  EXPECT_EQ(steps.probe_waits[0], 25);
  EXPECT_EQ(MiConnectWaitMs(), 1000);
  EXPECT_EQ(MiHandshakeWaitMs(), 1000);
}

TEST(MiWaitLoop, ProbesAboutOnceASecondUntilTheDeviceAnswers) {
  FakeSteps steps;
  steps.probes = {false, false, true};
  RunMiWaitLoop(steps);
  ASSERT_EQ(steps.probe_times.size(), 3u);
  EXPECT_EQ(steps.probe_times[0], 1000);
  EXPECT_EQ(steps.probe_times[1], 2000);
  EXPECT_EQ(steps.probe_times[2], 3000);
}

TEST(MiWaitLoop, AbortEndsTheLoopAtTheNextProbeWhateverItGives) {
  for (bool answer : {false, true}) {
    FakeSteps steps;
    steps.abort_at_pulse = 3;
    steps.probes = {answer};
    RunMiWaitLoop(steps);
    EXPECT_EQ(steps.probe_times.size(), 1u);
    EXPECT_EQ(steps.probe_times[0], 1000);
  }
  FakeSteps stopped;
  stopped.stop_at_pulse = 2;
  RunMiWaitLoop(stopped);
  EXPECT_EQ(stopped.pulses, 2);
  EXPECT_TRUE(stopped.probe_times.empty());
  EXPECT_EQ(MiConnectWaitMs(), 1000);
}

// How the wait ended, and a bound that ends a wait for a device that never
// answers: no probe starts past it.
TEST(MiWaitLoop, EndsSayHowAndABoundEndsAWaitForADeviceThatNeverAnswers) {
  struct Case {
    const char* name;
    std::vector<bool> probes;
    int abort_at_pulse;
    int stop_at_pulse;
    int64_t bound_ms;
    MiWaitEnd end;
    size_t probes_made;
  };
  const Case cases[] = {
      {"answers at the second probe", {false, true}, -1, -1, 0, MiWaitEnd::kAnswered, 2},
      {"answers within the bound", {false, false, true}, -1, -1, 5000, MiWaitEnd::kAnswered, 3},
      {"never answers, bound 5 s", {}, -1, -1, 5000, MiWaitEnd::kGaveUp, 5},
      {"Ctrl+F4 before the first probe", {true}, 3, -1, 5000, MiWaitEnd::kAborted, 1},
      {"Cancel (the pulse says stop)", {}, -1, 2, 5000, MiWaitEnd::kAborted, 0},
  };
  for (const Case& c : cases) {
    FakeSteps steps;
    steps.probes = c.probes;
    steps.abort_at_pulse = c.abort_at_pulse;
    steps.stop_at_pulse = c.stop_at_pulse;
    EXPECT_EQ(RunMiWaitLoop(steps, c.bound_ms), c.end) << c.name;
    EXPECT_EQ(steps.probe_times.size(), c.probes_made) << c.name;
    if (c.end == MiWaitEnd::kGaveUp) {
      EXPECT_GE(steps.now, c.bound_ms) << c.name;
      EXPECT_LT(steps.now, c.bound_ms + 1100) << c.name;
    }
    EXPECT_EQ(MiConnectWaitMs(), 1000) << c.name;
  }
}

TEST(WaitForMi, MessagesOfTheKinds) {
  const char* expected[] = {"Waiting for HSM to reset it's database...",
                            "Waiting for HSM to change it's mode...", "Waiting for HSM to reboot...",
                            "Waiting for HSM to apply all network settings...", ""};
  MIClient record;
  for (int kind = 0; kind <= 4; ++kind) {
    auto* dialog = new waitforMI(nullptr, record, "Waiting", kind);
    EXPECT_EQ(dialog->message(), wxString(expected[kind])) << kind;
    EXPECT_FALSE(dialog->aborted());
    dialog->Destroy();
  }
}

class WaitForMiDevice : public vq_test::ConsoleEnvTest {
 protected:
  // The toolkit is up already (the widget tests' main): the base's own
  // wxBase start is not wanted here.
  static void SetUpTestSuite() {
    vq_test::StartMiDevice(&sim_);
  }
  static void TearDownTestSuite() { vq_test::StopMiDevice(&sim_); }
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    ASSERT_TRUE(MiAddTrustedFingerprint(vq_test::MiDeviceFingerprint(*sim_)));
    record_.address = sim_->addr();
  }
  void TearDown() override {
    record_.Close();
    ConsoleEnvTest::TearDown();
  }
  static bool Mi(const std::string& fields) {
    nlohmann::json command = nlohmann::json::parse(fields);
    command["cmd"] = "mi";
    return vq_test::HsmSim::IsOk(sim_->Control(command.dump()));
  }

  static inline vq_test::HsmSim* sim_ = nullptr;
  MIClient record_;
};

// Takes a picture of the whole (virtual) screen a while after it starts,
// with Pillow, as the GUI driver does. A missing tool fails the test and its
// error stays on the output, so the log names it.
std::thread Screenshot(int after_ms, const std::string& path) {
  return std::thread([after_ms, path] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    const std::string cmd =
        "/usr/bin/python3 -c 'import os, sys; from PIL import ImageGrab; "
        "ImageGrab.grab(xdisplay=os.environ[\"DISPLAY\"]).save(sys.argv[1])' '" + path + "'";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "the screenshot with /usr/bin/python3 and Pillow (python3-pil) failed: " << cmd;
  });
}

TEST_F(WaitForMiDevice, RebootEndsOnlyOnceTheDeviceIsBack) {
  ASSERT_TRUE(Mi(R"({"op": "set", "restart_s": 3.0, "init_password": "pw-init"})"));
  ASSERT_TRUE(record_.Authenticate({vq::SecureString("pw-init")}));
  const char* bin = std::getenv("VQ_BINARY_DIR");
  const std::string shot = std::string(bin != nullptr ? bin : ".") + "/velkorcon_wait_for_mi.png";
  std::remove(shot.c_str());

  ASSERT_EQ(record_.Reboot(true), 0);
  const auto rebooted = Clock::now();
  record_.Close();
  auto* dialog = new waitforMI(nullptr, record_, "Rebooting HSM", 2);
  std::thread camera = Screenshot(1500, shot);
  dialog->WaitForHsm();
  const double waited = std::chrono::duration<double>(Clock::now() - rebooted).count();
  camera.join();
  EXPECT_NE(dialog->GetReturnCode(), wxID_CANCEL);
  EXPECT_FALSE(dialog->aborted());
  dialog->Destroy();
  // Down for 3 s (from 50 ms after the reply): the wait cannot end sooner.
  // How soon after that it ends is the loop's arithmetic, checked above on
  // a fake clock; here only a hang is caught, as a loaded machine may run
  // the loop arbitrarily late.
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 60.0);
  EXPECT_TRUE(MiProbeHost(sim_->addr()));
  EXPECT_EQ(MiConnectWaitMs(), 1000);
  EXPECT_EQ(MiHandshakeWaitMs(), 1000);
  EXPECT_EQ(std::system(("test -s '" + shot + "'").c_str()), 0) << shot;
}

TEST_F(WaitForMiDevice, CtrlF4GivesCancelEvenWhenTheNextProbeSucceeds) {
  auto* dialog = new waitforMI(nullptr, record_, "Rebooting HSM", 2);
  // A real key press through the X server, while the loop pulses. Only a
  // shown window of that title is this dialog: an earlier test's dialog of
  // the same title is hidden but still exists until the toolkit deletes it
  // at idle time, and focusing that one fails.
  std::thread keyboard([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int rc = std::system(
        "xdotool search --sync --onlyvisible --name '^Rebooting HSM$' windowfocus --sync key ctrl+F4"
        " >/dev/null 2>&1");
    EXPECT_EQ(rc, 0) << "xdotool";
  });
  const auto start = Clock::now();
  dialog->WaitForHsm();
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  keyboard.join();
  EXPECT_TRUE(dialog->aborted());
  EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
  EXPECT_FALSE(dialog->IsShown());
  // The loop still finishes its round: it ends at a probe, so not before
  // the first one (which probe it is is checked above on a fake clock).
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 60.0);
  EXPECT_TRUE(MiProbeHost(sim_->addr()));  // the device was there all along
  EXPECT_EQ(MiConnectWaitMs(), 1000);
  dialog->Destroy();
}

// While the device restarts the window under the box stays closable (the box
// holds no other window) and its controls are off; they come back at the end.
// Looked at on each of the wait's pulses, where the window's events run.
class WatchedWait final : public waitforMI {
 public:
  WatchedWait(wxWindow* parent, const MIClient& record, wxFrame* frame, wxWindow* control)
      : waitforMI(parent, record, "Rebooting HSM", 2), frame_(frame), control_(control) {}
  bool Pulse(const wxString& message, bool* skip) override {
    ++looks;
    if (!frame_->IsEnabled()) faults.push_back("the window held");
    if (control_->IsEnabled()) faults.push_back("a control on");
    return waitforMI::Pulse(message, skip);
  }
  int looks = 0;
  std::vector<std::string> faults;

 private:
  wxFrame* frame_;
  wxWindow* control_;
};

TEST_F(WaitForMiDevice, TheWindowStaysClosableWithItsControlsOff) {
  wxFrame frame(nullptr, wxID_ANY, "device", wxPoint(20, 20), wxSize(500, 400));
  auto* panel = new wxPanel(&frame);
  auto* button = new wxButton(panel, wxID_ANY, "Reboot");
  frame.Show();
  vq_test::Settle(30);
  auto* dialog = new WatchedWait(panel, record_, &frame, button);
  dialog->Show();
  dialog->WaitForHsm();
  dialog->Hide();
  EXPECT_GT(dialog->looks, 0) << "no pulse while the wait ran";
  EXPECT_TRUE(dialog->faults.empty()) << dialog->faults.front();
  dialog->Destroy();
  EXPECT_TRUE(button->IsEnabled());
  EXPECT_TRUE(frame.IsEnabled());
}

}  // namespace
}  // namespace velkorcon
