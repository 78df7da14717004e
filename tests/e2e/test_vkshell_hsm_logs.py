# SPDX-License-Identifier: Apache-2.0
"""The console's HSM log screens against the simulated HSM: retrieval by
period (one table of answers), zipped retrieval opened with Python's
zipfile, empty periods and logs, the hardware log, clearing and following."""
import datetime
import os
import stat
import zipfile

import pytest

from console_support import OPERATION_FAILED
from vkshell_users_support import add_user, login

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"


def raw_line(day, text, n):
    """One stored log line: three-digit year, level, counter and session."""
    return f"{day.year - 1900:03d}{day.month:02d}{day.day:02d}120000INFO    |{n:08X}A1B2C3D4|{text}\n"


FIXED_DAYS = [datetime.date(*d) for d in (
    (2023, 2, 28), (2023, 3, 1), (2023, 12, 31), (2024, 1, 1), (2024, 2, 28), (2024, 2, 29), (2024, 3, 1),
    (2024, 12, 31), (2025, 1, 1))]


def recent_days():
    today = datetime.date.today()
    return [today - datetime.timedelta(days=n) for n in (40, 10, 7, 6, 3, 0)]


def event(day):
    return f"event-{day.isoformat()}"


def log_text():
    days = FIXED_DAYS + recent_days()
    return "".join(raw_line(day, event(day), i + 1) for i, day in enumerate(days))


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    console_hsm.control({"cmd": "hsmlog", "op": "set_log", "text": log_text()})
    return console_hsm


def open_logs(hsm, build_dir, entry, *extra):
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, *extra)
    s.pick("Logs...", "right")
    s.pick(entry)
    return s


def back_and_leave(s, status=0):
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave(status)


def shown_events(path):
    with open(path) as f:
        text = f.read()
    return {day for day in FIXED_DAYS + recent_days() if event(day) in text}


def after(day):
    return {d for d in FIXED_DAYS + recent_days() if d >= day}


def before(day):
    return {d for d in FIXED_DAYS + recent_days() if d <= day}


RANGES = [
    # (start answer, end answer, days expected)
    ("2024", "", after(datetime.date(2024, 1, 1))),
    ("", "2024", before(datetime.date(2024, 12, 31))),
    ("2024/02/01", "2024/02", {datetime.date(2024, 2, 28), datetime.date(2024, 2, 29)}),
    ("", "2023-feb", {datetime.date(2023, 2, 28)}),
    ("2023-Mar-01", "2023-DEC", {datetime.date(2023, 3, 1), datetime.date(2023, 12, 31)}),
]


def working_files(out):
    """The working files of a download beside its output (".<name>.<tag>")."""
    folder, name = os.path.split(out)
    return [n for n in os.listdir(folder) if n.startswith("." + name + ".")]


@pytest.mark.parametrize("start,end,days", RANGES)
def test_explicit_range(hsm, build_dir, tmp_path, start, end, days):
    out = str(tmp_path / "range.log")
    s = open_logs(hsm, build_dir, "Retrieve")
    shown = s.ask("Retrieve logs (y/[n]): ", "y")
    assert "Interval: 2023-Feb-28 to " in shown
    s.ask("Filter interval (y/[n]): ", "y")
    s.ask("Option: ", "6")
    s.ask("Start date (YYYY/MM/DD or ENTER to none): ", start)
    s.ask("End date (YYYY/MM/DD or ENTER to none): ", end)
    s.ask("Zip log in HSM before retrieving (y/[n]): ", "n")
    s.ask("Local file to save logs: ", out)
    s.con.expect("Logs successfully retrieved.")
    s.pause()
    back_and_leave(s)
    assert shown_events(out) == days
    assert working_files(out) == []


@pytest.mark.parametrize("answer, status", [("7", 100), ("0", 100), ("abc", 100), ("", 0)])
def test_an_interval_choice_outside_the_list_is_refused(hsm, build_dir, answer, status):
    s = open_logs(hsm, build_dir, "Retrieve")
    # The interval shown with the question was read from the HSM: the reads
    # made so far are the baseline.
    s.con.expect("Retrieve logs (y/[n]): ")
    asked = hsm.control({"cmd": "hsmlog", "op": "get"})["ranges"]
    s.con.answer("y")
    s.ask("Filter interval (y/[n]): ", "y")
    shown = s.ask("Option: ", answer)
    shown += s.pause()
    # A refused choice fails the retrieval; ENTER alone is the operator's cancel.
    assert ("Invalid option." in shown) == (status == 100)
    assert "successfully" not in shown
    back_and_leave(s, status)
    assert "Local file to save" not in s.con.transcript()
    assert hsm.control({"cmd": "hsmlog", "op": "get"})["ranges"] == asked


@pytest.mark.parametrize("start,end", [("2024/2/01", None), ("", "2024/13/01"), ("2024-xyz", None),
                                       ("2023/02/29", None), ("", "2024/04/31")])
def test_invalid_dates_are_refused(hsm, build_dir, tmp_path, start, end):
    s = open_logs(hsm, build_dir, "Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "y")
    s.ask("Option: ", "6")
    s.ask("Start date (YYYY/MM/DD or ENTER to none): ", start)
    if end is not None:
        s.ask("End date (YYYY/MM/DD or ENTER to none): ", end)
    s.con.expect("Invalid date format.")
    s.pause()
    back_and_leave(s, 100)   # no log was retrieved: the operation failed
    assert "Local file to save" not in s.con.transcript()


def test_an_end_before_the_start_asks_the_hsm_nothing(hsm, build_dir, tmp_path):
    out = tmp_path / "backwards.log"
    s = open_logs(hsm, build_dir, "Retrieve")
    s.con.expect("Retrieve logs (y/[n]): ")
    asked = hsm.control({"cmd": "hsmlog", "op": "get"})["ranges"]
    s.con.answer("y")
    s.ask("Filter interval (y/[n]): ", "y")
    s.ask("Option: ", "6")
    s.ask("Start date (YYYY/MM/DD or ENTER to none): ", "2024/03/01")
    s.ask("End date (YYYY/MM/DD or ENTER to none): ", "2024/02/29")
    shown = s.pause()
    assert "Invalid interval: the end date is before the start date." in shown
    assert "successfully" not in shown
    back_and_leave(s, 100)   # no log was retrieved: the operation failed
    assert "Local file to save" not in s.con.transcript()
    assert not out.exists()
    assert hsm.control({"cmd": "hsmlog", "op": "get"})["ranges"] == asked


@pytest.mark.parametrize("entry, zip_answers", [("Retrieve", ["n", None]), ("Retrieve", ["y", "n"]),
                                                ("Hardware", None)])
def test_a_downloaded_log_is_its_owners_only(hsm, build_dir, tmp_path, entry, zip_answers):
    out = tmp_path / "mine.log"
    old = os.umask(0o022)
    try:
        s = open_logs(hsm, build_dir, entry, *(["-hwlog"] if entry == "Hardware" else []))
    finally:
        os.umask(old)
    s.ask("Retrieve logs (y/[n]): ", "y")
    if zip_answers is not None:
        s.ask("Filter interval (y/[n]): ", "n")
        s.ask("Zip log in HSM before retrieving (y/[n]): ", zip_answers[0])
        s.ask("Local file to save zipped logs: " if zip_answers[0] == "y" else "Local file to save logs: ", str(out))
        if zip_answers[1] is not None:
            s.ask("Unzip log file now (y/[n]): ", zip_answers[1])
    else:
        s.ask("Local file to save zipped logs: ", str(out))
    s.con.expect("Logs successfully retrieved.")
    s.pause()
    back_and_leave(s)
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600


def test_last_seven_days_without_zip_question(hsm, build_dir, tmp_path):
    out = str(tmp_path / "week.log")
    s = open_logs(hsm, build_dir, "Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "y")
    s.ask("Option: ", "4")
    s.ask("Local file to save logs: ", out)
    s.con.expect("Logs successfully retrieved.")
    s.pause()
    back_and_leave(s)
    assert "Zip log" not in s.con.transcript()
    today = datetime.date.today()
    assert shown_events(out) == {d for d in recent_days() if (today - d).days <= 6}


def test_zipped_log_kept_zipped_opens_with_zipfile(hsm, build_dir, tmp_path):
    out = str(tmp_path / "logs.zip")
    s = open_logs(hsm, build_dir, "Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "n")
    s.ask("Zip log in HSM before retrieving (y/[n]): ", "y")
    s.ask("Local file to save zipped logs: ", out)
    s.ask("Unzip log file now (y/[n]): ", "n")
    s.con.expect("Logs successfully retrieved.")
    s.pause()
    back_and_leave(s)
    with zipfile.ZipFile(out) as z:
        text = z.read(z.namelist()[0]).decode()
    assert event(datetime.date(2024, 2, 29)) in text
    assert working_files(out) == []


def test_zipped_log_unzipped_now(hsm, build_dir, tmp_path):
    out = str(tmp_path / "all.log")
    s = open_logs(hsm, build_dir, "Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "n")
    s.ask("Zip log in HSM before retrieving (y/[n]): ", "y")
    s.ask("Local file to save zipped logs: ", out)
    s.ask("Unzip log file now (y/[n]): ", "y")
    s.con.expect("Logs successfully retrieved.")
    s.pause()
    back_and_leave(s)
    assert shown_events(out) == set(FIXED_DAYS + recent_days())


def test_period_without_lines(hsm, build_dir, tmp_path):
    hsm.control({"cmd": "hsmlog", "op": "set_log", "text": "".join(
        raw_line(d, event(d), i + 1) for i, d in enumerate(FIXED_DAYS))})
    out = str(tmp_path / "today.log")
    s = open_logs(hsm, build_dir, "Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "y")
    s.ask("Option: ", "1")
    s.ask("Local file to save logs: ", out)
    s.con.expect("No logs found for the requested period.")
    s.pause()
    back_and_leave(s)


def test_empty_log_ends_after_its_size(hsm, build_dir):
    hsm.control({"cmd": "hsmlog", "op": "set_log", "text": ""})
    s = open_logs(hsm, build_dir, "Retrieve")
    s.con.expect("Log size: 0 bytes")
    s.pause()
    back_and_leave(s)
    assert "Retrieve logs" not in s.con.transcript()


def test_existing_file_refused_is_a_cancel(hsm, build_dir, tmp_path):
    out = tmp_path / "keep.log"
    out.write_text("mine")
    s = open_logs(hsm, build_dir, "Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "n")
    s.ask("Zip log in HSM before retrieving (y/[n]): ", "n")
    s.ask("Local file to save logs: ", str(out))
    s.ask("File already exists, overwrite (y/[n]): ", "n")
    s.con.expect("Operation cancelled!")
    s.pause()
    back_and_leave(s)
    assert out.read_text() == "mine"


@pytest.mark.parametrize("overwrite", [False, True])
def test_hardware_log_asks_before_overwriting(hsm, build_dir, tmp_path, overwrite):
    out = tmp_path / "hw.zip"
    out.write_text("old")
    s = open_logs(hsm, build_dir, "Hardware", "-hwlog")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Local file to save zipped logs: ", str(out))
    s.ask("File already exists, overwrite (y/[n]): ", "y" if overwrite else "n")
    s.con.expect("Logs successfully retrieved." if overwrite else "Operation cancelled!")
    s.pause()
    back_and_leave(s)
    if overwrite:
        with zipfile.ZipFile(out) as z:
            assert z.namelist()
    else:
        assert out.read_text() == "old"


def test_clear_after_the_framed_warning(hsm, build_dir):
    s = open_logs(hsm, build_dir, "Clear")
    shown = s.ask("Confirm clearing logs (y/[n]): ", "y")
    assert "If the logs are cleared you will not be able to recover them later." in shown
    assert "*" * 10 in shown
    s.con.expect("Logs successfully cleared.")
    s.pause()
    back_and_leave(s)
    assert hsm.control({"cmd": "hsmlog", "op": "get"})["log_len"] == 0


def test_follow_ends_the_program_on_ctrl_c(hsm, build_dir):
    s = open_logs(hsm, build_dir, "Follow")
    s.con.expect("Press Control+C to exit...")
    hsm.control({"cmd": "hsmlog", "op": "push", "events": [raw_line(datetime.date.today(), "live-event", 9)]})
    s.con.expect("live-event")
    s.con.child.sendintr()
    code = s.con.wait_exit()
    assert code != 0
    assert s.con.terminal_mode_is_normal()


# The session's end in the menus (a stream that listened carries nothing else).
SESSION_ENDED = 255
D_RECEIVE_LOG_ERROR, D_INVALID_RESPONSE = 3002, 1006


@pytest.mark.parametrize("how, code", [
    ({"how": "error", "code": 5004}, r"\(5004\)"),
    ({"how": "bogus"}, rf"\({D_INVALID_RESPONSE}\)"),
    ({"how": "close"}, r"\(-\d+\)"),
    ({"how": "lie"}, r"\(-?\d+\)"),
], ids=["error reply", "no event", "dropped connection", "event past every size"])
def test_a_followed_stream_ends_with_its_reason(hsm, build_dir, how, code):
    # The library's own closing words are no log line: the end is said once,
    # with its code, on standard error, and the console ends as a session
    # ended in the menus does, never with 0.
    s = open_logs(hsm, build_dir, "Follow")
    s.con.expect("Press Control+C to exit...")
    hsm.control({"cmd": "hsmlog", "op": "push", "events": [raw_line(datetime.date.today(), "live-event", 9)]})
    s.con.expect("live-event")
    hsm.control({"cmd": "hsmlog", "op": "end", **how})
    s.con.expect(r"Error following logs\. .*" + code, regex=True)
    assert s.con.wait_exit() == SESSION_ENDED
    shown = s.con.transcript()
    assert "Log line discarded" not in shown, shown
    assert s.con.terminal_mode_is_normal()


def test_a_refused_listener_is_said_and_the_session_goes_on(hsm, build_dir):
    hsm.control({"cmd": "hsmlog", "op": "set_max_listeners", "n": 0})
    s = open_logs(hsm, build_dir, "Follow")
    s.con.expect(rf"Error following logs\. .*\({D_RECEIVE_LOG_ERROR}\)", regex=True)
    s.pause()
    shown = s.con.transcript()
    assert "Log line discarded" not in shown, shown
    s.pick("Clear")     # the same session answers the next screen
    s.ask("Confirm clearing logs (y/[n]): ", "y")
    s.con.expect("Logs successfully cleared.")
    s.pause()
    back_and_leave(s, OPERATION_FAILED)


def test_followed_lines_show_control_bytes_escaped(hsm, build_dir):
    # A log line holds what the HSM's clients sent: a name that sets the
    # terminal's title reaches the screen as text.
    s = open_logs(hsm, build_dir, "Follow")
    s.con.expect("Press Control+C to exit...")
    mark = len(s.con.raw)
    hsm.control({"cmd": "hsmlog", "op": "push",
                 "events": [raw_line(datetime.date.today(), "login of \x1b]0;owned\x07x", 9)]})
    s.con.expect(r"login of \x1B]0;owned\x07x")
    written = bytes(s.con.raw[mark:])
    assert b"\x1b]0;owned" not in written and b"\x07" not in written, written
    assert b"\\x0A" not in written, written     # the line's own end is no escape
    s.con.child.sendintr()
    assert s.con.wait_exit() != 0


@pytest.mark.parametrize("size", [3100, 70000])
def test_a_followed_event_longer_than_a_screen_line_is_shown_whole(hsm, build_dir, size):
    # The event's length is the HSM's (a client's long name in a log line):
    # the console shows it whole and goes on following, whatever its size.
    s = open_logs(hsm, build_dir, "Follow")
    s.con.expect("Press Control+C to exit...")
    long_text = "L" * size
    hsm.control({"cmd": "hsmlog", "op": "push", "events": [raw_line(datetime.date.today(), long_text, 1),
                                                          raw_line(datetime.date.today(), "after-long", 2)]})
    s.con.expect("after-long")
    assert long_text in s.con.transcript().replace("\n", "")
    s.con.child.sendintr()
    assert s.con.wait_exit() == 130
    assert s.con.terminal_mode_is_normal()
