# SPDX-License-Identifier: Apache-2.0
"""The object store and key requests of the simulator, called directly."""
import json
import struct

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from hsm_sim import framing
from hsm_sim.handlers import keys

from handler_calls import ok


class FakeConn:
    def __init__(self, user="alice"):
        self.session = {"user": user}


class Req:
    def __init__(self, payload=b"", length_field=None):
        self.payload = payload
        self.length_field = len(payload) if length_field is None else length_field


def field(name, width):
    return name.encode().ljust(width, b"\0")


def create(conn, name, alg, attrs=0):
    payload = struct.pack("<II", alg, attrs) + field(name, 50)
    return keys.handler_reply(2, conn, Req(payload))


def id_req(name):
    return field(name, 33 if len(name) <= 32 else 50)


def error_of(reply):
    return framing.error_code_of(reply)


pytestmark = pytest.mark.usefixtures("empty_store")


@pytest.mark.parametrize("alg,check", [
    (6, lambda o: o["data_len"] > 1000),           # rsa-2048
    (30, lambda o: o["public_key_der"] != ""),     # P-256 through python3-cryptography
    (18, lambda o: o["public_key_der"] != ""),     # secp112r1 through the openssl command line
    (201, lambda o: o["public_key_der"] != ""),    # Ed25519
    (202, lambda o: o["public_key_der"] != ""),    # Ed448
    (1, lambda o: o["data_len"] == 8),
    (3, lambda o: o["data_len"] == 24),
    (9, lambda o: o["data_len"] == 32),
    (94, lambda o: o["data_len"] == 32 and o["metadata"]["HSM_OBJ_LEN"] == 32),
    (501, lambda o: o["data_len"] == 32 and len(o["public_key_der"]) == 2 * 1952),  # ml-dsa-65
    (513, lambda o: o["data_len"] == 96),                                           # slh-dsa-shake-192f
])
def test_generation_of_every_family(alg, check):
    conn = FakeConn()
    assert ok(create(conn, "k", alg, 0x1)) == b""
    [obj] = keys.STORE.snapshot("alice")
    assert obj["alg"] == alg and obj["attrs"] == 0x1 and obj["name"] == "k"
    assert check(obj)


def test_rsa_blob_is_public_then_private_and_exponent_3():
    conn = FakeConn()
    ok(create(conn, "r", 5, 0x801))
    blob = ok(keys.handler_reply(20, conn, Req(id_req("r"))))
    pub_len = 3 + blob[2]  # SEQUENCE with a one-byte long-form length (0x81 nn)
    assert blob[1] == 0x81
    pub = serialization.load_der_public_key(blob[:pub_len])
    assert isinstance(pub, rsa.RSAPublicKey) and pub.public_numbers().e == 3
    pri = serialization.load_der_private_key(blob[pub_len:], None)
    assert pri.public_key().public_numbers() == pub.public_numbers()


def test_des_parity():
    conn = FakeConn()
    ok(create(conn, "d", 3, 0x1))
    data = ok(keys.handler_reply(20, conn, Req(id_req("d"))))
    assert all(bin(b).count("1") % 2 == 1 for b in data)


def test_names_and_access_rules():
    conn = FakeConn()
    assert error_of(create(conn, "", 7)) == keys.ERR_INVALID_OBJ_NAME
    assert error_of(create(conn, "a" * 33, 7)) == keys.ERR_INVALID_OBJ_NAME
    assert error_of(create(conn, "bad name", 7)) == keys.ERR_INVALID_OBJ_NAME
    assert ok(create(conn, "alice/" + "b" * 32, 7)) == b""
    assert error_of(create(conn, "alice/" + "b" * 32, 7)) == keys.ERR_OBJ_ALREADY_EXISTS
    assert error_of(create(conn, "bob/x", 7)) == keys.ERR_ACCESS_DENIED
    assert error_of(create(FakeConn(None), "x", 7)) == keys.ERR_ACCESS_DENIED
    assert error_of(create(conn, "x", 4242)) == keys.ERR_INVALID_KEY
    # The plain name and the qualified name address one object.
    info = ok(keys.handler_reply(4, conn, Req(id_req("b" * 32))))
    assert struct.unpack("<III", info) == (1, 7, 0)


def test_export_needs_the_exportable_bit_and_no_block():
    conn = FakeConn()
    ok(create(conn, "nx", 7, 0))
    assert error_of(keys.handler_reply(20, conn, Req(id_req("nx")))) == keys.ERR_OBJ_NOT_EXPORTABLE
    ok(create(conn, "ex", 7, 1))
    assert len(ok(keys.handler_reply(20, conn, Req(id_req("ex"))))) == 16
    block = keys.handler_reply(514, conn, Req(id_req("ex") + b"\xff"))
    assert ok(block) == b""
    assert ok(keys.handler_reply(514, conn, Req(id_req("ex") + b"\xfe"))) == b"\xff"
    assert error_of(keys.handler_reply(20, conn, Req(id_req("ex")))) == keys.ERR_ACCESS_DENIED_OBJ_BLOCKED
    ok(keys.handler_reply(514, conn, Req(id_req("ex") + b"\x00")))
    assert ok(keys.handler_reply(514, conn, Req(id_req("ex") + b"\xfe"))) == b"\x00"
    assert error_of(keys.handler_reply(514, conn, Req(id_req("ex") + b"\x07"))) == keys.ERR_INVALID_PAYLOAD


def test_rename_remove_and_statistics():
    conn = FakeConn()
    ok(create(conn, "old", 7, 1))
    ok(keys.handler_reply(53, conn, Req(field("old", 50) + field("new", 50))))
    assert error_of(keys.handler_reply(4, conn, Req(id_req("old")))) == keys.ERR_CANNOT_OPEN_OBJ
    version, alg, _ = struct.unpack("<III", ok(keys.handler_reply(4, conn, Req(id_req("new")))))
    assert (version, alg) == (2, 7)
    # A name that fills its field with no terminator is one character too long.
    too_long = keys.handler_reply(53, conn, Req(field("new", 50) + b"c" * 50))
    assert error_of(too_long) == keys.ERR_INVALID_OBJ_NAME
    stats = ok(keys.handler_reply(83, conn, Req(field("new", 50))))
    touch_count = struct.unpack_from("<4Q", stats)[3]
    assert len(stats) == 64 and touch_count >= 1
    sp = ok(keys.handler_reply(64, conn, Req(field("new", 50))))
    assert len(sp) == 89 and sp[88] == 1
    ok(keys.handler_reply(3, conn, Req(id_req("new"))))
    assert keys.STORE.snapshot() == []


def test_map_objects():
    conn = FakeConn()
    value = struct.pack("<I", 6) + field("key", 33) + struct.pack("<I", 13) + field("cert", 33)
    ok(keys.handler_reply(33, conn, Req(field("m", 33) + value)))
    assert ok(keys.handler_reply(35, conn, Req(id_req("m")))) == value
    ok(create(conn, "k", 7))
    assert error_of(keys.handler_reply(35, conn, Req(id_req("k")))) == keys.ERR_INVALID_OPERATION
    assert error_of(keys.handler_reply(34, conn, Req(id_req("k")))) == keys.ERR_INVALID_OPERATION
    ok(keys.handler_reply(34, conn, Req(id_req("m"))))
    assert [o["name"] for o in keys.STORE.snapshot()] == ["k"]


def test_temporary_keys_end_with_their_session():
    conn, other = FakeConn(), FakeConn()
    ok(create(conn, "t", 7, 0x4))
    ok(create(other, "p", 7, 0))
    keys.STORE.drop_session(conn)
    assert [o["name"] for o in keys.STORE.snapshot()] == ["p"]


def test_random_counts():
    conn = FakeConn()
    assert len(ok(keys.handler_reply(15, conn, Req(b"", 2048)))) == 2048
    assert error_of(keys.handler_reply(15, conn, Req(b"", 0))) == keys.ERR_INVALID_PAYLOAD
    assert error_of(keys.handler_reply(15, conn, Req(b"", 2049))) == keys.ERR_INVALID_PAYLOAD


def test_ec_key_is_usable():
    conn = FakeConn()
    ok(create(conn, "e", 31, 1))
    der = ok(keys.handler_reply(20, conn, Req(id_req("e"))))
    key = serialization.load_der_private_key(der, None)
    assert isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp384r1"


def test_control_lists_puts_and_clears():
    conn = FakeConn()
    ok(create(conn, "listed", 9, 0x1))
    keys.control({"op": "put", "owner": "alice", "name": "blob", "alg": 12, "data_hex": "0102"})
    listing = json.loads(json.dumps(keys.control({"op": "list", "user": "alice"})))
    assert sorted(o["name"] for o in listing["objects"]) == ["blob", "listed"]
    assert ok(keys.handler_reply(20, conn, Req(id_req("blob")))) == b"\x01\x02"
    with pytest.raises(ValueError):
        keys.control({"op": "put", "owner": "alice", "name": "blob", "alg": 12})
    keys.control({"op": "clear"})
    assert keys.control({"op": "list"}) == {"objects": []}


def test_control_generates_keys_like_request_2():
    answer = keys.control({"op": "generate", "owner": "alice", "name": "gen_ec", "alg": 30})
    pub = serialization.load_der_public_key(bytes.fromhex(answer["public_key_der"]))
    assert isinstance(pub, ec.EllipticCurvePublicKey) and pub.curve.name == "secp256r1"
    listing = keys.control({"op": "list", "user": "alice"})["objects"]
    assert [o["alg"] for o in listing if o["name"] == "gen_ec"] == [30]
    with pytest.raises(ValueError):  # the name is taken
        keys.control({"op": "generate", "owner": "alice", "name": "gen_ec", "alg": 30})
    with pytest.raises(ValueError):  # no such algorithm
        keys.control({"op": "generate", "owner": "alice", "name": "other", "alg": 99999})
    keys.control({"op": "clear"})


def test_control_command_through_the_socket(sim):
    answer = sim.control({"cmd": "keys", "op": "list"})
    assert answer["ok"] is True and "objects" in answer


@pytest.mark.parametrize("name,width", [
    ("short-name", 50),       # a short name in the long field
    ("n" * 32, 50),           # 32 characters still take the short field
    ("n" * 33, 33),           # cut to fit the short field: no terminator left
    ("n" * 40, 33),
])
def test_id_field_of_the_wrong_form_is_refused(name, width):
    conn = FakeConn()
    create(conn, name[:49], 7)  # an AES-128 key of that name exists
    reply = keys.handler_reply(4, conn, Req(field(name, width)[:width]))
    assert error_of(reply) == 5021


@pytest.mark.parametrize("name", ["k", "n" * 32, "alice/" + "n" * 27, "alice/" + "n" * 32])
def test_id_field_of_the_right_form_is_served(name):
    conn = FakeConn()
    ok(create(conn, name, 7))
    ok(keys.handler_reply(4, conn, Req(id_req(name))))


@pytest.mark.parametrize("count,code", [(2048, None), (2049, 5021), (0, 5021)])
def test_random_bytes_at_most_one_chunk(count, code):
    reply = keys.handler_reply(15, FakeConn(), Req(b"", count))
    if code is None:
        assert len(ok(reply)) == count
    else:
        assert error_of(reply) == code
