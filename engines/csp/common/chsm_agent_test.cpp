// SPDX-License-Identifier: Apache-2.0
// The credential-agent exchange: the reply's grammar, and the socket rules
// (a fake agent answers from the test; one served by another user is
// refused before anything is sent).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/chsm.h"
#include "common/config_bag.h"

namespace {

TEST(AgentReply, Grammar) {
  struct Case {
    const char* reply;
    bool ok;
    const char* usr;
    const char* pwd;
    const char* otp;
  } cases[] = {
      {"OK tok alice s3cret 123456\n", true, "alice", "s3cret", "123456"},
      {"OK tok\nalice\ns3cret\n", true, "alice", "s3cret", ""},
      {"OK tok alice", false, "", "", ""},
      {"NO tok alice s3cret", false, "", "", ""},
      {"", false, "", "", ""},
      // A field longer than its width is refused, never cut.
      {"OK 123456789012345678901234567890123 alice pw", false, "", "", ""},
      {"OK tok alice pw 12345678901234567890123456789012345678901234567890123456789012345", false, "", "", ""},
  };
  for (const Case& c : cases) {
    char usr[129], pwd[129], otp[65];
    EXPECT_EQ(ParseAgentReply(c.reply, usr, sizeof(usr), pwd, sizeof(pwd), otp, sizeof(otp)), c.ok) << c.reply;
    EXPECT_STREQ(usr, c.usr) << c.reply;
    EXPECT_STREQ(pwd, c.pwd) << c.reply;
    EXPECT_STREQ(otp, c.otp) << c.reply;
  }
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-agent-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    std::ofstream(dir_ + "/csp.ini") << "[general]\nhost=127.0.0.1\nshow_dlg=1\n";
    bag_ = std::make_unique<CConfigBag>(kCurrentUser, dir_ + "/csp.ini");
    bag_->disable_autosave();
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  int Listen() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + AgentSocketName();
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }
  std::string dir_;
  std::unique_ptr<CConfigBag> bag_;
};

TEST_F(AgentTest, CredentialsComeFromTheAgent) {
  for (const std::string reply : {"OK t alice s3cret 778899", "OK t bob pw"}) {
    const int fd = Listen();
    ASSERT_EQ(::listen(fd, 1), 0);
    std::string request;
    std::thread agent([&] {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[256];
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      request.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      ::send(c, reply.data(), reply.size(), 0);
      ::close(c);
    });
    CHsm hsm(*bag_);
    EXPECT_EQ(hsm.SetupHSMAuthInfo(*bag_), 0) << reply;
    agent.join();
    ::close(fd);
    ::unlink((dir_ + "/" + AgentSocketName()).c_str());
    EXPECT_EQ(request, std::string("USR \\\\.\\pipe\\vq_cm_37B7C3045D8C_", 32) + '\0');
    EXPECT_EQ(request.size(), 33u);
    EXPECT_STREQ(hsm.info().usr, reply.find("alice") != std::string::npos ? "alice" : "bob");
    EXPECT_STREQ(hsm.info().otp, reply.find("778899") != std::string::npos ? "778899" : "");
  }
  // No agent at all, or a refusal: no credentials (the connection then
  // answers D_INVALID_STATE).
  CHsm hsm(*bag_);
  EXPECT_EQ(hsm.SetupHSMAuthInfo(*bag_), D_INVALID_STATE);
  EXPECT_EQ(hsm.Connect(*bag_, false), D_INVALID_STATE);
}

TEST_F(AgentTest, AnAgentOfAnotherUserIsNeverAsked) {
  const int fd = Listen();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Serve as somebody else: the peer credentials are taken at listen().
    if (::setgid(4242) != 0 || ::setuid(4242) != 0 || ::listen(fd, 1) != 0) ::_exit(2);
    ::write(pipe_fds[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::recv(c, buf, sizeof(buf), 0);
    ::_exit(n == 0 ? 0 : 1);  // 0: the client sent nothing before closing
  }
  // Only the child keeps the write end: a child that cannot become somebody
  // else ends the read instead of leaving it waiting.
  ::close(pipe_fds[1]);
  char ready = 0;
  ASSERT_EQ(::read(pipe_fds[0], &ready, 1), 1) << "serving as another user takes root";
  CHsm hsm(*bag_);
  EXPECT_EQ(hsm.SetupHSMAuthInfo(*bag_), D_INVALID_STATE);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tests run as root; status " << status;
  ::close(fd);
}

}  // namespace
