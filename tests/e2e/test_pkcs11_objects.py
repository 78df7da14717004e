# SPDX-License-Identifier: Apache-2.0
"""The module's objects through PyKCS11: searches, attribute access,
computed attributes, the template policy, generation and creation."""
import json
import os
import subprocess

import pytest

import PyKCS11  # noqa: F401  (a missing package fails the file at once)

from p11_support import PASSWORD, USER

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11_objects_driver.py")

CKO_DATA, CKO_CERTIFICATE, CKO_SECRET_KEY = 0, 1, 4
CKM_AES_KEY_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_DES_KEY_GEN = 0x1080, 0x0, 0x120
CKM_RC4_KEY_GEN, CKM_GENERIC_SECRET_KEY_GEN, CKM_DES3_KEY_GEN = 0x110, 0x350, 0x131
UNAVAILABLE = (1 << 64) - 1


def scenario(module_hsm, name, *args, env=None):
    r = module_hsm.run(["/usr/bin/python3", DRIVER, module_hsm.module, PASSWORD, name, *args], env=env, timeout=180)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def cert_hex(tmp_path_factory):
    d = tmp_path_factory.mktemp("cert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "k.pem"),
                    "-subj", "/CN=Objects Test/O=Velkor", "-days", "30", "-outform", "DER", "-out",
                    str(d / "c.der")], check=True, capture_output=True)
    return (d / "c.der").read_bytes().hex()


def stored(module_hsm, label):
    """The HSM's metadata document of the user's object with that label."""
    for obj in module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]:
        doc = module_hsm.sim.control({"cmd": "meta", "op": "get", "user": USER, "name": obj["name"]})["doc"]
        if doc.get("CKA_LABEL") == label:
            return doc
    return None


def test_searches_by_id_label_class_value_and_key_type(module_hsm, cert_hex):
    out = scenario(module_hsm, "search", cert_hex)
    made, by = out["made"], out["by"]
    assert by["id_0a"] == [made["aes"]]
    assert by["id_0b"] == sorted([made["pub"], made["pri"]])  # the two halves of a pair: two handles
    assert by["label"] == [made["data"]]
    assert by["class_secret"] == [made["aes"]]
    assert by["class_cert"] == [made["cert"]]
    assert by["value_abc"] == [made["data"]]
    assert by["value_cert"] == [made["cert"]]
    assert by["value_other"] == []
    assert by["aes_256"] == [made["aes"]]
    assert by["aes_128"] == []
    assert by["rsa_private"] == [made["pri"]]
    assert len(by["hw_feature"]) == 1 and by["hw_feature"][0] not in made.values()
    assert out["refused"] == {"aes_len_20": "CKR_ATTRIBUTE_TYPE_INVALID",
                              "len_without_type": "CKR_ATTRIBUTE_TYPE_INVALID",
                              "unmapped_type": "CKR_ATTRIBUTE_TYPE_INVALID"}
    assert out["same_handle_again"] and out["same_handle_other_session"]
    assert (out["init"], out["second_init"], out["final"], out["final_again"]) == (
        "CKR_OK", "CKR_OPERATION_ACTIVE", "CKR_OK", "CKR_OPERATION_NOT_INITIALIZED")
    # What a search sent: the value as its double SHA-1 digest, never the value.
    sent = [json.loads(bytes.fromhex(r["payload_hex"])) for r in module_hsm.requests(55) if r.get("payload_hex")]
    assert {"HSM_OBJ_PVALUE": "0D3CED9BEC10A777AEC23CCC353A8C08A633045E"} in sent
    assert {"CKA_KEY_TYPE": 0x1F, "HSM_OBJ_TYPE": 9} in sent


@pytest.mark.parametrize("count", [600])
def test_more_than_512_matches_all_come_back(module_hsm, count):
    for i in range(count):
        name = f"bulk{i:04d}"
        module_hsm.sim.control({"cmd": "keys", "op": "put", "owner": USER, "name": name, "alg": 12,
                                "data_hex": "00"})
        module_hsm.sim.control({"cmd": "meta", "op": "set", "user": USER, "name": name,
                                "doc": {"CKA_CLASS": CKO_DATA, "CKA_APPLICATION": "bulk", "CKA_TOKEN": 1,
                                        "HSM_OBJ_ID": name}})
    out = scenario(module_hsm, "many", str(count))
    assert out == {"count": count, "distinct": count, "batched": True, "expected": count}
    out = scenario(module_hsm, "many", str(count), env=module_hsm.env(MIRVAX_PKCS11_LARGE_FIND_LIST=1))
    assert out == {"count": count, "distinct": count, "batched": True, "expected": count}


def test_attribute_access_and_computed_attributes(module_hsm, cert_hex):
    out = scenario(module_hsm, "attributes", cert_hex)
    # CKA_ID {01 AB}: two bytes, kept as the text 01AB
    assert out["id_query"] == ["CKR_OK", 2]
    assert out["id_read"] == "01ab"
    assert out["id_short"] == ["CKR_BUFFER_TOO_SMALL", "unavailable"]
    assert stored(module_hsm, "attr-aes-x")["CKA_ID"] == "02"
    assert out["class"] == CKO_SECRET_KEY
    assert out["class_query"] == ["CKR_OK", 8]
    assert out["class_short"] == ["CKR_BUFFER_TOO_SMALL", "unavailable"]
    assert out["token_query"] == ["CKR_OK", 1]
    assert out["always_sensitive_equals_sensitive"]
    assert out["unknown_type"] == ["CKR_ATTRIBUTE_TYPE_INVALID", "unavailable"]
    # computed
    assert out["value_sensitive"] == ["CKR_ATTRIBUTE_SENSITIVE", "unavailable"]
    assert out["value_exportable"] == ["CKR_OK", 32]
    assert out["value_len"] == 32
    assert out["value_len_short"] == ["CKR_BUFFER_TOO_SMALL", "unavailable"]
    assert out["value_len_cert"] == ["CKR_ATTRIBUTE_TYPE_INVALID", "unavailable"]
    assert out["data_value"] == "abc"
    assert out["data_value_short"] == ["CKR_BUFFER_TOO_SMALL", "unavailable"]
    assert out["cert_value_equal"]
    assert out["cert_kcv"] == out["cert_kcv_expected"]
    assert out["aes_kcv"] == out["aes_kcv_expected"]
    assert out["data_kcv"] == out["rsa_kcv"] == ["CKR_ATTRIBUTE_TYPE_INVALID", "unavailable"]
    assert out["kcv_short"] == ["CKR_BUFFER_TOO_SMALL", "unavailable"]
    assert len(out["rsa_mechanisms"]) == 17 and out["rsa_mechanisms"][0] == 0x1  # CKM_RSA_PKCS first
    assert out["aes_mechanisms_short"] == ["CKR_BUFFER_TOO_SMALL", "unavailable"]
    assert out["gen_mech_generated"] == CKM_AES_KEY_GEN
    assert out["gen_mech_imported"] == UNAVAILABLE
    assert out["gen_mech_rsa"] == CKM_RSA_PKCS_KEY_PAIR_GEN
    assert out["primes_multiply"]
    assert out["coefficient_len"] in (127, 128)
    assert out["prime_locked"] == ["CKR_ATTRIBUTE_SENSITIVE", "unavailable"]
    assert out["prime_of_aes"] == ["CKR_ATTRIBUTE_TYPE_INVALID", "unavailable"]
    assert out["modulus_bits"] == 2048
    assert out["public_exponent"] == "010001"
    assert out["subject_of_key"] == ["CKR_OK", 0]
    assert out["cert_subject_is_der"] == "30"
    assert len(out["cert_start_date"]) == 8 and out["cert_start_date"].isdigit()
    assert out["key_start_date"] == ["CKR_OK", 0]
    assert out["always_authenticate"] == "00"
    assert out["url"] == ["CKR_OK", 0]
    assert out["mixed"] == ["CKR_ATTRIBUTE_SENSITIVE", ["unavailable", b"attr-aes".hex(), "unavailable", "01ab"]]
    # dates: a CK_DATE as its 8 digits, anything else as hex: text
    assert (out["set_date"], out["read_date"]) == ("CKR_OK", "20240230")
    assert (out["set_raw_date"], out["read_raw_date"]) == ("CKR_OK", "2024133")
    assert out["set_long_date"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    doc = stored(module_hsm, "attr-data")
    assert doc is None  # destroyed at the end of the scenario
    # changes
    assert (out["set_label"], out["label_after"], out["found_by_new_label"]) == ("CKR_OK", "renamed", True)
    assert out["set_value"] == out["set_unmapped"] == "CKR_ATTRIBUTE_TYPE_INVALID"
    assert out["set_bool_two_bytes"] == out["set_number_four_bytes"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["unsensitive"] == out["make_extractable"] == "CKR_ATTRIBUTE_READ_ONLY"
    assert out["stop_extractable"] == "CKR_OK"
    assert out["value_after_stop"] == ["CKR_ATTRIBUTE_SENSITIVE", "unavailable"]
    assert out["set_class"] == out["set_always_sensitive"] == out["set_cert_subject"] == "CKR_ATTRIBUTE_READ_ONLY"
    assert out["size_rsa"] == ["CKR_OK", 256]
    assert out["size_cert"] == ["CKR_OK", True]
    assert out["copy"] == "CKR_FUNCTION_NOT_SUPPORTED"
    assert out["destroy"] == "CKR_OK"
    assert out["found_after_destroy"] == []
    assert out["read_after_destroy"][0] == "CKR_OBJECT_HANDLE_INVALID"


def test_dates_are_stored_as_digits_or_hex_text(module_hsm, cert_hex):
    # The same writes as the attribute scenario, kept to look at the HSM's record.
    scenario(module_hsm, "search", cert_hex)
    out = scenario(module_hsm, "dates")
    assert out == {"start": "CKR_OK", "end": "CKR_OK"}
    doc = stored(module_hsm, "find-data")
    # 30 February is no day of the calendar: kept as the bytes given, like
    # any value that is no date.
    assert doc["CKA_START_DATE"] == "hex:3230323430323330"
    assert doc["CKA_END_DATE"] == "hex:32303234313333"
    assert "HSM_OBJ_PVALUE" in doc and doc["CKA_LABEL"] == "find-data"


def test_template_policy(module_hsm):
    out = scenario(module_hsm, "templates")
    assert out["sensitive_and_extractable"] == "CKR_TEMPLATE_INCONSISTENT"
    assert out["private_false"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["modifiable_false"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["aes_type_with_des3_gen"] == "CKR_TEMPLATE_INCONSISTENT"
    assert out["aes_len_20"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["aes_len_24"] is False
    assert out["sha3_key_gen"] == out["rsa_pkcs_as_key_gen"] == "CKR_MECHANISM_INVALID"
    # every secret-key generation the mechanism list announces works
    assert out["gen_rc4"] == {"extractable": False, "value_len": 16}
    assert out["gen_des"] == {"extractable": False, "value_len": 8}
    assert out["gen_des3"] == {"extractable": False, "value_len": 24}
    assert out["gen_generic"] == {"extractable": False, "value_len": 20}
    assert out["gen_aes"] == {"extractable": False, "value_len": 32}
    # a key leaves the HSM only on CKA_EXTRACTABLE true
    assert out["secret_default"] is False
    assert out["sensitive_false_only"] is False
    assert out["extractable_true"] is True
    assert out["extractable_false_sensitive_false"] is False
    assert out["rsa_2000"] == out["rsa_exponent_4_bytes"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["rsa_exponent_3"] == "03"
    assert out["rsa_default_bits"] == 2048
    assert out["private_default_extractable"] is False
    assert out["ec_without_params"] == "CKR_TEMPLATE_INCOMPLETE"
    assert out["ec_p256_params"] == "06082a8648ce3d030107"
    assert out["ec_point_len"] == 67  # DER OCTET STRING of the 65-byte point
    assert out["ec_bad_params"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["create_no_class"] == out["create_nothing"] == "CKR_TEMPLATE_INCOMPLETE"
    assert out["create_hw_feature"] == "CKR_TEMPLATE_INCONSISTENT"
    assert out["create_short_class"] == out["create_bool_two_bytes"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["create_always_sensitive"] == "CKR_ATTRIBUTE_READ_ONLY"
    assert out["create_aes_len_20"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    assert out["create_by_mechanism"] == ["CKR_OK", CKM_AES_KEY_GEN]
    assert out["create_by_bad_mechanism"] == "CKR_MECHANISM_INVALID"
    assert out["create_rsa_part_too_long"] == "CKR_ATTRIBUTE_VALUE_INVALID"
    # nothing refused was left behind in the HSM
    names = [o["name"] for o in module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]]
    docs = [module_hsm.sim.control({"cmd": "meta", "op": "get", "user": USER, "name": n})["doc"] for n in names]
    assert all(d.get("CKA_CLASS") in (CKO_SECRET_KEY, 2, 3) for d in docs), docs


def test_conflicting_attributes_setting_and_explicit_false(module_hsm):
    out = scenario(module_hsm, "conflict_allowed", env=module_hsm.env(HSM_PKCS11_DISABLE_CONFLICTING_ATTR=1))
    assert out == {"extractable": "01", "value": ["CKR_ATTRIBUTE_SENSITIVE", "unavailable"], "explicit_false": "00"}


def test_session_objects_end_with_their_session(module_hsm):
    out = scenario(module_hsm, "session_objects")
    assert out["seen_before"] == [True, True]
    assert out["after_close"] == [[], [], True]


def test_non_private_objects_support(module_hsm):
    out = scenario(module_hsm, "non_private", env=module_hsm.env(HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT=1))
    assert out["created"]
    assert out["private_false"] == out["empty"] == 2
    assert out["by_value"]


@pytest.mark.parametrize("clashes, generate, create", [
    (2, "CKR_OK", "CKR_OK"),                        # a new name each time, third one free
    (3, "CKR_DEVICE_ERROR", "CKR_DEVICE_ERROR"),    # three taken names: the HSM refused, nothing left
])
def test_name_clashes_are_retried_with_new_names(module_hsm, clashes, generate, create):
    actions = [{"kind": "error", "code": 5022, "for_code": 2} for _ in range(clashes)]
    actions += [{"kind": "error", "code": 5022, "for_code": 25, "read_payload": True} for _ in range(clashes)]
    module_hsm.sim.control({"cmd": "script", "actions": actions})
    assert scenario(module_hsm, "clash") == {"generate": generate, "create": create}
    names = [r["payload_hex"] for r in module_hsm.requests(2)]
    assert len(names) == min(clashes + 1, 3) and len(set(names)) == len(names)
    left = module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]
    assert len(left) == (2 if generate == "CKR_OK" else 0)


def test_keys_imported_from_their_parts(module_hsm):
    out = scenario(module_hsm, "imports")
    assert out == {"rsa_private_prime": True, "rsa_private_modulus": True, "rsa_private_gen_mech": True,
                   "rsa_public_modulus": True, "rsa_public_bits": 2048, "ec_point_back": True,
                   "ec_params_back": True, "ec_point_short": ["CKR_BUFFER_TOO_SMALL", "unavailable"]}
    algs = sorted(o["alg"] for o in module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"])
    assert algs == [6, 350, 350]
