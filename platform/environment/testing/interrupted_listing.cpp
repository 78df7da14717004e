// SPDX-License-Identifier: Apache-2.0
// The environment folders' listing cut short, as an interrupted or failed
// read of a network folder cuts it: this binary is linked with readdir
// wrapped (-Wl,--wrap=readdir), so a listing can fail part-way on purpose.
// Nothing may then be said in force, and no write goes through.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "environment/environment_d.h"
#include "environment/user_environment.h"

extern "C" struct dirent* __real_readdir(DIR* dir);

namespace {

// The errno the next listing fails with after the entries it let through
// (0: none fails).
std::atomic<int> g_fail_with{0};
std::atomic<int> g_let_through{0};

}  // namespace

extern "C" struct dirent* __wrap_readdir(DIR* dir) {
  if (g_fail_with.load() != 0) {
    if (g_let_through.load() > 0) {
      --g_let_through;
      return __real_readdir(dir);
    }
    errno = g_fail_with.load();
    return nullptr;
  }
  return __real_readdir(dir);
}

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InterruptedListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vq_listing_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/config/environment.d' '" + root_ + "/machine'").c_str()), 0);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", (root_ + "/machine").c_str(), 1);
    ASSERT_TRUE(vq::platform::SetUserEnvironmentValue("HSM_LOG_DIR", "/var/log/v"));
  }
  void TearDown() override {
    g_fail_with = 0;
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string root_;
};

// A listing that fails before its end, at its first entry or later, with
// each cause: it is said, and the write is refused with the file as it was;
// once the listing reads whole again, the write goes through.
TEST_F(InterruptedListingTest, AListingCutShortRefusesTheWrite) {
  const std::string file = vq::platform::UserEnvironmentFilePath();
  const std::string before = Read(file);
  for (const int cause : {EIO, EINTR, ENOENT}) {
    for (const int through : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "errno " << cause << " after " << through << " entries");
      g_let_through = through;
      g_fail_with = cause;
      int error = 0;
      vq::platform::EnvironmentFiles(&error);
      EXPECT_EQ(error, cause);
      g_let_through = through;
      errno = 0;
      EXPECT_FALSE(vq::platform::SetUserEnvironmentValue("HSM_LOG_DIR", "/var/log/w"));
      EXPECT_EQ(errno, cause);
      g_fail_with = 0;
      EXPECT_EQ(Read(file), before);
    }
  }
  int error = -1;
  vq::platform::EnvironmentFiles(&error);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(vq::platform::SetUserEnvironmentValue("HSM_LOG_DIR", "/var/log/w"));
  std::string value;
  ASSERT_TRUE(vq::platform::ReadEnvironmentValueInForce("HSM_LOG_DIR", &value));
  EXPECT_EQ(value, "/var/log/w");
}

}  // namespace
