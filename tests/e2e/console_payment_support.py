# SPDX-License-Identifier: Apache-2.0
"""What the console's key-transfer, component, working-key and payment-daemon
tests share: menu navigation by entry text, clear test keys put into the
simulator, and reference cryptography done here with Python's cryptography
package (never with the simulator's code)."""
import contextlib
import os
import re
import subprocess

from console_support import OPERATION_FAILED
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PASSWORD = "s3cretpw"
SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")

# Clear test keys (fixed, so the expected values are known to the test).
DES_KEY = bytes.fromhex("0123456789ABCDEF")
TDES112 = bytes.fromhex("0123456789ABCDEFFEDCBA9876543210")
TDES168 = bytes.fromhex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567")
AES128 = bytes.fromhex("000102030405060708090A0B0C0D0E0F")
AES256 = bytes(range(32))
ALG_LEN = {1: 8, 2: 16, 3: 24, 7: 16, 8: 24, 9: 32}


def entry_number(screen, text):
    """The number of the menu entry whose text is text, from the rendered screen."""
    for line in screen.splitlines():
        for m in re.finditer(r"(\d+) - (.+?)(?=\s{2,}|$)", line):
            if m.group(2).strip() == text:
                return int(m.group(1))
    raise AssertionError(f"no entry {text!r} on the screen:\n{screen}")


def go(con, *texts):
    """Chooses menu entries by their texts, one menu after the other; the
    console is at an "Option: " prompt."""
    for i, text in enumerate(texts):
        con.answer(str(entry_number(con.text(), text)))
        if i + 1 < len(texts):
            con.expect("Option: ")


def back(con, levels):
    """Leaves submenus with 0 back to the main menu."""
    for _ in range(levels):
        con.answer("0")
        con.expect("Option: ")


def pause(con):
    """The pause after an operation, back to its menu."""
    con.expect("Press ENTER key to continue...")
    con.enter()
    con.expect("Option: ")


def dialog(con, steps):
    """Answers each (prompt, answer) in turn; None only waits for the text."""
    for prompt, answer in steps:
        con.expect(prompt)
        if answer is not None:
            con.answer(str(answer))


@contextlib.contextmanager
def logged_in(hsm, build_dir, user="alice", acl=0x80, add=True, failed=False):
    """At the main menu; leaves with 0, and the console ends with 0, or with
    OPERATION_FAILED when the test makes an operation fail."""
    if add:
        hsm.add_user(user, PASSWORD, acl=acl)
    with hsm.console(build_dir, [hsm.addr, user, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        yield con
        con.answer("0")
        assert con.wait_exit() == (OPERATION_FAILED if failed else 0)


def put_key(hsm, name, alg, data, attrs=0x1, owner="alice"):
    hsm.control({"cmd": "keys", "op": "put", "owner": owner, "name": name, "alg": alg, "attrs": attrs,
                 "data_hex": data.hex()})


def generate(hsm, name, alg, attrs=0x1, owner="alice"):
    return hsm.control({"cmd": "keys", "op": "generate", "owner": owner, "name": name, "alg": alg, "attrs": attrs})


def objects(hsm, user="alice"):
    return {o["name"]: o for o in hsm.control({"cmd": "keys", "op": "list", "user": user})["objects"]}


def all_objects(hsm):
    return hsm.control({"cmd": "keys", "op": "list"})["objects"]


# ---- reference cryptography ----------------------------------------------------
def tdes(key):
    return algorithms.TripleDES(key * 3 if len(key) == 8 else key)


def aes(key):
    return algorithms.AES(key)


def run(algo, mode, data, decrypt=False):
    c = Cipher(algo, mode)
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def kcv_ecb(algo, length=3):
    """First bytes of the ECB encryption of one zero block."""
    return run(algo, modes.ECB(), bytes(algo.block_size // 8))[:length]


def kcv_cmac(key, length=3):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(bytes(16))
    return c.finalize()[:length]


def openssl_kcv(key, alg, length=3):
    """The check value by the openssl command line: ECB over zero blocks."""
    cipher = {1: "des-ede3", 2: "des-ede3", 3: "des-ede3", 7: "aes-128-ecb", 8: "aes-192-ecb", 9: "aes-256-ecb"}[alg]
    if alg == 1:
        key = key * 3
    elif alg == 2:
        key = key + key[:8]
    block = 16 if alg >= 7 else 8
    out = subprocess.run(["openssl", "enc", "-" + cipher, "-K", key.hex(), "-nopad"], input=bytes(block),
                         check=True, capture_output=True).stdout
    return out[:length]


def xor(*blocks):
    out = bytes(len(blocks[0]))
    for b in blocks:
        out = bytes(x ^ y for x, y in zip(out, b))
    return out


def eft_reference(*args):
    out = subprocess.run([sys.executable, os.path.join(SUPPORT, "eft_reference.py"), *args], capture_output=True,
                         text=True)
    return out.returncode, out.stdout.strip()
