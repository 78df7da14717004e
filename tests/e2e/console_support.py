# SPDX-License-Identifier: Apache-2.0
"""What the console tests share: a simulated HSM with users, and the
environment and folder a vkshell run gets.

    def test_x(console_hsm, build_dir):
        hsm = console_hsm
        hsm.add_user("operator", "s3cret", acl=0x80)
        with hsm.console(build_dir, [hsm.addr, "operator", "-p", hsm.port]) as con:
            ...
"""
import os

from console_driver import Console, ConsoleError, console_env


class ConsoleHsm:
    """A started simulator (SimProcess) and a private folder for the console."""

    def __init__(self, sim, pki, home):
        self.sim = sim
        self.pki = pki
        self.home = home

    @property
    def addr(self):
        return self.sim.addr

    @property
    def port(self):
        return str(self.sim.port)

    def control(self, command):
        answer = self.sim.control(command)
        if not answer.get("ok"):
            raise AssertionError(f"{command}: {answer.get('error')}")
        return answer

    def add_user(self, name, password, acl=None, **extra):
        command = {"cmd": "auth", "op": "add_user", "name": name, "password": password, **extra}
        if acl is not None:
            command["acl"] = acl
        return self.control(command)

    def set_firmware(self, version):
        return self.control({"cmd": "auth", "op": "set", "firmware": version})

    def requests(self, code=None):
        """Every request the simulator received, optionally of one code."""
        out = []
        for record in self.sim.records()["records"]:
            out += [r for r in record["requests"] if code is None or r["code"] == code]
        return out

    def env(self, **extra):
        """The console's environment: the test CA vouches for the simulator,
        saved credentials live in this test's own folder."""
        return console_env(HSM_TLS_TRUST="ca:" + self.pki["ca_cert"],
                           XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                           HOME=self.home, **extra)

    def console(self, build_dir, args=(), env=None, **kwargs):
        return Console(build_dir, args, env=env if env is not None else self.env(), cwd=self.home, **kwargs)


# The console's exit status when the operator left with 0 after an
# operation failed (an error line with a code was shown).
OPERATION_FAILED = 100

# The keep-alive probe's length word (-2371): the probe also asks for the
# information text.
PROBE_CODE = 1
PROBE_LEN = 0xFFFFF6BD


def probes(hsm):
    """How many keep-alive probes (and information reads) the HSM received."""
    return sum(1 for r in hsm.requests(PROBE_CODE) if r["len"] == PROBE_LEN)


def sessions_closed(hsm):
    """Connections whose close message the HSM received."""
    return sum(1 for record in hsm.sim.records()["records"] if record["close_seen"])


def write_credential(hsm, target, user, secret):
    """Saves a login for target in the console's credential store (the
    store's first form, which the library still reads)."""
    folder = os.path.join(hsm.home, "config", "velkor")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(os.path.join(hsm.home, "config"), 0o700)
    os.chmod(folder, 0o700)
    path = os.path.join(folder, "credentials")
    line = " ".join(x.encode().hex() for x in (target, user, secret))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("velkor-credentials 1\n" + line + "\n")


def login(hsm, build_dir, user, password, extra_args=(), env=None):
    """A console logged in from the command line, at the main menu."""
    con = hsm.console(build_dir, [hsm.addr, user, *extra_args], env=env).start()
    con.expect("HSM User Password:")
    con.password(password)
    con.expect("Option: ")
    return con


def leave_menus(con):
    """After a screen's pause: ENTER, then 0 at every menu up to the main
    menu's, and the console's exit status."""
    con.enter()
    while True:
        try:
            con.expect("Option: ")
        except ConsoleError:
            break   # the console ended: the main menu's 0 was the last answer
        con.answer("0")
    return con.wait_exit()


# Every signal whose default action ends a program and that a program can
# catch, by name, but the faults of its own code (SEGV, BUS, ILL, FPE): an
# operation the console holds them for waits for each of these. Two
# real-time numbers stand for their range.
HELD_SIGNALS = ["INT", "TERM", "HUP", "QUIT", "USR1", "USR2", "ALRM", "PIPE", "ABRT", "XFSZ", "XCPU", "VTALRM",
                "PROF", "IO", "SYS", "TRAP", "STKFLT", "PWR", "RTMIN", "RTMAX"]


def signal_pending(pid, number):
    """True once the signal waits at the process (held, not yet taken); also
    true when the process is gone, so a fault put back shows as an early end."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except FileNotFoundError:
        return True
    if fields.get("State", "").split()[0:1] == ["Z"]:
        return True
    bits = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
    return bool(bits >> (number - 1) & 1)


HELD_NOTICE = "The console ends once the HSM has answered the step under way"


def signal_at_held_step(con, sim, number, keys=False, name="h"):
    """While the simulator holds a step's answer (action option "hold"):
    the signal sent (keys: the terminal's interrupt key typed), waited for
    until it is at the console, then the answer let go."""
    import signal as signals
    import time
    from time_bounds import bound
    assert sim.control({"cmd": "held", "name": name, "timeout_ms": int(bound(10) * 1000)})["held"]
    if keys:
        assert number == signals.SIGINT
        con.type("\x03")
    else:
        os.kill(con.child.pid, number)
    deadline = time.monotonic() + bound(10)
    # Taken, the signal is said ("The console ends once the HSM has answered").
    while not (signal_pending(con.child.pid, number) or HELD_NOTICE in con.transcript()):
        assert time.monotonic() < deadline, "the signal never reached the console"
        con._pump(0.02)
    # The first signal waits for the HSM's answer: the console still runs
    # while the answer is held (a console that ends at once fails here).
    still = still_running(con.child.pid)
    if not still:
        sim.control({"cmd": "release", "name": name})
    assert still, "the console ended at the first signal, before the HSM answered:\n" + con.transcript()[-600:]
    sim.control({"cmd": "release", "name": name})


def still_running(pid):
    """True while the process runs (not ended, not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return False


# Calls a process sleeps in while it waits for an answer (x86-64 numbers):
# read, poll, recvfrom, recvmsg, ppoll.
WAITING_CALLS = {"0", "7", "45", "47", "271"}


def waiting_for_an_answer(pid):
    """True while the process sleeps in a read or a poll."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state == "S" and call in WAITING_CALLS


def sleeps(pid):
    """How many times the process went to sleep so far; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return None
    if fields.get("State", "Z").split()[0] in ("Z", "X"):
        return None
    return int(fields["voluntary_ctxt_switches"])


def until(condition, what, con=None, timeout=10):
    import time
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        if con is not None:
            con._pump(0.02)
        else:
            time.sleep(0.02)


def woken_by(pid, act, con=None):
    """While the process waits for an answer: act (a signal sent), then
    wait until the process has woken up from it (it went to sleep again, or
    it ended), so what the signal did is done before the answer comes."""
    until(lambda: waiting_for_an_answer(pid), "the process never waited for the answer", con)
    before = sleeps(pid)
    act()
    until(lambda: sleeps(pid) is None or sleeps(pid) > before, "the signal never woke the process", con)
