# SPDX-License-Identifier: Apache-2.0
"""The client update: the check at start, "Check for Updates", the update
dialog with its download, signature check and hand-over to the launcher;
and the menu's About and "Open log folder"."""
import os
import subprocess

import pytest

from gui_driver import quiet, read_setting, wait_for, write_settings
from update_service import DownloadService, close_request, launched, launcher_recorder, update_settings

PACKAGE = "velkor-client_4.32.0.0_amd64.deb"
NOTES = "What is new in 4.32:\n- faster sessions\n- fixed the header\n"


@pytest.fixture
def service(tmp_path, hsm_sim_pki):
    run = DownloadService(str(tmp_path / "service"), hsm_sim_pki["dir"])
    yield run
    run.stop()


@pytest.fixture
def recorder(tmp_path):
    return launcher_recorder(str(tmp_path))


def publish(service, version="4.32.0.0", signed=True):
    service.put("latest/.version.json", f'{{"version": "{version}", "release_notes_file": "notes-{version}.txt"}}')
    service.put(f"latest/notes-{version}.txt", NOTES)
    package = b"client suite " + version.encode() + b"\n" + bytes(range(256)) * 400
    service.put(f"latest/{PACKAGE}", package)
    if signed:
        service.sign(f"latest/{PACKAGE}")
    else:
        service.sign(f"latest/{PACKAGE}", data=package + b"tampered")
    return package


def bring_to_front(run, title):
    """Without a window manager nothing keeps a dialog above the frame it
    belongs to once another window was shown: raise it as a manager would."""
    subprocess.run(["xdotool", "windowraise", run.x_window(title)], check=True)
    quiet(0.3)


def texts(run, root):
    return [n.queryText().getText(0, -1) for n in run.find_all("text", None, root=root)]


def open_update_dialog(run, shots, tick_never=False):
    """Yes to the start-up question: the "Client update" dialog."""
    question = run.window("Update client")
    run.find("label", "A new version of VELKOR Client is available, would you like to update it now?", root=question)
    box = run.find("check box", "Never ask for updates again", root=question)
    if tick_never:
        run.click(box)
    shots.take("question")
    run.answer_dialog("Update client", "Yes")
    return run.window("Client update")


def test_start_up_check_updates_with_a_verified_package_and_exits(console, shots, service, recorder):
    package = publish(service)
    launcher, record = recorder
    write_settings(console.config, update_settings(service, launcher))
    run = console()
    dialog = open_update_dialog(run, shots)
    shown = texts(run, dialog)
    assert "Your current version is: 4.31.0.0" in shown
    assert "The new version after the update will be: 4.32.0.0" in shown
    assert NOTES.rstrip("\n") in [t.rstrip("\n") for t in shown]
    run.find("label", "\nA new version of VELKOR Client is available!", root=dialog)
    shots.take("update-dialog")
    assert read_setting(console.config, "general", "askforupdates") == "yes"

    run.click(run.find("push button", "Update", root=dialog))
    assert run.wait_exit() == 0
    local = os.path.join(console.home, ".cache", "velkor", PACKAGE)
    assert launched(record) == [local]
    with open(local, "rb") as f:
        assert f.read() == package
    # Nothing of the transfers reached the console's output (standard error
    # included: the driver joins both).
    output, _ = run.proc.communicate(timeout=10)
    assert b"Authorization" not in output and b"Cookie" not in output


def test_a_bad_signature_deletes_the_package_and_starts_nothing(console, shots, service, recorder):
    publish(service, signed=False)
    launcher, record = recorder
    write_settings(console.config, update_settings(service, launcher))
    run = console()
    dialog = open_update_dialog(run, shots)
    run.click(run.find("push button", "Update", root=dialog))
    error = run.window("Error")
    run.find("label", "The downloaded package could not be verified.", root=error)
    shots.take("not-verified")
    run.answer_dialog("Error", "OK")
    assert not os.path.exists(os.path.join(console.home, ".cache", "velkor", PACKAGE))
    assert launched(record) == []
    # The dialog stays; Cancel asks first, No keeps it, Yes closes it and the console goes on.
    bring_to_front(run, "Client update")
    run.click(run.find("push button", "Cancel", root=run.window("Client update")))
    run.find("label", "Do you really want to cancel the client update?", root=run.window("Close?"))
    shots.take("close-question")
    run.answer_dialog("Close?", "No")
    run.click(run.find("push button", "Cancel", root=run.window("Client update")))
    run.answer_dialog("Close?", "Yes")
    wait_for("the update dialog to close", lambda: run.absent("push button", "Update"))
    run.find("push button", "Exit")
    shots.take("back-on-main-screen")
    assert run.proc.poll() is None


def test_the_close_box_asks_like_cancel(console, shots, service, recorder):
    publish(service)
    launcher, _ = recorder
    write_settings(console.config, update_settings(service, launcher))
    run = console()
    open_update_dialog(run, shots)
    wid = run.x_window("Client update")
    close_request(wid)
    run.find("label", "Do you really want to cancel the client update?", root=run.window("Close?"))
    shots.take("close-box-question")
    run.answer_dialog("Close?", "No")
    run.window("Client update")
    close_request(wid)
    run.answer_dialog("Close?", "Yes")
    wait_for("the update dialog to close", lambda: run.absent("push button", "Update"))
    assert run.proc.poll() is None


def test_never_ask_again_is_stored_and_the_next_start_asks_nothing(console, shots, service, recorder):
    publish(service)
    launcher, _ = recorder
    write_settings(console.config, update_settings(service, launcher))
    run = console()
    run.window("Update client")
    run.click(run.find("check box", "Never ask for updates again"))
    shots.take("never-ticked")
    run.answer_dialog("Update client", "No")
    wait_for("askforupdates", lambda: read_setting(console.config, "general", "askforupdates") == "no")
    run.kill()

    # A new day: only "askforupdates" stops the check now.
    with open(os.path.join(console.config, "velkor", "velkorcon.ini")) as f:
        text = f.read().replace("lastcheck=", "lastcheck=1999-")
    write_settings(console.config, text)
    before = len(service.requests())
    run = console()
    run.frame()
    quiet(2)
    shots.take("no-question")
    assert run.absent("check box", "Never ask for updates again")
    assert len(service.requests()) == before


def test_check_for_updates_on_a_current_console(console, shots, service, recorder):
    publish(service, version="4.31.0.0")
    launcher, _ = recorder
    write_settings(console.config, update_settings(service, launcher, "askforupdates=no\n"))
    run = console()
    run.frame()
    run.choose_menu("VELKORcon", "Check for Updates")
    box = run.window("Client updated")
    run.find("label", "You already have the last version.", root=box)
    shots.take("up-to-date")
    run.answer_dialog("Client updated", "OK")


def test_about_shows_name_version_and_no_description_without_a_catalog(console, shots):
    run = console()
    run.frame()
    run.choose_menu("VELKORcon", "About...")
    about = run.window("About VELKORcon")
    names = [n.name for n in run.find_all("label", None, root=about)]
    shots.take("about")
    assert any("VELKORcon" in n for n in names), names
    assert any("4.31.0.0" in n for n in names), names
    run.key("About VELKORcon", "Escape")


@pytest.mark.parametrize("log_dir", ["/var/tmp/velkor logs", None])
def test_open_log_folder_hands_the_log_folder_to_the_launcher(console, shots, recorder, log_dir):
    launcher, record = recorder
    write_settings(console.config, f"[general]\nlauncher={launcher}\n")
    # Unset, not empty, when there is none: an empty one would make the
    # library write its log into the working folder.
    run = console(env={"HSM_LOG_DIR": log_dir} if log_dir else None)
    run.frame()
    run.choose_menu("VELKORcon", "Open log folder")
    wait_for("the launcher", lambda: launched(record))
    shots.take("log-folder")
    assert launched(record) == [log_dir or console.home]
    assert not [f for f in os.listdir(".") if f.startswith("voraxlib_")]
