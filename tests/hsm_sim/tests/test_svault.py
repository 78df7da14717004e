# SPDX-License-Identifier: Apache-2.0
"""Tokenization requests of the simulator, with records built from the wire layouts."""
import pytest

from hsm_sim import framing
from hsm_sim.handlers import keys, svault

from handler_calls import FakeConn, Req, ok, store_key


def token_req(secret, mk="mk", flags=0, cks=0, typ=1, base_from=10, base_to=10):
    return bytes([flags, cks, typ, base_from, base_to]) + secret.encode().ljust(256, b"\0") + mk.encode().ljust(50, b"\0")


def gen(*args, **kwargs):
    return svault._serve(svault.make_token)(FakeConn(), Req(100001, token_req(*args, **kwargs)))


def get(blob, mk="mk", mask=b""):
    return svault._serve(svault.open_token)(FakeConn(), Req(100002, mk.encode().ljust(50, b"\0") + mask.ljust(256, b"\0") + blob))


@pytest.fixture(autouse=True)
def master_key(empty_store):
    store_key("mk", 9, data=bytes(range(32)))


def test_pan_token_keeps_length_and_luhn_and_opens_again():
    pan = "4111111111111111"
    blob = ok(gen(pan, cks=3))
    assert len(blob) == 805
    token = blob[549:].rstrip(b"\0").decode()
    assert len(token) == 16 and token.isdigit() and token != pan
    assert svault._luhn_digit(token[:-1]) == token[-1]
    opened = ok(get(blob))
    assert opened[37:37 + 256].rstrip(b"\0").decode() == token
    assert opened[293:293 + 256].rstrip(b"\0").decode() == pan


def test_mask_applies_to_the_field_the_blob_names():
    blob = ok(gen("abcDEF123", flags=2, base_from=62, base_to=62))
    opened = ok(get(blob, mask=b"*****"))
    assert opened[293:302] == b"*****F123"


def test_refusals():
    assert framing.error_code_of(gen("4111111111111112", cks=3)) == svault.ERR_INVALID_PAYLOAD
    assert framing.error_code_of(gen("123456", typ=2)) == svault.ERR_INVALID_PAYLOAD
    assert framing.error_code_of(gen("12345a")) == svault.ERR_INVALID_PAYLOAD
    assert framing.error_code_of(gen("123456", mk="none")) == keys.ERR_CANNOT_OPEN_OBJ
    blob = bytearray(ok(gen("12345678901")))
    blob[40] ^= 1
    assert framing.error_code_of(get(bytes(blob))) == svault.ERR_SVMK_MISMATCH
    assert framing.error_code_of(get(bytes(blob[:804]))) == svault.ERR_INVALID_PAYLOAD


def test_cpf_and_cnpj_rules():
    assert ok(gen("52998224725", cks=1))  # a valid CPF
    assert framing.error_code_of(gen("52998224724", cks=1)) == svault.ERR_INVALID_PAYLOAD
    assert ok(gen("11222333000181", cks=2))  # a valid CNPJ
