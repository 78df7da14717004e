# SPDX-License-Identifier: Apache-2.0
"""Administration, payment-daemon and network requests of the simulator, with
records built from the wire layouts."""
import json
import struct

import pytest

from hsm_sim import framing
from hsm_sim.handlers import admin, info

from handler_calls import Req, ok


def refused(fn, req, code=5021):
    assert framing.error_code_of(fn(None, req)) == code


@pytest.fixture(autouse=True)
def clean():
    admin._reset()
    info._reset()
    yield


def test_clock_moves_the_information_date():
    ok(admin.set_date_time(None, Req(511, struct.pack("<HBHBBB", 5, 2, 124, 10, 20, 30))))
    block = ok(info.stat_get_info(None, Req(503, length_field=4)))
    (date,) = struct.unpack_from("<Q", block, 4199)
    assert 1709634030 <= date < 1709634030 + 60
    for bad in [(31, 1, 124, 0, 0, 0), (1, 12, 124, 0, 0, 0), (0, 0, 124, 0, 0, 0), (1, 0, 124, 24, 0, 0)]:
        refused(admin.set_date_time, Req(511, struct.pack("<HBHBBB", *bad)))
    refused(admin.set_date_time, Req(511, b"\0" * 7))


def test_password_policy_round_trip():
    ok(admin.pwd_sec_policy(None, Req(513, bytes([1, 5, 30, 4, 10, 2, 1, 3]))))
    assert ok(admin.pwd_sec_policy(None, Req(513, bytes([2] + [0] * 7)))) == bytes([5, 30, 4, 10, 2, 1, 3])
    refused(admin.pwd_sec_policy, Req(513, bytes([2, 1, 0, 0, 0, 0, 0, 0])))
    refused(admin.pwd_sec_policy, Req(513, bytes([3] + [0] * 7)))


def test_nodes_domain_and_flags():
    node = bytes([10, 1, 2, 3])
    refused(admin.repl_node_msg, Req(518, bytes([1]) + node), 5004)
    ok(admin.repl_node_msg(None, Req(518, bytes([3]) + node)))
    ok(admin.repl_node_msg(None, Req(518, bytes([1]) + node)))
    ok(admin.repl_node_msg(None, Req(518, bytes([4]) + node)))
    refused(admin.repl_node_msg, Req(518, bytes([9]) + node))
    ok(admin.set_repl_domain(None, Req(547, b"lab".ljust(33, b"\0"))))
    block = ok(info.stat_get_info(None, Req(503, length_field=3)))
    assert block[44:48] == b"lab\0"
    refused(admin.set_repl_domain, Req(547, b"d" * 33))
    refused(admin.set_repl_domain, Req(547, b"ab\0c".ljust(33, b"\0")))
    ok(admin.set_sec_gflags(None, Req(534, struct.pack("<I", 7))))
    assert ok(admin.get_sec_gflags(None, Req(535))) == struct.pack("<I", 7)
    refused(admin.set_sec_gflags, Req(534, struct.pack("<I", 8)))


def test_log_cache_and_records():
    assert ok(admin.log_cache(None, Req(520, length_field=0))) == struct.pack("<I", 1)
    ok(admin.log_cache(None, Req(520, length_field=2)))
    assert ok(admin.log_cache(None, Req(520, length_field=0))) == struct.pack("<I", 0)
    refused(admin.log_cache, Req(520, length_field=3))
    assert len(ok(admin.global_obj_stats(None, Req(527)))) == 2560
    assert len(ok(admin.hmon_info(None, Req(537)))) == 48
    refused(admin.hmon_info, Req(537, b"x"))


def test_tls_bundle_fields():
    ok(admin.set_tls_bundle(None, Req(63, b"k" * 50 + b"cert".ljust(50, b"\0"))))
    assert admin._state["bundle"] == {"key": "k" * 50, "cert": "cert"}
    refused(admin.set_tls_bundle, Req(63, b"\0" * 50 + b"cert".ljust(50, b"\0")))
    refused(admin.set_tls_bundle, Req(63, b"k\0x".ljust(50, b"\0") + b"cert".ljust(50, b"\0")))


def test_payment_daemon_document():
    ok(admin.eftd_activate(None, Req(32001, bytes(17) + b"\1")))
    refused(admin.eftd_activate, Req(32001, bytes(17) + b"\2"))
    refused(admin.eftd_activate, Req(32001, b"\1" + bytes(16) + b"\1"))
    from hsm_sim.handlers import lookup
    lookup(32005).fn(None, Req(32005, b"\x0c"))
    ok(admin.eftd_set_alias(None, Req(32007, b"zpk".ljust(160, b"\0") + b"ZPK".ljust(160, b"\0"))))
    ok(admin.eftd_set_alias(None, Req(32007, b"bdk".ljust(160, b"\0") + b"BDK".ljust(160, b"\0"))))
    doc = json.loads(ok(admin.eftd_get_conf(None, Req(32003))))
    assert doc == {"eftd": 0, "activ": 1, "msg-hdr-len": 2, "pin-len": 12, "restrict-kcv": 0,
                   "alias": [{"bdk": "BDK"}, {"zpk": "ZPK"}]}
    ok(admin.eftd_set_alias(None, Req(32007, b"bdk".ljust(160, b"\0") + bytes(160))))
    assert len(json.loads(ok(admin.eftd_get_conf(None, Req(32003))))["alias"]) == 1
    refused(admin.eftd_set_alias, Req(32007, bytes(160) + b"A".ljust(160, b"\0")))
    refused(admin.eftd_set_alias, Req(32007, b"k" * 160 + bytes(160)))
    ok(admin.eftd_reset_conf(None, Req(32002)))
    assert json.loads(ok(admin.eftd_get_conf(None, Req(32003))))["pin-len"] == 4


def test_network_configuration():
    reply = ok(info.net_info(None, Req(510, length_field=0)))
    assert reply[0] == 2 and len(reply) == 1 + 2 * 40
    assert reply[1 + 6:1 + 10] == bytes([192, 168, 10, 5])
    assert struct.unpack_from("<I", reply, 1 + 40 + 14) == (2,)
    extended = ok(info.net_info(None, Req(510, length_field=1)))
    assert len(extended) == 1 + 2 * 40 + 3185
    assert extended[-64:-60] == bytes([10, 0, 0, 9])
    refused(info.net_info, Req(510, length_field=2))
    refused(info.stat_get_info, Req(503, length_field=10))
