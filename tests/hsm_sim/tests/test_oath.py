# SPDX-License-Identifier: Apache-2.0
"""OATH requests of the simulator: HOTP values, blobs, checks, PSKC and OCRA."""
import base64
import struct

import pytest

from hsm_sim.errors import HsmError
from hsm_sim.handlers import keys, oath

from handler_calls import payload_or_code, serve, store_key

SEED = b"12345678901234567890"


def call(fn, code, payload):
    return payload_or_code(serve(fn, code, payload))


def key33(name="mk"):
    return name.encode().ljust(33, b"\0")


def key50(name="mk"):
    return name.encode().ljust(50, b"\0")


@pytest.fixture
def mk():
    keys.STORE.clear()
    obj = store_key("mk", 9)
    yield obj.data
    keys.STORE.clear()


def test_hotp_rfc4226_appendix_d():
    want = ["755224", "287082", "359152", "969429", "338314", "254676", "287922", "162583", "399871", "520489"]
    assert [oath.hotp(SEED, c, 6) for c in range(10)] == want


def test_blob_layouts_round_trip_and_tampering(mk):
    token = oath.Token(SEED, 7, 16, 0, 0)
    for blob in (oath.seal_v1(mk, token), oath.seal(mk, token)):
        assert oath.open_blob(mk, blob).pack() == token.pack()
        bad = bytearray(blob)
        bad[-1] ^= 1
        with pytest.raises(HsmError):
            oath.open_blob(mk, bytes(bad))
    with pytest.raises(HsmError):
        oath.open_blob(mk, bytes(170))


def test_check_window_replay_and_resync(mk):
    blob = oath.seal_v1(mk, oath.Token(SEED, 1, 16, 0, 0))
    otp = oath.hotp(SEED, 3, 6).encode().ljust(16, b"\0")
    assert call(oath.check, 70002, key33() + otp + bytes([1]) + blob) == 5105
    updated = call(oath.check, 70002, key33() + otp + bytes([2]) + blob)
    assert len(updated) == 180 and oath.open_blob(mk, updated).mf == 4
    old = oath.hotp(SEED, 3, 6).encode().ljust(16, b"\0")
    assert call(oath.check, 70002, key33() + old + bytes([5]) + updated) == 5105
    otps = b"".join(oath.hotp(SEED, c, 6).encode().ljust(17, b"\0") for c in (50, 51))
    resynced = call(oath.blob_resync, 70005, key33() + otps + updated)
    assert oath.open_blob(mk, resynced).mf == 52
    assert call(oath.next_otp, 70007, key50() + bytes([8]) + resynced) == oath.hotp(SEED, 52, 8).encode()
    assert call(oath.next_otp, 70007, key50() + bytes([5]) + resynced) == 5021


def test_issue_needs_an_aes_master_key(mk):
    rec = struct.pack("<BBHQ", 20, 16, 0, 0)
    blob = call(oath.issue, 70001, key33() + rec)
    assert len(blob) == 180 and len(oath.open_blob(mk, blob).seed) == 20
    store_key("hmac", 93)
    assert call(oath.issue, 70001, key33("hmac") + rec) == 5009
    assert call(oath.issue, 70001, key33() + struct.pack("<BBHQ", 0, 16, 0, 0)) == 5021


def test_pskc_plain_and_wrong_mac():
    doc = f"""<KeyContainer xmlns="urn:ietf:params:xml:ns:keyprov:pskc" Version="1.0"><KeyPackage>
      <Key Id="k1" Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:hotp"><Data><Secret>
      <PlainValue>{base64.b64encode(SEED).decode()}</PlainValue></Secret>
      <Counter><PlainValue>5</PlainValue></Counter></Data></Key></KeyPackage></KeyContainer>""".encode()
    [(token, kid)] = oath.pskc_entries(doc, b"")
    assert token.seed == SEED and token.mf == 5 and kid == b"k1"
    with pytest.raises(HsmError):
        oath.pskc_entries(b"<not-pskc/>", b"")


def test_ocra_first_vector():
    assert oath.ocra_value(SEED, "OCRA-1:HOTP-SHA1-6:QN08", b"", bytes(128), b"", "", b"") == "237653"
    with pytest.raises(HsmError):
        oath.ocra_value(SEED, "OCRA-2:HOTP-SHA1-6:QN08", b"", bytes(128), b"", "", b"")


@pytest.mark.parametrize("step", [0, 30])
def test_a_user_token_opens_an_otp_login_once(step):
    from hsm_sim import users
    token = oath.Token(SEED, 0, 16, step, 0)
    if step:
        token.mf = token.now_step() - 5
    pwd, challenge = users.field16("User-Pass-01"), bytes(range(16))
    c = token.now_step() if step else 3   # HOTP: a value a few presses ahead
    otp = oath.hotp(SEED, c, 6).encode()
    digest = users.password_digest("NRM", pwd, challenge, otp)
    assert not users._oath_login(token, "NRM", pwd, challenge, users.password_digest("NRM", pwd, challenge, b"000000"))
    assert users._oath_login(token, "NRM", pwd, challenge, digest)
    assert token.mf == c + 1
    assert not users._oath_login(token, "NRM", pwd, challenge, digest)  # replayed
