# SPDX-License-Identifier: Apache-2.0
"""A process that has loaded the simulator once and forks a new one per start.

Starting Python and importing the simulator (its handlers, python3-cryptography)
is most of what a simulator's start costs, and a test run starts thousands of
them. `python3 -m hsm_sim.zygote PATH` imports everything a simulator loads,
listens on the Unix socket PATH, prints "READY" and then, for each connection,
forks a child that runs the simulator's command line as `python3 -m hsm_sim`
would, with the caller's arguments, folder, environment, standard output and
standard error (both passed as descriptors). The connection answers the
child's pid and a pidfd for it, and later one line "EXIT <code>" (a negative
code: the signal that ended it, as subprocess gives it). The zygote ends, and
ends its children, when its standard input closes (the test process that
started it is gone).

ZygoteClient is the test side (launcher.SimProcess uses it when HSM_SIM_ZYGOTE
is 1): start() gives a ZygoteChild, which answers what launcher.SimProcess
asks of a subprocess.Popen.
"""
import array
import ctypes
import gc
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import traceback

READY_TIMEOUT_S = 120.0
MAX_FDS = 4
# Held across the fork, so that one sent to a new child the moment its pid is
# known is not taken by the zygote's own handlers in the child.
_HELD = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2}


# ---- the zygote -----------------------------------------------------------------
def _die_with_parent():
    """SIGKILL when the zygote ends (a simulator never outlives it); an
    already gone zygote ends the child now."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


def _run_child(argv, cwd, umask, env, out_fd, err_fd, close_fds, zygote_pid):
    """In the forked child (ending signals still blocked): becomes
    `python3 -m hsm_sim ARGV`; never returns."""
    code = 1
    try:
        _die_with_parent()
        if os.getppid() != zygote_pid:
            os._exit(128 + signal.SIGKILL)
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out_fd, 1)
        os.dup2(err_fd, 2)
        for fd in {null, out_fd, err_fd} - {0, 1, 2}:
            os.close(fd)
        # The dispositions a new simulator process has until it sets its own:
        # SIGPIPE stays ignored (a closed peer is an error, not the end), the
        # ending signals take their default action. A signal sent since the
        # fork was held and comes now.
        signal.set_wakeup_fd(-1)
        for sig in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD)
        os.umask(umask)
        os.chdir(cwd)
        os.environ.clear()
        os.environ.update(env)
        sys.argv = ["hsm_sim", *argv]
        from hsm_sim import __main__ as sim_main
        code = sim_main.main(argv)
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    except BaseException:  # noqa: B036 - the child must end here whatever happened
        traceback.print_exc()
        code = 1
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(code & 0xFF)


def _receive_request(conn):
    """(argv, cwd, umask, env, [fds]) of one request: the descriptors come
    with the first byte, the JSON text after it up to a newline; a request
    refused closes the descriptors it brought."""
    fds = array.array("i")
    msg, ancdata, _, _ = conn.recvmsg(1, socket.CMSG_SPACE(MAX_FDS * fds.itemsize))
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[:len(data) - (len(data) % fds.itemsize)])
    received = list(fds)
    try:
        text = b""
        while not text.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            text += chunk
        if msg != b"R" or len(received) != 2 or not text.endswith(b"\n"):
            raise ValueError("malformed start request")
        request = json.loads(text)
        return request["argv"], request["cwd"], int(request["umask"]), request["env"], received
    except BaseException:
        for fd in received:
            os.close(fd)
        raise


def serve(path):
    # Everything a simulator imports, loaded once here.
    from hsm_sim import __main__ as sim_main  # noqa: F401
    from hsm_sim import handlers
    handlers.load_all()
    # The TLS library fills its tables of algorithms at a process's first
    # context, a good part of a simulator's start: filled here, once.
    import ssl
    ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).set_ciphers("DEFAULT")
    ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # What is loaded now stays out of the collector's passes, in the zygote
    # and in every child: a pass would touch, and so copy, every page of it.
    gc.collect()
    gc.freeze()

    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    children = {}  # pid -> the connection that started it
    print("READY", flush=True)
    lifeline = sys.stdin.fileno()
    while True:
        readable, _, _ = select.select([listener, wake_r, lifeline], [], [])
        if lifeline in readable and not os.read(lifeline, 4096):
            break
        if wake_r in readable:
            try:
                while os.read(wake_r, 4096):
                    pass
            except BlockingIOError:
                pass
            while children:
                try:
                    pid, status = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    break
                if pid == 0:
                    break
                conn = children.pop(pid, None)
                if conn is not None:
                    try:
                        conn.sendall(f"EXIT {os.waitstatus_to_exitcode(status)}\n".encode())
                    except OSError:
                        pass
                    conn.close()
        if listener in readable:
            conn, _ = listener.accept()
            try:
                argv, cwd, umask, env, fds = _receive_request(conn)
            except (OSError, ValueError, KeyError, TypeError):
                conn.close()
                continue
            keep = [listener.fileno(), wake_r, wake_w, lifeline, conn.fileno(),
                    *(c.fileno() for c in children.values())]
            zygote_pid = os.getpid()
            signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
            try:
                pid = os.fork()
                if pid == 0:
                    _run_child(argv, cwd, umask, env, fds[0], fds[1], keep, zygote_pid)
            except OSError:
                conn.close()
                continue
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD)
                for fd in fds:
                    os.close(fd)
            pidfd = os.pidfd_open(pid)
            try:
                conn.sendmsg([f"PID {pid}\n".encode()],
                             [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [pidfd]))])
                children[pid] = conn
            except OSError:
                os.kill(pid, signal.SIGKILL)
                conn.close()
            finally:
                os.close(pidfd)
    # The test process is gone: so are the simulators it started.
    for pid in list(children):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while children and time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.05)
            continue
        children.pop(pid, None)
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return 0


# ---- the test side ---------------------------------------------------------------
class ZygoteChild:
    """A simulator forked by the zygote, with what SimProcess uses of Popen."""

    def __init__(self, args, conn, pid, pidfd, stdout):
        self.args = args
        self.pid = pid
        self.stdout = stdout
        self.returncode = None
        self._conn = conn
        self._pidfd = pidfd
        self._text = b""

    def _collect(self, timeout):
        """Reads the exit line within timeout (None: no limit); True once known."""
        if self.returncode is not None:
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not select.select([self._conn], [], [], left)[0]:
                return False
            chunk = self._conn.recv(256)
            self._text += chunk
            if not chunk or self._text.endswith(b"\n"):
                break
        parts = self._text.split()
        if len(parts) == 2 and parts[0] == b"EXIT":
            self.returncode = int(parts[1])
        else:
            # The zygote went away first: the child, killed with it, is told
            # ended once its pidfd says so (its status went to nobody).
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not select.select([self._pidfd], [], [], left)[0]:
                return False
            self.returncode = -signal.SIGKILL
        self._conn.close()
        os.close(self._pidfd)
        self._pidfd = -1
        return True

    def poll(self):
        self._collect(0)
        return self.returncode

    def wait(self, timeout=None):
        if not self._collect(timeout):
            raise subprocess.TimeoutExpired(self.args, timeout)
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            try:
                signal.pidfd_send_signal(self._pidfd, sig)
            except ProcessLookupError:
                pass

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)


class ZygoteClient:
    """Starts the zygote (python, cwd: the simulator's folder) and asks it for
    children."""

    def __init__(self, python, python_args, cwd):
        import tempfile
        from .launcher import SimError, read_line
        self.owner = os.getpid()
        # A name shorter than a simulator's control socket's: wherever a
        # simulator can start, so can its zygote.
        self._dir = tempfile.mkdtemp(prefix="hsz-")
        self.path = os.path.join(self._dir, "z")
        self.proc = subprocess.Popen([python, *python_args, "-m", "hsm_sim.zygote", self.path], cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = read_line(self.proc.stdout.fileno(), READY_TIMEOUT_S)
        if line != "READY":
            self.close()
            raise SimError(f"simulator zygote did not get ready: {line!r}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, argv, cwd, stderr_fd):
        """Forks a simulator with argv; its standard output is a new pipe
        (ZygoteChild.stdout), its standard error stderr_fd."""
        out_r, out_w = os.pipe2(os.O_CLOEXEC)
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(self.path)
            conn.sendmsg([b"R"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [out_w, stderr_fd]))])
            umask = os.umask(0o077)
            os.umask(umask)
            conn.sendall(json.dumps({"argv": list(argv), "cwd": cwd, "umask": umask,
                                     "env": dict(os.environ)}).encode() + b"\n")
            fds = array.array("i")
            msg, ancdata, _, _ = conn.recvmsg(256, socket.CMSG_SPACE(fds.itemsize))
            for level, kind, data in ancdata:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(data[:len(data) - (len(data) % fds.itemsize)])
            parts = msg.split()
            if len(parts) != 2 or parts[0] != b"PID" or len(fds) != 1:
                for fd in fds:
                    os.close(fd)
                from .launcher import SimError
                raise SimError(f"simulator zygote refused the start: {msg!r}")
        except BaseException:
            conn.close()
            os.close(out_r)
            raise
        finally:
            os.close(out_w)
        return ZygoteChild(["hsm_sim", *argv], conn, int(parts[1]), fds[0], os.fdopen(out_r, "rb", buffering=0))

    def close(self):
        if os.getpid() != self.owner:
            return  # a forked copy of the test process: the zygote is its parent's
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        try:
            os.unlink(self.path)
        except OSError:
            pass
        try:
            os.rmdir(self._dir)
        except OSError:
            pass


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 -m hsm_sim.zygote SOCKET-PATH")
    sys.exit(serve(sys.argv[1]))
