# SPDX-License-Identifier: Apache-2.0
"""The device pages when the device's own login ended, and input held
while the console waited that a dialog opened afterwards must take; walked
against the simulated device (--mi).

- The portable device restarted (by another client, or by the console's own
  Reboot whose answer was cut) or its login time ran out: the first command
  it refuses for want of the login asks the initialization password once,
  with words that say the device's login ended, and sends the command again;
  the custodian-card model says so and shows its authentication page.
- Input held while a work waited (the keep-alive, a person's work) is handed
  over once that work is over, also when the handler it reached opened a
  dialog: the dialog takes keys, a click on OK and Escape.
- A drop while the "Initialization Password" box is up: the right password
  still logs in. A quit during "Applying Network Settings" says the device
  was sent a new address."""
import pytest

from gui_driver import boxes, quiet, wait_for, xdotool
from test_console_remote import (INIT_PASSWORD, answer, button, connect, device, env_for,  # noqa: F401
                                 mi, mi_commands, mi_set, open_portable_commands, service_label, type_password)
from time_bounds import bound


def portable(device, serial, **extra):
    mi_set(device, model="RQE", serial=serial, firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
           nic1=f"{device.addr} 255.255.255.0 0.0.0.0 a b c d e f 0", dns="10.0.0.53 10.0.0.54", restart_s=1.0,
           **extra)


def hold_keep_alive(device, name):
    """Holds the next MI_HELLO, the keep-alive's (its timer ticks once a
    minute from the connection), until it is held."""
    mi(device, op="fault", kind="hold", name=name, **{"for": "MI_HELLO"})
    assert mi(device, op="held", name=name, timeout_ms=int(bound(70) * 1000))["held"]


def test_password_box_opened_after_the_keep_alive_takes_keys(console, shots, device, hsm_sim_pki):
    portable(device, "SN-L0101")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    hold_keep_alive(device, "keep-alive")
    # Clicked while the keep-alive waits: held, then handed over; its
    # handler asks the password.
    run.click(run.find("push button", "Tessel Management"))
    shots.take("clicked-while-held")
    mi(device, op="release", name="keep-alive")
    run.window("Initialization Password", timeout=60)
    shots.take("password-box")
    run.type_text("Initialization Password", INIT_PASSWORD)
    run.answer_dialog("Initialization Password", "OK")
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()), timeout=30)
    shots.take("logged-in")
    assert mi_commands(device).count("MI_MINI_AUTH ********") == 1


def test_password_box_takes_what_was_typed_while_the_keep_alive_waited(console, shots, device, hsm_sim_pki):
    """The box comes from a handler that ran its own device works first
    ("Tessel Management"); the keep-alive ticks while it is up and waits on
    the device: the keys and the click on OK given meanwhile reach the box
    once the keep-alive is over."""
    portable(device, "SN-L0102")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    run.click(run.find("push button", "Tessel Management"))
    run.window("Initialization Password", timeout=60)
    hold_keep_alive(device, "keep-alive")
    # Typed at once: past the background work's grace with nothing typed
    # (a screenshot on a busy machine can take that long) the box shows
    # still and a key is no field's.
    run.focus_window("Initialization Password")
    xdotool("type", "--delay", "30", "--", INIT_PASSWORD)
    shots.take("password-box-while-held")
    quiet(0.5)
    mi(device, op="release", name="keep-alive")
    run.answer_dialog("Initialization Password", "OK")
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()), timeout=30)
    shots.take("logged-in")
    assert "MI_MINI_AUTH ********" in mi_commands(device)
    assert [c for c in mi(device, op="log")["commands"] if c["command"] == "MI_MINI_AUTH ********"][-1][
        "secret_lengths"] == [len(INIT_PASSWORD)]


def test_rebooted_box_takes_escape_given_while_the_keep_alive_waited(console, shots, device, hsm_sim_pki):
    """The "HSM is rebooted" box comes after the reboot's own works; the
    keep-alive ticks while it is up and waits on the device: Escape pressed
    meanwhile ends the box once the keep-alive is over, and the password
    box that follows takes keys."""
    portable(device, "SN-L0103")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    run.click(button(run, "Reboot"))
    answer(run, "Reboot HSM", "Yes")
    run.window("HSM is rebooted", timeout=60)
    hold_keep_alive(device, "keep-alive")
    shots.take("rebooted-box-while-held")
    run.key("HSM is rebooted", "Escape")
    quiet(0.5)
    mi(device, op="release", name="keep-alive")
    wait_for("the rebooted box to end", lambda: "HSM is rebooted" not in boxes(run), timeout=30)
    type_password(run)
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()), timeout=30)
    shots.take("logged-in")


# ---- the device's login ended ------------------------------------------------

LOGIN_ENDED = "ended the console's login: it restarted, or its login time ran out. Nothing was done there."


def device_back(device):
    """Waits until the restarted device serves its management port again."""
    import socket

    def up():
        try:
            with socket.create_connection((device.addr, 3344), timeout=1):
                return True
        except OSError:
            return False
    wait_for("the device back", up, timeout=60)


def password_box_words(run):
    box = run.window("Initialization Password", timeout=60)
    return " ".join(n.name or "" for n in run.find_all("label", None, root=box))


def restart_by_another_client(run, device):
    mi(device, op="restart")
    wait_for("the device's login to end", lambda: not mi(device)["authenticated"], timeout=30)
    device_back(device)


def login_time_ran_out(run, device):
    # The console logged in with a window of 2 s; the next login gets the usual one.
    wait_for("the device's login to end", lambda: not mi(device)["authenticated"], timeout=30)
    mi_set(device, auth_window_s=300)


def own_reboot_reply_cut(run, device):
    # The device reboots; its answer reaches the console cut (the prefix only).
    mi(device, op="fault", kind="short", **{"for": "MI_REBOOT"})
    run.click(button(run, "Reboot"))
    answer(run, "Reboot HSM", "Yes")
    wait_for("the reboot", lambda: "MI_REBOOT" in mi_commands(device), timeout=30)
    wait_for("the device's login to end", lambda: not mi(device)["authenticated"], timeout=30)
    device_back(device)
    # Nothing more of the reboot: the console did not see it.
    assert "HSM is rebooted" not in boxes(run)


@pytest.mark.parametrize("end,window_s", [(restart_by_another_client, 300), (login_time_ran_out, 2),
                                           (own_reboot_reply_cut, 300)], ids=lambda v: getattr(v, "__name__", ""))
def test_a_command_refused_for_want_of_the_login_asks_the_password_once_and_goes_on(console, shots, device,
                                                                                    hsm_sim_pki, end, window_s):
    portable(device, "SN-L0201", auth_window_s=window_s)
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    end(run, device)
    mi(device, op="clear")
    shots.take("ended")
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    words = password_box_words(run)
    shots.take("asked")
    assert f"The HSM {device.addr} {LOGIN_ENDED}" in words, words
    type_password(run)
    # The refused command went again once the login was made.
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped", timeout=30)
    assert mi(device)["state"]["service_running"] is False
    sent = mi_commands(device)
    assert sent.count("MI_SVC_STOP") == 2 and sent.count("MI_MINI_AUTH ********") == 1, sent
    # The next command goes through: nothing is asked.
    run.click(button(run, "Start Service"))
    wait_for("the running service", lambda: service_label(run) == "Service Running", timeout=30)
    sent = mi_commands(device)
    assert "MI_SVC_START" in sent and sent.count("MI_MINI_AUTH ********") == 1, sent
    assert "Initialization Password" not in boxes(run)
    # "Tessel Management" asks nothing either.
    run.click(run.find("push button", "Tessel Management"))
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()))
    quiet(1)
    assert "Initialization Password" not in boxes(run)


def test_a_declined_password_leaves_the_login_asked_at_tessel_management(console, shots, device, hsm_sim_pki):
    portable(device, "SN-L0301")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    restart_by_another_client(run, device)
    mi(device, op="clear")
    run.click(button(run, "Reboot"))
    answer(run, "Reboot HSM", "Yes")
    assert LOGIN_ENDED in password_box_words(run)
    run.answer_dialog("Initialization Password", "Cancel")
    # Asked once; nothing was sent again, and the device did not reboot.
    quiet(1)
    assert mi_commands(device).count("MI_REBOOT") == 1, mi_commands(device)
    # The side entry asks again, with the same words.
    run.click(run.find("push button", "Tessel Management"))
    assert LOGIN_ENDED in password_box_words(run)
    type_password(run)
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped", timeout=30)


# ---- the cosmetic ends ---------------------------------------------------------

def test_a_drop_while_the_password_box_is_up_still_logs_in(console, shots, device, hsm_sim_pki):
    portable(device, "SN-L0401")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    run.click(run.find("push button", "Tessel Management"))
    run.window("Initialization Password", timeout=60)
    mi(device, op="drop")
    type_password(run)
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()), timeout=30)
    assert "Access Denied" not in boxes(run)
    assert mi(device)["authenticated"]


def test_a_quit_during_the_network_wait_says_the_new_address_was_sent(console, gui_display, shots, device,
                                                                      hsm_sim_pki):
    from test_console_device_connection import next_address, stop_service
    from test_console_quit_during_work import main_wid
    from test_console_remote import field_text, set_field
    from gui_driver import x_send_delete_window
    import re
    portable(device, "SN-L0501")
    new = next_address(device)
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    stop_service(run, device)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == device.addr)
    set_field(run, "IP Address", new)
    mi(device, op="fault", kind="hold", name="late-nic", **{"for": "MI_SET_NIC"})
    run.click(button(run, "Apply"))
    answer(run, "Apply Network Settings", "OK")
    assert mi(device, op="held", name="late-nic", timeout_ms=int(bound(30) * 1000))["held"]
    run.window("Applying Network Settings", timeout=30)
    x_send_delete_window(gui_display.display, main_wid(run))
    box = run.window("Exit")
    shots.take("asked")
    words = " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))
    assert f"The change of the network settings of the HSM {device.addr}" in words, words
    assert f"the HSM was sent its new address {new}" in words, words
    run.answer_dialog("Exit", "OK")
    quiet(1)
    assert run.proc.poll() is None, "the console ended under the wait"
    mi(device, op="release", name="late-nic")
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    assert f"velkorcon: The HSM took its new address {new} and answers there." in out, out


def test_the_custodian_model_says_the_login_ended_and_shows_its_authentication_page(console, shots, device,
                                                                                    hsm_sim_pki, build_dir, tmp_path):
    from test_console_remote import card_env, custodian, insert_card, write_cards
    state = str(tmp_path / "cards")
    write_cards(build_dir, state)
    mi_set(device, model="RQA", serial="SN-L0601", firmware="6.10.0.0", mode=0, restart_s=1.0, custodian_time_s=300)
    run = console(env=env_for(hsm_sim_pki, **card_env(build_dir, state)))
    connect(run, device.addr)
    run.click(run.find("push button", "Remote HSM Management"))

    def custodians():
        insert_card(state, 0)
        custodian(run)
        answer(run, "Next Custodian", "OK")
        insert_card(state, 1)
        custodian(run)
        answer(run, "Authenticated", "OK")
        wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()))
    custodians()
    restart_by_another_client(run, device)
    mi(device, op="clear")
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    box = run.window("Login ended", timeout=30)
    words = " ".join(n.name or "" for n in run.find_all("label", None, root=box))
    shots.take("login-ended")
    assert f"The HSM {device.addr} {LOGIN_ENDED} The custodians must authenticate again." in words, words
    run.answer_dialog("Login ended", "OK")
    run.find("push button", "Start remote authentication")
    assert mi_commands(device).count("MI_SVC_STOP") == 1
    # The custodians again: the next command goes through.
    custodians()
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped", timeout=30)
