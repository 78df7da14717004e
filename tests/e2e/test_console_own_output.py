# SPDX-License-Identifier: Apache-2.0
"""The console's own output: a write to standard output or error that fails
(a full disk: /dev/full answers ENOSPC) ends the operation as failed, said
on the other stream, and the console never ends with 0 after one; a
standard descriptor closed at the start is opened on /dev/null for reading
only, so the HSM's connection never takes it and a write there fails as on
the closed stream."""
import os
import subprocess

import pytest

from console_support import OPERATION_FAILED
from time_bounds import bound
from vkshell_users_support import menu_number

USER, PASSWORD = "operator", "s3cretpw"
STDOUT_LOST = "Standard output could not be written"
STDERR_LOST = "Standard error could not be written"


def vkshell(build_dir):
    return os.path.join(build_dir, "apps", "vkshell", "vkshell")


def entry(hsm, build_dir, text, column):
    """The main menu's number of an entry, read from a run that lists it."""
    run = subprocess.run([vkshell(build_dir), hsm.addr, USER], input=f"{PASSWORD}\n0\n", capture_output=True,
                         text=True, env=hsm.env(), cwd=hsm.home, timeout=bound(60))
    return menu_number(run.stdout, text, column)


def run_with(hsm, build_dir, answers, stdout, stderr, shell=None):
    argv = [vkshell(build_dir), hsm.addr, USER]
    if shell:
        argv = ["/bin/sh", "-c", f'exec "$0" "$@" {shell}', *argv]
    return subprocess.run(argv, input=answers.encode(), stdout=stdout, stderr=stderr, env=hsm.env(), cwd=hsm.home,
                          timeout=bound(60))


# (the run's answers after the password, from the main menu's entry of that
# text (in that column), which stream is full, the words on the other stream)
ROWS = {
    # a listing whose words are lost: the operation failed
    "standard output full at a listing": ("List", "centre", "\n0\n", "stdout", STDOUT_LOST),
    # a cancel said on standard error, which is lost
    "standard error full at a cancel": ("Remove", "centre", "\n\n0\n", "stderr", STDERR_LOST),
}


@pytest.mark.parametrize("name", list(ROWS))
def test_a_write_that_fails_fails_the_operation_said_on_the_other_stream(console_hsm, build_dir, name):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x7F0)
    text, nth, rest, full, words = ROWS[name]
    answers = f"{PASSWORD}\n{entry(hsm, build_dir, text, nth)}{rest}"
    with open("/dev/full", "wb") as sink:
        if full == "stdout":
            run = run_with(hsm, build_dir, answers, sink, subprocess.PIPE)
            said = run.stderr
        else:
            run = run_with(hsm, build_dir, answers, subprocess.PIPE, sink)
            said = run.stdout
    said = " ".join(said.decode(errors="replace").split())
    # Never 0: the failed operation's 100, or the cancel of the script's
    # input that ended after it (1)
    assert run.returncode in (OPERATION_FAILED, 1), (run.returncode, said)
    assert words in said, said


@pytest.mark.parametrize("closed", ["1", "2", "1 2"])
def test_a_standard_descriptor_closed_at_the_start_is_not_the_hsms_connection(console_hsm, build_dir, closed):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x7F0)
    answers = f"{PASSWORD}\n{entry(hsm, build_dir, 'List', 'centre')}\n0\n"
    shell = " ".join(f"{fd}>&-" for fd in closed.split())
    run = run_with(hsm, build_dir, answers, subprocess.PIPE, subprocess.PIPE, shell=shell)
    # The screen's text went to /dev/null and the session worked to its end
    # (the script's input ended after the listing, which ends the menus as a
    # cancel: 1), never into the HSM's connection (a broken session, 141).
    assert run.returncode == 1, (run.returncode, run.stdout, run.stderr)
    assert hsm.requests(24), "the user list was never asked of the HSM"
    for fd, stream in (("1", run.stdout), ("2", run.stderr)):
        if fd in closed.split():
            assert stream == b""
    if "1" not in closed.split():
        assert b"Users - List" in run.stdout and b"operator" in run.stdout


def test_a_result_written_to_a_closed_standard_output_fails_the_operation(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x7F0)
    # the listing, its pause, and the main menu left with 0: a session that
    # would end with 0 had its words been read
    answers = f"{PASSWORD}\n{entry(hsm, build_dir, 'List', 'centre')}\n\n0\n"
    run = run_with(hsm, build_dir, answers, subprocess.PIPE, subprocess.PIPE, shell="1>&-")
    said = " ".join(run.stderr.decode(errors="replace").split())
    assert hsm.requests(24), "the user list was never asked of the HSM"
    assert run.returncode == OPERATION_FAILED, (run.returncode, said)
    assert STDOUT_LOST in said, said
