# SPDX-License-Identifier: Apache-2.0
"""Object metadata documents and the search by template, called directly."""
import json
import struct

import pytest

from hsm_sim import framing
from hsm_sim.handlers import keys, obj_metadata


class FakeConn:
    def __init__(self, user="alice"):
        self.session = {"user": user}


class Req:
    def __init__(self, payload=b""):
        self.payload = payload
        self.length_field = len(payload)


def manage(conn, op, name, body=b""):
    return obj_metadata.manage(conn, Req(bytes([op]) + name.encode().ljust(50, b"\0") + body))


def create(conn, name, alg):
    keys.handler_reply(2, conn, Req(struct.pack("<II", alg, 0) + name.encode().ljust(50, b"\0")))


pytestmark = pytest.mark.usefixtures("empty_store")


def test_read_fills_the_document_and_update_merges():
    conn = FakeConn()
    create(conn, "k", 7)
    doc = json.loads(manage(conn, 1, "k"))
    assert doc["HSM_OBJ_ID"] == "k" and doc["CKA_CLASS"] == 4 and doc["CKA_KEY_TYPE"] == 0x1F
    assert manage(conn, 3, "k", b'{"CKA_LABEL":"L","x":[1]}') == b""
    doc2 = json.loads(manage(conn, 1, "k"))
    assert doc2["CKA_LABEL"] == "L" and doc2["x"] == [1] and doc2["CKA_CLASS"] == 4


def test_rsa_documents_carry_the_public_parts():
    conn = FakeConn()
    create(conn, "r", 5)
    doc = json.loads(manage(conn, 1, "r"))
    assert doc["CKA_CLASS"] == 3 and doc["CKA_KEY_TYPE"] == 0
    assert len(doc["CKA_MODULUS"]) == 256 and doc["CKA_MODULUS"] == doc["CKA_MODULUS"].upper()
    assert doc["CKA_PUBLIC_KEY_INFO"]


@pytest.mark.parametrize("op,body,code", [
    (2, b"", 5008), (0, b"", 5008), (3, b"[1]", 5593), (3, b"{", 5593), (1, b"{}", 5021),
])
def test_refusals(op, body, code):
    conn = FakeConn()
    create(conn, "k", 7)
    with pytest.raises(keys.HsmError) as err:
        manage(conn, op, "k", body)
    assert err.value.code == code


def test_unterminated_name_is_refused():
    conn = FakeConn()
    with pytest.raises(keys.HsmError) as err:
        obj_metadata.manage(conn, Req(b"\x01" + b"a" * 50))
    assert err.value.code == keys.ERR_INVALID_OBJ_NAME


def test_search_streams_matches_then_the_end_mark():
    conn = FakeConn()
    for name, alg in (("b", 7), ("a", 7), ("h", 94)):
        create(conn, name, alg)
    create(FakeConn("bob"), "other", 7)
    reply = obj_metadata._serve_search(conn, Req(b'{"CKA_KEY_TYPE":31}'))
    names = []
    while True:
        msg_id, length = framing.unpack_header(reply[:8])
        if length == framing.END_OF_LIST_LEN:
            assert len(reply) == 8
            break
        names.append(json.loads(reply[8:8 + length])["HSM_OBJ_ID"])
        reply = reply[8 + length:]
    assert names == ["a", "b"]
    everything = obj_metadata.search(conn, Req(b""))
    assert len(everything) == 3
    assert framing.error_code_of(obj_metadata._serve_search(conn, Req(b"[]"))) == 5593


def put(conn, name, alg, data, attrs=0):
    keys.STORE.add(keys.StoredObject(owner=conn.session["user"], name=name, alg=alg, attrs=attrs, data=data))


@pytest.mark.parametrize("alg, attrs, local, extractable, sensitive", [
    (9, 0, 1, 0, 1),     # generated, kept inside
    (9, 1, 1, 1, 0),     # generated, exportable
    (10, 0, 1, 0, 1),    # arc4 keys are secret keys too
    (6, 0, 1, 0, 1),     # a key pair's private half
])
def test_generated_keys_report_origin_and_protection(alg, attrs, local, extractable, sensitive):
    conn = FakeConn()
    keys.handler_reply(2, conn, Req(struct.pack("<II", alg, attrs) + b"k".ljust(50, b"\0")))
    doc = json.loads(manage(conn, 1, "k"))
    assert (doc["CKA_LOCAL"], doc["CKA_EXTRACTABLE"], doc["CKA_SENSITIVE"]) == (local, extractable, sensitive)
    assert doc["CKA_NEVER_EXTRACTABLE"] == 1 - extractable


def test_imported_keys_are_not_local_and_data_carries_its_value_digest():
    conn = FakeConn()
    put(conn, "imp", 7, bytes(16), attrs=1)
    put(conn, "data", 12, b"abc")
    assert json.loads(manage(conn, 1, "imp"))["CKA_LOCAL"] == 0
    doc = json.loads(manage(conn, 1, "data"))
    assert doc["CKA_CLASS"] == 0
    assert doc["HSM_OBJ_PVALUE"] == "0D3CED9BEC10A777AEC23CCC353A8C08A633045E"
    found = obj_metadata.search(conn, Req(b'{"HSM_OBJ_PVALUE":"0D3CED9BEC10A777AEC23CCC353A8C08A633045E"}'))
    assert [json.loads(d)["HSM_OBJ_ID"] for d in found] == ["data"]


def test_ec_keys_carry_their_curve_parameters():
    conn = FakeConn()
    create(conn, "ec", 30)
    doc = json.loads(manage(conn, 1, "ec"))
    assert doc["CKA_KEY_TYPE"] == 3
    assert doc["CKA_EC_PARAMS"] == "06082A8648CE3D030107"


def test_search_streams_more_than_512_matches():
    conn = FakeConn()
    for i in range(600):
        put(conn, f"d{i:03d}", 12, b"x")
    reply = obj_metadata._serve_search(conn, Req(b'{"CKA_CLASS":0}'))
    count = 0
    while True:
        _, length = framing.unpack_header(reply[:8])
        if length == framing.END_OF_LIST_LEN:
            break
        count += 1
        reply = reply[8 + length:]
    assert count == 600
