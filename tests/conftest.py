# SPDX-License-Identifier: Apache-2.0
"""pytest configuration shared by the simulator's tests and the end-to-end tests."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


import pytest

# The GUI tests run on their own display (tests/gui, CTest test gui_pytest).
collect_ignore = ["gui"]


@pytest.fixture(autouse=True)
def _own_known_hsms(tmp_path, monkeypatch):
    """Each test records the HSMs it meets in a known-HSMs file of its own."""
    if "HSM_KNOWN_HSMS" not in os.environ:
        monkeypatch.setenv("HSM_KNOWN_HSMS", str(tmp_path / "known_hsms"))
