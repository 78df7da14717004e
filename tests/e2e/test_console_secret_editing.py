# SPDX-License-Identifier: Apache-2.0
"""The terminal's editing keys at the console's secret prompts: kill-line,
word-erase, erase over characters of three and four bytes, an arrow key and
a DEL quoted with literal-next (both refused). What the console keeps is checked where it
lands, by logging in to the simulated HSM with the password expected.

The expected password is not written by hand: the same keys are typed on a
pseudo-terminal in its ordinary line mode, and the line the kernel's own
line editing hands out is the reference.

Every caller of the secret reader in the console has a row in INVENTORY:
driven here through the pseudo-terminal, or (prompts this driver cannot
check the stored value of) in the reader's table of apps/vkshell/
secret_reader_test.cpp. A new caller without a row fails
test_every_secret_prompt_has_a_row."""
import os
import re
import termios

import pytest

from test_console_secrets import EXPIRED, MY_PASSWORD, PASSWORD, PW, USER, USER_CREATE, PipeRun, non_probe_requests, walk

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONSOLE = os.path.join(ROOT, "apps", "vkshell")
UNIT_TABLE = os.path.join(CONSOLE, "secret_reader_test.cpp")

KILL, WERASE, LNEXT, ERASE = "\x15", "\x17", "\x16", "\x7f"
LEFT_ARROW = "\x1b[D"
EURO, GRIN = "\u20ac", "\U0001f600"  # three and four bytes in UTF-8


def refused(keys):
    """Keys the reader refuses whole: an arrow key, or a quoted DEL."""
    return LEFT_ARROW in keys or LNEXT + ERASE in keys

# Every call of ReadSecret / ReadNewSecret in the console: (file, the call's
# line as written, its place among equal lines of that file) -> where its
# rows are: "e2e:<name>" (EDITING below) or "unit:<name>" (the reader's
# table in secret_reader_test.cpp, same name).
INVENTORY = {
    ("screens/admin/hsm_admin.cpp", 'const SecretAnswer typed = ReadSecret("Bind key: ", key.size() - 1);', 0):
        "unit:telemetry bind key",
    ("util.cpp", "const SecretAnswer answer = ReadSecret(prompt, kLongLine);", 0): "unit:clear key material",
    ("screens/payment_screen.cpp", "const SecretAnswer answer = ReadSecret(prompt, line.size() - 1);", 0):
        "unit:clear key part",
    ("vkshell.cpp", 'const SecretAnswer key_pwd = ReadSecret("Private key password:", '
                    'sizeof(s->key_password) - 1, EnterAlone::kOffered);', 0): "unit:client certificate key password",
    ("vkshell.cpp", "const SecretAnswer pwd = ReadSecret(kPromptPwdColon, sizeof(s->password) - 1);", 0):
        "e2e:login password",
    ("vkshell.cpp", "const SecretAnswer otp = ReadSecret(kPromptOtp, sizeof(s->otp) - 1, EnterAlone::kOffered);", 0):
        "unit:login OTP",
    ("vkshell.cpp", "return ReadNewSecret(p);", 0): "e2e:expired: new password",
    ("vkshell.cpp", "const SecretAnswer typed = ReadSecret(kPromptToken, kTokenChars);", 0):
        "unit:access token",
    ("vkshell.cpp", "const SecretAnswer answer = ReadSecret(kPromptPwdColon, AUTH_PWD_LEN);", 0):
        "unit:other HSM password",
    ("vkshell.cpp", "const SecretAnswer otp_answer = ask_otp ? ReadSecret(kPromptOtp, AUTH_PWD_LEN, "
                    "EnterAlone::kOffered)", 0): "unit:other HSM OTP",
    ("screens/modules/safekeeping.cpp", 'const SecretAnswer typed_share = ReadSecret("", kShareChars);', 0):
        "unit:SafeKeeping share",
    ("screens/modules/spb.cpp", 'const SecretAnswer key_pwd = ReadSecret("Private key password: ", '
                                'sizeof(password) - 1, EnterAlone::kOffered);', 0): "unit:SPB PKCS#12 import",
    ("screens/modules/spb.cpp", "const SecretAnswer answer = ReadNewSecret(ask);", 0): "unit:SPB PKCS#12 export",
    ("screens/modules/spb.cpp", 'ReadSecret("Password (ENTER for clear text import): ", sizeof(password) - 1, '
                                'EnterAlone::kOffered);', 0): "unit:SPB PKCS#8 import",
    ("screens/admin/hsm_admin.cpp", "const SecretAnswer answer = ReadNewSecret(ask);", 0): "unit:HSM backup",
    ("screens/admin/hsm_admin.cpp", 'const SecretAnswer answer = ReadSecret("Password: ", pin_len - 1);', 0):
        "unit:HSM restore",
    ("screens/admin/replication.cpp", 'const SecretAnswer answer = ReadSecret("HSM User Password:", '
                                      'sizeof(cred.password) - 1);', 0): "unit:replication password",
    ("screens/admin/self_tests.cpp", 'const SecretAnswer secret = ReadSecret("Secret: ", '
                                     'sizeof(info->szSecret) - 1);', 0): "unit:self-test SVault secret",
    ("screens/admin/self_tests.cpp", 'const SecretAnswer typed_otp = ReadSecret("OTP: ", sizeof(otp) - 1);', 0):
        "unit:self-test OTP",
    ("screens/users/access_tokens.cpp", 'const SecretAnswer typed = ReadSecret("Access Token: ", '
                                        'sizeof(text) - 1);', 0): "unit:access token",
    ("screens/users/smart_cards.cpp", 'const SecretAnswer answer = ReadSecret((prompt + ": ").c_str(), kPinLen);', 0):
        "unit:smart-card PIN change",
    ("screens/users/smart_cards.cpp", 'SecretAnswer pin = ReadSecret("PIN: ", kPinLen);', 0):
        "unit:smart-card PIN",
    # The same card asked again after a mistyped PIN.
    ("screens/users/smart_cards.cpp", 'pin = ReadSecret("PIN: ", kPinLen);', 0): "unit:smart-card PIN",
    ("screens/users/users.cpp", "const SecretAnswer answer = ReadNewSecret(ask);", 0): "e2e:user creation",
    ("screens/users/users.cpp", 'const SecretAnswer typed = ReadSecret("Seed Data: ", kMaxSeedChars);', 0):
        "e2e:OATH seed",
    ("screens/users/users.cpp", 'const SecretAnswer first = ReadSecret("Enter OTP: ", VQ_USER_ID_FIELD - 1);', 0):
        "unit:token resync OTP",
    ("screens/users/users.cpp", 'const SecretAnswer next = ReadSecret("Enter Next OTP: ", '
                                'VQ_USER_ID_FIELD - 1);', 0): "unit:token resync next OTP",
    ("screens/users/users.cpp", 'const SecretAnswer answer = ReadSecret("Old Password: ", sizeof(old_pwd) - 1);', 0):
        "e2e:my password: old",
    ("screens/keys/permissions.cpp", "const SecretAnswer answer = ReadNewSecret(ask);", 0): "unit:key backup",
    ("screens/keys/permissions.cpp", 'const SecretAnswer answer = ReadSecret("Password: ", '
                                     'kBackupPwdField - 1);', 0): "unit:key restore",
    ("screens/keys/clear_transfer.cpp", "return ReadNewSecret(ask);", 0): "unit:PKCS#8 export",
    ("screens/keys/clear_transfer.cpp", 'ReadSecret("Password (ENTER for clear text import): ", kP8PwdField - 1, '
                                        'EnterAlone::kOffered);', 0): "unit:PKCS#8 import",
    ("screens/keys/clear_transfer.cpp", "const SecretAnswer answer = ReadNewSecret(ask);", 0):
        "unit:PKCS#12 export",
    ("screens/keys/clear_transfer.cpp", 'const SecretAnswer answer = ReadSecret("Private key password: ", 127, '
                                        'EnterAlone::kOffered);', 0): "unit:PKCS#12 import",
    ("screens/keys/clear_transfer.cpp", 'const SecretAnswer typed_psk = ReadSecret("Transport Key Value: ", '
                                        'sizeof(psk.text) - 1);', 0): "unit:transport key value",
}

CALL = re.compile(r"\bRead(New)?Secret\(")


def secret_reader_calls():
    """(file, line, place among equal lines) of every call in the console's
    own code (the reader and the tests aside)."""
    calls = []
    for folder, _, names in os.walk(CONSOLE):
        for name in sorted(names):
            if not name.endswith(".cpp") or name.endswith("_test.cpp") or name == "secret_reader.cpp":
                continue
            path = os.path.join(folder, name)
            seen = {}
            with open(path, encoding="utf-8") as f:
                for line in f:
                    text = line.strip()
                    if not CALL.search(text) or text.startswith("//"):
                        continue
                    rel = os.path.relpath(path, CONSOLE)
                    place = seen.get(text, 0)
                    seen[text] = place + 1
                    calls.append((rel, text, place))
    return calls


def test_every_secret_prompt_has_a_row():
    calls = secret_reader_calls()
    missing = [c for c in calls if c not in INVENTORY]
    assert not missing, "secret prompts without a row in INVENTORY:\n" + "\n".join(map(str, missing))
    gone = [k for k in INVENTORY if k not in calls]
    assert not gone, "rows for calls that are no longer there:\n" + "\n".join(map(str, gone))
    with open(UNIT_TABLE, encoding="utf-8") as f:
        unit_rows = set(re.findall(r'\{"([^"]+)", "[^"]*", \d+, EnterAlone::k\w+\}', f.read()))
    for where in INVENTORY.values():
        kind, name = where.split(":", 1)
        if kind == "unit":
            assert name in unit_rows, f"no row {name!r} in the reader's table ({UNIT_TABLE})"
        else:
            assert kind == "e2e" and name in EDITING, where


def kernel_line(keys):
    """The line the kernel's line editing makes of keys."""
    master, slave = os.openpty()
    try:
        mode = termios.tcgetattr(slave)
        mode[0] |= getattr(termios, "IUTF8", 0o40000)  # Linux value; older Pythons lack the name
        mode[3] |= termios.ICANON | termios.IEXTEN
        mode[3] &= ~termios.ECHO
        mode[6][termios.VKILL] = KILL.encode()
        mode[6][termios.VWERASE] = WERASE.encode()
        mode[6][termios.VERASE] = ERASE.encode()
        termios.tcsetattr(slave, termios.TCSANOW, mode)
        os.write(master, keys.encode() + b"\n")
        return os.read(slave, 1024).decode().rstrip("\n")
    finally:
        os.close(master)
        os.close(slave)


# The editing of each kind, around a password whose last characters the
# row names: (keys typed before it, after it).
EDITS = {
    "kill-line": lambda pw: "wrong" + KILL + pw,
    "word-erase": lambda pw: pw + " oops" + WERASE,
    "arrow key": lambda pw: pw[:3] + LEFT_ARROW + pw[3:],
    # A character of three or four bytes erased whole: a byte left of it
    # would make the password another.
    "erase a 3-byte character": lambda pw: pw + EURO + ERASE,
    "erase a 4-byte character": lambda pw: pw[:3] + GRIN + EURO + ERASE + ERASE + pw[3:],
    "literal DEL": lambda pw: pw[:3] + LNEXT + ERASE + pw[3:],
}

NEW_PASSWORD = "Right-pass1"


def login_works(hsm, build_dir, user, password):
    """A login over a pipe (one line, taken as it is) with password."""
    run = PipeRun(hsm, build_dir, [hsm.addr, user, "-p", hsm.port])
    try:
        run.expect("HSM User Password:")
        run.answer(password)
        run.expect("Option: ")
        run.answer("0")
        return run.wait_exit() == 0
    finally:
        run.close()


def typed_login(con, keys):
    con.expect("HSM User Password:")
    con.wait_no_echo()
    con.type(keys + "\r")


def row_login_password(hsm, build_dir, keys):
    """The login password: the login goes through with what the edit left."""
    hsm.add_user(USER, kernel_line(keys) if not refused(keys) else PASSWORD, acl=0x80)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        typed_login(con, keys)
        if refused(keys):
            con.expect("cannot be part of a secret.")
            assert con.wait_exit() == 1
            assert hsm.requests() == [], "a refused secret sent something"
            return
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0


def new_password_row(steps, prompt, confirm, user, expired=False):
    """A new password typed twice with the same keys; the user then logs in
    with what the edits left."""
    def run(hsm, build_dir, keys):
        hsm.add_user(USER, PASSWORD, acl=0x80, **({"expired": True} if expired else {}))
        with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
            walk(con, steps, "")
            con.expect(prompt)
            before = non_probe_requests(hsm)
            con.wait_no_echo()
            con.type(keys + "\r")
            if refused(keys):
                con.expect("cannot be part of a secret.")
                assert confirm not in con.transcript().split(prompt)[-1]
                assert non_probe_requests(hsm) == before, "a refused secret sent something"
                return
            con.expect(confirm)
            con.wait_no_echo()
            con.type(keys + "\r")
            done = "Password changed successfully." if user == USER else f"User '{user}' successfully created."
            while con.expect(r"\(y/\[n\]\): |" + re.escape(done), regex=True).endswith("): "):
                con.enter()  # every other question of the new user: no
        assert login_works(hsm, build_dir, user, kernel_line(keys))
    return run


def row_old_password(hsm, build_dir, keys):
    """The old password of "My Password" is compared with the login's."""
    hsm.add_user(USER, PASSWORD if refused(keys) else kernel_line(keys), acl=0x80)
    login_password = PASSWORD if refused(keys) else kernel_line(keys)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        walk(con, [("HSM User Password:", PW(login_password))] + MY_PASSWORD[1:], "")
        con.expect("Old Password: ")
        con.wait_no_echo()
        con.type(keys + "\r")
        if refused(keys):
            con.expect("cannot be part of a secret.")
            assert "New Password: " not in con.transcript().split("Old Password: ")[-1]
            return
        con.expect("New Password: ")
        con.wait_no_echo()
        con.type(NEW_PASSWORD + "\r")
        con.expect("Confirm new password: ")
        con.wait_no_echo()
        con.type(NEW_PASSWORD + "\r")
        con.expect("Password changed successfully.")
    assert login_works(hsm, build_dir, USER, NEW_PASSWORD)


SEED = "3132333435363738393031323334353637383930"


def row_oath_seed(hsm, build_dir, keys):
    """The OATH seed of a new user: the token keeps what the edit left, or,
    when that is no hexadecimal seed, no user is made."""
    hsm.add_user(USER, PASSWORD, acl=0x80)
    left = kernel_line(keys) if not refused(keys) else SEED
    if len(left) % 2:
        # A seed is whole bytes: the length prompt refuses an odd count, so
        # one more digit, typed after the edit, makes the line the seed's.
        keys = keys + "0"
        left = kernel_line(keys)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        walk(con, USER_CREATE + [("Password: ", PW(NEW_PASSWORD)), ("Confirm password: ", PW(NEW_PASSWORD)),
                                 ("(y/[n]): ", ""), ("Require Two Factor Authentication (y/[n]): ", "y"),
                                 ("Option: ", "1"), ("Seed Length (characters) [40]:", str(len(left)))], "")
        con.expect("Seed Data: ")
        con.wait_no_echo()
        before = non_probe_requests(hsm)
        con.type(keys + "\r")
        valid = len(left) % 2 == 0 and re.fullmatch("[0-9A-Fa-f]+", left) is not None
        if refused(keys) or not valid:
            con.expect("cannot be part of a secret." if refused(keys) else "Invalid hexadecimal value.")
            assert non_probe_requests(hsm) == before, "a refused seed sent something"
            return
        while con.expect(r"\(y/\[n\]\): |User 'newbie' successfully created\.", regex=True).endswith("): "):
            con.enter()
    token = hsm.control({"cmd": "oath", "op": "token", "user": "newbie"})["token"]
    assert token["seed_hex"] == left.lower()


EDITING = {
    "OATH seed": row_oath_seed,
    "login password": row_login_password,
    "expired: new password": new_password_row(EXPIRED, "New Password: ", "Confirm new password: ", USER,
                                              expired=True),
    "user creation": new_password_row(USER_CREATE, "Password: ", "Confirm password: ", "newbie"),
    "my password: old": row_old_password,
}


@pytest.mark.parametrize("edit", list(EDITS))
@pytest.mark.parametrize("name", list(EDITING))
def test_editing_keys_at_a_secret_prompt_store_what_they_leave(console_hsm, build_dir, name, edit):
    keys = EDITS[edit](NEW_PASSWORD if name != "login password" else "Login-pw1")
    EDITING[name](console_hsm, build_dir, keys)
