# SPDX-License-Identifier: Apache-2.0
"""The outer bounds of the end-to-end and GUI tests' waits, grown with the
machine's load.

A test waits for what it must see (a window gone, a repaint landed, a line
printed); its bound only says when to give up. A bound that holds on a quiet
machine is too short where other work shares every core (CI on 2 cores
beside other builds): the programs under test then get a share of a core,
not a core. So each bound is the quiet machine's bound times a factor:

- VQ_TEST_TIME_SCALE, when set (a number, at least 1), for a run that knows
  its machine;
- otherwise the runnable work per core: the load average of the last minute
  over the cores this process may use, at least 1 and at most MAX_SCALE (a
  bound must still end a run that hangs).

The factor is read at each call: the load changes while a suite runs.
"""
import os

SCALE_SETTING = "VQ_TEST_TIME_SCALE"
MAX_SCALE = 8.0


def cores():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def scale():
    """The factor the bounds are grown by now (1 on a quiet machine)."""
    given = os.environ.get(SCALE_SETTING, "").strip()
    if given:
        try:
            value = float(given)
        except ValueError:
            raise ValueError(f"{SCALE_SETTING}={given!r} is not a number") from None
        if not value >= 1.0:
            raise ValueError(f"{SCALE_SETTING}={given!r} is below 1")
        return value
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return min(MAX_SCALE, max(1.0, load / cores()))


def bound(seconds):
    """`seconds` on a quiet machine, grown with the load now."""
    return seconds * scale()
