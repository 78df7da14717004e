# SPDX-License-Identifier: Apache-2.0
"""What the text console says, and how it ends, for each ending of an
operation that changes the HSM, a card or a file, and the entries of
test_console_change_walk.py that draw from it.

ENDINGS holds the rule every changing request keeps (the held-step words,
scripts/check-held-steps): the words and the exit status for each ending,
whatever the operation. ENTRIES are operations the walk drives through the
pseudo-terminal against the simulated HSM: the screen's walk (from
test_console_lost_replies.py), the request that changes, the words said on
success, the words of a lost answer (which the words of an ending before
the answer begin with), and a reading of the HSM's state that tells whether
the change was made.

An entry is a dict: walk(w, ctx) answers the screen's questions; at the
answer to the prompt ending with `at` (its `nth` showing, 1 by default) the
ending is armed on the next request of `code`, after the simulator actions
of `before` (for_code each) are queued; `setup(hsm, ctx)` prepares the HSM
(and may answer more environment for the console, a dict);
`after(w, ctx)` answers what the screen asks once the ending's step is over
and the console goes on (answered, refused, lost, quit);
`success` and `lost` are the words said; `acted(hsm)` tells whether the HSM
holds the change ("nothing" for a request that changes nothing, None for
My Password's own check); `not_drawn` names endings the screen cannot
have; `quit_status`, `quit_said` and `endings` ({ending: {"said",
"status", "acted"}}, "said" being words or "success", "lost", "ended")
give an entry's own ending where it differs from ENDINGS."""
import signal

OPERATION_FAILED, SESSION_ENDED, CANCELLED = 100, 255, 1
ENDED_BEFORE_THE_ANSWER = "the console was ended before the HSM answered"
HELD_NOTICE = "The console ends once the HSM has answered the step under way"

# ending: (the simulator's action on the changing request, what is said,
# the exit status, whether the HSM holds the change afterwards)
ENDINGS = {
    # the HSM answers: the success line; the operator then leaves with 0
    "answered": ({"kind": "pass"}, "success", 0, True),
    # the HSM refuses: the error line with its code; nothing made (the
    # request's payload is read first, as the HSM reads it, so the next
    # request of the session is read in step)
    "refused": ({"kind": "error", "code": 5009, "read_payload": True}, "(5009)", OPERATION_FAILED, False),
    # the answer lost after the HSM acted: "... may have been ...", the
    # session gone (255)
    "answer lost": ({"kind": "acted"}, "lost", SESSION_ENDED, True),
    # Ctrl-C, SIGTERM or a hang-up sent while the HSM answers: the answer is waited for and
    # said, then the console ends as the signal ends it
    "Ctrl-C": ({"kind": "pass", "hold": "h"}, "success", 128 + signal.SIGINT, True),
    "SIGTERM": ({"kind": "pass", "hold": "h"}, "success", 128 + signal.SIGTERM, True),
    "SIGHUP": ({"kind": "pass", "hold": "h"}, "success", 128 + signal.SIGHUP, True),
    # a second signal, or the terminal closed, while the HSM holds its
    # answer (it has acted): at once, with the words of the step under way
    "SIGTERM twice": ({"kind": "pass", "hold_answer": "h"}, "ended", 128 + signal.SIGTERM, True),
    "Ctrl-C twice": ({"kind": "pass", "hold_answer": "h"}, "ended", 128 + signal.SIGINT, True),
    "closed terminal": ({"kind": "pass", "hold_answer": "h"}, "ended", 128 + signal.SIGHUP, True),
    # the operator quits at the last question (the end of input, Ctrl-D):
    # nothing is sent, the console ends with 1
    "quit": (None, "Operation cancelled!", CANCELLED, False),
}

# The entries the walk draws from: the screens' walks of
# test_console_lost_replies.py (the changing request follows the answer to
# "at"), with the screen's success line, and Users, My Password.
def _entries():
    from test_console_lost_replies import TABLE
    success = {
        "key-restore": "Backup restored successfully.",
        "object-remove": "ek successfully removed.",
        "object-block": "Object 'ek' successfully blocked.",
        "user-remove": "User 'leaver' successfully removed.",
        "clear-key-import": "Key imported successfully.",
        "logs-clear": "Logs successfully cleared.",
        "ip-filter-add": "successfully added.",
        "ip-filter-remove": "successfully removed.",
        "ip-filter-enable": "IP Filter is now enabled.",
        "drbg-health-test": "DRBG Health-Test executed successfully.",
        "zeroization-report": "The zeroization of temporary SSPs has been successfully completed.",
    }
    out = {name: dict(row, success=success[name], lost=row["words"]) for name, row in TABLE.items()}
    # The end of input at the IP Filter's only question is its "n": the
    # screen says the filter stays as it was.
    out["ip-filter-enable"]["quit_said"] = "IP Filter remains disabled."
    # The key material is a secret prompt: Ctrl-D there is the operator's
    # cancel of the screen, and the menus go on (as at My Password).
    out["clear-key-import"]["quit_status"] = 0
    out["key-generate"] = dict(walk=key_generate, at="Define an Usage Profile (y/[n]):", code=2,
                               success="Key generated successfully.", lost="Key 'dk' may have been generated",
                               acted=lambda hsm: "dk" in _objects(hsm))
    out["replication-refresh"] = dict(walk=replication_refresh, at="Update Replication Service (y/[n]):", code=517,
                                      success="Replication service updated successfully.",
                                      lost="The replication service may have been updated",
                                      acted=lambda hsm: hsm.control({"cmd": "admin", "op": "get"})["pulses"] == 1)
    out["my-password"] = dict(walk=my_password, at="Confirm new password: ", code=18,
                              success="Password changed successfully.", lost="Your password may have been changed",
                              # told by a login with the new password (the walk's own check)
                              acted=None,
                              # Ctrl-D at a secret prompt is the operator's cancel there: the
                              # screen ends and the menus go on, so the session ends with 0
                              quit_status=0)
    # HSM, Tools: the generator's health test and the zeroization's report
    # are sent at the menu's choice, which no question follows (the end of
    # input there is the menus', not an operation's)
    out["drbg-health-test"] = dict(walk=tools_entry("DRBG Health-Test"), at="Option: ", code=543,
                                   success="DRBG Health-Test executed successfully.",
                                   lost="The DRBG health test may have run",
                                   acted=lambda hsm: _admin(hsm)["drbg_tests"] == 1, not_drawn=("quit",))
    out["zeroization-report"] = dict(walk=tools_entry("Temporary SSP Zeroization Status"), at="Option: ", code=542,
                                     success="The zeroization of temporary SSPs has been successfully completed.",
                                     lost="The zeroization of temporary SSPs may have been recorded as completed",
                                     acted=lambda hsm: _admin(hsm)["zeroized"] == 1, not_drawn=("quit",))
    # A helper's request said by its screen: the screen owns the step, so a
    # first signal ends the console after the answer is said.
    out["password-policy"] = dict(walk=password_policy, at="Number of days for expiration (0 for disabled): ",
                                  code=513, success="Policy changed successfully.",
                                  lost="The password policy may have been set",
                                  acted=lambda hsm: _admin(hsm)["policy"][3] == 9)
    out["user-permissions"] = dict(walk=user_permissions, setup=_with_leaver, at="Firmware Update", code=23,
                                   success="System permissions of user 'leaver' successfully changed.",
                                   lost="The permissions of user 'leaver' may have been changed",
                                   acted=lambda hsm: _acl(hsm, "leaver") != LEAVER_ACL)
    out["user-type"] = dict(walk=user_type, setup=_with_leaver, at="Continue (y/[n]): ", code=23,
                            success="User 'leaver' changed type to 'Operator' successfully.",
                            lost="The permissions of user 'leaver' may have been changed",
                            acted=lambda hsm: _acl(hsm, "leaver") & 0x80 != 0)
    # A probe changes nothing on the HSM: the answer said is all there is
    out["replication-node-test"] = dict(walk=replication_node_test, setup=_with_node,
                                        at="Node to test [choose number]: ", code=518,
                                        success="Connection to Replication Node IP 10.9.8.7 successfully tested.",
                                        lost="A replication probe was under way", acted="nothing")
    # Replication, Set Domain: the domain the HSM keeps, read by every node
    out["replication-set-domain"] = dict(walk=replication_set_domain, at="Set the replication domain (y/[n]):",
                                         code=547, success="Replication domain set successfully.",
                                         lost="The replication domain 'east-dc' may have been set",
                                         acted=lambda hsm: _admin(hsm)["domain"] == "east-dc")
    # Users, Attributes, Block: the user's logins refused from then on
    out["user-block"] = dict(walk=user_block, setup=_with_leaver, at="Confirm blocking user 'leaver' (y/[n]): ",
                             code=507, success="User 'leaver' successfully blocked.",
                             lost="User 'leaver' may have been blocked",
                             acted=lambda hsm: _user(hsm, "leaver")["blocked"] is True)
    return out


LEAVER_ACL = 0x40


def _with_leaver(hsm, ctx):
    hsm.add_user("leaver", "Leaver-Pass-1", acl=LEAVER_ACL)


def _with_node(hsm, ctx):
    hsm.control({"cmd": "admin", "op": "set_nodes", "nodes": ["10.9.8.7"]})


def _user(hsm, name):
    return hsm.control({"cmd": "user_admin", "op": "state"})["users"][name]


def _acl(hsm, name):
    return _user(hsm, name)["acl"]


def _users_entry(w, text):
    """Users' entry of that text (the keys' column has entries of the same
    names: the users' one is the second)."""
    import re
    if not w.first:
        w._wait("Option: ")
    w.first = False
    found = re.findall(r"(\d+) - " + re.escape(text) + r"\b", w.con.text())
    w.con.answer(found[1] if len(found) > 1 else found[0])


def password_policy(w, ctx):
    w.go("Password Policy")
    w.ask("Do you want to edit it (y/[n]): ", "y")
    w.ask("Minimal length (8-16): ", "9")
    w.ask("Number of special characters: ", "0")
    w.ask("Number of uppercase characters: ", "0")
    w.ask("Number of lowercase characters: ", "0")
    w.ask("Number of invalid logins before block (0 for disabled): ", "5")
    w.ask("Number of days for expiration (0 for disabled): ", "0")


def user_permissions(w, ctx):
    _users_entry(w, "Attributes")
    w.ask("User ID: ", "leaver")
    w.ask("Option: ", "1")
    for question in ("Create/Remove Users", "List Users", "Remote Info", "Backup/Restore", "Firmware Update"):
        w.ask(question, "y")


def user_type(w, ctx):
    _users_entry(w, "Attributes")
    w.ask("User ID: ", "leaver")
    w.ask("Option: ", "2")
    w.ask("Continue (y/[n]): ", "y")


def replication_set_domain(w, ctx):
    w.go("Replication...", "Set Domain")
    w.ask("New replication domain (leave empty to clear):", "east-dc")
    w.ask("Set the replication domain (y/[n]):", "y")


def user_block(w, ctx):
    _users_entry(w, "Attributes")
    w.ask("User ID: ", "leaver")
    w.ask("Option: ", "3")
    w.ask("Confirm blocking user 'leaver' (y/[n]): ", "y")


def replication_node_test(w, ctx):
    w.go("Replication...", "Nodes", "Test")
    w.ask("Node to test [choose number]: ", "1")


NEW_PASSWORD = "Fresh-Pass-07"


def key_generate(w, ctx):
    w.choose(1, 3)   # Objects: generate, DESX
    w.ask("Key Name (HSM): ", "dk")
    w.ask("Exportable (y/[n]):", "y")
    w.ask("Define an Usage Profile (y/[n]):", "n")


def replication_refresh(w, ctx):
    w.go("Replication...", "Refresh")
    w.ask("Update Replication Service (y/[n]):", "y")


def tools_entry(entry):
    """HSM, Tools, then `entry`: the choice of the entry is the answer the
    change follows."""
    def walk(w, ctx):
        from console_modules_support import entry_number
        w.pick("Tools...", "right")
        w.ask("Option: ", None)
        w.con.answer(str(entry_number(w.con, entry)))
    return walk


def _admin(hsm):
    return hsm.control({"cmd": "admin", "op": "get"})


def _objects(hsm):
    from console_objects_support import objects
    from test_console_lost_replies import USER
    return objects(hsm, USER)


def my_password(w, ctx):
    from test_console_lost_replies import PASSWORD
    w.go("My Password")
    w.secret("Old Password: ", PASSWORD)
    w.secret("New Password: ", NEW_PASSWORD)
    w.secret("Confirm new password: ", NEW_PASSWORD)


ENTRIES = _entries()


def areas():
    """The other modules of the inventory (console_changes_<area>.py), each
    with ENTRIES and SITES of its own screens."""
    import glob
    import importlib
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "console_changes_*.py"))):
        name = os.path.basename(path)[:-3]
        if name != __name__:
            yield importlib.import_module(name)


def every_entry():
    """ENTRIES with every area's entries (a name used twice fails)."""
    out = dict(ENTRIES)
    for area in areas():
        for name, row in area.ENTRIES.items():
            assert name not in out, f"{area.__name__}: entry {name!r} is named twice"
            out[name] = row
    return out

# The changing requests (file | function | call, as scripts/check-held-steps
# names them) each entry drives; scripts/check-change-inventory fails on a
# changing request of the console that no entry names (here or in the SITES
# of an area's module, console_changes_<area>.py) and
# scripts/change-walk-allow.txt does not list with a reason.
SITES = {
    "key-restore": ("apps/vkshell/screens/keys/permissions.cpp | ObjOptRestore | DBackupObject",),
    "object-remove": ("apps/vkshell/screens/keys/object_info.cpp | ObjOptRemove | DRemoveObj",),
    "object-block": ("apps/vkshell/screens/keys/object_info.cpp | BlockUnblockObj | DSetKeyParam",),
    "user-remove": ("apps/vkshell/screens/users/users.cpp | UsrsOptRemove | DRemoveUser",),
    "clear-key-import": ("apps/vkshell/screens/keys/clear_transfer.cpp | ImportTypedKey | DImportKey",),
    "logs-clear": ("apps/vkshell/screens/admin/hsm_admin.cpp | HSMSubLogsOptClearLogs | DTruncateLog",),
    "ip-filter-add": ("apps/vkshell/screens/admin/replication.cpp | IpFilterEntry | DIPFilterOperation",),
    "ip-filter-remove": ("apps/vkshell/screens/admin/replication.cpp | IpFilterEntry | DIPFilterOperation",),
    "ip-filter-enable": ("apps/vkshell/screens/admin/replication.cpp | HSMSubIPFilterOptStatus | DIPFilterOperation",),
    "drbg-health-test": ("apps/vkshell/screens/admin/self_tests.cpp | HSMSubToolsOptDrbgHealthTest | DAdmOperation",),
    "zeroization-report":
        ("apps/vkshell/screens/admin/self_tests.cpp | HSMSubToolsOptTsspZeroCompleted | DAdmOperation",),
    "key-generate": ("apps/vkshell/screens/keys/key_create.cpp | GenerateKey | DGenerateKey",),
    "replication-refresh":
        ("apps/vkshell/screens/admin/replication.cpp | HSMSubReplicationOptRefresh | DAdmOperation",),
    "my-password": ("apps/vkshell/screens/users/users.cpp | UsrsOptMyPassword | DSetUserParam",),
    "password-policy": ("apps/vkshell/screens/users/users.cpp | SetPwdPolicy | DAdmOperation",),
    "user-permissions": ("apps/vkshell/screens/users/users.cpp | SendUserMask | DSetUserParam",),
    "user-type": ("apps/vkshell/screens/users/users.cpp | SendUserMask | DSetUserParam",),
    "replication-node-test": ("apps/vkshell/screens/admin/replication.cpp | SendNodeMessage | DAdmOperation",),
    "replication-set-domain":
        ("apps/vkshell/screens/admin/replication.cpp | HSMSubReplicationOptSetDomain | DAdmOperation",),
    "user-block": ("apps/vkshell/screens/users/users.cpp | BlockUnblockUsr | DSetUserParam",),
}
