# SPDX-License-Identifier: Apache-2.0
"""Generated names typed into the text fields of the real pages, as a person
types them (xdotool): every name is kept whole in what the page writes (the
environment file, the credential store, the load-balance list, the HSM's
users), or refused on Apply with words naming the field and the character.
No field drops a character as it is typed. The names come from a seed,
printed first; VQ_FIELD_NAMES_SEED picks another."""
import os
import random
import re
import string
import subprocess

import pytest

from gui_driver import answer_registry, boxes, quiet, wait_for, write_credential
from test_console_local import (add_list_row, close_error, credentials, env_file, env_for, field, list_path, open_local,
                                title_of, type_into)
from test_user_pages import HSM_TARGET, USER, host_program, open_host, result_label, trust, users_state  # noqa: F401
from test_user_pages import type_into as type_into_dialog
from test_user_pages import hsm  # noqa: F401

SEED = int(os.environ.get("VQ_FIELD_NAMES_SEED", "131"))
# The HSM address and a list row's address are a host name or an IPv4
# address alone, which the library looks up as written (the address field's
# programs connect to its port 4433; a row's port follows it in the file).
HOST_MARKS = "-._+~"
# Characters no address takes, with the words that name them.
REFUSED = {" ": "a blank", ",": '","', "!": '"!"', "*": '"*"', "\u00e9": '"\u00e9" (U+00E9)', "$": '"$"'}
# What an address refuses besides: a port, user, path, query or URL.
URL_REFUSED = {":": '":"', "/": '"/"', "@": '"@"', "%": '"%"', "#": '"#"', "=": '"="', "?": '"?"', "&": '"&"'}
HOST_REFUSED = {**REFUSED, **URL_REFUSED}


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


@pytest.fixture
def rng():
    print(f"VQ_FIELD_NAMES_SEED={SEED}")
    return random.Random(SEED)


def host_name(rng, marks):
    """A name with every character of `marks` and letters and digits,
    starting with a letter (what an address may start with)."""
    body = list(marks) + rng.choices(string.ascii_letters + string.digits, k=8)
    rng.shuffle(body)
    return rng.choice(string.ascii_letters) + "".join(body) + rng.choice(string.ascii_lowercase)


def with_refused(rng, name, refused=REFUSED):
    char = rng.choice(sorted(refused))
    at = rng.randrange(1, len(name))
    return name[:at] + char + name[at:], char


def box_words(run, title):
    box = run.window(title)
    return " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))


def test_hsm_page_address_and_user_are_kept_or_refused_by_name(console, shots, hsm_sim_pki, rng):
    run = console(env=env_for(hsm_sim_pki))
    subprocess.run(["xdotool", "windowsize", run.x_window(title_of(run)), "1380", "780"], check=True)
    open_local(run)
    password = "Pass-" + "".join(rng.choices(string.ascii_letters, k=6))
    for n in range(3):
        # Kept: an address of every character an address takes, a user of
        # letters, digits, marks and a letter past ASCII.
        address = host_name(rng, HOST_MARKS)
        user = "op-" + "".join(rng.choices(string.ascii_letters + string.digits + "._~", k=6)) + "\u00e9"
        type_into(run, "IP/Address", address)
        type_into(run, "User", user)
        type_into(run, "Password", password)
        run.click(run.find("push button", "Apply"))
        # Nothing answers at that address: the header's refresh says so,
        # after everything was written.
        close_error(run)
        wait_for("the error box gone", lambda: "Error" not in boxes(run))
        shots.take(f"kept-{n}")
        env = env_file(console.config)
        assert env["MIRVAX_PKCS11_IP"] == address and env["HSM_OSSL_ENGINE_IP"] == address, (SEED, env)
        assert env["HSM_OSSL_ENGINE_USER"] == user, (SEED, env)
        assert credentials(console.config)["velkor_hsmuser"] == (f"{user}@{address}", password), SEED
        # Refused: one character no address takes, named with the field;
        # nothing written.
        before = (env_file(console.config), credentials(console.config))
        refused, char = with_refused(rng, host_name(rng, HOST_MARKS), HOST_REFUSED)
        type_into(run, "IP/Address", refused)
        run.click(run.find("push button", "Apply"))
        words = box_words(run, "Wrong format")
        shots.take(f"refused-{n}")
        assert words.startswith(f'IP/Address: "{refused}" holds {HOST_REFUSED[char]}, which no program that reads '
                                'the HSM address takes'), \
            (SEED, words)
        run.answer_dialog("Wrong format", "OK")
        quiet(0.3)
        assert (env_file(console.config), credentials(console.config)) == before, SEED
        # The field still shows what was typed, whole.
        assert field(run, "IP/Address").queryText().getText(0, -1) == refused, SEED
    # A user with "@" would read back as another user: refused by name.
    type_into(run, "IP/Address", "hsm-1.example.invalid")
    type_into(run, "User", "op@x")
    run.click(run.find("push button", "Apply"))
    words = box_words(run, "Wrong format")
    assert words.startswith('User: "op@x" holds "@", which an HSM user name cannot hold here'), words
    run.answer_dialog("Wrong format", "OK")


def test_load_balance_rows_are_kept_or_refused_by_name(console, shots, hsm_sim_pki, rng):
    run = console(env=env_for(hsm_sim_pki))
    subprocess.run(["xdotool", "windowsize", run.x_window(title_of(run)), "1380", "780"], check=True)
    open_local(run)
    type_into(run, "User", USER)
    type_into(run, "Password", "Pass-rows-1")
    run.click(run.find("check box", "Load Balance"))
    # Every other row holds one character an address does not take: a port's,
    # a user's, a path's or a URL's first, then any other.
    rows = []
    for n in range(6):
        name = host_name(rng, HOST_MARKS)
        char = None
        if n % 2 == 1:
            name, char = with_refused(rng, name, URL_REFUSED if n < 4 else REFUSED)
        rows.append((name, char))
        add_list_row(run, name)
    # The cells keep what was typed: nothing is said before Apply.
    quiet(1)
    assert "Wrong format" not in boxes(run), (SEED, boxes(run) and box_words(run, "Wrong format"))
    shots.take("rows-typed")
    with open(list_path(console.config), "rb") as f:
        before = f.read()
    # Each Apply names the first refused row by its place, its text whole and
    # the character, and writes nothing; "-" then removes that row.
    while any(char for _, char in rows):
        at = next(i for i, (_, char) in enumerate(rows) if char)
        name, char = rows[at]
        run.click(run.find("push button", "Apply"))
        words = box_words(run, "Wrong format")
        shots.take(f"row-refused-{at}")
        assert words.startswith(f'Load Balance, row {at + 1}: "{name}" holds {HOST_REFUSED[char]}, which the '
                                "address of a load-balance server does not take"), (SEED, words)
        assert "Nothing was written." in words, (SEED, words)
        run.answer_dialog("Wrong format", "OK")
        quiet(0.3)
        with open(list_path(console.config), "rb") as f:
            assert f.read() == before, SEED
        run.click(run.find("push button", "-"))
        quiet(0.3)
        del rows[at]
    kept = [name for name, _ in rows]
    run.click(run.find("push button", "Apply"))
    # The generated names resolve nowhere: the page says so, naming each
    # row as typed, before it writes; written anyway on Yes.
    words = box_words(run, "Load-balance lists")
    shots.take("rows-unresolved")
    for name in kept:
        assert f'("{name}")' in words, (SEED, name, words)
    run.answer_dialog("Load-balance lists", "Yes")
    run.window("Success")
    shots.take("rows-applied")
    run.answer_dialog("Success", "OK")
    with open(list_path(console.config), newline="") as f:
        lines = f.read().split("\r\n")
    assert [line for line in lines if line] == [f"{name} 4433" for name in kept], (SEED, lines)


def test_new_user_names_reach_the_hsm_whole(console, host_program, hsm, trust, shots, rng):
    title = "Add new user"
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    run = open_host(console, host_program, hsm, trust, "AddUser")
    for n in range(4):
        # Up to the HSM's 16 bytes: letters, digits and marks, and later one
        # letter past ASCII, which this HSM refuses in a name.
        marks = "-._" if n < 2 else "-._@+~#=:/%"
        name = rng.choice(string.ascii_letters) + "".join(
            rng.choices(string.ascii_letters + string.digits + marks, k=10)) + ("" if n < 3 else "\u00e7")
        if n > 0:
            run.click(run.find("push button", "Open"))
        dialog = run.window(title)
        type_into_dialog(run, title, run.find("entry", "Username", root=dialog), name)
        type_into_dialog(run, title, run.find("password text", "Password", root=dialog), "New-Pass-1")
        type_into_dialog(run, title, run.find("password text", "Repeat Password", root=dialog), "New-Pass-1")
        before = set(users_state(hsm))
        run.answer_dialog(title, "OK")
        words = box_words(run, "New user")
        shots.take(f"user-{n}")
        run.answer_dialog("New user", "OK")
        # The name as typed reached the HSM: made under it, or refused by the
        # HSM naming it whole; never made under another name.
        if words == f"New user {name} created on the HSM {hsm.addr}.":
            assert set(users_state(hsm)) == before | {name}, (SEED, name)
            result_label(run, 5100)
        else:
            assert words.startswith(f"The HSM {hsm.addr} refused to create the user {name}: "), (SEED, words)
            assert set(users_state(hsm)) == before, (SEED, name)
            result_label(run, 5101)
        if n < 2:
            assert name in users_state(hsm), (SEED, words)
