# SPDX-License-Identifier: Apache-2.0
"""What the console tests of the Users column, the smart-card screens and the
access tokens share: the simulator's users, logging in, picking menu entries
by their text, the card stand-in's state file and Debian's oathtool."""
import base64
import os
import re
import subprocess

from nh_support import CardState

PIN = "11223344"


def oathtool(*args):
    """Debian's oathtool; a missing tool fails the test."""
    return subprocess.run(["oathtool", *args], check=True, capture_output=True, text=True).stdout.strip()


def add_user(sim, name, password, acl):
    sim.control({"cmd": "auth", "op": "add_user", "name": name, "password": password, "acl": acl})


def user_state(sim, name):
    return sim.control({"cmd": "user_admin", "op": "state"})["users"].get(name)


def requests_of(sim, code):
    out = []
    for rec in sim.records()["records"]:
        out += [q for q in rec["requests"] if q["code"] == code]
    return out


COLUMN_NUMBERS = {"left": range(1, 18), "centre": range(18, 35), "right": range(35, 52)}


def menu_number(screen, entry, column="left"):
    """The number the last drawn menu gives an entry of a column (its text
    padded in its column, or at the end of a line)."""
    found = [int(n) for n in re.findall(r"(\d+) - " + re.escape(entry) + r"(?=  | *\r?\n| *$)", screen)]
    found = [n for n in found if n in COLUMN_NUMBERS[column]]
    assert found, f"no entry {entry!r} in the {column} column of:\n{screen}"
    return str(found[-1])


class Screens:
    """A console run and the steps every screen test takes."""

    def __init__(self, con):
        self.con = con

    def pick(self, entry, column="left"):
        shown = self.con.expect("Option: ")
        self.con.answer(menu_number(shown, entry, column))

    def ask(self, prompt, answer=""):
        shown = self.con.expect(prompt)
        self.con.answer(answer)
        return shown

    def secret(self, prompt, value):
        shown = self.con.expect(prompt)
        self.con.password(value)
        return shown

    def pause(self):
        shown = self.con.expect("Press ENTER key to continue...")
        self.con.enter()
        return shown

    def leave(self, status=0):
        """From the main menu: Exit, and the console ends with 0 (with
        OPERATION_FAILED when the test made an operation fail)."""
        self.con.expect("Option: ")
        self.con.answer("0")
        assert self.con.wait_exit() == status


def login(hsm, build_dir, user, password, *extra, env=None, otp=None):
    """A console logged in through its command line; the main menu is next."""
    con = hsm.console(build_dir, [hsm.addr, user, "-p", hsm.port, *extra], env=env).start()
    con.expect("HSM User Password:")
    con.password(password)
    if otp is not None:
        con.expect("OTP [optional, ENTER for none]: ")
        con.password(otp)
    return Screens(con)


def token_with_owner(token_text, owner):
    raw = bytearray(base64.b64decode(token_text))
    raw[:16] = owner.encode().ljust(16, b"\0")
    return base64.b64encode(bytes(raw)).decode()


class Cards(CardState):
    """The stand-in's state file with a reader and fresh cards (all with
    PIN), and its command log."""

    def __init__(self, tmp, count):
        super().__init__(os.path.join(tmp, "cards.state"), [PIN] * count)
        self.log_path = os.path.join(tmp, "cards.log")

    def commands(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return f.read().splitlines()

    def clear_log(self):
        if os.path.exists(self.log_path):
            os.remove(self.log_path)

    def card_files(self, card):
        """{file id: body hex} of one card in its saved form (None before
        the stand-in first wrote the file)."""
        index, out = -1, None
        for line in self.text().splitlines():
            if line == "card":
                index += 1
                if index == card:
                    out = {}
            elif index == card and out is not None and line.startswith("file "):
                parts = line.split(" ")
                out[int(parts[1])] = parts[9]
            elif line == "end" and index == card and out is not None:
                break
        return out

    def has_shadow(self, card):
        files = self.card_files(card) or {}
        return any(files.get(fid, "-").strip("0-") for fid in (0x3F06, 0x3F07))
