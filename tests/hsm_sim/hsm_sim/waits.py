# SPDX-License-Identifier: Apache-2.0
"""The longest wait a test may ask of the simulator: the control commands
that wait (wait, sessions, held) and the management interface's faults
that wait or answer late (held, late).

A test asks for bound(N) seconds (tests/support/time_bounds.py): N on a
quiet machine, grown with the load up to MAX_SCALE times N, or by the
factor VQ_TEST_TIME_SCALE names. The cap is a quiet machine's 120 s grown
the same way (the longest wait a test asks on a quiet machine is a little
over a minute: a keep-alive that runs once a minute), at the largest factor (or the named one, when larger): the
simulator reads the load at another moment than the test that computed its
bound, so a cap that followed the load of the moment could refuse what the
test asked a moment before. A wait past the cap is refused with words, never
cut short: a test learns at once that it asked too much.
"""
import os
import sys

_SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "support")
if _SUPPORT not in sys.path:
    sys.path.append(_SUPPORT)
import time_bounds  # noqa: E402

QUIET_MAX_WAIT_MS = 120_000


def max_wait_ms():
    """The cap now, in milliseconds."""
    return int(QUIET_MAX_WAIT_MS * max(time_bounds.MAX_SCALE, time_bounds.scale()))


def wait_ms(command, key, default, what):
    """command[key] (default when absent) as milliseconds from 0 to the cap;
    ValueError naming `what` and the range otherwise."""
    value = command.get(key, default)
    cap = max_wait_ms()
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= cap:
        raise ValueError(f"{what}: {key} from 0 to {cap}")
    return int(value)
