# SPDX-License-Identifier: Apache-2.0
"""The "alter" request action on replies built here: the value lands exactly
at the bound asked for and the rest of the reply is kept."""
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

from hsm_sim import framing
from hsm_sim.faults import alter, script

# SEC 2 orders, written here again as published.
P256_N = int("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 16)
P521_N = 6864797660130609714981900799081393217269435300143305409394463459185543183397655394245057746333217197532963996371363321113864768612440380340372808892707005449


@pytest.mark.parametrize("curve,pycurve,n,width", [("secp256r1", ec.SECP256R1(), P256_N, 32),
                                                   ("secp521r1", ec.SECP521R1(), P521_N, 66)])
@pytest.mark.parametrize("part", ["r", "s"])
@pytest.mark.parametrize("to,offset", [("order", 0), ("order+1", 1), ("max", None), ("zero", None),
                                       ("order-1", None)])
def test_der_signature_value_at_the_bound(curve, pycurve, n, width, part, to, offset):
    sig = ec.generate_private_key(pycurve).sign(b"data", ec.ECDSA(hashes.SHA256()))
    r0, s0 = decode_dss_signature(sig)
    out = alter.rewrite(None, {"curve": curve, "part": part, "to": to}, framing.message(0, sig))
    msg_id, length = framing.unpack_header(out[:8])
    assert msg_id == 0 and length == len(out) - 8
    r, s = decode_dss_signature(out[8:])
    want = {"order": n, "order+1": n + 1, "max": (1 << (8 * width)) - 1, "zero": 0, "order-1": n - 1}[to]
    assert (r, s) == ((want, s0) if part == "r" else (r0, want))


def test_rs_layout_and_error_replies_pass():
    raw = bytes([0x1F]) + bytes(range(64))
    out = alter.rewrite(None, {"curve": "secp256r1", "part": "s", "to": "order", "layout": "rs", "offset": 1},
                        framing.message(0, raw))
    assert out[8:9 + 32] == raw[:33] and int.from_bytes(out[8 + 33:], "big") == P256_N
    err = framing.error_reply(5002)
    assert alter.rewrite(None, {"curve": "secp256r1", "part": "r", "to": "order"}, err) == err


@pytest.mark.parametrize("fault,check", [
    ({"count": 2}, lambda body: len(body) == 10 + 2 * 5),
    ({"index": 1, "byte": 0, "value": 9}, lambda body: body[10 + 5] == 9 and len(body) == 10 + 3 * 5),
])
def test_split_parts(fault, check):
    body = bytes(10) + b"".join(bytes([i + 1, 2, 3, 0xAA, 0xBB]) for i in range(3))
    action = {"kind": "alter", "shares": {"head": 10, "size": 5, **fault}}
    script.validate_request_action(action)
    out = alter.rewrite(None, action, framing.message(0, body))
    assert check(out[8:])


@pytest.mark.parametrize("action", [
    {"kind": "alter", "part": "r", "to": "order"},
    {"kind": "alter", "curve": "secp999", "part": "r", "to": "order"},
    {"kind": "alter", "curve": "secp256r1", "part": "q", "to": "order"},
    {"kind": "alter", "curve": "secp256r1", "part": "r", "to": "half"},
    {"kind": "alter", "shares": {"count": 1}},
])
def test_refused_actions(action):
    with pytest.raises(ValueError):
        script.validate_request_action(action)
