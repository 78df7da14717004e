# SPDX-License-Identifier: Apache-2.0
"""Operations of several steps in the console: every such screen has a row
in console_multistep_inventory.py (its sources are scanned), and the rows
marked for the table are driven here against the simulated HSM with each
of their requests failing in turn: an error answer, the connection dropped
before the request, or the reply lost after the HSM acted. Whatever fails,
no success line is shown, the session's exit status says so, and the HSM
holds what the words say: nothing new, or what the console named."""
import os
import re

import pytest

from console_driver import ConsoleError
from console_multistep_inventory import INVENTORY
from console_support import OPERATION_FAILED, leave_menus
from console_objects_support import objects, openssl, put_key
from console_payment_support import entry_number, openssl_kcv
from test_console_transfer import PSK, pskc_container
from vkshell_users_support import add_user, login, menu_number, user_state

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCREENS = os.path.join(ROOT, "apps", "vkshell", "screens")

# Library calls that change the HSM's or a card's state.
CHANGES = {
    "DSetUserParam", "DImportKey", "DSetKeyParam", "DManageObjMetadata", "DIPFilterOperation", "DDestroyKey",
    "DManageAToken", "DSCWriteShadow", "DRemoveUser", "DRemoveObj", "DPKCS8ImportKey", "DManageATokenCache",
    "DEFTImportKey", "DWriteFileBuffer", "DVSUnbindHSM", "DVSBindHSM", "DUnassignToken", "DUPackPush",
    "DTruncateLog", "DSPBImportPKCS12", "DSPBImportCertificate", "DSPBGenerateKey", "DSPBActivateCertificate",
    "DSCSetLabel", "DSCErase", "DSCChangePIN", "DOATHResync", "DNSAuthSetState", "DImportPKCS12Buffer",
    "DGeneratePkcs11Map", "DGenerateMapObj", "DGenerateKey", "DEFTKeKImport", "DEFTImportTR31", "DCreateUser",
    "DAssociatePKCS11Key", "DAssignToken", "DAdmOperation", "SKeepNewSecret", "SKeepRemoveSecret",
    "SKeepSplitSecret",
}
# Library calls that only ask the HSM; two of them, or one in a loop, make
# an operation of several requests as well.
READS_IN_PAGES = {"LTReadFullLogs", "LTFilterLastDaysPage2File", "DOATHPskcTranslate"}
SIGNATURE_START = re.compile(r"^[A-Za-z_][\w:<>\*&, ]*\b(\w+)\(")
CALL = re.compile(r"\b(\w+)\(")
LOOP = re.compile(r"\b(for|while)\s*\(")


def functions(path):
    """{name: body} of the functions defined at the file's top level (a
    signature may take several lines)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out, i = {}, 0
    while i < len(lines):
        m = SIGNATURE_START.match(lines[i])
        if m and not lines[i].rstrip().endswith(";") and not lines[i].startswith(("using", "namespace")):
            head = i
            while head < len(lines) and not lines[head].rstrip().endswith("{") and ";" not in lines[head] \
                    and head - i < 4:
                head += 1
            if head < len(lines) and lines[head].rstrip().endswith("{") and not lines[head].startswith(" ") \
                    or (head < len(lines) and lines[head].rstrip().endswith("{") and head > i):
                end = head + 1
                while end < len(lines) and lines[end] != "}":
                    end += 1
                out[m.group(1)] = ("\n".join(lines[i:head + 1]), "\n".join(lines[head + 1:end]))
                i = end + 1
                continue
        i += 1
    return out


def closing_brace(body, brace):
    """Where the block opened at brace closes (the end of body when never)."""
    depth = 0
    for i in range(brace, len(body)):
        if body[i] == "{":
            depth += 1
        elif body[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(body)


def in_loop(body, pos):
    """Whether pos lies inside the braces of a for or while loop (a block
    opened inside the loop's, such as a lambda's, ends before its own)."""
    for m in LOOP.finditer(body[:pos]):
        brace = body.find("{", m.end())
        if 0 <= brace < pos and closing_brace(body, brace) > pos:
            return True
    return False


def changes_of(funcs, name, seen=frozenset()):
    """The change-making calls a function makes, through the same file's
    helpers; a call inside a loop counts twice."""
    if name in seen:
        return []
    found = []
    body = funcs[name][1]
    for m in CALL.finditer(body):
        callee = m.group(1)
        looped = in_loop(body, m.start())
        if callee in CHANGES or callee in READS_IN_PAGES:
            found += [callee] * (2 if looped else 1)
        elif callee in funcs and callee != name:
            inner = changes_of(funcs, callee, seen | {name})
            found += inner * (2 if looped and inner else 1)
    return found


def screen_sources():
    """Every screen source file (tests left out), in a stable order."""
    for folder, _, names in sorted(os.walk(SCREENS)):
        for name in sorted(names):
            if name.endswith(".cpp") and not name.endswith("_test.cpp"):
                yield os.path.join(folder, name)


def multistep_screens():
    found = {}
    for path in screen_sources():
        funcs = functions(path)
        for fn, (signature, _) in funcs.items():
            if "SMenuOption* option" not in signature or "HSESSIONCTX" not in signature:
                continue
            calls = changes_of(funcs, fn)
            if len(calls) > 1:
                found[(os.path.relpath(path, SCREENS), fn)] = calls
    return found


def test_every_multistep_screen_has_a_row():
    found = multistep_screens()
    missing = {k: v for k, v in found.items() if k not in INVENTORY}
    assert not missing, "screens of several steps without a row in console_multistep_inventory.py:\n" + \
        "\n".join(f"{k}: {v}" for k, v in missing.items())
    for key, row in INVENTORY.items():
        path = os.path.join(SCREENS, key[0])
        assert os.path.exists(path) and key[1] in functions(path), f"row for a screen that is not there: {key}"
        assert row["on_failure"] in ("undo", "told", "one", "none"), key
        assert row["success"], key


def test_every_undo_or_told_row_is_stepped():
    """A row that promises to take its changes back, or to name them, is
    driven by the fault table below, or its note names the test that makes
    its steps fail."""
    tests = set()
    for name in os.listdir(os.path.dirname(__file__)):
        if name.startswith("test_") and name.endswith(".py"):
            tests |= set(re.findall(r"^def (test_\w+)", open(os.path.join(os.path.dirname(__file__), name),
                                                               encoding="utf-8").read(), re.M))
    unstepped = []
    for key, row in INVENTORY.items():
        if row["on_failure"] not in ("undo", "told"):
            continue
        if row.get("table") in TABLE:
            continue
        named = set(re.findall(r"\btest_\w+", row.get("note", "")))
        if not named or not named <= tests:
            unstepped.append(key)
    assert not unstepped, "rows that say undo or told, stepped by no test:\n" + "\n".join(map(str, unstepped))


def test_the_scan_sees_the_known_kinds():
    """The scanner's own check: the user creation (two changes and the
    undo), the card set (a write in a loop) and the paged log read."""
    found = multistep_screens()
    assert found[("users/users.cpp", "UsrsOptCreate")].count("DCreateUser") == 1
    assert "DSCWriteShadow" in found[("users/smart_cards.cpp", "HSMSubSmartCardOptCreateSvmk")]
    assert ("admin/hsm_admin.cpp", "HSMSubLogsOptRetrieveLogs") in found


# ---- the fault table ---------------------------------------------------------------------------
OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"
SEED = "3132333435363738393031323334353637383930"
USER_OTP_BIT = 0x20000000
SESSION_ENDED = 255
KEEP_ALIVE = 1   # the request code of the console's keep-alive probe
FAULTS = {
    # the payload of a request whose handler reads it itself is consumed, as
    # the HSM would, so that the connection stays in step
    "error": {"kind": "error", "code": 5004, "read_payload": True},
    "drop": {"kind": "close"},
    "lost-reply": {"kind": "acted"},
}


def create_user_totp(s, ctx):
    s.pick("Create", "centre")
    s.ask("Option: ", "1")
    s.ask("User ID: ", "newbie")
    s.secret("Password: ", "Token-Pass-01")
    s.secret("Confirm password: ", "Token-Pass-01")
    s.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
    s.ask("Require Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "2")
    s.ask("Seed Length (characters) [40]:", "")
    s.secret("Seed Data: ", SEED)
    s.ask("Initial Time (seconds) [0]: ", "")
    s.ask("Time Step (seconds) [30]: ", "")
    s.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    for _ in range(5):
        s.ask("(y/[n]): ", "")


def create_user_state(hsm, ctx):
    state = user_state(hsm.sim, "newbie")
    return None if state is None else {"token": state["acl"] & USER_OTP_BIT != 0}


def create_user_words_match(shown, state):
    """What the HSM holds is what the console said."""
    if state is None:
        return True
    return "User 'newbie' now exists" in shown or "User 'newbie' may have been created" in shown


def logs_retrieve(s, ctx):
    s.pick("Logs...", "right")
    s.pick("Retrieve")
    s.ask("Retrieve logs (y/[n]): ", "y")
    s.ask("Filter interval (y/[n]): ", "n")
    # The zip question comes only when the HSM's version was read.
    zip_question = "Zip log in HSM before retrieving (y/[n]): "
    if s.wait_any(zip_question, "Local file to save logs: ") == zip_question:
        s.con.answer("n")
        s.wait_any("Local file to save logs: ")
    s.con.answer(os.path.join(ctx, "hsm.log"))


def folder_state(hsm, ctx):
    return sorted(os.listdir(ctx))


def nothing_or_said(shown, state):
    """A failed read leaves no file behind."""
    return state == []


def pskc(s, ctx):
    s.choose(4, 3, 4)   # Objects: import, others, PSKC
    s.ask("AES Key Id (HSM): ", "mk")
    s.ask("Transport Key length (1-255): ", str(len(PSK)))
    s.secret("Transport Key Value: ", PSK.decode())
    s.ask("PSKC file (local): ", os.path.join(os.path.dirname(ctx), "tokens.pskc"))
    s.ask("Output OATH Blobs directory (local): ", ctx)


def pskc_setup(hsm, ctx):
    put_key(hsm, "mk", 9, 0, owner=OPERATOR)
    with open(os.path.join(os.path.dirname(ctx), "tokens.pskc"), "wb") as f:
        f.write(pskc_container(["12345678", "token-2"]))


def names_told(shown, names):
    """Each name is in the words, with what became of it."""
    # "now exist" takes "now exists" too; "may exist" is said of a public
    # key whose import the console was ended before the HSM answered
    told = ("Now on the HSM", "May be on the HSM", "may have been imported", "now exist", "may exist",
            "may still exist")
    return all(f"'{n}'" in shown for n in names) and any(t in shown for t in told)


def operator_objects(hsm, ctx):
    return sorted(objects(hsm, OPERATOR))


def imported_or_said(shown, state):
    """Whatever the HSM keeps of a failed import is named."""
    return not state or names_told(shown, state)


def pkcs12(s, ctx):
    s.choose(4, 2, 4)   # Objects: import, asymmetric, PKCS#12
    s.ask("File (local): ", os.path.join(os.path.dirname(ctx), "in.p12"))
    s.secret("Private key password: ", "p12pass")
    s.ask("Exportable (y/[n]):", "y")
    s.ask("Define an Usage Profile (y/[n]):", "n")
    s.ask("Private key name: ", "pk")
    s.ask("X.509 certificate name (HSM): ", "pc")
    s.ask("Public key name (ENTER for none): ", "pub")


def pkcs12_setup(hsm, ctx):
    folder = os.path.dirname(ctx)
    key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
    if not os.path.exists(os.path.join(folder, "in.p12")):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-subj", "/CN=steps", "-days", "30")
        openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-out", os.path.join(folder, "in.p12"),
                "-passout", "pass:p12pass")


def certificate(s, ctx):
    s.choose(4, 3, 1)   # Objects: import, others, certificate
    s.ask("File (local): ", os.path.join(os.path.dirname(ctx), "c.pem"))
    s.ask("File name (HSM): ", "cert1")


def custodian(s, ctx):
    s.go("Modules...", "EFT...", "Import Key...", "Key Components", "Distributed Key Ceremony...",
         "Import part as a custodian")
    s.ask("Key Assembly Partition: ", "assembler")
    s.ask("Part Name (HSM): ", "p1")
    s.ask("Option: ", "2")
    s.ask("Size (bits):", None)
    s.ask("Option: ", "1")
    s.ask("Key material Part (32 hexadecimal characters):", PART.hex())
    s.ask("Key Check Value (6 hexadecimal characters):", openssl_kcv(PART, 2).hex())


PART = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
ASSEMBLER_ACL = 0x80 | 0x400


def custodian_setup(hsm, ctx):
    add_user(hsm.sim, "assembler", "Assembler-01", ASSEMBLER_ACL)


def custodian_state(hsm, ctx):
    acl = hsm.control({"cmd": "user_admin", "op": "state"})["users"]["assembler"]["acl"]
    return operator_objects(hsm, ctx), acl != ASSEMBLER_ACL


def part_or_said(shown, state):
    """A part left behind is named; a grant is made only with the part."""
    made, granted = state
    if granted and not made:
        return False
    if granted and "whether partition assembler was granted" not in shown:
        return False
    return not made or names_told(shown, made)


def metadata_edit(s, ctx):
    s.choose(3)   # Objects: attributes
    s.ask("Name (HSM): ", "ek")
    s.ask("Option: ", "2")   # Edit Metadata
    while True:
        asked = s.con.expect(r"(\((string|hex|int|y/n)\): )|" + re.escape(PAUSE), regex=True)
        if asked.endswith(PAUSE):
            break
        s.con.answer("my-label" if "CKA_LABEL [" in asked.splitlines()[-1] else "")
    s.con.enter()
    s.ask("Option: ", "0")   # the object's actions: back


def metadata_setup(hsm, ctx):
    put_key(hsm, "ek", 7, 0, owner=OPERATOR)


def label_of(hsm, ctx):
    return hsm.control({"cmd": "meta", "op": "get", "user": OPERATOR, "name": "ek"})["doc"].get("CKA_LABEL")


def label_or_said(shown, state):
    """A label changed is said, at least as a change that may have been made."""
    return state != "my-label" or "successfully changed" in shown or "may have changed" in shown


def desx_key(s, ctx):
    s.choose(1, 3)   # Objects: generate, DESX
    s.ask("Key Name (HSM): ", "dk")
    s.ask("Exportable (y/[n]):", "y")
    s.ask("Define an Usage Profile (y/[n]):", "n")


def key_or_said(shown, state):
    """A generated key is said: whole, or as one that may have been made."""
    return not state or "Key generated successfully." in shown and "Key dk:" in shown or \
        "Key 'dk' may have been generated" in shown


def set_totp(s, ctx):
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "newbie")
    s.ask("Option: ", "4")   # Two Factor Authentication
    s.ask("Set Two Factor Authentication (y/[n]): ", "y")
    s.ask("Option: ", "2")   # OATH OTP Time
    s.ask("Seed Length (characters) [40]:", "")
    s.secret("Seed Data: ", SEED)
    s.ask("Initial Time (seconds) [0]: ", "")
    s.ask("Time Step (seconds) [30]: ", "")


def user_without_factor(hsm, ctx):
    add_user(hsm.sim, "newbie", "Token-Pass-01", 0)


def token_state(hsm, ctx):
    return user_state(hsm.sim, "newbie")["acl"] & USER_OTP_BIT != 0


def token_or_said(shown, state):
    """A factor set is said, at least as one that may have been set."""
    return not state or "successfully set." in shown or "may have been set" in shown


TABLE = {
    "create-user-totp": dict(walk=create_user_totp, menus=1, success="User 'newbie' successfully created.",
                             state=create_user_state, whole={"token": True},
                             words_match=create_user_words_match),
    "logs-retrieve": dict(walk=logs_retrieve, menus=2, success="Logs successfully retrieved.", state=folder_state,
                          whole=["hsm.log"], words_match=nothing_or_said),
    "pskc": dict(walk=pskc, menus=3, setup=pskc_setup, success="File translated successfully.", state=folder_state,
                 whole=["12345678", "token-2"], words_match=nothing_or_said),
    # undone: what the HSM holds after an error answer at any step that is
    # not passed over.
    "pkcs12": dict(walk=pkcs12, menus=3, setup=pkcs12_setup, success="File loaded successfully.",
                   state=operator_objects, whole=["pc", "pk", "pub"], undone=[], words_match=imported_or_said),
    "certificate": dict(walk=certificate, menus=3, setup=pkcs12_setup, success="File loaded successfully.",
                        state=operator_objects, whole=["cert1"], undone=[], words_match=imported_or_said),
    "custodian": dict(walk=custodian, menus=6, setup=custodian_setup,
                      success="Partition assembler has been granted read access", state=custodian_state,
                      whole=(["p1"], True), undone=([], False), words_match=part_or_said),
    "metadata": dict(walk=metadata_edit, menus=1, setup=metadata_setup,
                     success="Metadata of object 'ek' successfully changed.", state=label_of, whole="my-label",
                     words_match=label_or_said,
                     # a failed read of what is shown fails the session's status, and the
                     # edit still goes on; the object is shown again after the edit; the
                     # HSM's information reads among them share the keep-alive probe's
                     # code: their refusal fails the screen, the session goes on
                     reads=range(1, 64),
                     done=lambda shown, status: "successfully changed." in shown and status == 0),
    # One request (the status line is read from the new key's handle), but
    # its lost answer must not leave a key unsaid.
    # request 3 is the HSM's information read of the block-state read (the
    # same code as the keep-alive probe): its refusal fails the screen
    "set-totp": dict(walk=set_totp, menus=1, setup=user_without_factor, success="successfully set.", reads=(3,),
                     state=token_state, whole=True, undone=False, words_match=token_or_said),
    "desx-key": dict(walk=desx_key, menus=2, requests=1, success="desx, 192 bits, exportable.",
                     state=operator_objects, whole=["dk"], words_match=key_or_said),
}
assert all(any(row.get("table") == name for row in INVENTORY.values()) for name in TABLE)


PAUSE = "Press ENTER key to continue..."
MEASURED = {}


class Ended(Exception):
    """The screen paused before the prompt the walk waited for."""


class Walk:
    """Answers a screen's prompts in turn; a pause in place of the next
    prompt (a failed step) ends the walk."""

    def __init__(self, con):
        self.con, self.first = con, True

    def _wait(self, prompt):
        shown = self.con.expect(re.escape(prompt) + "|" + re.escape(PAUSE), regex=True)
        if shown.endswith(PAUSE) and not prompt.endswith(PAUSE):
            raise Ended()
        return shown

    def wait_any(self, *prompts):
        """Which of the prompts came (a pause ends the walk)."""
        pattern = "|".join(re.escape(p) for p in prompts + (PAUSE,))
        shown = self.con.expect(pattern, regex=True)
        if shown.endswith(PAUSE):
            raise Ended()
        return next(p for p in prompts if shown.endswith(p))

    def pick(self, entry, column="left"):
        shown = self.con.transcript() if self.first else self._wait("Option: ")
        self.first = False
        self.con.answer(menu_number(shown, entry, column))

    def go(self, *texts):
        """Menu entries by their texts, one menu after the other."""
        for text in texts:
            if not self.first:
                self._wait("Option: ")
            self.first = False
            self.con.answer(str(entry_number(self.con.text(), text)))

    def choose(self, *numbers):
        """Menu entries by number, one menu after the other."""
        for n in numbers:
            if not self.first:
                self._wait("Option: ")
            self.first = False
            self.con.answer(str(n))

    def ask(self, prompt, answer=""):
        """Waits for the prompt and answers it (None: waits only)."""
        self._wait(prompt)
        if answer is not None:
            self.con.answer(answer)

    def secret(self, prompt, value):
        self._wait(prompt)
        self.con.password(value)


def run(hsm, build_dir, op, ctx, actions=None):
    """One run of an operation from the main menu; (requests made from the
    menu's choice on, words shown, exit status)."""
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    before = len(hsm.requests())
    if actions:
        hsm.control({"cmd": "script", "actions": actions})
    mark = len(s.con.transcript())
    try:
        TABLE[op]["walk"](Walk(s.con), ctx)
        s.con.expect(PAUSE)
    except Ended:
        pass
    except ConsoleError:
        pass   # the console ended on its own (the session is gone)
    try:
        status = leave_menus(s.con) if s.con.child.isalive() else s.con.wait_exit()
    except ConsoleError:
        status = s.con.wait_exit()
    shown = s.con.transcript()[mark:]
    return len(hsm.requests()) - before, shown, status


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    return console_hsm


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("op", list(TABLE))
def test_each_request_failing_in_turn(console_hsm, build_dir, tmp_path, op, fault):
    hsm = console_hsm
    row = TABLE[op]
    hsm.control({"cmd": "hsmlog", "op": "set_log", "text": "1250101120000INFO    |00000001A1B2C3D4|an event\n"})

    def fresh(k):
        hsm.control({"cmd": "auth", "op": "reset"})
        hsm.control({"cmd": "user_admin", "op": "reset"})
        hsm.control({"cmd": "keys", "op": "clear"})
        hsm.control({"cmd": "clear"})
        add_user(hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
        ctx = tmp_path / f"run{k}" / "out"
        ctx.mkdir(parents=True)
        if row.get("setup"):
            row["setup"](hsm, str(ctx))
        return str(ctx)

    done = row.get("done", lambda shown, status: row["success"] in shown)
    # The measuring run (once per operation): every request of the
    # operation, the menus' probes first.
    if op not in MEASURED:
        ctx = fresh("measure")
        count, shown, status = run(hsm, build_dir, op, ctx)
        assert done(shown, status) and status == 0 and row["state"](hsm, ctx) == row["whole"], shown
        MEASURED[op] = count, [r["code"] for r in hsm.requests()][-count:]
    count, codes = MEASURED[op]
    # The menus' own probes come first (one per menu choice): a failed probe
    # ends the session by design; the operation's requests are the rest.
    assert count >= row["menus"] + row.get("requests", 2)
    for k in range(row["menus"], count):
        ctx = fresh(k)
        _, shown, status = run(hsm, build_dir, op, ctx, [{"kind": "pass"}] * k + [FAULTS[fault]])
        where = f"{op}: request {k} of {count} failing with {fault}"
        state = row["state"](hsm, ctx)
        if done(shown, status):
            # A step whose failure the operation may pass over (a keep-alive
            # probe): then the whole operation is done, and said so once.
            assert status == 0 and state == row["whole"], f"{where}: success said, the HSM holds {state}"
            # An error line shown counts for the session's status.
            assert "Error" not in shown, f"{where}: an error was shown, and the session ended with 0:\n{shown}"
            continue
        # An error answer fails the operation (100); a connection gone ends
        # the session (255), as the README's exit status table says.
        # A keep-alive probe the screen makes before a long input ends the
        # session when it fails, as the menus' probes do.
        ended = fault != "error" or (codes[k] == KEEP_ALIVE and k not in row.get("reads", ()))
        assert status == (SESSION_ENDED if ended else OPERATION_FAILED), f"{where}:\n{shown}"
        assert row["words_match"](shown, state), f"{where}: the result is {state}, the console said:\n{shown}"
        if fault == "error" and "undone" in row:
            assert state == row["undone"], f"{where}: not taken back, the HSM holds {state}:\n{shown}"


# The PKCS#12 import's requests from the menu's choice on: the three menus'
# probes, the public key name checked, the import, then the association:
# the private key opened, its public part read, the public key made, the
# certificate's and the key's metadata read, and the public key's, the
# certificate's and the key's metadata written.
P12_CODES = [1, 1, 1, 4, 67, 4, 9, 19, 54, 54, 54, 54, 54]
P12_AT = {"name-check": 3, "open": 5, "export": 6, "pub-import": 7, "read": 8, "pub-meta": 10, "cert-meta": 11,
          "key-meta": 12}
# The name check answered "no such object" although another session has
# made one of that name since.
RACED = {"kind": "error", "code": 5004, "read_payload": False}
TIE_WITH, TIE_MAYBE, TIE_WITHOUT, MAYBE_THERE = (
    "Now on the HSM, with their PKCS#11 association:", "Now on the HSM, and may have their PKCS#11 association:",
    "Now on the HSM, without their PKCS#11 association:", "May be on the HSM:")
# (step that fails, how, whether a foreign 'pub' was made after the name
# check) -> (words that must be shown, words that must not, what the HSM
# holds afterwards)
P12_ROWS = {
    # the foreign public key refused by the HSM: the import fails, only
    # what it made is removed, the foreign object keeps its contents
    ("pub-import", "as-is", True): (
        ["Public key 'pub' exists now (made after its name was checked): it was left as it is.",
         "Nothing was imported: 'pk', 'pc' removed from the HSM again."],
        ["File loaded successfully.", "'pub' removed"], ["pub"]),
    ("export", "error", True): (
        ["Error reading the public key from the private key.",
         "Nothing was imported: 'pk', 'pc' removed from the HSM again."],
        ["'pub' removed", "Error defining object's metadata"], ["pub"]),
    ("pub-import", "error", True): (
        ["Error creating the public key.", "Nothing was imported: 'pk', 'pc' removed from the HSM again."],
        ["'pub' removed"], ["pub"]),
    ("open", "error", False): (
        ["Error opening the private key.", "Nothing was imported: 'pk', 'pc' removed from the HSM again."],
        ["Error defining object's metadata"], []),
    ("export", "error", False): (["Error reading the public key from the private key."], [], []),
    ("pub-import", "error", False): (["Error creating the public key."], [], []),
    ("read", "error", False): (
        ["Error defining object's metadata.", "Nothing was imported: 'pub', 'pk', 'pc' removed from the HSM again."],
        [], []),
    # a lost answer: what each step's answer proves
    ("export", "lost-reply", False): (
        [f"{TIE_WITHOUT} 'pk', 'pc' (the connection ended)."], [MAYBE_THERE, "'pub'"], ["pc", "pk"]),
    ("pub-import", "lost-reply", False): (
        [f"{TIE_WITHOUT} 'pk', 'pc' (the connection ended).", f"{MAYBE_THERE} 'pub' (the HSM did not answer)."],
        [TIE_WITH, TIE_MAYBE], ["pc", "pk", "pub"]),
    ("read", "lost-reply", False): (
        [f"{TIE_WITHOUT} 'pub', 'pk', 'pc' (the connection ended)."], [MAYBE_THERE, TIE_WITH, TIE_MAYBE],
        ["pc", "pk", "pub"]),
    ("pub-meta", "lost-reply", False): (
        [f"{TIE_MAYBE} 'pub' (the HSM did not answer).", f"{TIE_WITHOUT} 'pk', 'pc' (the connection ended)."],
        [MAYBE_THERE, TIE_WITH], ["pc", "pk", "pub"]),
    ("cert-meta", "lost-reply", False): (
        [f"{TIE_WITH} 'pub' (the connection ended).", f"{TIE_MAYBE} 'pc' (the HSM did not answer).",
         f"{TIE_WITHOUT} 'pk' (the connection ended)."], [MAYBE_THERE], ["pc", "pk", "pub"]),
    ("key-meta", "lost-reply", False): (
        [f"{TIE_WITH} 'pub', 'pc' (the connection ended).", f"{TIE_MAYBE} 'pk' (the HSM did not answer)."],
        [MAYBE_THERE, TIE_WITHOUT], ["pc", "pk", "pub"]),
}


@pytest.mark.parametrize("step,how,raced", list(P12_ROWS))
def test_pkcs12_association_says_what_each_step_made(hsm, build_dir, tmp_path, step, how, raced):
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    if raced:
        put_key(hsm, "pub", 7, 0, owner=OPERATOR)
        foreign = hsm.control({"cmd": "meta", "op": "get", "user": OPERATOR, "name": "pub"})["doc"]
    at = P12_AT[step]
    before = [RACED if raced and k == P12_AT["name-check"] else {"kind": "pass"} for k in range(at)]
    actions = before + ([] if how == "as-is" else [FAULTS[how]])
    count, shown, status = run(hsm, build_dir, "pkcs12", str(ctx), actions)
    # the step made to fail is the one meant
    codes = [r["code"] for r in hsm.requests()][-count:]
    assert codes[:at + 1] == P12_CODES[:at + 1], codes
    said, unsaid, held = P12_ROWS[(step, how, raced)]
    for words in said:
        assert words in shown, f"{step} {how}: {words!r} not said:\n{shown}"
    for words in unsaid + ["File loaded successfully."]:
        assert words not in shown, f"{step} {how}: {words!r} said:\n{shown}"
    assert status == (OPERATION_FAILED if how != "lost-reply" else SESSION_ENDED), shown
    assert operator_objects(hsm, str(ctx)) == held, shown
    if raced:
        # the other session's object is left as it was, its metadata too
        assert hsm.control({"cmd": "meta", "op": "get", "user": OPERATOR, "name": "pub"})["doc"] == foreign


# An error answer after which the HSM ends the connection: the take-back
# cannot reach it (its first read of what it made fails), says what is left,
# and the session ends (255), as after any lost answer to a change. Nothing
# was asked to go, so nothing is said to be maybe gone.
ERROR_THEN_CLOSE = {"kind": "error", "code": 5021, "read_payload": True, "then": "close"}


@pytest.mark.parametrize("step,left", [("export", "'pk', 'pc'"), ("pub-import", "'pk', 'pc'"),
                                       ("read", "'pub', 'pk', 'pc'")])
def test_pkcs12_take_back_on_a_closed_connection_ends_the_session(hsm, build_dir, tmp_path, step, left):
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    at = P12_AT[step]
    count, shown, status = run(hsm, build_dir, "pkcs12", str(ctx), [{"kind": "pass"}] * at + [ERROR_THEN_CLOSE])
    codes = [r["code"] for r in hsm.requests()][-count:]
    assert codes[:at + 1] == P12_CODES[:at + 1], codes
    assert "Reading it back failed:" in shown and f"{TIE_WITHOUT} {left}." in shown, shown
    assert MAYBE_THERE not in shown and "Removing them failed:" not in shown, shown
    assert "File loaded successfully." not in shown, shown
    assert status == SESSION_ENDED, shown


def test_pkcs12_removals_after_a_lost_one_are_said_as_there(hsm, build_dir, tmp_path):
    """The first removal's answer lost: that object may be gone; the ones
    after it were never asked to go, so they are named as on the HSM."""
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    at = P12_AT["read"]
    actions = [{"kind": "pass"}] * at + [FAULTS["error"], {"kind": "acted", "for_code": 3}]
    _, shown, status = run(hsm, build_dir, "pkcs12", str(ctx), actions)
    assert f"{MAYBE_THERE} 'pub' (the HSM did not answer)." in shown, shown
    assert f"{TIE_WITHOUT} 'pk', 'pc'." in shown, shown
    assert status == SESSION_ENDED, shown
    assert operator_objects(hsm, str(ctx)) == ["pc", "pk"], shown


# ---- the end of input while a screen asks its values --------------------------------------------
# Every screen that asks several values and then changes something (the
# values' questions of the rows below: yes/no questions, questions with a
# shown default, optional values) cancels at the end of input: nothing is
# sent, no success line, the console ends with 1 as at any end of input.
# A row: (setup, the answers before the end of input as (prompt, answer)
# with a menu choice as ("menu", numbers) and a secret as ("secret", prompt,
# value), the prompt the input ends at, the state read, the success line).
END_OF_INPUT = 1
SKEEP_NEW = 150001   # the request code of a new safe-keeping secret
PKCS12_ANSWERS = [("File (local): ", "{ctx}/../in.p12"), ("secret", "Private key password: ", "p12pass")]
USER_ANSWERS = [("Option: ", "1"), ("User ID: ", "newbie"), ("secret", "Password: ", "Token-Pass-01"),
                ("secret", "Confirm password: ", "Token-Pass-01")]
M_OF_N = "Require Authorization on Local Console with M of N Scheme (y/[n]): "
TWO_FACTOR = "Require Two Factor Authentication (y/[n]): "
CHANGE_PWD = "Require User to Change Password at Next LogOn (y/[n]): "
META_HEAD = [("menu", (3,)), ("Name (HSM): ", "ek"), ("Option: ", "2"), ("CKA_SUBJECT", ""),
             ("CKA_OBJECT_ID", ""), ("UTF8_ID", ""), ("CKA_LABEL [", "my-label")]


def gflags(hsm, ctx):
    return hsm.control({"cmd": "admin", "op": "get"})["gflags"]


def newbie(hsm, ctx):
    return user_state(hsm.sim, "newbie")


def ek_metadata(hsm, ctx):
    doc = hsm.control({"cmd": "meta", "op": "get", "user": OPERATOR, "name": "ek"})["doc"]
    return doc.get("CKA_LABEL"), doc.get("CKA_ID"), doc.get("CKA_APPLICATION"), doc.get("CKA_TRUSTED")


def secrets_made(hsm, ctx):
    return len(hsm.requests(SKEEP_NEW))


def log_downloads(hsm, ctx):
    """What a log retrieval leaves: the files in ctx and the whole log asked
    for (from 0 to 0 as text, to 0xFFFFFFFF zipped); the screen's own reads
    of the log's first and last days are no download."""
    ranges = hsm.control({"cmd": "hsmlog", "op": "get"})["ranges"]
    return sorted(os.listdir(ctx)), [r for r in ranges if r[0] == 0 and r[1] in (0, 0xFFFFFFFF)]


LOGS_ZIPPED = [("go", "Logs...", "Retrieve"), ("Retrieve logs (y/[n]): ", "y"), ("Filter interval (y/[n]): ", "n"),
               ("Zip log in HSM before retrieving (y/[n]): ", "y"),
               ("Local file to save zipped logs: ", "{ctx}/logs.zip")]
POLICY = [("pick", "Policies", "right"), ("Option: ", "1")]
USERS = [("pick", "Create", "centre")] + USER_ANSWERS
AES = [("menu", (1, 4)), ("Key Name (HSM): ", "k1"), ("Option: ", "3")]
P12 = [("menu", (4, 2, 4))] + PKCS12_ANSWERS
EOI_ROWS = {
    "policy-tfa": (None, POLICY, "TFA with certificate for HTTPS (y/[n]): ", gflags, "Policy defined successfully."),
    "policy-authorized": (None, POLICY + [("TFA with certificate for HTTPS (y/[n]): ", "y")],
                          "Set Authorized state online (y/[n]): ", gflags, "Policy defined successfully."),
    "policy-legacy-tls": (None, POLICY + [("TFA with certificate for HTTPS (y/[n]): ", "y"),
                                          ("Set Authorized state online (y/[n]): ", "y")],
                          "Enable legacy TLS (y/[n]): ", gflags, "Policy defined successfully."),
    "user-m-of-n": (None, USERS, M_OF_N, newbie, "successfully created."),
    "user-two-factor": (None, USERS + [(M_OF_N, "n")], TWO_FACTOR, newbie, "successfully created."),
    "user-change-password": (None, USERS + [(M_OF_N, "n"), (TWO_FACTOR, "n")], CHANGE_PWD, newbie,
                             "successfully created."),
    "user-permission": (None, USERS + [(M_OF_N, "n"), (TWO_FACTOR, "n"), (CHANGE_PWD, "y")],
                        "(y/[n]): ", newbie, "successfully created."),
    "aes-exportable": (None, AES, "Exportable (y/[n]):", operator_objects, "Key generated successfully."),
    "aes-usage-profile": (None, AES + [("Exportable (y/[n]):", "y")], "Define an Usage Profile (y/[n]):",
                          operator_objects, "Key generated successfully."),
    "pkcs12-exportable": (pkcs12_setup, P12, "Exportable (y/[n]):", operator_objects, "File loaded successfully."),
    "pkcs12-usage-profile": (pkcs12_setup, P12 + [("Exportable (y/[n]):", "y")], "Define an Usage Profile (y/[n]):",
                             operator_objects, "File loaded successfully."),
    "pkcs12-public-key-name": (pkcs12_setup, P12 + [("Exportable (y/[n]):", "y"),
                                                    ("Define an Usage Profile (y/[n]):", "n"),
                                                    ("Private key name: ", "pk"),
                                                    ("X.509 certificate name (HSM): ", "pc")],
                               "Public key name (ENTER for none): ", operator_objects, "File loaded successfully."),
    "user-permissions-edit": (user_without_factor, [("pick", "Attributes", "centre"), ("User ID: ", "newbie"),
                                                    ("Option: ", "1"), ("Create/Remove Users", "y")],
                              "List Users", newbie, "successfully changed."),
    "object-permission-grant": (user_without_factor, [("go", "Permissions...", "Add"), ("User name: ", "newbie"),
                                                      ("Create/Read", "y")],
                                "Delete/Read", newbie, "successfully granted"),
    "safekeeping-new": (None, [("go", "Modules...", "Safe Keeping...", "New"), ("Secret Name (HSM): ", "s1"),
                               ("Option: ", "1"), ("M of N any state (y/[n]):", "y")],
                        "OATH (y/[n]):", secrets_made, "Secret created successfully."),
    "metadata-id": (metadata_setup, META_HEAD, "CKA_ID [", ek_metadata, "successfully changed."),
    "metadata-application": (metadata_setup, META_HEAD + [("CKA_ID [", "0102")], "CKA_APPLICATION [", ek_metadata,
                             "successfully changed."),
    "metadata-trusted": (metadata_setup, META_HEAD + [("CKA_ID [", "0102"), ("CKA_APPLICATION [", "app")],
                         "CKA_TRUSTED [", ek_metadata, "successfully changed."),
    "logs-unzip": (None, LOGS_ZIPPED, "Unzip log file now (y/[n]): ", log_downloads, "Logs successfully retrieved."),
}


def answer_all(s, answers, ctx):
    for step in answers:
        if step[0] == "go":
            s.go(*step[1:])
        elif step[0] == "menu":
            s.choose(*step[1])
        elif step[0] == "pick":
            s.pick(step[1], step[2])
        elif step[0] == "secret":
            s.secret(step[1], step[2])
        else:
            s.ask(step[0], step[1].replace("{ctx}", ctx))


@pytest.mark.parametrize("row", list(EOI_ROWS))
def test_end_of_input_at_a_value_sends_nothing(hsm, build_dir, tmp_path, row):
    setup, answers, at, state, success = EOI_ROWS[row]
    ctx = tmp_path / "out"
    ctx.mkdir()
    if setup:
        setup(hsm, str(ctx))
    before = state(hsm, str(ctx))
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    mark = len(s.con.transcript())
    walk = Walk(s.con)
    answer_all(walk, answers, str(ctx))
    walk.ask(at, None)
    s.con.end_input()
    status = s.con.wait_exit()
    shown = s.con.transcript()[mark:]
    # Said once: the screen that cancelled ends there, and no menu after it
    # says it again.
    assert shown.count("Operation cancelled!") == 1, shown
    assert success not in shown, shown
    assert status == END_OF_INPUT, shown
    assert state(hsm, str(ctx)) == before, shown


# A refused value in the metadata editor (too long, not hexadecimal) is
# said and asked again, as a refused number or yes/no answer is; the edits
# are written once, after the last question.
TOO_LONG = "Answer too long! At most 1024 bytes may be typed (an accented letter takes 2, some symbols 3 or 4)."
NOT_HEX = "Invalid input: only hexadecimal digits (0-9, A-F, a-f) are accepted."
REFUSED_META = {
    "id-too-long": (["AB" * 600], [TOO_LONG]),
    "id-not-hex-three-times": (["ZZ", "ZZ", "ZZ"], [NOT_HEX]),
    "id-too-long-then-not-hex": (["0" * 1025, "XY"], [TOO_LONG, NOT_HEX]),
}


@pytest.mark.parametrize("row", list(REFUSED_META))
def test_metadata_refused_value_is_asked_again(hsm, build_dir, tmp_path, row):
    refused, words = REFUSED_META[row]
    metadata_setup(hsm, None)
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    mark = len(s.con.transcript())
    walk = Walk(s.con)
    answer_all(walk, META_HEAD, "")
    for value in refused:
        walk.ask("CKA_ID [", value)
    walk.ask("CKA_ID [", "0102")
    while True:
        asked = s.con.expect(r"(\((string|hex|int|y/n)\): )|" + re.escape(PAUSE), regex=True)
        if asked.endswith(PAUSE):
            break
        s.con.enter()
    s.con.enter()
    s.con.expect("Option: ")
    s.con.answer("0")   # the object's actions: back
    status = leave_menus(s.con)
    shown = s.con.transcript()[mark:]
    for w in words:
        assert w in shown, shown
    assert "Metadata of object 'ek' successfully changed." in shown, shown
    assert status == 0, shown
    label, cka_id, _, _ = ek_metadata(hsm, None)
    assert (label, cka_id) == ("my-label", "0102"), shown


# The inventory of this kind, from the sources: a handler (with the same
# file's helpers it calls) that asks a question whose end of input gives a
# default ("n", the shown value) and then makes a change must check
# CancelledAtEndOfInput in between. A question whose "n" or empty answer
# returns at once is a cancel by itself. Those left as they are, and why:
DEFAULT_QUESTIONS = {"YesNo", "YesNoPostfixed", "GetFlag", "MakeMask", "MakeMaskEx", "Only2Options",
                     "AskDefaultYes", "EditIntOption", "GetIntAnswerUntilValid", "GetByteNumAnswerUntilValid",
                     "GetHexaAnswerUntilValid", "GetUseCIPFlag"}
# The client class's calls that change the HSM.
CLIENT_CHANGES = {"SetSecPolicyGflags", "ImportHSMPublicKey"}
# GetKeyAttributeFlags (another file's helper) ends with the check itself.
END_OF_INPUT_CHECKS = {"CancelledAtEndOfInput", "ConsoleInputEnded", "GetKeyAttributeFlags"}
CANCELS_AT_ONCE = re.compile(r"\)\s*!=\s*[01]\)\s*(\{[^}]*?)?return", re.S)
NOT_BEFORE_A_CHANGE = {
    # the label question comes after the card's shadow is written; the
    # next card's PIN prompt ends the set at the end of input
    ("users/smart_cards.cpp", "WriteCardSvmkAndLabel"), ("users/smart_cards.cpp", "WriteCardSvmkAndLabelSet"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCreateSvmk"), ("users/smart_cards.cpp", "HSMSubSmartCardOptCopySet"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCopyCard"),
    # the key's name, or the number of parts, follows: its empty answer
    # (and the end of input) cancels
    ("modules/components.cpp", "ImportKeyByParts"), ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptSplit"),
    # "Reset ..." answered "n" goes on to another confirmation that cancels
    ("users/users.cpp", "SetResetTFAtoUsr"), ("users/users.cpp", "UsrsOptAttributes"),
}


def question_events(funcs, name, seen=frozenset()):
    if name in seen:
        return []
    out, body = [], funcs[name][1]
    for m in CALL.finditer(body):
        callee = m.group(1)
        if callee in END_OF_INPUT_CHECKS:
            out.append(("check", callee))
        elif callee in DEFAULT_QUESTIONS:
            if not CANCELS_AT_ONCE.search(body[m.start():body.find(";", m.start()) + 80]):
                out.append(("question", callee))
        elif callee in CHANGES or callee in CLIENT_CHANGES:
            out.append(("change", callee))
        elif callee in funcs and callee != name:
            out += question_events(funcs, callee, seen | {name})
    return out


def unchecked_defaults():
    found = {}
    for path in screen_sources():
        funcs = functions(path)
        for fn, (signature, _) in funcs.items():
            if "SMenuOption* option" not in signature:
                continue
            asked = None
            for kind, callee in question_events(funcs, fn):
                if kind == "question":
                    asked = asked or callee
                elif kind == "check":
                    asked = None
                elif asked:
                    found[(os.path.relpath(path, SCREENS), fn)] = (asked, callee)
                    break
    return found


def test_every_default_taking_question_is_checked_before_a_change():
    found = unchecked_defaults()
    unchecked = {k: v for k, v in found.items() if k not in NOT_BEFORE_A_CHANGE}
    assert not unchecked, "a question's default would be sent at the end of input:\n" + \
        "\n".join(f"{k}: {v}" for k, v in unchecked.items())
    assert set(NOT_BEFORE_A_CHANGE) <= set(found), set(NOT_BEFORE_A_CHANGE) - set(found)
