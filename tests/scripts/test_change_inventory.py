# SPDX-License-Identifier: Apache-2.0
"""scripts/check-change-inventory on the tree, and on small trees of its own:
every changing request of the text console is drawn by the change walk or
listed with a reason."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
HEADER = "int DRemoveUser(void* s, const char* id);\nint DGetUserAcl(void* s, const char* id, int* acl);\n"
SCREEN = """
int Remove(void* s) {
  HeldStep step("may have");
  return step.Run([&] { return DRemoveUser(s, "u"); });
}
int Read(void* s) {
  int acl = 0;
  return DGetUserAcl(s, "u", &acl);
}
"""
SITE = "apps/vkshell/screens/s.cpp | Remove | DRemoveUser"
# A second changing request, for the rows whose allow list holds another site.
SCREEN_TWO = SCREEN + """
int Drop(void* s) {
  HeldStep step("may have");
  return step.Run([&] { return DRemoveUser(s, "v"); });
}
"""
OTHER = "apps/vkshell/screens/s.cpp | Drop | DRemoveUser"


def run(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-change-inventory"), tree],
                          capture_output=True, text=True)


def test_every_changing_request_of_the_console_is_drawn_or_listed_with_a_reason():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    # the scan still finds the console's requests, and the walk draws some
    words = result.stdout.split()
    assert int(words[1]) > 60 and int(words[4]) > 15, result.stdout


def test_the_sites_are_those_of_the_walks_entries():
    sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "support")]
    try:
        import console_changes_inventory as inventory
        assert set(inventory.SITES) == set(inventory.ENTRIES)
        for area in inventory.areas():
            assert set(area.SITES) == set(area.ENTRIES), area.__name__
        inventory.every_entry()   # no name twice
    finally:
        del sys.path[:2]


def make_tree(tmp_path, sites, allow="", area=None, screen=SCREEN):
    (tmp_path / "scripts").mkdir(parents=True)
    for name in ("check-held-steps", "check-change-inventory"):
        shutil.copy2(os.path.join(ROOT, "scripts", name), tmp_path / "scripts" / name)
    (tmp_path / "scripts" / "change-walk-allow.txt").write_text(allow)
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "velkor.h").write_text(HEADER)
    screens = tmp_path / "apps" / "vkshell" / "screens"
    screens.mkdir(parents=True)
    (screens / "s.cpp").write_text(screen)
    e2e = tmp_path / "tests" / "e2e"
    e2e.mkdir(parents=True)
    (e2e / "console_changes_inventory.py").write_text(f"SITES = {sites!r}\n")
    if area is not None:
        (e2e / "console_changes_area.py").write_text(f"SITES = {area!r}\n")
    return str(tmp_path)


# name: (SITES, allow list, the words of the failure, or None for a pass)
CASES = {
    "drawn by an entry": ({"remove": (SITE,)}, "", None),
    "listed with a reason": ({}, f"{SITE} | not drawn yet: a reason\n", None),
    "neither drawn nor listed": ({}, "", "DRemoveUser in Remove changes the HSM and no entry"),
    "listed without a reason": ({}, f"{SITE} |\n", "expected 'file | function | call | reason'"),
    "drawn and listed": ({"remove": (SITE,)}, f"{SITE} | a reason\n", "is drawn by the walk: take it off"),
    "a listed site that is gone": ({"remove": (SITE,)}, "apps/vkshell/screens/s.cpp | Gone | DRemoveUser | r\n",
                                   "is gone: take it off the list"),
    "an entry's site that changes nothing": ({"remove": (SITE, "apps/vkshell/screens/s.cpp | Read | DGetUserAcl")},
                                             "", "(entry remove) is not a changing request"),
    "a site not written as file | function | call": ({"remove": ("Remove",)}, "", "expected 'file | function | call'"),
}


# With two changing requests: the allow list holding one site is no pass for
# the other.
CASES_TWO = {
    "one drawn, the other listed": ({"remove": (SITE,)}, f"{OTHER} | a reason\n", None),
    "one listed, the other neither drawn nor listed": ({}, f"{OTHER} | a reason\n",
                                                       "DRemoveUser in Remove changes the HSM and no entry"),
    "one drawn, the other neither drawn nor listed": ({"remove": (SITE,)}, "",
                                                      "DRemoveUser in Drop changes the HSM and no entry"),
}


@pytest.mark.parametrize("name", sorted(CASES_TWO))
def test_the_check_on_a_small_tree_of_two_requests(tmp_path, name):
    sites, allow, words = CASES_TWO[name]
    result = run(make_tree(tmp_path, sites, allow, screen=SCREEN_TWO))
    if words is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1 and words in result.stderr, result.stdout + result.stderr
        # the listed or drawn site is not named
        assert result.stderr.count("changes the HSM and no entry") == 1, result.stderr


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_check_on_a_small_tree(tmp_path, name):
    sites, allow, words = CASES[name]
    result = run(make_tree(tmp_path, sites, allow))
    if words is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1 and words in result.stderr, result.stdout + result.stderr


def test_an_area_modules_sites_count_as_drawn(tmp_path):
    result = run(make_tree(tmp_path, {}, "", area={"remove": (SITE,)}))
    assert result.returncode == 0, result.stderr
    result = run(make_tree(tmp_path / "listed", {}, f"{SITE} | a reason\n", area={"remove": (SITE,)}))
    assert result.returncode == 1 and "is drawn by the walk: take it off" in result.stderr, result.stderr
