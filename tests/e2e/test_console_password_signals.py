# SPDX-License-Identifier: Apache-2.0
"""The console's own password change while the HSM's answer is awaited: at
the change asked for by an expired password after a login, the same after a
--cm login (whose saved credential must follow, or be said to be stale), and
at Users, My Password.

A first Ctrl-C or SIGTERM waits for the answer: the change is said, the
saved credential follows it, and the console then ends as the signal ends
it. A second signal, or a closed terminal, ends the console at once, with
the words of what may have happened (and, after --cm, that the saved
credential was left as it was); the HSM has taken the new password.

A new password (or a card's PIN) whose confirmation differs changes nothing
and the session then ends with 1, not with the status of success."""
import os
import signal
import subprocess
import time

import pytest

from console_support import HELD_NOTICE, OPERATION_FAILED, signal_pending, still_running, write_credential
from time_bounds import bound

PASSWORD, NEW = "s3cretpw", "newpass77"
OWN_PASSWORD_CODE = 18   # the request that sets the user's own password
MAY_HAVE = ("Your password may have been changed: the console was ended before the HSM answered. "
            "Log in with the new password to find out.")
CHANGED = "Password changed successfully."
CLOSED = "closed terminal"
# 24: My Password in the main menu of an operator's mask
# (console_screens/main_menu_mask_80.txt)
MY_PASSWORD = "24"


def kept_words(hsm):
    return (f"The credential saved for '{hsm.addr}' was left with the old password: log in with the new one to "
            "find out which is in force, and save it for the next --cm login.")


def start(hsm, build_dir, args, errors):
    """The console with its standard error in a file: a closed terminal
    leaves the words there, as a script or a remote session keeps them."""
    con = hsm.console(build_dir, args)
    # the same process (exec), so the terminal's session leader is the console
    con.args = ["-c", 'exec "$0" "$@" 2>"$VK_ERRORS"', con.program, *con.args]
    con.program = "/bin/sh"
    con.env = dict(con.env, VK_ERRORS=str(errors))
    return con.start()


def up_to_the_change(hsm, build_dir, place, errors):
    """The console with the new password typed twice, but for the last
    ENTER; the HSM will hold the change's answer."""
    if place == "my-password":
        hsm.add_user("operator", PASSWORD, acl=0x80)
        con = start(hsm, build_dir, [hsm.addr, "operator", "-p", hsm.port], errors)
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        con.answer(MY_PASSWORD)
        con.expect("Old Password: ")
        con.password(PASSWORD)
    else:
        hsm.add_user("operator", PASSWORD, acl=0x80, expired=True)
        if place == "cm-login":
            write_credential(hsm, hsm.addr, "operator", PASSWORD)
            con = start(hsm, build_dir, ["--cm", hsm.addr], errors)
        else:
            con = start(hsm, build_dir, [hsm.addr, "operator", "-p", hsm.port], errors)
            con.expect("HSM User Password:")
            con.password(PASSWORD)
        con.expect("Do you want to change your password now ([y]/n)?")
        con.answer("y")
    con.expect("New Password: ")
    con.password(NEW)
    con.expect("Confirm new password: ")
    con.password(NEW, enter=False)
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "h", "for_code": OWN_PASSWORD_CODE}]})
    return con


def logs_in_with(hsm, build_dir, password):
    """True when the HSM takes password for operator (a login through a pipe)."""
    run = subprocess.run([os.path.join(build_dir, "apps", "vkshell", "vkshell"), hsm.addr, "operator", "-p",
                          hsm.port], input=f"{password}\n0\n", capture_output=True, text=True, env=hsm.env(),
                         cwd=hsm.home, timeout=bound(60))
    return run.returncode == 0


def saved_login_works(hsm, build_dir):
    run = subprocess.run([os.path.join(build_dir, "apps", "vkshell", "vkshell"), "--cm", hsm.addr],
                         input="0\n", capture_output=True, text=True, env=hsm.env(), cwd=hsm.home,
                         timeout=bound(60))
    return run.returncode == 0


def ended_status(pid, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) if status & 0x7F == 0 else 128 + (status & 0x7F)
        time.sleep(0.02)
    return None


def run_ending(hsm, build_dir, tmp_path, place, ending):
    """The change sent with its answer held, then the ending: one signal
    (waits for the answer), two signals, or the terminal closed (the HSM
    never answers while the console runs). (status, all that was said)."""
    errors = tmp_path / "errors.txt"
    con = up_to_the_change(hsm, build_dir, place, errors)
    pid = con.child.pid
    try:
        con.enter()
        assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
        if ending == CLOSED:
            os.close(con.child.child_fd)
            con.child.child_fd = -1
            status = ended_status(pid, bound(5))
            assert status is not None, "the console still runs with its terminal closed"
            con.child = None
        else:
            number, count = ending
            os.kill(pid, number)
            deadline = time.monotonic() + bound(10)
            while not (signal_pending(pid, number) or HELD_NOTICE in errors.read_text()):
                assert time.monotonic() < deadline, "the signal never reached the console"
                con._pump(0.02)
            # the first signal waits for the HSM's answer
            assert still_running(pid), "the console ended at the first signal:\n" + errors.read_text()
            if count == 2:
                # Taken first (said), so the second is not merged into the
                # first while both wait at the console.
                while HELD_NOTICE not in errors.read_text():
                    assert time.monotonic() < deadline, "the first signal was never taken"
                    con._pump(0.02)
                os.kill(pid, number)
                status = ended_status(pid, bound(5))
                assert status is not None, "a second signal did not end the console at once"
                con.child = None
            else:
                hsm.control({"cmd": "release", "name": "h"})
                status = con.wait_exit(timeout=20)
    finally:
        hsm.control({"cmd": "release", "name": "h"})
        if con.child is not None and con.child.child_fd == -1:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    said = con.transcript() + errors.read_text()
    return status, " ".join(said.split())


PLACES = ["login", "cm-login", "my-password"]
FIRST = {"INT": (signal.SIGINT, 1), "TERM": (signal.SIGTERM, 1)}
AT_ONCE = {"INT twice": (signal.SIGINT, 2), "TERM twice": (signal.SIGTERM, 2), CLOSED: CLOSED}


@pytest.mark.parametrize("ending", sorted(FIRST))
@pytest.mark.parametrize("place", PLACES)
def test_a_first_signal_waits_for_the_password_change(console_hsm, build_dir, tmp_path, place, ending):
    hsm = console_hsm
    number, _ = FIRST[ending]
    status, said = run_ending(hsm, build_dir, tmp_path, place, FIRST[ending])
    assert status == 128 + number, said
    assert CHANGED in said, said
    assert MAY_HAVE not in said, said
    assert NEW not in said
    if place == "cm-login":
        # the saved credential followed the change before the console ended
        assert f"The credential saved for '{hsm.addr}' now holds the new password." in said, said
        assert saved_login_works(hsm, build_dir)
    assert logs_in_with(hsm, build_dir, NEW)


@pytest.mark.parametrize("ending", sorted(AT_ONCE))
@pytest.mark.parametrize("place", PLACES)
def test_a_change_whose_answer_never_came_says_the_password_may_have_changed(console_hsm, build_dir, tmp_path,
                                                                             place, ending):
    hsm = console_hsm
    status, said = run_ending(hsm, build_dir, tmp_path, place, AT_ONCE[ending])
    number = signal.SIGHUP if ending == CLOSED else AT_ONCE[ending][0]
    assert status == 128 + number, said
    assert MAY_HAVE in said, said
    assert CHANGED not in said, said
    assert NEW not in said
    if place == "cm-login":
        assert kept_words(hsm) in said, said
        assert "now holds the new password" not in said, said
    # The HSM acted on the request it holds: the new password is in force,
    # as the words warn; the saved one is the old, as they say.
    hsm.control({"cmd": "release", "name": "h"})
    deadline = time.monotonic() + bound(10)
    while not logs_in_with(hsm, build_dir, NEW):
        assert time.monotonic() < deadline, "the HSM never took the new password"
    if place == "cm-login":
        assert not saved_login_works(hsm, build_dir)


# ---- a confirmation that differs --------------------------------------------------------------------

# A new password refused at My Password: nothing is changed, and the session
# that leaves the main menu with 0 ends with 1 (the change asked for was not
# made). The field holds 16 bytes.
REFUSED_NEW = {
    "a confirmation that differs": (NEW, "otherpass88", "Password differs from confirmation!"),
    "longer than its field": ("p" * 17, None, "Too many bytes! At most 16 may be typed"),
}


@pytest.mark.parametrize("case", sorted(REFUSED_NEW))
def test_my_password_with_a_refused_new_password_ends_with_1(console_hsm, build_dir, case):
    new, confirm, said = REFUSED_NEW[case]
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x80)
    with hsm.console(build_dir, [hsm.addr, "operator", "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        con.answer(MY_PASSWORD)
        con.expect("Old Password: ")
        con.password(PASSWORD)
        con.expect("New Password: ")
        con.password(new)
        if confirm is not None:
            con.expect("Confirm new password: ")
            con.password(confirm)
        con.expect(said)
        con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 1
    assert hsm.requests(OWN_PASSWORD_CODE) == []
    assert logs_in_with(hsm, build_dir, PASSWORD)


def test_a_failure_outranks_a_confirmation_that_differs(console_hsm, build_dir):
    # A refused old password (100) then a confirmation that differs: the
    # session's status still says an operation failed.
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x80)
    with hsm.console(build_dir, [hsm.addr, "operator", "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        for old, new, confirm, said in (("Wrong-Pass-01", None, None, "Invalid password!"),
                                        (PASSWORD, NEW, "otherpass88", "Password differs from confirmation!")):
            con.expect("Option: ")
            con.answer(MY_PASSWORD)
            con.expect("Old Password: ")
            con.password(old)
            if new is not None:
                con.expect("New Password: ")
                con.password(new)
                con.expect("Confirm new password: ")
                con.password(confirm)
            con.expect(said)
            con.expect("Press ENTER key to continue...")
            con.enter()
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == OPERATION_FAILED
