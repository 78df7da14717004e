# SPDX-License-Identifier: Apache-2.0
"""velkornh's smart-card and server-master-key commands, driven over its
framing: cards are the test's card stand-in (a state file that outlives each
host process), the HSM is the simulator on port 4433 of its own address."""
import os

import pytest

from nh_support import CardState, NhHsm, ask, host_env, host_path

PIN = "10000000"


@pytest.fixture
def cards(build_dir, tmp_path):
    assert os.path.exists(host_path(build_dir)), "velkornh is not built"
    state = CardState(str(tmp_path / "cards.state"), [PIN, "20000000", "30000000", "40000000", "50000000"])
    env = host_env(str(tmp_path), card_state=state.path, build_dir=build_dir)
    state.ask = lambda *r: ask(build_dir, env, *r)
    return state


@pytest.fixture
def nh_hsm(hsm_sim_pki, tmp_path):
    hsm = NhHsm(hsm_sim_pki, str(tmp_path)).start()
    yield hsm
    hsm.stop()


def test_pin_table(cards):
    host_refusals = {
        "1234567": "PIN length must be exactly 8 characters",
        "123456789": "PIN length must be exactly 8 characters",
        "1234\t678": "PIN must contain only printable ASCII characters",
        "1234567\u00e9": "PIN must contain only printable ASCII characters",
        "1234567\x7f": "PIN must contain only printable ASCII characters",  # DEL
        "": "PIN cannot be empty",
    }
    for pin, message in host_refusals.items():
        assert cards.ask({"command": "getLabel", "pin": pin}) == [{"error": message, "status": 1}], pin
    # Eight blanks and eight tildes (the ends of the printable range) pass the
    # host's check; what the card layer says is its own.
    for pin in (" " * 8, "~" * 8):
        [reply] = cards.ask({"command": "getLabel", "pin": pin})
        assert "error" not in reply and reply["status"] == 1 and "rcode" in reply, pin


def test_long_pins_are_refused_and_the_host_goes_on(cards):
    before = cards.text()
    length = {"error": "PIN length must be exactly 8 characters", "status": 1}
    printable = {"error": "PIN must contain only printable ASCII characters", "status": 1}
    version = {"status": 0, "version": "4.31.0.0"}
    for n in (40000, 1000000):
        for pin, reply in (("7" * n, length), ("7" * (n - 1) + "\t", printable)):
            requests = [{"command": "getShadow", "pin": pin},
                        {"command": "changePin", "old_pin": pin, "new_pin": PIN},
                        {"command": "changePin", "old_pin": PIN, "new_pin": pin},
                        {"command": "eraseSmartCard", "pin": pin}]
            for r in requests:
                assert cards.ask(r, {"command": "getVersion"}) == [reply, version], (n, r["command"])
    assert cards.text() == before, "a refused PIN never reaches the card"


def test_labels(cards):
    label32 = "L" * 32
    assert cards.ask({"command": "setLabel", "pin": PIN, "label": label32},
                     {"command": "getLabel", "pin": PIN}) == [{"status": 0}, {"label": label32, "status": 0}]
    too_long = {"error": "Label length exceeds maximum allowed", "status": 1}
    assert cards.ask({"command": "setLabel", "pin": PIN, "label": "L" * 33}) == [too_long]
    assert cards.ask({"command": "setLabel", "pin": PIN, "label": "\u20ac" * 11}) == [too_long]
    # The next process reads what the first one wrote.
    assert cards.ask({"command": "getLabel", "pin": PIN}) == [{"label": label32, "status": 0}]


def test_sc_info_and_empty_atr(cards):
    [info] = cards.ask({"command": "getScInfo"})
    assert info["status"] == 0 and len(info["ATR"]) > 0 and info["IsFormatted"] == 1
    assert info["CSN1"] == "11223344" and sorted(info) == list(sorted(info))
    cards.ask({"command": "getLabel", "pin": PIN})  # the card in its saved form
    cards.edit_card(0, "atr", "-")
    # A card that answers power-on with no ATR bytes: the card layer reports
    # the reader not ready before the host sees an ATR size of 0.
    assert cards.ask({"command": "getScInfo"}) == [{"rcode": 1079, "status": 1}]


def test_wrong_pin_then_locked(cards):
    assert cards.ask({"command": "getShadow", "pin": "99999999"}) == [{"rcode": 1081, "status": 1}]
    cards.lock_pin(0)
    assert cards.ask({"command": "changePin", "old_pin": PIN, "new_pin": "11112222"}) == [
        {"rcode": 1086, "status": 1}]
    [info] = cards.ask({"command": "getScInfo"})
    assert info["IsPINLocked"] == 1


def test_erase_without_pin_leaves_card(cards):
    cards.ask({"command": "setLabel", "pin": PIN, "label": "keep"})
    before = cards.text()
    assert cards.ask({"command": "eraseSmartCard"}) == [{"error": "Missing required field: pin", "status": 1}]
    assert cards.text() == before
    assert cards.ask({"command": "eraseSmartCard", "pin": PIN}) == [{"status": 0}]


def test_change_pin(cards):
    assert cards.ask({"command": "changePin", "old_pin": PIN, "new_pin": "11112222"},
                     {"command": "getLabel", "pin": "11112222"})[0] == {"status": 0}


@pytest.mark.parametrize("version", [1, 2])
def test_svmk_generate_write_read_recover(cards, nh_hsm, version):
    key_len = 24 if version == 1 else 56
    key = bytes((0x5A ^ (i * 13 + version)) & 0xFF for i in range(key_len)).hex().upper()
    [gen] = cards.ask({"command": "generateSvmk", "ip": nh_hsm.addr, "version": version, "m": 3, "n": 5,
                       "pbKey": key})
    assert gen["status"] == 0, gen
    shadows = gen["shadows"]
    assert len(shadows) == 5
    assert all(len(s["shadow"]) == 2 * (key_len + 3) and s["version"] == version for s in shadows)

    pins = [PIN, "20000000", "30000000", "40000000", "50000000"]
    read = []
    for i, s in enumerate(shadows):
        cards.insert(i)
        assert cards.ask({"command": "writeSvmk", "pin": pins[i], "shadow": s["shadow"], "version": version,
                          "overwrite": None}) == [{"status": 0}]
    for i in range(5):
        cards.insert(i)
        [got] = cards.ask({"command": "getShadow", "pin": pins[i]})
        assert got["status"] == 0 and got["version"] == version
        assert got["shadow"] == shadows[i]["shadow"].upper()
        assert got["shadow"][:6] == "%02X%02X%02X" % (got["pos"], got["m"], got["n"])
        assert got["shadow_material"] == got["shadow"][6:] and (got["m"], got["n"]) == (3, 5)
        read.append({"version": got["version"], "shadow": got["shadow"]})

    for subset in ([4, 1, 2], [0, 3, 2, 1]):
        [rec] = cards.ask({"command": "recoverSvmk", "ip": nh_hsm.addr, "m": 3, "n": 5,
                           "shadows": [read[i] for i in subset]})
        assert rec == {"recoveredKey": key, "status": 0}


@pytest.mark.parametrize("version,code,head,size", [(1, 78, 56, 27), (2, 89, 0, 59)])
@pytest.mark.parametrize("fault", [{"count": 4}, {"count": 1}, {"index": 1, "byte": 0, "value": 1},
                                   {"index": 2, "byte": 1, "value": 2}, {"index": 0, "byte": 2, "value": 6}],
                         ids=["four parts of five", "one part", "a position twice", "another m", "another n"])
def test_svmk_split_reply_without_every_share_hands_out_none(cards, nh_hsm, version, code, head, size, fault):
    # The simulator splits, then drops shares or changes one share's head.
    nh_hsm.sim.control({"cmd": "script", "actions": [
        {"kind": "alter", "for_code": code, "shares": {"head": head, "size": size, **fault}}]})
    [gen] = cards.ask({"command": "generateSvmk", "ip": nh_hsm.addr, "version": version, "m": 3, "n": 5})
    assert gen == {"rcode": 1006, "status": 1}, gen


def test_svmk_address_and_counts(cards, nh_hsm):
    ok_name = "a" * 50 + "." + "b" * 50 + "." + "c" * 25  # 127 characters, a name nobody answers
    replies = cards.ask(
        {"command": "generateSvmk", "ip": "a" * 63 + ".", "version": 1, "m": 2, "n": 17},
        {"command": "generateSvmk", "ip": ok_name + "c", "version": 1, "m": 2, "n": 3},
        {"command": "generateSvmk", "ip": "a" * 254, "version": 1, "m": 2, "n": 3},
        {"command": "generateSvmk", "ip": "a" * 64, "version": 1, "m": 2, "n": 3},
        {"command": "recoverSvmk", "ip": nh_hsm.addr, "m": 1, "n": 3, "shadows": []},
        {"command": "generateSvmk", "ip": nh_hsm.addr, "version": 2, "m": 2, "n": 16},
    )
    assert replies[:5] == [
        {"error": "Invalid values for m and n", "status": 1},
        {"error": "HSM address exceeds native client limit", "status": 1},
        {"error": "Invalid HSM address", "status": 1},
        {"error": "Invalid HSM address", "status": 1},
        {"error": "m and n must be greater than or equal to 2", "status": 1},
    ]
    assert replies[5]["status"] == 0 and len(replies[5]["shadows"]) == 16
    # Nobody listens on 4433 here: the library's code comes back unchanged.
    [refused] = cards.ask({"command": "generateSvmk", "ip": "127.0.28.1", "version": 1, "m": 2, "n": 3})
    assert refused["status"] == 1 and refused["rcode"] < 0


def test_recover_uses_the_first_m_shadows(cards, nh_hsm):
    [gen] = cards.ask({"command": "generateSvmk", "ip": nh_hsm.addr, "version": 1, "m": 2, "n": 3})
    nh_hsm.sim.control({"cmd": "mofn", "op": "clear"})
    [rec] = cards.ask({"command": "recoverSvmk", "ip": nh_hsm.addr, "m": 2, "n": 3, "shadows": gen["shadows"]})
    assert rec["status"] == 0 and len(rec["recoveredKey"]) == 48
    log = nh_hsm.sim.control({"cmd": "mofn", "op": "log", "code": 79})
    assert [r["count"] for r in log["requests"]] == [2], log
