# SPDX-License-Identifier: Apache-2.0
"""The console's Users column against the simulated HSM: creation with the
creator's permissions, attributes, the user list, trust relations, second
factors checked with Debian's oathtool, the password policy and the own
password."""
import os
import pytest

from console_support import (HELD_NOTICE, HELD_SIGNALS, OPERATION_FAILED, signal_at_held_step, sleeps,
                             until, waiting_for_an_answer)
from vkshell_users_support import Screens, add_user, login, menu_number, oathtool, requests_of, user_state

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"
OPERATOR_ACL = 0x80
REQ_CREATE_USER, REQ_GET_ACL, REQ_REMOVE_USER, REQ_ASSIGN_TOKEN = 21, 30, 22, 70003
SESSION_ENDED = 255   # the connection gone ends the session


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, OPERATOR_ACL)
    return console_hsm


def operator(hsm, build_dir, *extra, env=None):
    return login(hsm, build_dir, OPERATOR, OPERATOR_PWD, *extra, env=env)


def start_create(s, user_id, password, operator_type=None):
    s.pick("Create", "centre")
    if operator_type is not None:
        s.ask("Option: ", "2" if operator_type else "1")
    s.ask("User ID: ", user_id)
    s.secret("Password: ", password)
    s.secret("Confirm password: ", password)


def test_non_operator_is_asked_only_the_permissions_it_holds(hsm, build_dir):
    add_user(hsm.sim, "clerk", "Clerk-Pass-01", 0x10 | 0x40)
    s = login(hsm, build_dir, "clerk", "Clerk-Pass-01")
    start_create(s, "newbie", "Newbie-Pass-1")
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "")
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "y")
    s.ask("Create/Remove Users (y/[n]): ", "y")
    s.ask("List Users (y/[n]): ", "n")
    shown = s.con.expect("User 'newbie' successfully created.")
    for name in ("Remote Info", "Backup/Restore", "Firmware Update"):
        assert f"{name}: no" in shown
    assert "Type: User" in s.con.transcript()
    s.pause()
    s.leave()
    assert user_state(hsm.sim, "newbie")["acl"] == 0x40000010


def test_operator_creates_an_operator_with_m_of_n_and_password_change(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "chief", "Chief-Pass-01", operator_type=True)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "y")
    s.ask("created: ", "M of N and more")       # the expected text may go on
    s.ask("Require Two Factor Authentication (y/[n]): ", "")
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "y")
    shown = s.con.expect("User 'chief' successfully created.")
    assert "System permissions" not in shown
    s.pause()
    s.leave()
    assert user_state(hsm.sim, "chief")["acl"] == 0x80 | 0x400 | 0x40000000


def test_empty_user_id_sends_nothing(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Create", "centre")
    s.ask("Option: ", "1")
    s.ask("User ID: ", "")
    s.con.expect("Operation cancelled!")
    s.pause()
    s.leave()
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []


# A User ID longer than its 16-byte field is refused whole, with the limit in
# bytes, on the error stream, and the operation failed; nothing is sent.
USER_ID_TOO_LONG = "Invalid string length. At most 16 bytes (an accented letter takes 2, some symbols 3 or 4)."


@pytest.mark.parametrize("user_id", ["u" * 17, "u" * 300, "u" * 4100, "\u00e9" * 9],
                         ids=["17", "300", "4100", "nine-2-byte-letters"])
def test_a_user_id_past_its_field_is_refused_with_its_limit(hsm, build_dir, user_id):
    s = operator(hsm, build_dir)
    s.pick("Create", "centre")
    s.ask("Option: ", "1")
    mark = len(s.con.transcript())
    s.ask("User ID: ", user_id)
    s.con.expect(USER_ID_TOO_LONG)
    said = s.pause()
    s.leave(OPERATION_FAILED)
    assert "Operation cancelled!" not in s.con.transcript()[mark:] and "Password: " not in said
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []


def test_sixteen_bytes_fill_the_user_id_field(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "u" * 16, "Newbie-Pass-1", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "")
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    # The system permissions, each left at "n".
    while not s.con.expect(r"\(y/\[n\]\): |successfully created\.", regex=True).endswith("created."):
        s.con.answer("")
    s.pause()
    s.leave()
    assert len(requests_of(hsm.sim, REQ_CREATE_USER)) == 1
    assert user_state(hsm.sim, "u" * 16) is not None


def test_a_cancelled_seed_is_said_once(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "noseed", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "1")
    s.ask("Seed Length (characters) [40]:", "")
    mark = len(s.con.transcript())
    s.secret("Seed Data: ", "")
    s.pause()
    said = s.con.transcript()[mark:]
    s.leave()
    assert said.count("Operation cancelled!") == 1, said
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []


def test_permission_change_keeps_second_factor_and_password_bits(hsm, build_dir):
    add_user(hsm.sim, "worker", "Worker-Pass-1", 0x20000000 | 0x40000000 | 0x400 | 0x800 | 0x40)
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "worker")
    shown = s.ask("Option: ", "1")
    assert "Two Factor Auth       - OATH" in shown and "Partition M of N auth - yes" in shown
    s.ask("Create/Remove Users (y/[n]): ", "y")
    s.ask("List Users ([y]/n): ", "")
    s.ask("Remote Info (y/[n]): ", "")
    s.ask("Backup/Restore (y/[n]): ", "")
    s.ask("Firmware Update (y/[n]): ", "")
    s.con.expect("System permissions of user 'worker' successfully changed.")
    s.pause()
    s.leave()
    assert user_state(hsm.sim, "worker")["acl"] == 0x20000000 | 0x40000000 | 0x40 | 0x10


def test_user_list_counts_every_user_when_an_access_word_read_fails(hsm, build_dir):
    for name in ("ua", "ub", "uc", "ud"):
        add_user(hsm.sim, name, "Some-Pass-01", 0x40)
    s = operator(hsm, build_dir)
    menu = s.con.expect("Option: ")
    # The first two users' rows are read, the third read fails.
    hsm.sim.script({"kind": "pass", "for_code": REQ_GET_ACL}, {"kind": "pass", "for_code": REQ_GET_ACL},
                   {"kind": "error", "code": 5000, "for_code": REQ_GET_ACL})
    s.con.answer(menu_number(menu, "List", "centre"))
    shown = s.con.expect("Press ENTER key to continue...")
    assert "Total of users: 5" in shown
    assert "Error listing users." in shown and "(5000)" in shown
    assert "boss" in shown and "ua " in shown and "ub " not in shown and "ud " not in shown
    s.con.enter()
    s.leave(OPERATION_FAILED)


def test_trust_listing_pauses_after_the_eleventh_user(hsm, build_dir):
    names = [f"u{i:02d}" for i in range(1, 13)]
    for name in names:
        add_user(hsm.sim, name, "Some-Pass-01", 0x40)
    hsm.sim.control({"cmd": "user_admin", "op": "trust", "truster": "u01", "trustee": "u02", "perm": 0x6})
    s = operator(hsm, build_dir)
    s.pick("Trust Relations", "centre")
    s.ask("User ID (Enter to list all): ", "")
    # boss, u01 .. u10 come first: the 11th user printed is u10.
    before = s.pause()
    assert "User 'u10'" in before and "User 'u11'" not in before
    assert "u02" + " " * 36 + "yes       no        yes       no" in before
    after = s.pause()   # the operation's own pause: no second one in the listing
    assert "User 'u11'" in after and "User 'u12'" in after and "Total of users: 13" in after
    s.leave()


SEED20 = "3132333435363738393031323334353637383930"
SEED32 = SEED20 + "313233343536373839303132"


def give_token(s, user, choice, seed, length="", step=""):
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", choice)
    s.ask("Seed Length (characters) [40]:", length)
    s.secret("Seed Data: ", seed)
    if choice == "2":
        s.ask("Initial Time (seconds) [0]: ", "")
        s.ask("Time Step (seconds) [30]: ", step)
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    for _ in range(5):
        s.ask("(y/[n]): ", "")


def create_with_token(hsm, build_dir, user, choice, seed, length=""):
    s = operator(hsm, build_dir)
    start_create(s, user, "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    give_token(s, user, choice, seed, length)
    s.con.expect(f"User '{user}' successfully created.")
    s.pause()
    s.leave()


def otp_login_works(hsm, build_dir, user, otp):
    s = login(hsm, build_dir, user, "Token-Pass-01", "-o", otp=otp)
    shown = s.con.expect("Option: ")
    assert "Main Menu" in shown
    s.con.answer("0")
    return s.con.wait_exit() == 0


def test_hotp_token_with_a_typed_seed_opens_an_otp_login(hsm, build_dir):
    create_with_token(hsm, build_dir, "hotpuser", "1", SEED20)
    token = hsm.sim.control({"cmd": "oath", "op": "token", "user": "hotpuser"})["token"]
    assert token["seed_hex"] == SEED20 and token["step"] == 0
    assert otp_login_works(hsm, build_dir, "hotpuser", oathtool("--hotp", "-c", "0", SEED20))
    # Without a one-time password the login is refused.
    con = hsm.console(build_dir, [hsm.addr, "hotpuser", "-p", hsm.port, "-o"]).start()
    con.expect("HSM User Password:")
    con.password("Token-Pass-01")
    con.expect("OTP [optional, ENTER for none]: ")
    con.answer(oathtool("--hotp", "-c", "0", SEED20))   # used already
    con.expect("Error opening session.")
    assert con.wait_exit() != 0


def test_totp_token_with_default_step_opens_an_otp_login(hsm, build_dir):
    create_with_token(hsm, build_dir, "totpuser", "2", SEED20)
    token = hsm.sim.control({"cmd": "oath", "op": "token", "user": "totpuser"})["token"]
    assert token["step"] == 30 and token["t0"] == 0
    assert otp_login_works(hsm, build_dir, "totpuser", oathtool("--totp", SEED20))


def test_seed_of_32_bytes_answered_as_64_characters(hsm, build_dir):
    create_with_token(hsm, build_dir, "longseed", "1", SEED32, length="64")
    token = hsm.sim.control({"cmd": "oath", "op": "token", "user": "longseed"})["token"]
    assert token["seed_hex"] == SEED32.lower()


def test_seed_of_another_length_than_answered_is_refused(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "shortseed", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "1")
    s.ask("Seed Length (characters) [40]:", "64")
    s.secret("Seed Data: ", SEED20)
    s.con.expect("Error! the Seed Data informed has 40 characters, 64 are expected.")
    s.pause()
    s.leave(100)   # no user was made: the operation failed
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []


@pytest.mark.parametrize("t0, step", [("", "0"), ("", "65566"), ("", "-1"), ("", "4294967297"), ("", "1abc"),
                                      ("-1", "30"), ("9223372036854775808", "30"), ("yes", "")])
def test_a_totp_answer_outside_its_field_creates_no_user(hsm, build_dir, t0, step):
    s = operator(hsm, build_dir)
    start_create(s, "badstep", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "2")
    s.ask("Seed Length (characters) [40]:", "")
    s.secret("Seed Data: ", SEED20)
    s.ask("Initial Time (seconds) [0]: ", t0)
    if t0 in ("", "0"):
        shown = s.ask("Time Step (seconds) [30]: ", step)
    else:
        shown = ""   # a refused start ends the questions at once
    shown += s.pause()
    assert "Invalid number value." in shown
    assert "The user was not created." in shown and "Operation cancelled!" not in shown
    if t0 not in ("", "0"):
        assert "Time Step" not in s.con.transcript().split("Initial Time")[-1]
    s.leave(100)   # no user was made: the operation failed
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []


def test_the_seed_is_not_echoed(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "quietseed", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    give_token(s, "quietseed", "1", SEED20)
    s.con.expect("User 'quietseed' successfully created.")
    assert SEED20 not in s.con.transcript()
    s.pause()
    s.leave()


@pytest.mark.parametrize("length, t0, step, said", [
    ("", "-1", None, "Invalid number value. Enter a number from 0 to 9223372036854775807."),
    ("", "", "abc", "Invalid number value. Enter a number from 1 to 65535."),
    ("", "9" * 300, None, "Invalid number value. Enter a number from 0 to 9223372036854775807."),
    ("", "", "9" * 300, "Invalid number value. Enter a number from 1 to 65535."),
    # the seed is hexadecimal: two characters to a byte
    ("3", None, None, "Invalid number value. Enter an even number from 2 to 256."),
    ("255", None, None, "Invalid number value. Enter an even number from 2 to 256."),
    ("9" * 300, None, None, "Invalid number value. Enter a number from 2 to 256."),
], ids=["t0-neg", "step-abc", "t0-300-digits", "step-300-digits", "seed-len-3", "seed-len-255", "seed-len-300-digits"])
def test_a_refused_number_names_the_prompts_own_range(hsm, build_dir, length, t0, step, said):
    s = operator(hsm, build_dir)
    start_create(s, "badtime", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "2")
    s.ask("Seed Length (characters) [40]:", length)
    if t0 is not None:
        s.secret("Seed Data: ", SEED20)
        s.ask("Initial Time (seconds) [0]: ", t0)
    if step is not None:
        s.ask("Time Step (seconds) [30]: ", step)
    shown = s.pause()
    assert said in shown and "The user was not created." in shown, shown
    assert "Answer too long" not in shown and "Operation cancelled!" not in shown
    # a refused answer is said at once, before any other question
    rest = s.con.transcript().split("Seed Length")[-1]
    assert t0 is not None or "Seed Data" not in rest
    assert step is not None or "Time Step" not in rest
    s.leave(100)   # no user was made: the operation failed
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []


def test_a_totp_start_past_2038_is_stored_whole(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "latestart", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "2")
    s.ask("Seed Length (characters) [40]:", "")
    s.secret("Seed Data: ", SEED20)
    s.ask("Initial Time (seconds) [0]: ", "4102444800")
    s.ask("Time Step (seconds) [30]: ", "")
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    for _ in range(5):
        s.ask("(y/[n]): ", "")
    s.con.expect("User 'latestart' successfully created.")
    s.pause()
    s.leave()
    assert hsm.sim.control({"cmd": "oath", "op": "token", "user": "latestart"})["token"]["t0"] == 4102444800


def test_a_file_that_is_no_certificate_creates_no_user(hsm, build_dir, tmp_path):
    bogus = tmp_path / "not-a-cert.pem"
    bogus.write_text("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n")
    s = operator(hsm, build_dir)
    start_create(s, "certless", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "3")
    s.ask("X.509 input file (local): ", str(bogus))
    shown = s.pause()
    assert "The file is not an X.509 certificate. No user was created." in shown
    assert "successfully created" not in shown
    s.leave(OPERATION_FAILED)
    assert requests_of(hsm.sim, REQ_CREATE_USER) == []
    assert user_state(hsm.sim, "certless") is None


@pytest.mark.parametrize("undo_fails", [False, True, "reply lost"])
def test_a_refused_token_takes_the_new_user_back(hsm, build_dir, undo_fails):
    actions = [{"kind": "error", "code": 5008, "for_code": REQ_ASSIGN_TOKEN}]
    if undo_fails == "reply lost":
        # The HSM removes the user; its answer never arrives.
        actions.append({"kind": "acted", "for_code": REQ_REMOVE_USER})
    elif undo_fails:
        actions.append({"kind": "error", "code": 5002, "for_code": REQ_REMOVE_USER})
    hsm.control({"cmd": "script", "actions": actions})
    s = operator(hsm, build_dir)
    start_create(s, "refused", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    give_token(s, "refused", "2", SEED20)
    if undo_fails == "reply lost":
        # the session is gone with the removal's answer: the console ends
        status = s.con.wait_exit()
        shown = s.con.transcript().split("Require Authorization")[-1]
        assert "Error assigning token to user." in shown and "successfully created" not in shown
        assert "User 'refused' may still exist with a password only" in shown
        assert "now exists" not in shown
        assert user_state(hsm.sim, "refused") is None
        assert status == 255, shown
        return
    if undo_fails:
        # the HSM ends the session after refusing the removal: the console ends
        status = s.con.wait_exit()
        shown = s.con.transcript().split("Require Authorization")[-1]
        assert "Error assigning token to user." in shown and "successfully created" not in shown
        assert "User 'refused' now exists with a password only and no second factor" in shown
        assert user_state(hsm.sim, "refused") is not None
        assert status == 255, shown
        return
    shown = s.pause()
    assert "Error assigning token to user." in shown and "successfully created" not in shown
    assert "User 'refused' was not created." in shown
    assert user_state(hsm.sim, "refused") is None
    s.leave(OPERATION_FAILED)


# (step held, the token refused meanwhile) -> what is said
SIGNAL_STEPS = {
    # the signal waits for the token's answer: the user is whole, and said
    (REQ_ASSIGN_TOKEN, False): "User 'midway' successfully created.",
    # the token refused meanwhile: the user is taken back
    (REQ_ASSIGN_TOKEN, True): "User 'midway' was not created.",
    # the signal during the creation: no token is asked for, the user taken back
    (REQ_CREATE_USER, False): "User 'midway' was not created.",
    # the signal during the undo: the removal's answer is waited for
    (REQ_REMOVE_USER, True): "User 'midway' was not created.",
}


def signal_step_actions(held_at, token_refused):
    """The simulator's script of a SIGNAL_STEPS row: the step held ("h"),
    the token refused first where the row says so."""
    actions = []
    if token_refused:
        actions.append({"kind": "error", "code": 5008, "for_code": REQ_ASSIGN_TOKEN,
                        **({"hold": "h"} if held_at == REQ_ASSIGN_TOKEN else {})})
        if held_at == REQ_REMOVE_USER:
            actions.append({"kind": "pass", "hold": "h", "for_code": REQ_REMOVE_USER})
    else:
        actions.append({"kind": "pass", "hold": "h", "for_code": held_at})
    return actions


def create_with_token_up_to_the_last_answer(hsm, build_dir, name, env=None):
    """Users Create of an HOTP user, every question answered but the last
    (the next ENTER sends the creation)."""
    s = operator(hsm, build_dir, env=env)
    start_create(s, name, "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "1")
    s.ask("Seed Length (characters) [40]:", "")
    s.secret("Seed Data: ", SEED20)
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    for _ in range(4):
        s.ask("(y/[n]): ", "")
    s.con.expect("(y/[n]): ")
    return s


@pytest.mark.parametrize("sig, held_at, token_refused, said", [
    (sig, held_at, refused, said) for (held_at, refused), said in SIGNAL_STEPS.items() for sig in HELD_SIGNALS
] + [("keys", REQ_ASSIGN_TOKEN, False, "User 'midway' successfully created.")])
def test_an_ending_signal_waits_for_the_step_at_the_hsm(hsm, build_dir, sig, held_at, token_refused, said):
    import signal
    number = signal.SIGINT if sig == "keys" else getattr(signal, "SIG" + sig)
    s = create_with_token_up_to_the_last_answer(hsm, build_dir, "midway")
    hsm.sim.control({"cmd": "script", "actions": signal_step_actions(held_at, token_refused)})
    s.con.answer("")
    signal_at_held_step(s.con, hsm.sim, number, keys=sig == "keys")
    assert s.con.wait_exit() == 128 + number   # the console ends as the signal ends it
    shown = s.con.transcript().split("Firmware Update")[-1]
    assert said in shown, shown
    if held_at == REQ_CREATE_USER:
        assert "The console was interrupted before the second factor was set." in shown
        assert requests_of(hsm.sim, REQ_ASSIGN_TOKEN) == []
    if "successfully" in said:
        assert user_state(hsm.sim, "midway") is not None
        assert hsm.sim.control({"cmd": "oath", "op": "token", "user": "midway"})["token"]["seed_hex"] == SEED20.lower()
    else:
        assert "successfully" not in shown
        assert user_state(hsm.sim, "midway") is None


def test_a_stop_and_continue_while_the_hsm_creates_the_user_changes_nothing(hsm, build_dir):
    # Ctrl-Z then fg while the creation's answer is awaited over TLS (a user
    # is created on a TLS session only), with a receive time-out set: the
    # wait goes on, and the user made is said as made.
    import signal
    con = hsm.console(build_dir, [hsm.addr, OPERATOR], env=hsm.env(HSM_RECV_TIMEOUT="30000"))
    con.args = [con.program, *con.args]
    con.program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_control.py")
    con.start()
    pid = int(con.expect(r"job \d+", regex=True).split("job ")[-1])
    con.reader_pid = pid
    s = Screens(con)
    with con:
        s.secret("HSM User Password:", OPERATOR_PWD)
        start_create(s, "paused", "Paused-Pass-1", operator_type=False)
        s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
        s.ask("Require Two Factor Authentication (y/[n]): ", "")
        s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
        for _ in range(4):
            s.ask("(y/[n]): ", "y")
        s.con.expect("(y/[n]): ")
        hsm.sim.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "h", "for_code": REQ_CREATE_USER}]})
        s.con.answer("y")
        try:
            assert hsm.sim.control({"cmd": "held", "name": "h", "timeout_ms": 10000})["held"]
            until(lambda: waiting_for_an_answer(pid), "the console never waited for the answer", con)
            con.type("\x1a")
            con.expect("job stopped")
            before = sleeps(pid)
            os.kill(pid, signal.SIGCONT)  # fg
            until(lambda: sleeps(pid) is None or sleeps(pid) > before, "the console never went on", con)
        finally:
            hsm.sim.control({"cmd": "release", "name": "h"})
        shown = con.expect("User 'paused' successfully created.")
        assert "may have been" not in shown and "Failed to receive" not in shown, shown
        s.pause()
        s.leave()
    assert user_state(hsm.sim, "paused")["acl"] == 0x10 | 0x40 | 0x20 | 0x100 | 0x200


# (step the HSM never answers, the token refused) -> what a second signal says
STUCK_STEPS = {
    (REQ_CREATE_USER, False): "User 'stuck' may have been created: the console was ended before the HSM answered. "
                              "Check the user list.",
    (REQ_ASSIGN_TOKEN, False): "User 'stuck' now exists; the console was ended before the HSM answered whether its "
                               "second factor was set.",
    (REQ_REMOVE_USER, True): "User 'stuck' may still exist with a password only and no second factor: the console "
                             "was ended before the HSM answered its removal.",
}


@pytest.mark.parametrize("sig", ["INT", "TERM", "HUP", "QUIT"])
@pytest.mark.parametrize("held_at, token_refused", list(STUCK_STEPS))
def test_a_second_signal_ends_a_console_whose_hsm_never_answers(hsm, build_dir, sig, held_at, token_refused):
    import signal
    number = getattr(signal, "SIG" + sig)
    actions = []
    if token_refused:
        actions.append({"kind": "error", "code": 5008, "for_code": REQ_ASSIGN_TOKEN})
    actions.append({"kind": "pass", "hold": "h", "for_code": held_at})
    s = create_with_token_up_to_the_last_answer(hsm, build_dir, "stuck")
    hsm.sim.control({"cmd": "script", "actions": actions})
    s.con.answer("")
    try:
        assert hsm.sim.control({"cmd": "held", "name": "h", "timeout_ms": 10000})["held"]
        os.kill(s.con.child.pid, number)
        s.con.expect(HELD_NOTICE)   # the first is taken and waits for the HSM
        os.kill(s.con.child.pid, number)
        assert s.con.wait_exit() == 128 + number   # the second ends it with its own status
    finally:
        hsm.sim.control({"cmd": "release", "name": "h"})
    shown = " ".join(s.con.transcript().split("Firmware Update")[-1].split())
    assert STUCK_STEPS[(held_at, token_refused)] in shown, shown
    assert "successfully" not in shown


def test_a_lost_answer_to_block_is_said(hsm, build_dir):
    """The HSM blocks the user and its answer never arrives: the console says
    the user may have been blocked, never a plain error."""
    blocked = False
    add_user(hsm.sim, "gate", "Gate-Pass-01", 0x40)
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "gate")
    s.ask("Option: ", "3")
    verb = "unblocking" if blocked else "blocking"
    shown = s.con.expect(f"Confirm {verb} user 'gate' (y/[n]): ")
    assert f"User 'gate' is currently {'blocked' if blocked else 'unblocked'}." in shown
    hsm.sim.control({"cmd": "script", "actions": [{"kind": "acted"}]})
    s.con.answer("y")
    # the session is gone: the console ends
    assert s.con.wait_exit() == SESSION_ENDED
    shown = s.con.transcript().split(f"Confirm {verb}")[-1]
    done = "unblocked" if blocked else "blocked"
    assert f"User 'gate' may have been {done}: the connection ended before the HSM answered." in shown, shown
    assert "successfully" not in shown
    assert user_state(hsm.sim, "gate")["blocked"] is not blocked   # the HSM did act


@pytest.mark.parametrize("read, code, said", [
    # the block state (request 507): no block or unblock is offered on a guess
    (507, 5004, "Error retrieving the block state of user 'gate'."),
    # the object counts (request 84): the screen ends there too
    (84, 5009, "Error retrieving the user's object count."),
    # the M of N state of a user that has it (request 516)
    (516, 5009, "Error retrieving user acl."),
])
@pytest.mark.parametrize("blocked", [False, True])
def test_a_failed_attribute_read_is_said_and_counted(hsm, build_dir, read, code, said, blocked):
    hsm.sim.control({"cmd": "auth", "op": "add_user", "name": "gate", "password": "Gate-Pass-01",
                     "acl": 0x40 | (0x400 if read == 516 else 0), "blocked": blocked})
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    hsm.sim.control({"cmd": "script", "actions": [{"kind": "error", "code": code, "for_code": read}]})
    s.con.answer("gate")
    shown = s.pause()
    # no change is offered on a screen that could not read all it shows
    assert "Change:" not in shown and "Confirm" not in shown and "currently" not in shown, shown
    if read == 507:
        assert "Blocked" not in shown, shown
    else:
        assert f"{'Blocked':<21} - " in shown, shown
    assert said in shown and f"({code})" in shown, shown
    s.leave(OPERATION_FAILED)
    assert user_state(hsm.sim, "gate")["blocked"] is blocked


@pytest.mark.parametrize("action", ["set", "reset"])
def test_a_refused_second_factor_change_is_named(hsm, build_dir, action):
    if action == "set":
        add_user(hsm.sim, "factor", "Token-Pass-01", 0)
    else:
        create_with_token(hsm, build_dir, "factor", "1", SEED20)
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "factor")
    s.ask("Option: ", "4")
    if action == "set":
        s.ask("Set Two Factor Authentication (y/[n]): ", "y")
        s.ask("Option: ", "2")
        s.ask("Seed Length (characters) [40]:", "")
        s.secret("Seed Data: ", SEED20)
        s.ask("Initial Time (seconds) [0]: ", "")
        s.con.expect("Time Step (seconds) [30]: ")
    else:
        s.con.expect("Reset Two Factor Authentication (y/[n]): ")
    hsm.sim.control({"cmd": "script", "actions": [{"kind": "error", "code": 5008, "read_payload": True}]})
    s.con.answer("" if action == "set" else "y")
    shown = s.pause()
    assert f"Error {action}ting user Two Factor Authentication." in shown, shown
    s.leave(OPERATION_FAILED)


def test_the_largest_totp_step_is_stored_whole(hsm, build_dir):
    s = operator(hsm, build_dir)
    start_create(s, "slowstep", "Token-Pass-01", operator_type=False)
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    give_token(s, "slowstep", "2", SEED20, step="65535")
    s.con.expect("User 'slowstep' successfully created.")
    s.pause()
    s.leave()
    assert hsm.sim.control({"cmd": "oath", "op": "token", "user": "slowstep"})["token"]["step"] == 65535


def test_resynchronisation_with_two_consecutive_values(hsm, build_dir):
    create_with_token(hsm, build_dir, "drifter", "1", SEED20)
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "drifter")
    s.ask("Option: ", "4")
    s.ask("Reset Two Factor Authentication (y/[n]): ", "n")
    s.ask("Synchronize OTP authentication (y/[n]): ", "y")
    s.secret("Enter OTP: ", oathtool("--hotp", "-c", "40", SEED20))
    s.secret("Enter Next OTP: ", oathtool("--hotp", "-c", "41", SEED20))
    s.con.expect("User 'drifter' successfully synchronized.")
    s.pause()
    s.leave()
    assert hsm.sim.control({"cmd": "oath", "op": "token", "user": "drifter"})["token"]["mf"] == 42
    # Counter 42 lies far past the login window of a token left at 0.
    assert otp_login_works(hsm, build_dir, "drifter", oathtool("--hotp", "-c", "42", SEED20))


def test_password_policy_set_keeps_the_history(hsm, build_dir):
    before = hsm.sim.control({"cmd": "admin", "op": "get"})["policy"]
    s = operator(hsm, build_dir)
    s.pick("Password Policy", "centre")
    s.ask("Do you want to edit it (y/[n]): ", "y")
    s.ask("Minimal length (8-16): ", "10")
    s.ask("Number of special characters: ", "")
    s.ask("Number of uppercase characters: ", "2")
    s.ask("Number of lowercase characters: ", "")
    s.ask("Number of invalid logins before block (0 for disabled): ", "")
    s.ask("Number of days for expiration (0 for disabled): ", "30")
    s.con.expect("Policy changed successfully.")
    s.pause()
    s.pick("Password Policy", "centre")
    shown = s.ask("Do you want to edit it (y/[n]): ", "")
    assert "Minimal length: 10" in shown and "Number of days for expiration (0 for disabled): 30" in shown
    s.pause()
    s.leave()
    # maxInvalid, expiration, history, minLength, special, upper, lower
    after = hsm.sim.control({"cmd": "admin", "op": "get"})["policy"]
    assert after == [before[0], 30, before[2], 10, before[4], 2, before[6]]


POLICY_QUESTIONS = ["Minimal length (8-16): ", "Number of special characters: ", "Number of uppercase characters: ",
                    "Number of lowercase characters: ", "Number of invalid logins before block (0 for disabled): ",
                    "Number of days for expiration (0 for disabled): "]


# A value the field cannot take ends the screen with nothing sent, and the
# session's exit status says an operation failed, as at every number prompt
# whose refusal ends its screen.
@pytest.mark.parametrize("at, typed, limits", [(0, "7", "8 to 16"), (0, "17", "8 to 16"), (1, "17", "0 to 16"),
                                               (2, "300", "0 to 16"), (3, "abc", "0 to 16"),
                                               (4, "256", "0 to 255"), (5, "-1", "0 to 255")])
def test_a_refused_policy_value_changes_nothing_and_fails(hsm, build_dir, at, typed, limits):
    before = hsm.sim.control({"cmd": "admin", "op": "get"})["policy"]
    s = operator(hsm, build_dir)
    s.pick("Password Policy", "centre")
    s.ask("Do you want to edit it (y/[n]): ", "y")
    for question in POLICY_QUESTIONS[:at]:
        s.ask(question, "")
    s.ask(POLICY_QUESTIONS[at], typed)
    shown = s.pause()
    assert f"Invalid number value. Enter a number from {limits}." in shown
    assert "The password policy was not changed." in shown
    assert "Policy changed successfully." not in shown
    assert not any(q in shown for q in POLICY_QUESTIONS[at + 1:])
    s.leave(OPERATION_FAILED)
    assert hsm.sim.control({"cmd": "admin", "op": "get"})["policy"] == before


def test_my_password_checks_the_current_one(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("My Password", "centre")
    s.secret("Old Password: ", "Wrong-Pass-01")
    s.con.expect("Invalid password!")
    s.pause()
    s.pick("My Password", "centre")
    s.secret("Old Password: ", OPERATOR_PWD)
    s.secret("New Password: ", "Fresh-Pass-01")
    s.secret("Confirm new password: ", "Fresh-Pass-01")
    s.con.expect("Password changed successfully.")
    s.pause()
    # the refused old password failed an operation of the session
    s.leave(OPERATION_FAILED)
    s = login(hsm, build_dir, OPERATOR, "Fresh-Pass-01")
    s.leave()


@pytest.mark.parametrize("piped", [False, True])
def test_my_password_refused_ends_non_zero(hsm, build_dir, piped):
    """A stale old password is refused: nothing changes and the console's
    exit status says an operation failed, in a terminal and through a pipe."""
    import subprocess
    if piped:
        # 24: My Password in the main menu of an operator's mask
        # (console_screens/main_menu_mask_80.txt)
        answers = "\n".join([OPERATOR_PWD, "24", "Wrong-Pass-01", "", "0", ""])
        run = subprocess.run([os.path.join(build_dir, "apps", "vkshell", "vkshell"), hsm.addr, OPERATOR, "-p",
                              str(hsm.port)], input=answers, capture_output=True, text=True, env=hsm.env(),
                             cwd=hsm.home, timeout=60)
        assert "Invalid password!" in run.stderr, run.stderr
        assert run.returncode == OPERATION_FAILED, (run.returncode, run.stderr)
    else:
        s = operator(hsm, build_dir)
        s.pick("My Password", "centre")
        s.secret("Old Password: ", "Wrong-Pass-01")
        s.con.expect("Invalid password!")
        s.pause()
        s.leave(OPERATION_FAILED)
    assert requests_of(hsm.sim, 18) == []
    login(hsm, build_dir, OPERATOR, OPERATOR_PWD).leave()


def change_own_password(s, old, new):
    s.pick("My Password", "centre")
    s.secret("Old Password: ", old)
    s.secret("New Password: ", new)
    s.secret("Confirm new password: ", new)
    s.con.expect("Password changed successfully.")
    s.pause()


def test_my_password_twice_follows_the_password_in_force(hsm, build_dir):
    # After a change, the current password is the new one: the replaced one
    # is refused and the new one opens the second change.
    s = operator(hsm, build_dir)
    change_own_password(s, OPERATOR_PWD, "Fresh-Pass-01")
    s.pick("My Password", "centre")
    s.secret("Old Password: ", OPERATOR_PWD)
    s.con.expect("Invalid password!")
    s.pause()
    change_own_password(s, "Fresh-Pass-01", "Third-Pass-01")
    s.leave(OPERATION_FAILED)
    assert len(requests_of(hsm.sim, 18)) == 2
    s = login(hsm, build_dir, OPERATOR, "Third-Pass-01")
    s.leave()


# A "no" at the last question of a change is said, as every screen says it,
# and nothing is sent: the user's state is as it was.
DECLINES = {
    "otp-resync": ([("User ID: ", "drifter"), ("Option: ", "4"), ("Reset Two Factor Authentication (y/[n]): ", "n"),
                    ("Synchronize OTP authentication (y/[n]): ", "n")], "drifter"),
    "type-to-user": ([("User ID: ", "deputy"), ("Option: ", "1"), ("Continue (y/[n]): ", "n")], "deputy"),
    "type-to-operator": ([("User ID: ", "leaver"), ("Option: ", "2"), ("Continue (y/[n]): ", "")], "leaver"),
    # a certificate's second factor can only be reset: its "no" is the last
    # question of the screen
    "x509-reset": ([("User ID: ", "signer"), ("Option: ", "4"), ("Reset Two Factor Authentication (y/[n]): ", "n")],
                   "signer"),
}


@pytest.mark.parametrize("name", list(DECLINES))
def test_a_declined_change_of_a_user_is_said_and_sends_nothing(hsm, build_dir, name):
    answers, user = DECLINES[name]
    if user == "drifter":
        create_with_token(hsm, build_dir, "drifter", "1", SEED20)
    else:
        add_user(hsm.sim, "deputy", "Deputy-Pass-1", 0x80 | 0x20000000)
        add_user(hsm.sim, "leaver", "Leaver-Pass-1", 0x40)
        add_user(hsm.sim, "signer", "Signer-Pass-1", 0x10000000)
    before = user_state(hsm.sim, user)
    token = hsm.sim.control({"cmd": "oath", "op": "token", "user": user}) if user == "drifter" else None
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    for prompt, answer in answers:
        s.ask(prompt, answer)
    assert "Operation cancelled!" in s.pause()
    s.leave()
    assert user_state(hsm.sim, user) == before
    if token is not None:
        assert hsm.sim.control({"cmd": "oath", "op": "token", "user": user}) == token


def test_operator_made_user_block_and_remove(hsm, build_dir):
    add_user(hsm.sim, "deputy", "Deputy-Pass-1", 0x80 | 0x20000000)
    add_user(hsm.sim, "leaver", "Leaver-Pass-1", 0x40)
    s = operator(hsm, build_dir)
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "deputy")
    s.ask("Option: ", "1")
    shown = s.ask("Continue (y/[n]): ", "y")
    assert shown.rstrip(" ").endswith("Changing user type to 'user'.\nContinue (y/[n]):"), shown[-80:]
    s.ask("Create/Remove Users (y/[n]): ", "")
    s.ask("List Users (y/[n]): ", "y")
    for _ in range(3):
        s.ask("(y/[n]): ", "")
    s.con.expect("User 'deputy' changed type to 'User' successfully.")
    s.pause()
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "leaver")
    s.ask("Option: ", "3")
    s.ask("Confirm blocking user 'leaver' (y/[n]): ", "y")
    s.con.expect("User 'leaver' successfully blocked.")
    s.pause()
    s.pick("Remove", "centre")
    s.ask("User ID: ", "leaver")
    shown = s.ask("Confirm removing permanently user 'leaver'. (y/[n]): ", "y")
    assert "Removing the user partition implies the removal of all cryptographic keys" in shown
    s.con.expect("User 'leaver' successfully removed.")
    s.pause()
    s.leave()
    assert user_state(hsm.sim, "deputy")["acl"] == 0x40   # only the permissions chosen
    assert user_state(hsm.sim, "leaver") is None


REQ_USER_CERT, REQ_LOGIN = 62, 17
# (the HSM's answer to the certificate, the request held while another
# console acts: the certificate, or the creating console's check login
# after it, what the other console does) -> (words said, exit status, newu
# afterwards: None, "ours" or "theirs", newu's removals asked for by the
# creating console)
OTHER_CONSOLE_ROWS = {
    # nobody else: the refused certificate takes the user back
    ("refused", REQ_USER_CERT, "nothing"): ("User 'newu' was not created.", OPERATION_FAILED, None, 1),
    # the user removed meanwhile: nothing is left, nothing more removed
    ("refused", REQ_USER_CERT, "removes"): ("User 'newu' was not created.", OPERATION_FAILED, None, 0),
    # removed and made again by the other console: its user is not touched,
    # and the refused login is all the words claim
    ("refused", REQ_USER_CERT, "remakes"): (
        "User 'newu' exists and was left as it is: a login with the password given was refused, so whether it is "
        "the one made here", OPERATION_FAILED, "theirs", 0),
    ("passed", REQ_USER_CERT, "nothing"): ("User 'newu' successfully created.", 0, "ours", 0),
    # removed before the certificate reaches the HSM: the HSM refuses it
    ("passed", REQ_USER_CERT, "removes"): ("User 'newu' was not created.", OPERATION_FAILED, None, 0),
    # removed once the certificate is set: nothing made here is left
    ("passed", REQ_LOGIN, "removes"): ("User 'newu' was removed by someone else meanwhile: it does not exist now.",
                                       OPERATION_FAILED, None, 0),
    # a login refused to a user with a second factor tells nothing (an HSM
    # may refuse a password alone by design): said as made, the limit of
    # the check
    ("passed", REQ_USER_CERT, "remakes"): ("User 'newu' successfully created.", 0, "theirs", 0),
}


def make_certificate(tmp_path):
    """A self-signed certificate made by openssl, in PEM."""
    import subprocess
    out = tmp_path / "factor.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=newu",
                    "-keyout", str(tmp_path / "factor.key"), "-out", str(out)], check=True, capture_output=True)
    return str(out)


def logs_in(hsm, build_dir, user, password):
    s = login(hsm, build_dir, user, password)
    shown = s.con.expect(r"Option: |Error opening session\.", regex=True)
    if "Error opening session." in shown:
        s.con.wait_exit()
        return False
    s.con.answer("0")
    assert s.con.wait_exit() == 0
    return True


@pytest.mark.parametrize("answer, held, other", list(OTHER_CONSOLE_ROWS))
def test_the_user_made_is_the_one_taken_back(hsm, build_dir, tmp_path, answer, held, other):
    """While the HSM holds the answer to the new user's certificate, a second
    console removes the user, and may make its own of the same name: the
    first console removes only the user it made, and says what is there."""
    said, status, left, removals = OTHER_CONSOLE_ROWS[(answer, held, other)]
    cert = make_certificate(tmp_path)
    a = operator(hsm, build_dir)
    start_create(a, "newu", "Newpass-01", operator_type=False)
    a.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    a.ask("Require Two Factor Authentication (y/[n]): ", "y")
    a.ask("Option: ", "3")
    a.ask("X.509 input file (local): ", cert)
    a.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    for _ in range(4):
        a.ask("(y/[n]): ", "")
    a.con.expect("(y/[n]): ")
    reply = {"kind": "pass"} if answer == "passed" else {"kind": "error", "code": 5009, "read_payload": True}
    actions = [dict(reply, hold="h", for_code=REQ_USER_CERT)] if held == REQ_USER_CERT else [
        dict(reply, for_code=REQ_USER_CERT), {"kind": "pass", "hold": "h", "for_code": REQ_LOGIN}]
    hsm.sim.control({"cmd": "script", "actions": actions})
    a.con.answer("")
    assert hsm.sim.control({"cmd": "held", "name": "h", "timeout_ms": 10000})["held"]
    if other != "nothing":
        b = operator(hsm, build_dir)
        b.pick("Remove", "centre")
        b.ask("User ID: ", "newu")
        b.ask("Confirm removing permanently user 'newu'. (y/[n]): ", "y")
        b.con.expect("User 'newu' successfully removed.")
        b.pause()
        if other == "remakes":
            start_create(b, "newu", "Otherpw-02", operator_type=False)
            b.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
            b.ask("Require Two Factor Authentication (y/[n]): ", "")
            b.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
            for _ in range(5):
                b.ask("(y/[n]): ", "")
            b.con.expect("User 'newu' successfully created.")
            b.pause()
        b.leave()
    removed_before = len(requests_of(hsm.sim, REQ_REMOVE_USER))
    hsm.sim.control({"cmd": "release", "name": "h"})
    shown = a.pause().split("Firmware Update")[-1]
    assert said in shown, shown
    if status != 0:
        assert "successfully created" not in shown, shown
    a.leave(status)
    assert len(requests_of(hsm.sim, REQ_REMOVE_USER)) - removed_before == removals
    if left is None:
        assert user_state(hsm.sim, "newu") is None
    else:
        assert user_state(hsm.sim, "newu")["cert"] is (answer == "passed" and held == REQ_USER_CERT)
        assert logs_in(hsm, build_dir, "newu", "Otherpw-02" if left == "theirs" else "Newpass-01")


# The end of input at a value (the first, or after a typed one) is the
# operator's cancel: nothing is sent and the console ends as at any end of
# input.
@pytest.mark.parametrize("typed", [[], ["10"], ["10", "", "2"]])
def test_the_end_of_input_at_a_policy_value_sends_nothing(hsm, build_dir, typed):
    before = hsm.sim.control({"cmd": "admin", "op": "get"})["policy"]
    s = operator(hsm, build_dir)
    s.pick("Password Policy", "centre")
    s.ask("Do you want to edit it (y/[n]): ", "y")
    for question, answer in zip(POLICY_QUESTIONS, typed):
        s.ask(question, answer)
    s.con.expect(POLICY_QUESTIONS[len(typed)])
    mark = len(s.con.transcript())
    s.con.end_input()
    status = s.con.wait_exit()
    shown = s.con.transcript()[mark:]
    assert "Operation cancelled!" in shown and "Policy changed successfully." not in shown
    assert not any(q in shown for q in POLICY_QUESTIONS[len(typed) + 1:])
    assert status == 1
    assert hsm.sim.control({"cmd": "admin", "op": "get"})["policy"] == before
