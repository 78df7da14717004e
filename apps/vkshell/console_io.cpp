#include "console_io.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

int g_input_fd = STDIN_FILENO;
bool g_input_ended = false;
// Bytes read from the descriptor but not yet handed out.
std::string g_pending;

struct termios g_saved_mode;
volatile sig_atomic_t g_mode_changed = 0;
bool g_restore_hooks_installed = false;

void RestoreTerminal() {
  if (g_mode_changed) {
    tcsetattr(g_input_fd, TCSANOW, &g_saved_mode);
    g_mode_changed = 0;
  }
}

extern "C" void RestoreAtExit() { RestoreTerminal(); }

extern "C" void RestoreOnSignal(int sig) {
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallRestoreHooks() {
  if (g_restore_hooks_installed) return;
  g_restore_hooks_installed = true;
  std::atexit(RestoreAtExit);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = RestoreOnSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  }
}

// Fills g_pending from the descriptor; false at end of input.
bool FillPending() {
  if (g_input_ended) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(g_input_fd, buf, sizeof(buf));
    if (n > 0) {
      g_pending.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    g_input_ended = true;
    return false;
  }
}

}  // namespace

void SetConsoleInputFd(int fd) { g_input_fd = fd; }
int ConsoleInputFd() { return g_input_fd; }
bool ConsoleIsTerminal() { return isatty(g_input_fd) == 1; }
bool ConsoleInputEnded() { return g_input_ended; }

void ResetConsoleInput() {
  g_input_ended = false;
  g_pending.clear();
}

void FlushConsoleInput() {
  if (g_input_ended || !ConsoleIsTerminal()) return;
  tcflush(g_input_fd, TCIFLUSH);
  g_pending.clear();
}

bool ReadConsoleLine(std::string& line, size_t max_chars) {
  line.clear();
  bool any = false;
  for (;;) {
    size_t nl = g_pending.find('\n');
    if (nl != std::string::npos) {
      line.append(g_pending, 0, nl);
      g_pending.erase(0, nl + 1);
      break;
    }
    if (!g_pending.empty()) {
      any = true;
      line += g_pending;
      g_pending.clear();
    }
    if (!FillPending()) {
      if (!any && line.empty()) return false;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_chars) line.resize(max_chars);
  return true;
}

int ReadConsoleKey() {
  if (g_pending.empty()) {
    if (ConsoleIsTerminal() && !g_input_ended) {
      unsigned char c;
      for (;;) {
        ssize_t n = read(g_input_fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        g_input_ended = true;
        return -1;
      }
    }
    if (!FillPending()) return -1;
  }
  unsigned char c = static_cast<unsigned char>(g_pending[0]);
  g_pending.erase(0, 1);
  return c;
}

ConsoleKeyMode::ConsoleKeyMode() {
  if (!ConsoleIsTerminal() || g_mode_changed) return;
  struct termios mode;
  if (tcgetattr(g_input_fd, &mode) != 0) return;
  InstallRestoreHooks();
  g_saved_mode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  g_mode_changed = 1;
  if (tcsetattr(g_input_fd, TCSANOW, &mode) != 0) {
    g_mode_changed = 0;
    return;
  }
  active_ = true;
}

ConsoleKeyMode::~ConsoleKeyMode() {
  if (active_) RestoreTerminal();
}
