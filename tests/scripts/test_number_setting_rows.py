# SPDX-License-Identifier: Apache-2.0
"""Every setting and field that product code reads through the shared number
parser has a row in a table test that tries it with the hard texts (the
largest valid value, one past it, 2^32 + 1, -1, 1abc, yes, empty).

The product side is found from the source: the module's readers, the
library's table of number settings, the shared range table, the engine's TLS
switch and the graphical console's fields. The test side is every setting
name written in a test file that holds the hard text 4294967297."""
import os
import pathlib
import re

ROOT = pathlib.Path(os.environ.get("VQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PRODUCT = ["common", "platform", "libclient", "client", "engines", "apps"]
NAME = r'"((?:HSM|MIRVAX)_[A-Z0-9_]+)"'


def product_files():
    for top in PRODUCT:
        for path in (ROOT / top).rglob("*"):
            if path.suffix in (".cpp", ".h") and not path.name.endswith("_test.cpp"):
                yield path


def files_of_tests():
    # The source folders only: a build tree inside the checkout changes while
    # other tests run (their output folders come and go).
    for top in [*PRODUCT, "tests"]:
        yield from (ROOT / top).rglob("*_test.cpp")


def constants(text):
    """C++ constants that name a setting: kX = "HSM_..." or kX = {"HSM_...", ...}."""
    return dict(re.findall(r'\b(k[A-Za-z0-9]+)\s*=\s*\{?\s*' + NAME, text))


def settings_read_through_the_parser():
    found = {}
    all_constants = {}
    texts = {path: path.read_text(errors="replace") for path in product_files()}
    for text in texts.values():
        all_constants.update(constants(text))
    readers = [
        # The module's integer readers.
        r'\b(?:EnvInt|ReadSwitch|GetIntEnvVar)\(\s*' + NAME,
        r'\bEncryptionSwitchOn\(std::getenv\(' + NAME,
        # A variable read and handed to the parser in one statement.
        r'getenv\(' + NAME + r'\)[^\n]*vq::Parse',
        # The library's table: rows of a number type.
        r'SetRow\(t\[\d+\],\s*' + NAME + r'[^;]*kEnv(?:Int|Long|Double)',
        # The shared range table.
        r'^\s*\{' + NAME + r',\s*-?\d',
    ]
    for path, text in texts.items():
        rel = path.relative_to(ROOT).as_posix()
        for pattern in readers:
            for m in re.finditer(pattern, text, re.M | re.S if "SetRow" in pattern else re.M):
                found.setdefault(m.group(1), rel)
        # The log settings the provider reads with its own list of names.
        for names in re.findall(r'for \(const char\* name : \{([^}]*)\}\)\s*\{[^}]*ParseNumber', text, re.S):
            for name in re.findall(NAME, names):
                found.setdefault(name, rel)
        # Readers given a constant: the engine's switch, the pages' fields.
        for const in re.findall(r'\b(?:EncryptedFromText\(std::getenv|SettingFieldAccepts|FindSettingRange)\(\s*(k[A-Za-z0-9]+)',
                                text):
            if const in all_constants:
                found.setdefault(all_constants[const], rel)
        # The graphical console's boxes read each switch as its deliverable.
        if "bool StoredSwitchOn(" in text:
            for const in re.findall(r'\bname == (k[A-Za-z0-9]+)', text):
                if const in all_constants:
                    found.setdefault(all_constants[const], rel)
        for const in re.findall(r'\{[^{}]*&?(k[A-Za-z0-9]+Setting)\}', text):
            if "SettingFieldAccepts" in text and const in all_constants:
                found.setdefault(all_constants[const], rel)
    return found


def settings_with_rows():
    rows = set()
    for path in files_of_tests():
        # Only the tests that try the hard texts count as rows.
        for block in re.split(r"\n(?=TEST(?:_F)?\()", path.read_text(errors="replace")):
            if "4294967297" in block:
                rows.update(re.findall(NAME, block))
    return rows


def test_the_inventory_finds_the_known_readers():
    found = settings_read_through_the_parser()
    for name in ("MIRVAX_PKCS11_SPECIAL_PWD", "HSM_OSSL_ENGINE_ENCRYPTED", "HSM_MAX_CONNECT_RETRIES",
                 "HSM_VS_TIMEOUT", "MIRVAX_PKCS11_ENCRYPTED", "HSM_LOG_FLUSH", "HSM_CSP_LOGLEVEL"):
        assert name in found, name


def test_every_setting_read_through_the_parser_has_a_row():
    rows = settings_with_rows()
    missing = {name: where for name, where in settings_read_through_the_parser().items() if name not in rows}
    assert not missing, "settings read through the number parser with no row in a table test: %s" % missing


def ranges_of_the_shared_table():
    text = (ROOT / "common" / "vq_setting_ranges.h").read_text()
    return {name: (int(lo), hi) for name, lo, hi in re.findall(r'^\s*\{' + NAME + r',\s*(-?\d+),\s*([\w-]+)', text, re.M)}


def smallest_value_texts(low):
    """The ways a table writes the smallest value: as text, or after '='."""
    return (f'"{low}"', f"={low}\\n", f"={low}\"", f'"{low}",')


def test_every_ranged_setting_has_a_row_at_its_smallest_value():
    # A table that tries only the large end passes a reader that refuses
    # the smallest valid value, or takes a positive text for a negative
    # range: each setting of the shared table has a table test holding both
    # the hard texts and its smallest value.
    ranges = ranges_of_the_shared_table()
    assert "HSM_MAX_SOCKET_RETRIES" in ranges and ranges["HSM_LOG_LEVEL"][0] == -1
    covered = set()
    for path in files_of_tests():
        for block in re.split(r"\n(?=TEST(?:_F)?\()", path.read_text(errors="replace")):
            if "4294967297" not in block:
                continue
            for name in set(re.findall(NAME, block)) & set(ranges):
                if any(t in block for t in smallest_value_texts(ranges[name][0])):
                    covered.add(name)
    missing = sorted(set(ranges) - covered)
    assert not missing, "settings of the range table with no row at their smallest value: %s" % missing
