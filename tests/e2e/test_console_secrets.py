# SPDX-License-Identifier: Apache-2.0
"""Every secret prompt of the console, cancelled in every way an operator or
a script can: Ctrl-C, Ctrl-D and an entry longer than the field on a
terminal, and the end of input on a pipe. A cancel sends nothing to the HSM
and writes no file. Also: numbers past their field, the failed HSM restore,
and the TLS trust note kept on the screen."""
import os

import pexpect
import pexpect.popen_spawn
import pytest

from console_driver import vkshell_path, with_card_stand_in
from console_support import PROBE_CODE, PROBE_LEN
from nh_support import fake_usb_dir
from vkshell_users_support import PIN, Cards, menu_number

import re

USER = "alice"
PASSWORD = "s3cretpw"
ALG_RSA_2048, ALG_AES_256, ALG_X509, ALG_AES_128 = 6, 9, 13, 7


class PW:
    """A secret typed at an unechoed prompt."""

    def __init__(self, text):
        self.text = text


class Pick:
    """A menu entry chosen by its text (in a column, or anywhere)."""

    def __init__(self, entry, column=None):
        self.entry = entry
        self.column = column

    def number(self, shown):
        if self.column is not None:
            return menu_number(shown, self.entry, self.column)
        found = re.findall(r"(\d+) - " + re.escape(self.entry) + r"(?=  | *\r?\n| *$)", shown)
        assert found, f"no entry {self.entry!r} in:\n{shown}"
        return found[-1]


def opt(n):
    return ("Option: ", str(n))


def pick(entry, column=None):
    return ("Option: ", Pick(entry, column))


def put(hsm, name, alg, data, attrs=1):
    hsm.control({"cmd": "keys", "op": "put", "owner": USER, "name": name, "alg": alg, "attrs": attrs,
                 "data_hex": data.hex()})


def generate(hsm, name, alg, attrs=1):
    hsm.control({"cmd": "keys", "op": "generate", "owner": USER, "name": name, "alg": alg, "attrs": attrs})


def rsa_and_cert(hsm):
    generate(hsm, "pk", ALG_RSA_2048)
    put(hsm, "pc", ALG_X509, b"\x30\x00", attrs=0)


LOGIN = [("HSM User Password:", PW(PASSWORD))]
EXPIRED = LOGIN + [("([y]/n)?", "y")]
P8_EXPORT = LOGIN + [opt(5), opt(2), opt(3), ("Asymmetric Key name (HSM): ", "rk")]
P8_PROMPT = "Password (8-16 characters or ENTER for clear text export): "
P12_EXPORT = LOGIN + [opt(5), opt(2), opt(4), ("Private key name: ", "pk"), ("X.509 certificate name (HSM): ", "pc")]
P12_PROMPT = "Password (ENTER for clear text export): "
KEY_BACKUP = LOGIN + [opt(8), opt(1), ("Name (HSM): ", "bk")]
HSM_BACKUP = LOGIN + [pick("Backup...", "right"), pick("Backup"), ("Use windows credential (y/[n]): ", "n")]
USER_CREATE = LOGIN + [pick("Create", "centre"), opt(1), ("User ID: ", "newbie")]
MY_PASSWORD = LOGIN + [pick("My Password", "centre")]
SPB = LOGIN + [pick("Modules..."), pick("SPB...")]
SKEEP = LOGIN + [pick("Modules..."), pick("Safe Keeping..."), pick("New"), ("Secret Name (HSM): ", "vault"),
                 opt(4), ("M of N any state (y/[n]):", "n"), ("OATH (y/[n]):", "n"), ("X.509 (y/[n]):", "n"),
                 ("Press ENTER key to continue...", ""), pick("Recover"), ("Secret Name (HSM): ", "vault"),
                 ("Quorum to recover the secret (M): ", "2"), ("Press ENTER key to continue...", "")]
TESTS = LOGIN + [pick("Tests...", "right")]

# name: (set-up, extra arguments, steps to the prompt, the prompt, its field's length, where it is)
PROMPTS = {
    "login password": (None, [], [], "HSM User Password:", 16, "login"),
    "login OTP": (None, ["-o"], LOGIN, "OTP [optional, ENTER for none]: ", 16, "login"),
    "expired: new password": ("expired", [], EXPIRED, "New Password: ", 16, "login"),
    "expired: confirmation": ("expired", [], EXPIRED + [("New Password: ", PW("newpass1"))],
                              "Confirm new password: ", 16, "login"),
    "PKCS#8 export": (lambda h: generate(h, "rk", ALG_RSA_2048), [], P8_EXPORT, P8_PROMPT, 16, "menu"),
    "PKCS#8 export confirmation": (lambda h: generate(h, "rk", ALG_RSA_2048), [],
                                   P8_EXPORT + [(P8_PROMPT, PW("12345678"))], "Confirm password: ", 16, "menu"),
    "PKCS#12 export": (rsa_and_cert, [], P12_EXPORT, P12_PROMPT, 128, "menu"),
    "PKCS#12 export confirmation": (rsa_and_cert, [], P12_EXPORT + [(P12_PROMPT, PW("outpass1"))],
                                    "Confirm password: ", 128, "menu"),
    "PKCS#12 import": (None, [], LOGIN + [opt(4), opt(2), opt(4), ("File (local): ", "{infile}")],
                       "Private key password: ", 127, "menu"),
    "key backup": (lambda h: generate(h, "bk", ALG_AES_256), [], KEY_BACKUP, "Password: ", 32, "menu"),
    "key backup confirmation": (lambda h: generate(h, "bk", ALG_AES_256), [],
                                KEY_BACKUP + [("Password: ", PW("longer88"))], "Confirm password: ", 32, "menu"),
    "key restore": (None, [], LOGIN + [opt(8), opt(2), ("Continue backup restoring (y/[n]): ", "y"),
                                       ("Local file to read key backup: ", "{infile}")], "Password: ", 32, "menu"),
    "HSM backup": (None, [], HSM_BACKUP, "Password: ", 32, "menu"),
    "HSM backup confirmation": (None, [], HSM_BACKUP + [("Password: ", PW("Pin-0008"))], "Confirm password: ", 32,
                                "menu"),
    "HSM restore": (None, [], LOGIN + [pick("Backup...", "right"), pick("Restore"),
                                       ("Continue backup restoring (y/[n]): ", "y"),
                                       ("Local file to read backup: ", "{infile}"),
                                       ("Restore network information (y/[n]): ", "n"),
                                       ("Use windows credential (y/[n]): ", "n")], "Password: ", 32, "menu"),
    "user creation": (None, [], USER_CREATE, "Password: ", 16, "menu"),
    "user creation confirmation": (None, [], USER_CREATE + [("Password: ", PW("Newbie-Pass-1"))],
                                   "Confirm password: ", 16, "menu"),
    "my password: old": (None, [], MY_PASSWORD, "Old Password: ", 16, "menu"),
    "my password: new": (None, [], MY_PASSWORD + [("Old Password: ", PW(PASSWORD))], "New Password: ", 16, "menu"),
    "my password: confirmation": (None, [], MY_PASSWORD + [("Old Password: ", PW(PASSWORD)),
                                                           ("New Password: ", PW("newpass1"))],
                                  "Confirm new password: ", 16, "menu"),
    "SPB PKCS#12 import": (None, [], SPB + [pick("Import PKCS#12"), ("File (local): ", "{infile}")],
                           "Private key password: ", 128, "menu"),
    "SPB PKCS#12 export": (None, [], SPB + [pick("Export PKCS#12"),
                                            ("Source (ISPB[@Domain], CA@SN): ", "87654321")], P12_PROMPT, 128, "menu"),
    "SPB PKCS#12 export confirmation": (None, [], SPB + [pick("Export PKCS#12"),
                                                         ("Source (ISPB[@Domain], CA@SN): ", "87654321"),
                                                         (P12_PROMPT, PW("Spb-Pass-02"))],
                                        "Confirm password: ", 128, "menu"),
    "SPB PKCS#8 import": (None, [], SPB + [pick("Import PKCS#8"), ("File (local): ", "{infile}"), opt(1), opt(8)],
                          "Password (ENTER for clear text import): ", 16, "menu"),
    "SafeKeeping share": ("skeep", [], SKEEP, "Share 1 (base62 characters):", 64, "menu"),
    "self-test OTP": (lambda h: put(h, "oath_mk", ALG_AES_128, bytes(16)), [],
                      TESTS + [pick("OATH check"), ("AES Key Id (HSM): ", "oath_mk"),
                               ("OATH Blob file (local): ", "{infile}")], "OTP: ", 16, "menu"),
    "self-test SVault secret": (lambda h: generate(h, "sv_mk", ALG_AES_128), [],
                                TESTS + [pick("SVault"), ("Key name (HSM): ", "sv_mk"), opt(1), opt(1), opt(1),
                                         opt(1), opt(1)], "Secret: ", 256, "menu"),
}


def set_up(hsm, how):
    hsm.add_user(USER, PASSWORD, acl=0x80, **({"expired": True} if how == "expired" else {}))
    if how == "skeep":
        hsm.control({"cmd": "skeep", "op": "clear"})
    elif callable(how):
        how(hsm)


class PipeRun:
    """The console with its standard input and output on pipes, as a
    script or a cron job runs it."""

    def __init__(self, hsm, build_dir, args, env=None):
        env = with_card_stand_in(build_dir, env if env is not None else hsm.env())
        self.child = pexpect.popen_spawn.PopenSpawn([vkshell_path(build_dir), *args], env=env, cwd=hsm.home,
                                                    timeout=20)

    def expect(self, text):
        self.child.expect_exact(text)
        return self.child.before.decode(errors="replace") + text

    def answer(self, line):
        self.child.send(line + "\n")

    def password(self, secret):
        self.answer(secret)

    def cancel(self, _how, _limit):
        self.child.sendeof()

    def wait_exit(self):
        self.child.expect(pexpect.EOF)
        return self.child.wait()

    def close(self):
        if self.child.proc.poll() is None:
            self.child.kill(9)
            self.child.wait()


def walk(con, steps, infile):
    for prompt, answer in steps:
        shown = con.expect(prompt)
        if isinstance(answer, PW):
            con.password(answer.text)
        elif isinstance(answer, Pick):
            con.answer(answer.number(shown))
        else:
            con.answer(answer.replace("{infile}", infile))


CANCELS = {
    "Ctrl-C": "ab\x03",
    "Ctrl-D": "ab\x04",
    "over-long": None,  # one character more than the field, then ENTER
}


def non_probe_requests(hsm):
    return [r for r in hsm.requests() if not (r["code"] == PROBE_CODE and r["len"] == PROBE_LEN)]


@pytest.mark.parametrize("how", list(CANCELS) + ["end of piped input"])
@pytest.mark.parametrize("name", list(PROMPTS))
def test_a_cancelled_secret_sends_nothing_and_writes_nothing(console_hsm, build_dir, tmp_path, name, how):
    hsm = console_hsm
    setup, extra, steps, prompt, limit, where = PROMPTS[name]
    set_up(hsm, setup)
    infile = tmp_path / "in.bin"
    infile.write_bytes(b"not used: the secret is asked first")
    out = tmp_path / "out"
    out.mkdir()
    os.chmod(hsm.home, 0o700)
    args = [hsm.addr, USER, "-p", hsm.port, *extra]
    piped = how == "end of piped input"
    con = PipeRun(hsm, build_dir, args) if piped else hsm.console(build_dir, args).start()
    try:
        walk(con, steps, str(infile))
        con.expect(prompt)
        before = non_probe_requests(hsm)
        home_before = set(os.listdir(hsm.home))
        tmp_before = set(os.listdir(tmp_path))
        if piped:
            con.child.sendeof()
        else:
            con.wait_no_echo()
            con.type(CANCELS[how] if CANCELS[how] is not None else "x" * (limit + 1) + "\r")
        if piped or where == "login":
            assert con.wait_exit() == 1
        else:
            con.expect("Press ENTER key to continue...")
        assert non_probe_requests(hsm) == before, "a cancelled secret sent something"
        assert os.listdir(out) == [] and set(os.listdir(tmp_path)) == tmp_before
        assert set(os.listdir(hsm.home)) == home_before
        if not piped:
            text = con.transcript()
            why = f"Too many bytes! At most {limit} may be typed (an accented letter takes 2, some symbols 3 or 4)." if CANCELS[how] is None else "Operation cancelled!"
            assert why in text
            assert "Output File" not in text.split(prompt)[-1]
            assert con.terminal_mode_is_normal()
    finally:
        con.close()
    if where == "login":
        assert hsm.control({"cmd": "user_admin", "op": "state"})["users"][USER]["failed_logins"] == 0


def test_enter_alone_at_the_login_password_cancels(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password("")
        con.expect("Operation cancelled!")
        assert con.wait_exit() == 1
    assert hsm.requests() == []


def test_logins_from_an_empty_pipe_never_block_the_user(console_hsm, build_dir):
    """Three cron-like runs with no input: no login is tried, so the user
    is not blocked."""
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD)
    for _ in range(3):
        run = PipeRun(hsm, build_dir, [hsm.addr, USER, "-p", hsm.port])
        run.child.sendeof()
        assert run.wait_exit() == 1
    assert hsm.requests() == []
    assert hsm.control({"cmd": "user_admin", "op": "state"})["users"][USER]["failed_logins"] == 0
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0


def test_ctrl_d_is_never_part_of_a_new_users_password(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x80)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        walk(con, USER_CREATE, "")
        con.expect("Password: ")
        con.wait_no_echo()
        con.type("abcdef\x04\r")
        con.expect("Operation cancelled!")
        con.expect("Press ENTER key to continue...")
        assert "Confirm password: " not in con.transcript().split("User ID: ")[-1]
    assert "newbie" not in hsm.control({"cmd": "user_admin", "op": "state"})["users"]


# ---- smart-card PINs: nothing reaches the card ------------------------------------------------
CARD = LOGIN + [pick("Smart-card...", "right")]
CARD_PROMPTS = {
    "erase": (CARD + [pick("Erase"), ("Continue? (y/[n]): ", "y")], "PIN: "),
    "change PIN: current": (CARD + [pick("Change PIN"), ("Press ENTER key to continue...", "")],
                            "Please, enter current PIN: "),
    "change PIN: new": (CARD + [pick("Change PIN"), ("Press ENTER key to continue...", ""),
                                ("Please, enter current PIN: ", PW(PIN))], "Please, enter new PIN: "),
}


@pytest.mark.parametrize("how", list(CANCELS) + ["end of piped input"])
@pytest.mark.parametrize("name", list(CARD_PROMPTS))
def test_a_cancelled_pin_reaches_no_card(console_hsm, build_dir, tmp_path, name, how):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x80)
    cards = Cards(str(tmp_path), 1)
    cards.insert(0)
    env = hsm.env(LD_LIBRARY_PATH=fake_usb_dir(build_dir), FAKE_USB_STATE=cards.path, FAKE_USB_LOG=cards.log_path)
    steps, prompt = CARD_PROMPTS[name]
    args = [hsm.addr, USER, "-p", hsm.port]
    piped = how == "end of piped input"
    con = PipeRun(hsm, build_dir, args, env=env) if piped else hsm.console(build_dir, args, env=env).start()
    try:
        walk(con, steps, "")
        con.expect(prompt)
        if piped:
            con.child.sendeof()
            assert con.wait_exit() == 1
        else:
            con.wait_no_echo()
            con.type(CANCELS[how] if CANCELS[how] is not None else "1" * 9 + "\r")
            con.expect("Press ENTER key to continue...")
            assert "Operation cancelled!" in con.transcript() or "Too many bytes! At most 8" in con.transcript()
    finally:
        con.close()
    assert cards.commands() == []


# ---- numbers ----------------------------------------------------------------------------------
AES_SIZES = LOGIN + [opt(1), opt(4), ("Key Name (HSM): ", "k1")]  # then a list of three sizes

# (steps to the question, answer, what the console says, the request that must not be sent)
NUMBERS = {
    "main menu, 2^32 + 35": (LOGIN, "4294967331", "Invalid option.", "HSM - Info"),
    "main menu, 2^64 + 35": (LOGIN, "18446744073709551651", "Invalid option.", "HSM - Info"),
    "main menu, past its last entry": (LOGIN, "52", "Invalid option.", None),
    # Refused in the list's range, never called a cancel.
    "size list, 2^32 + 3": (AES_SIZES, "4294967299", "Invalid option. Choose a number from 1 to 3.", "Exportable"),
    "size list, 2^31": (AES_SIZES, "2147483648", "Invalid option. Choose a number from 1 to 3.", "Exportable"),
    "size list, past its end": (AES_SIZES, "4", "Invalid option. Choose a number from 1 to 3.", "Exportable"),
}


@pytest.mark.parametrize("name", list(NUMBERS))
def test_numbers_past_their_field_are_refused(console_hsm, build_dir, name):
    hsm = console_hsm
    steps, answer, said, never = NUMBERS[name]
    hsm.add_user(USER, PASSWORD, acl=0x80)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        walk(con, steps, "")
        con.expect("Option: ")
        before = non_probe_requests(hsm)
        con.answer(answer)
        con.expect(said)
        con.expect("Press ENTER key to continue...")
        assert non_probe_requests(hsm) == before
        if never is not None:
            assert never not in con.transcript().split(answer)[-1]


@pytest.mark.parametrize("port", ["4294971729", "65536", "0", "-1", "44x"])
def test_a_port_past_its_range_is_refused(console_hsm, build_dir, port):
    """4294971729 is 2^32 + 4433: it must not wrap onto the service port."""
    hsm = console_hsm
    with hsm.console(build_dir, [hsm.addr, USER, "-p", port]) as con:
        con.expect("Usage: vkshell")
        assert con.wait_exit() == 255
    assert hsm.requests() == []


# ---- the failed HSM restore -----------------------------------------------------------------------
def test_a_failed_restore_says_the_hsm_closed_the_session(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x80)
    backup = tmp_path / "hsm.bkp"
    backup.write_bytes(b"\0" * 64)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        walk(con, LOGIN + [pick("Backup...", "right"), pick("Restore"),
                           ("Continue backup restoring (y/[n]): ", "y"),
                           ("Local file to read backup: ", str(backup)),
                           ("Restore network information (y/[n]): ", "n"),
                           ("Use windows credential (y/[n]): ", "n"),
                           ("Password: ", PW("Wrong-Pin-01"))], "")
        con.expect("Error restoring backup.")
        con.expect("The HSM closed the session.")
        assert con.wait_exit() == 255
        assert "Press ENTER key to continue..." not in con.transcript().split("Error restoring backup.")[-1]
        assert "Error session expired" not in con.transcript()
