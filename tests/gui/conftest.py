# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the GUI tests (see README.md).

gui_display: one private X display with its D-Bus and accessibility buses for
the run; console: starts velkorcon (or another program) on it with a home of
its own; shots: the test's screenshot folder; hsm_sim: a simulated HSM on its
own loopback address.
"""
import itertools
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(os.path.dirname(HERE), "hsm_sim")
for path in (HERE, SIM_DIR):
    if path not in sys.path:
        sys.path.insert(0, path)

from gui_driver import Console, GuiDisplay, ManagedDisplay, Shots  # noqa: E402
from hsm_sim.certs import make_test_pki  # noqa: E402
from hsm_sim.launcher import SimProcess  # noqa: E402

_addresses = itertools.cycle(f"127.0.1.{n}" for n in range(20, 250))


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("VQ_BINARY_DIR")
    if not path:
        pytest.fail("VQ_BINARY_DIR is not set (run through CTest)")
    return path


@pytest.fixture(scope="session")
def velkorcon_program(build_dir):
    path = os.path.join(build_dir, "apps", "velkorcon", "app", "velkorcon")
    if not os.path.exists(path):
        pytest.fail("velkorcon is not built")
    return path


@pytest.fixture(scope="session")
def gui_display(tmp_path_factory):
    display = GuiDisplay(str(tmp_path_factory.mktemp("display"))).start()
    yield display
    display.stop()


@pytest.fixture(scope="session")
def managed_display(tmp_path_factory):
    """A second display with a window manager, for maximize and restore."""
    display = ManagedDisplay(str(tmp_path_factory.mktemp("managed"))).start()
    yield display
    display.stop()


@pytest.fixture
def shots(request, build_dir):
    return Shots(os.path.join(build_dir, "test-output", "gui", request.node.name))


def with_card_stand_in(build_dir, env):
    """env with the libusb stand-in first on the loader's path: the device
    page shows its smart-card entries by whether libusb can be found, which
    must not depend on whether this machine has the real one."""
    env = dict(env or {})
    stand_in = os.path.join(build_dir, "tests", "fake_libusb", "fake")
    inherited = env.get("LD_LIBRARY_PATH", os.environ.get("LD_LIBRARY_PATH", ""))
    folders = [f for f in inherited.split(":") if f and f != stand_in]
    env["LD_LIBRARY_PATH"] = ":".join([stand_in] + folders)
    return env


@pytest.fixture
def console(gui_display, velkorcon_program, build_dir, tmp_path, shots):
    """console(args=(), env=None, home=None) starts velkorcon; every run is ended after the test."""
    started = []

    def start(args=(), env=None, home=None, program=None):
        run = Console(program or velkorcon_program, home or str(tmp_path / "home"), args,
                      with_card_stand_in(build_dir, env), shots)
        started.append(run)
        return run.start()
    start.home = str(tmp_path / "home")
    start.config = os.path.join(start.home, ".config")
    yield start
    for run in started:
        run.kill()


@pytest.fixture(scope="session")
def hsm_sim_pki(tmp_path_factory):
    return make_test_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture
def hsm_sim(hsm_sim_pki):
    """On the HSM's service port 4433 (the console's sessions use no other),
    alone on its address."""
    with SimProcess(next(_addresses), 4433, hsm_sim_pki) as process:
        yield process
