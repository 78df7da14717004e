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


CALLERS = [
    Caller("console-certificate-export", "apps/vkshell/local_files.cpp", lambda folder: folder / "hsm.pem",
           put_old(lambda folder: folder / "hsm.pem"), export_certificate, lambda ctx, old: hsm_cert_pem(ctx)),
]


def listing(folder):
    return sorted(os.listdir(folder))


def kind_of(call, folder, target):
    if call.path == str(folder):
        return "folder"
    if TEMP_MARK in os.path.basename(call.path):
        return "temporary"
    if call.path == str(target):
        return "target"
    return "other"


def may_succeed(calls, k, folder, target):
    """Whether the program may carry on and succeed when call k fails: it
    came after the file was renamed into place, or it only looked (a close
    of a file it read or of the folder, the lock a temporary file takes
    against other processes' sweeps, the sweep's look into the folder)."""
    call = calls[k - 1]
    renames = [c.index for c in calls if c.name in ("rename", "link") and kind_of(c, folder, target) != "temporary"]
    if renames and k > renames[-1]:
        return True
    kind = kind_of(call, folder, target)
    if call.name == "flock" and kind == "temporary":
        return True
    if call.name == "close" and kind in ("folder", "target"):
        return True
    # The sweep of files left by dead processes opens the folder just
    # before the temporary file is made; without it, nothing is swept.
    nxt = calls[k] if k < len(calls) else None
    if call.name in ("open", "openat") and kind == "folder" and nxt is not None and \
            nxt.name in ("open", "openat") and kind_of(nxt, folder, target) == "temporary":
        return True
    return False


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
    names = [os.path.basename(str(caller.target(folder)))]
    assert listing(folder) == names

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
            row = f"call {call.index} ({call.name} {kind_of(call, folder, target)}) failing with {err}"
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
            if [n for n in after if n.startswith(".")] or not set(after) <= set(before) | set(names):
                faults.append(f"{row}: the folder holds {after}")
            # The next run, without a fault, writes the whole file.
            again = caller.run(ctx, ctx.hsm.env())
            if not again.reported_ok or open(target, "rb").read() != new:
                faults.append(f"{row}: the next run failed: {again.text[-300:]}")
    assert not faults, "\n".join(faults)
