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
