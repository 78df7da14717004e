# SPDX-License-Identifier: Apache-2.0
"""M-of-N requests of the simulator: real Shamir sharing, checked parts."""
import os
import random

import pytest

from hsm_sim import shamir
from hsm_sim.handlers import mofn

from handler_calls import payload_or_code, serve


def call(fn, code, payload):
    return payload_or_code(serve(fn, code, payload))


def test_field_arithmetic():
    for a in range(256):
        assert shamir.mul(a, 1) == a and shamir.mul(a, 0) == 0
        if a:
            assert shamir.mul(a, shamir.div(1, a)) == 1
    assert shamir.mul(0x57, 0x83) == 0xC1  # the worked example of the AES field


@pytest.mark.parametrize("m,n", [(2, 2), (2, 16), (5, 9), (16, 16)])
def test_any_m_parts_give_the_secret_fewer_do_not(m, n):
    secret = os.urandom(24)
    shares = shamir.split(secret, m, n)
    for _ in range(5):
        assert shamir.combine(random.sample(shares, m)) == secret
        assert shamir.combine(random.sample(shares, n)) == secret
    assert shamir.combine(shares[:m - 1]) != secret if m > 2 else True


@pytest.mark.parametrize("version,size", [(1, 24), (2, 56)])
def test_split_and_recover_requests(version, size):
    split, recover = (mofn.split_v1, mofn.recover_v1) if version == 1 else (mofn.split_v2, mofn.recover_v2)
    key = os.urandom(size)
    reply = call(split, 78, key + bytes([3, 5]))
    if version == 1:
        assert len(reply) == 56 + 5 * 27 and reply[:24] == key
        parts = [reply[56 + i * 27:56 + (i + 1) * 27] for i in range(5)]
    else:
        assert len(reply) == 5 * 59
        parts = [reply[i * 59:(i + 1) * 59] for i in range(5)]
    assert [p[:3] for p in parts] == [bytes([i, 3, 5]) for i in range(1, 6)]
    assert call(recover, 79, parts[4] + parts[0] + parts[2]) == key
    # A zero key asks the HSM for one.
    drawn = call(split, 78, bytes(size) + bytes([2, 2]))
    assert any(drawn[:size])


@pytest.mark.parametrize("payload", [
    bytes(24) + bytes([1, 2]),     # m below 2
    bytes(24) + bytes([3, 2]),     # m above n
    bytes(24) + bytes([2, 17]),    # n above 16
    bytes(25),                     # record cut short
])
def test_split_refusals(payload):
    assert call(mofn.split_v1, 78, payload) == 5021


def test_recover_refusals():
    reply = call(mofn.split_v1, 78, os.urandom(24) + bytes([3, 4]))
    p = [reply[56 + i * 27:56 + (i + 1) * 27] for i in range(4)]
    other = call(mofn.split_v1, 78, os.urandom(24) + bytes([3, 5]))[56:56 + 27]
    for bad in (p[0] + p[1],                 # fewer than m
                p[0] + p[0] + p[1],          # a part twice
                p[0] + p[1] + other,         # parts of another split
                p[0] + p[1] + p[2][:-1],     # not whole parts
                p[0]):                       # one part
        assert call(mofn.recover_v1, 79, bad) == 5021



def test_shadow_requests_are_open_to_anonymous_sessions():
    """The server-master-key ceremony runs on a session without a login."""
    from hsm_sim import handlers
    for code in (78, 79, 89, 90):
        assert handlers.lookup(code).anonymous, code
