// SPDX-License-Identifier: Apache-2.0
#include "vs_service_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "hsm_sim_fixture.h"
#include "test_paths.h"

namespace vq_test {

namespace {

// execv does no PATH search, so the interpreter is named by its full path.
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kReadyTimeoutMs = 60000;  // key generation takes a moment

}  // namespace

VsService::VsService(VsServiceOptions options) : options_(std::move(options)) {}

VsService::~VsService() { Stop(); }

// Launches the service with its standard output on a pipe and returns true once its first line
// announces the address and port. A child already held makes a second call succeed at once. On
// failure error_ holds the cause.
bool VsService::Start() {
  if (pid_ > 0) return true;
  if (options_.addr.empty()) options_.addr = LoopbackAddr();
  std::string pattern = (std::filesystem::temp_directory_path() / "vq-vs-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = buf.data();
  // With port 0 the real port is known only from the READY line read below.
  std::vector<std::string> args = {kPython,   "-X",          vq_test::PythonCacheOption(),
                                   "-m",      "hsm_sim.vs_service",
                                   "--addr",  options_.addr, "--port",    "0",
                                   "--state", dir_,          "--api-key", options_.api_key,
                                   "--control", dir_ + "/control.sock"};
  if (!options_.cert_name.empty()) args.insert(args.end(), {"--cert-name", options_.cert_name});
  // These pointers refer into the strings of args, so args must not change from here until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string workdir = std::string(vq_test::SourceDir()) + "/tests/hsm_sim";
  int fds[2];
  // Close-on-exec shuts both pipe ends in the new program; the copy dup2 puts on standard output
  // lacks that flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe2 failed";
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The -m lookup of hsm_sim.vs_service starts from the working directory. _exit keeps the
    // forked copy from running the test program's exit handlers.
    if (chdir(workdir.c_str()) != 0) _exit(126);
    dup2(fds[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(kPython, argv.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file, and a child that died
  // early would cost the whole timeout.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return false;
  }
  pid_ = pid;
  stdout_fd_ = fds[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    // Recomputed each turn, so signals and partial output do not stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[256];
    ssize_t got = read(stdout_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(chunk, static_cast<size_t>(got));
  }
  std::istringstream in(line);
  std::string word;
  if (!(in >> word >> addr_ >> port_) || word != "READY" || port_ <= 0) {
    error_ = "service did not get ready (output: \"" + line + "\")";
    Stop();
    return false;
  }
  return true;
}

void VsService::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t done = 0;
    // waitpid gives 0 while the child still runs; after five seconds of that, SIGKILL follows and
    // a blocking wait reaps it.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters because the destructor
    // runs this.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Uses a new connection for each command. Failures come back as JSON with "ok": false, so Script
// and Clear read them as refusals.
std::string VsService::Control(const std::string& json_command) {
  const std::string path = dir_ + "/control.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return R"({"ok": false, "error": "socket failed"})";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating null, so a length equal to the array size is already
  // too long.
  if (path.size() >= sizeof sa.sun_path) {
    close(fd);
    return R"({"ok": false, "error": "control path too long"})";
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Limits each recv to ten seconds; a timeout ends the loop below as "no answer".
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return R"({"ok": false, "error": "cannot reach the control socket"})";
  }
  std::string line = json_command + "\n";
  // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would end the
  // test program.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return R"({"ok": false, "error": "control send failed"})";
  }
  std::string answer;
  char chunk[4096];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  auto end = answer.find('\n');
  if (end == std::string::npos) return R"({"ok": false, "error": "no answer"})";
  return answer.substr(0, end);
}

bool VsService::Script(const std::string& action_json) {
  // The action is pasted in unescaped, so it must be valid JSON itself. Success is a text match
  // including the space: "ok":true would count as failure.
  return Control(R"({"cmd": "script", "action": )" + action_json + "}").find(R"("ok": true)") != std::string::npos;
}

std::string VsService::Records() { return Control(R"({"cmd": "records"})"); }

bool VsService::Clear() { return Control(R"({"cmd": "clear"})").find(R"("ok": true)") != std::string::npos; }

}  // namespace vq_test
