# SPDX-License-Identifier: Apache-2.0
"""The GUI driver's waits for a program's end grow with the machine's load
as its other waits do (tests/support/time_bounds.py): a console that ends in
a quiet machine's time is not called hung on a busy one."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import gui_driver  # noqa: E402


@pytest.mark.parametrize("wait", ["wait_exit", "run_to_end"])
def test_the_wait_for_a_programs_end_grows_with_the_load(wait, monkeypatch, tmp_path):
    # 0.5 s on a quiet machine, at 8 times the work per core: 4 s for a
    # program that takes 1.5 s.
    monkeypatch.setenv("VQ_TEST_TIME_SCALE", "8")
    run = gui_driver.Console("/bin/sh", str(tmp_path), ["-c", "sleep 1.5; exit 3"])
    run.proc = subprocess.Popen([run.program, *run.args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if wait == "wait_exit":
        assert run.wait_exit(timeout=0.5) == 3
    else:
        # run_to_end starts the program itself; the one started here is its stand-in.
        run.start = lambda: run
        assert run.run_to_end(timeout=0.5) == 3
