// SPDX-License-Identifier: Apache-2.0
// The path to the HSM dies under an open session: the simulator sits in a
// network namespace of its own behind a veth pair, and either every packet
// to it vanishes (its address taken away: a switch, a VPN or a firewall
// dropping the connection without a word) or its end of the pair goes down
// (the far end's carrier lost). Our kernel then sends the unanswered request
// again and again, which is no sign of the HSM: a receive and a send alike
// end with -21 after their time-out, not after the kernel's retransmissions
// have backed off past it.
//
// Each row runs in a child process with a user and network namespace of its
// own (no privilege needed), the simulator in a grandchild with another
// network namespace; the commands are iproute2's and util-linux's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_within_bound.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "time_bounds.h"
#include "transport/framing.h"
#include "velkor.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace dead_path {

constexpr DWORD kTimeoutMs = 2000;
constexpr char kUser[] = "path_user";
constexpr char kPassword[] = "Path-Pass-0001";
constexpr char kOurAddr[] = "10.146.0.1";
constexpr char kHsmAddr[] = "10.146.0.2";

bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool ReadAll(int fd, std::string* out) {
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  return n == 0;
}

// The simulator's side: a network namespace of its own, configured by the
// parent, then the simulator until the parent closes `stop`.
[[noreturn]] void HsmSide(int ready, int go, int stop) {
  if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
  char c = 'r';
  if (::write(ready, &c, 1) != 1) ::_exit(2);
  if (::read(go, &c, 1) != 1) ::_exit(2);
  vq_test::HsmSim sim({.addr = kHsmAddr, .extra_args = {"--log-level", "WARNING"}});
  std::string line = "0\n";
  if (sim.Start() &&
      vq_test::HsmSim::IsOk(sim.Control(nlohmann::json{{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser},
                                                       {"password", kPassword}}
                                            .dump())))
    line = std::to_string(sim.port()) + "\n";
  if (::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
  ::close(ready);
  std::string rest;
  ReadAll(stop, &rest);
  sim.Stop();
  ::_exit(0);
}

// What the row saw, as text: "rv=<code> ms=<elapsed>", or "setup: ...".
// Stops the process `pid` from `stop_ms` to `cont_ms` after now: a stop and
// continue during the wait, which interrupts its socket call.
void StopDuringTheWait(pid_t pid, int stop_ms, int cont_ms) {
  const pid_t helper = ::fork();
  if (helper != 0) return;
  ::usleep(static_cast<useconds_t>(stop_ms) * 1000);
  ::kill(pid, SIGSTOP);
  ::usleep(static_cast<useconds_t>(cont_ms - stop_ms) * 1000);
  ::kill(pid, SIGCONT);
  ::_exit(0);
}

std::string DropThePath(DWORD open_flags, bool send, const std::string& cut, bool stopped) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "setup: unshare " + std::string(std::strerror(errno));
  WriteText("/proc/self/setgroups", "deny");
  if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "setup: id maps";
  if (!Run("ip link set lo up")) return "setup: lo";
  int ready[2], go[2], stop[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
    return "setup: pipes";
  const pid_t hsm = ::fork();
  if (hsm == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::close(stop[1]);
    HsmSide(ready[1], go[0], stop[0]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(stop[0]);
  char c = 0;
  if (hsm < 0 || ::read(ready[0], &c, 1) != 1) return "setup: simulator's namespace";
  const std::string in_hsm = "nsenter -t " + std::to_string(hsm) + " -n ";
  std::string result;
  if (!Run("ip link add va type veth peer name vb netns " + std::to_string(hsm)) ||
      !Run(std::string("ip addr add ") + kOurAddr + "/24 dev va") || !Run("ip link set va up") ||
      !Run(in_hsm + "ip link set lo up") || !Run(in_hsm + "ip addr add " + kHsmAddr + "/24 dev vb") ||
      !Run(in_hsm + "ip link set vb up")) {
    result = "setup: veth pair";
  }
  c = 'g';
  (void)!::write(go[1], &c, 1);
  std::string port_line;
  char ch;
  while (::read(ready[0], &ch, 1) == 1 && ch != '\n') port_line += ch;
  const int port = std::atoi(port_line.c_str());
  if (result.empty() && port <= 0) result = "setup: simulator did not start";
  if (result.empty()) {
    setenv("HSM_RECV_TIMEOUT", std::to_string(kTimeoutMs).c_str(), 1);
    setenv("HSM_SEND_TIMEOUT", std::to_string(kTimeoutMs).c_str(), 1);
    setenv("HSM_CONNECT_TIMEOUT", "5000", 1);
    HSESSIONCTX session = nullptr;
    AUTH_PWD rec{};
    std::strncpy(rec.szAddr, kHsmAddr, sizeof(rec.szAddr) - 1);
    rec.nPort = port;
    std::memcpy(rec.szUserId, kUser, std::strlen(kUser));
    std::memcpy(rec.szPassword, kPassword, std::strlen(kPassword));
    BYTE random[16];
    // Far more than the socket buffers hold: the send itself must wait.
    const std::vector<BYTE> big(send ? (48u << 20) : 0, 0x5a);
    int rv = DInitialize(0);
    if (rv == D_SUCCESS)
      rv = DOpenSession(&session, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), open_flags);
    if (rv == D_SUCCESS) rv = DGetRandom(session, random, sizeof(random));
    if (rv != D_SUCCESS) {
      result = "setup: session " + std::to_string(rv);
    } else if (!Run(in_hsm + cut)) {
      result = "setup: link down";
    } else {
      const auto start = std::chrono::steady_clock::now();
      // Continued before the time-out, once the kernel has sent the request
      // again a few times: the wait still ends at its time-out.
      if (stopped)
        StopDuringTheWait(::getpid(), static_cast<int>(kTimeoutMs * 4 / 10), static_cast<int>(kTimeoutMs * 9 / 10));
      if (send) {
        rv = SendData(session, big.data(), static_cast<int>(big.size()));
      } else {
        rv = DGetRandom(session, random, sizeof(random));
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      result = "rv=" + std::to_string(rv) + " ms=" + std::to_string(ms);
    }
    if (session != nullptr) DCloseSession(&session, CLOSE_REMOVE_FROM_CACHE);
    DFinalize();
  }
  ::close(stop[1]);
  ::close(go[1]);
  int status = 0;
  ::waitpid(hsm, &status, 0);
  return result;
}

struct Row {
  const char* name;
  DWORD open_flags;
  bool send;
  const char* cut;       // run in the simulator's namespace
  bool stopped = false;  // stopped and continued during the wait
};

constexpr char kVanish[] = "ip addr del 10.146.0.2/24 dev vb";
constexpr char kCarrier[] = "ip link set vb down";

class DeadPath : public ::testing::TestWithParam<Row> {};

TEST_P(DeadPath, TheCallEndsAtItsTimeOut) {
  const Row& row = GetParam();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const std::string seen = DropThePath(row.open_flags, row.send, row.cut, row.stopped);
    (void)!::write(out[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(out[1]);
  const int status = vq_test::ChildStatusWithin(child, std::chrono::seconds(60));
  std::string seen;
  ReadAll(out[0], &seen);
  ::close(out[0]);
  ASSERT_EQ(status, 0) << seen;
  std::fprintf(stderr, "%s: %s\n", row.name, seen.c_str());
  int rv = 0;
  long long ms = 0;
  ASSERT_EQ(std::sscanf(seen.c_str(), "rv=%d ms=%lld", &rv, &ms), 2) << seen;
  EXPECT_EQ(rv, D_CONNECTION_TIMEDOUT_ERROR) << seen;
  // Not before the time-out, and not the kernel's backed-off retransmissions
  // later: those stretch the wait to two and a half time-outs or more, so
  // the slack a busy machine gets stays below one time-out.
  EXPECT_GE(ms, static_cast<long long>(kTimeoutMs) - 50) << seen;
  const long long slack =
      std::min<long long>(vq_test::Bound(std::chrono::milliseconds(kTimeoutMs * 6 / 10)).count(), kTimeoutMs * 9 / 10);
  EXPECT_LT(ms, static_cast<long long>(kTimeoutMs) + slack) << seen;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeadPath,
                         ::testing::Values(Row{"ClearReceiveVanish", CLEAR_CONN, false, kVanish},
                                           Row{"ClearSendVanish", CLEAR_CONN, true, kVanish},
                                           Row{"TlsReceiveVanish", ENCRYPTED_CONN, false, kVanish},
                                           Row{"TlsSendVanish", ENCRYPTED_CONN, true, kVanish},
                                           Row{"ClearReceiveCarrier", CLEAR_CONN, false, kCarrier},
                                           Row{"ClearSendCarrier", CLEAR_CONN, true, kCarrier},
                                           Row{"TlsReceiveCarrier", ENCRYPTED_CONN, false, kCarrier},
                                           Row{"TlsSendCarrier", ENCRYPTED_CONN, true, kCarrier},
                                           Row{"ClearReceiveVanishStopped", CLEAR_CONN, false, kVanish, true},
                                           Row{"TlsReceiveVanishStopped", ENCRYPTED_CONN, false, kVanish, true}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace dead_path
