# SPDX-License-Identifier: Apache-2.0
"""Entries of the console's change walk (test_console_change_walk.py) for
the HSM's administration screens: the telemetry bind and unbind, the
security policy, the restore of a whole-HSM backup, the firmware update,
and the payment daemon's screen (its activation, its settings and key
alias, the reset of its configuration).

Fields as in console_changes_inventory.py; `user` names the user the
console logs in as where the screen is shown only to a user of its kind
(the payment partition's owner, eftd2)."""
import os
import re

from console_changes_inventory import SESSION_ENDED
from console_world_walks import EFTD_USER, upack_setup
from test_console_multistep import PAUSE

BIND_KEY = "1|SIMHSM01|ACCOUNT 7|" + "ab" * 16 + "|https://vs.example.test/api"
BACKUP_PIN = "Pin-0008"
EFTD_FIRMWARE = "6.13.0.0"


def _admin(hsm):
    return hsm.control({"cmd": "admin", "op": "get"})


def _eftd(hsm):
    return _admin(hsm)["eftd"]


def _binding(hsm):
    return hsm.control({"cmd": "tools", "op": "get"})["binding"]


def telemetry_bind(w, ctx):
    w.pick("Telemetry", "right")
    w.secret("Bind key: ", BIND_KEY)


def _bound(hsm, ctx):
    hsm.control({"cmd": "info", "op": "set_p11", "values": {
        "vs_bound": 1, "vs_hsm": "SIMHSM01", "vs_account": "ACCOUNT 7", "vs_url": "https://vs.example.test/api"}})


def telemetry_unbind(w, ctx):
    w.pick("Telemetry", "right")
    w.ask("Option: ", "1")
    w.ask("Do you want to unbind it (y/[n]): ", "y")


def security_policy(w, ctx):
    w.pick("Policies", "right")
    w.ask("Option: ", "1")
    w.ask("TFA with certificate for HTTPS (y/[n]): ", "y")
    w.ask("Set Authorized state online (y/[n]): ", "n")
    w.ask("Enable legacy TLS (y/[n]): ", "y")


def _backup_log_cleared(hsm, ctx):
    hsm.control({"cmd": "backup", "op": "reset"})


def backup_then_restore(w, ctx):
    """The HSM backed up into a file (answered as usual), then restored
    from it: the restore's password is the second "Password: "."""
    path = os.path.join(ctx, "hsm.bkp")
    w.pick("Backup...", "right")
    w.pick("Backup")
    w.ask("Use windows credential (y/[n]): ", "n")
    w.secret("Password: ", BACKUP_PIN)
    w.secret("Confirm password: ", BACKUP_PIN)
    w.ask("Local file to save backup: ", path)
    w.ask(PAUSE, "")
    w.pick("Restore")
    w.ask("Continue backup restoring (y/[n]): ", "y")
    w.ask("Local file to read backup: ", path)
    w.ask("Restore network information (y/[n]): ", "n")
    w.ask("Use windows credential (y/[n]): ", "n")
    w.secret("Password: ", BACKUP_PIN)


def _restored(hsm):
    return any(r["code"] in (14, 58) for r in hsm.control({"cmd": "backup", "op": "log"})["requests"])


def _upack(hsm, ctx):
    # the world walk's pack, written beside the folder it is given
    os.makedirs(os.path.join(ctx, "pack"), exist_ok=True)
    upack_setup(hsm, os.path.join(ctx, "pack"))


def firmware_update(w, ctx):
    w.pick("Firmware Update", "right")
    w.ask("Continue updating firmware (y/[n]): ", "y")
    w.ask("Local file to read upack: ", os.path.join(ctx, "fw.upack"))
    w.ask("Confirm sending upack to HSM (y/[n]): ", "y")


def _eftd_firmware(hsm, ctx):
    hsm.set_firmware(EFTD_FIRMWARE)


def eftd_choice(w, text, opened=False):
    """The payment daemon's screen (opened from the menus unless it is
    shown again after its pause), and one of its choices by text."""
    if not opened:
        w.go("Modules...", "VAR Udeduv")
    shown = w._wait("Option: ")
    w.con.answer(re.search(r"^ ?(\d+) - " + re.escape(text) + r"$", shown, re.M).group(1))


def eftd_authorize(w, ctx):
    eftd_choice(w, "Authorize Host Commands")
    w.ask("Do you want enable partition eftd2 (y/[n])? ", "y")


def eftd_edit(w, ctx):
    eftd_choice(w, "Edit")
    w.ask("Message header length (int 1-255) [2]: ", "8")
    w.ask("PIN length (int 5-13) [4]: ", "6")
    w.ask("Restrict KCV (y/[n]): ", "y")
    w.ask("Set/delete alias? (y/[n]): ", "y")
    w.ask("Key name: ", "k1")
    w.ask("Alias (press ENTER to delete mapping): ", "a1")


def eftd_authorize_then_reset(w, ctx):
    """The partition authorized (answered as usual), then its configuration
    reset: the reset takes the authorization back."""
    eftd_authorize(w, ctx)
    w.ask(PAUSE, "")
    eftd_choice(w, "Reset", opened=True)
    w.ask("Reset configuration (y/[n])? ", "y")


EDIT_AT = "Alias (press ENTER to delete mapping): "
FIRST_SIGNALS = ("Ctrl-C", "SIGTERM", "SIGHUP")
AT_ONCE = ("Ctrl-C twice", "SIGTERM twice", "closed terminal")


def edit_ended_at_once(setting):
    """Edit's own words for a second signal or a closed terminal at one of
    its settings: the settings sent before it, and that this one may have
    changed."""
    said = f"the {setting} may have been changed: the console was ended before the HSM answered"
    return {ending: {"said": said} for ending in AT_ONCE}


ENTRIES = {
    "telemetry-bind": dict(walk=telemetry_bind, at="Bind key: ", code=522, success="Bind completed successfully.",
                           lost="The HSM may have been bound", acted=lambda hsm: _binding(hsm) is not None,
                           # the key is a secret prompt: Ctrl-D there is the operator's cancel of
                           # the screen, and the menus go on (as at My Password)
                           quit_status=0),
    "telemetry-unbind": dict(walk=telemetry_unbind, setup=_bound, at="Do you want to unbind it (y/[n]): ", code=522,
                             success="Unbind completed successfully.", lost="The HSM may have been unbound",
                             acted=lambda hsm: hsm.control({"cmd": "info", "op": "get"})["p11"]["vs_bound"] == 0),
    "security-policy": dict(walk=security_policy, at="Enable legacy TLS (y/[n]): ", code=534,
                            success="Policy defined successfully.", lost="The security policy may have been defined",
                            acted=lambda hsm: _admin(hsm)["gflags"] == 5),
    "hsm-restore": dict(walk=backup_then_restore, setup=_backup_log_cleared, at="Password: ", nth=2, code=58,
                        success="Backup restored successfully.",
                        lost="The HSM's database may have been overwritten by the backup", acted=_restored,
                        # the HSM ends the session after a restore it refused: the screen says
                        # so and the console ends as with any lost session
                        endings={"refused": {"status": SESSION_ENDED}},
                        # the backup's password is a secret prompt: Ctrl-D there is the
                        # operator's cancel of the screen, and the menus go on
                        quit_status=0),
    "firmware-update": dict(walk=firmware_update, setup=_upack, at="Confirm sending upack to HSM (y/[n]): ",
                            code=504, success="Upack successfully sent.", lost="The upack may have been sent",
                            acted=lambda hsm: hsm.control({"cmd": "tools", "op": "get"})["upack"] is not None),
    "eftd-authorize": dict(walk=eftd_authorize, user=EFTD_USER, setup=_eftd_firmware,
                           at="Do you want enable partition eftd2 (y/[n])? ", code=32001,
                           success="Partition eftd2 is now authorized.",
                           lost="The EFTd activation of this partition may have changed",
                           acted=lambda hsm: _eftd(hsm)["activ"] == 1),
    "eftd-setting": dict(walk=eftd_edit, user=EFTD_USER, setup=_eftd_firmware, at=EDIT_AT, code=32004,
                         success="EFTd configuration completed successfully.",
                         lost="The EFTd setting may have been changed",
                         acted=lambda hsm: _eftd(hsm)["msg-hdr-len"] == 8,
                         # Edit sends each setting on its own: after a first signal at the first
                         # one it says what was changed and sends no later one
                         endings={**{e: {"said": "EFTd settings changed before the failure: message header "
                                                 "length 8."} for e in FIRST_SIGNALS},
                                  **edit_ended_at_once("message header length")}),
    "eftd-alias": dict(walk=eftd_edit, user=EFTD_USER, setup=_eftd_firmware, at=EDIT_AT, code=32007,
                       success="EFTd configuration completed successfully.",
                       lost="The EFTd key alias may have been set",
                       acted=lambda hsm: _eftd(hsm)["alias"] == {"k1": "a1"},
                       endings=edit_ended_at_once("key alias")),
    "eftd-reset": dict(walk=eftd_authorize_then_reset, user=EFTD_USER, setup=_eftd_firmware,
                       at="Reset configuration (y/[n])? ", code=32002,
                       success="EFTd configuration completed successfully.",
                       lost="The EFTd configuration may have been reset",
                       acted=lambda hsm: _eftd(hsm)["activ"] == 0),
}

SITES = {
    "telemetry-bind": ("apps/vkshell/screens/admin/hsm_admin.cpp | BindVSKey | DVSBindHSM",),
    "telemetry-unbind": ("apps/vkshell/screens/admin/hsm_admin.cpp | UnbindVSKey | DVSUnbindHSM",),
    "security-policy": ("apps/vkshell/screens/admin/hsm_admin.cpp | PolicyEditScreen | SetSecPolicyGflags",),
    "hsm-restore": ("apps/vkshell/screens/admin/hsm_admin.cpp | HSMSubBackupOptRestore | DBackupData",),
    "firmware-update": ("apps/vkshell/screens/admin/hsm_admin.cpp | HSMOptFirmwareUpdate | DUPackPush",),
    "eftd-authorize": ("apps/vkshell/screens/modules/eft.cpp | SetEftdActivation | DAdmOperation",),
    "eftd-setting": ("apps/vkshell/screens/modules/eft.cpp | SendByteSetting | DAdmOperation",),
    "eftd-alias": ("apps/vkshell/screens/modules/eft.cpp | SendAlias | DAdmOperation",),
    "eftd-reset": ("apps/vkshell/screens/modules/eft.cpp | RestEFTDConfig | DAdmOperation",),
}
