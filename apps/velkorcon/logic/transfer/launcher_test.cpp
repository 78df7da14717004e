// SPDX-License-Identifier: Apache-2.0
#include "transfer/launcher.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class LauncherTest : public vq_test::ConsoleEnvTest {
 protected:
  // A launcher that writes its arguments, one a line, where the test reads them.
  std::string Recorder() {
    const std::string script = root_ + "/recorder";
    // The script writes to a second name and then renames it, so WaitLaunched can't read a
    // half-written file. The quoted "$@" keeps each argument whole, one to a line.
    vq_test::WriteWholeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + root_ +
                                        "/launched.tmp'\nmv '" + root_ + "/launched.tmp' '" + root_ +
                                        "/launched'\n");
    ::chmod(script.c_str(), 0700);
    return script;
  }
  std::string WaitLaunched() {
    // The launcher runs on its own after OpenWithLauncher returns, so its output is polled for:
    // 200 rounds of 25 ms, about 5 seconds, then an empty string.
    for (int i = 0; i < 200; ++i) {
      const std::string text = vq_test::ReadWholeFile(root_ + "/launched");
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::string();
  }
};

TEST_F(LauncherTest, DefaultIsXdgOpenAndTheSettingNamesAnother) {
  EXPECT_EQ(GetLauncherProgram(), "xdg-open");
  ASSERT_TRUE(WriteSetting("launcher", "/general", "/opt/browser"));
  EXPECT_EQ(GetLauncherProgram(), "/opt/browser");
}

TEST_F(LauncherTest, TargetIsOneArgumentWhateverItHolds) {
  ASSERT_TRUE(WriteSetting("launcher", "/general", Recorder()));
  // A shell would split this at the space and the semicolon and run both substitutions, the first
  // of which would create the file "pwned".
  const std::string target = "https://10.0.0.5/a b;$(touch " + root_ + "/pwned)`id`";
  ASSERT_TRUE(OpenWithLauncher(target));
  EXPECT_EQ(WaitLaunched(), target + "\n");
  struct stat st {};
  EXPECT_NE(::stat((root_ + "/pwned").c_str(), &st), 0);
}

TEST_F(LauncherTest, MissingProgramOrOptionLikeTargetStartsNothing) {
  ASSERT_TRUE(WriteSetting("launcher", "/general", root_ + "/no-such-program"));
  EXPECT_FALSE(OpenWithLauncher("https://10.0.0.5"));
  // With a launcher that works, only the target itself can be the reason for the two refusals
  // below.
  ASSERT_TRUE(WriteSetting("launcher", "/general", Recorder()));
  EXPECT_FALSE(OpenWithLauncher("--help"));
  EXPECT_FALSE(OpenWithLauncher(""));
}

}  // namespace
}  // namespace velkorcon
