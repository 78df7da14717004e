// SPDX-License-Identifier: Apache-2.0
// console_io.h - the console's terminal layer: lines and single keys read
// from standard input, emptying of typed-ahead input, and the terminal mode
// used for unechoed password entry, restored on every path and at exit.
//
// Line readers see end of input as an empty answer (a cancel); once input
// has ended, ConsoleInputEnded() stays true and every later read ends at
// once, so no question is ever asked without end.
#ifndef VKSHELL_CONSOLE_IO_H
#define VKSHELL_CONSOLE_IO_H

#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <string>

// The descriptor input is read from (standard input unless a test sets it).
void SetConsoleInputFd(int fd);
int ConsoleInputFd();
bool ConsoleIsTerminal();
// True once a read met the end of input.
bool ConsoleInputEnded();
// Forgets the end of input and anything buffered (tests only).
void ResetConsoleInput();

// Discards what was typed ahead on a terminal. Piped input is left alone:
// there every line is an answer given in advance.
void FlushConsoleInput();

// Reads one line without its newline. A line of more than max_chars
// characters is read to its end and refused whole: line comes back empty
// and *too_long (when given) is set, so a cut answer is never acted on. On a
// terminal in line mode a line of 4095 bytes or more is refused so too: the
// terminal keeps no more of a line and drops the rest of what was typed.
// False at end of input with nothing read; a last line without a newline is
// still returned.
bool ReadConsoleLine(std::string& line, size_t max_chars, bool* too_long = nullptr);

// One key: on a terminal in key mode (see ConsoleKeyMode) a single byte as
// typed; elsewhere the next byte of input. -1 at end of input.
int ReadConsoleKey();

// While alive, the terminal delivers single keys unechoed (no line editing,
// no signal keys, carriage return kept). Does nothing off a terminal. The
// mode put back is the one found when the console takes the terminal: at
// the start in the foreground; for a console in the background, once it is
// brought to the foreground (its first read stops it until then); and again
// after every stop and continue, since the shell or the user may have set
// another mode meanwhile. It is put back by the destructor, at exit and on
// every signal whose default action ends the program (every number up to
// SIGRTMAX but the ignored, stop and continue ones), fatal ones included: the handler
// restores the mode, then the signal takes its course (the handler that was
// there before, or the default action). A stop (SIGTSTP, SIGTTIN, SIGTTOU)
// gives the shell its mode back, then stops; the continue applies the key
// mode again.
class ConsoleKeyMode {
 public:
  ConsoleKeyMode();
  ~ConsoleKeyMode();
  ConsoleKeyMode(const ConsoleKeyMode&) = delete;
  ConsoleKeyMode& operator=(const ConsoleKeyMode&) = delete;

  bool active() const { return active_; }
  // The terminal's own key for VINTR, VEOF, VQUIT, VSUSP... (0 when none or
  // off a terminal): with signal keys off they arrive as plain bytes.
  unsigned char Control(int which) const;
  // What the suspend key does in a shell: stop until continued.
  void Suspend();

 private:
  bool active_ = false;
};

// While alive, its words are said on standard error when a signal ends the
// console: what an operation left behind that the screen would otherwise have
// said (a card set written in part, an HSM step whose answer never came).
// Said from the signal's handler, before the signal takes its course, and
// once only. Set() replaces the words as the operation goes on; an empty
// text says nothing. One made inside another (a held step inside an
// operation) says its words first, then the outer one's as they stand then;
// its destructor leaves the outer one's words alone.
class SaidIfEndedBySignal {
 public:
  SaidIfEndedBySignal();
  ~SaidIfEndedBySignal();
  SaidIfEndedBySignal(const SaidIfEndedBySignal&) = delete;
  SaidIfEndedBySignal& operator=(const SaidIfEndedBySignal&) = delete;

  void Set(const std::string& words);
  // The words of the ones this was made inside, as they stand now (empty
  // when none).
  std::string outer() const;
};

// While alive, every signal whose default action ends the console and that
// can be caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGPIPE, SIGABRT, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
// SIGSYS, SIGTRAP, SIGSTKFLT, SIGPWR and the real-time ones) is held: an
// operation whose steps each change the HSM finishes the step at the HSM,
// or undoes what it made, and says what exists before the console ends.
// Not held: the faults of the console's own code (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE) and ignored signals. A SIGPIPE or SIGXFSZ the kernel sends for the
// console's own write keeps the handling it had (EFBIG for the write past a
// file-size limit; the end, with SIGPIPE's status, for a dead output, after
// the operation): neither counts as arrived. Arrived()
// tells a held signal apart; the destructor flushes what was said and lets
// a held signal take its course (the console then ends with that signal's
// status, as it would have).
//
// A held signal never keeps the console running without end (an HSM that
// does not answer, a closed terminal): a second one sent from outside ends
// it at once with its own status, after the words of the operation's
// SaidIfEndedBySignal (what may exist) and with the terminal's mode put back.
// A closed terminal (its hang-up seen on the input terminal) ends it at once
// the same way, as a hang-up: nobody is left to send the second signal.
// A thread of its own watches for them while the operation waits; its one
// wait ends when the hold does, whoever took the signal, and what it says
// on standard error waits for nothing (words it cannot write are dropped).
class EndingSignalsHeld {
 public:
  // How many holds are alive (one inside another adds to the count).
  static int Depth();

  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  // The number of a held signal that arrived, 0 when none.
  int Arrived() const;

  // Whether the answer to the request under way is in. A first signal the
  // watcher takes once it is (a busy machine gave it no turn before) waits
  // for nothing: its notice is not said, so the screen's words about the
  // answer stay the last said. Only the outermost hold's request counts.
  void AnswerIn(bool in);

 protected:
  // Holds Ctrl-C (SIGINT) alone, for a screen that Ctrl-C ends: the first
  // one is the screen's (latch set once the hold ends, never sent again),
  // a second one ends the console at once.
  explicit EndingSignalsHeld(volatile sig_atomic_t* interrupt_latch);

 private:
  void Hold(const sigset_t& set);
  // Takes the pending SIGPIPE and SIGXFSZ and tells the console's own
  // from the ones sent from outside.
  void TakeWriteSignals() const;
  void Watch(const sigset_t& held);

  sigset_t before_;
  mutable int outside_ = 0;
  mutable bool own_pipe_ = false;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  bool watching_ = false;
  pthread_t watcher_{};
  volatile sig_atomic_t* interrupt_latch_ = nullptr;
};

// While alive (a live screen's request to the HSM: the monitors), Ctrl-C is
// held for the screen as EndingSignalsHeld holds the ending signals for an
// operation: the first one is said ("The screen ends once the HSM has
// answered the request under way; a second Control+C ends the console at
// once.") and sets *latch when the hold ends, so the screen ends once the
// answer is in and the session goes on; a second one ends the console at
// once, whatever the HSM does, with SIGINT's status, after the words of the
// request's SaidIfEndedBySignal and with the terminal's mode put back. Other
// signals keep their handling.
class InterruptHeldForAnswer : private EndingSignalsHeld {
 public:
  explicit InterruptHeldForAnswer(volatile sig_atomic_t* latch) : EndingSignalsHeld(latch) {}
};

#endif  // VKSHELL_CONSOLE_IO_H
