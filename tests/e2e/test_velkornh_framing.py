# SPDX-License-Identifier: Apache-2.0
"""velkornh over its standard input and output: frames, the loop's ends and
the dispatcher's replies, compared byte for byte."""
import json
import os

import pytest

from nh_support import frame, host_env, host_path, run_host

ERR_RECV = b'{"error":"Error receiving message","status":1}'
VERSION = b'{"status":0,"version":"4.31.0.0"}'


@pytest.fixture
def nh(build_dir, tmp_path):
    assert os.path.exists(host_path(build_dir)), "velkornh is not built"
    env = host_env(str(tmp_path))
    return lambda data: run_host(build_dir, data, env)


@pytest.mark.parametrize("data,code,replies", [
    (b"", 0, []),
    (b"\x05", 1, [ERR_RECV]),
    (b"\x05\x00", 1, [ERR_RECV]),
    (b"\x05\x00\x00", 1, [ERR_RECV]),
    (b"\x00\x00\x00\x00", 1, [ERR_RECV]),
    (b"\x01\x00\x10\x00" + b"{}", 1, [ERR_RECV]),  # 1048577
    (frame('{"command":"getVersion"}')[:-1], 1, [ERR_RECV]),
])
def test_frame_ends_and_refusals(nh, data, code, replies):
    assert nh(data) == (code, replies)


def test_largest_frame_is_read_and_answered(nh):
    head = '{"command":"getVersion","pad":"'
    body = head + "x" * (1048576 - len(head) - 2) + '"}'
    assert len(body) == 1048576
    assert nh(frame(body)) == (0, [VERSION])


def test_version_unknown_close_and_order(nh):
    data = (frame('{"command":"getVersion"}') + frame('{"command":"GetVersion"}') +
            frame('{"unused":[1,{"a":2}],"command":"getVersion","pin":"x"}') +
            frame('{"command":"close"}') + frame('{"command":"getVersion"}'))
    assert nh(data) == (0, [VERSION, b'{"error":"Unknown command","status":2}', VERSION,
                            b'{"message":"closing","status":3}'])


def test_close_leaves_the_next_frame_unread(build_dir, tmp_path):
    import subprocess
    p = subprocess.Popen([host_path(build_dir)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         env=host_env(str(tmp_path)))
    p.stdin.write(frame('{"command":"close"}') + frame('{"command":"getVersion"}'))
    p.stdin.flush()
    out = p.stdout.read()
    assert p.wait(timeout=30) == 0
    p.stdin.close()
    assert out == frame(b'{"message":"closing","status":3}')


@pytest.mark.parametrize("request_body,reply", [
    ("not json", b'{"error":"Invalid JSON request","status":1}'),
    ("[1]", b'{"error":"Invalid JSON request","status":1}'),
    ('{"command":1}', b'{"error":"Missing or invalid field: command","status":1}'),
    ('{"command":"getShadow"}', b'{"error":"Missing or invalid field: pin","status":1}'),
    ('{"command":"changePin","new_pin":"12345678","old_pin":5}',
     b'{"error":"Missing or invalid field: old_pin","status":1}'),
    ('{"command":"setLabel","pin":"12345678"}', b'{"error":"Missing or invalid field: label","status":1}'),
    ('{"command":"eraseSmartCard","pin":[]}', b'{"error":"Missing or invalid field: pin","status":1}'),
    ('{"command":"generateSvmk","ip":"h","m":2,"n":3,"version":"1"}', b'{"error":"Invalid version","status":1}'),
    # Escapes of a quote, a backslash, a tab and 0x01 in a reply text.
    ('{"command":"pix","ip":"h","operation":"q\\"b\\\\t\\tc\\u0001","key_id":"k","cert_id":"c",'
     '"pix_cert_chain_id":"x","url":"u"}',
     b'{"error":"Invalid PIX operation: q\\"b\\\\t\\tc\\u0001","status":1}'),
])
def test_decisions_and_escapes(nh, request_body, reply):
    # The host goes on after each: a version request behind it is answered.
    assert nh(frame(request_body) + frame('{"command":"getVersion"}')) == (0, [reply, VERSION])


def test_deep_nesting_is_answered(nh):
    deep = '{"x":' + "[" * 300000 + "]" * 300000 + "}"
    assert nh(frame(deep) + frame('{"command":"getVersion"}')) == (
        0, [b'{"error":"Missing or invalid field: command","status":1}', VERSION])


def test_library_log_on_stdout_goes_to_stderr(build_dir, tmp_path):
    import subprocess
    from nh_support import unframe
    env = host_env(str(tmp_path), HSM_LOG_DIR="stdout", HSM_LOG_LEVEL="3")
    # A session attempt to an address where nothing listens makes the
    # library log at length.
    data = (frame({"command": "generateSvmk", "ip": "127.0.99.251", "version": 1, "m": 2, "n": 3}) +
            frame('{"command":"getVersion"}'))
    p = subprocess.run([host_path(build_dir)], input=data, env=env, capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    replies = unframe(p.stdout)
    assert len(replies) == 2 and replies[1] == VERSION, p.stdout[:200]
    assert json.loads(replies[0])["status"] == 1
    assert b"DInitialize" in p.stderr or b"DOpenSession" in p.stderr, p.stderr[:500]
