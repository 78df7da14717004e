# SPDX-License-Identifier: Apache-2.0
"""Secret-keeping requests of the simulator."""
import struct

import pytest

from hsm_sim.handlers import skeep

from handler_calls import payload_or_code, serve


def call(fn, code, payload):
    return payload_or_code(serve(fn, code, payload))


def spec(sid="s1", typ=1, level=4):
    return struct.pack("<HB", typ, level) + sid.encode().ljust(50, b"\0")


def field(sid):
    return sid.encode().ljust(50, b"\0")


@pytest.fixture(autouse=True)
def clean():
    skeep.clear()
    yield
    skeep.clear()


def test_create_split_match_recover_remove():
    assert call(skeep.new_secret, 150001, spec()) == b""
    assert call(skeep.new_secret, 150001, spec()) == 5022
    assert call(skeep.probe_secret, 150003, field("s1")) == struct.pack("<HB", 1, 4)
    shares = call(skeep.split_secret, 150002, spec() + bytes([3, 5]))
    assert len(shares) == 5 * 65
    texts = [shares[i * 65:(i + 1) * 65] for i in range(5)]
    for t in texts:
        text = t.rstrip(b"\0").decode()
        assert 0 < len(text) <= 64 and text.isalnum() and t.count(b"\0") == 65 - len(text)
    assert call(skeep.match_secret, 150004, field("s1") + b"\0" + texts[4] + texts[1] + texts[0]) == b""
    rec = call(skeep.match_secret, 150004, field("s1") + b"\1" + texts[2] + texts[3] + texts[0])
    assert len(rec) == 66 and rec[0] == 4
    again = call(skeep.match_secret, 150004, field("s1") + b"\1" + texts[1] + texts[2] + texts[4])
    assert again == rec
    # Too few shares, a share changed, another split's share.
    assert call(skeep.match_secret, 150004, field("s1") + b"\0" + texts[0] + texts[1]) == 5109
    bad = bytearray(texts[0])
    bad[3] = ord("A") if bad[3] != ord("A") else ord("B")
    assert call(skeep.match_secret, 150004, field("s1") + b"\0" + bytes(bad) + texts[1] + texts[2]) == 5109
    assert call(skeep.del_secret, 150005, spec(level=3)) == 5021
    assert call(skeep.del_secret, 150005, spec()) == b""
    assert call(skeep.probe_secret, 150003, field("s1")) == 5004


@pytest.mark.parametrize("payload", [spec(typ=8), spec(level=0), spec(level=6), spec(sid=""), spec()[:-1]])
def test_spec_refusals(payload):
    assert call(skeep.new_secret, 150001, payload) == 5021


def test_base62_fixed_width():
    for data in (bytes(10), b"\xff" * 10, bytes(range(22))):
        text = skeep.b62_encode(data)
        assert len(text) == skeep._width(len(data))
        assert skeep.b62_decode(text, len(data)) == data


def test_secret_is_an_object_of_algorithm_193():
    from hsm_sim.handlers import keys
    user = "alice"  # the user of handler_calls.FakeConn
    assert call(skeep.new_secret, 150001, spec("vault")) == b""
    listed = {o["name"]: o for o in keys.STORE.snapshot(user)}
    assert listed["vault"]["alg"] == 193 and listed["vault"]["data_len"] == 0
    # The name is taken for keys as well, and removal frees it.
    keys.STORE.add(keys.StoredObject(owner=user, name="taken", alg=6, attrs=0, data=b""))
    assert call(skeep.new_secret, 150001, spec("taken")) == 5022
    assert call(skeep.del_secret, 150005, spec("vault")) == b""
    assert "vault" not in {o["name"] for o in keys.STORE.snapshot(user)}
    keys.STORE.remove(user, "taken")
