# SPDX-License-Identifier: Apache-2.0
"""The console's HSM column against the simulated HSM: information, the live
monitors (Ctrl-C through tmux), backup and restore into a fresh simulator,
firmware packs, security policies, telemetry binding, the HSM's network
tools and its DRBG and zeroization checks."""
import hashlib
import os
import shlex
import signal
import struct
import subprocess
import time
import uuid

import pytest

from console_support import OPERATION_FAILED, signal_at_held_step
from console_support import ConsoleHsm, write_credential
from hsm_sim.launcher import SimProcess
from vkshell_users_support import add_user, login, menu_number
from time_bounds import bound

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    return console_hsm


def operator(hsm, build_dir, *extra):
    return login(hsm, build_dir, OPERATOR, OPERATOR_PWD, *extra)


def back_and_leave(s, status=0):
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave(status)


def test_info_prints_the_report(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Info", "right")
    shown = s.pause()
    assert "HSM - Info" in shown
    assert "vkshell" in shown
    s.leave()


# ---- live monitors, through tmux ---------------------------------------------------
class Tmux:
    """vkshell in a detached tmux session of 80 columns: keys go in with
    send-keys, the screen comes back with capture-pane."""

    def __init__(self, hsm, build_dir, args):
        self.name = "vk" + uuid.uuid4().hex[:10]
        self.socket = os.path.join(hsm.home, "tmux.sock")
        env = hsm.env()
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items()
                           if k in ("HSM_TLS_TRUST", "XDG_CONFIG_HOME", "HOME", "TERM"))
        program = os.path.join(build_dir, "apps", "vkshell", "vkshell")
        self.status = os.path.join(hsm.home, "exit." + self.name)
        command = (f"cd {shlex.quote(hsm.home)} && env {exports} {shlex.quote(program)} "
                   + " ".join(shlex.quote(a) for a in args)
                   + f"; echo $? > {shlex.quote(self.status)}; stty -a > {shlex.quote(self.status)}.stty;"
                   + " sleep 30")
        self.tmux("new-session", "-d", "-s", self.name, "-x", "80", "-y", "50", command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True, capture_output=True,
                              text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", self.name)

    def wait(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.screen()
            if text in shown:
                return shown
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not shown:\n{self.screen()}")

    def wait_row(self, pattern, timeout=15):
        import re
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.screen()
            if re.search(pattern, shown, re.M):
                return shown
            time.sleep(0.1)
        raise AssertionError(f"{pattern!r} not shown:\n{self.screen()}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", self.name, *keys)

    def line(self, text):
        self.keys("-l", text)
        self.keys("Enter")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


@pytest.fixture
def tmux_console(hsm, build_dir):
    runs = []

    def start():
        run = Tmux(hsm, build_dir, [hsm.addr, OPERATOR, "-p", hsm.port])
        runs.append(run)
        run.wait("HSM User Password:")
        time.sleep(bound(0.3))
        run.line(OPERATOR_PWD)
        run.wait("Option:")
        return run
    yield start
    for run in runs:
        run.close()


def menu_entry(screen, text):
    import re
    found = re.findall(r"(\d+) - " + re.escape(text), screen)
    assert found, screen
    return found[-1]


def session_rows(screen):
    """The table's rows: session id and TLS mark after the first column."""
    import re
    return [line for line in screen.splitlines() if re.match(r"^\s*\S+\s+\d+\s+[yn]\s+\d+", line)]


def test_session_monitor_redraws_in_place_until_ctrl_c(hsm, build_dir, tmux_console):
    t = tmux_console()
    t.line(menu_entry(t.screen(), "Monitoring..."))
    t.wait("Monitor sessions")
    t.line(menu_entry(t.screen(), "Monitor sessions"))
    first = t.wait("Total: 01")
    assert len(session_rows(first)) == 1
    # Address first, user last.
    row = session_rows(first)[0].split()
    assert row[0].startswith("127.") and row[-1] == OPERATOR, row
    # A second session appears in the next pass, drawn over the first table.
    extra = hsm.console(build_dir, [hsm.addr, OPERATOR, "-p", hsm.port]).start()
    try:
        extra.expect("HSM User Password:")
        extra.password(OPERATOR_PWD)
        extra.expect("Option: ")
        shown = t.wait("Total: 02", timeout=20)
        assert shown.count("Total:") == 1
        assert len(session_rows(shown)) == 2
    finally:
        extra.close()
    t.keys("C-c")
    shown = t.wait("Press ENTER key to continue...")
    assert "Monitor sessions" in shown
    t.keys("Enter")
    t.wait("Monitor resources")
    t.line("0")
    t.wait("Main Menu")
    t.line("0")
    # The shell makes the status file before it writes the status: wait for
    # the whole line.
    deadline = time.monotonic() + bound(10)
    said = ""
    while not said.endswith("\n") and time.monotonic() < deadline:
        if os.path.exists(t.status):
            with open(t.status) as f:
                said = f.read()
        time.sleep(0.1)
    assert said.strip() == "0"


REQ_LIST_SESSIONS, REQ_LOGIN = 515, 17
SCREEN_ENDS_ONCE_ANSWERED = "The screen ends once the HSM has answered the request under way"


def interrupt_while_held(con):
    """Ctrl-C while the HSM holds the monitor's answer: taken at once, and
    said (the screen ends once the answer is in)."""
    con.type("\x03")
    con.expect(SCREEN_ENDS_ONCE_ANSWERED)


@pytest.mark.parametrize("transport", ["tls", "clear"])
def test_ctrl_c_while_the_hsm_answers_the_monitor_keeps_the_session(hsm, build_dir, transport):
    # Ctrl-C typed while the console waits for the session list: the answer
    # is still taken whole, the screen ends, and the session goes on.
    s = operator(hsm, build_dir, *(["-c"] if transport == "clear" else []))
    s.pick("Monitoring...", "right")
    s.pick("Monitor sessions")
    s.con.expect("Total: ")
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "m", "for_code": REQ_LIST_SESSIONS}]})
    try:
        assert hsm.control({"cmd": "held", "name": "m", "timeout_ms": 10000})["held"]
        interrupt_while_held(s.con)
    finally:
        hsm.control({"cmd": "release", "name": "m"})
    s.pause()
    shown = s.con.transcript()
    assert "Failed to receive" not in shown and "Error showing statistics." not in shown, shown
    s.pick("Monitor resources")  # the same session answers the next screen
    s.con.expect("Memory (%)")
    s.con.type("\x03")
    s.pause()
    back_and_leave(s)
    assert len(hsm.requests(REQ_LOGIN)) == 1


@pytest.mark.parametrize("screen", ["Monitor resources", "Monitor sessions"])
def test_ctrl_c_during_the_first_read_goes_back_to_the_menu(hsm, build_dir, screen):
    # The first read of either monitor, Ctrl-C typed while the HSM holds
    # its answer: the answer is waited for, the screen ends and the session
    # goes on; a second Ctrl-C at the pause that follows is the screen's
    # too, and the next monitor starts afresh.
    s = operator(hsm, build_dir)
    s.pick("Monitoring...", "right")
    shown = s.con.expect("Option: ")
    # the menu's keep-alive probe, then the screen's first read
    hsm.control({"cmd": "script", "actions": [{"kind": "pass"}, {"kind": "pass", "hold": "m"}]})
    s.con.answer(menu_number(shown, screen))
    try:
        assert hsm.control({"cmd": "held", "name": "m", "timeout_ms": 10000})["held"]
        interrupt_while_held(s.con)
    finally:
        hsm.control({"cmd": "release", "name": "m"})
    s.con.expect("Press ENTER key to continue...")
    s.con.type("\x03")
    s.con.enter()
    assert s.con.child.isalive()
    shown = s.con.transcript()
    assert "Error showing statistics." not in shown and "Failed to receive" not in shown, shown
    s.pick("Monitor resources")
    s.con.expect("Memory (%)")
    s.con.expect(r"\n\d+ +\d+ +\d+", regex=True)   # a row: the latch came in clear
    s.con.type("\x03")
    s.pause()
    back_and_leave(s)
    assert len(hsm.requests(REQ_LOGIN)) == 1


@pytest.mark.parametrize("screen", ["Monitor resources", "Monitor sessions"])
def test_a_second_ctrl_c_at_the_monitors_pause_keeps_the_console(hsm, build_dir, screen):
    s = operator(hsm, build_dir)
    s.pick("Monitoring...", "right")
    s.pick(screen)
    s.con.expect("Memory (%)" if screen == "Monitor resources" else "Total: ")
    s.con.type("\x03")
    s.con.expect("Press ENTER key to continue...")
    s.con.type("\x03")
    s.con.enter()
    back_and_leave(s)


@pytest.mark.parametrize("read", ["first", "later"])
@pytest.mark.parametrize("screen", ["Monitor resources", "Monitor sessions"])
def test_a_second_ctrl_c_ends_the_console_at_once_while_the_hsm_is_silent(hsm, build_dir, screen, read):
    # No receive time-out (the default) and an HSM that never answers: the
    # first Ctrl-C is said, the second ends the console at once with the
    # words of the request under way, as a held step's second signal does.
    s = operator(hsm, build_dir)
    s.pick("Monitoring...", "right")
    shown = s.con.expect("Option: ")
    silent = {"kind": "pass", "hold": "silent"}
    if read == "first":
        # the menu's keep-alive probe, then the screen's first read
        hsm.control({"cmd": "script", "actions": [{"kind": "pass"}, silent]})
        s.con.answer(menu_number(shown, screen))
    else:
        s.con.answer(menu_number(shown, screen))
        s.con.expect("Memory (%)" if screen == "Monitor resources" else "Total: ")
        hsm.control({"cmd": "script", "actions": [silent]})
    try:
        assert hsm.control({"cmd": "held", "name": "silent", "timeout_ms": int(bound(20) * 1000)})["held"]
        interrupt_while_held(s.con)
        s.con.type("\x03")
        s.con.expect("The console was ended before the HSM answered the ")
        status = s.con.wait_exit()
    finally:
        hsm.control({"cmd": "release", "name": "silent"})
    assert status == 128 + signal.SIGINT
    assert "a monitor changes nothing on the HSM." in s.con.transcript()
    assert s.con.terminal_mode_is_normal()


@pytest.mark.parametrize("fault, status", [
    ({"kind": "error", "code": 5004}, OPERATION_FAILED),
    ({"kind": "close"}, 255),
], ids=["refused", "dropped connection"])
@pytest.mark.parametrize("screen", ["Monitor resources", "Monitor sessions"])
def test_a_monitor_read_that_fails_stays_said_on_the_screen(hsm, build_dir, screen, fault, status):
    # The read after the first fails: its error line is what the operator
    # reads on the screen afterwards, not wiped by the screen's end.
    s = operator(hsm, build_dir)
    s.pick("Monitoring...", "right")
    shown = s.con.expect("Option: ")
    s.con.answer(menu_number(shown, screen))
    s.con.expect("Memory (%)" if screen == "Monitor resources" else "Total: ")
    hsm.control({"cmd": "script", "actions": [fault]})
    s.con.expect("Error showing statistics.")
    if status == OPERATION_FAILED:
        s.con.expect("Press ENTER key to continue...")
        assert "Error showing statistics." in s.con.text()
        s.con.enter()
        back_and_leave(s, OPERATION_FAILED)
    else:
        assert s.con.wait_exit() == status
        assert "Error showing statistics." in s.con.text()


def test_the_session_monitor_redraws_in_place_with_escaped_names(hsm, build_dir):
    # Names an HSM keeps as they were sent, shown escaped (four columns a
    # byte) wrap their rows: each pass still draws over the last, so every
    # session is shown once however many passes ran.
    rows = [b"127.0.0.9, id: 7, tls: y, " + b"\x1b" * 16, b"127.0.0.9, id: 8, tls: n, " + b"\xff" * 16]
    listing = b"".join(struct.pack("<II", 0, 4 + len(r) + 1) + struct.pack("<I", 0) + r + b"\0" for r in rows)
    listing += struct.pack("<II", 0, 0x7FFFFFFF)
    passes = 3
    s = operator(hsm, build_dir)
    s.pick("Monitoring...", "right")
    shown = s.con.expect("Option: ")
    hsm.control({"cmd": "script", "actions": [{"kind": "raw", "for_code": REQ_LIST_SESSIONS, "hex": listing.hex()}
                                              for _ in range(passes)]})
    s.con.answer(menu_number(shown, "Monitor sessions"))
    for _ in range(passes):
        s.con.expect("Total: 02")
    screen = s.con.text()
    assert screen.count("Total:") == 1, screen
    assert screen.count("id: 7") == 0 and screen.count("  7    y  ") == 1, screen
    assert screen.count("  8    n  ") == 1, screen
    s.con.type("\x03")
    s.pause()
    back_and_leave(s)


def test_resource_monitor_follows_the_statistics(hsm, build_dir, tmux_console):
    hsm.control({"cmd": "info", "op": "set_block", "fields": {"cpu": 17, "mem_total": 1000, "mem_used": 250}})
    t = tmux_console()
    t.line(menu_entry(t.screen(), "Monitoring..."))
    t.wait("Monitor resources")
    t.line(menu_entry(t.screen(), "Monitor resources"))
    t.wait("Memory (%)")
    t.wait_row(r"^1 +17 +25$")
    hsm.control({"cmd": "info", "op": "set_block", "fields": {"cpu": 63, "mem_used": 500}})
    shown = t.wait_row(r"^1 +63 +50$")
    assert " 17 " not in shown
    t.keys("C-c")
    t.wait("Press ENTER key to continue...")
    t.keys("Enter")
    t.wait("Monitor sessions")
    t.line("0")
    t.wait("Main Menu")
    t.line("0")


# ---- backup and restore ------------------------------------------------------------------
def keys_of(hsm, user):
    return sorted(o["name"] for o in hsm.control({"cmd": "keys", "op": "list", "user": user})["objects"])


def start_backup(s, path):
    s.pick("Backup...", "right")
    s.pick("Backup")
    s.ask("Use windows credential (y/[n]): ", "n")


def test_backup_restored_into_a_fresh_hsm_brings_the_objects_back(hsm, build_dir, hsm_sim_pki, tmp_path):
    hsm.control({"cmd": "keys", "op": "generate", "owner": OPERATOR, "name": "kept_aes", "alg": 7, "attrs": 1})
    path = str(tmp_path / "hsm.bkp")
    s = operator(hsm, build_dir)
    start_backup(s, path)
    shown = s.secret("Password: ", "Pin-0008")
    assert "(8 to 32 characters)" in shown
    s.secret("Confirm password: ", "Pin-0008")
    s.ask("Local file to save backup: ", path)
    s.con.expect("Backup created successfully.")
    s.pause()
    back_and_leave(s)
    assert os.path.getsize(path) > 0

    home = tmp_path / "home2"
    home.mkdir(mode=0o700)
    with SimProcess("127.0.0.251", 4433, hsm_sim_pki) as process:
        fresh = ConsoleHsm(process, hsm_sim_pki, str(home))
        add_user(process, OPERATOR, OPERATOR_PWD, 0x80)
        assert "kept_aes" not in keys_of(fresh, OPERATOR)
        s = operator(fresh, build_dir)
        s.pick("Backup...", "right")
        s.pick("Restore")
        shown = s.ask("Continue backup restoring (y/[n]): ", "y")
        assert "The HSM database will be fully overwritten." in shown
        s.ask("Local file to read backup: ", path)
        s.ask("Restore network information (y/[n]): ", "n")
        s.ask("Use windows credential (y/[n]): ", "n")
        s.secret("Password: ", "Pin-0008")
        # two sentences, not run together
        s.con.expect("Backup restored successfully. The HSM may be in an inconsistent status")
        s.pause()
        back_and_leave(s)
        assert "kept_aes" in keys_of(fresh, OPERATOR)
        log = fresh.control({"cmd": "backup", "op": "log"})["requests"]
        assert log[-1]["no_net"] is True


# A terminal keeps at most 4095 bytes of a line and drops what is typed past
# them: a path typed that long may have been cut, and is refused as a longer
# one is through a pipe. Nothing is asked of the HSM, nothing written.
@pytest.mark.parametrize("length", [4095, 5000])
def test_a_backup_path_that_fills_the_terminals_line_is_refused(hsm, build_dir, tmp_path, length):
    # folders deep enough that the first 4095 bytes end inside the file's
    # name: a cut answer would name a file that can be written
    folder = tmp_path / "out"
    deep = str(folder)
    while len(deep) < 3800:
        deep += "/" + "d" * 200
    os.makedirs(deep)
    path = deep + "/" + "b" * (length - len(deep) - 1)
    assert len(path) == length and length - 4095 < len(path) - len(deep) - 1
    s = operator(hsm, build_dir)
    start_backup(s, path)
    s.secret("Password: ", "Pin-0008")
    s.secret("Confirm password: ", "Pin-0008")
    s.con.expect("Local file to save backup: ")
    s.con.type(path + "\r")
    s.pause()
    said = s.con.transcript()
    assert "Backup created successfully." not in said
    assert "At most 4095 bytes" in said, said[-600:]
    back_and_leave(s, OPERATION_FAILED)
    assert [names for _, _, names in os.walk(folder) if names] == []
    assert hsm.requests(13) == [] and hsm.requests(65) == []   # no backup asked of the HSM


# The library writes the backup by name onto the console's working file,
# which then takes the target's name. When the folder's sync after the
# console's rename fails (the file-fault shim fails it), the backup is in
# place and said to be possibly missing after a crash, never called a failed
# backup, and the operation counts as failed. After the library's own
# rename, the failure is the library log's (no one else is there to tell),
# and the console's later sync of the same folder makes the backup durable.
@pytest.mark.parametrize("which", ["library", "console"])
@pytest.mark.parametrize("call", ["open", "fsync"])
def test_backup_whose_folder_cannot_be_synced_is_said(hsm, build_dir, tmp_path, call, which):
    from test_file_faults import read_log, shim_env
    hsm.control({"cmd": "keys", "op": "generate", "owner": OPERATOR, "name": "kept_aes", "alg": 7, "attrs": 1})

    def backup(folder, log, at=None, status=0):
        folder.mkdir()
        path = folder / "hsm.bkp"
        env = shim_env(build_dir, hsm.env(), folder, log, at, "EIO" if at is not None else None)
        env["HSM_LOG_DIR"] = str(tmp_path / (folder.name + "-log"))
        os.mkdir(env["HSM_LOG_DIR"])
        s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=env)
        start_backup(s, str(path))
        s.secret("Password: ", "Pin-0008")
        s.secret("Confirm password: ", "Pin-0008")
        mark = len(s.con.transcript())
        s.ask("Local file to save backup: ", str(path))
        s.pause()
        said = s.con.transcript()[mark:]
        back_and_leave(s, status)
        logs = sorted((tmp_path / (folder.name + "-log")).glob("voraxlib*.log"))
        return path, said, "".join(p.read_text(errors="replace") for p in logs)

    measured = tmp_path / "measured"
    _, said, _ = backup(measured, tmp_path / "measured.log")
    assert "Backup created successfully." in said
    calls = read_log(tmp_path / "measured.log")
    renames = [i for i, c in enumerate(calls) if c.name == "rename"]
    # The library's onto the working file, then the console's onto the target.
    assert [calls[i].path for i in renames][-1] == str(measured / "hsm.bkp") and len(renames) == 2, calls
    after = renames[0] if which == "library" else renames[1]
    sync = next(c for c in calls[after + 1:] if c.path == str(measured) and
                c.name.replace("openat", "open") == call)

    row = tmp_path / "row"
    path, said, log = backup(row, tmp_path / "row.log", sync.index, 0 if which == "library" else OPERATION_FAILED)
    failed = [c for c in read_log(tmp_path / "row.log") if c.failed]
    assert [(c.name, c.path) for c in failed] == [(sync.name, str(row))], failed
    unsynced = "File written, but its folder could not be synced, so it may be missing after a crash."
    if which == "console":
        assert f"{unsynced} {path}: Input/output error" in said
        assert "Backup created successfully." not in said and "Error creating backup." not in said
    else:
        assert "Backup created successfully." in said and unsynced not in said
        assert "Backup file written, but its folder could not be synced." in log
    assert os.path.getsize(path) == os.path.getsize(measured / "hsm.bkp")
    assert sorted(os.listdir(row)) == ["hsm.bkp"]


def test_short_passwords_asked_again_below_3_9_0_2(hsm, build_dir, tmp_path):
    hsm.set_firmware("3.9.0.1")
    path = str(tmp_path / "old.bkp")
    s = operator(hsm, build_dir)
    start_backup(s, path)
    shown = s.secret("Password: ", "Pin-0008")
    assert "(16 to 32 characters)" in shown
    s.secret("Password: ", "Pin-0000-0000-16")
    s.secret("Confirm password: ", "Pin-0000-0000-16")
    s.ask("Local file to save backup: ", path)
    s.con.expect("Backup created successfully.")
    s.pause()
    back_and_leave(s)
    assert hsm.control({"cmd": "backup", "op": "log"})["requests"][-1]["pin_len"] == 16


def test_different_confirmation_is_refused(hsm, build_dir, tmp_path):
    s = operator(hsm, build_dir)
    start_backup(s, str(tmp_path / "x.bkp"))
    s.secret("Password: ", "Pin-0008")
    s.secret("Confirm password: ", "Pin-0009")
    s.con.expect("Password differs from confirmation!")
    s.pause()
    # Nothing was made: the session ends as a cancelled one, never as a success.
    back_and_leave(s, 1)
    assert hsm.control({"cmd": "backup", "op": "log"})["requests"] == []


def test_credential_store_target_skips_the_password(hsm, build_dir, tmp_path):
    write_credential(hsm, "backup-pin", "any", "Stored-Pin-0001")
    path = str(tmp_path / "cred.bkp")
    s = operator(hsm, build_dir)
    s.pick("Backup...", "right")
    s.pick("Backup")
    s.ask("Use windows credential (y/[n]): ", "y")
    s.ask("Target: ", "backup-pin")
    s.ask("Local file to save backup: ", path)
    s.con.expect("Backup created successfully.")
    s.pause()
    back_and_leave(s)
    assert "Password:" not in s.con.transcript().split("Target:")[1]
    assert hsm.control({"cmd": "backup", "op": "log"})["requests"][-1]["pin_len"] == len("Stored-Pin-0001")


# ---- firmware, policies, telemetry, tools ----------------------------------------------------
def update_pack(version, description, body):
    head = struct.pack("<I", version) + description.encode().ljust(256, b"\0")
    signature = hashlib.sha512(head + body).digest().ljust(128, b"\0")
    return (head + signature).ljust(516, b"\0") + body


def test_firmware_pack_reaches_the_hsm_whole(hsm, build_dir, tmp_path):
    pack = update_pack(61001, "sim update 6.10.1", os.urandom(70000))
    path = tmp_path / "fw.upack"
    path.write_bytes(pack)
    s = operator(hsm, build_dir)
    s.pick("Firmware Update", "right")
    shown = s.ask("Continue updating firmware (y/[n]): ", "y")
    assert "Firmware update is a critical operation for the correct and safe" in shown
    s.ask("Local file to read upack: ", str(path))
    shown = s.ask("Confirm sending upack to HSM (y/[n]): ", "y")
    assert f"Upack size:  {len(pack)} bytes" in shown
    assert "Upack description:  'sim update 6.10.1'." in shown
    s.con.expect("Upack successfully sent.")
    s.pause()
    s.leave()
    upack = hsm.control({"cmd": "tools", "op": "get"})["upack"]
    assert upack["size"] == os.path.getsize(path)
    assert upack["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()


def test_firmware_update_refused_at_the_warning_sends_nothing(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Firmware Update", "right")
    s.ask("Continue updating firmware (y/[n]): ", "n")
    s.con.expect("Operation cancelled!")
    s.pause()
    s.leave()
    assert hsm.requests(504) == []


@pytest.mark.parametrize("answers,flags", [(("y", "n", "y"), 0x5), (("n", "n", "n"), 0), (("y", "y", "y"), 0x7)])
def test_policies_write_all_three_bits(hsm, build_dir, answers, flags):
    s = operator(hsm, build_dir)
    s.pick("Policies", "right")
    s.con.expect("Enable legacy TLS: no")
    s.ask("Option: ", "1")
    s.ask("TFA with certificate for HTTPS (y/[n]): ", answers[0])
    s.ask("Set Authorized state online (y/[n]): ", answers[1])
    s.ask("Enable legacy TLS (y/[n]): ", answers[2])
    s.con.expect("Policy defined successfully.")
    s.pause()
    s.leave()
    assert hsm.control({"cmd": "admin", "op": "get"})["gflags"] == flags


def test_policies_cleared_by_answering_no(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Policies", "right")
    s.ask("Option: ", "1")
    for _ in range(3):
        s.ask("(y/[n]): ", "y")
    s.pause()
    s.pick("Policies", "right")
    shown = s.con.expect("Enable legacy TLS: yes")
    assert "TFA with certificate for HTTPS: yes" in shown
    s.ask("Option: ", "1")
    for _ in range(3):
        s.ask("(y/[n]): ", "n")
    s.con.expect("Policy defined successfully.")
    s.pause()
    s.leave()
    assert hsm.control({"cmd": "admin", "op": "get"})["gflags"] == 0


def test_telemetry_bind_then_unbind(hsm, build_dir):
    key = "1|SIMHSM01|ACCOUNT 7|" + "ab" * 16 + "|https://vs.example.test/api"
    s = operator(hsm, build_dir)
    s.pick("Telemetry", "right")
    s.ask("Bind key: ", key)
    s.con.expect("Bind completed successfully.")
    s.pause()
    binding = hsm.control({"cmd": "tools", "op": "get"})["binding"]
    assert binding["hsm"] == "SIMHSM01" and binding["account"] == "ACCOUNT 7"
    assert binding["psk_sha256"] == hashlib.sha256(bytes.fromhex("ab" * 16)).hexdigest()
    assert key not in s.con.transcript().split("Bind key:")[1].split("\n", 1)[1]
    s.pick("Telemetry", "right")
    s.ask("Option: ", "1")
    s.ask("Do you want to unbind it (y/[n]): ", "y")
    s.con.expect("Unbind completed successfully.")
    s.pause()
    s.leave()
    assert hsm.control({"cmd": "tools", "op": "get"})["binding"] is None


def test_a_bind_whose_information_cannot_be_read_says_the_hsm_is_bound(hsm, build_dir):
    key = "1|SIMHSM01|ACCOUNT 7|" + "ab" * 16 + "|https://vs.example.test/api"
    s = operator(hsm, build_dir)
    s.pick("Telemetry", "right")
    s.con.expect("Bind key: ")
    # the bind answered, then each of the three reads of what is shown refused
    hsm.control({"cmd": "script", "actions": [{"kind": "pass"}] + [{"kind": "error", "code": 5004}] * 3})
    s.con.answer(key)
    shown = s.pause()
    assert "The HSM was bound, but its telemetry information could not be read:" in shown, shown
    assert "Bind completed successfully." not in shown
    s.leave(OPERATION_FAILED)
    assert hsm.control({"cmd": "tools", "op": "get"})["binding"]["hsm"] == "SIMHSM01"


@pytest.mark.parametrize("entry,tool", [("Ping", 1), ("Tracert", 2)])
def test_network_tools_run_in_the_hsm(hsm, build_dir, entry, tool):
    s = operator(hsm, build_dir)
    s.pick("Tools...", "right")
    s.pick(entry)
    s.ask("Target: ", "node-7.example")
    shown = s.pause()
    assert "node-7.example" in shown
    back_and_leave(s)
    assert hsm.control({"cmd": "tools", "op": "get"})["net"] == [{"tool": tool, "target": "node-7.example"}]


def test_network_tool_refused_target_is_reported(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Tools...", "right")
    s.pick("Ping")
    s.ask("Target: ", "a;b")
    s.con.expect("Error executing HSM tools.")
    s.pause()
    back_and_leave(s, OPERATION_FAILED)


@pytest.mark.parametrize("entry,text,state", [
    ("DRBG Health-Test", "DRBG Health-Test executed successfully.", "drbg_tests"),
    ("Temporary SSP Zeroization Status", "The zeroization of temporary SSPs has been successfully completed.",
     "zeroized")])
def test_drbg_and_zeroization(hsm, build_dir, entry, text, state):
    s = operator(hsm, build_dir)
    s.pick("Tools...", "right")
    s.pick(entry)
    s.con.expect(text)
    s.pause()
    back_and_leave(s)
    assert hsm.control({"cmd": "admin", "op": "get"})[state] == 1


# The HSM keeps both (a run of the generator's test, the zeroization's
# report): a SIGTERM while it answers waits for the answer, which is said.
@pytest.mark.parametrize("entry,code,text,state", [
    ("DRBG Health-Test", 543, "DRBG Health-Test executed successfully.", "drbg_tests"),
    ("Temporary SSP Zeroization Status", 542, "The zeroization of temporary SSPs has been successfully completed.",
     "zeroized")])
def test_drbg_and_zeroization_wait_for_the_hsm_at_an_ending_signal(hsm, build_dir, entry, code, text, state):
    s = operator(hsm, build_dir)
    s.pick("Tools...", "right")
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": code, "hold": "h"}]})
    s.pick(entry)
    signal_at_held_step(s.con, hsm, signal.SIGTERM)
    assert s.con.wait_exit() == 128 + signal.SIGTERM
    assert text in s.con.transcript()
    assert hsm.control({"cmd": "admin", "op": "get"})[state] == 1
