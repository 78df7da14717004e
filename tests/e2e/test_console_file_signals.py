# SPDX-License-Identifier: Apache-2.0
"""Console screens that write a local file, ended by a signal once the
output is named: at the last question, and while the console waits for the
HSM. The signal still ends the console, the existing file keeps its bytes
and mode, and no working file (hidden or not) is left beside it; the next
run writes the same name as if nothing had happened. And the one export
whose mode went by its password: a protected PKCS#8 envelope."""
import os
import signal
import time

import pytest

from console_objects_support import dialog
from console_support import OPERATION_FAILED, leave_menus
from test_console_files import (LOG_RANGE, OLD, OLD_MODE, OVERWRITE, PASSWORD, SCREENS, USER, files, fill,  # noqa: F401
                                snapshot)

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGABRT]
BY_NAME = {s.name: s for s in SCREENS}
# Where the console waits for the HSM after the output is named: the request
# the simulator holds back.
WAITS = {"hsm-backup": 65, "logs-retrieve": LOG_RANGE, "logs-hardware": LOG_RANGE}
AT_LAST_QUESTION = ["spb-encode", "spb-decode", "clear-symmetric-export", "hsm-backup", "logs-retrieve"]
# Screens whose reply streams into the file while it comes.
STREAMED = {"hsm-backup"}
SESSION_ENDED = 255


def reset_signals():
    # Whatever the runner ignores, the console starts as from a shell: every
    # signal these tests send has its default action.
    for sig in SIGNALS + [signal.SIGPIPE, signal.SIGXFSZ]:
        signal.signal(sig, signal.SIG_DFL)


def start(hsm, build_dir, screen):
    con = hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port, *screen.flags])
    con.start(preexec_fn=reset_signals)
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    screen.reach(con)
    return con


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never saw " + what)
        time.sleep(0.05)


def ended_by(con, sig):
    con.wait_exit()
    return con.child.signalstatus == sig or con.exit_code == 128 + sig


def prepare(out):
    target = out / "target.bin"
    target.write_bytes(OLD)
    os.chmod(target, OLD_MODE)
    return target


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("name", AT_LAST_QUESTION)
def test_a_signal_at_the_last_question_leaves_no_working_file(files, build_dir, name, sig):
    hsm, inputs, out = files
    screen = BY_NAME[name]
    target = prepare(out)
    before = snapshot(out)
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        steps = [(screen.output, str(target)), (OVERWRITE, "y")] + screen.after
        dialog(con, steps[:-1])
        con.expect(steps[-1][0])
        # The output is named and its working file made: now the signal.
        con.child.kill(sig)
        assert ended_by(con, sig)
    finally:
        con.close()
    assert snapshot(out) == before


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("name", sorted(WAITS))
def test_a_signal_while_the_hsm_is_awaited_leaves_no_working_file(files, build_dir, name, sig):
    hsm, inputs, out = files
    screen = BY_NAME[name]
    code = WAITS[name]
    target = prepare(out)
    before = snapshot(out)
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        con.expect(screen.output)
        # Held back from here: the screen may have asked the same request
        # before (the log's size).
        hsm.control({"cmd": "script", "actions": [{"kind": "stall", "ms": 120000, "for_code": code}]})
        asked = len(hsm.requests(code))
        con.answer(str(target))
        dialog(con, [(OVERWRITE, "y")] + screen.after)
        wait_until(lambda: len(hsm.requests(code)) > asked, f"request {code}")
        con.child.kill(sig)
        assert ended_by(con, sig)
    finally:
        con.close()
    assert snapshot(out) == before


@pytest.mark.parametrize("name", AT_LAST_QUESTION)
def test_a_kill_no_handler_sees_leaves_nothing_after_the_next_write(files, build_dir, name):
    # SIGKILL ends it before any clean-up: the working file stays, the old
    # file is whole, and the next write to the folder removes the leftover.
    sig = signal.SIGKILL
    hsm, inputs, out = files
    screen = BY_NAME[name]
    target = prepare(out)
    before = snapshot(out)
    steps = [(screen.output, str(target)), (OVERWRITE, "y")] + screen.after
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        dialog(con, steps[:-1])
        con.expect(steps[-1][0])
        con.child.kill(sig)
        assert ended_by(con, sig)
    finally:
        con.close()
    left = snapshot(out)
    assert left["target.bin"] == before["target.bin"]
    assert len(left) == 2, "the killed write left its working file"
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before] + steps)
        con.expect(screen.done)
    finally:
        con.close()
    # The screen said it was done, and only its output is in the folder.
    assert sorted(os.listdir(out)) == ["target.bin"]


def test_after_an_interrupted_download_the_same_name_is_written(files, build_dir):
    hsm, inputs, out = files
    screen = BY_NAME["logs-retrieve"]
    target = out / "hsm.log"
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        con.expect(screen.output)
        hsm.control({"cmd": "script", "actions": [{"kind": "stall", "ms": 120000, "for_code": LOG_RANGE}]})
        asked = len(hsm.requests(LOG_RANGE))
        con.answer(str(target))
        wait_until(lambda: len(hsm.requests(LOG_RANGE)) > asked, "the log request")
        con.child.kill(signal.SIGTERM)
        assert ended_by(con, signal.SIGTERM)
    finally:
        con.close()
    assert os.listdir(out) == []
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before] + [(screen.output, str(target))])
        con.expect(screen.done)
        con.expect("Press ENTER key to continue...")
    finally:
        con.close()
    assert os.listdir(out) == ["hsm.log"]
    assert b"an event" in target.read_bytes()


def test_a_password_protected_pkcs8_export_is_its_owners_alone(files, build_dir):
    # An encrypted private key is key material all the same.
    hsm, inputs, out = files
    screen = BY_NAME["pkcs8-export"]
    target = out / "key.p8"
    con = start(hsm, build_dir, screen)
    try:
        dialog(con, [("Asymmetric Key name (HSM): ", "fk_rsa"),
                     ("Password (8-16 characters or ENTER for clear text export): ", ("pw", "Protect-88")),
                     ("Confirm password: ", ("pw", "Protect-88")), (screen.output, str(target))])
        con.expect(screen.done)
        con.expect("Press ENTER key to continue...")
    finally:
        con.close()
    assert target.stat().st_size > 0
    assert os.stat(target).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("xfsz", [signal.SIG_IGN, signal.SIG_DFL], ids=["SIGXFSZ-ignored", "SIGXFSZ-default"])
@pytest.mark.parametrize("name,done", [("hsm-backup", "Error creating backup."), ("logs-retrieve", None),
                                       ("object-export", None)])
def test_a_file_size_limit_is_named_as_such(files, build_dir, name, done, xfsz):
    # RLIMIT_FSIZE: the write fails with EFBIG, which is "File too large",
    # never a bare code or "Input/output error". With SIGXFSZ at its default
    # (as a shell's `ulimit -f` leaves it) the signal must not end the
    # console without a word either.
    hsm, inputs, out = files
    screen = BY_NAME[name]
    hsm.control({"cmd": "hsmlog", "op": "set_log", "text": "1250101120000INFO    |00000001A1B2C3D4|an event\n" * 400})
    target = prepare(out)
    before = snapshot(out)

    def limited():
        import resource
        reset_signals()
        signal.signal(signal.SIGXFSZ, xfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

    con = hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port, *screen.flags],
                      env=dict(hsm.env(), HSM_LOG_LEVEL="0"))
    con.start(preexec_fn=limited)
    try:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        screen.reach(con)
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        dialog(con, [(screen.output, str(target)), (OVERWRITE, "y")] + screen.after)
        con.expect("File too large")
        assert f"{target}: File too large" in con.transcript()
        if done:
            con.expect(done)
        if name in STREAMED:
            # The backup streams into the file: a write that failed cut the
            # stream, which leaves the session out of step, and the console
            # ends on it instead of showing its menus again.
            status = con.wait_exit()
            assert "Error session expired." in con.transcript()
            expected = SESSION_ENDED
        else:
            con.expect("Press ENTER key to continue...")
            status = leave_menus(con)
            expected = OPERATION_FAILED
    finally:
        con.close()
    assert status == expected
    # The file's failure itself is told in the system's words; only the line
    # that ends a session cut by it names the library's code for it.
    told = [line for line in con.transcript().splitlines() if "Error session expired." not in line]
    assert not any("Failed to access file" in line for line in told)
    assert "Input/output error" not in con.transcript()
    # A local failure is told in the system's words, not the library's.
    assert "Callback function failed" not in con.transcript()
    assert snapshot(out) == before


def test_a_pskc_blob_past_the_file_size_limit_is_a_failed_write(files, build_dir, tmp_path):
    # The folder takes files (its trial file is made and removed), so the
    # blob's file opens; its write past the limit is what fails, and the
    # words say so.
    from console_objects_support import IMPORT, menu, put_key
    from test_console_transfer import PSK, pskc_container
    hsm, _, out = files
    put_key(hsm, "mk", 9, 0, owner=USER)
    pskc = tmp_path / "tokens.pskc"
    pskc.write_bytes(pskc_container(["12345678"]))

    def limited():
        import resource
        reset_signals()
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

    con = hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port], env=dict(hsm.env(), HSM_LOG_LEVEL="0"))
    con.start(preexec_fn=limited)
    try:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        menu(con, IMPORT, 3, 4)
        dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", "16"),
                     ("Transport Key Value: ", ("pw", PSK.decode())), ("PSKC file (local): ", str(pskc)),
                     ("Output OATH Blobs directory (local): ", str(out))])
        con.expect(f"Error writing to the file. {out}/12345678: File too large")
        con.expect("Press ENTER key to continue...")
        status = leave_menus(con)
    finally:
        con.close()
    assert status == OPERATION_FAILED
    assert "Error opening the file." not in con.transcript()
    assert "File translated successfully." not in con.transcript()
    assert os.listdir(out) == []
