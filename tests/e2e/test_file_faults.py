# SPDX-License-Identifier: Apache-2.0
"""Every file call a writer makes, failing in turn, under the real programs.

The file-fault shim (tests/support/file_fault_shim.c) is preloaded into the
program. A measuring run lists each file call made under the test's folder
(the folder, the target, the temporary file beside it); then, for each call
k of that list and each errno that call can meet, the program runs again with
call k failing. A row holds when:
  - the program says it failed (no success words, a failed status), and the
    target keeps its old bytes; or it says it succeeded, the target holds the
    whole new bytes, and the failed call is one whose failure leaves the file
    whole (it came after the rename, or it only looked);
  - no hidden temporary file is left, and the folder gains nothing else;
  - the next run without a fault succeeds and writes the whole new bytes.

The callers are those of the product's writer (platform/files/atomic_file.h) that a
program runs on its own: the console's outputs (the HSM certificate export
from the command line, and the log retrieval screen with its working file),
the known-HSMs file recorded at a first TLS session, and, through
file_writer_probe, the settings files' section writer, the credential store
and a new file that never replaces one. The inventory at the end names every
other caller and what covers it; a new caller must join it.
"""
import os
import re
import subprocess
from dataclasses import dataclass, field

import pytest

from console_support import OPERATION_FAILED, leave_menus
from console_driver import vkshell_path, with_card_stand_in
from vkshell_users_support import menu_number

USER, PASSWORD = "filer", "Filer-Pass-01"
OLD = b"the operator's own file\n"
TEMP_MARK = ".vq-tmp-"
# What a call may meet: every call EIO; writing and syncing a full disk;
# opening, renaming and removing a refusal.
ERRNOS = {
    "write": ("EIO", "ENOSPC"), "pwrite": ("EIO", "ENOSPC"), "fsync": ("EIO", "ENOSPC"),
    "close": ("EIO", "ENOSPC"), "ftruncate": ("EIO", "ENOSPC"),
    "open": ("EIO", "EACCES"), "openat": ("EIO", "EACCES"), "rename": ("EIO", "EACCES"),
    "link": ("EIO", "EACCES"), "unlink": ("EIO", "EACCES"), "mkdir": ("EIO", "EACCES"),
    "fchmod": ("EIO", "EACCES"),
}
# The calls a writer cannot do without: a measuring run without them means
# the shim no longer sees the writer. The file takes its name by a rename,
# or by a link when it must not replace one.
ESSENTIAL = {"open", "write", "fsync", "rename"}


@dataclass
class Call:
    index: int
    name: str
    path: str
    failed: bool = False


def read_log(path):
    calls = []
    if not os.path.exists(path):
        return calls
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"(\d+) (\S+) (.*?)( FAILED \d+)?$", line.rstrip("\n"))
            if m:
                calls.append(Call(int(m.group(1)), m.group(2), m.group(3), m.group(4) is not None))
    return calls


def shim_env(build_dir, env, folder, log, at=None, err=None):
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    if not os.path.exists(shim):
        pytest.fail(f"the file-fault shim is not built: {shim}")
    env = dict(env)
    env.update(LD_PRELOAD=shim, VQ_FILE_FAULT_DIR=str(folder), VQ_FILE_FAULT_LOG=str(log))
    if at is not None:
        env.update(VQ_FILE_FAULT_AT=str(at), VQ_FILE_FAULT_ERRNO=err)
    return env


@dataclass
class Outcome:
    """What the program said: its success words with a success status, or
    no success words with a failed status. Anything else says neither."""
    status_ok: bool
    words_ok: bool
    text: str
    code: int = None               # the exit status, where the row checks it

    @property
    def reported_ok(self):
        return self.status_ok and self.words_ok

    @property
    def reported_failure(self):
        return not self.status_ok and not self.words_ok


@dataclass
class Caller:
    """One writer's caller: where it writes, what is there before, how a
    program is made to write, and what the whole new file is."""
    name: str
    writer: str                    # the product file that calls the writer
    target: object                 # (folder) -> the file written
    prepare: object                # (ctx, folder) -> None: the old state
    run: object                    # (ctx, folder, env) -> Outcome
    new_bytes: object              # (ctx, old bytes) -> the whole new file
    errnos: dict = field(default_factory=lambda: ERRNOS)
    # Whether a person is told of the write: a folder that cannot be synced
    # after the rename is then a failure said in these words, the file kept.
    tells_person: bool = False
    failed_status: int = OPERATION_FAILED  # the status of a failure it tells
    # For a writer with no person to tell: (ctx, folder, outcome) -> the log
    # where a folder that cannot be synced after the rename is said (the
    # library's log, or the record a caller of the helper reads); the run
    # succeeds.
    sync_log: object = None


class Ctx:
    def __init__(self, hsm, build_dir, tmp_path):
        self.hsm = hsm
        self.build_dir = build_dir
        self.tmp = tmp_path


# ---- the console's certificate export (apps/vkshell/local_files.cpp) -------------------

def hsm_cert_pem(ctx):
    with open(ctx.hsm.pki["server_cert"], "rb") as f:
        return f.read()


def put_old(target):
    def prepare(_ctx, folder):
        with open(target(folder), "wb") as f:
            f.write(OLD)
    return prepare


def export_certificate(ctx, folder, env):
    out = folder / "hsm.pem"
    run = subprocess.run([vkshell_path(ctx.build_dir), ctx.hsm.addr, "-g", str(out)], input="y\n",
                         env=with_card_stand_in(ctx.build_dir, env), cwd=ctx.hsm.home, capture_output=True,
                         text=True, timeout=60)
    text = run.stdout + run.stderr
    return Outcome(run.returncode == 0, "Certificate exported successfully." in text, text, run.returncode)


# ---- the console's log retrieval: a working file, then the output (apps/vkshell/local_files.cpp)

LOG_LINE = "1250101120000INFO    |00000001A1B2C3D4|an event\n"
# The line above in the console's display form: date, time, then the three
# 8-character fields and the message, each after a space.
LOG_TEXT = b"2025/01/01 12:00:00 INFO     00000001 A1B2C3D4 an event\n"


def retrieve_logs(ctx, folder, env):
    from console_driver import Console, ConsoleError
    from console_objects_support import dialog
    target = folder / "hsm.log"
    con = Console(ctx.build_dir, [ctx.hsm.addr, USER, "-p", ctx.hsm.port], env=env, cwd=ctx.hsm.home).start()
    try:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        for entry, column in (("Logs...", "right"), ("Retrieve", "left")):
            shown = con.expect("Option: ")
            con.answer(menu_number(shown, entry, column))
        dialog(con, [("Retrieve logs (y/[n]): ", "y"), ("Filter interval (y/[n]): ", "n"),
                     ("Zip log in HSM before retrieving (y/[n]): ", "n"), ("Local file to save logs: ", str(target))])
        # The question comes once the output could be made, so a failure
        # there ends the screen before it.
        pause = r"Press ENTER key to continue\.\.\."
        if "overwrite" in con.expect(r"File already exists, overwrite \(y/\[n\]\): |" + pause, regex=True):
            con.answer("y")
            con.expect(pause, regex=True)
        status = leave_menus(con)
        text = con.transcript()
    except ConsoleError as e:
        raise AssertionError(f"{e}\n{con.transcript()}")
    finally:
        con.close()
    assert status in (0, OPERATION_FAILED), text
    return Outcome(status == 0, "Logs successfully retrieved." in text, text, status)


# ---- the known-HSMs file, recorded at a first TLS session (platform/files/known_hsms.cpp) ------

OTHER_HSM = "10.9.9.9:4433 " + ":".join(["AB"] * 32) + "\n"


def openssl_fingerprint(cert_path):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_path],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


def first_session(ctx, folder, env):
    """A login with the library's default trust: the HSM's certificate is
    recorded at the first session, then the operator leaves at the menu."""
    env = dict(env)
    env.pop("HSM_TLS_TRUST", None)
    env["HSM_KNOWN_HSMS"] = str(folder / "known_hsms")
    library_log_dir(folder).mkdir(exist_ok=True)
    env["HSM_LOG_DIR"] = str(library_log_dir(folder))
    run = subprocess.run([vkshell_path(ctx.build_dir), ctx.hsm.addr, USER], input=PASSWORD + "\n0\n",
                         env=with_card_stand_in(ctx.build_dir, env), cwd=ctx.hsm.home, capture_output=True,
                         text=True, timeout=60)
    text = run.stdout + run.stderr
    # Logged in: at the main menu, left with 0. A known-HSMs file that
    # cannot be used ends the session before the login.
    return Outcome(run.returncode == 0, "Main Menu" in text and "Error opening session." not in text, text)


def library_log_dir(folder):
    """The library's log folder of a row's runs: beside its folder, outside
    what the shim counts."""
    return folder.parent / (folder.name + "-log")


def probe_record(_ctx, _folder, outcome):
    """What file_writer_probe read from the thread's record and printed."""
    return outcome.text


def library_log(_ctx, folder, _outcome):
    """Every log the library wrote there (one a process)."""
    logs = sorted(library_log_dir(folder).glob("voraxlib*.log"))
    assert logs, f"no library log in {library_log_dir(folder)}"
    return "".join(log.read_text(encoding="utf-8", errors="replace") for log in logs)


def known_hsms_after(ctx, old):
    return old + f"{ctx.hsm.addr}:4433 {openssl_fingerprint(ctx.hsm.pki['server_cert'])}\n".encode()


def put_known(_ctx, folder):
    (folder / "known_hsms").write_text(OTHER_HSM)


# ---- the settings files' section writer (platform/files/profile_ini.cpp) --------------------------

INI_OLD = b"; the provider's settings\n[general]\nhost=10.0.0.1\n[containers]\nc1=k1;k2\n"
INI_NEW = b"; the provider's settings\n[general]\nhost=127.0.0.9\nport=4433\n[containers]\nc1=k1;k2\n"


def probe(ctx, env, *args):
    program = os.path.join(ctx.build_dir, "tests", "file_writer_probe")
    if not os.path.exists(program):
        pytest.fail(f"not built: {program}")
    run = subprocess.run([program, *args], env=env, capture_output=True, text=True, timeout=60)
    return Outcome(run.returncode == 0, run.stdout == "written\n", run.stdout + run.stderr)


def write_ini(ctx, folder, env):
    return probe(ctx, env, "ini", str(folder / "velkor_hsm_csp.ini"), "general", "host=127.0.0.9", "port=4433")


def put_ini(_ctx, folder):
    (folder / "velkor_hsm_csp.ini").write_bytes(INI_OLD)


# ---- the credential store (platform/stores/credential_store.cpp) -----------------------------------

def store_text(entries):
    """The store's second form, from its description: a heading, one line
    per entry (target, user and secret in hex, and the CRC-32 of what comes
    before it on the line), and the count."""
    import zlib
    out = "velkor-credentials 2\n"
    for entry in entries:
        line = " ".join(x.encode().hex() for x in entry)
        out += f"{line} {zlib.crc32(line.encode()):08x}\n"
    return (out + f"end {len(entries)}\n").encode()


def write_credential(ctx, folder, env):
    env = dict(env, XDG_CONFIG_HOME=str(folder))
    return probe(ctx, env, "cred", "127.0.0.9", "operator", "Second-Pass-02")


def put_store(ctx, folder):
    os.chmod(folder, 0o700)
    store = folder / "velkor"
    store.mkdir(mode=0o700)
    (store / "credentials").write_bytes(store_text([("10.0.0.1", "first", "First-Pass-01")]))
    os.chmod(store / "credentials", 0o600)


# ---- a new file that never replaces one (platform/files/atomic_file.cpp, exclusive) ---------------

REGISTRATION = "[provider]\nlibrary=libvoraxcsp.so\n"


def write_new_file(ctx, folder, env):
    target = folder / "provider.reg"
    if target.exists():
        os.unlink(target)  # the next run makes it again
    return probe(ctx, env, "new", str(target), REGISTRATION)


CALLERS = [
    Caller("console-certificate-export", "apps/vkshell/vkshell.cpp", lambda folder: folder / "hsm.pem",
           put_old(lambda folder: folder / "hsm.pem"), export_certificate, lambda ctx, old: hsm_cert_pem(ctx),
           tells_person=True, failed_status=1),   # the command line's status of any failed write
    # A screen driven through its menus takes a second a run: EIO alone
    # here, every errno with the programs that run without a terminal.
    Caller("console-log-retrieval", "apps/vkshell/screens/admin/hsm_admin.cpp", lambda folder: folder / "hsm.log",
           put_old(lambda folder: folder / "hsm.log"), retrieve_logs, lambda ctx, old: LOG_TEXT, errnos={},
           tells_person=True),
    Caller("known-hsms-first-session", "platform/files/known_hsms.cpp", lambda folder: folder / "known_hsms",
           put_known, first_session, known_hsms_after, sync_log=library_log),
    Caller("settings-section", "platform/files/profile_ini.cpp", lambda folder: folder / "velkor_hsm_csp.ini",
           put_ini, write_ini, lambda ctx, old: INI_NEW, sync_log=probe_record),
    Caller("new-file-kept-apart", "engines/csp/ksp/cng_registration.cpp", lambda folder: folder / "provider.reg",
           lambda ctx, folder: None, write_new_file, lambda ctx, old: REGISTRATION.encode(), sync_log=probe_record),
    Caller("credential-store", "platform/stores/credential_store.cpp", lambda folder: folder / "velkor" / "credentials",
           put_store, write_credential,
           lambda ctx, old: store_text([("10.0.0.1", "first", "First-Pass-01"),
                                        ("127.0.0.9", "operator", "Second-Pass-02")]),
           sync_log=probe_record),
]


def listing(folder):
    """Every name below the folder, hidden ones too, relative to it."""
    names = []
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            names.append(os.path.relpath(os.path.join(dirpath, name), folder))
    return sorted(names)


def kind_of(call, folder, target):
    if call.path in (str(folder), os.path.dirname(str(target))):
        return "folder"
    if TEMP_MARK in os.path.basename(call.path):
        return "temporary"
    if call.path == str(target):
        return "target"
    return "other"


# Calls that only look: a program that only read may work around their
# failure (a note shown or not), never a write.
LOOKS = {"lstat", "fstat", "fstatat", "open", "openat", "flock", "read", "close"}


def is_sweep(calls, i, folder, target):
    """The look into the folder for files left by dead processes, just
    before the temporary file is made; without it, nothing is swept."""
    call, nxt = calls[i], calls[i + 1] if i + 1 < len(calls) else None
    return call.name in ("open", "openat") and kind_of(call, folder, target) == "folder" and nxt is not None \
        and nxt.name in ("open", "openat") and kind_of(nxt, folder, target) == "temporary"


def write_span(calls, folder, target):
    """The calls of the change itself: from the opening of the folder whose
    lock it holds (or the first call) to the rename, and the folder's calls
    right after it (its sync, the lock's release)."""
    renames = [i for i, c in enumerate(calls) if c.name in ("rename", "link")]
    rename = renames[-1]
    opens = [i for i in range(rename) if calls[i].name in ("open", "openat")
             and kind_of(calls[i], folder, target) == "folder" and not is_sweep(calls, i, folder, target)]
    start = opens[-1] if opens else 0
    end = rename
    while end + 1 < len(calls) and kind_of(calls[end + 1], folder, target) == "folder":
        end += 1
    return start, rename, end


UNSYNCED = "File written, but its folder could not be synced, so it may be missing after a crash."


def is_folder_sync(calls, k, folder, target):
    """Whether call k is the folder's sync after the rename: the folder
    opened right after it, or the fsync of that folder."""
    i = k - 1
    _, rename, _ = write_span(calls, folder, target)
    if i <= rename or kind_of(calls[i], folder, target) != "folder":
        return False
    opened = next((j for j in range(rename + 1, len(calls)) if calls[j].name in ("open", "openat")
                   and kind_of(calls[j], folder, target) == "folder"), None)
    if opened is None:
        return False
    return i == opened or (calls[i].name == "fsync" and i > opened and calls[i].path == calls[opened].path and
                           all(calls[j].name != "close" for j in range(opened + 1, i)))


def may_succeed(calls, k, folder, target):
    """Whether the program may still say it succeeded when call k fails (and
    the file then holds the whole new bytes): the call came after the rename,
    or it was a look outside the change, or a look inside it that the writer
    works around: the close of a file it read or of the folder, the lock a
    temporary file takes against other processes' sweeps, the sweep."""
    i = k - 1
    call = calls[i]
    start, rename, end = write_span(calls, folder, target)
    if i > rename:
        return True
    if (i < start or i > end) and call.name in LOOKS:
        return True
    kind = kind_of(call, folder, target)
    if call.name == "flock" and kind == "temporary":
        return True
    if call.name == "close" and kind in ("folder", "target"):
        return True
    # A working file closed just before it is removed: what it held is no
    # longer wanted.
    if call.name == "close" and kind == "temporary" and i + 1 < len(calls) and \
            (calls[i + 1].name, calls[i + 1].path) == ("unlink", call.path):
        return True
    return is_sweep(calls, i, folder, target)


@pytest.fixture
def ctx(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x80)
    hsm.control({"cmd": "hsmlog", "op": "set_log", "text": LOG_LINE})
    return Ctx(hsm, build_dir, tmp_path)


def check_row(ctx, caller, measured, calls, new, names, call, err, folder):
    """One row: call `call` fails with `err` in a fresh folder. The faults
    found, as lines."""
    faults = []
    caller.prepare(ctx, folder)
    target = caller.target(folder)
    before = listing(folder)
    before_bytes = open(target, "rb").read() if os.path.exists(target) else None
    log = folder.parent / (folder.name + ".log")
    got = caller.run(ctx, folder, shim_env(ctx.build_dir, ctx.hsm.env(), folder, log, call.index, err))
    row = f"call {call.index} ({call.name} {kind_of(call, measured, caller.target(measured))}) failing with {err}"
    failed = [c for c in read_log(log) if c.failed]
    now = open(target, "rb").read() if os.path.exists(target) else None
    if not failed or failed[0].name != call.name:
        faults.append(f"{row}: the call failed was {failed[:1]}")
    if caller.tells_person and is_folder_sync(calls, call.index, measured, caller.target(measured)):
        # The file is in place, and the person is told that it may not
        # survive a crash: a failure, never a plain success.
        if not got.reported_failure or got.code != caller.failed_status:
            faults.append(f"{row}: the failed folder sync was not a failed operation ({got.code}): "
                          f"{got.text[-400:]}")
        if UNSYNCED not in got.text or os.path.basename(str(target)) not in got.text:
            faults.append(f"{row}: the failed folder sync was not said: {got.text[-400:]}")
        if now != new:
            faults.append(f"{row}: after the folder sync failed, the target holds {now!r}")
    elif caller.sync_log is not None and is_folder_sync(calls, call.index, measured, caller.target(measured)):
        # No one to tell: the run goes on with the file in place, and the
        # log names the file whose folder could not be synced.
        if not got.reported_ok or now != new:
            faults.append(f"{row}: the file in place was not taken as written: {got.text[-400:]}")
        said = [line for line in caller.sync_log(ctx, folder, got).splitlines() if str(target) in line]
        if not any("folder could not be synced" in line or line.startswith("folder not synced: ") for line in said):
            faults.append(f"{row}: the failed folder sync of {target} is not in the log")
    elif not got.reported_ok and not got.reported_failure:
        faults.append(f"{row}: neither success nor failure reported: {got.text[-400:]}")
    elif got.reported_ok:
        if now != new:
            faults.append(f"{row}: success reported, the target holds {now!r}")
        elif not may_succeed(calls, call.index, measured, caller.target(measured)):
            faults.append(f"{row}: the failure was reported as success")
    elif now != before_bytes:
        if now != new:
            faults.append(f"{row}: failure reported, the target holds {now!r}")
        elif not may_succeed(calls, call.index, measured, caller.target(measured)):
            faults.append(f"{row}: failure reported, yet the new file is in place")
    # A file that could not be removed may stay only when the program
    # named it: it then said exactly what exists.
    after = listing(folder)
    left = [n for n in after if n not in before and n not in names]
    unnamed = [n for n in left if os.path.basename(n) not in got.text]
    if unnamed:
        faults.append(f"{row}: the folder holds {after}")
    # The next run, without a fault, writes the whole file.
    again = caller.run(ctx, folder, ctx.hsm.env())
    if not again.reported_ok or open(target, "rb").read() != new:
        faults.append(f"{row}: the next run failed: {again.text[-300:]}")
    return faults


@pytest.mark.parametrize("caller", CALLERS, ids=lambda c: c.name)
def test_each_file_call_failing_in_turn(ctx, caller):
    from concurrent.futures import ThreadPoolExecutor
    base = ctx.tmp / "rows"
    base.mkdir()

    # The measuring run.
    measured = base / "measured"
    measured.mkdir()
    caller.prepare(ctx, measured)
    target = caller.target(measured)
    old = open(target, "rb").read() if os.path.exists(target) else b""
    new = caller.new_bytes(ctx, old)
    log = base / "measured.log"
    first = caller.run(ctx, measured, shim_env(ctx.build_dir, ctx.hsm.env(), measured, log))
    assert first.reported_ok, first.text
    assert open(target, "rb").read() == new
    calls = read_log(log)
    assert ESSENTIAL <= {c.name.replace("openat", "open").replace("link", "rename") for c in calls}, calls
    names = listing(measured)
    assert not [n for n in names if os.path.basename(n).startswith(".")], names

    # The order of the change: the temporary file's bytes are synced after
    # its last write and before it takes the target's name; then the folder.
    _, rename, _ = write_span(calls, measured, target)
    written = [c.path for c in calls[:rename] if c.name in ("write", "pwrite")
               and kind_of(c, measured, target) == "temporary"]
    assert written, f"no write to a temporary file before the rename: {calls[:rename + 1]}"
    temp = written[-1]
    writes = [i for i, c in enumerate(calls[:rename]) if c.name in ("write", "pwrite") and c.path == temp]
    synced = [i for i, c in enumerate(calls[:rename]) if c.name in ("fsync", "fdatasync") and c.path == temp]
    assert writes and synced and synced[-1] > writes[-1], \
        f"the temporary {temp} is not synced between its last write and the rename: {calls[:rename + 1]}"
    syncs = [c for c in calls if is_folder_sync(calls, c.index, measured, target)]
    assert {c.name.replace("openat", "open") for c in syncs} == {"open", "fsync"}, calls
    rows = [(call, err) for call in calls for err in caller.errnos.get(call.name, ("EIO",))]
    folders = []
    for i in range(len(rows)):
        folders.append(base / f"row{i + 1}")
        folders[-1].mkdir()
    # Two rows at a time: each is a program waiting on the simulator most
    # of its time.
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda r: check_row(ctx, caller, measured, calls, new, names, *r[0], r[1]),
                                [(row, folder) for row, folder in zip(rows, folders)]))
    faults = [line for found in results for line in found]
    assert not faults, "\n".join(faults)


# ---- a call a signal interrupts ------------------------------------------------------------
# The calls a handler without SA_RESTART can interrupt (a program's own, or
# one the writer chains to it): each is made again, and the write succeeds.
INTERRUPTIBLE = {"open", "openat", "read", "write", "pwrite", "fsync", "close", "flock"}
EINTR = "4"


@pytest.mark.parametrize("caller", [c for c in CALLERS if c.run in (write_ini, write_new_file, write_credential)],
                         ids=lambda c: c.name)
def test_an_interrupted_call_is_made_again(ctx, caller):
    base = ctx.tmp / "interrupted"
    base.mkdir()
    measured = base / "measured"
    measured.mkdir()
    caller.prepare(ctx, measured)
    target = caller.target(measured)
    old = open(target, "rb").read() if os.path.exists(target) else b""
    new = caller.new_bytes(ctx, old)
    log = base / "measured.log"
    assert caller.run(ctx, measured, shim_env(ctx.build_dir, ctx.hsm.env(), measured, log)).reported_ok
    calls = [c for c in read_log(log) if c.name in INTERRUPTIBLE]
    # The commit's own calls are among them: the temporary opened again by
    # name, synced and closed, and the folder's sync.
    assert {"write", "fsync", "close"} <= {c.name for c in calls}, calls
    faults = []
    for call in calls:
        folder = base / f"row{call.index}"
        folder.mkdir()
        caller.prepare(ctx, folder)
        row_log = base / f"row{call.index}.log"
        got = caller.run(ctx, folder, shim_env(ctx.build_dir, ctx.hsm.env(), folder, row_log, call.index, EINTR))
        failed = [c for c in read_log(row_log) if c.failed]
        row = f"call {call.index} ({call.name} {kind_of(call, measured, target)}) interrupted"
        if not failed or failed[0].name != call.name:
            faults.append(f"{row}: the call interrupted was {failed[:1]}")
        elif not got.reported_ok or open(caller.target(folder), "rb").read() != new:
            faults.append(f"{row}: the write did not succeed: {got.text[-400:]}")
        elif [n for n in listing(folder) if TEMP_MARK in n]:
            faults.append(f"{row}: a temporary file is left: {listing(folder)}")
    assert not faults, "\n".join(faults)


# ---- the inventory ----------------------------------------------------------------------------
# Every product file that writes a file through the shared writer, or through
# the settings, known-HSMs and credential-store writers built on it. Those the
# table above drives are its callers' `writer`; the others are listed with
# what they share with a driven caller, or why no program drives them here.
# A new writer's caller must join one or the other.
ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
WRITER_CALLS = re.compile(
    r"\b(WriteFileAtomically|AtomicFileWriter|ScratchFile|WriteLocalFile|LocalOutput|WritePrivateProfileSection|"
    r"ChangePrivateProfileSection|KnownHsmCheckOrRecord|CredStoreWrite|CredStoreDelete|write_windows_credential|"
    r"delete_windows_credential|write_csp_credential|RemoveFile)\b")
PIECES = {"platform/files/atomic_file.cpp", "platform/files/atomic_file.h", "platform/files/profile_ini.h",
          "platform/stores/credential_store.h", "platform/files/known_hsms.h", "apps/vkshell/local_files.h",
          "common/vq_credential_helper.h", "common/vq_csp_helper.h"}
SAME_PATH = "the console's LocalOutput (apps/vkshell/local_files.cpp), driven by the certificate export and log rows"
NOT_DRIVEN = {
    "apps/vkshell/local_files.cpp": SAME_PATH,
    "apps/vkshell/util.cpp": SAME_PATH,
    "apps/vkshell/screens/keys/object_screen.cpp": SAME_PATH,
    "apps/vkshell/screens/keys/clear_transfer.cpp": SAME_PATH,
    "apps/vkshell/screens/keys/permissions.cpp": SAME_PATH,
    "apps/vkshell/screens/modules/spb.cpp": SAME_PATH,
    "apps/vkshell/screens/modules/working_keys.cpp": SAME_PATH,
    "libclient/transport/tls_trust.cpp": "records through platform/files/known_hsms.cpp: the known-HSMs row",
    "common/vq_credential_helper.cpp": "writes through platform/stores/credential_store.cpp: the credential-store row",
    "apps/vkshell/saved_login.cpp":
        "writes through platform/stores/credential_store.cpp: the credential-store row; a refused write is "
        "test_console_login.py's row for a --cm login with an expired password",
    "common/vq_csp_helper.cpp": "writes through platform/stores/credential_store.cpp: the credential-store row",
    "engines/csp/common/config_bag.cpp": "writes through platform/files/profile_ini.cpp: the settings-section row",
    "platform/environment/user_environment.cpp": "one WriteFileAtomically of a whole file, as the settings-section row",
    "common/vq_system_helper.cpp": "one WriteFileAtomically of a whole file, as the settings-section row",
    "platform/stores/cert_store.cpp": "one WriteFileAtomically per stored file, as the settings-section row",
    "libclient/json/cson_output.cpp": "an AtomicFileWriter stream committed whole, as the log row's output",
    "client/hsmlog/vq_hsm_log.cpp": "an AtomicFileWriter stream committed whole, as the log row's output",
    "libclient/backup/backup_file.h": "an AtomicFileWriter written in pieces and committed, as the log row's output",
    "apps/velkorcon/logic/stores/csp_config.cpp": "the graphical console: console_writers_test.cpp",
    "apps/velkorcon/logic/stores/file_writes.cpp": "the graphical console: console_writers_test.cpp",
    "apps/velkorcon/logic/stores/saved_credentials.cpp": "the graphical console: console_writers_test.cpp",
    "apps/velkorcon/logic/stores/workstation_env.cpp": "the graphical console; its exclusive write as the new-file row",
    "apps/velkorcon/logic/settings/local_settings.cpp":
        "the graphical console: the HSM page's put-back, rows of operation_steps_test.cpp",
    "apps/velkorcon/logic/hsm/reports.cpp": "the graphical console: console_writers_test.cpp",
    "apps/velkorcon/logic/stores/settings_store.cpp":
        "a scratch copy the toolkit reads (a group named twice taken as one); the settings file is never written "
        "from it: settings_store_test.cpp",
    "apps/velkorcon/logic/transfer/http_transfer.cpp": "the graphical console: http_transfer_e2e_test.cpp",
    "apps/velkorcon/logic/transfer/update_check.cpp": "the graphical console: http_transfer_e2e_test.cpp",
    "apps/velkorcon/views/widgets/text_fit.cpp": "a test hook's report for the GUI walks",
    "engines/pkcs11/session/refusal_mark.cpp":
        "one WriteFileAtomically of a whole count, as the settings-section row; its writer and reader rows are in "
        "refusal_mark_test.cpp",
}


def writer_callers():
    found = set()
    for folder in ("common", "platform", "libclient", "client", "engines", "apps"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
            dirnames[:] = [d for d in dirnames if d not in ("tests", "build", "testing")]
            for name in filenames:
                if not name.endswith((".cpp", ".h", ".c")) or name.endswith(("_test.cpp", "_fuzz.cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = re.sub(r"//[^\n]*", "", f.read())
                if WRITER_CALLS.search(text):
                    found.add(os.path.relpath(path, ROOT))
    return found - PIECES


def test_every_writer_caller_is_driven_or_named():
    callers = writer_callers()
    driven = {c.writer for c in CALLERS}
    assert driven <= callers, sorted(driven - callers)
    missing = sorted(callers - driven - set(NOT_DRIVEN))
    assert not missing, f"writers' callers with neither a row nor a reason: {missing}"
    gone = sorted(set(NOT_DRIVEN) - callers)
    assert not gone, f"listed, but no longer writing: {gone}"
