# SPDX-License-Identifier: Apache-2.0
"""The device pages after a connection that went wrong, and a network change
the device takes in part, walked against the simulated device (--mi).

- The device drops the management connection once: the next command opens
  a new one and is sent (the device's login still holds), each time.
- Apply while the keep-alive's MI_HELLO is answered only after the [mi]
  read bound: the click comes once the keep-alive is over, on a new
  connection; the DNS step reads its own answer (a refusal), never the late
  MI_HELLO reply, and the address is not sent.
- Network settings the device does not take: the wait has a way out (its
  Cancel, its close box), the words say the device still answers at its old
  address and may yet move, and the console stays with it there.
- Network settings the device takes late, after the person stopped the
  wait: the words never said it kept its old address, and it moved."""
import os

from gui_driver import quiet, wait_for, write_settings, x_send_delete_window
from test_console_remote import (INIT_PASSWORD, answer, button, connect, device, env_for, field_text,  # noqa: F401
                                 mi, mi_commands, mi_set, open_portable_commands, service_label, set_field,
                                 type_password)
from time_bounds import bound


def portable(device, serial):
    mi_set(device, model="RQE", serial=serial, firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
           nic1=f"{device.addr} 255.255.255.0 0.0.0.0 a b c d e f 0", dns="10.0.0.53 10.0.0.54", restart_s=1.0)


def stop_service(run, device):
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped")
    assert mi(device)["state"]["service_running"] is False


def next_address(device):
    head, last = device.addr.rsplit(".", 1)
    return f"{head}.{int(last) + 1}"


def test_commands_after_a_dropped_connection(console, shots, device, hsm_sim_pki):
    portable(device, "SN-D0001")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    for n, (click, question, state) in enumerate((("Stop Service", "Stop Service", "Service Stopped"),
                                                  ("Start Service", None, "Service Running"),
                                                  ("Stop Service", "Stop Service", "Service Stopped"))):
        mi(device, op="clear")
        # The device went away for a moment: every connection dropped.
        mi(device, op="drop")
        run.click(button(run, click))
        if question is not None:
            answer(run, question, "Yes")
        wait_for(f"the header's {state}", lambda: service_label(run) == state, timeout=20)
        shots.take(f"{n}-after-drop")
        sent = mi_commands(device)
        assert ("MI_SVC_STOP" if "Stop" in click else "MI_SVC_START") in sent, sent
        assert run.absent("label", "Invalid socket value.")
    # Reboot after a drop is sent too, and the page comes back after it.
    mi(device, op="clear")
    mi(device, op="drop")
    run.click(button(run, "Reboot"))
    answer(run, "Reboot HSM", "Yes")
    run.window("HSM is rebooted", timeout=60)
    shots.take("rebooted")
    run.answer_dialog("HSM is rebooted", "OK")
    assert "MI_REBOOT" in mi_commands(device), mi_commands(device)
    type_password(run)
    wait_for("the command list again", lambda: run.find_all("push button", "Reboot", root=run.frame()))


def test_apply_during_a_late_keep_alive_reads_its_own_answer(console, shots, device, hsm_sim_pki):
    portable(device, "SN-D0002")
    write_settings(console.config, "[mi]\nread_timeout=2\n")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    stop_service(run, device)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == device.addr)
    set_field(run, "IP Address", next_address(device))
    set_field(run, "DNS", "9.9.9.9")
    # The name servers are refused: the Apply's DNS step must say so.
    mi_set(device, dns_status="80001391")  # refused, not for want of the login
    mi(device, op="clear")
    # The next MI_HELLO is the keep-alive's (its timer runs from the
    # connection, once a minute); its reply comes after the read bound.
    mi(device, op="fault", kind="hold", name="late-hello", **{"for": "MI_HELLO"})
    assert mi(device, op="held", name="late-hello", timeout_ms=int(bound(70) * 1000))["held"]
    accepted = mi(device)["connections"]
    # Clicked at once, inside the keep-alive's grace: the click is kept.
    run.click(button(run, "Apply"))
    run.window("Apply Network Settings", timeout=30)
    shots.take("question-after-keep-alive")
    # The click came once the keep-alive was over: after its read bound and
    # the new connection it opened then, never inside its exchange.
    assert mi(device)["connections"] > accepted, "the click was handed over inside the keep-alive"
    # The late reply goes out now, on the keep-alive's connection.
    mi(device, op="release", name="late-hello")
    quiet(0.5)
    run.answer_dialog("Apply Network Settings", "OK")
    run.window("Network Settings", timeout=30)
    shots.take("dns-refused")
    assert run.find("label", f"The HSM {device.addr} did not take the new DNS servers: nothing was changed, it keeps "
                    "its address and its DNS servers.")
    run.answer_dialog("Network Settings", "OK")
    sent = mi_commands(device)
    assert not any(c.startswith("MI_SET_NIC") for c in sent), sent
    assert mi(device)["addr"] == device.addr
    assert mi(device)["state"]["dns"] == "10.0.0.53 10.0.0.54"


def test_network_settings_the_device_does_not_take(console, shots, device, hsm_sim_pki):
    portable(device, "SN-D0003")
    old = device.addr
    new = next_address(device)
    mi_set(device, nic_takes=False)
    run = console(env=env_for(hsm_sim_pki))
    connect(run, old)
    open_portable_commands(run, shots)
    stop_service(run, device)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == old)
    # Ended once with its Cancel, once with its close box.
    for n, end in enumerate(("Cancel", "close")):
        set_field(run, "IP Address", new)
        mi(device, op="clear")
        run.click(button(run, "Apply"))
        answer(run, "Apply Network Settings", "OK")
        wait_title = "Applying Network Settings"
        run.window(wait_title, timeout=30)
        shots.take(f"{n}-waiting")
        if end == "Cancel":
            run.answer_dialog(wait_title, "Cancel")
        else:
            x_send_delete_window(os.environ["DISPLAY"], run.x_window(wait_title))
        type_password(run)
        run.window("Network Settings", timeout=60)
        shots.take(f"{n}-words")
        # Stopped by the person: the device may yet take its new address,
        # so the words do not say it kept the old one.
        assert run.find("label", f"The wait was stopped before the HSM answered at its new address {new}. It still "
                        f"answers at {old}, with the new DNS servers, and may yet move to {new}: if it does, connect "
                        f"to it there. The console stays with it at {old} for now.")
        run.answer_dialog("Network Settings", "OK")
        sent = mi_commands(device)
        assert any(c.startswith(f"MI_SET_NIC 1 {new} ") for c in sent), sent
        assert mi(device)["addr"] == old
        # The form shows what the device holds, and the page goes on there.
        wait_for("the old address in the form", lambda: field_text(run, "IP Address") == old)
    run.click(run.find("push button", "Tessel Management"))
    run.click(button(run, "Start Service"))
    wait_for("the running service", lambda: service_label(run) == "Service Running")


def test_network_settings_the_device_takes_after_the_wait_was_stopped(console, shots, device, hsm_sim_pki):
    portable(device, "SN-D0004")
    old = device.addr
    new = next_address(device)
    run = console(env=env_for(hsm_sim_pki))
    connect(run, old)
    open_portable_commands(run, shots)
    stop_service(run, device)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == old)
    set_field(run, "IP Address", new)
    mi(device, op="clear")
    # The device takes the address only once the test lets it.
    mi(device, op="fault", kind="hold", name="late-nic", **{"for": "MI_SET_NIC"})
    run.click(button(run, "Apply"))
    answer(run, "Apply Network Settings", "OK")
    assert mi(device, op="held", name="late-nic", timeout_ms=int(bound(30) * 1000))["held"]
    run.window("Applying Network Settings", timeout=30)
    run.answer_dialog("Applying Network Settings", "Cancel")
    type_password(run)
    run.window("Network Settings", timeout=60)
    shots.take("words")
    words = [n.name for n in run.find_all("label", None, root=run.window("Network Settings"))]
    assert not any("kept its address" in w for w in words), words
    assert run.find("label", f"The wait was stopped before the HSM answered at its new address {new}. It still "
                    f"answers at {old}, with the new DNS servers, and may yet move to {new}: if it does, connect to "
                    f"it there. The console stays with it at {old} for now.")
    run.answer_dialog("Network Settings", "OK")
    mi(device, op="release", name="late-nic")
    wait_for("the device at its new address", lambda: mi(device)["addr"] == new, timeout=30)
