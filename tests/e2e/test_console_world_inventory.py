# SPDX-License-Identifier: Apache-2.0
"""The console's operations counted from the world's side: each screen of
the walks below is driven along its success path once, and what the
simulated HSM keeps (its "state" control command: objects, users, logs,
settings), what the smart cards hold and what the console's folders hold
are read before and after. The changes found must be the ones the screen's
row in console_multistep_inventory.py lists ("changes"); a screen with two
changes or more, or one change among several requests, is an operation of
several steps and its row says how a failed step ends ("on_failure"). The
rows' words are the success line the run must show.

One simulator serves every walk (its state is read, not reset, around
each); the card stand-in is made afresh for the walks that use cards. The
walks of console_world_walks.py share a console by group (one login, its
flags and firmware), each screen still measured on its own, from the main
menu back to it. The screens of several changes among them are then made
to fail at each request that makes a change (an error answer, the
connection dropped, the answer lost after the HSM acted): what exists
afterwards is what the console said, with the exit status it gave."""
import hashlib
import os
import re

import pytest

from conftest import _addresses
from console_driver import ConsoleError
from console_multistep_inventory import INVENTORY
from console_support import OPERATION_FAILED, ConsoleHsm, PROBE_CODE, PROBE_LEN, leave_menus
from hsm_sim.launcher import SimProcess
from nh_support import fake_usb_dir
from test_console_multistep import (OPERATOR, OPERATOR_PWD, Ended, Walk, create_user_totp, custodian,
                                    custodian_setup, desx_key, logs_retrieve, metadata_edit, metadata_setup, pkcs12,
                                    pkcs12_setup, pskc, pskc_setup, set_totp, user_without_factor, certificate)
from console_world_walks import GROUPED, GROUPS
from test_vkshell_smart_cards import read_set, write_set
from vkshell_users_support import PIN, Cards, add_user, login

# ---- what the world holds ------------------------------------------------------------------------


def folder_files(root):
    """{path under root: digest} of every file under root."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def card_contents(cards):
    """{card number: {'pin' or 'file <id>': the rest}} of the stand-in's
    cards (its saved form: a walk has the cards read once before)."""
    out, index = {}, -1
    for line in cards.text().splitlines():
        if line == "card" or line.startswith("newcard "):
            index += 1
            out[index] = {}
            continue
        words = line.split(" ")
        if index >= 0 and words[0] in ("pin", "file"):
            key = "pin" if words[0] == "pin" else f"file {words[1]}"
            out[index][key] = " ".join(words[1:])
    return out


def world(hsm, folders, cards=None):
    return {"hsm": hsm.control({"cmd": "state"})["state"],
            "disk": {name: folder_files(path) for name, path in folders.items()},
            "cards": card_contents(cards) if cards is not None else {}}


def leaves(value, prefix=""):
    """A nested value as {dotted path: leaf}."""
    if isinstance(value, dict) and value:
        out = {}
        for key, inner in value.items():
            out.update(leaves(inner, f"{prefix}.{key}" if prefix else str(key)))
        return out
    return {prefix: value}


def named(text):
    """A name that carries the time (an SPB object's) with the time left out."""
    return re.sub(r"_\d{14}$", "_<time>", text)


# Parts of the state that hold several settings, each set by a request of
# its own: a member of one of them is a setting (the payment daemon's
# header length, PIN length, KCV restriction, activation and key aliases).
SETTING_GROUPS = ("admin.eftd",)


def setting(path):
    """The setting a changed leaf belongs to."""
    words = path.split(".")
    depth = 3 if ".".join(words[:2]) in SETTING_GROUPS else 2
    return ".".join(words[:depth])


def changes(before, after):
    """What differs, as words: '<kind> <name> made|removed|changed'. A new
    user's second factor counts on its own (the HSM keeps the token or the
    certificate as a record of its own); a new object's attributes and
    metadata are the object's."""
    out = []
    for kind, entity in (("objects", "object"), ("users", "user")):
        old = {named(k): v for k, v in before["hsm"].get(kind, {}).items()}
        new = {named(k): v for k, v in after["hsm"].get(kind, {}).items()}
        for name in sorted(set(old) | set(new)):
            if name not in new:
                out.append(f"{entity} {name} removed")
            elif name not in old:
                out.append(f"{entity} {name} made")
                parts = new[name]
                if kind == "users" and (parts.get("oath") or parts.get("cert_sha256")):
                    out.append(f"user {name} second factor set")
            elif old[name] != new[name]:
                fields = sorted(k for k in set(old[name]) | set(new[name]) if old[name].get(k) != new[name].get(k))
                out.append(f"{entity} {name} changed: {', '.join(fields)}")
    rest_old = leaves({k: v for k, v in before["hsm"].items() if k not in ("objects", "users")})
    rest_new = leaves({k: v for k, v in after["hsm"].items() if k not in ("objects", "users")})
    # a setting is one thing, whatever the parts of its value
    settings = {setting(path) for path in set(rest_old) | set(rest_new) if rest_old.get(path) != rest_new.get(path)}
    out += [f"{path} changed" for path in sorted(settings)]
    for folder in sorted(after["disk"]):
        old, new = before["disk"].get(folder, {}), after["disk"][folder]
        for name in sorted(set(old) | set(new)):
            if name not in new:
                out.append(f"file {folder}/{name} removed")
            elif old.get(name) != new[name]:
                out.append(f"file {folder}/{name} {'written' if name in old else 'made'}")
    for card in sorted(set(before["cards"]) | set(after["cards"])):
        old, new = before["cards"].get(card, {}), after["cards"].get(card, {})
        fields = sorted(k for k in set(old) | set(new) if old.get(k) != new.get(k))
        if fields:
            out.append(f"card {card} written: {', '.join(fields)}")
    return out


# ---- the walks: each from the main menu to its last answer ---------------------------------------
def spb_pkcs12_setup(hsm, ctx):
    from console_objects_support import openssl
    folder = os.path.dirname(ctx)
    key, cert = os.path.join(folder, "spb.key"), os.path.join(folder, "spb.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "30",
            "-set_serial", "0x77", "-subj", "/OU=ISPB-11223344/OU=CSPB-2/CN=Participante")
    openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-out", os.path.join(folder, "spb.p12"),
            "-passout", "pass:p12pass")


def spb_pkcs12(s, ctx):
    s.go("Modules...", "SPB...", "Import PKCS#12")
    s.ask("File (local): ", os.path.join(os.path.dirname(ctx), "spb.p12"))
    s.secret("Private key password: ", "p12pass")
    s.ask("Exportable (y/[n]):", "n")
    s.ask("Define an Usage Profile (y/[n]):", "n")
    s.ask("Domain (optional, ENTER for none): ", "")
    s.ask("Activate certificate (y/[n]): ", "y")
    s.ask("User name(ENTER for current user): ", "")


def logs_clear(s, ctx):
    s.pick("Logs...", "right")
    s.pick("Clear")
    s.ask("Confirm clearing logs (y/[n]): ", "y")


def set_domain(s, ctx):
    s.pick("Replication...", "right")
    s.pick("Set Domain")
    s.ask("New replication domain (leave empty to clear):", "east-dc")
    s.ask("Set the replication domain (y/[n]):", "y")


def ip_filter_add(s, ctx):
    s.pick("IP Filter...", "right")
    s.pick("Add")
    s.ask("User Id (optional, ENTER for none): ", "")
    s.ask("Host IP: ", "10.20.30.40")


def safekeeping_new(s, ctx):
    s.go("Modules...", "Safe Keeping...", "New")
    s.ask("Secret Name (HSM): ", "s1")
    s.ask("Option: ", "4")
    s.ask("M of N any state (y/[n]):", "n")
    s.ask("OATH (y/[n]):", "n")
    s.ask("X.509 (y/[n]):", "n")


def secret_before(s, ctx, cards=None):
    """Secret s1, made before the world is read; the Safe Keeping menu is next."""
    safekeeping_new(s, ctx)
    s.con.expect("Secret created successfully.")
    s.ask("Press ENTER key to continue...", None)
    s.con.enter()


def safekeeping_remove(s, ctx):
    s.pick("Remove")
    s.ask("Secret Name (HSM): ", "s1")
    s.ask("Press ENTER key to continue...", None)
    s.con.enter()
    s.ask("Are you sure you want to remove this secret (y/[n]): ", "y")


def user_remove(s, ctx):
    s.pick("Remove", "centre")
    s.ask("User ID: ", "newbie")
    s.ask("Confirm removing permanently user 'newbie'. (y/[n]): ", "y")


def object_remove(s, ctx):
    s.choose(2)   # Objects: remove
    s.ask("Name (HSM): ", "gone")
    s.ask("Continue (y/[n]):", "y")


def object_remove_setup(hsm, ctx):
    from console_objects_support import put_key
    put_key(hsm, "gone", 7, 0, owner=OPERATOR)


def node_add(s, ctx):
    s.pick("Replication...", "right")
    s.pick("Nodes")
    s.pick("Add")
    s.ask("Node IP Address to Add: ", "10.0.0.1")


def ip_filter_enable(s, ctx):
    s.pick("IP Filter...", "right")
    s.pick("Status")
    s.ask("IP Filter is currently Disabled, do you want enable it (y/[n])?", "y")


def my_password(s, ctx):
    s.pick("My Password", "centre")
    s.secret("Old Password: ", OPERATOR_PWD)
    s.secret("New Password: ", "Fresh-Pass-01")
    s.secret("Confirm new password: ", "Fresh-Pass-01")


def spb_key(s, ctx):
    s.go("Modules...", "SPB...", "Generate Key")
    s.ask("ISPB: ", "12345678")
    s.ask("Domain (optional, ENTER for none): ", "")
    s.ask("Exportable (y/[n]):", "n")
    s.ask("Define an Usage Profile (y/[n]):", "n")


def rsa_key(s, ctx):
    s.choose(1, 18)   # Objects: generate, RSA
    s.ask("Key Name (HSM): ", "rk")
    s.ask("Option: ", "1")   # the smallest size
    s.ask("Exportable (y/[n]):", "n")
    s.ask("Define an Usage Profile (y/[n]):", "n")


def aes_key(s, ctx):
    s.choose(1, 4)   # Objects: generate, AES
    s.ask("Key Name (HSM): ", "ak")
    s.ask("Option: ", "1")
    s.ask("Exportable (y/[n]):", "n")
    s.ask("Define an Usage Profile (y/[n]):", "n")


class CardWalk:
    """The card walks answer through the smart-card tests' helpers, which
    wait for each prompt themselves."""

    def __init__(self, walk, cards):
        self.walk, self.cards, self.con = walk, cards, walk.con

    def ask(self, prompt, answer=""):
        self.walk.ask(prompt, answer)

    def secret(self, prompt, value):
        self.walk.secret(prompt, value)

    def pause(self):
        self.walk.ask("Press ENTER key to continue...", None)
        self.con.enter()


def card_set(s, cards, first, n):
    c = CardWalk(s, cards)
    s.ask("N [2-16]: ", str(n))
    s.ask(f"M [2-{n}]: ", "2")
    s.ask(f"You will need {n} formatted cards. Continue? (y/[n]): ", "y")
    return c


def cards_read(s, ctx, cards):
    """The smart-card menu, and card 0 read once (the stand-in then keeps
    every card in its saved form)."""
    s.pick("Smart-card...", "right")
    s.pick("Inspect")
    for _ in range(2):
        s.ask("Press ENTER key to continue...", None)
        s.con.enter()


def svmk(s, ctx, cards):
    s.pick("Create Server Master Key")
    c = card_set(s, cards, 0, 2)
    s.ask("Generate SVMK v1? (y/[n]): ", "")
    write_set(c, cards, 0, 2)


def svmk_before(s, ctx, cards):
    """A set on cards 0 and 1, written before the world is read."""
    s.pick("Smart-card...", "right")
    svmk(s, ctx, cards)
    s.con.expect("Cards generation operation completed successfully.")
    s.ask("Press ENTER key to continue...", None)
    s.con.enter()


def copy_set(s, ctx, cards):
    s.pick("Copy Set")
    s.first = False
    c = CardWalk(s, cards)
    s.con.expect("Reading the source set")
    read_set(c, cards, 0, 2)
    card_set(s, cards, 2, 2)
    write_set(c, cards, 2, 2)


def copy_card(s, ctx, cards):
    s.pick("Copy Card")
    cards.insert(0)
    s.con.expect("Reading the source card")
    s.secret("PIN: ", PIN)
    s.ask("Target copy information is about to be written. Continue? (y/[n]): ", "y")
    cards.insert(4)
    s.secret("PIN: ", PIN)


def remove_setup(hsm, ctx):
    add_user(hsm.sim, "newbie", "Token-Pass-01", 0)


# name: (the walk, a setup of the HSM and files, the inventory row it counts,
# whether cards take part, a part of the walk made before the world is read)
WALKS = {
    "create-user-totp": (create_user_totp, None, ("users/users.cpp", "UsrsOptCreate"), False, None),
    "set-totp": (set_totp, user_without_factor, ("users/users.cpp", "UsrsOptAttributes"), False, None),
    "user-remove": (user_remove, remove_setup, ("users/users.cpp", "UsrsOptRemove"), False, None),
    "logs-retrieve": (logs_retrieve, None, ("admin/hsm_admin.cpp", "HSMSubLogsOptRetrieveLogs"), False, None),
    "logs-clear": (logs_clear, None, ("admin/hsm_admin.cpp", "HSMSubLogsOptClearLogs"), False, None),
    "set-domain": (set_domain, None, ("admin/replication.cpp", "HSMSubReplicationOptSetDomain"), False, None),
    "ip-filter-add": (ip_filter_add, None, ("admin/replication.cpp", "IpFilterEntry"), False, None),
    "pskc": (pskc, pskc_setup, ("keys/clear_transfer.cpp", "ObjSubImportSubOtherOptPSKC"), False, None),
    "pkcs12": (pkcs12, pkcs12_setup, ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportPKCS12"), False,
               None),
    "certificate": (certificate, pkcs12_setup, ("keys/clear_transfer.cpp", "ObjSubImportSubOtherOptImportCertificate"),
                    False, None),
    "metadata": (metadata_edit, metadata_setup, ("keys/object_info.cpp", "ObjOptAttributes"), False, None),
    "desx-key": (desx_key, None, ("keys/key_create.cpp", "ObjSubCreateOptDESXKey"), False, None),
    "rsa-key": (rsa_key, None, ("keys/key_create.cpp", "ObjSubCreateOptRSAKey"), False, None),
    "aes-key": (aes_key, None, ("keys/key_create.cpp", "ObjSubCreateOptAESKey"), False, None),
    "custodian": (custodian, custodian_setup, ("modules/components.cpp", "ImportKeyPartAsCustodian"), False, None),
    "spb-pkcs12": (spb_pkcs12, spb_pkcs12_setup, ("modules/spb.cpp", "HSMSubSPBOptImportPKCS12"), False, None),
    "safekeeping-new": (safekeeping_new, None, ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptNew"), False, None),
    "safekeeping-remove": (safekeeping_remove, None, ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptRemove"), False,
                           secret_before),
    "object-remove": (object_remove, object_remove_setup, ("keys/object_info.cpp", "ObjOptRemove"), False, None),
    "node-add": (node_add, None, ("admin/replication.cpp", "HSMSubReplicationSubNodesOptAdd"), False, None),
    "ip-filter-enable": (ip_filter_enable, None, ("admin/replication.cpp", "HSMSubIPFilterOptStatus"), False, None),
    "my-password": (my_password, None, ("users/users.cpp", "UsrsOptMyPassword"), False, None),
    "spb-key": (spb_key, None, ("modules/spb.cpp", "HSMSubSPBOptGenKey"), False, None),
    "svmk": (svmk, None, ("users/smart_cards.cpp", "HSMSubSmartCardOptCreateSvmk"), True, cards_read),
    "copy-set": (copy_set, None, ("users/smart_cards.cpp", "HSMSubSmartCardOptCopySet"), True, svmk_before),
    "copy-card": (copy_card, None, ("users/smart_cards.cpp", "HSMSubSmartCardOptCopyCard"), True, svmk_before),
}


@pytest.fixture(scope="module")
def world_hsm(hsm_sim_pki, tmp_path_factory):
    """One simulator for every walk of this file."""
    folder = tmp_path_factory.mktemp("world")
    home = folder / "home"
    home.mkdir(mode=0o700)
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, log_path=str(folder / "hsm_sim.log")) as process:
        yield ConsoleHsm(process, hsm_sim_pki, str(home))


def fresh(hsm):
    hsm.control({"cmd": "auth", "op": "reset"})
    hsm.control({"cmd": "user_admin", "op": "reset"})
    hsm.control({"cmd": "keys", "op": "clear"})
    hsm.control({"cmd": "skeep", "op": "clear"})
    hsm.control({"cmd": "admin", "op": "reset"})
    hsm.control({"cmd": "hsmlog", "op": "reset"})
    hsm.control({"cmd": "clear"})
    add_user(hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)


def asks(hsm, since):
    """The requests after the first `since`, the menus' keep-alive probes
    left out."""
    return [r["code"] for r in hsm.requests()[since:] if not (r["code"] == PROBE_CODE and r["len"] == PROBE_LEN)]


MEASURED = {}


def measure(hsm, build_dir, tmp_path, name):
    walk, setup, key, with_cards, before_part = WALKS[name]
    fresh(hsm)
    ctx = tmp_path / "out"
    ctx.mkdir()
    if setup:
        setup(hsm, str(ctx))
    cards = Cards(str(tmp_path), 6) if with_cards else None
    env = hsm.env(LD_LIBRARY_PATH=fake_usb_dir(build_dir), FAKE_USB_STATE=cards.path,
                  FAKE_USB_LOG=cards.log_path) if cards else None
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=env)
    s.con.expect("Option: ")
    w = Walk(s.con)
    if before_part:
        before_part(w, str(ctx), cards)
    folders = {"home": hsm.home, "out": str(ctx)}
    before = world(hsm, folders, cards)
    since = len(hsm.requests())
    mark = len(s.con.transcript())
    if with_cards:
        walk(w, str(ctx), cards)
    else:
        walk(w, str(ctx))
    success = INVENTORY[key]["words"]
    if success not in s.con.transcript()[mark:]:
        s.con.expect(success)
    sent = asks(hsm, since)
    try:
        status = leave_menus(s.con)
    except ConsoleError:
        status = s.con.wait_exit()
    shown = s.con.transcript()[mark:]
    found = changes(before, world(hsm, folders, cards))
    MEASURED[name] = dict(screen=key, changes=found, asks=len(sent), words=success)
    return found, sent, status, shown


@pytest.mark.parametrize("name", list(WALKS))
def test_a_screens_changes_are_its_rows(world_hsm, build_dir, tmp_path, name):
    found, sent, status, shown = measure(world_hsm, build_dir, tmp_path, name)
    check_row(WALKS[name][2], name, found, sent, status, shown)


def check_row(key, name, found, sent, status, shown):
    row = INVENTORY[key]
    assert status == 0, shown
    assert "Error" not in shown, shown
    # The row lists what the world records, no more and no less.
    assert found == row.get("changes"), f"{name} {key}: measured {found}, the row says {row.get('changes')}"
    # Two changes, or a change among several requests: an operation of
    # several steps, whose row says how a failed step ends.
    several = len(found) >= 2 or (found and len(sent) >= 2)
    if several:
        assert row["on_failure"] in ("undo", "told", "one", "none"), key
        assert row.get("steps"), key
    if len(found) >= 2:
        assert row["on_failure"] in ("undo", "told", "one"), f"{key} makes {found}: a failed step must be said"


# ---- walks that share a console ---------------------------------------------------------------
def to_main_menu(con):
    """After a screen: its pause (and any screen of choices around it left
    with 0), then 0 at every menu up to the main menu."""
    while True:
        shown = con.expect("Option: |" + re.escape(PAUSE), regex=True)
        if shown.endswith(PAUSE):
            con.enter()
        elif re.search(r"^Main Menu$", shown, re.M):
            return
        else:
            con.answer("0")


def measure_group(hsm, build_dir, folder, group):
    """Every walk of a group in one console, each measured on its own:
    {name: (changes found, requests sent, exit status, words shown)}."""
    user, password, acl, flags, firmware = GROUPS[group]
    fresh(hsm)
    if firmware:
        hsm.set_firmware(firmware)
    if user != OPERATOR:
        add_user(hsm.sim, user, password, acl)
    ctx = folder / "out"
    ctx.mkdir(parents=True)
    folders = {"home": hsm.home, "out": str(ctx)}
    s = login(hsm, build_dir, user, password, *flags)
    s.con.expect("Option: ")
    w = Walk(s.con)
    out = {}
    for name, (in_group, walk, setup, key) in GROUPED.items():
        if in_group != group:
            continue
        if setup:
            setup(hsm, str(ctx))
        before = world(hsm, folders)
        since = len(hsm.requests())
        mark = len(s.con.transcript())
        w.first = True
        walk(w, str(ctx))
        success = INVENTORY[key]["words"]
        if success not in s.con.transcript()[mark:]:
            s.con.expect(success)
        to_main_menu(s.con)
        found = changes(before, world(hsm, folders))
        out[name] = [found, asks(hsm, since), None, s.con.transcript()[mark:]]
        MEASURED[name] = dict(screen=key, changes=found, asks=len(out[name][1]), words=success)
    s.con.answer("0")
    status = s.con.wait_exit()
    for measured in out.values():
        measured[2] = status
    return out


GROUP_RESULTS = {}


@pytest.mark.parametrize("name", list(GROUPED))
def test_a_grouped_screens_changes_are_its_rows(world_hsm, build_dir, tmp_path_factory, name):
    group, _, _, key = GROUPED[name]
    if group not in GROUP_RESULTS:
        GROUP_RESULTS[group] = None
        GROUP_RESULTS[group] = measure_group(world_hsm, build_dir, tmp_path_factory.mktemp(group), group)
    assert GROUP_RESULTS[group] is not None, f"the walks of {group} did not run"
    found, sent, status, shown = GROUP_RESULTS[group][name]
    check_row(key, name, found, sent, status, shown)


def test_every_row_with_changes_is_walked():
    """A row that lists changes is one this file measures."""
    walked = {key for _, _, key, _, _ in WALKS.values()} | {key for _, _, _, key in GROUPED.values()}
    listed = {key for key, row in INVENTORY.items() if "changes" in row}
    assert listed == walked, (listed - walked, walked - listed)


# ---- the faults found by counting from the world's side ------------------------------------------
PAUSE = "Press ENTER key to continue..."
SESSION_ENDED = 255
REFUSED = {"kind": "error", "code": 5004, "read_payload": True}


def run_walk(hsm, build_dir, walk, ctx, actions, env=None, signal_at=None):
    """One walk from the main menu with the simulator's actions queued;
    (words shown, exit status)."""
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=env)
    s.con.expect("Option: ")
    mark = len(s.con.transcript())
    hsm.control({"cmd": "script", "actions": actions})
    try:
        walk(Walk(s.con), ctx)
        if signal_at:
            signal_at(s.con)
        s.con.expect(PAUSE)
        status = leave_menus(s.con)
    except (ConsoleError, Ended):
        status = leave_menus(s.con) if s.con.child.isalive() else s.con.wait_exit()
    return s.con.transcript()[mark:], status


def own_objects(hsm):
    return sorted(named(name.split("/", 1)[1]) for name in hsm.control({"cmd": "state"})["state"]["objects"]
                  if name.startswith(OPERATOR + "/"))


SPB_KEY, SPB_CERT, REMOVE_OBJ, PUBLIC_EXPORT = 19, 40005, 3, 9
SPB_KEY_NAME = "k_11223344__<time>"
SPB_WHOLE = ["11223344", "5227F42312B34A6D50DF58E7C4ED1277", "c_11223344__<time>", SPB_KEY_NAME]
# the HSM's answers (the key's, the certificate's, the key's removal) ->
# (words, exit status, the operator's objects afterwards)
SPB_LOST = ("The private key may have been imported, and the certificate too if the HSM was asked for it: the "
            "connection ended")
SPB_ROWS = {
    "certificate-refused": ([dict(REFUSED, for_code=SPB_CERT)], "Nothing of the file is on the HSM.",
                            OPERATION_FAILED, []),
    # both refusals said in the screen's words, not the library's table text
    "removal-refused": ([dict(REFUSED, for_code=SPB_CERT), dict(REFUSED, for_code=REMOVE_OBJ)],
                        "Error importing file: the HSM refused the certificate, and the private key the import had "
                        "made could not be taken back. (1009)", OPERATION_FAILED, [SPB_KEY_NAME]),
    # the removal refused with a code after which the HSM ends the session
    "removal-refused-session-ended": ([dict(REFUSED, for_code=SPB_CERT),
                                       {"kind": "error", "code": 5002, "read_payload": True, "for_code": REMOVE_OBJ}],
                                      "The private key the import made may still be on the HSM", SESSION_ENDED,
                                      [SPB_KEY_NAME]),
    # the key's public half, read before its removal, refused as an object
    # the HSM cannot open: the key is not said to be gone
    "check-refused": ([dict(REFUSED, for_code=SPB_CERT), dict(REFUSED, for_code=PUBLIC_EXPORT)],
                      "The private key the import made may still be on the HSM", OPERATION_FAILED, [SPB_KEY_NAME]),
    # the certificate was refused: it is never said to be imported
    "removal-lost": ([dict(REFUSED, for_code=SPB_CERT), {"kind": "close", "for_code": REMOVE_OBJ}], SPB_LOST,
                     SESSION_ENDED, [SPB_KEY_NAME]),
    "removal-acted": ([dict(REFUSED, for_code=SPB_CERT), {"kind": "acted", "for_code": REMOVE_OBJ}], SPB_LOST,
                      SESSION_ENDED, []),
    # the certificate was never asked for
    "key-lost": ([{"kind": "acted", "for_code": SPB_KEY}], SPB_LOST, SESSION_ENDED, [SPB_KEY_NAME]),
    "certificate-lost": ([{"kind": "acted", "for_code": SPB_CERT}], SPB_LOST, SESSION_ENDED, SPB_WHOLE),
}
# Words no row may show: the certificate named as maybe imported whatever
# step the connection ended at, and the library's text for 1009, which is
# not in the screen's language.
SPB_NEVER = ("The certificate and its key may have been imported", "Falha")
# Said only where the key was read back and removed.
SPB_NOTHING_LEFT = "Nothing of the file is on the HSM."


@pytest.mark.parametrize("row", list(SPB_ROWS))
def test_spb_pkcs12_refused_certificate_leaves_nothing(world_hsm, build_dir, tmp_path, row):
    hsm = world_hsm
    actions, said, status_wanted, left = SPB_ROWS[row]
    fresh(hsm)
    ctx = tmp_path / "out"
    ctx.mkdir()
    spb_pkcs12_setup(hsm, str(ctx))
    shown, status = run_walk(hsm, build_dir, spb_pkcs12, str(ctx), actions)
    assert said in shown, shown
    assert "File loaded successfully." not in shown, shown
    assert not [w for w in SPB_NEVER if w in shown], shown
    assert (SPB_NOTHING_LEFT in shown) == (said == SPB_NOTHING_LEFT), shown
    assert status == status_wanted, shown
    assert own_objects(hsm) == left, shown


@pytest.mark.parametrize("held", [SPB_KEY, SPB_CERT])
def test_spb_pkcs12_holds_ending_signals_until_the_hsm_answered(world_hsm, build_dir, tmp_path, held):
    import signal
    from console_support import signal_at_held_step
    hsm = world_hsm
    fresh(hsm)
    ctx = tmp_path / "out"
    ctx.mkdir()
    spb_pkcs12_setup(hsm, str(ctx))
    shown, status = run_walk(hsm, build_dir, spb_pkcs12, str(ctx), [{"kind": "pass", "hold": "h", "for_code": held}],
                             signal_at=lambda con: signal_at_held_step(con, hsm.sim, signal.SIGTERM))
    # the import ends whole and says so, then the signal takes its course
    assert "File loaded successfully." in shown, shown
    assert status == 128 + signal.SIGTERM, shown
    assert own_objects(hsm) == SPB_WHOLE


# The log-size read's connection lost, or refused with a code after which
# the HSM ends the session itself (the connection is gone all the same).
LOG_SIZE_LOST = {"close": {"kind": "close"}, "access denied": {"kind": "error", "code": 5002},
                 "not implemented": {"kind": "error", "code": 5019},
                 "not approved": {"kind": "error", "code": 5123}}


@pytest.mark.parametrize("lost", sorted(LOG_SIZE_LOST))
def test_logs_clear_on_a_lost_connection_asks_nothing(world_hsm, build_dir, tmp_path, lost):
    hsm = world_hsm
    fresh(hsm)
    log_before = hsm.control({"cmd": "state"})["state"]["log"]
    since = len(hsm.requests())
    shown, status = run_walk(hsm, build_dir, lambda s, ctx: (s.pick("Logs...", "right"), s.pick("Clear")), None,
                             [dict(LOG_SIZE_LOST[lost], for_code=501)])
    assert "Confirm clearing logs" not in shown and "may have been cleared" not in shown, shown
    assert status == SESSION_ENDED, shown
    assert 505 not in [r["code"] for r in hsm.requests()[since:]]
    assert hsm.control({"cmd": "state"})["state"]["log"] == log_before


def clear_domain(s, ctx):
    s.pick("Replication...", "right")
    s.pick("Set Domain")
    s.ask("New replication domain (leave empty to clear):", "")
    s.ask("Clear the replication domain (y/[n]):", "y")


SET_DOMAIN = 547
# The domain's change whose reply is lost after the HSM made it: the words
# name the change asked for.
DOMAIN_LOST = {"set": (set_domain, "The replication domain 'east-dc' may have been set"),
               "clear": (clear_domain, "The replication domain may have been cleared")}


def trust_relations(s, ctx):
    s.pick("Trust Relations", "centre")
    s.ask("User ID (Enter to list all): ", OPERATOR)


TRUSTS = 36
# A screen that goes on after a refusal and ends with 0 (the trust listing
# shows both directions): a refusal after which the HSM ends the session
# ends the console (255) all the same, never the menus over a dead session.
LISTING_ENDED = {"access denied": 5002, "not implemented": 5019, "not approved": 5123}


@pytest.mark.parametrize("refusal", sorted(LISTING_ENDED))
def test_a_listing_refused_with_a_session_ending_code_ends_the_console(world_hsm, build_dir, tmp_path, refusal):
    hsm = world_hsm
    fresh(hsm)
    shown, status = run_walk(hsm, build_dir, trust_relations, None,
                             [{"kind": "error", "code": LISTING_ENDED[refusal], "for_code": TRUSTS}])
    assert "Error listing users. " in shown and f"({LISTING_ENDED[refusal]})" in shown, shown
    assert "Error session expired." in shown, shown
    assert "Press ENTER key to continue..." not in shown, shown
    assert status == SESSION_ENDED, shown


@pytest.mark.parametrize("change", sorted(DOMAIN_LOST))
def test_domain_change_whose_reply_is_lost_names_the_change(world_hsm, build_dir, tmp_path, change):
    hsm = world_hsm
    fresh(hsm)
    walk, said = DOMAIN_LOST[change]
    shown, status = run_walk(hsm, build_dir, walk, None, [{"kind": "acted", "for_code": SET_DOMAIN}])
    assert said in shown, shown
    assert "'' may have been" not in shown, shown
    assert status == SESSION_ENDED, shown


def test_set_domain_whose_read_fails_says_it_once(world_hsm, build_dir, tmp_path):
    hsm = world_hsm
    fresh(hsm)
    shown, status = run_walk(hsm, build_dir, set_domain, None, [dict(REFUSED, for_code=503, read_payload=False)])
    assert shown.count("Error recovering HSM info.") == 1, shown
    assert "New replication domain" not in shown, shown
    assert status == OPERATION_FAILED, shown


OATH_TOKEN, CHECK_LOGIN, REMOVE_USER = 70003, 17, 22
# the second factor refused, then: (what the HSM does next) -> (words said,
# words not said, exit status, whether newbie is left)
USER_ROWS = {
    # the removal's connection lost: the session is gone, the console ends
    "removal-lost": ({"kind": "close", "for_code": REMOVE_USER},
                     "may still exist with a password only and no second factor", None, SESSION_ENDED, True),
    # the removal refused with a code after which the HSM ends the session
    "removal-refused-session-ended": ({"kind": "error", "code": 5002, "read_payload": True, "for_code": REMOVE_USER},
                                      "now exists with a password only and no second factor", None, SESSION_ENDED,
                                      True),
    # the check login refused: nothing says another changed the user
    "check-login-refused": ({"kind": "error", "code": 5002, "read_payload": True, "for_code": CHECK_LOGIN},
                            "a login with the password given was refused", "changed by someone else meanwhile and",
                            OPERATION_FAILED, True),
}


@pytest.mark.parametrize("row", list(USER_ROWS))
def test_user_whose_factor_is_refused_says_what_is_known(world_hsm, build_dir, tmp_path, row):
    hsm = world_hsm
    then, said, unsaid, status_wanted, left = USER_ROWS[row]
    fresh(hsm)
    shown, status = run_walk(hsm, build_dir, create_user_totp, None,
                             [dict(REFUSED, for_code=OATH_TOKEN), then])
    assert said in shown, shown
    assert unsaid is None or unsaid not in shown, shown
    assert "successfully created" not in shown, shown
    assert status == status_wanted, shown
    assert ("newbie" in hsm.control({"cmd": "state"})["state"]["users"]) == left


@pytest.mark.parametrize("entry", ["Create Server Master Key", "Copy Set"])
def test_a_signal_at_the_last_label_question_says_what_the_cards_hold(world_hsm, build_dir, tmp_path, entry):
    import signal
    hsm = world_hsm
    fresh(hsm)
    cards = Cards(str(tmp_path), 6)
    env = hsm.env(LD_LIBRARY_PATH=fake_usb_dir(build_dir), FAKE_USB_STATE=cards.path, FAKE_USB_LOG=cards.log_path)
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=env)
    s.con.expect("Option: ")
    w = Walk(s.con)
    first = 0
    if entry == "Copy Set":
        svmk_before(w, None, cards)
        w.pick("Copy Set")
        c = CardWalk(w, cards)
        s.con.expect("Reading the source set")
        read_set(c, cards, 0, 2)
        card_set(w, cards, 2, 2)
        first = 2
    else:
        w.pick("Smart-card...", "right")
        w.pick(entry)
        card_set(w, cards, 0, 2)
        w.ask("Generate SVMK v1? (y/[n]): ", "")
    for i in range(2):
        cards.insert(first + i)
        s.con.expect(f"Now writing card {i + 1}/2...")
        w.secret("PIN: ", PIN)
        w.ask("Change label? (y/[n]): ", None)
        if i == 0:
            s.con.answer("")
            w.ask("Option: ", "1")
    os.kill(s.con.child.pid, signal.SIGTERM)
    status = s.con.wait_exit()
    shown = s.con.transcript()
    assert "Every card of the set holds its share; the last card's label may not have been changed." in shown, \
        shown[-600:]
    assert status == 128 + signal.SIGTERM

