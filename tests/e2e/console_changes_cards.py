# SPDX-License-Identifier: Apache-2.0
"""The change walk's entries of the smart-card screens (HSM, Smart-card) and
of the M of N partition authorization (Users, My Auth M of N): the HSM's
steps of a card set (the master key split into shares, the source set's
key recovered and split again for a copy) and the partition's state change.

The console runs with the card stand-in (a reader and fresh cards from a
state file in the entry's folder, test_vkshell_smart_cards.py); a set the
screen reads is written before by a console run of its own. The master-key
steps change nothing on the HSM: their answer is the words said inside the
step, before a card is written; the cards that follow are written by
`after` when the console goes on, so that an answered step ends with the
whole set (the card steps have rows of their own in
test_vkshell_smart_cards.py)."""
import os

from test_console_lost_replies import PASSWORD, USER
from test_console_multistep import PAUSE

REQ_SPLIT_V2, REQ_RECOVER_V2, REQ_SET_NSAUTH_STATE = 89, 90, 536
SET_SIZE = 2


def _lost_said(error_line):
    """A master-key step whose answer is lost: the step changes nothing on
    the HSM and no card was asked for yet, so the error line with the lost
    connection's code is all there is to say (the session then ends)."""
    return {"answer lost": {"said": error_line}}


# the cards of each entry's run, by its folder
_CARDS = {}


def _cards(ctx):
    """The card stand-in in the entry's folder (fresh cards, enough for two
    sets), and the console's environment for it."""
    from nh_support import fake_usb_dir
    from vkshell_users_support import Cards
    build_dir = os.environ["VQ_BINARY_DIR"]
    cards = _CARDS[ctx] = Cards(ctx, 2 * SET_SIZE + 2)
    return cards, {"LD_LIBRARY_PATH": fake_usb_dir(build_dir), "FAKE_USB_STATE": cards.path,
                   "FAKE_USB_LOG": cards.log_path}


def _with_cards(hsm, ctx):
    return _cards(ctx)[1]


def _with_a_set(hsm, ctx, mofn_partition=False):
    """The first SET_SIZE cards hold a set written by a console run of its
    own (the set a copy or a state change reads)."""
    from test_vkshell_smart_cards import create_set
    from vkshell_users_support import login
    if mofn_partition:
        # the walk's user is then an M of N partition in its first state
        hsm.add_user(USER, PASSWORD, acl=0x7F0, mofn_partition=True)
    cards, env = _cards(ctx)
    s = login(hsm, os.environ["VQ_BINARY_DIR"], USER, PASSWORD, env=hsm.env(**env))
    s.pick("Smart-card...", "right")
    create_set(s, cards, "Create Partition Auth Seth", SET_SIZE, SET_SIZE)
    s.pause()
    s.ask("Option: ", "0")
    s.leave()
    cards.insert(0)
    return env


def _with_a_partition_set(hsm, ctx):
    return _with_a_set(hsm, ctx, mofn_partition=True)


def _card_pins(w, ctx, first):
    """The PIN of each card of a set, the card put in the reader first;
    the next custodian between two cards."""
    from vkshell_users_support import PIN
    for i in range(SET_SIZE):
        _CARDS[ctx].insert(first + i)
        w.secret("PIN: ", PIN)
        if i + 1 < SET_SIZE:
            w.ask("Option: ", "1")


def _set_size(w):
    w.ask("N [2-16]: ", str(SET_SIZE))
    w.ask(f"M [2-{SET_SIZE}]: ", str(SET_SIZE))
    w.ask(f"You will need {SET_SIZE} formatted cards. Continue? (y/[n]): ", "y")


def _write_set(first):
    """`after`: the set written card by card onto the cards from `first`."""
    def after(w, ctx):
        from vkshell_users_support import PIN
        for i in range(SET_SIZE):
            _CARDS[ctx].insert(first + i)
            w.secret("PIN: ", PIN)
            w.ask("Change label? (y/[n]): ", "")
            if i + 1 < SET_SIZE:
                w.ask("Option: ", "1")
    return after


def master_key_create(w, ctx):
    w.pick("Smart-card...", "right")
    w.pick("Create Server Master Key")
    _set_size(w)
    w.ask("Generate SVMK v1? (y/[n]): ", "")


def copy_set_read(w, ctx):
    """Copy Set up to the pause after the source set was read (the pause
    the key's recovery follows)."""
    w.pick("Smart-card...", "right")
    w.pick("Copy Set")
    _card_pins(w, ctx, 0)
    w.ask(PAUSE, "")


def copy_set(w, ctx):
    copy_set_read(w, ctx)
    _set_size(w)


def copy_set_after_recovery(w, ctx):
    _set_size(w)
    _write_set(SET_SIZE)(w, ctx)


def mofn_associate(w, ctx):
    w.pick("My Auth M of N", "centre")
    w.ask("Option: ", "1")   # Associate (the first state's first action)
    w.ask("Set Key Export (y/[n]): ", "y")
    for _ in range(3):
        w.ask("(y/[n]): ", "")
    _card_pins(w, ctx, 0)
    w.ask(PAUSE, "")


def _nsauth_state(hsm):
    return hsm.control({"cmd": "user_admin", "op": "state"})["users"][USER]["nsauth"][0]


ENTRIES = {
    # HSM, Smart-card, Create Server Master Key: the HSM splits a new key
    # into the set's shares; no card is written before its answer is said
    "card-master-key": dict(walk=master_key_create, setup=_with_cards, at="Generate SVMK v1? (y/[n]): ",
                            code=REQ_SPLIT_V2, after=_write_set(0),
                            success="SVMK generated; no card was written yet.",
                            lost="No card was written", acted="nothing",
                            endings=_lost_said("Error generating SVMK.")),
    # Copy Set: the source set's key recovered (after the pause that ends
    # the reading of the set) ...
    "card-copy-set-recover": dict(walk=copy_set_read, setup=_with_a_set, at=PAUSE, code=REQ_RECOVER_V2,
                                  after=copy_set_after_recovery,
                                  success="SVMK recovered from the source set; no card of the target set was "
                                          "written yet.",
                                  lost="No card was written", acted="nothing",
                                  endings=_lost_said("Error recovering SVMK.")),
    # ... and split again for the target set
    "card-copy-set-split": dict(walk=copy_set, setup=_with_a_set,
                                at=f"You will need {SET_SIZE} formatted cards. Continue? (y/[n]): ",
                                code=REQ_SPLIT_V2, after=_write_set(SET_SIZE),
                                success="SVMK shares of the target set generated; no card of the target set was "
                                        "written yet.",
                                lost="No card of the target set was written", acted="nothing",
                                endings=_lost_said("Error generating SVMK.")),
    # Users, My Auth M of N, Associate: the partition takes the set's
    # secret and the permissions asked for; the screen says the new state
    "mofn-associate": dict(walk=mofn_associate, setup=_with_a_partition_set, at=PAUSE, code=REQ_SET_NSAUTH_STATE,
                           success="State - Associated",
                           lost="The M of N access control may have been defined",
                           acted=lambda hsm: _nsauth_state(hsm) == 3),
}

SITES = {
    "card-master-key": ("apps/vkshell/screens/users/smart_cards.cpp | HSMSubSmartCardOptCreateSvmk | DGenerateSVMK",),
    "card-copy-set-recover": ("apps/vkshell/screens/users/smart_cards.cpp | HSMSubSmartCardOptCopySet | DRecoverSVMK",),
    "card-copy-set-split": ("apps/vkshell/screens/users/smart_cards.cpp | HSMSubSmartCardOptCopySet | DGenerateSVMK",),
    "mofn-associate": ("apps/vkshell/screens/users/smart_cards.cpp | SendState | DNSAuthSetState",),
}
