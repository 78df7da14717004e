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

The callers are those of the product's writer (platform/atomic_file.h) that a
program runs on its own: the console's outputs (the HSM certificate export
from the command line, and the log retrieval screen with its working file),
the known-HSMs file recorded at a first TLS session, the settings files'
section writer and the credential store (through file_writer_probe).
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
# the shim no longer sees the writer.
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
    reported_ok: bool
    text: str


@dataclass
class Caller:
    """One writer's caller: where it writes, what is there before, how a
    program is made to write, and what the whole new file is."""
    name: str
    writer: str                    # the product file that calls the writer
    target: object                 # (folder) -> the file written
    prepare: object                # (ctx, folder) -> None: the old state
    run: object                    # (ctx, env) -> Outcome
    new_bytes: object              # (ctx, old bytes) -> the whole new file
    errnos: dict = field(default_factory=lambda: ERRNOS)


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


def export_certificate(ctx, env):
    out = ctx.folder / "hsm.pem"
    run = subprocess.run([vkshell_path(ctx.build_dir), ctx.hsm.addr, "-g", str(out)], input="y\n",
                         env=with_card_stand_in(ctx.build_dir, env), cwd=ctx.hsm.home, capture_output=True,
                         text=True, timeout=60)
    text = run.stdout + run.stderr
    ok = "Certificate exported successfully." in text
    assert ok == (run.returncode == 0), text
    return Outcome(ok, text)


# ---- the known-HSMs file, recorded at a first TLS session (platform/known_hsms.cpp) ------

OTHER_HSM = "10.9.9.9:4433 " + ":".join(["AB"] * 32) + "\n"


def openssl_fingerprint(cert_path):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_path],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


def first_session(ctx, env):
    """A login with the library's default trust: the HSM's certificate is
    recorded at the first session, then the operator leaves at the menu."""
    env = dict(env)
    env.pop("HSM_TLS_TRUST", None)
    env["HSM_KNOWN_HSMS"] = str(ctx.folder / "known_hsms")
    run = subprocess.run([vkshell_path(ctx.build_dir), ctx.hsm.addr, USER], input=PASSWORD + "\n0\n",
                         env=with_card_stand_in(ctx.build_dir, env), cwd=ctx.hsm.home, capture_output=True,
                         text=True, timeout=60)
    text = run.stdout + run.stderr
    # Logged in: at the main menu, left with 0. A known-HSMs file that
    # cannot be used ends the session before the login.
    ok = run.returncode == 0 and "Main Menu" in text
    assert ok or (run.returncode != 0 and "Error opening session." in text and "Main Menu" not in text), text
    return Outcome(ok, text)


def known_hsms_after(ctx, old):
    return old + f"{ctx.hsm.addr}:4433 {openssl_fingerprint(ctx.hsm.pki['server_cert'])}\n".encode()


def put_known(_ctx, folder):
    (folder / "known_hsms").write_text(OTHER_HSM)


# ---- the settings files' section writer (platform/profile_ini.cpp) --------------------------

INI_OLD = b"; the provider's settings\n[general]\nhost=10.0.0.1\n[containers]\nc1=k1;k2\n"
INI_NEW = b"; the provider's settings\n[general]\nhost=127.0.0.9\nport=4433\n[containers]\nc1=k1;k2\n"


def probe(ctx, env, *args):
    program = os.path.join(ctx.build_dir, "tests", "file_writer_probe")
    if not os.path.exists(program):
        pytest.fail(f"not built: {program}")
    run = subprocess.run([program, *args], env=env, capture_output=True, text=True, timeout=60)
    text = run.stdout + run.stderr
    ok = run.stdout == "written\n"
    assert ok == (run.returncode == 0), text
    return Outcome(ok, text)


def write_ini(ctx, env):
    return probe(ctx, env, "ini", str(ctx.folder / "velkor_hsm_csp.ini"), "general", "host=127.0.0.9", "port=4433")


def put_ini(_ctx, folder):
    (folder / "velkor_hsm_csp.ini").write_bytes(INI_OLD)


# ---- the credential store (platform/credential_store.cpp) -----------------------------------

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


def write_credential(ctx, env):
    env = dict(env, XDG_CONFIG_HOME=str(ctx.folder))
    return probe(ctx, env, "cred", "127.0.0.9", "operator", "Second-Pass-02")


def put_store(ctx, folder):
    os.chmod(folder, 0o700)
    store = folder / "velkor"
    store.mkdir(mode=0o700)
    (store / "credentials").write_bytes(store_text([("10.0.0.1", "first", "First-Pass-01")]))
    os.chmod(store / "credentials", 0o600)


CALLERS = [
    Caller("console-certificate-export", "apps/vkshell/local_files.cpp", lambda folder: folder / "hsm.pem",
           put_old(lambda folder: folder / "hsm.pem"), export_certificate, lambda ctx, old: hsm_cert_pem(ctx)),
    Caller("known-hsms-first-session", "platform/known_hsms.cpp", lambda folder: folder / "known_hsms",
           put_known, first_session, known_hsms_after),
    Caller("settings-section", "platform/profile_ini.cpp", lambda folder: folder / "velkor_hsm_csp.ini",
           put_ini, write_ini, lambda ctx, old: INI_NEW),
    Caller("credential-store", "platform/credential_store.cpp", lambda folder: folder / "velkor" / "credentials",
           put_store, write_credential,
           lambda ctx, old: store_text([("10.0.0.1", "first", "First-Pass-01"),
                                        ("127.0.0.9", "operator", "Second-Pass-02")])),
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
    return is_sweep(calls, i, folder, target)


@pytest.fixture
def ctx(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x80)
    return Ctx(hsm, build_dir, tmp_path)


@pytest.mark.parametrize("caller", CALLERS, ids=lambda c: c.name)
def test_each_file_call_failing_in_turn(ctx, caller):
    base = ctx.tmp / "rows"
    base.mkdir()
    runs = [0]

    def fresh():
        runs[0] += 1
        folder = base / f"run{runs[0]}"
        folder.mkdir()
        ctx.folder = folder
        caller.prepare(ctx, folder)
        return folder

    # The measuring run.
    folder = measured = fresh()
    old = open(caller.target(folder), "rb").read() if os.path.exists(caller.target(folder)) else b""
    new = caller.new_bytes(ctx, old)
    log = ctx.tmp / "measure.log"
    first = caller.run(ctx, shim_env(ctx.build_dir, ctx.hsm.env(), folder, log))
    assert first.reported_ok, first.text
    assert open(caller.target(folder), "rb").read() == new
    calls = read_log(log)
    assert ESSENTIAL <= {c.name.replace("openat", "open") for c in calls}, calls
    names = listing(folder)
    assert os.path.relpath(caller.target(folder), folder) in names

    faults = []
    rows = 0
    for call in calls:
        for err in caller.errnos.get(call.name, ("EIO",)):
            rows += 1
            folder = fresh()
            target = caller.target(folder)
            before = listing(folder)
            before_bytes = open(target, "rb").read() if os.path.exists(target) else None
            log = ctx.tmp / f"row{rows}.log"
            got = caller.run(ctx, shim_env(ctx.build_dir, ctx.hsm.env(), folder, log, call.index, err))
            row = f"call {call.index} ({call.name} {kind_of(call, measured, caller.target(measured))}) failing with {err}"
            failed = [c for c in read_log(log) if c.failed]
            now = open(target, "rb").read() if os.path.exists(target) else None
            if not failed or failed[0].name != call.name:
                faults.append(f"{row}: the call failed was {failed[:1]}")
            if got.reported_ok:
                if now != new:
                    faults.append(f"{row}: success reported, the target holds {now!r}")
                elif not may_succeed(calls, call.index, measured, caller.target(measured)):
                    faults.append(f"{row}: the failure was reported as success")
            elif now != before_bytes:
                if now != new:
                    faults.append(f"{row}: failure reported, the target holds {now!r}")
                elif not may_succeed(calls, call.index, measured, caller.target(measured)):
                    faults.append(f"{row}: failure reported, yet the new file is in place")
            after = listing(folder)
            if [n for n in after if os.path.basename(n).startswith(".")] or not set(after) <= set(before) | set(names):
                faults.append(f"{row}: the folder holds {after}")
            # The next run, without a fault, writes the whole file.
            again = caller.run(ctx, ctx.hsm.env())
            if not again.reported_ok or open(target, "rb").read() != new:
                faults.append(f"{row}: the next run failed: {again.text[-300:]}")
    assert not faults, "\n".join(faults)
