# SPDX-License-Identifier: Apache-2.0
"""The console's smart-card screens and the M-of-N partition authorization
against the simulated HSM and the card stand-in (readers and cards from a
state file; the console gets the stand-in as its libusb). Card moves between
two custodians are made in the state file while the console waits."""
import os
import signal

import pytest

from console_changes_inventory import HELD_NOTICE
from console_support import OPERATION_FAILED
from nh_support import ask, fake_usb_dir, host_env
from time_bounds import bound
from vkshell_users_support import PIN, Cards, add_user, login, user_state

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"
REQ_SPLIT_V1, REQ_SPLIT_V2 = 78, 89
REQ_SET_NSAUTH_STATE = 536


@pytest.fixture
def cards(tmp_path):
    return Cards(str(tmp_path), 6)


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    return console_hsm


def card_env(hsm, cards, build_dir):
    return hsm.env(LD_LIBRARY_PATH=fake_usb_dir(build_dir), FAKE_USB_STATE=cards.path, FAKE_USB_LOG=cards.log_path)


def operator(hsm, cards, build_dir):
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=card_env(hsm, cards, build_dir))
    s.pick("Smart-card...", "right")
    return s


def write_set(s, cards, first, n, labels=None):
    """Answers the card-by-card write of a set of n cards onto the cards
    first .. first + n - 1, moving each into the reader in turn."""
    for i in range(n):
        cards.insert(first + i)
        s.con.expect(f"Now writing card {i + 1}/{n}...")
        s.secret("PIN: ", PIN)
        label = (labels or {}).get(i)
        s.ask("Change label? (y/[n]): ", "y" if label else "")
        if label:
            s.ask("Label [0-32 bytes]: ", label)
        if i + 1 < n:
            s.ask("Option: ", "1")   # Next custodian
    if n >= 2:
        s.pause()


def read_set(s, cards, first, n):
    for i in range(n):
        cards.insert(first + i)
        s.secret("PIN: ", PIN)
        s.con.expect(f"Pos: {i + 1}")
        if i + 1 < n:
            s.ask("Option: ", "1")
    s.pause()


def create_set(s, cards, entry, n, m, v1=False, first=0, labels=None):
    s.pick(entry)
    s.ask(f"N [2-16]: ", str(n))
    s.ask(f"M [2-{n}]: ", str(m))
    s.ask(f"You will need {n} formatted cards. Continue? (y/[n]): ", "y")
    s.ask("Generate SVMK v1? (y/[n]): ", "y" if v1 else "")
    write_set(s, cards, first, n, labels)


def shadow_of(build_dir, tmp_path, cards, card):
    """The shadow on one card, read by the native-messaging host."""
    cards.insert(card)
    env = host_env(str(tmp_path), card_state=cards.path, build_dir=build_dir)
    (reply,) = ask(build_dir, env, {"command": "getShadow", "pin": PIN})
    assert reply["status"] == 0, reply
    return reply


@pytest.mark.parametrize("v1,n,m", [(False, 3, 2), (True, 2, 2)])
def test_card_set_written_copied_and_read_back(hsm, cards, build_dir, tmp_path, v1, n, m):
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", n, m, v1=v1)
    s.con.expect("Cards generation operation completed successfully.")
    s.pause()
    s.pick("Copy Set")
    s.con.expect("Reading the source set")
    read_set(s, cards, 0, n)
    s.ask("N [2-16]: ", "2")
    s.ask("M [2-2]: ", "2")
    s.ask("You will need 2 formatted cards. Continue? (y/[n]): ", "y")
    write_set(s, cards, n, 2)
    s.con.expect("Copy set operation completed successfully.")
    s.pause()
    s.ask("Option: ", "0")
    s.leave()
    version = 1 if v1 else 2
    for card, pos in ((0, 1), (n - 1, n)):
        got = shadow_of(build_dir, tmp_path, cards, card)
        assert (got["version"], got["m"], got["n"], got["pos"]) == (version, m, n, pos)
    for card, pos in ((n, 1), (n + 1, 2)):
        got = shadow_of(build_dir, tmp_path, cards, card)
        assert (got["version"], got["m"], got["n"], got["pos"]) == (version, 2, 2, pos)


def test_abort_after_the_first_card_leaves_only_it_written(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    s.pick("Create Partition Auth Seth")
    s.ask("N [2-16]: ", "3")
    s.ask("M [2-3]: ", "2")
    s.ask("You will need 3 formatted cards. Continue? (y/[n]): ", "y")
    s.ask("Generate SVMK v1? (y/[n]): ", "")
    cards.insert(0)
    s.con.expect("Now writing card 1/3...")
    s.secret("PIN: ", PIN)
    s.ask("Change label? (y/[n]): ", "")
    s.ask("Option: ", "0")   # Abort
    shown = s.pause()
    assert "completed successfully" not in shown.split("Abort")[-1]
    assert "Card 1 of 3 now holds a share of the new set; the other 2 hold none." in shown
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)
    assert cards.has_shadow(0) and not cards.has_shadow(1) and not cards.has_shadow(2)


def test_shadow_overwrite_asks_and_a_no_ends_the_set(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", 2, 2, labels={1: "second"})
    s.pause()
    kept = cards.card_files(1)
    s.pick("Create Server Master Key")
    s.ask("N [2-16]: ", "3")
    s.ask("M [2-3]: ", "2")
    s.ask("You will need 3 formatted cards. Continue? (y/[n]): ", "y")
    s.ask("Generate SVMK v1? (y/[n]): ", "")
    cards.insert(0)
    s.secret("PIN: ", PIN)
    shown = s.ask("Would you like to overwrite the current shadow of the smart card? (y/[n]): ", "y")
    assert "Your card already has a recorded shadow." in shown and "*" * 79 in shown
    s.ask("Change label? (y/[n]): ", "")
    s.ask("Option: ", "1")
    cards.insert(1)
    s.secret("PIN: ", PIN)
    s.ask("Would you like to overwrite the current shadow of the smart card? (y/[n]): ", "n")
    shown = s.pause()
    assert "Operation cancelled!" in shown and "Change label?" not in shown
    assert "Card 1 of 3 now holds a share of the new set" in shown
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)
    assert cards.card_files(1) == kept
    assert not cards.has_shadow(2)


def first_card_of_two_written(hsm, cards, build_dir):
    """Create Server Master Key, 2 of 2 new cards, up to the question after
    the first card was written."""
    s = operator(hsm, cards, build_dir)
    s.pick("Create Server Master Key")
    s.ask("N [2-16]: ", "2")
    s.ask("M [2-2]: ", "2")
    s.ask("You will need 2 formatted cards. Continue? (y/[n]): ", "y")
    s.ask("Generate SVMK v1? (y/[n]): ", "")
    cards.insert(0)
    s.secret("PIN: ", PIN)
    s.ask("Change label? (y/[n]): ", "")
    return s


@pytest.mark.parametrize("sig", ["INT", "TERM", "HUP"])
@pytest.mark.parametrize("place", ["next custodian", "second card's PIN"])
def test_an_ending_signal_after_the_first_card_says_what_the_cards_hold(hsm, cards, build_dir, place, sig):
    """A card cannot be unwritten: a signal that ends the console between two
    cards of a set says what the written card holds, as an abort does."""
    import os
    import signal
    number = getattr(signal, "SIG" + sig)
    s = first_card_of_two_written(hsm, cards, build_dir)
    s.con.expect("Option: ")
    if place == "second card's PIN":
        s.con.answer("1")   # Next custodian
        cards.insert(1)
        s.con.expect("Now writing card 2/2...")
        s.con.expect("PIN: ")
        s.con.wait_no_echo()
    mark = len(s.con.transcript())
    os.kill(s.con.child.pid, number)
    assert s.con.wait_exit() == 128 + number   # the console ends as the signal ends it
    shown = " ".join(s.con.transcript()[mark:].split())
    assert ("Card 1 of 2 now holds a share of the new set; the other 1 holds none. The set is incomplete and "
            "cannot be used: write a whole set again.") in shown, shown
    assert "completed successfully" not in shown
    assert s.con.terminal_mode_is_normal()
    assert cards.has_shadow(0) and not cards.has_shadow(1)


@pytest.mark.parametrize("retry", [True, False])
def test_a_wrong_pin_at_a_later_card_asks_that_card_again(hsm, cards, build_dir, tmp_path, retry):
    s = first_card_of_two_written(hsm, cards, build_dir)
    s.ask("Option: ", "1")
    cards.insert(1)
    s.con.expect("Now writing card 2/2...")
    s.secret("PIN: ", "99999999")
    shown = s.ask("Type the PIN of this card again? ([y]/n): ", "" if retry else "n")
    assert "(1081)" in shown
    if retry:
        s.secret("PIN: ", PIN)
        s.ask("Change label? (y/[n]): ", "")
        s.pause()
        shown = s.pause()
        assert "Cards generation operation completed successfully." in shown
        s.ask("Option: ", "0")
        s.leave()
        for card, pos in ((0, 1), (1, 2)):
            assert shadow_of(build_dir, tmp_path, cards, card)["pos"] == pos
    else:
        shown = s.pause()
        assert "completed successfully" not in shown
        assert "Card 1 of 2 now holds a share of the new set; the other 1 holds none." in shown
        s.ask("Option: ", "0")
        s.leave(OPERATION_FAILED)
        assert cards.has_shadow(0) and not cards.has_shadow(1)


@pytest.mark.parametrize("n,m", [("17", None), ("3", "4")])
def test_set_size_out_of_range_asks_for_no_card(hsm, cards, build_dir, n, m):
    s = operator(hsm, cards, build_dir)
    s.pick("Create Server Master Key")
    s.ask("N [2-16]: ", n)
    if m is not None:
        s.ask("M [2-3]: ", m)
    shown = s.pause()
    assert "Invalid number value." in shown and "insert your smart card" not in shown
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)   # the set asked for was not made
    assert cards.commands() == []
    assert hsm.requests(REQ_SPLIT_V1) == [] and hsm.requests(REQ_SPLIT_V2) == []


def test_pin_confirmation_that_differs_touches_nothing(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    s.pick("Change PIN")
    s.pause()
    s.secret("Please, enter current PIN: ", PIN)
    s.secret("Please, enter new PIN: ", "22334455")
    s.secret("Please, confirm the new PIN: ", "22334456")
    shown = s.pause()
    assert "Invalid PIN confirmation." in shown
    s.ask("Option: ", "0")
    # the PIN asked for was not set: the session cannot end as a success
    s.leave(1)
    assert cards.commands() == []


CHANGE_PIN_PROMPTS = ["Please, enter current PIN: ", "Please, enter new PIN: ", "Please, confirm the new PIN: "]


@pytest.mark.parametrize("refused_at", CHANGE_PIN_PROMPTS, ids=["current", "new", "confirmation"])
@pytest.mark.parametrize("typed", ["1234", "1234567a"], ids=["short", "not digits"])
def test_a_pin_the_card_cannot_take_fails_the_change(hsm, cards, build_dir, refused_at, typed):
    # The screen refuses the PIN and ends with nothing sent to the card: a
    # script that changes PINs must not read success (a confirmation typed
    # wrong this way differs from the new PIN as well).
    s = operator(hsm, cards, build_dir)
    s.pick("Change PIN")
    s.pause()
    for prompt, pin in zip(CHANGE_PIN_PROMPTS, [PIN, "22334455", "22334455"]):
        s.secret(prompt, typed if prompt == refused_at else pin)
        if prompt == refused_at:
            break
    shown = s.pause()
    assert "Invalid PIN! Must be 8 digits." in shown
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)
    assert cards.commands() == []


def test_empty_pin_at_erase_calls_nothing(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    s.pick("Erase")
    s.ask("Card critical information is about to be erased. Continue? (y/[n]): ", "y")
    s.secret("PIN: ", "")
    shown = s.pause()
    assert "Operation cancelled!" in shown
    s.ask("Option: ", "0")
    s.leave()
    assert cards.commands() == []


def my_auth(s, action, expected_actions):
    s.pick("My Auth M of N", "centre")
    shown = s.con.expect("Option: ")
    listed = [line.split(" - ", 1)[1].strip() for line in shown.splitlines() if " - " in line
              and line.strip()[:1].isdigit() and not line.strip().startswith("0 -")]
    assert listed[-len(expected_actions):] == expected_actions, shown
    s.con.answer(str(expected_actions.index(action) + 1))


def present_cards(s, cards, n):
    for i in range(n):
        cards.insert(i)
        s.secret("PIN: ", PIN)
        if i + 1 < n:
            s.ask("Option: ", "1")
    s.pause()


def test_partition_moves_through_its_m_of_n_states(hsm, cards, build_dir):
    # The operator creates the M-of-N user and its card set.
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=card_env(hsm, cards, build_dir))
    s.pick("Create", "centre")
    s.ask("Option: ", "1")
    s.ask("User ID: ", "custos")
    s.secret("Password: ", "Custos-Pass-1")
    s.secret("Confirm password: ", "Custos-Pass-1")
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "y")
    s.ask("created: ", "M of N")
    s.ask("Require Two Factor Authentication (y/[n]): ", "")
    for _ in range(6):
        s.ask("(y/[n]): ", "")
    s.con.expect("User 'custos' successfully created.")
    s.pause()
    s.pick("Smart-card...", "right")
    create_set(s, cards, "Create Partition Auth Seth", 2, 2)
    s.pause()
    s.ask("Option: ", "0")
    s.leave()

    s = login(hsm, build_dir, "custos", "Custos-Pass-1", env=card_env(hsm, cards, build_dir))
    my_auth(s, "Associate", ["Associate", "Check"])
    s.ask("Set Key Export (y/[n]): ", "y")
    for _ in range(3):
        s.ask("(y/[n]): ", "")
    present_cards(s, cards, 2)
    s.con.expect("State              - Associated")
    s.pause()
    my_auth(s, "Authorize", ["Reassociate (Set Permissions)", "Authorize", "Session Authorize", "Check", "Reset"])
    s.ask("Set Key Export ([y]/n): ", "")
    for _ in range(3):
        s.ask("(y/[n]): ", "")
    present_cards(s, cards, 2)
    s.con.expect("State              - Authorized")
    s.pause()
    my_auth(s, "Session Authorize",
            ["Associate", "Reauthorize (Set Permissions)", "Session Authorize", "Check", "Reset"])
    present_cards(s, cards, 2)
    s.con.expect("State              - Session Authorized")
    s.pause()
    my_auth(s, "Check", ["Associate", "Authorize", "Check", "Reset"])
    present_cards(s, cards, 2)
    s.con.expect("Check operation completed successfully.")
    s.pause()
    my_auth(s, "Associate", ["Associate", "Authorize", "Check", "Reset"])
    s.ask("Set Key Export ([y]/n): ", "n")  # then leave before any card
    for _ in range(3):
        s.ask("(y/[n]): ", "")
    cards.insert(0)
    s.secret("PIN: ", "")
    s.pause()
    s.leave()
    assert user_state(hsm.sim, "custos")["nsauth"] == [4, 0x6]


def test_user_without_m_of_n_state_gets_no_action(hsm, cards, build_dir):
    add_user(hsm.sim, "nostate", "Nostate-Pass1", 0x400)
    s = login(hsm, build_dir, "nostate", "Nostate-Pass1", env=card_env(hsm, cards, build_dir))
    s.pick("My Auth M of N", "centre")
    shown = s.pause()
    assert "Operation cancelled! Invalid M of N state." in shown
    s.leave()


def test_a_declined_card_copy_is_said_and_writes_nothing(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", 2, 2, labels={0: "custodian one"})
    s.pause()
    s.pick("Copy Card")
    cards.insert(0)
    s.con.expect("Reading the source card")
    s.secret("PIN: ", PIN)
    s.ask("Target copy information is about to be written. Continue? (y/[n]): ", "n")
    shown = s.pause()
    assert "Operation cancelled!" in shown and "completed successfully" not in shown, shown
    # The target's label was never written.
    s.pick("Get Label")
    cards.insert(4)
    s.secret("PIN: ", PIN)
    assert "custodian one" not in s.pause()
    s.ask("Option: ", "0")
    s.leave()


def test_copy_card_inspect_and_label(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", 2, 2, labels={0: "custodian one"})
    s.pause()
    s.pick("Copy Card")
    cards.insert(0)
    s.con.expect("Reading the source card")
    s.secret("PIN: ", PIN)
    s.ask("Target copy information is about to be written. Continue? (y/[n]): ", "y")
    cards.insert(4)
    shown = s.secret("PIN: ", PIN)
    assert "Reading the source card" not in shown.split("Target copy")[-1]
    s.con.expect("Copy card operation completed successfully.")
    s.pause()
    s.pick("Get Label")
    s.secret("PIN: ", PIN)
    assert "Label: custodian one" in s.pause()
    s.pick("Inspect")
    s.pause()
    shown = s.pause()
    assert "ATR" in shown and "Card Type" in shown
    s.ask("Option: ", "0")
    s.leave()
    assert cards.card_files(4)[0x3F07] == cards.card_files(0)[0x3F07]


def without_label_file(cards, card):
    """Takes the label file out of one card's saved form: its label write is
    then refused after its shadow was written."""
    lines, index = [], -1
    for line in cards.text().splitlines():
        if line == "card":
            index += 1
        if index == card and line.startswith(f"file {0x3F05} "):
            continue
        lines.append(line)
    assert len(lines) == len(cards.text().splitlines()) - 1
    with open(cards.path, "w") as f:
        f.write("\n".join(lines) + "\n")


def test_copy_card_whose_label_cannot_be_written_says_the_shadow_is_there(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", 2, 2, labels={0: "custodian one"})
    s.pause()
    s.ask("Option: ", "0")
    s.leave()
    without_label_file(cards, 4)
    s = operator(hsm, cards, build_dir)
    s.pick("Copy Card")
    cards.insert(0)
    s.con.expect("Reading the source card")
    s.secret("PIN: ", PIN)
    s.ask("Target copy information is about to be written. Continue? (y/[n]): ", "y")
    cards.insert(4)
    s.secret("PIN: ", PIN)
    shown = s.pause()
    assert "Error writing smart-card label." in shown
    assert "The card holds its new shadow; its label was not changed." in shown
    assert "completed successfully" not in shown
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)
    assert cards.card_files(4)[0x3F07] == cards.card_files(0)[0x3F07]


def test_set_whose_last_label_cannot_be_written_says_every_share_is_there(hsm, cards, build_dir):
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", 2, 2)   # every card in its saved form
    s.pause()
    s.ask("Option: ", "0")
    s.leave()
    without_label_file(cards, 3)
    s = operator(hsm, cards, build_dir)
    s.pick("Create Server Master Key")
    s.ask("N [2-16]: ", "2")
    s.ask("M [2-2]: ", "2")
    s.ask("You will need 2 formatted cards. Continue? (y/[n]): ", "y")
    s.ask("Generate SVMK v1? (y/[n]): ", "")
    cards.insert(2)
    s.secret("PIN: ", PIN)
    s.ask("Change label? (y/[n]): ", "")
    s.ask("Option: ", "1")
    cards.insert(3)
    s.con.expect("Now writing card 2/2...")
    s.secret("PIN: ", PIN)
    s.ask("Change label? (y/[n]): ", "y")
    s.ask("Label [0-32 bytes]: ", "second")
    shown = s.pause()
    assert "Error writing smart-card label." in shown
    assert "Every card of the set holds its share; the last card's label was not changed." in shown
    assert "completed successfully" not in shown and "hold none" not in shown
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)
    assert cards.has_shadow(2) and cards.has_shadow(3)


REQ_RECOVER_V2 = 90


@pytest.mark.parametrize("code,fault", [(REQ_RECOVER_V2, {"kind": "error", "code": 5004}),
                                        (REQ_SPLIT_V2, {"kind": "error", "code": 5004}),
                                        (REQ_SPLIT_V2, {"kind": "acted"})])
def test_copy_set_whose_hsm_step_fails_writes_no_card(hsm, cards, build_dir, code, fault):
    """The HSM recovers and splits again before any target card is written:
    a failed request leaves every target card as it was."""
    s = operator(hsm, cards, build_dir)
    create_set(s, cards, "Create Server Master Key", 2, 2)
    s.pause()
    hsm.control({"cmd": "script", "actions": [dict(fault, for_code=code)]})
    mark = len(s.con.transcript())
    s.pick("Copy Set")
    s.con.expect("Reading the source set")
    read_set(s, cards, 0, 2)
    if code == REQ_SPLIT_V2:
        s.ask("N [2-16]: ", "2")
        s.ask("M [2-2]: ", "2")
        s.ask("You will need 2 formatted cards. Continue? (y/[n]): ", "y")
    if fault["kind"] == "error":
        shown = s.pause()
        assert "(5004)" in shown and "Copy set operation completed" not in shown and "Now writing card" not in shown
        s.ask("Option: ", "0")
        s.leave(OPERATION_FAILED)
    else:
        assert s.con.wait_exit() == 255
        shown = s.con.transcript()[mark:]
        assert "Copy set operation completed" not in shown and "Now writing card" not in shown
    assert not cards.has_shadow(2) and not cards.has_shadow(3)


# A first signal while the HSM holds its answer to a card screen's request
# (the terminal's Ctrl-C, or SIGTERM or SIGHUP sent): the console waits for
# the answer, the screen says it, and only then ends with the signal's
# status. The screen owns the step; a helper that ended it before the
# screen's words would leave the answer unsaid.
FIRST_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def first_signal_while_held(hsm, s, sig):
    assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
    if sig == signal.SIGINT:
        s.con.type("\x03")
    else:
        os.kill(s.con.child.pid, sig)
    s.con.expect(HELD_NOTICE)
    hsm.control({"cmd": "release", "name": "h"})
    return s.con.wait_exit()


def hold_next(hsm, code):
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "h", "for_code": code}]})


@pytest.mark.parametrize("sig", FIRST_SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_first_signal_at_the_master_key_step_ends_after_its_answer(hsm, cards, build_dir, sig):
    s = operator(hsm, cards, build_dir)
    s.pick("Create Server Master Key")
    s.ask("N [2-16]: ", "2")
    s.ask("M [2-2]: ", "2")
    s.ask("You will need 2 formatted cards. Continue? (y/[n]): ", "y")
    s.con.expect("Generate SVMK v1? (y/[n]): ")
    hold_next(hsm, REQ_SPLIT_V2)
    s.con.answer("")
    try:
        assert first_signal_while_held(hsm, s, sig) == 128 + sig
    finally:
        hsm.control({"cmd": "release", "name": "h"})
    shown = " ".join(s.con.transcript().split())
    assert "SVMK generated; no card was written yet." in shown, shown
    assert "PIN:" not in shown.split("SVMK generated")[1], shown
    assert cards.commands() == []


def custos_with_a_set(hsm, cards, build_dir):
    """An M-of-N user, custos, and the card set of its partition."""
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=card_env(hsm, cards, build_dir))
    s.pick("Create", "centre")
    s.ask("Option: ", "1")
    s.ask("User ID: ", "custos")
    s.secret("Password: ", "Custos-Pass-1")
    s.secret("Confirm password: ", "Custos-Pass-1")
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "y")
    s.ask("created: ", "M of N")
    s.ask("Require Two Factor Authentication (y/[n]): ", "")
    for _ in range(6):
        s.ask("(y/[n]): ", "")
    s.con.expect("User 'custos' successfully created.")
    s.pause()
    s.pick("Smart-card...", "right")
    create_set(s, cards, "Create Partition Auth Seth", 2, 2)
    s.pause()
    s.ask("Option: ", "0")
    s.leave()


@pytest.mark.parametrize("sig", FIRST_SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_first_signal_at_the_m_of_n_state_change_ends_after_its_answer(hsm, cards, build_dir, sig):
    custos_with_a_set(hsm, cards, build_dir)
    s = login(hsm, build_dir, "custos", "Custos-Pass-1", env=card_env(hsm, cards, build_dir))
    my_auth(s, "Associate", ["Associate", "Check"])
    s.ask("Set Key Export (y/[n]): ", "y")
    for _ in range(3):
        s.ask("(y/[n]): ", "")
    # the state is sent once the last card is read and put away
    hold_next(hsm, REQ_SET_NSAUTH_STATE)
    present_cards(s, cards, 2)
    try:
        assert first_signal_while_held(hsm, s, sig) == 128 + sig
    finally:
        hsm.control({"cmd": "release", "name": "h"})
    shown = " ".join(s.con.transcript().split())
    # the screen's answer: the state the HSM now holds
    assert "State - Associated" in shown, shown
    assert user_state(hsm.sim, "custos")["nsauth"][0] == 3
