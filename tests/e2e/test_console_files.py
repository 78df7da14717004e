# SPDX-License-Identifier: Apache-2.0
"""Every console screen that writes a local file, against the simulated HSM,
for each way its output can go wrong: an existing file the operator keeps,
a folder, a folder that cannot hold files (a path under a regular file: it
fails for root too), a cancel at the last question, and the HSM's refusal.
Whatever happens, an existing file keeps its bytes and mode and the folder
gains no file. An SPB message whose output is its own input is refused
before the HSM hears of it."""
import os
import re
import stat
from dataclasses import dataclass, field

import pytest

from console_driver import ConsoleError
from console_support import OPERATION_FAILED, leave_menus
from console_modules_support import choose, open_module
from console_objects_support import EXPORT, KEY_BACKUP, dialog, put_key
from vkshell_users_support import menu_number

USER, PASSWORD = "filer", "Filer-Pass-01"
ENCODE, DECODE = 40001, 40002
LOG_RANGE = 502
OLD = b"the operator's own file\n"
OLD_MODE = 0o640
SRC = "Source (ISPB[@Domain], CA@SN or ENTER for none): "
DST = "Destination (ISPB[@Domain], CA@SN or ENTER for none): "
IN = "SPB Message input file (local): "
OUT = "SPB output file (local): "
OVERWRITE = "File already exists, overwrite (y/[n]): "
SYMMETRIC, ASYMMETRIC = 1, 2
# A file object of the HSM, larger than the file-size limits the tests set.
FILE_OBJECT = bytes(range(256)) * 12


@dataclass
class Screen:
    """One file-writing screen: how to reach it, the answers up to the output
    prompt, the answers after it, how the HSM is made to refuse, and which
    requests must not be sent when the target is refused up front."""
    name: str
    reach: object                 # (con) -> None: from the main menu to the screen
    before: list                  # (prompt, answer) pairs up to the output prompt
    output: str                   # the output prompt
    after: list = field(default_factory=list)
    cancel: list = None           # a later question answered with a cancel
    refuse: object = None         # (hsm) -> None: the HSM will refuse
    refused_text: str = ""
    asked_after_request: bool = False  # the output is named once the HSM answered
    sent: object = None           # (hsm) -> int: requests that must wait for a usable target
    flags: tuple = ()
    done: str = ""                # the success line
    secret: bool = True           # the file is its owner's alone


def pick(con, entry, column="left"):
    shown = con.expect("Option: ")
    con.answer(menu_number(shown, entry, column))


def keys_menu(*numbers):
    def reach(con):
        for n in numbers:
            con.expect("Option: ")
            con.answer(str(n))
    return reach


def spb(entry):
    def reach(con):
        con.expect("Option: ")
        open_module(con, "SPB")
        choose(con, entry)
    return reach


def hsm_menu(*entries):
    def reach(con):
        for entry, column in entries:
            pick(con, entry, column)
    return reach


def script_error(code, for_code, **extra):
    return lambda hsm: hsm.control({"cmd": "script", "actions": [
        {"kind": "error", "code": code, "for_code": for_code, **extra}]})


def spb_sent(code):
    return lambda hsm: len(hsm.control({"cmd": "spb", "op": "log", "code": code})["requests"])


SCREENS = [
    Screen("spb-encode", spb("Encode Message"), [(SRC, ""), (DST, ""), (IN, "{clear}")], OUT,
           after=[("Error Code(2, hexa): ", "0A"), ("Special Treatment(2, decimal): ", "0"),
                  ("Encode GEN01 (y/[n]):", "y"), ("Use V3 header (y/[n]):", "n"), ("Use CIP(y/[n]):", "n")],
           cancel=[("Error Code(2, hexa): ", "")],
           refuse=script_error(5004, ENCODE, read_payload=True), refused_text="Error encoding SPB message.",
           sent=spb_sent(ENCODE), done="Message encoded successfully."),
    Screen("spb-decode", spb("Decode Message"), [(SRC, ""), (DST, ""), (IN, "{garbage}")], OUT,
           after=[("Accept Expired Cert (y/[n]): ", "n"), ("Auto Update Cert (y/[n]): ", "n"),
                  ("Remove Padding (y/[n]): ", "y"), ("Use CIP(y/[n]):", "n")],
           refuse=lambda hsm: None, refused_text="Error decoding SPB message.", sent=spb_sent(DECODE)),
    Screen("spb-dump", spb("Dump Message"), [("Key Name (HSM): ", "{nokey}"), (IN, "{garbage}")], OUT,
           after=[("Remove Padding (y/[n]): ", "n")],
           refuse=lambda hsm: None, refused_text="Error accessing key."),
    Screen("clear-symmetric-export", keys_menu(EXPORT, SYMMETRIC, 2), [("Name (HSM): ", "{key}")],
           "Output File (local) (ENTER to dump on screen): ",
           refuse=lambda hsm: None, refused_text="Error exporting key.", done="File exported successfully."),
    Screen("object-export", keys_menu(EXPORT, 3), [("Name (HSM): ", "{obj}")],
           "Output File (local) (ENTER to dump on screen): ",
           refuse=lambda hsm: None, refused_text="Error exporting key.", secret=False,
           done="File exported successfully."),
    Screen("clear-private-export", keys_menu(EXPORT, ASYMMETRIC, 2),
           [("Key name (HSM): ", "{rsa}"), ("Option: ", "1")], "Output File (local) (ENTER to dump on screen): ",
           refuse=lambda hsm: None, refused_text="Error exporting key.",
           sent=lambda hsm: len(hsm.requests()), done="File exported successfully."),
    Screen("pkcs8-export", keys_menu(EXPORT, ASYMMETRIC, 3),
           [("Asymmetric Key name (HSM): ", "{rsa}"),
            ("Password (8-16 characters or ENTER for clear text export): ", ("pw", ""))], "Output File (local): ",
           refuse=lambda hsm: None, refused_text="Error exporting key.",
           sent=lambda hsm: len(hsm.requests()), done="File exported successfully."),
    Screen("key-backup", keys_menu(KEY_BACKUP, 1),
           [("Name (HSM): ", "{key}"), ("Password: ", ("pw", "longer88")),
            ("Confirm password: ", ("pw", "longer88"))], "Local file to save backup: ",
           refuse=script_error(5004, 59), refused_text="Error creating backup.",
           sent=lambda hsm: len(hsm.requests(59)), done="Backup created successfully."),
    Screen("hsm-backup", hsm_menu(("Backup...", "right"), ("Backup", "left")),
           [("Use windows credential (y/[n]): ", "n"), ("Password: ", ("pw", "Pin-0008")),
            ("Confirm password: ", ("pw", "Pin-0008"))], "Local file to save backup: ",
           refuse=script_error(5004, 65), refused_text="Error creating backup.",
           sent=lambda hsm: len(hsm.requests(65)) + len(hsm.requests(13)), done="Backup created successfully."),
    Screen("logs-retrieve", hsm_menu(("Logs...", "right"), ("Retrieve", "left")),
           [("Retrieve logs (y/[n]): ", "y"), ("Filter interval (y/[n]): ", "n"),
            ("Zip log in HSM before retrieving (y/[n]): ", "n")], "Local file to save logs: ",
           refuse=script_error(5004, LOG_RANGE), refused_text="Error receiving logs.",
           sent=lambda hsm: len(hsm.requests(LOG_RANGE)), done="Logs successfully retrieved."),
    Screen("logs-hardware", hsm_menu(("Logs...", "right"), ("Hardware", "left")),
           [("Retrieve logs (y/[n]): ", "y")], "Local file to save zipped logs: ",
           refuse=script_error(5004, LOG_RANGE), refused_text="Error receiving logs.",
           sent=lambda hsm: len(hsm.requests(LOG_RANGE)), flags=("-hwlog",), done="Logs successfully retrieved."),
]

KINDS = ["existing", "folder", "under-a-file", "devnull", "cancel", "refused"]
CASES = [pytest.param(s, k, id=f"{s.name}-{k}") for s in SCREENS for k in KINDS
         if not (k == "cancel" and s.cancel is None)]


@pytest.fixture
def files(console_hsm, tmp_path):
    """The simulator with the user, keys and log the screens use; the
    inputs live apart from the folder the outputs go to."""
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, acl=0x80)
    put_key(hsm, "fk_aes", 9, 0x1, owner=USER)
    put_key(hsm, "fk_rsa", 6, 0x1, owner=USER)
    put_key(hsm, "fk_aes_locked", 9, 0, owner=USER)
    put_key(hsm, "fk_rsa_locked", 6, 0, owner=USER)
    hsm.control({"cmd": "hsmlog", "op": "set_log",
                 "text": "1250101120000INFO    |00000001A1B2C3D4|an event\n"})
    hsm.control({"cmd": "keys", "op": "put", "owner": USER, "name": "fk_file", "alg": 12, "attrs": 1,
                 "data_hex": FILE_OBJECT.hex()})
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    (inputs / "clear.bin").write_bytes(os.urandom(40000))
    (inputs / "garbage.spb").write_bytes(b"\x01" * 700)
    out = tmp_path / "out"
    out.mkdir()
    return hsm, inputs, out


def fill(answer, inputs, refused):
    if not isinstance(answer, str):
        return answer
    names = {"clear": str(inputs / "clear.bin"), "garbage": str(inputs / "garbage.spb"),
             "nokey": "no_such_key" if refused else "fk_rsa", "obj": "no_such_file" if refused else "fk_file",
             # Keys the HSM will not let out: the refusal of the export itself.
             "key": "fk_aes_locked" if refused else "fk_aes", "rsa": "fk_rsa_locked" if refused else "fk_rsa"}
    return answer.format(**names)


def snapshot(folder):
    """Names, bytes and modes of everything in the folder, hidden files too."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        out[name] = (stat.S_IMODE(st.st_mode), stat.S_ISDIR(st.st_mode),
                     None if stat.S_ISDIR(st.st_mode) else open(path, "rb").read())
    return out


@pytest.mark.parametrize("screen,kind", CASES)
def test_a_failed_or_refused_output_changes_no_file(files, build_dir, screen, kind):
    hsm, inputs, out = files
    existing = out / "target.bin"
    existing.write_bytes(OLD)
    os.chmod(existing, OLD_MODE)
    if kind == "folder":
        target = out / "a-folder"
        target.mkdir()
        (target / "inside").write_bytes(b"x")
    elif kind == "under-a-file":
        target = existing / "target.bin"  # its folder is a regular file
    elif kind == "devnull":
        target = "/dev/null"
    else:
        target = existing
    before = snapshot(out)
    before_inputs = snapshot(inputs)
    refused = kind == "refused"
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port, *screen.flags]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        screen.reach(con)
        if refused and screen.asked_after_request:
            screen.refuse(hsm)
        dialog(con, [(p, fill(a, inputs, refused)) for p, a in screen.before])
        if refused and screen.asked_after_request:
            con.expect(screen.refused_text)
        else:
            con.expect(screen.output)
            # The screen has read what it needs before this prompt; from
            # here on the HSM hears only of what the output allows.
            if refused:
                screen.refuse(hsm)
            sent = screen.sent(hsm) if screen.sent else None
            con.answer(str(target))
            if kind == "existing":
                dialog(con, [(OVERWRITE, "n")])
                con.expect("Operation cancelled!")
            elif kind == "folder":
                con.expect(f"{target}: Is a directory")
            elif kind == "under-a-file":
                con.expect(f"{target}: Not a directory")
            elif kind == "devnull":
                con.expect(f"{target}: Not a regular file")
            elif kind == "cancel":
                dialog(con, [(OVERWRITE, "y")] + screen.cancel)
                con.expect("Operation cancelled!")
            else:
                dialog(con, [(OVERWRITE, "y")] + screen.after)
                con.expect(screen.refused_text)
            if kind in ("folder", "under-a-file", "devnull") and sent is not None:
                # Refused up front: the HSM was asked nothing.
                assert screen.sent(hsm) == sent
        try:
            con.expect("Press ENTER key to continue...")
            status = leave_menus(con)
        except ConsoleError:
            # A refused message stream can leave the session unusable: the
            # console then ends instead of pausing. The files are what count.
            assert refused and not con.child.isalive()
            status = None
    assert snapshot(out) == before
    assert snapshot(inputs) == before_inputs
    # Only the operator's own no is no failure: whatever else stopped the
    # screen counts for the session's exit status.
    if status is not None:
        assert status == (0 if kind in ("existing", "cancel") else OPERATION_FAILED)


def logged_in_at(hsm, build_dir, screen):
    con = hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port, *screen.flags])
    con.__enter__()
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    screen.reach(con)
    return con


# What each screen's output must hold, whole, from what the test knows
# apart from the console: the key bytes it put, the simulator's record of
# what it sent, or the format's own checks (DER, AES-GCM tag, zip CRC).
AES_KEY = bytes(range(0x60, 0x80))
# The fixture's log line (year 125 from 1900, level, counter, channel,
# message) in the display form: date, time, then the three 8-character
# fields and the message, each after a space.
LOG_TEXT = b"2025/01/01 12:00:00 INFO     00000001 A1B2C3D4 an event\n"
HW_LOG = b"1261213115900INFO    |00000000A1B2C3D4|Fans 2/2, power supplies 2/2, temperature 41 C.\n"


def private_key_of(hsm, data):
    from cryptography.hazmat.primitives import serialization
    key = serialization.load_der_private_key(data, password=None)  # refuses a cut or padded DER
    public = key.public_key().public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    assert public == hsm.fk_rsa_public
    # Nothing after the outer SEQUENCE either: its own length is the file's.
    assert data[0] == 0x30 and data[1] & 0x80
    size_len = data[1] & 0x7F
    assert len(data) == 2 + size_len + int.from_bytes(data[2:2 + size_len], "big")


def key_backup_blob(_hsm, data):
    """salt(16), nonce(12), AES-256-GCM under PBKDF2-HMAC-SHA256 of the PIN:
    a blob cut anywhere fails its tag."""
    import json
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    kek = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=data[:16], iterations=10000).derive(b"longer88")
    plain = json.loads(AESGCM(kek).decrypt(data[16:28], data[28:], None))
    assert (plain["name"], plain["alg"]) == ("fk_aes", 9)


def hsm_backup_stream(hsm, data):
    dump = os.path.join(hsm.home, "sent-backup.bin")
    hsm.control({"cmd": "backup", "op": "dump", "path": dump})
    with open(dump, "rb") as f:
        assert data == f.read()


def spb_message(hsm, data):
    record = hsm.control({"cmd": "spb", "op": "log", "code": ENCODE})["requests"][-1]
    header = bytes.fromhex(record["header_hex"])
    assert data[:len(header)] == header
    assert len(data) == len(header) + 40000 + 8  # the body padded to the next multiple of 8


def zipped_hardware_log(_hsm, data):
    import io
    import zipfile
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        assert z.read("vor_hardware.log") == HW_LOG


def exactly(expected):
    def check(_hsm, data):
        assert data == expected
    return check


WRITTEN = {
    "spb-encode": spb_message,
    "clear-symmetric-export": exactly(AES_KEY),
    "object-export": exactly(FILE_OBJECT),
    "clear-private-export": private_key_of,
    "pkcs8-export": private_key_of,
    "key-backup": key_backup_blob,
    "hsm-backup": hsm_backup_stream,
    "logs-retrieve": exactly(LOG_TEXT),
    "logs-hardware": zipped_hardware_log,
}


@pytest.mark.parametrize("screen", [s for s in SCREENS if s.done], ids=lambda s: s.name)
@pytest.mark.parametrize("replace,file_name", [(False, "target.bin"), (True, "target.bin"),
                                          # the longest name a folder takes: a path past 256 characters
                                               (False, "t" * 251 + ".bin")], ids=["new", "replaced", "long-name"])
def test_a_written_output_lands_whole_with_its_mode(files, build_dir, screen, replace, file_name):
    hsm, inputs, out = files
    # Keys whose bytes the test knows, in place of the generated ones.
    for name in ("fk_aes", "fk_rsa"):
        hsm.control({"cmd": "keys", "op": "remove", "owner": USER, "name": name})
    hsm.control({"cmd": "keys", "op": "put", "owner": USER, "name": "fk_aes", "alg": 9, "attrs": 1,
                 "data_hex": AES_KEY.hex()})
    hsm.fk_rsa_public = bytes.fromhex(put_key(hsm, "fk_rsa", 6, 0x1, owner=USER)["public_key_der"])
    target = out / file_name
    if replace:
        target.write_bytes(OLD)
        os.chmod(target, OLD_MODE)
    con = logged_in_at(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        dialog(con, [(screen.output, str(target))] + ([(OVERWRITE, "y")] if replace else []) + screen.after)
        con.expect(screen.done)
        con.expect("Press ENTER key to continue...")
    finally:
        con.close()
    assert sorted(os.listdir(out)) == [file_name]
    WRITTEN[screen.name](hsm, target.read_bytes())
    if screen.secret:
        assert stat.S_IMODE(target.stat().st_mode) == 0o600
    else:
        assert stat.S_IMODE(target.stat().st_mode) == (OLD_MODE if replace else 0o666 & ~current_umask())


# The folder's sync after the output took its name fails (the file-fault shim
# fails that fsync): the output is in place, the screen says it may be
# missing after a crash with the path and cause, shows no success, and the
# operation counts as failed.
@pytest.mark.parametrize("screen", [s for s in SCREENS if s.done], ids=lambda s: s.name)
def test_a_written_output_whose_folder_cannot_be_synced_is_said(files, build_dir, screen):
    from test_file_faults import read_log, shim_env
    hsm, inputs, out = files

    def run(folder, log, at=None):
        folder.mkdir()
        env = shim_env(build_dir, hsm.env(), folder, log, at, "EIO" if at is not None else None)
        con = hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port, *screen.flags], env=env)
        con.__enter__()
        try:
            con.expect("HSM User Password:")
            con.password(PASSWORD)
            screen.reach(con)
            mark = len(con.transcript())
            dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
            dialog(con, [(screen.output, str(folder / "target.bin"))] + screen.after)
            con.expect("Press ENTER key to continue...")
            said = con.transcript()[mark:]
            return said, leave_menus(con)
        finally:
            con.close()

    measured = out.parent / "measured"
    said, status = run(measured, out.parent / "measured.log")
    assert screen.done in said and status == 0, said
    calls = read_log(out.parent / "measured.log")
    last = max(i for i, c in enumerate(calls) if c.name in ("rename", "link") and c.path == str(measured / "target.bin"))
    sync = next(c for c in calls[last + 1:] if c.name == "fsync" and c.path == str(measured))

    row = out.parent / "row"
    said, status = run(row, out.parent / "row.log", sync.index)
    assert [(c.name, c.path) for c in read_log(out.parent / "row.log") if c.failed] == [("fsync", str(row))]
    assert ("File written, but its folder could not be synced, so it may be missing after a crash. "
            f"{row / 'target.bin'}: Input/output error") in said, said
    # Neither a success nor a failed write or backup: the file is there.
    assert screen.done not in said, said
    assert "Error creating backup." not in said and "Error writing to the file." not in said, said
    assert status == OPERATION_FAILED
    assert os.listdir(row) == ["target.bin"]
    assert (row / "target.bin").stat().st_size == (measured / "target.bin").stat().st_size


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def other_requests(hsm):
    """Requests other than the menu's keep-alive probes."""
    return [r for r in hsm.requests() if r["code"] != 1]


@pytest.mark.parametrize("entry,extra", [
    ("Encode Message", []), ("Decode Message", []), ("Dump Message", [("Key Name (HSM): ", "fk_rsa")])],
    ids=["encode", "decode", "dump"])
@pytest.mark.parametrize("alias", ["same", "link"])
def test_an_spb_output_that_is_its_input_is_refused_before_the_hsm(files, build_dir, entry, extra, alias):
    hsm, inputs, _ = files
    message = inputs / "garbage.spb"
    given = message
    if alias == "link":
        given = inputs / "alias.spb"
        given.symlink_to(message)
    before = snapshot(inputs)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        spb(entry)(con)
        answers = [] if extra else [(SRC, ""), (DST, "")]
        dialog(con, extra + answers + [(IN, str(message))])
        con.expect(OUT)
        sent = len(other_requests(hsm))
        con.answer(str(given))
        con.expect(f"{given}: It is one of the input files")
        con.expect("Press ENTER key to continue...")
        assert len(other_requests(hsm)) == sent
    assert snapshot(inputs) == before


@pytest.mark.parametrize("kind", ["existing", "folder", "under-a-file"])
def test_the_hsm_certificate_export_changes_no_file(files, build_dir, kind):
    hsm, _, out = files
    existing = out / "hsm.pem"
    existing.write_bytes(OLD)
    os.chmod(existing, OLD_MODE)
    target = {"existing": existing, "folder": out, "under-a-file": existing / "hsm.pem"}[kind]
    before = snapshot(out)
    with hsm.console(build_dir, [hsm.addr, "-g", str(target)]) as con:
        if kind == "existing":
            dialog(con, [(OVERWRITE, "n")])
            con.expect("Operation cancelled!")
        else:
            con.expect("Is a directory" if kind == "folder" else "Not a directory")
        assert con.wait_exit() == 1
    assert snapshot(out) == before
    assert "Certificate exported successfully." not in con.transcript()


# Screens that send a local file: a folder given as the file is refused,
# naming it and the cause, and nothing of it goes to the HSM.
INPUTS = [
    pytest.param(hsm_menu(("Backup...", "right"), ("Restore", "left")),
                 [("Continue backup restoring (y/[n]): ", "y")], "Local file to read backup: ",
                 lambda hsm: hsm.control({"cmd": "backup", "op": "log"})["requests"], id="hsm-restore"),
    pytest.param(keys_menu(KEY_BACKUP, 2), [("Continue backup restoring (y/[n]): ", "y")],
                 "Local file to read key backup: ", lambda hsm: hsm.requests(60), id="key-restore"),
    pytest.param(hsm_menu(("Firmware Update", "right")), [("Continue updating firmware (y/[n]): ", "y")],
                 "Local file to read upack: ", lambda hsm: other_requests(hsm), id="firmware"),
    pytest.param(spb("Import PKCS#12"), [], "File (local): ", lambda hsm: other_requests(hsm), id="spb-pkcs12"),
    pytest.param(spb("Import Certificate"), [("Domain (optional, ENTER for none): ", "")], "File (local): ",
                 lambda hsm: other_requests(hsm), id="spb-certificate"),
]


@pytest.mark.parametrize("reach,before,prompt,sent", INPUTS)
def test_a_folder_given_as_input_is_refused_before_the_hsm(files, build_dir, reach, before, prompt, sent):
    hsm, inputs, _ = files
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        reach(con)
        dialog(con, before)
        con.expect(prompt)
        already = len(sent(hsm))
        con.answer(str(inputs))
        con.expect(f"{inputs}: Is a directory")
        con.expect("Press ENTER key to continue...")
        assert len(sent(hsm)) == already


# Every place of the console that writes a local file; each goes through
# LocalOutput (directly, or through WriteLocalFile, WriteBufferToFile,
# PrintDumpBuffer or WriteLocalFileCallback), so each is put in place by
# the one LocalOutput::Commit. Keys: (file under apps/vkshell, function);
# values: the SCREENS row that drives it below, or what else covers it.
OUTPUTS = {
    ("screens/modules/spb.cpp", "OrNull"): "spb-encode",  # the message files of encode, decode and dump
    ("screens/keys/clear_transfer.cpp", "ExportObjScreen"): "clear-symmetric-export",
    ("screens/keys/clear_transfer.cpp", "ObjSubExportSubAsymOptClearText"): "clear-private-export",
    ("screens/keys/clear_transfer.cpp", "ObjSubExportSubAsymOptExportP8"): "pkcs8-export",
    ("screens/keys/permissions.cpp", "ObjOptBackup"): "key-backup",
    ("screens/admin/hsm_admin.cpp", "HSMSubBackupOptBackup"): "hsm-backup",
    ("screens/admin/hsm_admin.cpp", "HSMSubLogsOptRetrieveLogs"): "logs-retrieve",
    ("screens/admin/hsm_admin.cpp", "HSMOptSubLogsOptHardware"): "logs-hardware",
    # Through WriteLocalFile / PrintDumpBuffer, whose commit the unit table
    # LocalOutputTest.ANameTakenMeanwhile drives for every answer.
    ("screens/keys/clear_transfer.cpp", "ExportP10CSR"): "unit",
    ("screens/keys/clear_transfer.cpp", "ObjSubExportSubAsymOptExportP12"): "unit",
    ("screens/keys/clear_transfer.cpp", "ObjSubImportSubOtherOptPSKC"): "unit",
    ("screens/keys/key_transfer.cpp", "ExportByok"): "unit",
    ("screens/keys/key_transfer.cpp", "ExportWrappedKey"): "unit",
    ("screens/keys/key_transfer.cpp", "ExportWrappedKeyTR31"): "unit",
    ("screens/keys/object_screen.cpp", "WriteSecretFile"): "unit",
    ("screens/modules/spb.cpp", "HSMSubSPBOptExportPKCS12"): "unit",
    ("screens/modules/spb.cpp", "HSMSubSPBOptGenP10CSR"): "unit",
    ("screens/modules/spb.cpp", "PrintSPBCertInfo"): "unit",
    ("screens/modules/spb.cpp", "ShowSessionKey"): "unit",
    ("screens/modules/working_keys.cpp", "ExportEMVCSR"): "unit",
    ("screens/admin/self_tests.cpp", "AskAndWriteOutput"): "unit",
    ("screens/admin/self_tests.cpp", "GenerateSVAultToken"): "unit",
    ("screens/admin/self_tests.cpp", "HSMSubTestsOptOATHCheck"): "unit",
    ("vkshell.cpp", "ExportHsmCertificate"): "unit",
}
OUTPUT_CALLS = re.compile(r"\b(LocalOutput|WriteLocalFile|WriteBufferToFile|PrintDumpBuffer|PrintDumpBufferEx|"
                          r"WriteLocalFileCallback)\b")
CONSOLE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "apps", "vkshell"))


def output_places():
    """(file, function) of every line of the console's sources that names
    an output call, the function being the last one begun above it."""
    found = set()
    for dirpath, _, names in os.walk(CONSOLE):
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), CONSOLE)
            if not name.endswith(".cpp") or name.endswith("_test.cpp") or rel in ("local_files.cpp", "util.cpp"):
                continue
            function = None
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                for line in f:
                    begun = re.match(r"^[A-Za-z][\w:<>*& ]*?\b(\w+)\(", line)
                    if begun:
                        function = begun.group(1)
                    if OUTPUT_CALLS.search(re.sub(r"//.*", "", line)) and not line.startswith("//"):
                        found.add((rel, function))
    return found


def test_every_console_output_is_in_the_inventory():
    places = output_places()
    assert places == set(OUTPUTS), (sorted(places - set(OUTPUTS)), sorted(set(OUTPUTS) - places))
    names = {s.name for s in SCREENS}
    assert {v for v in OUTPUTS.values() if v != "unit"} <= names


# A name that was free when the screen checked it and is taken before the
# file is put in place (the HSM's answer held meanwhile): what took it is
# never replaced unasked. A regular file is asked about then: "n" keeps it
# byte for byte and fails the operation, the end of input keeps it too and
# ends the console with its end-of-input status, "y" replaces it. A link, a
# FIFO or a folder is refused at once, in words that say what it is, with
# no question whose answer could not matter.
KEPT = "File not written. {t}: File exists; the existing file is kept"
# The name was free: nothing was there to differ from.
LINK = "Error writing to the file. {t}: is now a link, and the name was free when the write began"
FIFO = "Error writing to the file. {t}: is a FIFO, not a regular file; refusing to replace it"
TAKEN = [
    ("file", "n", KEPT),
    ("file", "eof", KEPT),
    ("file", "y", None),
    ("link", "n", LINK),
    ("link", "y", LINK),
    ("fifo", "n", FIFO),
    ("fifo", "y", FIFO),
    ("folder", "y", "Error writing to the file. {t}: Is a directory"),
    ("link-to-folder", "y", "Error writing to the file. {t}: is a link to a folder; refusing to replace it"),
]
END_OF_INPUT = 1


def taken_state(folder):
    """Names, kinds, modes and bytes (a link's destination, never a FIFO's
    read), the writer's waiting file left out."""
    out = {}
    for name in sorted(os.listdir(folder)):
        if ".vq-tmp-" in name:
            continue
        path = os.path.join(folder, name)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            out[name] = ("link", os.readlink(path))
        elif stat.S_ISREG(st.st_mode):
            out[name] = ("file", stat.S_IMODE(st.st_mode), open(path, "rb").read())
        else:
            out[name] = ("other", stat.S_IFMT(st.st_mode))
    return out


def plant(kind, target):
    victim = target.parent / "victim"
    if kind == "file":
        target.write_bytes(OLD)
        os.chmod(target, OLD_MODE)
    elif kind == "link":
        victim.write_bytes(OLD)
        os.chmod(victim, OLD_MODE)
        target.symlink_to(victim)
    elif kind == "link-to-folder":
        victim.mkdir()
        target.symlink_to(victim)
    elif kind == "fifo":
        os.mkfifo(target, 0o600)
    else:
        os.mkdir(target, 0o700)


@pytest.mark.parametrize("screen", [s for s in SCREENS if s.done], ids=lambda s: s.name)
@pytest.mark.parametrize("kind,answer,words", TAKEN, ids=[f"{k}-{a}" for k, a, _ in TAKEN])
def test_a_name_taken_while_the_hsm_answers_is_not_replaced_unasked(files, build_dir, screen, kind, answer,
                                                                    words):
    hsm, inputs, out = files
    target = out / "target.bin"
    con = logged_in_at(hsm, build_dir, screen)
    try:
        dialog(con, [(p, fill(a, inputs, False)) for p, a in screen.before])
        con.expect(screen.output)
        # The next request after the check is held until the name is taken.
        hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "taken"}]})
        con.answer(str(target))
        dialog(con, screen.after)
        assert hsm.control({"cmd": "held", "name": "taken", "timeout_ms": 20000}).get("held")
        plant(kind, target)
        before = taken_state(out)
        mark = len(con.transcript())
        hsm.control({"cmd": "release", "name": "taken"})
        asked = kind == "file"
        if not asked:
            pass
        elif answer == "eof":
            con.expect(OVERWRITE)
            con.end_input()
        else:
            dialog(con, [(OVERWRITE, answer)])
        if words is None:
            con.expect(screen.done)
        else:
            con.expect(words.format(t=target))
        if answer == "eof":
            status = con.wait_exit()
        else:
            con.expect("Press ENTER key to continue...")
            status = leave_menus(con)
        text = con.transcript()
    finally:
        con.close()
    assert (OVERWRITE in text[mark:]) == asked
    if asked:   # on a line of its own, after whatever progress the screen showed
        assert "\n" + OVERWRITE in text[mark:]
    if words is None:
        assert status == 0
        assert sorted(os.listdir(out)) == ["target.bin"]
        assert stat.S_ISREG(os.lstat(target).st_mode) and target.read_bytes() != OLD
    else:
        assert status == (END_OF_INPUT if answer == "eof" else OPERATION_FAILED)
        assert screen.done not in text
        assert taken_state(out) == before
        assert sorted(os.listdir(out)) == sorted(before)  # no waiting file left
