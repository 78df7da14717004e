# SPDX-License-Identifier: Apache-2.0
"""The HSM user dialogs and the current-user page, each opened by the test
host (page_host/) against the simulated HSM."""
import os
import pwd
import re
import secrets
import zlib

import pytest

from gui_driver import boxes as gui_boxes
from gui_driver import DriverError, _atspi, answer_registry, wait_for, write_credential, write_settings, xdotool

USER = "operator"
TABLE = "h7s$a4"          # the directory users' substitution table of these tests
AD_USER = "hsmad"         # a directory user; its derived password:
AD_PASSWORD = "7$mad"
RESERVED = "IntegracaoAD"
SERIAL = "SIM0000001"     # what the simulator reports
HSM_TARGET = "velkor_hsmuser" + SERIAL
ACCOUNT = pwd.getpwuid(os.getuid()).pw_name  # the host's logged-on account


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    """Keeps this process answering the accessibility registry while a test
    waits: the registry's calls to a silent client stall every program's
    registration behind them. The driver's waits do it, on this thread."""
    answer_registry(True)
    yield
    answer_registry(False)


@pytest.fixture(scope="session")
def host_program(build_dir):
    path = os.path.join(build_dir, "tests", "gui", "page_host", "velkorcon_page_host")
    if not os.path.exists(path):
        pytest.fail("velkorcon_page_host is not built")
    return path


@pytest.fixture
def trust(hsm_sim_pki):
    return {"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"]}


@pytest.fixture
def hsm(hsm_sim):
    """The simulator with the console's user; its password is hsm.password."""
    hsm_sim.password = "Op-" + secrets.token_hex(4)
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": hsm_sim.password})
    return hsm_sim


def read_credentials(config_home):
    """target -> (user, secret) of the user's credential store."""
    path = os.path.join(config_home, "velkor", "credentials")
    if not os.path.exists(path):
        return {}
    out = {}
    with open(path) as f:
        for line in f.read().splitlines()[1:-1]:
            target, user, secret, crc = line.split(" ")
            assert int(crc, 16) == zlib.crc32(f"{target} {user} {secret}".encode()) & 0xffffffff
            out[bytes.fromhex(target).decode()] = (bytes.fromhex(user).decode(), bytes.fromhex(secret).decode())
    return out


def users_state(sim):
    return sim.control({"cmd": "user_admin", "op": "state"})["users"]


def open_host(console, host_program, sim, trust, name, *extra, settings=""):
    """Starts the test host on `name`. A start whose registration with the
    accessibility bus went unanswered (the bus's own 25-second stall, seen
    now and then on a loaded machine) never shows in the tree: that run is
    ended and the host started again."""
    write_settings(console.config, f"[general]\nlastip={sim.addr}\n{settings}")
    for attempt in range(3):
        run = console(args=[name, *extra], env=trust, program=host_program)
        try:
            run.app(timeout=30)
            return run
        except DriverError:
            run.kill()
    raise DriverError(f"the test host never reached the accessibility tree ({name})")


def hsm_target(config_home):
    """The per-HSM credential's target, when one is stored."""
    targets = [t for t in read_credentials(config_home) if t.startswith("velkor_hsmuser") and t != "velkor_hsmuser"]
    return targets[0] if targets else None


def type_into(run, title, node, text):
    run.click(node)
    run.type_text(title, text)


def result_label(run, code):
    return run.find("label", f"Result: {code}")


def click_ok(run, title):
    run.answer_dialog(title, "OK")


def error_code(run, error, code):
    """The HSM error dialog names the code first."""
    run.find("label", re.compile(f"Error Code: {code}\\b.*", re.S), root=error)


def close_error(run, error):
    """The HSM error dialog: its one button closes it."""
    buttons = run.find_all("push button", root=error)
    assert buttons, "the error dialog has no button"
    run.click(buttons[-1])


def store_console_login(config_home, sim, user=USER, password=None):
    write_credential(config_home, "velkor_hsmuser", f"{user}@{sim.addr}", password or sim.password)


# ---- SecretConfig --------------------------------------------------------------
def test_secret_config(console, host_program, hsm, trust, shots):
    title = "Secret Configuration"
    run = open_host(console, host_program, hsm, trust, "SecretConfig")
    dialog = run.window(title)
    run.find("label", f"IP address: {hsm.addr}", root=dialog)
    shots.take("opened")
    # An empty field ends the dialog as cancelled; nothing is stored.
    type_into(run, title, run.find("entry", "HSM User", root=dialog), USER)
    click_ok(run, title)
    result_label(run, 5101)
    shots.take("empty-password-cancelled")
    assert hsm_target(run.home + "/.config") is None
    # A refused login shows the error dialog; the dialog stays open.
    run.click(run.find("push button", "Open"))
    dialog = run.window(title)
    type_into(run, title, run.find("entry", "HSM User", root=dialog), USER)
    type_into(run, title, run.find("password text", "Password", root=dialog), "wrong-pass")
    click_ok(run, title)
    error = run.window("Error")
    error_code(run, error, 5002)
    shots.take("refused-login-error")
    close_error(run, error)
    dialog = run.window(title)
    shots.take("still-open")
    assert hsm_target(run.home + "/.config") is None
    # A working login is stored per HSM, with the CSP's credential, and said so.
    password = run.find("password text", "Password", root=dialog)
    run.click(password)
    run.key(title, "ctrl+a", "BackSpace")
    run.type_text(title, hsm.password)
    click_ok(run, title)
    run.window("Credentials settings")
    run.find("label", f'HSM user "{USER}" set sucessfully.')
    shots.take("stored")
    run.answer_dialog("Credentials settings", "OK")
    result_label(run, 5100)
    creds = read_credentials(run.home + "/.config")
    target = hsm_target(run.home + "/.config")
    assert target is not None and len(target) > len("velkor_hsmuser")
    assert creds[target] == (USER, hsm.password)
    assert creds["velkor_csphsm"] == (USER, hsm.password)


def is_enabled(node):
    return node.getState().contains(_atspi().STATE_SENSITIVE)


def add_sim_user(sim, name, password="Pass-0001", acl=None):
    command = {"cmd": "auth", "op": "add_user", "name": name, "password": password}
    if acl is not None:
        command["acl"] = acl
    sim.control(command)


def message(run, title, text, shots, step):
    """A message box: its text is checked, the screen kept, OK pressed."""
    box = run.window(title)
    run.find("label", text, root=box)
    shots.take(step)
    run.answer_dialog(title, "OK")


# ---- AddUser ---------------------------------------------------------------------
def test_add_user(console, host_program, hsm, trust, shots):
    title = "Add new user"
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    run = open_host(console, host_program, hsm, trust, "AddUser")
    dialog = run.window(title)
    shots.take("opened")
    click_ok(run, title)
    message(run, "Empty fields", "Username and Password can't be empty.", shots, "empty-fields")
    type_into(run, title, run.find("entry", "Username", root=dialog), "newuser")
    type_into(run, title, run.find("password text", "Password", root=dialog), "New-Pass-1")
    type_into(run, title, run.find("password text", "Repeat Password", root=dialog), "New-Pass-2")
    click_ok(run, title)
    message(run, "Empty fields", "Passwords do not match.", shots, "mismatch")
    repeat = run.find("password text", "Repeat Password", root=dialog)
    run.click(repeat)
    run.key(title, "ctrl+a", "BackSpace")
    run.type_text(title, "New-Pass-1")
    click_ok(run, title)
    message(run, "New user", f"New user newuser created on the HSM {hsm.addr}.", shots, "created")
    result_label(run, 5100)
    assert users_state(hsm)["newuser"]["acl"] == 0x17F
    # The same name again: the HSM refuses (5013), the dialog ends as cancelled.
    run.click(run.find("push button", "Open"))
    dialog = run.window(title)
    type_into(run, title, run.find("entry", "Username", root=dialog), "newuser")
    type_into(run, title, run.find("password text", "Password", root=dialog), "New-Pass-1")
    type_into(run, title, run.find("password text", "Repeat Password", root=dialog), "New-Pass-1")
    click_ok(run, title)
    message(run, "New user", f"The HSM {hsm.addr} refused to create the user newuser: User already exists (error "
            "5013). Nothing was changed on the HSM.", shots, "refused")
    result_label(run, 5101)


# ---- ChangePass ------------------------------------------------------------------
def test_change_password(console, host_program, hsm, trust, shots, velkorcon_program):
    title = "Change current user password"
    hsm.control({"cmd": "admin", "op": "set_policy", "policy": [3, 90, 5, 10, 1, 1, 1]})
    store_console_login(console.config, hsm)
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    run = open_host(console, host_program, hsm, trust, "ChangePass", "--serial", SERIAL)
    dialog = run.window(title)
    ok = run.find("push button", "OK", root=dialog)
    assert not is_enabled(ok)
    first = run.find("password text", "New password", root=dialog)
    second = run.find("password text", "Repeat new password", root=dialog)
    # Shorter than the policy's ten characters: disabled, also when both are equal.
    type_into(run, title, first, "Short-12")
    type_into(run, title, second, "Short-12")
    shots.take("short-and-equal")
    assert not is_enabled(ok)
    run.click(first)
    run.key(title, "ctrl+a", "BackSpace")
    run.type_text(title, "Long-pass-1")
    assert not is_enabled(ok)
    run.click(second)
    run.key(title, "ctrl+a", "BackSpace")
    run.type_text(title, "Long-pass-1")
    wait_for("OK enabled", lambda: is_enabled(ok))
    shots.take("long-and-equal")
    click_ok(run, title)
    message(run, "Password change", f"Password from user {USER} changed on the HSM {hsm.addr}.", shots, "changed")
    result_label(run, 5100)
    creds = read_credentials(console.config)
    assert creds[HSM_TARGET] == (USER, "Long-pass-1")
    # The console's own login follows: its login test passes with no retyping.
    assert creds["velkor_hsmuser"] == (f"{USER}@{hsm.addr}", "Long-pass-1")
    test = console(args=["/hsm_call_test"], env=trust, program=velkorcon_program)
    assert test.wait_exit(60) == 100


def configure_provider(config_home, sim, password):
    """The CryptoAPI provider pointed at the simulator with the console's user,
    as the console writes its file and login."""
    folder = os.path.join(config_home, "VelkorNetworks")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "velkor_hsm_csp.ini"), "w") as f:
        f.write(f"[general]\nhost={sim.addr}\nport={sim.port}\n")
    write_credential(config_home, "velkor_csphsm", USER, password)


def probe(console, program, trust, mode):
    return console(args=[mode], env=trust, program=program).wait_exit(60)


@pytest.mark.parametrize("per_hsm", [True, False], ids=["with-per-hsm-login", "without-per-hsm-login"])
def test_page_changes_the_current_users_password(console, host_program, hsm, trust, shots, velkorcon_program,
                                                 per_hsm):
    """The page's password change names the console's user and moves every
    stored copy of that login to the new password, whether or not a per-HSM
    login is stored; no user name changes and no login is added."""
    title = "Change current user password"
    new_password = "Changed-pw-9"
    store_console_login(console.config, hsm)
    configure_provider(console.config, hsm, hsm.password)
    write_credential(console.config, "velkor_p11hsm", USER, "")
    if per_hsm:
        write_credential(console.config, HSM_TARGET, USER, hsm.password)
    before = read_credentials(console.config)
    assert probe(console, velkorcon_program, trust, "/csp_call_test") == 100
    run = open_host(console, host_program, hsm, trust, "AssistPanel", "--serial", SERIAL)
    frame = run.window("Page host - AssistPanel")
    shots.take("page")
    run.click(run.find("push button", "Change current user password", root=frame))
    dialog = run.window(title)
    type_into(run, title, run.find("password text", "New password", root=dialog), new_password)
    type_into(run, title, run.find("password text", "Repeat new password", root=dialog), new_password)
    ok = run.find("push button", "OK", root=dialog)
    wait_for("OK enabled", lambda: is_enabled(ok))
    click_ok(run, title)
    message(run, "Password change", f"Password from user {USER} changed on the HSM {hsm.addr}.", shots, "changed")
    after = read_credentials(console.config)
    assert sorted(after) == sorted(before), "a login was added or removed"
    for target, (user, _) in before.items():
        assert after[target][0] == user, target
    expected = {"velkor_hsmuser": new_password, "velkor_csphsm": new_password, "velkor_p11hsm": ""}
    if per_hsm:
        expected[HSM_TARGET] = new_password
    assert {target: secret for target, (_, secret) in after.items()} == expected
    # The provider and the console still log in, with no retyping.
    assert probe(console, velkorcon_program, trust, "/csp_call_test") == 100
    assert probe(console, velkorcon_program, trust, "/hsm_call_test") == 100


def test_a_password_change_without_a_console_login_changes_nothing(console, host_program, hsm, trust, shots):
    """Without a login for that HSM there is no user to name: the box names
    the HSM, nothing is sent, and every stored login is as it was."""
    title = "Change current user password"
    configure_provider(console.config, hsm, hsm.password)
    write_credential(console.config, HSM_TARGET, "", hsm.password)
    before = read_credentials(console.config)
    run = open_host(console, host_program, hsm, trust, "ChangePass", "--serial", SERIAL)
    dialog = run.window(title)
    type_into(run, title, run.find("password text", "New password", root=dialog), "Changed-pw-9")
    type_into(run, title, run.find("password text", "Repeat new password", root=dialog), "Changed-pw-9")
    ok = run.find("push button", "OK", root=dialog)
    wait_for("OK enabled", lambda: is_enabled(ok))
    click_ok(run, title)
    message(run, "Password change",
            re.compile(re.escape(f"There is no stored login for the HSM {hsm.addr} (serial {SERIAL}): nothing was "
                                 "changed.") + ".*", re.S), shots, "no-console-login")
    result_label(run, 5101)
    assert read_credentials(console.config) == before


# ---- SharePartition --------------------------------------------------------------
def share_setup(console, hsm, acl=None):
    if acl is not None:
        hsm.control({"cmd": "auth", "op": "add_user", "name": USER, "password": hsm.password, "acl": acl})
    store_console_login(console.config, hsm)
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    write_credential(console.config, "velkor_csphsm", "cspuser", "Pass-0001")
    for name, acl_value in (("alice", 0x40F), ("bob", 0x7FF), ("carol", 0x7F4), ("dave", 0x40F),
                            ("cspuser", 0x7F0)):
        add_sim_user(hsm, name, acl=acl_value)
    hsm.control({"cmd": "user_admin", "op": "trust", "truster": USER, "trustee": "dave", "perm": 2})


def add_to_selection(run, node):
    """Ctrl and a click: the row joins the list's selection."""
    xdotool("keydown", "ctrl")
    try:
        run.click(node)
    finally:
        xdotool("keyup", "ctrl")


def cells(run, root):
    return [n.name for n in run.find_all("table cell", root=root)]


def test_share_two_lists(console, host_program, hsm, trust, shots):
    title = "Sharing"
    share_setup(console, hsm)
    run = open_host(console, host_program, hsm, trust, "SharePartition")
    dialog = run.window(title)
    run.find("table cell", "dave", root=dialog)
    shots.take("opened")
    # On a loaded machine the table's cells reach the accessibility tree one
    # by one: wait for every user the HSM has.
    wanted = {"alice", "bob", "carol", "dave", USER}
    names = wait_for("every user listed", lambda: (lambda n: n if wanted <= set(n) else None)(cells(run, dialog)))
    assert "cspuser" not in names and RESERVED not in names
    run.click(run.find("table cell", "alice", root=dialog))
    add_to_selection(run, run.find("table cell", "bob", root=dialog))
    shots.take("two-selected")
    run.click(run.find("push button", "Add to Trusted Users", root=dialog))
    state = wait_for("trust written", lambda: (lambda s: s if s["bob"]["acl"] != 0x7FF else None)(users_state(hsm)))
    assert state["alice"]["acl"] == 0x002      # 0x00F and 0x400 cleared, 0x2 set
    assert state["bob"]["acl"] == 0x3F2
    shots.take("added")
    # Back the other way: only the trust bits are cleared.
    run.click(run.find("table cell", "dave", root=dialog))
    run.click(run.find("push button", "Remove from Trusted Users", root=dialog))
    wait_for("dave withdrawn", lambda: users_state(hsm)["dave"]["acl"] == 0x400)
    shots.take("removed")
    # A failure in the middle: the first row moves, the second stays, and
    # one box says what the HSM holds for each.
    hsm.script({"kind": "pass", "for_code": 23}, {"kind": "error", "code": 5020, "for_code": 23})
    run.click(run.find("table cell", "carol", root=dialog))
    add_to_selection(run, run.find("table cell", "dave", root=dialog))
    run.click(run.find("push button", "Add to Trusted Users", root=dialog))
    message(run, "Error", f"Read access could not be given to every selected user on the HSM {hsm.addr}. What the "
            "HSM now holds:\ncarol: given read access.\ndave: not changed: User not found (error 5020).", shots,
            "failed-in-the-middle")
    state = users_state(hsm)
    assert state["carol"]["acl"] == 0x3F2 and state["dave"]["acl"] == 0x400
    shots.take("after-failure")
    run.answer_dialog(title, "Close")
    result_label(run, 5100)
    # What the dialog shows on opening again is what the HSM keeps.
    run.click(run.find("push button", "Open"))
    dialog = run.window(title)
    run.find("table cell", "carol", root=dialog)
    shots.take("reopened")


def test_share_manual_layout_without_list_permission(console, host_program, hsm, trust, shots):
    title = "Sharing"
    share_setup(console, hsm, acl=0x7F0 & ~0xC0)  # neither the list right nor the operator's
    run = open_host(console, host_program, hsm, trust, "SharePartition")
    dialog = run.window(title)
    run.find("push button", "Add", root=dialog)
    shots.take("manual-layout")
    assert "alice" not in cells(run, dialog)
    type_into(run, title, run.find("entry", "User name", root=dialog), "alice")
    run.key(title, "Return")
    message(run, "User added", "User added to trusted list.", shots, "added-with-enter")
    assert users_state(hsm)["alice"]["acl"] == 0x002
    run.find("table cell", "alice", root=dialog)
    run.click(run.find("push button", "Remove", root=dialog))
    message(run, "Select one or more", "Select one or more users to remove from trusted list.", shots,
            "nothing-selected")
    run.click(run.find("table cell", "dave", root=dialog))
    run.click(run.find("push button", "Remove", root=dialog))
    message(run, "User removed", "User removed from trusted list.", shots, "removed")
    assert users_state(hsm)["dave"]["acl"] == 0x400
    assert "dave" not in cells(run, dialog)


# ---- the current-user page -----------------------------------------------------
def test_page_changes_user_with_and_without_list_permission(console, host_program, hsm, trust, shots):
    title = "Page host - AssistPanel"
    add_sim_user(hsm, "limited", "Lim-Pass-1", acl=0x20)
    store_console_login(console.config, hsm)
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    run = open_host(console, host_program, hsm, trust, "AssistPanel")
    frame = run.window(title)
    run.find("label", "Current user:", root=frame)
    run.find("label", USER, root=frame)
    create = run.find("push button", "Create user", root=frame)
    shots.take("opened")
    # With list permission: the list, the password, the message, the new user.
    run.click(run.find("push button", "Change HSM user", root=frame))
    chooser = run.window("Change User")
    run.find("label", "Please choose user", root=chooser)
    assert RESERVED not in cells(run, chooser)
    run.click(run.find("table cell", "limited", root=chooser))
    shots.take("user-list")
    run.answer_dialog("Change User", "OK")
    password = run.window("Password")
    run.find("label", "Please type user password:", root=password)
    run.type_text("Password", "Lim-Pass-1")
    run.answer_dialog("Password", "OK")
    message(run, "User changed", "Changed user to: limited", shots, "changed")
    run.find("label", "limited", root=frame)
    assert read_credentials(console.config)[HSM_TARGET] == ("limited", "Lim-Pass-1")
    # "Create user" follows bit 0x10 of the console's own user.
    assert is_enabled(create)
    # A console user without list permission: the question, then the credential dialog.
    store_console_login(console.config, hsm, user="limited", password="Lim-Pass-1")
    run.click(run.find("push button", "Change HSM user", root=frame))
    question = run.window("No list permission")
    run.find("label", re.compile("Your user might not have permission to list other users.*"), root=question)
    shots.take("no-list-permission")
    run.answer_dialog("No list permission", "Yes")
    dialog = run.window("Secret Configuration")
    type_into(run, "Secret Configuration", run.find("entry", "HSM User", root=dialog), USER)
    type_into(run, "Secret Configuration", run.find("password text", "Password", root=dialog), hsm.password)
    click_ok(run, "Secret Configuration")
    message(run, "Credentials settings", f'HSM user "{USER}" set sucessfully.', shots, "set-by-dialog")
    run.find("label", USER, root=frame)
    wait_for("Create user disabled", lambda: not is_enabled(create))
    shots.take("create-disabled")


def ad_setup(console, hsm, table=""):
    store_console_login(console.config, hsm)
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    add_sim_user(hsm, RESERVED, "58206914")
    add_sim_user(hsm, AD_USER, AD_PASSWORD)
    mapping = f"{AD_USER} {ACCOUNT} x\n"
    hsm.control({"cmd": "keys", "op": "put", "owner": RESERVED, "name": "addb", "alg": 12, "attrs": 0,
                 "data_hex": mapping.encode().hex()})
    return f"adtable={table}\n" if table else ""


def test_page_with_directory_integration_without_a_table(console, host_program, hsm, trust, shots):
    title = "Page host - AssistPanel"
    settings = ad_setup(console, hsm)
    run = open_host(console, host_program, hsm, trust, "AssistPanel", "--ad", settings=settings)
    frame = run.window(title)
    run.find("label", "Integrated with Active Directory", root=frame)
    run.find("label", "This user is not in the AD domain", root=frame)
    run.find("label", USER, root=frame)
    shots.take("local-user")
    run.click(run.find("push button", "Change to your AD user", root=frame))
    message(run, "Not in AD group", "Error trying to connect to the HSM.\nYour machine is not in the HSM AD group.",
            shots, "not-in-group")
    assert read_credentials(console.config)[HSM_TARGET] == (USER, hsm.password)


def test_page_switches_to_the_directory_user(console, host_program, hsm, trust, shots):
    title = "Page host - AssistPanel"
    settings = ad_setup(console, hsm, TABLE)
    run = open_host(console, host_program, hsm, trust, "AssistPanel", "--ad", settings=settings)
    frame = run.window(title)
    run.click(run.find("push button", "Change to your AD user", root=frame))
    message(run, "Credentials settings", f'HSM user "{ACCOUNT}" set sucessfully.', shots, "switched")
    creds = read_credentials(console.config)
    assert creds[HSM_TARGET] == (AD_USER, AD_PASSWORD)
    assert creds["velkor_csphsm"] == (AD_USER, AD_PASSWORD)
    # The page again, for a directory user: the account's name and the toggle.
    toggle = run.find("toggle button", "Show HSM user", root=frame)
    run.find("label", ACCOUNT, root=frame)
    assert run.absent("label", "This user is not in the AD domain")
    assert not is_enabled(run.find("push button", "Create user", root=frame))
    shots.take("directory-user")
    run.click(toggle)
    run.find("toggle button", "Show AD user", root=frame)
    run.find("label", AD_USER, root=frame)
    shots.take("showing-hsm-user")
    run.click(run.find("toggle button", "Show AD user", root=frame))
    run.find("label", ACCOUNT, root=frame)


# ---- the per-HSM login check ---------------------------------------------------
@pytest.mark.parametrize("case", ["none-local-yes", "none-directory-no", "stored-working", "stored-refused"])
def test_ensure_hsm_user_credential(console, host_program, hsm, trust, shots, case):
    store_console_login(console.config, hsm)
    args = ["EnsureHsmUserCredential"]
    if case == "none-directory-no":
        args.append("--ad")
        add_sim_user(hsm, RESERVED, "58206914")
    if case.startswith("stored"):
        write_credential(console.config, HSM_TARGET, USER,
                         hsm.password if case == "stored-working" else "wrong-pass")
    run = open_host(console, host_program, hsm, trust, *args)
    if case == "none-local-yes":
        box = run.window("Missing/Wrong secret")
        run.find("label", re.compile("To use this option you need a user created in the device.*"), root=box)
        shots.take("question")
        run.answer_dialog("Missing/Wrong secret", "Yes")
        dialog = run.window("Secret Configuration")
        type_into(run, "Secret Configuration", run.find("entry", "HSM User", root=dialog), USER)
        type_into(run, "Secret Configuration", run.find("password text", "Password", root=dialog), hsm.password)
        click_ok(run, "Secret Configuration")
        run.answer_dialog("Credentials settings", "OK")
    elif case == "none-directory-no":
        box = run.window("Missing/Wrong secret")
        run.find("label", re.compile("You are trying to connect to a HSM that is configured to use Active "
                                     "Directory.*", re.S), root=box)
        shots.take("question")
        run.answer_dialog("Missing/Wrong secret", "No")
    expected = 5100 if case in ("none-local-yes", "stored-working") else 5101
    result_label(run, expected)
    shots.take("result")
    stored = read_credentials(console.config).get(HSM_TARGET)
    if expected == 5100:
        assert stored == (USER, hsm.password)
    else:
        assert stored is None


# ---- a folder that cannot be synced ------------------------------------------------
def boxes(run, *but):
    """The titles of the host's top-level windows on screen but its frame and `but`."""
    return [t for t in gui_boxes(run, "Page host") if t not in but]


def unsynced(config_home, *names):
    """The notes on files written under `config_home` whose folder could not be synced."""
    return [f"The file {os.path.join(config_home, name)} was written, but its folder could not be synced, so it may "
            "be missing after a crash: Input/output error." for name in names]


def secret_config(run, hsm):
    dialog = run.window("Secret Configuration")
    type_into(run, "Secret Configuration", run.find("entry", "HSM User", root=dialog), USER)
    type_into(run, "Secret Configuration", run.find("password text", "Password", root=dialog), hsm.password)
    click_ok(run, "Secret Configuration")
    return "Secret Configuration"


def change_user(run, hsm):
    frame = run.window("Page host - AssistPanel")
    run.click(run.find("push button", "Change HSM user", root=frame))
    chooser = run.window("Change User")
    run.click(run.find("table cell", "limited", root=chooser))
    run.answer_dialog("Change User", "OK")
    run.window("Password")
    run.type_text("Password", "Lim-Pass-1")
    run.answer_dialog("Password", "OK")
    return "Password"


def change_password(run, hsm):
    title = "Change current user password"
    dialog = run.window(title)
    type_into(run, title, run.find("password text", "New password", root=dialog), "Long-pass-1")
    type_into(run, title, run.find("password text", "Repeat new password", root=dialog), "Long-pass-1")
    ok = run.find("push button", "OK", root=dialog)
    wait_for("OK enabled", lambda: is_enabled(ok))
    click_ok(run, title)
    return title


def csp_login(run, hsm):
    title = "CSP Configuration"
    dialog = run.window(title)
    type_into(run, title, run.find_all("text", None, root=dialog)[0], USER)
    type_into(run, title, run.find("password text", None, root=dialog), hsm.password)
    click_ok(run, title)
    return title


UNSYNCED_FLOWS = {
    # host entry, how the click is made, the box, its success words, the files written
    "secret-config": ("SecretConfig", secret_config, "Credentials settings", f'HSM user "{USER}" set sucessfully.',
                      ["velkor/credentials", "VelkorNetworks/velkor_hsm_csp.ini"]),
    "change-user": ("AssistPanel", change_user, "User changed", "Changed user to: limited",
                    ["velkor/credentials", "VelkorNetworks/velkor_hsm_csp.ini"]),
    "change-password": ("ChangePass", change_password, "Password change",
                        "Password from user operator changed on the HSM {addr}.", ["velkor/credentials"]),
    "csp-login": ("CSPConfig", csp_login, "CSP settings", "CSP settings set to\n\nIP: {addr}\nUser: operator",
                  ["VelkorNetworks/velkor_hsm_csp.ini", "velkor/credentials"]),
}


@pytest.mark.parametrize("flow", sorted(UNSYNCED_FLOWS))
def test_a_stored_login_whose_folder_cannot_be_synced_is_one_success_box(console, host_program, hsm, trust, shots,
                                                                         build_dir, flow):
    """The stored login is written but its folder cannot be synced (the
    file-fault shim fails every folder sync under the settings): the click
    went through, so its one box is its success, with the note in it."""
    entry, click, title, words, files = UNSYNCED_FLOWS[flow]
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    add_sim_user(hsm, "limited", "Lim-Pass-1", acl=0x20)
    store_console_login(console.config, hsm)
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    env = {**trust, "LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": console.config, "VQ_FILE_FAULT_CALL": "folder-fsync",
           "VQ_FILE_FAULT_ERRNO": "EIO"}
    write_settings(console.config, f"[general]\nlastip={hsm.addr}\n")
    run = None
    for _ in range(3):
        run = console(args=[entry, "--serial", SERIAL], env=env, program=host_program)
        try:
            run.app(timeout=30)
            break
        except DriverError:
            run.kill()
    opener = click(run, hsm)
    box = run.window(title)
    shots.take("said")
    texts = [n.name for n in run.find_all("label", None, root=box)]
    said = [t for t in texts if t.startswith(words.format(addr=hsm.addr) + "\n\n")]
    assert len(said) == 1, texts
    # The notes follow the success words, one a line, each file once.
    notes = said[0][len(words.format(addr=hsm.addr)) + 2:].split("\n")
    assert sorted(notes) == sorted(unsynced(console.config, *files)), notes
    # The success box is the click's first and only box.
    assert boxes(run, opener) == [title], boxes(run, opener)
    run.answer_dialog(title, "OK")
    wait_for("the box to close", lambda: title not in boxes(run))
    assert boxes(run, opener) == [], boxes(run, opener)
