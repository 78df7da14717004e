// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_session.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "hsm/busy_cursor.h"
#include "hsm/console_helpers.h"
#include "stores/csp_config.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_work.h"
#include "stores/saved_credentials.h"
#include "stores/workstation_env.h"
#include "hsm/user_interaction.h"
#include "vq_secure.h"

extern char** environ;

namespace velkorcon {

std::atomic<bool> hsmReachable{true};

namespace {

constexpr const char* kCallTestFailedText = "Could not connect to HSM.\nError Code: %d";

// The connection test's child while one runs: the window may close (and the
// process end) during its wait, and the child must not outlive the console.
std::atomic<pid_t> g_call_test_child{0};

// Copies `text` into a fixed field. A text that does not fit (with its
// terminator when the field needs one), or that holds a zero byte, is
// refused: the library would read it cut.
bool PutField(char* field, size_t size, std::string_view text, bool terminator_needed) {
  const size_t room = terminator_needed ? size - 1 : size;
  if (text.size() > room || text.find('\0') != std::string_view::npos) return false;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// The record holds a password: wiped on every path.
struct AuthRecord {
  AUTH_PWD rec{};
  ~AuthRecord() { vq::SecureZero(&rec, sizeof(rec)); }
};

int OpenWith(AuthRecord* auth, DWORD auth_type, DWORD flags, HSESSIONCTX* session) {
  *session = nullptr;
  const int rv = RunHsmCall([&] {
    return DOpenSession(session, auth_type, reinterpret_cast<BYTE*>(&auth->rec), sizeof(auth->rec), flags);
  });
  if (rv != D_SUCCESS) {
    *session = nullptr;
    hsmReachable = false;
  }
  return rv;
}

std::mutex g_program_mutex;
std::string g_call_test_program;

std::string CallTestProgram() {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  return g_call_test_program.empty() ? GetExecutablePath() : g_call_test_program;
}

// Waits for the child `pid` at most `bound_ms`; past it the child is ended.
// The status is that of its end either way.
int WaitBounded(pid_t pid, int bound_ms, int* status) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd watch{fd, POLLIN, 0};
    int left = bound_ms;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const int ready = ::poll(&watch, 1, left);
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      left = bound_ms - static_cast<int>(spent.count());
      if (ready == 0 || left <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ::close(fd);
  } else {
    // No process descriptor (an old kernel): the child has the library's
    // bound on each of its waits, the same as this process.
  }
  pid_t waited = -1;
  do {
    waited = waitpid(pid, status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

// Starts `program` with one argument and waits for it (off the window's
// thread, and never past kCallTestBoundMs). The child's -1 arrives as the
// exit status 255.
int RunAndWait(const std::string& program, const char* argument) {
  if (program.empty()) return -1;
  std::vector<char> path(program.begin(), program.end());
  path.push_back('\0');
  std::vector<char> arg(argument, argument + std::strlen(argument) + 1);
  char* argv[] = {path.data(), arg.data(), nullptr};
  return RunHsmCall([&] {
    pid_t pid = -1;
    if (posix_spawn(&pid, path.data(), nullptr, nullptr, argv, environ) != 0) return -1;
    g_call_test_child.store(pid);
    int status = 0;
    const pid_t waited = WaitBounded(pid, kCallTestBoundMs, &status);
    g_call_test_child.store(0);
    if (waited != pid || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
  });
}

}  // namespace

StoredLogin SplitStoredUser(const std::string& stored_user) {
  const size_t at = stored_user.find('@');
  if (at == std::string::npos) return {};
  return {stored_user.substr(0, at), stored_user.substr(at + 1)};
}

std::string LoginPasswordRefusal(std::string_view password) {
  if (password.size() <= AUTH_PWD_LEN) return "";
  std::string text = Tr("The password is too long: the HSM takes at most {max} bytes (an accented letter takes 2, "
                        "some symbols 3 or 4).");
  const size_t at = text.find("{max}");
  if (at != std::string::npos) text.replace(at, 5, std::to_string(AUTH_PWD_LEN));
  return text;
}

std::string LoginUserRefusal(std::string_view user) {
  if (user.size() <= AUTH_USER_LEN) return "";
  std::string text = Tr("The user name is too long: the HSM takes at most {max} bytes (an accented letter takes 2, "
                        "some symbols 3 or 4).");
  const size_t at = text.find("{max}");
  if (at != std::string::npos) text.replace(at, 5, std::to_string(AUTH_USER_LEN));
  return text;
}

int OpenHsmSession(const std::string& address, const std::string& user, std::string_view password,
                   HSESSIONCTX* session, bool lb_bypass, bool cache_bypass) {
  if (session == nullptr) return D_INVALID_PARAM;
  *session = nullptr;
  AuthRecord auth;
  if (!PutField(auth.rec.szAddr, sizeof(auth.rec.szAddr), address, true) ||
      !PutField(auth.rec.szUserId, sizeof(auth.rec.szUserId), user, false) ||
      !PutField(auth.rec.szPassword, sizeof(auth.rec.szPassword), password, false)) {
    return D_INVALID_PARAM;
  }
  auth.rec.nPort = kHsmServicePort;
  DWORD flags = ENCRYPTED_CONN;
  if (lb_bypass) flags |= LB_BYPASS;
  if (cache_bypass) flags |= CACHE_BYPASS;
  BusyCursor busy;
  return OpenWith(&auth, AUTH_TYPE_USER_PWD, flags, session);
}

int OpenAnonymousSession(const std::string& address, HSESSIONCTX* session) {
  if (session == nullptr) return D_INVALID_PARAM;
  *session = nullptr;
  AuthRecord auth;
  if (!PutField(auth.rec.szAddr, sizeof(auth.rec.szAddr), address, true)) return D_INVALID_PARAM;
  auth.rec.nPort = kHsmServicePort;
  return OpenWith(&auth, AUTH_TYPE_ANONYMOUS, ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS, session);
}

int OpenStoredSession(bool use_csp_credential, HSESSIONCTX* session) {
  if (session == nullptr) return D_INVALID_PARAM;
  *session = nullptr;
  std::string stored_user;
  vq::SecureString password;
  if (!LoadSecret(use_csp_credential ? kCspHsmTarget : kHsmUserTarget, &stored_user, &password)) return -1;
  StoredLogin login;
  if (use_csp_credential) {
    login.user = stored_user;
    login.address = GetCspHost();
  } else {
    login = SplitStoredUser(stored_user);
  }
  return OpenHsmSession(login.address, login.user, password.view(), session, true, false);
}

void CloseHsmSession(HSESSIONCTX* session) {
  if (session == nullptr || *session == nullptr) return;
  RunHsmWork([session] { DCloseSession(session, 0); });
  *session = nullptr;
}

bool ReadP11InfoAttr(HP11ATTRCTX info, DWORD attribute, void* buffer, DWORD* length) {
  return DGetHSMP11InfoAttr(info, attribute, buffer, length, 0) == D_SUCCESS;
}

bool HsmCallTest() {
  std::string stored_user;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &stored_user, &password)) return false;
  const StoredLogin login = SplitStoredUser(stored_user);
  HSESSIONCTX session = nullptr;
  if (OpenHsmSession(login.address, login.user, password.view(), &session, false, false) != D_SUCCESS) return false;
  CloseHsmSession(&session);
  return true;
}

int RunHsmCallTest() {
  const int code = RunAndWait(CallTestProgram(), kHsmCallTestArgument);
  if (code == kHsmCallTestPassed) {
    hsmReachable = true;
    Ui().ShowMessage(Tr("Connection OK!"), Tr("OK"), MessageKind::kInfo);
  } else {
    hsmReachable = false;
    // A list the library refuses fails every connection with no code that
    // says why: the console reads the lists as the library does and says it.
    if (const std::string refused = LoadBalanceListRefusal(); !refused.empty()) {
      Ui().ShowMessage(FillIn(Tr("Could not connect to HSM: load balancing is on, but the library uses no "
                                 "load-balance list, so every connection is refused.\n\n%s\n\nCorrect the list on "
                                 "this page and apply it, or turn load balancing off."),
                              {refused}),
                       Tr("Error"), MessageKind::kError);
    } else {
      ReportHsmError(kCallTestFailedText, code, std::to_string(code));
    }
  }
  return code;
}

int RunCallTestMode(const char* argument) { return RunAndWait(CallTestProgram(), argument); }

void EndRunningCallTest() {
  const pid_t pid = g_call_test_child.exchange(0);
  if (pid > 0) ::kill(pid, SIGKILL);
}

void SetHsmCallTestProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  g_call_test_program = path;
}

}  // namespace velkorcon
