# SPDX-License-Identifier: Apache-2.0
"""The cloud pages (cloud provider, cloud account, telemetry), the cloud
account dialog in both modes and the account chooser, each opened by the test
host (page_host/) against the fake cloud service."""
import json
import os
import re
import subprocess

import pytest

from gui_driver import boxes as gui_boxes
from gui_driver import (DriverError, count_pixels, extents, pixel, read_setting, wait_for, write_credential,
                        write_settings)
from test_user_pages import (answer_the_registry, hsm, host_program, read_credentials,  # noqa: F401 (fixtures)
                             store_console_login, trust)

EMAIL = "owner@example.test"
PASSWORD = "Cloud-pw-1"
SERIAL = "SIM-CLOUD-1"


@pytest.fixture
def cloud(tmp_path):
    folder = tmp_path / "cloud"
    folder.mkdir()
    script = os.path.join(os.path.dirname(__file__), "..", "support", "cloud_service.py")
    proc = subprocess.Popen(["/usr/bin/python3", script, "--dir", str(folder), "--addr", "127.0.0.1"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line and line[0] == "READY", line
    proc.host = f"{line[1]}:{line[2]}"
    proc.ca = str(folder / "pki" / "ca.crt")
    proc.folder = folder
    yield proc
    proc.kill()
    proc.wait()


def requests(cloud):
    path = cloud.folder / "requests.log"
    if not path.exists():
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def script(cloud, replies):
    with open(cloud.folder / "script.json", "w") as f:
        json.dump(replies, f)


def general(cloud, extra=""):
    return (f"[general]\ncloud_account_host={cloud.host}\ncloud_keyapi_host={cloud.host}\n"
            f"http_ca_file={cloud.ca}\n{extra}")


def accounts(*emails, current=1):
    text = f"[services]\ncurrentacc=acc{current}\n"
    for n, email in enumerate(emails, 1):
        text += f"[services/acc{n}]\nemail={email}\n"
    return text


def open_host(console, host_program, name, settings, *extra, env=None):
    """Starts the test host on `name` with the given settings file."""
    write_settings(console.config, settings)
    for _ in range(3):
        run = console(args=[name, "--serial", SERIAL, *extra], env=env, program=host_program)
        try:
            run.app(timeout=30)
            return run
        except DriverError:
            run.kill()
    raise DriverError(f"the test host never reached the accessibility tree ({name})")


def text_of(node):
    return node.queryText().getText(0, -1)


def enabled(node):
    return node.getState().contains(__import__("pyatspi").STATE_SENSITIVE)


def fill(run, title, node, text):
    run.click(node)
    run.key(title, "ctrl+a", "BackSpace")
    if text:
        run.type_text(title, text)


def message(run, title, text, shots, step, button="OK"):
    box = run.window(title)
    run.find("label", text, root=box)
    shots.take(step)
    run.answer_dialog(title, button)


def page_texts(run, root):
    return [text_of(n) for n in run.find_all("text", None, root=root)]


# ---- the cloud account dialog ----------------------------------------------------

def test_login_mode_stores_the_account_without_a_request(console, host_program, cloud, shots):
    title = "Login"
    run = open_host(console, host_program, "AccountMng", general(cloud))
    dialog = run.window(title)
    email = run.find("entry", "E-mail:", root=dialog)
    password = run.find("password text", "Password:", root=dialog)
    shots.take("opened")
    # An e-mail with a blank password keeps the dialog open; nothing stored.
    fill(run, title, email, EMAIL)
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Empty fields", "E-mail or Password can't be empty", shots, "empty-password")
    run.window(title)
    assert not any(t.startswith("velkor_cloud_password_") for t in read_credentials(console.config))
    # A 33rd character is refused whole, never cut to 32: the field keeps
    # all 33, the box says the limit, nothing is stored.
    fill(run, title, password, "x" * 33)
    assert password.queryText().characterCount == 33
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Enter password", "Answer too long! At most 32 characters may be typed.", shots, "too-long")
    run.window(title)
    assert password.queryText().characterCount == 33
    assert not any(t.startswith("velkor_cloud_password_") for t in read_credentials(console.config))
    fill(run, title, password, PASSWORD)
    run.click(run.find("push button", "OK", root=dialog))
    run.find("label", "Result: 5100")
    shots.take("stored")
    assert read_credentials(console.config)["velkor_cloud_password_acc1"] == (EMAIL, PASSWORD)
    assert read_setting(console.config, "services", "currentacc") == "acc1"
    assert read_setting(console.config, "services/acc1", "email") == EMAIL
    assert requests(cloud) == []


def test_login_mode_with_a_refused_store_fails_and_stores_nothing(console, host_program, cloud, shots):
    """The login cannot be stored: one box says so with the store's words,
    the dialog ends as failed, and no account is left half-made."""
    title = "Login"
    write_credential(console.config, "placeholder", "x", "y")
    run = open_host(console, host_program, "AccountMng", general(cloud))
    dialog = run.window(title)
    fill(run, title, run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, title, run.find("password text", "Password:", root=dialog), PASSWORD)
    store = os.path.join(console.config, "velkor")
    os.chmod(store, 0o755)
    try:
        run.click(run.find("push button", "OK", root=dialog))
        box = run.window("Error")
        run.find("label", re.compile(
            r"^The login of the cloud account owner@example\.test was not stored in this computer\.\n\n"
            r".*mode 0700 \(has 0755\); refusing to use it\.\n\nNothing else was changed\.$", re.S), root=box)
        shots.take("not-stored")
        run.answer_dialog("Error", "OK")
        run.find("label", "Result: 5101")
        shots.take("failed")
    finally:
        os.chmod(store, 0o700)
    # The result came with no second box left to answer: one box.
    assert list(read_credentials(console.config)) == ["placeholder"]
    assert read_setting(console.config, "services", "currentacc") is None
    assert read_setting(console.config, "services/acc1", "email") is None
    assert requests(cloud) == []


def test_sign_up_mode_checks_the_fields_then_creates_and_logs_in(console, host_program, cloud, shots):
    title = "Create new account"
    run = open_host(console, host_program, "AccountMngSignUp", general(cloud))
    dialog = run.window(title)
    run.find("label", re.compile(r"^Here you can create a new account.*", re.S), root=dialog)
    shots.take("opened")
    fields = run.find_all("text", None, root=dialog)
    assert len(fields) == 4  # username, phone, CPF/CNPJ, company; then e-mail and password
    username, phone, tax, company = fields
    fill(run, title, username, "owner")
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Empty fields", "Filling all fields is mandatory.", shots, "mandatory")
    fill(run, title, phone, "5511999990000")
    fill(run, title, company, "Example Ltd")
    # The field keeps what is typed; OK names the character a tax payer id
    # cannot hold.
    fill(run, title, tax, "1234;!")
    assert text_of(tax) == "1234;!"
    fill(run, title, run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, title, run.find("password text", "Password:", root=dialog), PASSWORD)
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Empty fields", 'CPF/CNPJ: "1234;!" holds ";", which a CPF or CNPJ cannot hold. It takes letters, '
            'digits, ".", "/" and "-".', shots, "tax-id-character")
    fill(run, title, tax, "1234")
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Empty fields", "CPF/CNPJ is not valid.", shots, "tax-id-refused")
    assert requests(cloud) == []
    fill(run, title, tax, "12.ABC.345/01DE-35")
    run.click(run.find("push button", "OK", root=dialog))
    # One box: the account made, its login stored, and the login that followed.
    message(run, "New account", re.compile(r"^New account created.*\n\nThe account owner@example\.test exists in VELKOR "
                                           r"Nimbral; its login is stored in this computer\.\n\n"
                                           r"Account logged in successfully\.$", re.S), shots, "created")
    run.find("label", "Result: 5100")
    sent = requests(cloud)
    assert [r["path"] for r in sent][:2] == ["/account/sign_up", "/account/login"]
    body = json.loads(sent[0]["body"])
    assert body["tax_payer"] == "12.ABC.345/01DE-35" and body["email"] == EMAIL and body["company"] == "Example Ltd"
    assert read_credentials(console.config)["velkor_cloud_password_acc1"] == (EMAIL, PASSWORD)


def test_sign_up_refused_ends_cancelled(console, host_program, cloud, shots):
    title = "Create new account"
    script(cloud, {"POST /account/sign_up": [{"status": 500, "body": {"status": 500, "detail": "boom"}}]})
    run = open_host(console, host_program, "AccountMngSignUp", general(cloud))
    dialog = run.window(title)
    for node, text in zip(run.find_all("text", None, root=dialog), ("owner", "5511", "111.222.333-44", "Co")):
        fill(run, title, node, text)
    fill(run, title, run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, title, run.find("password text", "Password:", root=dialog), PASSWORD)
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Error", re.compile(r"^The account owner@example\.test was not created\.\n\nInternal error.*boom", re.S),
            shots, "refused")
    run.find("label", "Result: 5101")
    assert [r["path"] for r in requests(cloud)] == ["/account/sign_up"]


def test_choose_cloud_account(console, host_program, cloud, shots):
    settings = general(cloud) + accounts("first@example.test", "second@example.test", "first@example.test")
    run = open_host(console, host_program, "ChooseCloudAccount", settings)
    dialog = run.window("Choose account")
    shots.take("opened")
    items = [n.name for n in run.find_all("table cell", None, root=dialog)] or \
        [n.name for n in run.find_all("list item", None, root=dialog)]
    assert items[:3] == ["Enter a different account", "first@example.test", "second@example.test"], items
    # "Enter a different account" changes nothing.
    run.answer_dialog("Choose account", "OK")
    run.find("label", "Result: 10138")
    assert read_setting(console.config, "services", "currentacc") == "acc1"
    # A stored e-mail becomes current.
    run.click(run.find("push button", "Open"))
    dialog = run.window("Choose account")
    run.click(run.find(None, "second@example.test", root=dialog))
    shots.take("second-chosen")
    run.answer_dialog("Choose account", "OK")
    run.find("label", "Result: 10136")
    assert read_setting(console.config, "services", "currentacc") == "acc2"


# ---- the cloud account page -----------------------------------------------------

def test_cloud_page_logs_in_through_the_dialog_and_out(console, host_program, cloud, shots):
    frame = "Page host - CloudPanel"
    run = open_host(console, host_program, "CloudPanel", general(cloud, "[environment]\nserver=\n"))
    login = run.find("push button", "Login")
    assert [n.name for n in run.find_all("label", None) if n.name.endswith(":")][:3] == \
        ["E-mail:", "Nimbral Account Id:", "Name:"]
    shots.take("logged-out")
    run.click(login)
    dialog = run.window("Login")
    fill(run, "Login", run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, "Login", run.find("password text", "Password:", root=dialog), PASSWORD)
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Login successful", "Account logged in successfully.", shots, "logged-in-message")
    run.find("push button", "Logout")
    wait_for("the account's fields", lambda: EMAIL in page_texts(run, run.window(frame)))
    shots.take("logged-in")
    texts = page_texts(run, run.window(frame))
    assert "acct-1" in " ".join(texts) or any(t for t in texts if t and t != EMAIL), texts
    login_requests = [r for r in requests(cloud) if r["path"] == "/account/login"]
    assert json.loads(login_requests[0]["body"]) == {"email": EMAIL, "password": PASSWORD}
    # Logging out sends nothing and forgets the stored password.
    before = len(requests(cloud))
    run.click(run.find("push button", "Logout"))
    run.find("push button", "Login")
    shots.take("logged-out-again")
    assert EMAIL not in page_texts(run, run.window(frame))
    assert not any(t.startswith("velkor_cloud_password_") for t in read_credentials(console.config))
    assert len(requests(cloud)) == before


def test_refused_login_opens_the_login_dialog_again(console, host_program, cloud, shots):
    script(cloud, {"POST /account/login": [{"status": 200, "body": {"status": 403, "detail": "login denied"}}]})
    run = open_host(console, host_program, "CloudPanel", general(cloud))
    run.click(run.find("push button", "Login"))
    dialog = run.window("Login")
    fill(run, "Login", run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, "Login", run.find("password text", "Password:", root=dialog), "wrong-pw")
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Error", re.compile("^Error communicating with VELKOR Nimbral.*login denied", re.S), shots,
            "denied")
    run.window("Access Denied")
    shots.take("retry-question")
    run.answer_dialog("Access Denied", "Yes")
    # The retry asks for the account again before the second attempt.
    dialog = run.window("Login")
    shots.take("dialog-again")
    fill(run, "Login", run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, "Login", run.find("password text", "Password:", root=dialog), PASSWORD)
    run.click(run.find("push button", "OK", root=dialog))
    message(run, "Login successful", "Account logged in successfully.", shots, "logged-in")
    bodies = [json.loads(r["body"]) for r in requests(cloud) if r["path"] == "/account/login"]
    assert [b["password"] for b in bodies] == ["wrong-pw", PASSWORD]


def test_inactive_account_question_sends_the_link_again_on_request(console, host_program, cloud, shots):
    inactive = {"status": 200, "body": {"status": 403, "detail": "account not active"}}
    script(cloud, {"POST /account/login": [inactive, inactive]})
    run = open_host(console, host_program, "CloudPanel", general(cloud))
    question = f"Your cloud account is inactive, please access {EMAIL} and activate your account"
    for step, button in (("ok", "OK"), ("resend", "Send activation e-mail again")):
        run.click(run.find("push button", "Login"))
        dialog = run.window("Login")
        fill(run, "Login", run.find("entry", "E-mail:", root=dialog), EMAIL)
        fill(run, "Login", run.find("password text", "Password:", root=dialog), PASSWORD)
        run.click(run.find("push button", "OK", root=dialog))
        box = run.window("Inactive account")
        run.find("label", question, root=box)
        names = [n.name for n in run.find_all("push button", None, root=box)]
        assert sorted(names) == ["OK", "Send activation e-mail again"], names
        shots.take(f"inactive-{step}")
        run.answer_dialog("Inactive account", button)
        run.find("push button", "Login")
    # In the order sent: "OK" sends nothing, the other button the link.
    wait_for("three requests", lambda: len(requests(cloud)) >= 3)
    sent = requests(cloud)
    assert [r["path"] for r in sent] == ["/account/login", "/account/login", "/account/resend_link"], sent
    assert json.loads(sent[2]["body"]) == {"email": EMAIL}


def test_cloud_page_server_row_and_join_page_without_host(console, host_program, cloud, shots):
    run = open_host(console, host_program, "CloudPanel", general(cloud, "[environment]\nserver=homologacao\n"))
    run.find("label", "Server:")
    assert "homologacao" in page_texts(run, run.window("Page host - CloudPanel"))
    shots.take("server-row")
    # No join host is set: nothing is opened, and the person is told why.
    run.click(run.find("push button", "Create new account"))
    message(run, "Error", "No address of the VELKOR Nimbral is configured.", shots, "no-join-host")


# ---- the cloud provider page ------------------------------------------------------

def test_cloud_provider_page_apply_and_containers(console, host_program, cloud, shots):
    frame = "Page host - CloudCSPPanel"
    write_credential(console.config, "velkor_cloud_password_acc1", EMAIL, PASSWORD)
    run = open_host(console, host_program, "CloudCSPPanel", general(cloud) + accounts(EMAIL))
    page = run.window(frame)
    apply = run.find("push button", "Apply")
    test = run.find("push button", "Test Connection")
    containers = run.find("push button", "Containers")
    shots.take("not-configured")
    assert enabled(apply) and not enabled(test) and not enabled(containers)
    fill(run, frame, run.find("password text", "API Key:", root=page), "api-key-typed")
    # Kept as typed and refused at Apply, nothing stored; then a number.
    fill(run, frame, run.find("entry", "Timeout (ms):", root=page), "4a5b00")
    assert text_of(run.find("entry", "Timeout (ms):", root=page)) == "4a5b00"
    run.click(apply)
    message(run, "Error", "Timeout (ms): enter a whole number from 0 to 2147483647.", shots, "letters-refused")
    assert "velkor_cspcloud" not in read_credentials(console.config)
    fill(run, frame, run.find("entry", "Timeout (ms):", root=page), "4500")
    run.click(apply)
    message(run, "Success", "New Settings have been applied.", shots, "applied")
    wait_for("the buttons after Apply", lambda: not enabled(apply) and enabled(test) and enabled(containers))
    shots.take("configured")
    creds = read_credentials(console.config)
    assert creds["velkor_cspcloud"] == (EMAIL, "api-key-typed")
    assert creds["velkor_cloud_apikey_acc1"] == (EMAIL, "api-key-typed")
    # Containers logs the page's session in and lists the cloud's keys.
    run.click(containers)
    dialog = run.window("Containers")
    close = run.find("push button", "Close", root=dialog)
    wait_for("the keys' load (Close enabled)", lambda: enabled(close))
    shots.take("containers")
    paths = [(r["method"], r["path"]) for r in requests(cloud)]
    assert ("POST", "/account/login") in paths and ("GET", "/api/key") in paths, paths
    key_list = [r for r in requests(cloud) if r["path"] == "/api/key"][0]
    auth = {k.lower(): v for k, v in key_list["headers"].items()}.get("authorization", "")
    assert auth.startswith("Bearer ") and len(auth) > len("Bearer "), auth
    run.answer_dialog("Containers", "Close")


def boxes(run):
    """The titles of the program's top-level windows on screen but the page host's."""
    return gui_boxes(run, "Page host")


def the_one_success_box_says(run, shots, step, words):
    """A Success box is the only box on screen and says words; it is closed."""
    success = run.window("Success")
    shots.take(step)
    texts = [n.name for n in run.find_all("label", None, root=success)]
    assert words in texts, texts
    assert boxes(run) == ["Success"], boxes(run)
    run.answer_dialog("Success", "OK")


def test_cloud_provider_apply_whose_folder_cannot_be_synced_is_one_success_box(console, host_program, cloud, shots,
                                                                               build_dir):
    """The provider's file is written but its folder cannot be synced (the
    file-fault shim fails every sync of that folder): the Apply went
    through, so its one box is Success, with the note on the file in it."""
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    folder = os.path.join(console.config, "VelkorNetworks")
    frame = "Page host - CloudCSPPanel"
    write_credential(console.config, "velkor_cloud_password_acc1", EMAIL, PASSWORD)
    run = open_host(console, host_program, "CloudCSPPanel", general(cloud) + accounts(EMAIL),
                    env={"LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": folder, "VQ_FILE_FAULT_CALL": "folder-fsync",
                         "VQ_FILE_FAULT_ERRNO": "EIO"})
    page = run.window(frame)
    fill(run, frame, run.find("password text", "API Key:", root=page), "api-key-typed")
    fill(run, frame, run.find("entry", "Timeout (ms):", root=page), "4500")
    run.click(run.find("push button", "Apply"))
    note = (f"The file {os.path.join(folder, 'velkor_hsm_csp.ini')} was written, but its folder could not be synced, "
            "so it may be missing after a crash: Input/output error.")
    # The Success box is the Apply's first and only box.
    the_one_success_box_says(run, shots, "applied-folder-not-synced", "New Settings have been applied.\n\n" + note)
    wait_for("the Apply to end", lambda: not enabled(run.find("push button", "Apply")))
    assert boxes(run) == []
    assert read_credentials(console.config)["velkor_cspcloud"] == (EMAIL, "api-key-typed")


def test_cloud_provider_containers_without_an_account_opens_nothing(console, host_program, cloud, shots):
    write_credential(console.config, "velkor_cspcloud", EMAIL, "stored-key")
    folder = os.path.join(console.config, "VelkorNetworks")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "velkor_hsm_csp.ini"), "w") as f:
        f.write("[general]\nvs_timeout=3000\n")
    run = open_host(console, host_program, "CloudCSPPanel", general(cloud))
    page = run.window("Page host - CloudCSPPanel")
    run.find("password text", "API Key:", root=page)
    containers = run.find("push button", "Containers")
    wait_for("Containers enabled on a configured page", lambda: enabled(containers))
    assert not enabled(run.find("push button", "Apply"))
    shots.take("configured")
    run.click(containers)
    with pytest.raises(DriverError):
        run.window("Containers", timeout=3)
    shots.take("nothing-opened")
    assert requests(cloud) == []


# ---- the theme ---------------------------------------------------------------------
DARK_SURFACE = (25, 25, 25)


def is_dark(rgb):
    return max(rgb) < 100


@pytest.mark.parametrize("theme", ["dark", "light"])
@pytest.mark.parametrize("name", ["CloudPanel", "TelemetryPanel", "CloudCSPPanel", "AssistPanel"])
def test_a_page_takes_the_themes_surface(console, host_program, cloud, shots, name, theme):
    """A page is drawn on the theme's surface wherever it is shown: in the
    dark theme its labels are white on RGB 25, 25, 25, never on a light page."""
    extra = ["--dark"] if theme == "dark" else []
    run = open_host(console, host_program, name, general(cloud), *extra)
    frame = run.window(f"Page host - {name}")
    # On a loaded machine the page's labels reach the accessibility tree a
    # little after its window.
    label = wait_for(f"a label of {name}",
                     lambda: next((n for n in run.find_all("label", None, root=frame) if n.name.endswith(":")), None))
    shot = shots.take(f"{name}-{theme}")
    fx, fy, fw, fh = extents(frame)
    lx, ly, lw, lh = extents(label)
    # The page's surface: its left margin at the label's height, and the
    # gap between the label and the page's left edge.
    surface = [pixel(shot, fx + 8, ly + lh // 2), pixel(shot, (fx + lx) // 2, ly + lh // 2)]
    text = count_pixels(shot, lx, ly, lw, lh, lambda rgb: min(rgb) > 200 if theme == "dark" else max(rgb) < 60)
    if theme == "dark":
        assert surface == [DARK_SURFACE, DARK_SURFACE], (name, surface)
        # The label's row holds no light box either: a read-only field
        # beside it is dark too (its text, if any, is white and thin).
        x = lx + lw + 2
        light = count_pixels(shot, x, ly, fx + fw - 10 - x, lh, lambda rgb: min(rgb) > 200)
        assert light < 600, (name, light)
    else:
        assert not any(is_dark(rgb) for rgb in surface), (name, surface)
    assert text > 0, f"{name}: no {'white' if theme == 'dark' else 'black'} text in {label.name!r}"


@pytest.mark.parametrize("typed", ["21474836470", "2147483648", "-1", "+1", "0x10", "1e3", "17 ", "",
                                   "18446744073709551616", "9" * 300], ids=lambda text: repr(text[:24]))
def test_cloud_provider_timeout_takes_the_librarys_range(console, host_program, cloud, shots, typed):
    """The provider's vs_timeout is the library's HSM_VS_TIMEOUT (0 to
    2147483647): the text stays as typed, and Apply refuses it, storing nothing."""
    frame = "Page host - CloudCSPPanel"
    run = open_host(console, host_program, "CloudCSPPanel", general(cloud) + accounts(EMAIL))
    page = run.window(frame)
    fill(run, frame, run.find("password text", "API Key:", root=page), "api-key-typed")
    fill(run, frame, run.find("entry", "Timeout (ms):", root=page), typed)
    assert text_of(run.find("entry", "Timeout (ms):", root=page)) == typed
    run.click(run.find("push button", "Apply"))
    message(run, "Error", "Timeout (ms): enter a whole number from 0 to 2147483647.", shots, "timeout-refused")
    assert text_of(run.find("entry", "Timeout (ms):", root=page)) == typed
    assert "velkor_cspcloud" not in read_credentials(console.config)
    ini = os.path.join(console.config, "VelkorNetworks", "velkor_hsm_csp.ini")
    if os.path.exists(ini):
        with open(ini) as f:
            assert "vs_timeout" not in f.read()


def test_cloud_provider_stored_timeout_past_the_range_is_not_applied(console, host_program, cloud, shots):
    folder = os.path.join(console.config, "VelkorNetworks")
    os.makedirs(folder, exist_ok=True)
    ini = os.path.join(folder, "velkor_hsm_csp.ini")
    with open(ini, "w") as f:
        f.write("[general]\nvs_timeout=4294967295\n")
    frame = "Page host - CloudCSPPanel"
    run = open_host(console, host_program, "CloudCSPPanel", general(cloud) + accounts(EMAIL))
    page = run.window(frame)
    fill(run, frame, run.find("password text", "API Key:", root=page), "api-key-typed")
    run.click(run.find("push button", "Apply"))
    message(run, "Error", "Timeout (ms): enter a whole number from 0 to 2147483647.", shots, "timeout-refused")
    with open(ini) as f:
        assert "vs_timeout=4294967295" in f.read()
    assert "velkor_cspcloud" not in read_credentials(console.config)


def test_sign_up_whose_folder_cannot_be_synced_is_one_new_account_box(console, host_program, cloud, shots, build_dir):
    """The account's login and the login that follows are written but no
    folder under the settings can be synced (the file-fault shim fails every
    such sync): the sign-up and the login worked, so the one box is New
    account, with the notes in it, never Error."""
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    title = "Create new account"
    run = open_host(console, host_program, "AccountMngSignUp", general(cloud),
                    env={"LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": console.config, "VQ_FILE_FAULT_CALL": "folder-fsync",
                         "VQ_FILE_FAULT_ERRNO": "EIO"})
    dialog = run.window(title)
    username, phone, tax, company = run.find_all("text", None, root=dialog)
    fill(run, title, username, "owner")
    fill(run, title, phone, "5511999990000")
    fill(run, title, company, "Example Ltd")
    fill(run, title, tax, "12.ABC.345/01DE-35")
    fill(run, title, run.find("entry", "E-mail:", root=dialog), EMAIL)
    fill(run, title, run.find("password text", "Password:", root=dialog), PASSWORD)
    run.click(run.find("push button", "OK", root=dialog))
    box = run.window("New account")
    shots.take("created-folder-not-synced")
    texts = [n.name for n in run.find_all("label", None, root=box)]
    text = [t for t in texts if t.startswith("New account created")]
    assert len(text) == 1, texts
    parts = text[0].split("\n\n")
    assert parts[1] == f"The account {EMAIL} exists in VELKOR Nimbral; its login is stored in this computer.", parts
    assert "Account logged in successfully." in parts, parts
    # Every other line is a note on a file written under the settings.
    note = re.compile(r"The file " + re.escape(console.config) + r"/\S+ was written, but its folder could not be "
                      r"synced, so it may be missing after a crash: Input/output error\.")
    lines = [line for part in parts[2:] if part != "Account logged in successfully." for line in part.split("\n")]
    assert lines and all(note.fullmatch(n) for n in lines), lines
    credentials = os.path.join(console.config, "velkor", "credentials")
    assert any(credentials + " " in n for n in lines), lines
    # The box is the click's first and only one (over the dialog, still open).
    assert boxes(run) == [title, "New account"], boxes(run)
    run.answer_dialog("New account", "OK")
    run.find("label", "Result: 5100")
    assert read_credentials(console.config)["velkor_cloud_password_acc1"] == (EMAIL, PASSWORD)


def test_telemetry_activation_whose_folder_cannot_be_synced_is_one_success_box(console, host_program, cloud, shots,
                                                                               build_dir, hsm, trust):
    """The binding's id is kept in the settings but their folder cannot be
    synced (the file-fault shim fails every sync of it): the activation
    went through, so its one box is Success, with the note in it."""
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    folder = os.path.join(console.config, "velkor")
    frame = "Page host - TelemetryPanel"
    store_console_login(console.config, hsm)
    write_credential(console.config, "velkor_cloud_password_acc1", EMAIL, PASSWORD)
    run = open_host(console, host_program, "TelemetryPanel", general(cloud, f"lastip={hsm.addr}\n") + accounts(EMAIL),
                    "--cloud-login",
                    env={**trust, "LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": folder, "VQ_FILE_FAULT_CALL": "folder-fsync",
                         "VQ_FILE_FAULT_ERRNO": "EIO"})
    page = run.window(frame)
    activate = run.find("push button", "Activate", root=page)
    wait_for("Activate enabled", lambda: enabled(activate))
    # The start's cloud login writes the settings and its token's login:
    # a box each, one at a time, before the click.
    unsynced = "File saved, folder not synced"
    told = []
    for _ in range(2):
        told.append(wait_for("the start's next note", lambda: next(
            (n.name for n in run.find_all("label", None, root=run.window(unsynced))
             if "was written" in n.name and n.name not in told), None)))
        assert boxes(run) == [unsynced], boxes(run)
        run.answer_dialog(unsynced, "OK")
    assert sorted(t.split(" was written")[0] for t in told) == sorted(
        f"The file {os.path.join(folder, name)}" for name in ("credentials", "velkorcon.ini")), told
    wait_for("the start's boxes to close", lambda: boxes(run) == [])
    # A binding string of the form the HSM takes.
    script(cloud, {"POST /hsm": [{"status": 200, "body": {
        "id": "bind-1", "bs": "1|HSM 0001|acct42|00112233445566778899AABBCCDDEEFF|https://vs.example.test/api"}}]})
    run.click(activate)
    note = (f"The file {os.path.join(folder, 'velkorcon.ini')} was written, but its folder could not be synced, so it "
            "may be missing after a crash: Input/output error.")
    the_one_success_box_says(run, shots, "activated-folder-not-synced",
                             "Telemetry has been activated successfully.\n\n" + note)
    wait_for("the box to close", lambda: boxes(run) == [])
    assert read_setting(console.config, SERIAL, "bindid") == "bind-1"
