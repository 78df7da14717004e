# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the end-to-end tests: the simulated HSM and the build's outputs.

hsm_sim starts a simulator (TLS with the test PKI, client certificates
accepted) on its own loopback address; hsm_sim_pki is the PKI; build_dir is
the CMake build folder (VQ_BINARY_DIR).
"""
import itertools
import os
import sys

import pytest

SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "hsm_sim")
# The bounds of the waits, grown with the machine's load (time_bounds).
SUPPORT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
for path in (SIM_DIR, SUPPORT_DIR):
    if path not in sys.path:
        sys.path.insert(0, path)

from hsm_sim.certs import make_test_pki  # noqa: E402
from hsm_sim.launcher import SimProcess  # noqa: E402

# Each simulator gets its own 127.0.0.x (x from 20 up), so the library's
# per-address state never mixes two tests.
_addresses = itertools.cycle(f"127.0.0.{n}" for n in range(20, 250))


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("VQ_BINARY_DIR")
    if not path:
        pytest.fail("VQ_BINARY_DIR is not set (run through CTest)")
    return path


@pytest.fixture(scope="session")
def hsm_sim_pki(tmp_path_factory):
    return make_test_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture
def hsm_sim(hsm_sim_pki):
    with SimProcess(next(_addresses), 0, hsm_sim_pki) as process:
        yield process


@pytest.fixture
def module_hsm(hsm_sim_pki, build_dir):
    """The PKCS#11 module's simulated HSM on <127.0.26.x>:4433 (see p11_support)."""
    from p11_support import ModuleHsm
    if not os.path.exists(os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")):
        pytest.fail("voraxp11 not built")
    hsm = ModuleHsm(hsm_sim_pki, build_dir).start()
    try:
        yield hsm
    finally:
        hsm.stop()


@pytest.fixture
def console_hsm(hsm_sim_pki, tmp_path):
    """A simulated HSM on <its own address>:4433 (the console's default port,
    which prompts cannot change) and a private folder for vkshell runs
    (console_support)."""
    from console_support import ConsoleHsm
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, log_path=str(tmp_path / "hsm_sim.log")) as process:
        yield ConsoleHsm(process, hsm_sim_pki, str(home))
