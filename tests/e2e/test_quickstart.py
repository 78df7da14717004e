# SPDX-License-Identifier: Apache-2.0
"""The main job: the quickstart example against a freshly started simulated HSM."""
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_example(build_dir, name):
    """The standard output of examples/<name> run against a fresh simulator (scripts/run's way)."""
    program = os.path.join(build_dir, "examples", name)
    if not os.path.exists(program):
        pytest.fail(f"{name} not built")
    runner = os.path.join(HERE, "..", "hsm_sim", "run_example.py")
    result = subprocess.run(["/usr/bin/python3", runner, program], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_quickstart_signs_through_the_simulated_hsm(build_dir):
    out = run_example(build_dir, "quickstart")
    for line in ("TLS session opened", "generated a temporary RSA-2048 key",
                 "RSA-2048 SHA-256 signature: 256 bytes", "session closed"):
        assert line in out


def test_c_quickstart_pins_the_hsm_certificate(build_dir):
    out = run_example(build_dir, "quickstart_c")
    for line in ("the HSM presented the pinned certificate", "generated a temporary P-256 key",
                 "P-256 SHA-256 signature", "session closed"):
        assert line in out


@pytest.mark.parametrize("setting, mode, listed", [
    ("HSM_LOAD_BALANCE_LIST", 0o600, True),
    # The older name, which the library reads as well.
    ("MIRVAX_LOAD_BALANCE_LIST", 0o600, True),
    # A list the library refuses (its group may write it): no session at
    # all (1001, as for a list with an invalid entry), none claimed.
    ("HSM_LOAD_BALANCE_LIST", 0o664, False),
])
def test_quickstart_does_not_name_an_address_the_lists_overrode(build_dir, hsm_sim, tmp_path, setting, mode, listed):
    """With load-balancing lists loaded the session goes to a server of the
    lists, never to the record's address: the example does not claim it,
    whichever name set the lists; a refused list opens nothing."""
    lists = tmp_path / "lists"
    lists.mkdir(mode=0o700)
    list_file = lists / "lb.txt"
    list_file.write_text(f"{hsm_sim.addr} {hsm_sim.port}\n")
    os.chmod(list_file, mode)
    user, password = "operator", "quick-pw"
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": user, "password": password})
    nowhere = "127.0.0.9"  # no HSM listens there
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HSM_", "MIRVAX_"))}
    env.update(HSM_TEST_ADDR=nowhere, HSM_TEST_PORT=str(hsm_sim.port),
               HSM_TEST_USER=user, HSM_TEST_PASSWORD=password, HSM_TLS_TRUST="ca:" + hsm_sim.pki["ca_cert"],
               HOME=str(tmp_path))
    env[setting] = str(list_file)
    r = subprocess.run([os.path.join(build_dir, "examples", "quickstart")], env=env, capture_output=True, text=True,
                       timeout=120)
    if listed:
        assert r.returncode == 0, r.stdout + r.stderr
        assert "TLS session opened to a server of the load-balancing lists" in r.stdout, r.stdout
    else:
        assert r.returncode != 0 and "DOpenSession failed: 1001" in r.stderr, r.stdout + r.stderr
        assert "TLS session opened" not in r.stdout, r.stdout
    assert nowhere not in r.stdout, r.stdout
