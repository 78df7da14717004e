# SPDX-License-Identifier: Apache-2.0
"""The console's readers on a real terminal: the secret reader (unechoed
keys, its size limit, Backspace over whole UTF-8 characters, Ctrl-C), the
terminal mode on signals, and answers longer than their reader's buffer."""
import os
import signal
import time

import pytest

from vkshell_users_support import Screens, menu_number

PASSWORD = "s3cretpw"
LONG_PASSWORD = "abcdefgh12345678"  # 16 characters, the login field's limit


def logins(hsm):
    return hsm.control({"cmd": "auth", "op": "log"})["logins"]


def failed_logins(hsm, user):
    return hsm.control({"cmd": "user_admin", "op": "state"})["users"][user]["failed_logins"]


def type_keys(con, keys):
    """One key at a time, as a person types."""
    for key in keys:
        con.type(key)
        time.sleep(0.01)


def change_password_screen(hsm, build_dir):
    """A console at the expired-password change's "New Password: " prompt."""
    hsm.add_user("operator", PASSWORD, expired=True)
    con = hsm.console(build_dir, [hsm.addr, "operator"]).start()
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    con.expect("([y]/n)?")
    con.answer("y")
    con.expect("New Password: ")
    return con


def test_keys_past_the_limit_are_refused_and_reach_no_other_reader(console_hsm, build_dir):
    """20 keys for a 16-character password: the four extra ones (a menu
    choice, were they left over) are read and thrown away, the entry is
    refused and nothing is sent."""
    hsm = console_hsm
    hsm.add_user("operator", LONG_PASSWORD)
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        type_keys(con, LONG_PASSWORD + "X35" + "\r")
        con.expect("Too many bytes! At most 16 may be typed (an accented letter takes 2, some symbols 3 or 4).")
        assert con.wait_exit() == 1
        out = con.transcript()
        assert "X35" not in out and "Option" not in out and "Connecting..." not in out
        assert LONG_PASSWORD not in out
        assert con.terminal_mode_is_normal()
    assert logins(hsm) == []
    # The same sixteen characters are a good password.
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        type_keys(con, LONG_PASSWORD + "\r")
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0


def test_ctrl_c_at_the_login_prompt_sends_nothing(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        type_keys(con, "s3cr\x03")
        con.expect("Operation cancelled!")
        assert con.wait_exit() == 1
        assert "Connecting..." not in con.transcript()
        assert con.terminal_mode_is_normal()
    assert logins(hsm) == []
    assert failed_logins(hsm, "operator") == 0


# Signals whose default action ends the process: the usual ones, and those a
# hand-made list is apt to forget (power failure, I/O, CPU and file limits,
# timers, the real-time signals).
ENDING_SIGNALS = [signal.SIGINT, signal.SIGSEGV, signal.SIGABRT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                  signal.SIGPWR, signal.SIGIO, getattr(signal, "SIGSTKFLT", 16), signal.SIGXCPU, signal.SIGXFSZ,
                  signal.SIGVTALRM, signal.SIGPROF, signal.SIGUSR1, signal.SIGALRM, signal.SIGPIPE,
                  signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX]


def signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return f"SIGRTMIN+{int(sig) - signal.SIGRTMIN}"


@pytest.mark.parametrize("sig", ENDING_SIGNALS, ids=signal_name)
def test_a_signal_at_a_password_prompt_restores_the_terminal(console_hsm, build_dir, sig):
    hsm = console_hsm
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        assert not con.terminal_mode_is_normal()
        os.kill(con.child.pid, sig)
        # The signal still ends the process: by its default action, or (a
        # sanitizer build's SIGSEGV) by the handler that was there before.
        assert con.wait_exit() != 0
        assert con.terminal_mode_is_normal()


def job(console_hsm, build_dir, user, background=False):
    """The console as a job of the terminal (job_control.py): in the
    foreground, or started in the background as after `vkshell ... &`."""
    con = console_hsm.console(build_dir, [console_hsm.addr, user])
    con.args = (["--background"] if background else []) + [con.program, *con.args]
    con.program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_control.py")
    con.start()
    shown = con.expect(r"job \d+", regex=True)
    pid = int(shown.split("job ")[-1])
    con.reader_pid = pid
    return con, pid


@pytest.mark.parametrize("stop", ["kill -TSTP", "Ctrl-Z"])
def test_a_stop_at_a_password_prompt_gives_the_terminal_back_then_hides_the_rest(console_hsm, build_dir, stop):
    """While stopped the shell has its echo; once continued (fg) the keys
    typed are unechoed again and the password is the one typed."""
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    con, pid = job(hsm, build_dir, "operator")
    with con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        type_keys(con, "s3cr")
        if stop == "Ctrl-Z":
            con.type("\x1a")
        else:
            os.kill(pid, signal.SIGTSTP)
        con.expect("job stopped")
        assert con.terminal_mode_is_normal()
        os.kill(pid, signal.SIGCONT)
        con.wait_no_echo()
        type_keys(con, "etpw\r")
        con.expect("Option: ")
        out = con.transcript()
        assert "etpw" not in out and "s3cr" not in out
        con.answer("0")
        assert con.wait_exit() == 0
    assert [e["ok"] for e in logins(hsm)] == [True]


def mode_of(con):
    import termios
    return termios.tcgetattr(con.child.child_fd)


def cooked(mode):
    """A shell's mode for a command it runs: line editing, echo, signal
    keys, carriage return read as a new line."""
    import termios
    made = [mode[0] | termios.ICRNL, mode[1], mode[2],
            mode[3] | termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK | termios.ISIG | termios.IEXTEN,
            mode[4], mode[5], list(mode[6])]
    return made


def test_a_console_started_in_the_background_then_brought_back_gives_the_shells_mode_back(console_hsm, build_dir):
    """Started with `&`, the console finds the mode of the shell's line
    editor (no echo, carriage return kept); `fg` puts the shell's mode for
    commands back before the console runs. After the password, the menus
    have that mode: echo, and ENTER ends a line."""
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    import ast
    con, pid = job(hsm, build_dir, "operator", background=True)
    with con:
        shown = con.expect(r"shell mode .* end", regex=True)
        commands_mode = ast.literal_eval(shown.split("shell mode ")[-1][:-len(" end")])
        assert commands_mode == cooked(commands_mode)
        con.expect("job stopped")
        os.kill(con.child.pid, signal.SIGUSR1)
        con.expect("job in the foreground")
        con.mark = 0
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        assert mode_of(con) == commands_mode
        con.answer("0")
        assert con.wait_exit() == 0
    assert [e["ok"] for e in logins(hsm)] == [True]


@pytest.mark.parametrize("stop", ["Ctrl-Z", "kill -STOP"])
def test_a_mode_set_while_stopped_is_the_one_given_back(console_hsm, build_dir, stop):
    """While the console is stopped at a password prompt the terminal's mode
    changes (the shell's, or the user's stty): once continued the keys are
    unechoed again, and after the password the mode given back is the
    changed one. SIGSTOP cannot be caught: the console left its key mode in
    place, and the shell put its own back."""
    import termios
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    con, pid = job(hsm, build_dir, "operator")
    with con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        type_keys(con, "s3cr")
        if stop == "Ctrl-Z":
            con.type("\x1a")
        else:
            os.kill(pid, signal.SIGSTOP)
        con.expect("job stopped")
        changed = cooked(mode_of(con))
        changed[0] ^= termios.IXANY
        changed[6][termios.VERASE] = b"\x08"
        termios.tcsetattr(con.child.child_fd, termios.TCSANOW, changed)
        changed = mode_of(con)
        os.kill(pid, signal.SIGCONT)
        con.wait_no_echo()
        type_keys(con, "etpw\r")
        con.expect("Option: ")
        assert "etpw" not in con.transcript()
        assert mode_of(con) == changed
        con.answer("0")
        assert con.wait_exit() == 0
    assert [e["ok"] for e in logins(hsm)] == [True]


def test_backspace_removes_a_whole_utf8_character(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.wait_no_echo()
        type_keys(con, ["s3cr", "é".encode(), "\x7f", "etpw", "\r"])
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0
    assert [e["ok"] for e in logins(hsm)] == [True]


def test_backspace_and_ctrl_c_at_the_new_password(console_hsm, build_dir):
    hsm = console_hsm
    with change_password_screen(hsm, build_dir) as con:
        con.wait_no_echo()
        con.type("newpassX\x7f\x08" + "wd\r")   # DEL and BS each remove one key: "newpaswd"
        con.expect("Confirm new password: ")
        assert "\b \b\b \b" in con.raw.decode(errors="replace")
        con.wait_no_echo()
        type_keys(con, "newpaswd\x03")            # Ctrl-C cancels: nothing is changed
        con.expect("Operation cancelled!")
        assert con.wait_exit() == 1
        assert "Password changed successfully." not in con.transcript()
        assert con.terminal_mode_is_normal()
    changes = [r for r in hsm.requests() if r["code"] in (18, 37)]
    assert changes == []


def test_short_new_password_is_asked_again_and_a_mismatch_ends_the_login(console_hsm, build_dir):
    hsm = console_hsm
    with change_password_screen(hsm, build_dir) as con:
        con.password("abc")
        con.expect("New Password: ")
        con.password("abcdefg")
        con.expect("Confirm new password: ")
        con.password("abcdefh")
        # A confirmation that differs is a cancel: nothing is changed.
        assert con.wait_exit() == 1
        assert "Password differs from confirmation!" in con.transcript()
        assert con.terminal_mode_is_normal()


def operator_at_menu(hsm, build_dir):
    hsm.add_user("operator", PASSWORD, acl=0x80)
    con = hsm.console(build_dir, [hsm.addr, "operator"]).start()
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    return Screens(con)


def test_ctrl_c_at_the_old_password_cancels_at_once(console_hsm, build_dir):
    hsm = console_hsm
    s = operator_at_menu(hsm, build_dir)
    with s.con:
        s.pick("My Password", "centre")
        s.con.expect("Old Password: ")
        s.con.wait_no_echo()
        type_keys(s.con, "s3c\x03")
        s.con.expect("Operation cancelled!")
        s.pause()
        assert "Old Password: " not in s.con.transcript()[s.con.mark:]
        s.leave()


def test_an_overlong_menu_answer_is_refused_whole(console_hsm, build_dir):
    """70 zeros and "35": cut to its first 63 characters it would read as 0 (Exit)."""
    hsm = console_hsm
    s = operator_at_menu(hsm, build_dir)
    with s.con:
        shown = s.con.expect("Option: ")
        assert menu_number(shown, "Info", "right") == "35"
        s.con.answer("0" * 70 + "35")
        s.con.expect("Invalid option.")
        s.pause()
        s.leave()
        assert "HSM - Info" not in s.con.transcript()
