# SPDX-License-Identifier: Apache-2.0
"""The command-line connection tests: no window, 100 on success, 255 (-1) otherwise."""
import os
import secrets

import pytest

from gui_driver import write_credential

USER = "operator"


@pytest.fixture
def hsm_user(hsm_sim):
    password = secrets.token_hex(6)
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": password})
    return password


@pytest.fixture
def trust(hsm_sim_pki):
    """The simulator's certificate is vouched for by the run's own CA."""
    return {"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"]}


def configure_provider(config_home, sim, password):
    """The CryptoAPI provider's file and its saved login, as the console writes them."""
    folder = os.path.join(config_home, "VelkorNetworks")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "velkor_hsm_csp.ini"), "w") as f:
        f.write(f"[general]\nhost={sim.addr}\nport={sim.port}\n")
    write_credential(config_home, "velkor_csphsm", USER, password)


def logins(sim):
    """(user, accepted) of every login the simulator saw."""
    return [(entry.get("user"), entry.get("ok")) for entry in sim.control({"cmd": "auth", "op": "log"})["logins"]]


def run_mode(console, args, env):
    run = console(args=args, env=env)
    code = run.wait_exit(60)
    assert not run.has_app(), "a test mode opened a window"
    return code


@pytest.mark.parametrize("args, expected", [
    (["/csp_call_test"], 100),
    # A substring match: the text inside a longer word still selects the test.
    (["x/csp_call_testy"], 100),
    # Case-sensitive: the capitalised text names no test, and is refused.
    (["/CSP_CALL_TEST"], 255),
    # Only the first argument counts.
    (["/csp_call_test", "/hsm_call_test"], 100),
    # The cloud provider has no cloud service configured here.
    (["/cloud_call_test"], 255),
    (["/no_such_test"], 255),
], ids=["csp", "substring", "capitalised", "first-argument-only", "cloud", "unknown"])
def test_provider_probe(console, hsm_sim, hsm_user, trust, args, expected):
    configure_provider(console.config, hsm_sim, hsm_user)
    assert run_mode(console, args, trust) == expected
    # A passed probe logged in to the HSM with the provider's login.
    assert ((USER, True) in logins(hsm_sim)) == (expected == 100)


def test_provider_probe_without_its_configuration_fails(console, hsm_sim, trust):
    assert run_mode(console, ["/csp_call_test"], trust) == 255


def test_hsm_call_test_with_the_stored_login_passes(console, hsm_sim, hsm_user, trust):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm_sim.addr}", hsm_user)
    env = trust
    assert run_mode(console, ["/hsm_call_test"], env) == 100
    assert (USER, True) in logins(hsm_sim)


@pytest.mark.parametrize("stored", [None, "wrong-password"], ids=["no-login", "refused-login"])
def test_hsm_call_test_fails_without_a_usable_login(console, hsm_sim, hsm_user, trust, stored):
    if stored is not None:
        write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm_sim.addr}", stored)
    env = trust
    assert run_mode(console, ["/hsm_call_test"], env) == 255
    assert (USER, True) not in logins(hsm_sim)
    if stored is not None:
        assert (USER, False) in logins(hsm_sim)


def test_hsm_call_test_inside_a_longer_argument_still_runs(console, hsm_sim, hsm_user, trust):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm_sim.addr}", hsm_user)
    env = trust
    assert run_mode(console, ["run/hsm_call_test_now"], env) == 100
    assert run_mode(console, ["/HSM_CALL_TEST"], env) == 255


def test_test_modes_run_without_a_display(console, hsm_sim, hsm_user, trust):
    """A service or a remote shell has no display: the tests still run."""
    configure_provider(console.config, hsm_sim, hsm_user)
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm_sim.addr}", hsm_user)
    headless = dict(trust, DISPLAY="", WAYLAND_DISPLAY="")
    for args in (["/hsm_call_test"], ["/csp_call_test"]):
        run = console(args=args, env=headless)
        assert run.wait_exit(60) == 100, run.proc.stdout.read().decode(errors="replace")
    assert run_mode(console, ["/no_such_test"], headless) == 255
