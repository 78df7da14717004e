# SPDX-License-Identifier: Apache-2.0
"""The "MS CAPI" page and its container dialog walked as a person does,
against the simulated HSM: after every Apply the provider's configuration
file and the CNG registration store are checked."""
import configparser
import os
import re
import secrets

import pyatspi
import pytest

from gui_driver import DriverError, boxes, pause, quiet, wait_for, write_credential

USER = "operator"
PROVIDER = "Velkor HSM Cryptographic Provider"


# ---- what the console stored ----

def csp_ini(config):
    return os.path.join(config, "VelkorNetworks", "velkor_hsm_csp.ini")


def general(config):
    parser = configparser.RawConfigParser(strict=False)
    parser.optionxform = str
    parser.read(csp_ini(config))
    return dict(parser["general"]) if parser.has_section("general") else {}


def containers(config):
    """name -> value of [containers], in file order."""
    parser = configparser.RawConfigParser(strict=False, delimiters=("=",))
    parser.optionxform = str
    parser.read(csp_ini(config))
    return dict(parser["containers"]) if parser.has_section("containers") else {}


def registered(machine):
    return os.path.exists(os.path.join(machine, "cng", "providers", PROVIDER))


# ---- driving ----

def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def button(run, name, root=None):
    return run.find("push button", name, root=root)


def box(run, name):
    return run.find("check box", name)


def once(fn, timeout=10):
    """fn()'s answer once it is true, or as it stands at the bound: what a
    click changes is read when the console shows it, not after a pause
    that happened to be long enough."""
    try:
        wait_for("the page to show the change", fn, timeout=timeout)
    except DriverError:
        pass
    return fn()


def open_page(run):
    run.click(run.find("push button", "Local environment"))
    run.find("check box", "Load Balance")
    show_page(run)


def show_page(run):
    """Shows the MS CAPI page again: it reads its switches from the files
    as it is shown."""
    run.click(run.find("push button", "MS CAPI"))
    run.find("check box", "Thread Safe")
    run.find("push button", "Apply")


def leave_page(run):
    run.click(run.find("push button", "Log"))
    wait_for("the MS CAPI page hidden", lambda: run.absent("check box", "Thread Safe"))


def toggle(run, name):
    """Clicks the check box `name`, once it shows the other state: the
    page's own handler of the click has run by then."""
    was = checked(box(run, name))
    run.click(box(run, name))
    wait_for(f"{name!r} {'off' if was else 'on'}", lambda: checked(box(run, name)) != was)


def box_gone(run, title):
    wait_for(f"the {title!r} box gone", lambda: title not in boxes(run))


def apply(run):
    run.click(button(run, "Apply"))
    run.window("Success")
    run.answer_dialog("Success", "OK")
    box_gone(run, "Success")


def buttons_state(run):
    return {name: enabled(button(run, name)) for name in ("Apply", "Test Connection", "Containers")}


def buttons(run, want):
    """The buttons once they show `want`, or as they stand at the bound."""
    once(lambda: buttons_state(run) == want)
    return buttons_state(run)


PENDING = {"Apply": True, "Test Connection": False, "Containers": False}
SETTLED = {"Apply": False, "Test Connection": True, "Containers": True}


@pytest.fixture
def provider(console, hsm_sim, hsm_sim_pki, tmp_path):
    """A console whose provider file names the simulator (thread_safe "2",
    no short_lived_session) with the provider's saved login."""
    password = secrets.token_hex(6)
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": password})
    machine = str(tmp_path / "machine")
    # The console may change the CNG registration only when it can write the
    # machine folder (or runs as root): a machine folder of the test's own
    # makes that true for whoever runs the walk.
    os.makedirs(os.path.join(machine, "VelkorNetworks"))

    def start(host=True, port="4433", more_env=None, **files):
        home = str(tmp_path / "home")
        config = os.path.join(home, ".config")
        os.makedirs(os.path.join(config, "VelkorNetworks"), exist_ok=True)
        lines = ["[general]"] + ([f"host={hsm_sim.addr}"] if host else []) + [f"port={port}", "sess_timeout=90",
                                                                              "thread_safe=2"]
        lines += files.get("extra", [])
        with open(csp_ini(config), "w") as f:
            f.write("\n".join(lines) + "\n")
        write_credential(config, "velkor_csphsm", USER, password)
        env = {"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_CNG_REGISTRY_DIR": os.path.join(machine, "cng"),
               "HSM_MACHINE_CONFIG_DIR": machine,
               "HSM_SLP_DESTINATION": "127.0.0.1:9",
               # No idle session outlives its use: a closed listener makes the HSM unreachable at once.
               "HSM_DISABLE_SESSION_CACHE": "1"}
        env.update(more_env or {})
        run = console(env=env, home=home)
        run.config = config
        return run, machine
    return start


def test_page_dialog_and_connection_walk(provider, shots, hsm_sim):
    run, machine = provider(port="1234")
    open_page(run)
    shots.take("page")
    cng = box(run, "CNG enabled")
    # The machine folder is writable: elevated, so the registration can change.
    assert enabled(cng) and not checked(cng)
    assert not enabled(box(run, "CNG compatibility mode"))
    assert checked(box(run, "Thread Safe")), "thread_safe 2 reads as on"
    assert not checked(box(run, "Short sessions")), "a missing key reads as off"
    assert buttons(run, SETTLED) == SETTLED

    # Short sessions on: Apply, no test or containers; off again: back.
    toggle(run, "Short sessions")
    shots.take("short-sessions-on")
    assert buttons(run, PENDING) == PENDING
    toggle(run, "Short sessions")
    assert buttons(run, SETTLED) == SETTLED
    # Thread Safe away and back: nothing pending.
    toggle(run, "Thread Safe")
    assert buttons(run, PENDING) == PENDING
    toggle(run, "Thread Safe")
    assert buttons(run, SETTLED) == SETTLED

    # CNG on, compatibility on, Apply: registered, "1" written.
    toggle(run, "CNG enabled")
    assert once(lambda: enabled(box(run, "CNG compatibility mode")))
    assert buttons(run, PENDING) == PENDING
    toggle(run, "CNG compatibility mode")
    shots.take("cng-on")
    apply(run)
    shots.take("cng-applied")
    assert registered(machine)
    values = general(run.config)
    assert values["force_legacy_key_spec"] == "1"
    # The Apply writes the page's own host again: the port the file has
    # stays, line for line.
    assert values["sess_timeout"] == "" and values["port"] == "1234"
    assert "\nport=1234\n" in open(csp_ini(run.config)).read()
    assert values["thread_safe"] == "1" and values["short_lived_session"] == "0"
    assert values["host"] == hsm_sim.addr
    assert buttons(run, SETTLED) == SETTLED

    # Shown again: the registration as the store has it.
    leave_page(run)
    show_page(run)
    assert checked(box(run, "CNG enabled")) and enabled(box(run, "CNG compatibility mode"))
    assert checked(box(run, "CNG compatibility mode"))

    # CNG off: compatibility disabled and cleared; Apply unregisters, writes "0".
    toggle(run, "CNG enabled")
    shots.take("cng-off")
    assert once(lambda: not enabled(box(run, "CNG compatibility mode")))
    assert once(lambda: not checked(box(run, "CNG compatibility mode")))
    assert buttons(run, PENDING) == PENDING
    apply(run)
    assert not registered(machine)
    assert general(run.config)["force_legacy_key_spec"] == "0"
    shots.take("cng-off-applied")

    # The provider reaches the simulator on 4433, as a person would set it.
    with open(csp_ini(run.config)) as f:
        text = f.read()
    with open(csp_ini(run.config), "w") as f:
        f.write(text.replace("\nport=1234\n", "\nport=4433\n"))

    # One console for the whole walk: the rest goes on from here.
    container_dialog(run, shots, hsm_sim)
    connection_test_ok_and_down(run, shots, hsm_sim)
    without_a_host_only_apply(run, shots)


def without_a_host_only_apply(run, shots):
    path = csp_ini(run.config)
    with open(path) as f:
        lines = [line for line in f if not line.startswith("host=")]
    with open(path, "w") as f:
        f.writelines(lines)
    leave_page(run)
    show_page(run)
    shots.take("no-host")
    assert buttons(run, PENDING) == PENDING
    toggle(run, "Short sessions")
    toggle(run, "Short sessions")
    assert buttons_state(run) == PENDING, "an incomplete login keeps Apply on whatever the boxes show"


def connection_test_ok_and_down(run, shots, hsm_sim):
    run.click(button(run, "Test Connection"))
    run.window("OK", timeout=60)
    shots.take("connection-ok")
    assert run.find("label", "Connection OK!")
    run.answer_dialog("OK", "OK")
    box_gone(run, "OK")
    hsm_sim.control({"cmd": "listen", "enabled": False})
    try:
        run.click(button(run, "Test Connection"))
        shown = wait_for("the error dialog", lambda: run.find_all(None, re.compile(r"(?s).*Error Code: -1\b.*")),
                         timeout=60)
        shots.take("connection-down")
        assert shown
        run.click(run.find("push button", "OK"))
        wait_for("the error box gone", lambda: boxes(run) == [])
    finally:
        hsm_sim.control({"cmd": "listen", "enabled": True})


def container_dialog(run, shots, hsm_sim):
    for name, alg in (("rsa_walk", 6), ("ec_walk", 30)):
        hsm_sim.control({"cmd": "keys", "op": "generate", "owner": USER, "name": name, "alg": alg, "attrs": 0})
    run.click(button(run, "Containers"))
    dialog = run.window("Containers")
    shots.take("containers-loading")
    wait_for("the load's end", lambda: enabled(button(run, "Close", dialog)), timeout=30)
    shots.take("containers-loaded")
    # The status bar's text is not in the accessibility tree: the screenshots
    # show "Finished loading keys", and the bar gone 5 s later (in-process
    # tests read both).
    # An empty section: Delete asks for a selection.
    run.click(button(run, "Delete", dialog))
    run.window("ERROR")
    shots.take("delete-empty")
    run.answer_dialog("ERROR", "OK")
    box_gone(run, "ERROR")
    # Add: the new row's name (a UUID) is written only once it changes; a
    # quiet moment shows no write came of the Add alone.
    run.click(button(run, "Add", dialog))
    quiet(1)
    shots.take("added")
    assert containers(run.config) == {}
    run.key("Containers", "ctrl+a")
    run.type_text("Containers", "walked")
    run.key("Containers", "Return")
    wait_for("the rename written", lambda: containers(run.config) == {"walked": ";"})
    shots.take("renamed")
    # The status bar is gone 5 s after the load: the console's own fixed
    # timer, shown by the screenshot only (nothing reads it), so a fixed
    # pause past it, not a bound grown with the load.
    pause(5.5)
    shots.take("quiet")
    run.click(button(run, "Close", dialog))
    assert once(lambda: run.absent("push button", "Add"))

    # An unreachable HSM: read-only, Add and Delete off, Close on.
    hsm_sim.control({"cmd": "listen", "enabled": False})
    try:
        run.click(button(run, "Containers"))
        run.window("ERROR", timeout=60)
        shots.take("unreachable")
        run.answer_dialog("ERROR", "OK")
        dialog = run.window("Containers")
        wait_for("Close", lambda: enabled(button(run, "Close", dialog)), timeout=30)
        assert not enabled(button(run, "Add", dialog))
        assert not enabled(button(run, "Delete", dialog))
        shots.take("read-only")
        run.click(button(run, "Close", dialog))
        wait_for("the Containers dialog gone", lambda: run.absent("push button", "Add"))
    finally:
        hsm_sim.control({"cmd": "listen", "enabled": True})


def test_apply_whose_folder_cannot_be_synced_is_one_success_box(provider, shots, build_dir, tmp_path):
    """The provider's file is written but its folder cannot be synced (the
    file-fault shim fails every sync of that folder): the Apply went
    through, so its one box is Success, with the note on the file in it."""
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    config = str(tmp_path / "home" / ".config")
    run, _ = provider(more_env={"LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": os.path.join(config, "VelkorNetworks"),
                                "VQ_FILE_FAULT_CALL": "folder-fsync", "VQ_FILE_FAULT_ERRNO": "EIO"})
    note = (f"The file {csp_ini(config)} was written, but its folder could not be synced, so it may be missing "
            "after a crash: Input/output error.")
    # The start completes the provider's file (its own box, alone).
    started = run.window("File saved, folder not synced")
    assert [n.name for n in run.find_all("label", note, root=started)], "the start's note"
    assert boxes(run) == ["File saved, folder not synced"], boxes(run)
    run.answer_dialog("File saved, folder not synced", "OK")
    open_page(run)
    assert boxes(run) == []
    toggle(run, "Short sessions")
    run.click(button(run, "Apply"))
    success = run.window("Success")
    shots.take("applied-folder-not-synced")
    texts = [n.name for n in run.find_all("label", None, root=success)]
    assert "New Settings have been applied.\n\n" + note in texts, texts
    # The Success box is the Apply's first and only box.
    assert boxes(run) == ["Success"], boxes(run)
    run.answer_dialog("Success", "OK")
    wait_for("the Apply to end", lambda: not enabled(button(run, "Apply")))
    assert boxes(run) == []
    assert general(config).get("short_lived_session") == "1"
