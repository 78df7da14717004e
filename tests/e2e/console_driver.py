# SPDX-License-Identifier: Apache-2.0
"""Drives the text console vkshell through a pseudo-terminal, as a person would.

The console runs in a pseudo-terminal of 80 columns (pexpect); what it
writes is rendered by pyte, so tests look at the screen a person sees.
Every answer is typed only once its prompt shows (the console empties
typed-ahead input before each prompt, as a person's console does); a
password is typed only once the terminal has stopped echoing.

    with Console(build_dir, [addr, "operator", "-c", "-p", str(port)], env=env) as con:
        con.expect("HSM User Password:")
        con.password("secret")
        con.expect("Option: ")
        assert "Main Menu" in con.text()
        con.answer("0")
        assert con.wait_exit() == 0

Expected screens are kept beside the tests in console_screens/<name>.txt;
`{addr}`, `{port}`, `{user}`, `{lib_version}` and `{hsm_version}` in them
are filled in from the test (Console.matches_screen).
"""
import os
import re
import signal
import time

import pexpect
import pyte

from nh_support import fake_usb_dir
from time_bounds import bound

COLUMNS = 80
ROWS = 60
# A wait's bound on a quiet machine; grown with the load where it is used.
DEFAULT_TIMEOUT = 20.0
SCREENS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console_screens")


def vkshell_path(build_dir):
    return os.path.join(build_dir, "apps", "vkshell", "vkshell")


def console_env(base=None, **extra):
    """The environment of a console run: the library logs to files in cwd."""
    env = dict(base if base is not None else os.environ)
    env.setdefault("TERM", "xterm")
    env.update({k: str(v) for k, v in extra.items()})
    return env


def with_card_stand_in(build_dir, env):
    """env with the libusb stand-in first on the loader's path: the console
    shows its smart-card entries by whether the library loads libusb, which
    must not depend on whether this machine has the real one."""
    env = dict(env)
    stand_in = fake_usb_dir(build_dir)
    folders = [f for f in env.get("LD_LIBRARY_PATH", "").split(":") if f and f != stand_in]
    env["LD_LIBRARY_PATH"] = ":".join([stand_in] + folders)
    return env


def default_signals():
    """The signal dispositions a program started from an interactive shell
    has, whatever this runner was started with: Python ignores SIGPIPE and
    SIGXFSZ, `nohup` ignores SIGHUP, a background job SIGINT and SIGQUIT,
    and a child would inherit all of that (the console rightly keeps an
    ignored signal ignored). Every signal is reset and none is blocked."""
    import signal
    for sig in signal.valid_signals():
        if sig in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # numbers the C library keeps for itself
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class ConsoleError(AssertionError):
    pass


class Console:
    """One vkshell run in a pseudo-terminal of COLUMNS x rows."""

    def __init__(self, build_dir, args=(), env=None, cwd=None, rows=ROWS, timeout=DEFAULT_TIMEOUT):
        self.program = vkshell_path(build_dir)
        self.args = [str(a) for a in args]
        self.env = with_card_stand_in(build_dir, env if env is not None else console_env())
        self.cwd = cwd
        self.rows = rows
        self.timeout = timeout
        self.child = None
        self.raw = b""             # every byte the console wrote
        self.mark = 0              # where expect() looks from in the plain transcript
        # The screen is drawn from the bytes when a test looks at it, and the
        # plain transcript is made again only when bytes came: a wait looks
        # at the output many times, and a long session writes a lot.
        self.screen = pyte.Screen(COLUMNS, rows)
        self.stream = pyte.ByteStream(self.screen)
        self._drawn = 0            # bytes of raw the screen has been fed
        self._plain = (0, "")      # (bytes of raw, their transcript)
        self.exit_code = None
        self.reader_pid = None     # the console's pid when the child is a wrapper of it

    # ---- process ---------------------------------------------------------
    def start(self, preexec_fn=None):
        """Starts the console on a pseudo-terminal; preexec_fn (default:
        every signal at its default action) runs in the child first."""
        if not os.path.exists(self.program):
            raise ConsoleError(f"vkshell not built: {self.program}")
        self.child = pexpect.spawn(self.program, self.args, env=self.env, cwd=self.cwd,
                                   dimensions=(self.rows, COLUMNS), echo=True, timeout=self.timeout,
                                   preexec_fn=preexec_fn or default_signals)
        # No pause before each send: answers wait for the console's read
        # instead (_before_answer).
        self.child.delaybeforesend = None
        self._answered_wait = None
        return self

    def __enter__(self):
        return self if self.child is not None else self.start()

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.child is None:
            return
        if self.child.isalive():
            # Hung up, as a closed terminal would do; killed if it has not
            # ended half a second later. Its output is read meanwhile, so a
            # full terminal never holds it.
            for sig in (signal.SIGHUP, signal.SIGCONT):
                try:
                    os.kill(self.child.pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + bound(0.5)
            while self._pump(0.01) and self.child.isalive() and time.monotonic() < deadline:
                pass
            if self.child.isalive():
                self.child.kill(signal.SIGKILL)
        # Nothing left to wait for after the descriptor's close.
        self.child.delayafterclose = 0
        self.child.close(force=True)

    def _pump(self, timeout):
        """Reads what the console wrote within timeout; False once it ended."""
        try:
            data = self.child.read_nonblocking(65536, timeout=timeout)
        except pexpect.TIMEOUT:
            return True
        except pexpect.EOF:
            return False
        self.raw += data
        return True

    def wait_exit(self, timeout=None):
        """Waits for the end of the program; its exit code (0..255)."""
        deadline = time.monotonic() + bound(timeout or self.timeout)
        while self._pump(0.1):
            if time.monotonic() > deadline:
                raise ConsoleError("vkshell did not end\n" + self.text())
        self.child.wait()
        self.exit_code = self.child.exitstatus if self.child.exitstatus is not None else 128 + self.child.signalstatus
        return self.exit_code

    # ---- what is shown -----------------------------------------------------
    def transcript(self):
        """Everything written so far, escape sequences removed."""
        if self._plain[0] != len(self.raw):
            text = self.raw.decode(errors="replace")
            self._plain = (len(self.raw), re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r", ""))
        return self._plain[1]

    def lines(self):
        """The rendered screen, trailing blanks removed."""
        if self._drawn < len(self.raw):
            self.stream.feed(self.raw[self._drawn:])
            self._drawn = len(self.raw)
        return [line.rstrip() for line in self.screen.display]

    def text(self):
        return "\n".join(self.lines()).rstrip("\n")

    def expect(self, pattern, timeout=None, regex=False):
        """Waits until pattern appears in the output after the last match;
        returns the output up to and including it."""
        deadline = time.monotonic() + bound(timeout or self.timeout)
        while True:
            plain = self.transcript()
            tail = plain[self.mark:]
            if regex:
                m = re.search(pattern, tail)
                found = (m.start(), m.end()) if m else None
            else:
                at = tail.find(pattern)
                found = (at, at + len(pattern)) if at >= 0 else None
            if found:
                self.mark += found[1]
                return tail[:found[1]]
            if time.monotonic() > deadline:
                raise ConsoleError(f"{pattern!r} not shown; screen:\n{self.text()}\n--- since last match:\n{tail}")
            if not self._pump(0.1):
                tail = self.transcript()[self.mark:]
                if not (re.search(pattern, tail) if regex else pattern in tail):
                    raise ConsoleError(f"vkshell ended before {pattern!r}; output:\n{tail}")

    def settle(self, quiet=0.3):
        """Reads until the console has been quiet for a moment."""
        while True:
            before = len(self.raw)
            if not self._pump(quiet) or len(self.raw) == before:
                return

    # ---- typing --------------------------------------------------------------
    # The console empties what was typed ahead before it shows a prompt, so
    # that a key pressed a moment early never answers the next question; a
    # key sent while the console is still on its way to the prompt is lost.
    # An answer (answer, enter, password, end_input) is therefore sent once
    # the console is blocked reading its terminal, in a read that began after
    # the last answer: told by its count of waits (a read that has not
    # returned yet keeps the count it had when the last answer was sent).
    # type() sends at once: keys typed ahead or during an operation, on
    # purpose.
    def _console_wait(self):
        """(blocked reading the terminal, the count of waits) of the console's
        main thread; (True, None) once it is gone."""
        pid = self.reader_pid or self.child.pid
        try:
            counts = []
            for _ in range(2):
                with open(f"/proc/{pid}/status", encoding="ascii") as f:
                    counts.append(next(int(line.split()[1]) for line in f
                                       if line.startswith("voluntary_ctxt_switches:")))
                if not counts[1:]:
                    with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
                        call = f.read().split()
        except (OSError, StopIteration, ValueError):
            return True, None
        # read(2) of descriptor 0, seen between two equal counts: one wait.
        return call[:2] == ["0", "0x0"] and counts[0] == counts[1], counts[0]

    def _before_answer(self, timeout=None):
        deadline = time.monotonic() + bound(timeout or self.timeout)
        while self.child.isalive():
            reading, waits = self._console_wait()
            if reading and (waits is None or waits != self._answered_wait):
                self._answered_wait = waits
                return
            if time.monotonic() > deadline:
                watched = "" if self.reader_pid else " (a wrapper of the console? name it in reader_pid)"
                raise ConsoleError(f"the console did not wait for an answer{watched}; screen:\n" + self.text())
            self._pump(0.002)
        raise ConsoleError("the console ended before the answer; output:\n" + self.transcript()[self.mark:])

    def type(self, text):
        self.child.send(text)

    def answer(self, text):
        """Types a line (ENTER is carriage return, as a keyboard sends)."""
        self._before_answer()
        self.child.send(text + "\r")

    def enter(self):
        self._before_answer()
        self.child.send("\r")

    def wait_no_echo(self, timeout=None):
        """Waits until the console has switched its terminal to unechoed keys."""
        deadline = time.monotonic() + bound(timeout or self.timeout)
        while self.child.getecho():
            if time.monotonic() > deadline:
                raise ConsoleError("the terminal kept echoing at a password prompt")
            self._pump(0.02)

    def password(self, secret, enter=True):
        """Types a secret at an unechoed prompt."""
        self.wait_no_echo()
        if enter:
            self._before_answer()
        self.child.send(secret + ("\r" if enter else ""))

    def end_input(self):
        """End of input (Ctrl-D at the start of a line)."""
        self._before_answer()
        self.child.sendeof()

    def terminal_mode_is_normal(self):
        """Line editing and echo on: the mode a shell expects back."""
        import termios
        attrs = termios.tcgetattr(self.child.child_fd)
        lflag = attrs[3]
        return bool(lflag & termios.ECHO) and bool(lflag & termios.ICANON)

    # ---- expected screens --------------------------------------------------------
    def matches_screen(self, name, **values):
        """Compares the rendered screen with console_screens/<name>.txt."""
        with open(os.path.join(SCREENS_DIR, name + ".txt"), encoding="utf-8") as f:
            expected = f.read()
        for key, value in values.items():
            expected = expected.replace("{" + key + "}", str(value))
        want = [line.rstrip() for line in expected.rstrip("\n").split("\n")]
        got = self.lines()
        while got and not got[-1]:
            got.pop()
        if got != want:
            import difflib
            diff = "\n".join(difflib.unified_diff(want, got, "expected", "shown", lineterm=""))
            raise ConsoleError(f"screen {name} differs:\n{diff}")
        return True
