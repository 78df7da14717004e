# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the simulator's own tests."""
import os
import sys

import pytest

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if SIM_DIR not in sys.path:
    sys.path.insert(0, SIM_DIR)

from hsm_sim.certs import make_test_pki  # noqa: E402
from hsm_sim.handlers import keys  # noqa: E402
from hsm_sim.launcher import SimProcess  # noqa: E402


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_test_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture(scope="module")
def sim(pki):
    """One simulator for a module's tests; each test starts from a clean slate."""
    with SimProcess("127.0.0.2", 0, pki) as process:
        yield process


@pytest.fixture(autouse=True)
def _clean_sim(request):
    if "sim" in request.fixturenames:
        sim = request.getfixturevalue("sim")
        sim.clear()
        sim.set(tls_max=None)
        if sim.port is not None:
            sim.listen(True)
    yield


@pytest.fixture
def empty_store():
    """The object store empty before and after the test (for handlers called directly)."""
    keys.STORE.clear()
    yield
    keys.STORE.clear()
