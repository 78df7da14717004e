# SPDX-License-Identifier: Apache-2.0
"""The console's "Keys/Objects - Generate" screen against the simulated HSM:
menu paths and answers give the algorithm id and attribute word the HSM
keeps."""
import pytest

from console_objects_support import (AES, DES, DESX, ARC4, ARC5, ECC, GENERATE, HMAC, MAP, P11MAP, PQC, RSA, dialog,
                                     finish, logged_in, menu, objects)

NAME = "Key Name (HSM): "
EXPORTABLE = "Exportable (y/[n]):"
PROFILE = "Define an Usage Profile (y/[n]):"

# entry, answers after the name, text the screen shows, algorithm, attribute word.
GENERATION = [
    pytest.param(DES, [(EXPORTABLE, "n"), (PROFILE, "y"), ("Option: ", "3")],
                 ["Size (bits): (56)", " 5 - EFT_X9_24_PART", "usage profile: MAC generation/verification."],
                 1, 0x04000000, id="des-profile-row-3"),
    pytest.param(DESX, [(EXPORTABLE, "y"), (PROFILE, "n")], ["Size (bits): (184)", "desx, 192 bits, exportable."],
                 91, 0x1, id="desx"),
    pytest.param(ARC4, [(EXPORTABLE, ""), (PROFILE, "")], ["Size (bits): (128)"], 10, 0, id="arc4"),
    pytest.param(ARC5, [(EXPORTABLE, "n"), (PROFILE, "n")], ["Size (bits): (128)"], 89, 0, id="arc5"),
    pytest.param(PQC, [("Option: ", "3"), ("Option: ", "2"), ("Option: ", "2"), ("Option: ", "2"),
                       (EXPORTABLE, "n"), (PROFILE, "y"), ("26 - EFT_X9_24_PART", None), ("Option: ", "26")],
                 ["slh-dsa-shake-192f", "usage profile: X9.24 (20044) annex C key component."],
                 513, 0x1A000000, id="slh-dsa-shake-192f-all-26-profiles"),
    pytest.param(ECC, [("Option: ", "2"), ("Option: ", "4"), (EXPORTABLE, "y"),
                       ("Mark as blockchain compatible (y/[n]):", "y"), (PROFILE, "n")],
                 ["ecc-secp256k1", "exportable, blockchain compatible."], 29, 0x4001, id="ecc-blockchain"),
    pytest.param(RSA, [("Option: ", "2"), (EXPORTABLE, "n"), (PROFILE, "n")], ["rsa-1024, 1024 bits, not exportable."],
                 5, 0, id="rsa-without-exponent-3-question"),
    pytest.param(HMAC, [("Option: ", "4"), (EXPORTABLE, "n"), (PROFILE, "y"), ("26 - EFT_X9_24_PART", None),
                        ("Option: ", "1")],
                 ["10 - HMAC SHA3-512", "usage profile: signature generation/verification."],
                 94, 0x01000000, id="hmac-all-26-profiles"),
]


@pytest.mark.parametrize("entry,answers,shown,alg,attrs", GENERATION)
def test_generation_keeps_algorithm_and_attributes(console_hsm, build_dir, entry, answers, shown, alg, attrs):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        menu(con, GENERATE, entry)
        dialog(con, [(NAME, "k1")] + answers)
        con.expect("Key generated successfully.")
        finish(con)
        text = con.transcript()
        for piece in shown:
            assert piece in text
        assert "Use public Exponent 3" not in text
        kept = objects(hsm)["k1"]
        assert (kept["alg"], kept["attrs"]) == (alg, attrs)


def test_rsa_exponent_3_only_with_the_flag(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir, "-3") as con:
        menu(con, GENERATE, RSA)
        dialog(con, [(NAME, "r3"), ("Option: ", "2"), (EXPORTABLE, "n"), (PROFILE, "n"),
                     ("Use public Exponent 3 (y/[n]):", "y")])
        con.expect("Key generated successfully.")
        finish(con)
    kept = objects(hsm)["r3"]
    assert (kept["alg"], kept["attrs"]) == (5, 0x800)


def test_operation_mode_3_always_asks_the_profile(console_hsm, build_dir):
    hsm = console_hsm
    hsm.control({"cmd": "auth", "op": "set", "mode": "RM3"})
    hsm.control({"cmd": "info", "op": "set_block", "fields": {"fips_mode": 3}})
    with logged_in(hsm, build_dir) as con:
        menu(con, GENERATE, DES)
        dialog(con, [(NAME, "m3"), (EXPORTABLE, "n"), ("Define an Usage Profile:", None), ("Option: ", "1")])
        con.expect("Key generated successfully.")
        finish(con)
        assert PROFILE not in con.transcript()
    assert objects(hsm)["m3"]["attrs"] == 0x02000000


def test_hmac_list_before_firmware_4(console_hsm, build_dir):
    hsm = console_hsm
    hsm.set_firmware("3.9.5.0")
    with logged_in(hsm, build_dir) as con:
        menu(con, GENERATE, HMAC)
        dialog(con, [(NAME, "h6")])
        listed = con.expect("Option: ")
        assert " 6 - HMAC SHA-512" in listed and "SHA3" not in listed
        con.answer("6")
        dialog(con, [(EXPORTABLE, "n"), (PROFILE, "n")])
        finish(con)
    assert objects(hsm)["h6"]["alg"] == 96


def test_status_line_of_an_exportable_ml_dsa_65_key(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        menu(con, GENERATE, PQC)
        dialog(con, [(NAME, "mld"), ("Option: ", "1"), ("Option: ", "2"), (EXPORTABLE, "y"), (PROFILE, "n")])
        con.expect("Key generated successfully.")
        finish(con)
        assert "Key mld: ml-dsa-65, exportable.\n" in con.transcript()
    assert objects(hsm)["mld"]["alg"] == 501


def test_cancelled_name_and_abandoned_chooser_send_nothing(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        menu(con, GENERATE, DES)
        dialog(con, [(NAME, "")])
        con.expect("Operation cancelled!")
        finish(con)
        menu(con, RSA)
        dialog(con, [(NAME, "r"), ("Option: ", "")])
        con.expect("Operation cancelled!")
        finish(con)
        # A size out of the list is refused in the list's range, no cancel.
        menu(con, RSA)
        mark = len(con.transcript())
        dialog(con, [(NAME, "r"), ("Option: ", "99")])
        con.expect("Invalid option. Choose a number from 1 to ")
        finish(con)
        assert "Operation cancelled!" not in con.transcript()[mark:]
    assert objects(hsm) == {}


def test_map_objects(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir, "-l") as con:
        menu(con, GENERATE, MAP)
        dialog(con, [("MAP Name (HSM): ", "m1"), ("Slot 1: ", "a"), ("Slot 2: ", "b")])
        con.expect("Map created successfully.")
        finish(con)
        menu(con, P11MAP)
        dialog(con, [("MAP Name (HSM): ", "p1"), ("Target Object: ", "t1"), ("Associate(ENTER for none): ", ""),
                     ("CKA_CLASS(hexa/[0x0]): ", ""), ("CKA_APPLICATION(ENTER for none): ", ""),
                     ("CKA_ID(ENTER for none): ", ""), ("CKA_LABEL(ENTER for none): ", "averylonglabel"),
                     ("CKA_TRUSTED([y]/n): ", ""), ("CKA_WRAP_WITH_TRUSTED([y]/n): ", ""),
                     ("CKA_LOCAL([y]/n): ", ""), ("CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ", ""),
                     ("CKA_CERTIFICATE_CATEGORY(n/[0]): ", "")])
        con.expect("Map created successfully.")
        finish(con)
    kept = objects(hsm)
    assert "m1" in kept and "p1" in kept
    sent = [r for r in hsm.requests(38)][-1]
    data = bytes.fromhex(sent["payload_hex"])[-506:]
    assert data[:2] == b"t1" and data[100:104] == bytes(4) and data[233] == 0
    assert data[491:494] == b"\x01\x01\x01"


def test_a_refused_map_number_is_asked_again_never_taken_as_0(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir, "-l") as con:
        menu(con, GENERATE, P11MAP)
        dialog(con, [("MAP Name (HSM): ", "p2"), ("Target Object: ", "t2"), ("Associate(ENTER for none): ", ""),
                     ("CKA_CLASS(hexa/[0x0]): ", "xyz")])
        con.expect("Invalid number value.")
        dialog(con, [("CKA_CLASS(hexa/[0x0]): ", "0x100000000")])
        con.expect("Invalid number value.")
        dialog(con, [("CKA_CLASS(hexa/[0x0]): ", "3"), ("CKA_APPLICATION(ENTER for none): ", ""),
                     ("CKA_ID(ENTER for none): ", ""), ("CKA_LABEL(ENTER for none): ", ""),
                     ("CKA_TRUSTED([y]/n): ", ""), ("CKA_WRAP_WITH_TRUSTED([y]/n): ", ""),
                     ("CKA_LOCAL([y]/n): ", ""), ("CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ", "-1")])
        con.expect("Invalid number value.")
        dialog(con, [("CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ", "0x1081"),
                     ("CKA_CERTIFICATE_CATEGORY(n/[0]): ", "2147483648")])
        con.expect("Invalid number value.")
        dialog(con, [("CKA_CERTIFICATE_CATEGORY(n/[0]): ", "1abc")])
        con.expect("Invalid number value.")
        dialog(con, [("CKA_CERTIFICATE_CATEGORY(n/[0]): ", "2")])
        con.expect("Map created successfully.")
        finish(con)
    data = bytes.fromhex([r for r in hsm.requests(38)][-1]["payload_hex"])[-506:]
    assert data[:2] == b"t2"
    assert int.from_bytes(data[100:104], "little") == 3
    assert int.from_bytes(data[494:498], "little") == 2
    assert int.from_bytes(data[502:506], "little") == 0x1081


# Every answer of these screens that its reader refuses ends the screen with
# nothing made, said with the prompt's own range or limit, and counted
# (100): never "Operation cancelled!" (the operator did not cancel).
P11MAP_ANSWERS = [("MAP Name (HSM): ", "p3"), ("Target Object: ", "t3"), ("Associate(ENTER for none): ", ""),
                  ("CKA_CLASS(hexa/[0x0]): ", ""), ("CKA_APPLICATION(ENTER for none): ", ""),
                  ("CKA_ID(ENTER for none): ", ""), ("CKA_LABEL(ENTER for none): ", "")]


def p11map_with(prompt, typed):
    steps = []
    for text, answer in P11MAP_ANSWERS:
        if text == prompt:
            return steps + [(text, typed)]
        steps.append((text, answer))
    raise AssertionError(prompt)


AES_SIZE = "Invalid option. Choose a number from 1 to 3."
REFUSED_ANSWERS = {
    **{f"aes-size-{name}": (AES, [(NAME, "k1"), ("Option: ", typed)], AES_SIZE, 2, "k1")
       for name, typed in (("text", "1abc"), ("negative", "-1"), ("zero", "0"), ("past-32-bits", "4294967297"),
                           ("300-digits", "9" * 300), ("four", "4"))},
    # A key's name is the request's 50-byte name field: 49 bytes and its end.
    **{f"aes-name-{name}": (AES, [(NAME, typed)],
                            "Invalid string length. At most 49 bytes (an accented letter takes 2, some symbols 3 or 4).",
                            2, typed)
       for name, typed in (("50", "k" * 50), ("300", "k" * 300), ("25-2-byte-letters", "\u00e9" * 25))},
    "p11map-name-300": (P11MAP, p11map_with("MAP Name (HSM): ", "m" * 300),
                        "Invalid string length. At most 33 bytes (an accented letter takes 2, some symbols 3 or 4).", 38, "p3"),
    "p11map-target-300": (P11MAP, p11map_with("Target Object: ", "t" * 300),
                          "Invalid string length. At most 49 bytes (an accented letter takes 2, some symbols 3 or 4).", 38, "p3"),
    "p11map-associate-300": (P11MAP, p11map_with("Associate(ENTER for none): ", "a" * 300),
                             "Invalid string length. At most 50 bytes (an accented letter takes 2, some symbols 3 or 4).", 38, "p3"),
    "p11map-application-300": (P11MAP, p11map_with("CKA_APPLICATION(ENTER for none): ", "a" * 300),
                               "Invalid string length. At most 129 bytes (an accented letter takes 2, some symbols 3 or 4).", 38, "p3"),
    "p11map-id-300": (P11MAP, p11map_with("CKA_ID(ENTER for none): ", "1" * 300),
                      "Invalid string length. At most 128 bytes (an accented letter takes 2, some symbols 3 or 4).", 38, "p3"),
    "p11map-label-300": (P11MAP, p11map_with("CKA_LABEL(ENTER for none): ", "l" * 300),
                         "Invalid string length. At most 129 bytes (an accented letter takes 2, some symbols 3 or 4).", 38, "p3"),
    "map-slot-300": (MAP, [("MAP Name (HSM): ", "m4"), ("Slot 1: ", "s" * 300)],
                     "Invalid string length. At most 49 bytes (an accented letter takes 2, some symbols 3 or 4).", 33, "m4"),
}


@pytest.mark.parametrize("name", list(REFUSED_ANSWERS))
def test_a_refused_answer_makes_nothing_and_fails(console_hsm, build_dir, name):
    from console_support import OPERATION_FAILED, leave_menus
    hsm = console_hsm
    entry, steps, words, request, made = REFUSED_ANSWERS[name]
    with logged_in(hsm, build_dir, "-l") as con:
        menu(con, GENERATE, entry)
        mark = len(con.transcript())
        dialog(con, steps)
        con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        assert leave_menus(con) == OPERATION_FAILED
    assert words in said, said
    assert "Operation cancelled!" not in said and "successfully" not in said, said
    later = [text for text, _ in P11MAP_ANSWERS + [("Exportable", None), ("Slot 2: ", None)]]
    assert not any(text in said.split(steps[-1][0])[-1] for text in later), said
    assert hsm.requests(request) == [] and made not in objects(hsm)
