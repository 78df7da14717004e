# SPDX-License-Identifier: Apache-2.0
"""Drives the graphical console the way a person does, on a private X display.

GuiDisplay starts Xvfb on a free display (-displayfd), a D-Bus session bus and
the accessibility bus, and puts DISPLAY and DBUS_SESSION_BUS_ADDRESS into this
process's environment (the accessibility client library binds to them once,
so one display serves a whole pytest run). Console starts one program on it
with a home and XDG folders of its own. Controls are found by role and
accessible name in the accessibility tree, clicked at their on-screen extents
and typed into with xdotool; screenshots are taken and read with Pillow (its
X grab of the whole screen, written as PNG at the fastest compression).

There is no window manager: a new dialog gets the keyboard focus from the
driver (focus_window) before keys are sent, and the window state a manager
would set (maximized) is set by the driver the way a manager sets it.
"""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import threading
import time
import sys
import zlib

from PIL import Image, ImageChops, ImageGrab

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from time_bounds import bound  # noqa: E402

SCREEN_W, SCREEN_H = 1600, 900
# Every wait's bound on a quiet machine; wait_for grows it with the load.
TIMEOUT_S = 20.0
# The pause after a key and before a click (the pointer moved onto the
# control): a person's pace, the same at every load, as the events reach the
# program in order. After a click and before typing it is a quiet machine's
# time grown with the load (see click_at).
INPUT_SETTLE_S = 0.2
POINTER_SETTLE_S = 0.15
# The pointer's rest on a menu entry before its submenu opens.
HOVER_REST_S = 0.3
# How long typing waits for the program to take the typed text (a quiet
# machine's; wait_for grows it), after which the test's own check says what
# the field kept.
TYPED_S = 5.0
# How long one accessibility call may take before it fails.
ATSPI_CALL_TIMEOUT_MS = 10000


class DriverError(AssertionError):
    pass


_ANSWER_REGISTRY = False


def answer_registry(on):
    """While on, every pause of the driver (and wait_for's) also runs what
    GLib's default main context has pending, so this process answers the
    accessibility registry while a test waits: the registry's calls to a
    silent client stall every program's registration behind them. It runs on
    the thread that calls the accessibility library, as it must: neither
    that library nor the main context may be used from two threads."""
    global _ANSWER_REGISTRY
    _ANSWER_REGISTRY = on


def pause(seconds):
    """Lets `seconds` pass (answering the registry when answer_registry is on)."""
    deadline = time.monotonic() + seconds
    context = None
    if _ANSWER_REGISTRY:
        from gi.repository import GLib
        context = GLib.MainContext.default()
    while True:
        if context is not None:
            while context.pending():
                context.iteration(False)
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.05) if context is not None else left)


def quiet(seconds):
    """Lets time pass where nothing may happen: the test then checks that
    nothing did (no box, no request, no second write). A quiet machine's
    `seconds`, grown with the load like every bound: on a busy machine what
    must not happen would come later too."""
    pause(bound(seconds))


def wait_for(what, fn, timeout=TIMEOUT_S, interval=0.1):
    """Calls fn until it returns something true; that value, else DriverError
    once `timeout` (a quiet machine's seconds, grown with the load) passed."""
    limit = bound(timeout)
    deadline = time.monotonic() + limit
    last_exc = None
    while True:
        try:
            value = fn()
            if value:
                return value
        except Exception as exc:  # the tree changes under our feet
            last_exc = exc
        if time.monotonic() > deadline:
            raise DriverError(f"timed out waiting for {what} after {limit:.0f} s"
                              + (f" ({last_exc})" if last_exc else ""))
        pause(interval)


def _read_line_from_fd(fd, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise DriverError("no answer from a helper process")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                break
            data += chunk
    return data.decode().strip()


def private_folders(root):
    """A home, XDG folders and a runtime folder of one display's own.

    The accessibility bus launcher puts its socket under $XDG_RUNTIME_DIR/at-spi
    (or ~/.cache/at-spi without one), named only by the display number; GLib,
    dconf and D-Bus autolaunch use ~/.cache, ~/.dbus and the runtime folder
    too. Two walks side by side that shared them would replace or remove each
    other's sockets (and a client that cannot reach its accessibility bus
    aborts), so every display gets all of them under its own work folder."""
    home = os.path.join(root, "home")
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
           "XDG_STATE_HOME": os.path.join(home, ".local", "state"), "XDG_RUNTIME_DIR": os.path.join(root, "run")}
    for path in env.values():
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
    return env


def start_xvfb(env):
    """Starts Xvfb on a display number nobody holds; (process, ":N").

    The number is claimed through the server's lock file in /tmp, which every
    network namespace shares. Xvfb's own search (-displayfd alone) probes by
    binding the listening sockets instead, and in a network namespace of its
    own the abstract socket of every number is free, so walks in neighbouring
    namespaces picked the same number and took over each other's socket path.
    A number held by another server makes Xvfb exit at once; the next is tried.
    """
    first = 300 + os.getpid() % 600
    for n in range(first, first + 400):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(w), "-screen", "0",
                                 f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.close(w)
        try:
            answer = _read_line_from_fd(r, 60)
        except DriverError:
            answer = ""
        finally:
            os.close(r)
        if answer == str(n):
            return xvfb, f":{n}"
        _end(xvfb)
    raise DriverError("no free X display number")


def _end(proc):
    """Ends a helper we started and whatever it started in its session."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


class GuiDisplay:
    """Xvfb + D-Bus session + accessibility bus, for this process and its children.

    Everything is private to this display: its runtime folder and home, its
    display number, its session bus (a socket in its runtime folder) and its
    accessibility bus with the registry already answering when start returns.
    """

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []
        self.display = None
        self.env = None

    def start(self):
        for tool in ("Xvfb", "xdotool", "xprop", "dbus-daemon", "dbus-send"):
            if shutil.which(tool) is None:
                raise DriverError(f"{tool} is missing (scripts/install-deps installs it)")
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "XAUTHORITY"):
            env.pop(name, None)
        env.update(private_folders(self.workdir))
        env["GTK_MODULES"] = ""
        xvfb, self.display = start_xvfb(env)
        self.procs.append(xvfb)
        env["DISPLAY"] = self.display
        x_keys_do_not_repeat(self.display)

        r, w = os.pipe()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}",
                                "--address=unix:dir=" + env["XDG_RUNTIME_DIR"]], pass_fds=(w,), env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        self.procs.append(bus)
        try:
            env["DBUS_SESSION_BUS_ADDRESS"] = _read_line_from_fd(r, 60)
        finally:
            os.close(r)
        launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(launcher)
        self.env = env
        address = wait_for("the accessibility bus", self._a11y_bus_address, timeout=60)
        env["AT_SPI_BUS_ADDRESS"] = address
        # The registry is started on demand; a client that looks before it
        # answers sees an empty desktop.
        wait_for("the accessibility registry", lambda: subprocess.run(
            ["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.a11y.atspi.Registry",
             "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer.Ping"],
            env=env, capture_output=True, timeout=30).returncode == 0, timeout=60, interval=0.2)
        # The accessibility client library of this process binds to these at
        # its first use.
        os.environ.update(env)
        return self

    def _a11y_bus_address(self):
        out = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], capture_output=True, text=True,
                             env=self.env).stdout
        m = re.search(r'"(unix:[^"]+)"', out)
        return m.group(1) if m else None

    def stop(self):
        for p in reversed(self.procs):
            _end(p)
        self.procs.clear()


class ManagedDisplay:
    """A second private display with a window manager (jwm), for what only a
    manager does to a window (maximize and restore). No accessibility bus:
    programs on it are driven through X alone."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []
        self.display = None

    def start(self):
        if shutil.which("jwm") is None:
            raise DriverError("jwm is missing (scripts/install-deps installs it)")
        env = dict(os.environ)
        env.update(private_folders(self.workdir))
        xvfb, self.display = start_xvfb(env)
        self.procs.append(xvfb)
        env["DISPLAY"] = self.display
        x_keys_do_not_repeat(self.display)
        rc = os.path.join(self.workdir, "jwmrc")
        with open(rc, "w") as f:
            f.write('<?xml version="1.0"?>\n<JWM></JWM>\n')
        self.procs.append(subprocess.Popen(["jwm", "-display", self.display, "-f", rc], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-display", self.display, "-root", "_NET_SUPPORTING_WM_CHECK"],
            capture_output=True, text=True).stdout, timeout=60)
        return self

    def env(self):
        """What a program started on this display gets."""
        return {"DISPLAY": self.display, "NO_AT_BRIDGE": "1"}

    def stop(self):
        GuiDisplay.stop(self)


@contextlib.contextmanager
def _x_display(display):
    """libX11 (through ctypes) and a connection to `display`, closed after:
    the few calls the driver makes that no command-line tool offers."""
    import ctypes
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise DriverError(f"cannot open display {display}")
    try:
        yield x, dpy
    finally:
        x.XCloseDisplay(dpy)


def _x_client_message(display, wid, to_root, message_type, data):
    """Sends a 32-bit ClientMessage about window wid: to the root window (for
    the window manager) or to the window itself."""
    with _x_display(display) as (x, dpy):
        _x_send_client_message(x, dpy, wid, to_root, message_type, data)


def _x_send_client_message(x, dpy, wid, to_root, message_type, data):
    import ctypes
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    atom = lambda name: x.XInternAtom(dpy, name.encode(), 0) if name else 0  # noqa: E731
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.send_event = 1
    event.xclient.window = int(wid)
    event.xclient.message_type = atom(message_type)
    event.xclient.format = 32
    for i, value in enumerate(data):
        event.xclient.data[i] = atom(value) if isinstance(value, str) else value
    if to_root:
        substructure = (1 << 19) | (1 << 20)
        x.XSendEvent(dpy, x.XDefaultRootWindow(dpy), 0, substructure, ctypes.byref(event))
    else:
        x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(event))
    x.XFlush(dpy)


def x_keys_do_not_repeat(display):
    """Turns the display's key repeat off. xdotool sends a key's press and
    its release apart; on a loaded machine the gap can pass the server's
    repeat delay (660 ms), and the server then repeats the key held: a
    field gets the character many times over."""
    import ctypes
    with _x_display(display) as (x, dpy):
        x.XAutoRepeatOff.argtypes = [ctypes.c_void_p]
        x.XAutoRepeatOff(dpy)
        x.XSync(dpy, 0)


def x_send_wm_state(display, wid, add, first, second=""):
    """Asks the window manager to add or remove states of a window (EWMH
    _NET_WM_STATE client message), as a title-bar button does."""
    _x_client_message(display, wid, True, "_NET_WM_STATE", [1 if add else 0, first, second, 1])


def x_send_delete_window(display, wid):
    """Asks the window to close (WM_DELETE_WINDOW), as a title bar's close
    box does through the window manager."""
    _x_client_message(display, wid, False, "WM_PROTOCOLS", ["WM_DELETE_WINDOW", 0])


def x_send_close_request(display, wid):
    """Asks the window manager to close a window (EWMH _NET_CLOSE_WINDOW), as
    a taskbar's close does; the manager then sends the window its close."""
    _x_client_message(display, wid, True, "_NET_CLOSE_WINDOW", [0, 2])


_ATSPI_TIMEOUT_SET = False


def _atspi():
    global _ATSPI_TIMEOUT_SET
    # The accessibility library and GLib's main context it answers through
    # are not safe across threads: a test that runs another thread beside
    # them (one pumping the context, say) fails here, every time, rather
    # than crashing now and then.
    others = [t.name for t in threading.enumerate() if t is not threading.current_thread()]
    if others or threading.current_thread() is not threading.main_thread():
        raise DriverError(f"the accessibility library is called while other threads run: {others}")
    import pyatspi  # bound to the display's buses at first import
    if not _ATSPI_TIMEOUT_SET:
        # The accessibility library gives a program 800 ms to answer a call;
        # on a loaded machine a free main loop can take longer, and the call
        # then fails ("timeout from dbind") although nothing is blocked.
        from gi.repository import Atspi
        Atspi.set_timeout(ATSPI_CALL_TIMEOUT_MS, 15000)
        _ATSPI_TIMEOUT_SET = True
    return pyatspi


def _name_matches(want, name):
    """`want` is the exact name or a compiled pattern."""
    return want.fullmatch(name) is not None if hasattr(want, "fullmatch") else want == name


def role_name(node):
    return node.getRoleName()


def walk(node, depth=0, max_depth=60):
    """Every node below `node` (depth first), `node` included."""
    yield node
    if depth >= max_depth:
        return
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1, max_depth)


def is_showing(node):
    pyatspi = _atspi()
    return node.getState().contains(pyatspi.STATE_SHOWING)


def extents(node):
    pyatspi = _atspi()

    def read():
        # A node just made may not offer its geometry yet
        # (NotImplementedError): asked again until it does.
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.x, box.y, box.width, box.height)
    return wait_for("the extents of " + repr(getattr(node, "name", "?")), read)


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def registry_let_go(timeout=10):
    """Waits until the accessibility registry lists no program that has
    ended: its calls to an ended program stall whoever registers next."""
    pyatspi = _atspi()

    def let_go():
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clear_cache()  # the registry's list now, not this process's copy
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None:
                continue
            try:
                pid = app.get_process_id()
            except Exception:  # the program's bus name is gone: not let go yet
                return False
            if not _running(pid):
                return False
        return True
    wait_for("the accessibility registry to let go of ended programs", let_go, timeout)


def settle_enabled(node, timeout=10):
    pyatspi = _atspi()

    def enabled():
        try:
            return node.getState().contains(pyatspi.STATE_SENSITIVE)
        except Exception:  # a node gone meanwhile: the click says so
            return True
    end = time.monotonic() + bound(timeout)
    while not enabled() and time.monotonic() < end:
        time.sleep(0.05)


def _typed_state(field):
    """(characters, characters selected, a password field, its text) of a
    text control: typing replaces its selection."""
    try:
        text = field.queryText()
        selected = 0
        for i in range(text.getNSelections()):
            start, end = text.getSelection(i)
            selected += abs(end - start)
        return text.characterCount, selected, role_name(field) == "password text", text.getText(0, -1)
    except Exception:  # the field went away: nothing to wait for
        return None


def center(node):
    x, y, w, h = extents(node)
    return x + w // 2, y + h // 2


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, timeout=15)


def _keysym_of(char):
    """The key symbol that stands for `char` (Xlib's own rule for "U+hex"
    names: Latin-1 keeps its code, the rest are Unicode key symbols)."""
    code = ord(char)
    return code if code < 0x100 else code | 0x01000000


def bind_characters(display, text):
    """Binds each character of `text` that no key of the display's keymap
    gives to a spare key code, for good.

    xdotool types a character absent from the keymap by binding a spare key
    code, sending the key and putting the keymap back at once. A program
    that reads the key after the put-back (a loaded one, behind on its
    events) finds no symbol on it and the character is lost. A key bound
    before the typing and left bound reads the same whenever it is read,
    and xdotool then types it as any key of the keymap. A key code once
    bound stays bound: the display's programs never see a mapping change
    again for that character."""
    wanted = {_keysym_of(c) for c in text if not (" " <= c <= "~" or c in "\n\t")}
    if not wanted:
        return
    import ctypes
    with _x_display(display) as (x, dpy):
        x.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        x.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        x.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        x.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        low, high = ctypes.c_int(), ctypes.c_int()
        x.XDisplayKeycodes(dpy, ctypes.byref(low), ctypes.byref(high))
        count = high.value - low.value + 1
        per = ctypes.c_int()
        syms = x.XGetKeyboardMapping(dpy, low.value, count, ctypes.byref(per))
        if not syms:
            raise DriverError(f"cannot read the keymap of display {display}")
        keymap = [[syms[i * per.value + j] for j in range(per.value)] for i in range(count)]
        x.XFree(syms)
        for sym in sorted(wanted - {s for row in keymap for s in row}):
            spare = next((i for i, row in enumerate(keymap) if not any(row)), None)
            if spare is None:
                raise DriverError(f"no spare key code left on display {display} for symbol {sym:#x}")
            # Every group and level gives the symbol: no modifier is needed.
            keymap[spare] = [sym] * per.value
            x.XChangeKeyboardMapping(dpy, low.value + spare, per.value, (ctypes.c_ulong * per.value)(*keymap[spare]), 1)
        x.XSync(dpy, 0)


class Console:
    """One run of a program on the display, found in the accessibility tree by its pid."""

    def __init__(self, program, home, args=(), env=None, shots=None):
        self.program = program
        self.home = home
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.shots = shots
        self.proc = None

    @staticmethod
    def folders(home):
        return {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_RUNTIME_DIR": os.path.join(home, "run")}

    def environment(self):
        env = dict(os.environ)
        env.update(self.folders(self.home))
        env.setdefault("LANG", "C.UTF-8")
        env["GTK_THEME"] = env.get("GTK_THEME", "Adwaita")
        env.update(self.extra_env)
        return env

    def start(self):
        for path in self.folders(self.home).values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        # The pointer where an earlier run left it would rest on a control of
        # this one, whose tooltip then covers what a screenshot reads.
        xdotool("mousemove", 0, 0)
        self.proc = subprocess.Popen([self.program, *self.args], env=self.environment(),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return self

    def run_to_end(self, timeout=60):
        """Starts the program and waits for its exit status (the test modes)."""
        self.start()
        try:
            out, _ = self.proc.communicate(timeout=bound(timeout))
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        self.output = out.decode(errors="replace")
        return self.proc.returncode

    def wait_exit(self, timeout=TIMEOUT_S):
        """The exit status; `timeout` is a quiet machine's seconds, grown with
        the load as every wait of the driver is."""
        try:
            return self.proc.wait(bound(timeout))
        except subprocess.TimeoutExpired:
            raise DriverError(f"{self.program} did not end")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    # The accessibility tree of this process.
    def app(self, timeout=TIMEOUT_S):
        pyatspi = _atspi()

        def find():
            desktop = pyatspi.Registry.getDesktop(0)
            # The desktop's list of applications is cached in this process
            # and kept current by signals, which arrive only while a call
            # is under way; ask the registry afresh on every look so a
            # program that has just registered is seen at once.
            desktop.clear_cache()
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == self.proc.pid:
                        return app
                except Exception:
                    continue
            return None
        return wait_for(f"{os.path.basename(self.program)} in the accessibility tree", find, timeout)

    def has_app(self):
        """Whether the program is in the accessibility tree: a program that
        has ended is looked for once, as it registers nothing more; a
        running one is given a moment to."""
        try:
            self.app(timeout=0 if self.proc.poll() is not None else 0.5)
            return True
        except DriverError:
            return False

    def find_all(self, role=None, name=None, root=None, showing=True):
        root = root or self.app()
        found = []
        for node in walk(root):
            try:
                if role is not None and role_name(node) != role:
                    continue
                if name is not None and not _name_matches(name, node.name or ""):
                    continue
                if showing and not is_showing(node):
                    continue
                found.append(node)
            except Exception:
                continue
        return found

    def find(self, role=None, name=None, root=None, showing=True, timeout=TIMEOUT_S):
        what = f"{role or 'any role'} named {name!r}"
        return wait_for(what, lambda: (self.find_all(role, name, root, showing) or [None])[0], timeout)

    def absent(self, role=None, name=None, root=None):
        return not self.find_all(role, name, root, showing=True)

    def frame(self, timeout=TIMEOUT_S):
        return self.find("frame", timeout=timeout)

    def window(self, title, timeout=TIMEOUT_S):
        """A top-level window (frame, dialog or alert) by its title.

        A message box names itself by its kind in the accessibility tree
        ("Warning"), so the title is looked up on the X window and the
        accessible top-level is the one that covers the same place.
        """
        wid = self.x_window(title, timeout)
        want = x_geometry(wid)

        def find():
            app = self.app()
            for i in range(app.childCount):
                child = app.getChildAtIndex(i)
                if child is None or not is_showing(child):
                    continue
                if child.name == title or all(abs(a - b) <= 2 for a, b in zip(extents(child), want)):
                    return child
            return None
        return wait_for(f"window {title!r}", find, timeout)

    # Acting as a person.
    def click(self, node, button=1):
        # While the console waits on an HSM its controls show disabled and
        # take no click: a person waits for them, and so does the driver
        # (bounded; a control that stays off is clicked all the same, and
        # the test sees that nothing came of it).
        settle_enabled(node)
        self.click_at(*center(node), button=button)

    def click_at(self, x, y, button=1):
        # The server hands the client its events in order, so the enter and
        # the motion reach the control before the press whatever the load: a
        # short fixed settle. After the click the pause grows with the load:
        # what a click opens for typing (a list's new row in edit) may open
        # from the toolkit's idle time, after keys already queued, and no sign
        # says it has opened; with a fixed pause a loaded machine lost the
        # first address typed into a new load-balance row.
        xdotool("mousemove", x, y)
        pause(POINTER_SETTLE_S)
        xdotool("click", button)
        pause(bound(INPUT_SETTLE_S))

    def hover(self, node):
        x, y = center(node)
        xdotool("mousemove", x, y)
        # A submenu opens once the pointer has rested on its entry a while:
        # the toolkit's own fixed delay. A later find of the submenu's entry
        # waits for it, however late it comes.
        pause(HOVER_REST_S)

    def x_window(self, title, timeout=TIMEOUT_S):
        """The X window id of this process's top-level window with that title."""
        def find():
            out = subprocess.run(["xdotool", "search", "--all", "--pid", str(self.proc.pid), "--name",
                                  "^" + re.escape(title) + "$"], capture_output=True, text=True).stdout.split()
            for wid in out:
                state = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
                if "IsViewable" in state:
                    return wid
            return None
        return wait_for(f"X window {title!r}", find, timeout)

    def focus_window(self, title):
        """No window manager hands out focus: the driver gives it to the window."""
        wid = self.x_window(title)
        # --sync has waited for the focus to land.
        xdotool("windowfocus", "--sync", wid)
        pause(INPUT_SETTLE_S)
        return wid

    def type_text(self, title, text):
        """Types `text` into the focused control of window `title`, and
        waits (bounded) until the program has taken it.

        xdotool returns once the keys are sent, not once the program has
        read them: a loaded program reads them later, and a test that reads
        the field, takes a shot or clicks a button meanwhile sees a part of
        the text. So when the focus is in an editable text, the wait lasts
        until that text holds what was typed (a password field: its count of
        characters). A field that keeps less (a length limit, a refused
        character) ends the wait at its bound, and the test's own check then
        says what was kept."""
        self.focus_window(title)
        # Grown with the load, as the pause after a click: what the typing
        # is for may still be opening.
        pause(bound(INPUT_SETTLE_S))
        bind_characters(os.environ.get("DISPLAY", ""), text)
        field = self.focused_field()
        before = _typed_state(field) if field is not None else None
        # "--": a text that starts with "-" ("-1") is typed, not read as an option.
        xdotool("type", "--delay", "30", "--", text)
        if before is None:
            return
        count, selected, secret, was = before
        want = count - selected + len(text)

        def taken():
            shown = field.queryText()
            now, words = shown.characterCount, shown.getText(0, -1)
            if now >= want and (secret or text in words):
                return True
            # The keys sent just before (select all, erase) may not have been
            # read either when the field was looked at: the field then ends
            # up holding only what was typed.
            if secret:
                return now == len(text) and now != count
            return words.endswith(text) and words != was
        try:
            wait_for("the program to take the typed text", taken, timeout=TYPED_S)
        except DriverError:
            pass

    def focused_field(self):
        """The editable text that has the keyboard focus, else None: a walk
        of the showing part of this program's tree."""
        pyatspi = _atspi()

        def search(node, depth):
            try:
                states = node.getState()
                if depth and not states.contains(pyatspi.STATE_SHOWING):
                    return None
                if states.contains(pyatspi.STATE_FOCUSED) and states.contains(pyatspi.STATE_EDITABLE):
                    node.queryText()
                    return node
                children = [node.getChildAtIndex(i) for i in range(node.childCount)] if depth < 60 else []
            except Exception:  # gone, or no text: not the field
                return None
            for child in children:
                found = search(child, depth + 1) if child is not None else None
                if found is not None:
                    return found
            return None
        try:
            return search(self.app(), 0)
        except DriverError:
            return None

    def key(self, title, *keys):
        self.focus_window(title)
        xdotool("key", *keys)
        pause(INPUT_SETTLE_S)

    def answer_dialog(self, title, button):
        """Clicks `button` of the modal dialog titled `title`.

        The button is clicked where it stands once the dialog is laid out:
        its place read twice the same, inside the dialog's window (a box
        shown on a busy machine is placed and sized after it is mapped). A
        box that is still there, unchanged, well after the click has not
        taken it (the click came before the box could take input) and is
        clicked again; a box that went away, or that another box of the
        same title replaced, is not."""
        for attempt in range(3):
            dialog = self.window(title)
            wid = self.focus_window(title)
            where = self._laid_out_button(wid, dialog, button)
            # A click that opens another box (a question over this one) was
            # taken, though this box stays as it was beneath it.
            before = boxes(self)
            self.click_at(*where)
            try:
                wait_for(f"{title!r} to take the click",
                         lambda: boxes(self) != before or not self._still_there(wid, dialog, button, where),
                         timeout=5)
                return
            except DriverError:
                continue
        raise DriverError(f"the {button!r} button of {title!r} did not take three clicks")

    def _laid_out_button(self, wid, dialog, button):
        def place():
            x, y, w, h = x_geometry(wid)
            first = center(self.find("push button", button, root=dialog))
            # A place read twice the same a moment apart; a box placed later
            # than that on a busy machine is clicked again (answer_dialog).
            pause(0.1)
            second = center(self.find("push button", button, root=dialog))
            inside = x <= second[0] < x + w and y <= second[1] < y + h
            return second if first == second and inside else None
        return wait_for(f"the {button!r} button of a laid-out dialog", place)

    def _still_there(self, wid, dialog, button, where):
        state = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in state:
            return False
        # One look: the button was there before the click, so one gone now
        # has gone (a wait for it would only wait out its bound).
        try:
            shown = self.find_all("push button", button, root=dialog)
            return bool(shown) and center(shown[0]) == where
        except Exception:  # the box went away under the look
            return False

    def choose_menu(self, *path):
        """Opens the menu bar's menus along `path` and clicks its last entry."""
        self.click(self.find("menu", path[0]))
        for entry in path[1:-1]:
            # A submenu opens when the pointer rests on its entry.
            self.hover(self.find("menu", entry))
        self.click(self.find("menu item", path[-1]))

    def menu_item_names(self):
        return [n.name for n in self.find_all("menu item", showing=False)]

    def x_window_on(self, display, title, timeout=TIMEOUT_S):
        """The X window id of this process's visible window with that title on `display`."""
        def find():
            out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                                  "--name", "^" + re.escape(title) + "$"], capture_output=True, text=True,
                                 env=dict(os.environ, DISPLAY=display)).stdout.split()
            return out[0] if out else None
        return wait_for(f"X window {title!r}", find, timeout)

    def set_maximized(self, display, title, maximized):
        """Maximizes or restores the window through the display's window manager."""
        wid = self.x_window_on(display, title)
        x_send_wm_state(display, wid, maximized, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")

        def taken():
            state = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True,
                                   env=dict(os.environ, DISPLAY=display)).stdout
            return ("_NET_WM_STATE_MAXIMIZED_HORZ" in state) == maximized
        # The manager marks the window once it has sized it; what the program
        # makes of it the test waits for.
        wait_for("the window manager to " + ("maximize" if maximized else "restore") + " the window", taken)

    def window_icon_pixel(self, title, x, y):
        """(r, g, b) of the largest icon the window names (_NET_WM_ICON), at x, y."""
        wid = self.x_window(title)
        out = subprocess.run(["xprop", "-id", wid, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                             capture_output=True, text=True, check=True).stdout
        numbers = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])]
        best, at = None, 0
        while at + 2 <= len(numbers):
            w, h = numbers[at], numbers[at + 1]
            if best is None or w > best[0]:
                best = (w, h, at + 2)
            at += 2 + w * h
        w, h, start = best
        argb = numbers[start + y * w + x]
        return (argb >> 16) & 255, (argb >> 8) & 255, argb & 255


def x_geometry(wid):
    """x, y, width, height of an X window on the screen."""
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True,
                         check=True).stdout
    values = dict(line.split("=", 1) for line in geo.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def is_tooltip(wid):
    """A control's tooltip: a top-level window of its own while the pointer
    rests on the control (after a box is answered, on whatever lay under
    its button), never a box."""
    kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
    return "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind


def boxes(run, main_window="VELKORcon"):
    """The titles of the program's top-level windows on screen but its main
    window (the one whose title starts with main_window) and tooltips."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                           capture_output=True, text=True).stdout.split()
    titles = (subprocess.run(["xdotool", "getwindowname", w], capture_output=True, text=True).stdout.strip()
              for w in found if not is_tooltip(w))
    return sorted(t for t in titles if t and not t.startswith(main_window))


class Shots:
    """Screenshots of one test: <build>/test-output/gui/<test>/<nn>-<step>.png."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, exist_ok=True)

    def take(self, step, display=None):
        """The whole screen of the test display (or of `display`), once it
        has settled: the repaints that were pending have landed."""
        return self._keep(step, settled_screen(display))

    def take_until(self, step, ready, display=None, timeout=TIMEOUT_S):
        """The screen, taken again until ready(path) holds: for a change the
        test must see (a repaint in other colours), which may land after the
        screen first looks settled. The last screenshot is kept either way,
        for the test's own checks to say what was there."""
        path = None

        def seen():
            nonlocal path
            path = self._keep(step, settled_screen(display), again=path is not None)
            return ready(path)
        try:
            wait_for(f"the screen to show {step}", seen, timeout)
        except DriverError:
            pass
        return path

    def _keep(self, step, shot, again=False):
        if not again:
            self.count += 1
        path = os.path.join(self.folder, f"{self.count:02d}-{step}.png")
        shot.save(path, compress_level=1)
        _read_shots.clear()
        _read_shots[path] = shot
        return path


def grab_screen(display=None):
    return ImageGrab.grab(xdisplay=display or os.environ["DISPLAY"]).convert("RGB")


def settled_screen(display=None, quiet=0.2, timeout=5.0):
    """The screen once two grabs `quiet` seconds apart are the same; the last
    grab if it never settles (a blinking caret, a spinner) within `timeout`
    (grown with the load).

    The gap stays a quiet machine's, a short fixed settle: no sign says
    that a repaint is still to come. Grown with the load, it cost every shot
    twice the factor's time on an idle machine, and a blinking caret kept
    such grabs apart up to the whole bound."""
    gap = quiet
    deadline = time.monotonic() + bound(timeout)
    before = grab_screen(display)
    while True:
        pause(gap)
        now = grab_screen(display)
        if ImageChops.difference(before, now).getbbox() is None or time.monotonic() > deadline:
            return now
        before = now


_read_shots = {}  # the screenshot last taken or read, by path


def _shot(path):
    if path not in _read_shots:
        _read_shots.clear()
        with Image.open(path) as image:
            _read_shots[path] = image.convert("RGB")
    return _read_shots[path]


def pixel(path, x, y):
    """(r, g, b) of a screenshot at x, y."""
    return tuple(_shot(path).getpixel((x, y)))


def count_pixels(path, x, y, w, h, predicate):
    """How many pixels of the box satisfy predicate((r, g, b))."""
    box = _shot(path).crop((x, y, x + w, y + h))
    return sum(1 for rgb in box.getdata() if predicate(tuple(rgb)))


def write_credential(config_home, target, user, secret):
    """Adds an entry to the user's credential store (its written form, mode 0600)."""
    folder = os.path.join(config_home, "velkor")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(config_home, 0o700)
    os.chmod(folder, 0o700)
    path = os.path.join(folder, "credentials")
    entries = []
    if os.path.exists(path):
        with open(path) as f:
            entries = [line.rstrip("\n") for line in f if line.strip()][1:-1]
    fields = " ".join(v.encode().hex() for v in (target, user, secret))
    entries = [e for e in entries if not e.startswith(target.encode().hex() + " ")]
    entries.append(f"{fields} {zlib.crc32(fields.encode()) & 0xffffffff:08x}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("velkor-credentials 2\n" + "".join(e + "\n" for e in entries) + f"end {len(entries)}\n")


def read_setting(config_home, group, key):
    """A value of the console's settings file, or None."""
    path = os.path.join(config_home, "velkor", "velkorcon.ini")
    if not os.path.exists(path):
        return None
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif "=" in line and section == group:
                k, v = line.split("=", 1)
                if k == key:
                    return v
    return None


def write_settings(config_home, text):
    folder = os.path.join(config_home, "velkor")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "velkorcon.ini"), "w") as f:
        f.write(text)
