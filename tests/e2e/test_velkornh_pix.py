# SPDX-License-Identifier: Apache-2.0
"""velkornh's PIX relay over its framing: the simulated HSM holds the client
key, certificate and chain; the loopback PIX server echoes what arrived."""
import base64
import json
import os

import pytest

from nh_support import NhHsm, PixSetup, ask, host_env, host_path


@pytest.fixture(scope="module")
def pix(hsm_sim_pki, tmp_path_factory, build_dir):
    assert os.path.exists(host_path(build_dir)), "velkornh is not built"
    tmp = str(tmp_path_factory.mktemp("nh_pix"))
    hsm = NhHsm(hsm_sim_pki, tmp).start()
    setup = PixSetup(hsm, tmp).start()
    env = host_env(tmp)
    setup.ask = lambda *r: ask(build_dir, env, *r)
    yield setup
    setup.stop()
    hsm.stop()


def header(echo, name):
    return [v for k, v in echo["headers"] if k.lower() == name.lower()]


def test_post_and_get_reach_the_server(pix):
    post, get = pix.ask(
        pix.request("post", "/payments", body='{"valor":"1.00"}', headers=["Content-Type: application/json",
                                                                          "X-Trace: nh-1"]),
        pix.request("get", "/payments/1", headers=["X-Trace: nh-2"]))
    for reply, method, path, body, trace in ((post, "POST", "/payments", '{"valor":"1.00"}', "nh-1"),
                                             (get, "GET", "/payments/1", "", "nh-2")):
        assert (reply["status"], reply["rcode"], reply["http_status"]) == (0, 0, 200), reply
        assert "200" in reply["response_headers"].splitlines()[0]
        echo = json.loads(reply["response_body"])
        assert (echo["method"], echo["path"], bytes.fromhex(echo["body_hex"]).decode()) == (method, path, body)
        assert header(echo, "X-Trace") == [trace] and echo["client_cn"] == "pix-client"


def test_http_error_status_is_not_a_failure(pix):
    [reply] = pix.ask(pix.request("delete", "/status/404"))
    assert (reply["status"], reply["rcode"], reply["http_status"]) == (0, 0, 404)


def test_binary_response_comes_as_base64(pix):
    [reply] = pix.ask(pix.request("get", "/binary"))
    assert reply["error"] == "PIX response is not valid UTF-8"
    assert (reply["status"], reply["rcode"], reply["http_status"]) == (0, 0, 200)
    assert base64.b64decode(reply["response_body_base64"]) == b"\xff\xfe\x00\x01\x80binary"
    assert b"octet-stream" in base64.b64decode(reply["response_headers_base64"])
    assert "response_body" not in reply


def test_limits_refused_without_a_session(pix):
    records_before = len(pix.hsm.sim.records()["records"])
    replies = pix.ask(pix.request("get", "/x", password=""),
                      pix.request("get", "/x", ip="a" * 128),
                      pix.request("get", "/x", user_id="u" * 16))
    assert replies == [{"rcode": 1001, "status": 1}] * 3
    assert len(pix.hsm.sim.records()["records"]) == records_before


def test_request_table(pix):
    cases = [
        ({"operation": "POST"}, "Invalid PIX operation: POST"),
        ({"operation": "post", "body": None}, "PIX field is required for this operation: body"),
        ({"url": None}, "Missing or invalid PIX field: url"),
        ({"url": ""}, "PIX field cannot be empty: url"),
        ({"url": None, "key_id": None}, "Missing or invalid PIX field: key_id"),
        ({"headers": ["X: a\nY: b"]}, "Each PIX header must not contain control characters"),
        ({"headers": [5]}, "Each PIX header must be a non-empty string"),
        ({"timeout_ms": -1}, "PIX timeout_ms is out of range"),
        ({"timeout_ms": 4294967296}, "PIX timeout_ms is out of range"),
        ({"timeout_ms": 1.5}, "PIX field must be a non-negative integer: timeout_ms"),
        ({"timeout_ms": "5000"}, "PIX field must be a non-negative integer: timeout_ms"),
    ]
    requests = []
    for change, _ in cases:
        r = pix.request("get", "/x")
        for k, v in change.items():
            if v is None:
                r.pop(k, None)
            else:
                r[k] = v
        requests.append(r)
    replies = pix.ask(*requests)
    assert replies == [{"error": m, "status": 1} for _, m in cases]
    # Accepted forms: an empty POST body, no headers, the largest time-out, an anonymous session.
    ok = pix.ask(pix.request("post", "/e", body="", headers=[], timeout_ms=4294967295))
    assert (ok[0]["status"], ok[0]["http_status"]) == (0, 200)
    assert json.loads(ok[0]["response_body"])["body_hex"] == ""


def test_reply_past_the_browser_limit_becomes_an_error(pix):
    # 600,000 quotation marks take 1,200,000 bytes once escaped: more than
    # the browser takes from a host. One that fits comes back whole.
    big, fits, after = pix.ask(pix.request("get", "/quotes/600000"), pix.request("get", "/quotes/500000"),
                               {"command": "getVersion"})
    assert big == {"error": "PIX response too large", "http_status": 200, "rcode": 0, "status": 1}
    assert (fits["status"], fits["http_status"], fits["response_body"]) == (0, 200, '"' * 500000)
    assert after == {"status": 0, "version": "4.31.0.0"}


def test_the_library_gets_the_hosts_bound_for_an_unbounded_exchange(pix, build_dir, tmp_path):
    """"timeout_ms" absent or 0 (which the HTTP client reads as no limit)
    reaches the library as the host's bound; any other value as asked. The
    library's own log line of each call says what it was given."""
    env = host_env(str(tmp_path))
    rows = {"/bound/absent": (None, 60000), "/bound/zero": (0, 60000), "/bound/asked": (1500, 1500),
            "/bound/long": (4294967295, 4294967295)}
    requests = []
    for path, (asked, _) in rows.items():
        r = pix.request("get", path)
        if asked is None:
            del r["timeout_ms"]
        else:
            r["timeout_ms"] = asked
        requests.append(r)
    replies = ask(build_dir, env, *requests)
    assert all(r["status"] == 0 for r in replies), replies
    log = "".join(p.read_text(errors="replace") for p in tmp_path.glob("voraxlib*.log"))
    for path, (_, given) in rows.items():
        lines = [line for line in log.splitlines() if "DPIXGet" in line and pix.url(path) in line]
        assert lines, f"no log line of the call for {path}:\n{log[-3000:]}"
        assert f"timeout={given} " in lines[0], (path, lines[0])
