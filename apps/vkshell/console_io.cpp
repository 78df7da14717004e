// SPDX-License-Identifier: Apache-2.0
#include "console_io.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "files/atomic_file.h"
#include "vq_secure.h"

namespace {

int g_input_fd = STDIN_FILENO;
bool g_input_ended = false;
// Bytes read from the descriptor and not yet handed out start at
// g_pending_pos. Typed secrets pass through here: the buffer is wiped
// whenever it is emptied or grows.
std::vector<char, vq::ZeroingAllocator<char>> g_pending;
size_t g_pending_pos = 0;

size_t PendingSize() { return g_pending.size() - g_pending_pos; }

void ClearPending() {
  vq::SecureZero(g_pending.data(), g_pending.size());
  g_pending.clear();
  g_pending_pos = 0;
}

// Marks n pending bytes as handed out; an emptied buffer is wiped.
void ConsumePending(size_t n) {
  g_pending_pos += n;
  if (g_pending_pos >= g_pending.size()) ClearPending();
}

// The mode found when the console takes the terminal, put back when it
// lets go, and the key mode made from it. Both are read again whenever the
// console takes the terminal anew (after a stop and continue, or when a job
// started in the background is brought to the foreground): the terminal's
// mode is the shell's while the console does not hold it, and a shell's line
// editor keeps its own mode while it waits for a command.
struct termios g_saved_mode;
struct termios g_key_mode;
// The key mode is wanted while a ConsoleKeyMode lives; it is applied while
// g_mode_changed is set. A stop puts the saved mode back and clears
// g_mode_changed; the continue takes the terminal again.
volatile sig_atomic_t g_key_mode_wanted = 0;
volatile sig_atomic_t g_mode_changed = 0;
bool g_restore_hooks_installed = false;

void RestoreTerminal() {
  if (g_mode_changed) {
    tcsetattr(g_input_fd, TCSANOW, &g_saved_mode);
    g_mode_changed = 0;
  }
}

struct termios KeyModeOf(const struct termios& mode) {
  struct termios key = mode;
  key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  key.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  key.c_cc[VMIN] = 1;
  key.c_cc[VTIME] = 0;
  return key;
}

bool SameMode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// A terminal that is not the console's controlling one has no jobs: the
// console is never in its background.
bool InBackground() {
  const pid_t owner = tcgetpgrp(g_input_fd);
  return owner > 0 && owner != getpgrp();
}

// Only from the foreground: a job in the background must not take the
// terminal from the shell (its next read stops it, and the continue that
// brings it to the foreground takes the terminal). The mode to put back is
// the one found now. A key mode still in place is kept; any other mode
// found while the key mode should be in place was set by someone else while
// the console was stopped (a stop it could not catch, then the shell's
// own mode): that one is the mode to put back. Safe in a signal handler.
void TakeTerminal() {
  if (!g_key_mode_wanted || InBackground()) return;
  struct termios now;
  if (tcgetattr(g_input_fd, &now) != 0) return;
  if (g_mode_changed && SameMode(now, g_key_mode)) return;
  g_mode_changed = 0;
  g_saved_mode = now;
  g_key_mode = KeyModeOf(now);
  g_mode_changed = 1;
  if (tcsetattr(g_input_fd, TCSANOW, &g_key_mode) != 0) g_mode_changed = 0;
}

extern "C" void RestoreAtExit() { RestoreTerminal(); }

// What an operation left behind, said when a signal ends the console (see
// SaidIfEndedBySignal). Taken once: whoever takes it says it.
std::atomic<char*> g_end_words{nullptr};
// Held while the words are replaced, and by the thread that watches held
// signals while it says them.
std::mutex g_end_words_lock;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Only calls that are safe in a signal handler.
void SayEndWords() {
  char* words = g_end_words.exchange(nullptr);
  if (words != nullptr) WriteAll(STDERR_FILENO, words, strlen(words));
}

struct sigaction g_previous[_NSIG];

extern "C" void RestoreOnSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& prev = g_previous[sig];
  // A write past a file-size limit: left at its default the signal would end
  // the console without a word; let go, the write fails and is said.
  if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler == SIG_DFL &&
      vq::platform::IsOwnFileSizeSignal(sig, info)) {
    errno = saved_errno;
    return;
  }
  RestoreTerminal();
  SayEndWords();
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  } else {
    // The default action: a fault comes back when the handler returns (the
    // faulting instruction runs again), any other signal is sent again.
    signal(sig, SIG_DFL);
    if (info == nullptr || info->si_code <= 0 || (sig != SIGSEGV && sig != SIGBUS && sig != SIGILL && sig != SIGFPE)) {
      raise(sig);
    }
  }
  errno = saved_errno;
}

// Stop signals: the shell gets its mode back while the console is stopped,
// then the stop happens for real; the key mode comes back on continue.
extern "C" void RestoreAndStop(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  RestoreTerminal();
  struct sigaction ours {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigset_t before;
  raise(sig);  // held back until unblocked below
  sigprocmask(SIG_UNBLOCK, &only, &before);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(sig, &ours, nullptr);
  TakeTerminal();
  errno = saved_errno;
}

extern "C" void ReapplyOnContinue(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  TakeTerminal();
  errno = saved_errno;
}

// Signals whose default action is not to end the process: ignored by
// default, or stop and continue. Every other number up to SIGRTMAX (the
// real-time signals included) ends the process by default.
bool DefaultEndsProcess(int sig) {
  switch (sig) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

bool IsStopSignal(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

void InstallRestoreHooks() {
  if (g_restore_hooks_installed) return;
  g_restore_hooks_installed = true;
  std::atexit(RestoreAtExit);
  // A stack of its own, so a stack overflow still restores the terminal.
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  const bool on_stack = sigaltstack(&ss, nullptr) == 0;
  const int last = SIGRTMAX < _NSIG ? SIGRTMAX : _NSIG - 1;
  for (int sig = 1; sig <= last; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool ends = DefaultEndsProcess(sig);
    if (!ends && !IsStopSignal(sig) && sig != SIGCONT) continue;
    struct sigaction old {};
    // Numbers the C library keeps for itself refuse a handler.
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal ends nothing; a stop or continue someone else
    // handles is theirs.
    if (old.sa_handler == SIG_IGN) continue;
    if (!ends && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL) continue;
    g_previous[sig] = old;
    struct sigaction sa {};
    sa.sa_sigaction = ends ? RestoreOnSignal : (sig == SIGCONT ? ReapplyOnContinue : RestoreAndStop);
    sa.sa_flags = SA_SIGINFO | SA_RESTART | (on_stack ? SA_ONSTACK : 0);
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// Fills g_pending from the descriptor; false at end of input.
bool FillPending() {
  if (g_input_ended) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(g_input_fd, buf, sizeof(buf));
    if (n > 0) {
      if (g_pending.capacity() < g_pending.size() + static_cast<size_t>(n)) {
        g_pending.reserve(2 * (g_pending.size() + static_cast<size_t>(n)));
      }
      g_pending.insert(g_pending.end(), buf, buf + n);
      vq::SecureZero(buf, static_cast<size_t>(n));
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
  ClearPending();
}

void FlushConsoleInput() {
  if (g_input_ended || !ConsoleIsTerminal()) return;
  tcflush(g_input_fd, TCIFLUSH);
  ClearPending();
}

namespace {

// A terminal's line editing keeps at most this many bytes of a line and
// drops what is typed past them, newline aside: a line that fills it may have
// been cut, and a cut answer (a path, a name) must never be acted on.
constexpr size_t kCanonicalLineMax = 4095;

bool CanonicalTerminal() {
  if (!ConsoleIsTerminal()) return false;
  struct termios mode;
  return tcgetattr(g_input_fd, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

}  // namespace

bool ReadConsoleLine(std::string& line, size_t max_chars, bool* too_long) {
  line.clear();
  if (too_long != nullptr) *too_long = false;
  size_t nl;
  for (;;) {
    const char* start = g_pending.data() + g_pending_pos;
    const void* found = PendingSize() > 0 ? memchr(start, '\n', PendingSize()) : nullptr;
    if (found != nullptr) {
      nl = static_cast<size_t>(static_cast<const char*>(found) - start);
      break;
    }
    if (!FillPending()) {
      if (PendingSize() == 0) return false;
      nl = PendingSize();  // a last line without its newline
      break;
    }
  }
  size_t len = nl;
  const char* start = g_pending.data() + g_pending_pos;
  if (len > 0 && start[len - 1] == '\r') --len;
  if (len > max_chars || (nl >= kCanonicalLineMax && CanonicalTerminal())) {
    if (too_long != nullptr) *too_long = true;
  } else {
    // One allocation of the final size: no copy of the answer is left
    // behind by a reallocation.
    line.reserve(max_chars < 64 ? 64 : len + 1);
    line.assign(start, len);
  }
  ConsumePending(nl < PendingSize() ? nl + 1 : nl);
  return true;
}

int ReadConsoleKey() {
  if (PendingSize() == 0) {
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
  unsigned char c = static_cast<unsigned char>(g_pending[g_pending_pos]);
  ConsumePending(1);
  return c;
}

ConsoleKeyMode::ConsoleKeyMode() {
  if (!ConsoleIsTerminal() || g_key_mode_wanted) return;
  struct termios mode;
  if (tcgetattr(g_input_fd, &mode) != 0) return;
  InstallRestoreHooks();
  // The handler of a continue takes the terminal too: not while this does.
  sigset_t cont;
  sigset_t before;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  sigprocmask(SIG_BLOCK, &cont, &before);
  // Until the console holds the terminal its keys are the ones found now.
  g_saved_mode = mode;
  g_key_mode = KeyModeOf(mode);
  g_key_mode_wanted = 1;
  // In the background nothing is applied: the first read stops the console
  // until it is brought to the foreground, where the terminal is taken.
  TakeTerminal();
  const bool foreground = !InBackground();
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (foreground && !g_mode_changed) {
    g_key_mode_wanted = 0;
    return;
  }
  active_ = true;
}

ConsoleKeyMode::~ConsoleKeyMode() {
  if (!active_) return;
  g_key_mode_wanted = 0;
  RestoreTerminal();
}

unsigned char ConsoleKeyMode::Control(int which) const {
  return active_ ? g_saved_mode.c_cc[which] : 0;
}

void ConsoleKeyMode::Suspend() {
  if (active_) raise(SIGTSTP);
}

namespace {

// Faults of the console's own code: the kernel delivers them even while
// held, and an operation cannot go on safely after one. They keep their
// handlers (the terminal's mode is put back) and end the console at once.
bool IsFault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE; }

// The two the kernel sends the console for its own writes: to a pipe with
// no reader, past a file-size limit. Held like the others, they are told
// apart by their sender when taken: the console's own keep the handling
// they had (a write past a file-size limit fails with EFBIG and its writer
// says so; a dead standard output ends the console with SIGPIPE), only the
// ones sent from outside stop an operation.
bool IsWriteSignal(int sig) { return sig == SIGPIPE || sig == SIGXFSZ; }

bool IsOwnWriteSignal(const siginfo_t& info) {
  return (info.si_code == SI_USER && info.si_pid == getpid()) || info.si_code == SI_KERNEL;
}

// Every signal whose default action ends the process and that can be
// caught, the real-time ones included, but the faults. The ignored ones
// end nothing and are left alone.
bool IsHeldSignal(int sig) {
  if (sig == SIGKILL || sig == SIGSTOP || IsFault(sig) || !DefaultEndsProcess(sig)) return false;
  struct sigaction now {};
  // Numbers the C library keeps for itself are refused here.
  if (sigaction(sig, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN;
}

int LastSignal() { return SIGRTMAX < _NSIG ? SIGRTMAX : _NSIG - 1; }

// One hold at a time does the watching; a hold inside it only adds its
// blocking. What the watcher saw: the first signal sent from outside, and a
// SIGPIPE the console sent itself.
int g_hold_depth = 0;
std::atomic<int> g_watched_signal{0};
std::atomic<bool> g_watched_own_pipe{false};
// Set while the watcher holds a signal it took and has not yet told: the
// signal is no longer pending, and not yet in g_watched_signal.
std::atomic<bool> g_watcher_taking{false};
// Whether the outermost hold's request has its answer (AnswerIn); the
// watcher writes the first signal's notice under the same lock, so the
// notice is either out before the screen goes on or not said at all.
std::mutex g_notice_lock;
bool g_answer_in = false;

constexpr int kEndWordsWaitMs = 2000;

int64_t MonotonicMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Writes while fd takes the bytes within limit_ms in all; what it cannot
// take by then is dropped.
void WriteWithin(int fd, const char* p, size_t n, int limit_ms) {
  const int64_t deadline = MonotonicMs() + limit_ms;
  while (n > 0) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return;
    struct pollfd out = {fd, POLLOUT, 0};
    const int ready = poll(&out, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (out.revents & POLLOUT) == 0) return;
    const ssize_t w = write(fd, p, n);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A second ending signal while one is held: the operation's words, the
// terminal's mode, then the signal's own default action, from this thread
// (where every other signal stays blocked).
[[noreturn]] void EndAtOnce(int sig) {
  char* words = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_end_words_lock);
    words = g_end_words.exchange(nullptr);
  }
  // Asked to end at once: a standard error nobody reads gets a moment, not
  // the power to keep the console alive.
  if (words != nullptr) WriteWithin(STDERR_FILENO, words, strlen(words), kEndWordsWaitMs);
  RestoreTerminal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_kill(pthread_self(), sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);  // not reached: the signal ends the process
}

// The terminal the console is run from: its input, or, when the answers come
// from a file or a pipe, the standard output or error it shows on. Any of
// them closed leaves the operator without the console: nobody to send the
// second signal.
int WatchedTerminalFd() {
  for (int fd : {ConsoleInputFd(), static_cast<int>(STDOUT_FILENO), static_cast<int>(STDERR_FILENO)}) {
    if (isatty(fd) == 1) return fd;
  }
  return -1;
}

// What a signal read from the watched descriptor is: one the kernel sent
// for the console's own write (it keeps its handling; a SIGPIPE is noted
// for the end of the hold), the first sent from outside, or a later one.
enum class Watched { kOwnWrite, kFirst, kLater };

Watched NoteWatched(const struct signalfd_siginfo& got) {
  const int sig = static_cast<int>(got.ssi_signo);
  const bool own = (got.ssi_code == SI_USER && static_cast<pid_t>(got.ssi_pid) == getpid()) ||
                   got.ssi_code == SI_KERNEL;
  if (IsWriteSignal(sig) && own) {
    if (sig == SIGPIPE) g_watched_own_pipe = true;
    return Watched::kOwnWrite;
  }
  int none = 0;
  return g_watched_signal.compare_exchange_strong(none, sig) ? Watched::kFirst : Watched::kLater;
}

// What the watcher is given: its descriptors and the notice of the first
// signal.
struct WatchArgs {
  int signal_fd;
  int stop_fd;
  int terminal_fd;
  const char* notice;
};

constexpr char kHeldStepNotice[] =
    "\nThe console ends once the HSM has answered the step under way; a second signal ends it at once.\n";
constexpr char kScreenInterruptNotice[] =
    "\nThe screen ends once the HSM has answered the request under way; a second Control+C ends the console at "
    "once.\n";

extern "C" void* WatchHeldSignals(void* arg) {
  const WatchArgs* args = static_cast<const WatchArgs*>(arg);
  const int signal_fd = args->signal_fd;
  const int stop_fd = args->stop_fd;
  // The console's terminal (-1 off a terminal). Closed (a window closed, a
  // connection dropped), it has nobody left to wait for the HSM's answer or
  // to send the second signal: the console ends at once, after the words of
  // the step under way, as a second signal ends it. The kernel's hang-up
  // signal alone would only be held.
  int terminal_fd = args->terminal_fd;
  const char* const first_notice = args->notice;
  // What is left of the notice. It is written only when standard error can
  // take it, in the same wait as the signals and the end of the hold: a
  // standard error nobody reads keeps neither from being seen.
  const char* notice = nullptr;
  size_t notice_left = 0;
  // The one wait of the watcher; the destructor's write to stop_fd ends it.
  for (;;) {
    // No event asked of the terminal: typed keys stay unread, only its
    // hang-up (always reported) wakes the wait.
    struct pollfd wait_for[4] = {{signal_fd, POLLIN, 0},
                                 {stop_fd, POLLIN, 0},
                                 {notice_left > 0 ? STDERR_FILENO : -1, POLLOUT, 0},
                                 {terminal_fd, 0, 0}};
    if (poll(wait_for, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if ((wait_for[1].revents & POLLIN) != 0) return nullptr;
    if ((wait_for[3].revents & POLLHUP) != 0) {
      // A console told to outlive its terminal (the hang-up ignored, as
      // nohup does) is not ended by it: the step goes on to its answer.
      if (IsHeldSignal(SIGHUP)) EndAtOnce(SIGHUP);
      terminal_fd = -1;
    }
    if ((wait_for[3].revents & POLLNVAL) != 0) terminal_fd = -1;
    if ((wait_for[2].revents & POLLOUT) != 0) {
      std::lock_guard<std::mutex> lock(g_notice_lock);
      if (g_answer_in && notice == first_notice) {
        // Not begun, and the answer is in: nothing is waited for any more.
        notice_left = 0;
        continue;
      }
      const ssize_t w = write(STDERR_FILENO, notice, notice_left);
      if (w > 0) {
        notice += w;
        notice_left -= static_cast<size_t>(w);
      } else if (w == 0 || (errno != EINTR && errno != EAGAIN)) {
        notice_left = 0;
      }
    } else if (wait_for[2].revents != 0) {
      notice_left = 0;  // closed or failed: nobody reads it
    }
    if ((wait_for[0].revents & POLLIN) == 0) continue;
    // The descriptor never blocks: the operation's thread may have taken
    // the signal (Arrived) between the poll and this read.
    struct signalfd_siginfo got {};
    g_watcher_taking = true;
    if (read(signal_fd, &got, sizeof(got)) != static_cast<ssize_t>(sizeof(got))) {
      g_watcher_taking = false;
      continue;
    }
    const Watched watched = NoteWatched(got);
    if (watched == Watched::kLater) EndAtOnce(static_cast<int>(got.ssi_signo));
    g_watcher_taking = false;
    if (watched == Watched::kOwnWrite) continue;
    notice = first_notice;
    notice_left = strlen(first_notice);
  }
}

}  // namespace

namespace {

// The words of every SaidIfEndedBySignal alive, the innermost last; only
// the console's own thread changes them.
std::vector<std::pair<const SaidIfEndedBySignal*, std::string>> g_said;

// What a signal that ends the console now says: the innermost words first.
void PublishEndWords() {
  std::string words;
  for (auto it = g_said.rbegin(); it != g_said.rend(); ++it) words += it->second;
  char* copy = nullptr;
  if (!words.empty()) {
    copy = new char[words.size() + 1];
    memcpy(copy, words.c_str(), words.size() + 1);
  }
  std::lock_guard<std::mutex> lock(g_end_words_lock);
  delete[] g_end_words.exchange(copy);
}

}  // namespace

SaidIfEndedBySignal::SaidIfEndedBySignal() {
  // The words are said by the console's signal handlers.
  InstallRestoreHooks();
  g_said.emplace_back(this, std::string());
}

SaidIfEndedBySignal::~SaidIfEndedBySignal() {
  for (auto it = g_said.begin(); it != g_said.end(); ++it) {
    if (it->first == this) {
      g_said.erase(it);
      break;
    }
  }
  PublishEndWords();
}

void SaidIfEndedBySignal::Set(const std::string& words) {
  for (auto& said : g_said) {
    if (said.first == this) said.second = words;
  }
  PublishEndWords();
}

std::string SaidIfEndedBySignal::outer() const {
  std::string words;
  bool below = false;
  for (auto it = g_said.rbegin(); it != g_said.rend(); ++it) {
    if (below) words += it->second;
    if (it->first == this) below = true;
  }
  return words;
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig <= LastSignal(); ++sig) {
    if (IsHeldSignal(sig)) sigaddset(&set, sig);
  }
  Hold(set);
}

EndingSignalsHeld::EndingSignalsHeld(volatile sig_atomic_t* interrupt_latch) : interrupt_latch_(interrupt_latch) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  Hold(set);
}

void EndingSignalsHeld::Hold(const sigset_t& set) {
  sigprocmask(SIG_BLOCK, &set, &before_);
  if (g_hold_depth++ == 0) Watch(set);
}

void EndingSignalsHeld::Watch(const sigset_t& held) {
  // Only the signals sent to the process: the kernel's SIGPIPE and SIGXFSZ
  // for a write are the writing thread's and stay pending there.
  sigset_t watched = held;
  for (int sig = 1; sig <= LastSignal(); ++sig) {
    if (sigismember(&before_, sig) == 1) sigdelset(&watched, sig);
  }
  g_watched_signal = 0;
  g_watched_own_pipe = false;
  {
    std::lock_guard<std::mutex> lock(g_notice_lock);
    g_answer_in = false;
  }
  signal_fd_ = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || stop_fd_ < 0) return;
  static WatchArgs args;
  args = {signal_fd_, stop_fd_, WatchedTerminalFd(),
          interrupt_latch_ != nullptr ? kScreenInterruptNotice : kHeldStepNotice};
  // The watcher takes no signal of its own: every one goes to the
  // operation's thread as before.
  sigset_t all;
  sigset_t mine;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &mine);
  watching_ = pthread_create(&watcher_, nullptr, WatchHeldSignals, &args) == 0;
  pthread_sigmask(SIG_SETMASK, &mine, nullptr);
}

void EndingSignalsHeld::TakeWriteSignals() const {
  // A hold of Ctrl-C alone leaves the write signals their handling.
  if (interrupt_latch_ != nullptr) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    if (sigismember(&before_, sig) != 1 && IsHeldSignal(sig)) sigaddset(&set, sig);
  }
  const struct timespec now_only {};
  siginfo_t info{};
  int sig = 0;
  while ((sig = sigtimedwait(&set, &info, &now_only)) > 0) {
    if (!IsOwnWriteSignal(info)) {
      if (outside_ == 0) outside_ = sig;
    } else if (sig == SIGPIPE) {
      own_pipe_ = true;
    }
  }
}

EndingSignalsHeld::~EndingSignalsHeld() {
  if (watching_) {
    const uint64_t one = 1;
    while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    pthread_join(watcher_, nullptr);
  }
  if (signal_fd_ >= 0) {
    // One sent while the operation ran that the watcher had no turn to take
    // (a busy machine runs the operation's thread to the end first) is
    // taken here: it ends the console as one taken in time does, after the
    // operation's own words, and the words for a step left unanswered are
    // not said once the operation has said what exists.
    struct signalfd_siginfo got {};
    while (read(signal_fd_, &got, sizeof(got)) == static_cast<ssize_t>(sizeof(got))) NoteWatched(got);
    close(signal_fd_);
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (--g_hold_depth == 0) {
    if (outside_ == 0) outside_ = g_watched_signal.exchange(0);
    if (g_watched_own_pipe.exchange(false)) own_pipe_ = true;
  }
  // A signal let go below ends the process without flushing: what the
  // operation said must be out first.
  fflush(stdout);
  fflush(stderr);
  TakeWriteSignals();
  if (interrupt_latch_ != nullptr) {
    // The screen's Ctrl-C: it ends the screen, not the console; the words
    // stay their owner's.
    if (outside_ == SIGINT) *interrupt_latch_ = 1;
    outside_ = 0;
  }
  if (outside_ != 0 || own_pipe_) {
    // The operation has said what exists: its words for a signal that ends
    // it at once are not said again.
    std::lock_guard<std::mutex> lock(g_end_words_lock);
    delete[] g_end_words.exchange(nullptr);
  }
  sigprocmask(SIG_SETMASK, &before_, nullptr);
  // Sent again, a taken one takes the course it would have taken when it
  // came: the console ends with that signal's status.
  if (outside_ != 0) {
    raise(outside_);
  } else if (own_pipe_) {
    raise(SIGPIPE);
  }
}

int EndingSignalsHeld::Depth() { return g_hold_depth; }

void EndingSignalsHeld::AnswerIn(bool in) {
  if (g_hold_depth != 1) return;
  std::lock_guard<std::mutex> lock(g_notice_lock);
  g_answer_in = in;
}

int EndingSignalsHeld::Arrived() const {
  TakeWriteSignals();
  if (outside_ != 0) return outside_;
  for (;;) {
    if (const int watched = g_watched_signal.load(); watched != 0) return watched;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return 0;
    for (int sig = 1; sig <= LastSignal(); ++sig) {
      if (IsWriteSignal(sig) || !IsHeldSignal(sig)) continue;
      if (sigismember(&pending, sig) == 1 && sigismember(&before_, sig) != 1) return sig;
    }
    // Not pending: not come yet, or taken by the watcher, which tells it
    // in a few instructions that never wait.
    if (!g_watcher_taking.load()) return g_watched_signal.load();
    sched_yield();
  }
}
