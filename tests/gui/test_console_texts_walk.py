# SPDX-License-Identifier: Apache-2.0
"""The console walked in Brazilian Portuguese, every page of its page table
and the dialogs on the way: each text shown is the catalogue's (a
translation, or translations around the values shown: addresses, serials),
each text fits its control (the console's fit report, VELKORCON_FIT_REPORT),
and a theme switch with each page showing recolours the page's side-menu
entry and the page's surface. One console start walks the whole table."""
import itertools
import os
import re
import shutil
import subprocess
import time

import pytest

from gui_driver import extents, pixel, wait_for, write_credential, write_settings
from hsm_sim.certs import address_cert
from hsm_sim.launcher import SimProcess
from test_console_pt_br import ROLES_WITH_WORDS, catalogue, pt_br_locale  # noqa: F401 (fixtures)

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODES_SOURCE = os.path.join(ROOT, "apps", "velkorcon", "views", "window", "main_window_modes.cpp")
HOST_SOURCE = os.path.join(ROOT, "tests", "gui", "page_host", "host_pages.cpp")

_addresses = itertools.cycle(f"127.0.4.{n}" for n in range(20, 250))
USER = "operator"
PASSWORD = "op-pass-1"
DEVICE = {"serial": "SN-94001", "firmware": "6.10.0.0", "alias": "Lab HSM", "model": "RQA"}
# What the simulated HSM answers for its identity over the library's protocol.
LIBRARY_IDENTITY = ("SIM0000001", "SIM-1", "sim")
DARK = (25, 25, 25)
NAVY = (19, 33, 60)

# How each working mode of the page table is entered from the main screen.
MODE_BUTTONS = {"kModeLocal": "Local environment", "kModeDevice": "Device Management",
                "kModeCertificates": "Certificates in HSM"}
# The device-management entry has no fixed label: the model names it.
DEVICE_ENTRY = "Remote HSM Management"


def page_table():
    """(mode, index, English label) of every row of the main window's page table."""
    source = open(MODES_SOURCE, encoding="utf-8").read()
    block = re.search(r"kPageEntries\[\] = \{(.*?)\n\};", source, re.S).group(1)
    rows = re.findall(r'\{(kMode\w+), (\d+), kId\w+, (?:wxTRANSLATE\("([^"]*)"\)|nullptr)\}', block)
    assert len(rows) == block.count("{kMode"), "a row of the page table this walk cannot read"
    return [(mode, int(index), label or DEVICE_ENTRY) for mode, index, label in rows]


def host_table():
    source = open(HOST_SOURCE, encoding="utf-8").read()
    return re.findall(r'^\s*\{"(\w+)",', source, re.M)


# ---- what is shown ----

def one_line(text):
    return re.sub(r"\s+", " ", text).strip()


def catalogue_words(texts):
    """A pattern of every piece of every translation (split at its
    placeholders, blanks and line breaks made one space: a label wraps a
    long text where it must), longest first, as whole words."""
    pieces = set()
    for english, text in texts.items():
        if not english:
            continue
        for piece in re.split(r"%[-+ #0-9.]*[a-zA-Z]|\{\d+\}", text):
            piece = one_line(piece).strip(" :*.!?()")
            if len(piece) >= 2:
                pieces.add(piece)
    ordered = sorted(pieces, key=len, reverse=True)
    return re.compile(r"(?<!\w)(?:" + "|".join(re.escape(p) for p in ordered) + r")(?!\w)")


def leftovers(text, words, values):
    """The text without the catalogue's words and the values, taken out in
    either order (a value may hold a translated word: "Lab HSM"; a
    translation may hold a value: "no HSM VELKOR")."""
    def without_values(rest):
        for value in values:
            rest = rest.replace(value, " ")
        return rest
    return words.sub(" ", without_values(text)), without_values(words.sub(" ", text))


def not_portuguese(run, words, values, root=None):
    """Texts shown with a word that is neither the catalogue's nor one of
    the values the walk put there."""
    found = []
    for node in run.find_all(root=root):
        try:
            if node.getRoleName() not in ROLES_WITH_WORDS:
                continue
            text = node.name or ""
        except Exception:
            continue
        if all(re.search(r"[A-Za-z]{2}", rest) for rest in leftovers(one_line(text), words, values)):
            found.append((node.getRoleName(), text))
    return sorted(set(found))


class FitReport:
    """The console's report of its shown controls: kind, needed width, width, text."""

    def __init__(self, path):
        self.path = path
        self.last = ""

    def read(self):
        try:
            return open(self.path, encoding="utf-8").read()
        except FileNotFoundError:
            return ""

    def settled(self, must_show):
        """The report once it names `must_show` and stays the same for two reads."""
        seen = []

        def stable():
            text = self.read()
            seen.append(text)
            return text if must_show in text and len(seen) > 1 and seen[-2] == text else None
        self.last = wait_for(f"the fit report to show {must_show!r}", stable, interval=0.3)
        return self.last

    def cut(self):
        out = []
        for line in self.last.splitlines():
            kind, needed, width, text = line.split("\t", 3)
            if kind != "window" and int(needed) > int(width) + 1:
                out.append((kind, text, int(needed), int(width)))
        return out


# ---- the console ----

@pytest.fixture
def device(hsm_sim_pki):
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        crt, key = address_cert(hsm_sim_pki, process.addr)
        process.control({"cmd": "mi", "op": "set_cert", "cert": crt, "key": key})
        process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        process.control({"cmd": "mi", "op": "set", "mode": 0, "warning": "01000000", **DEVICE})
        yield process


@pytest.fixture
def portuguese(console, velkorcon_program, catalogue, pt_br_locale, tmp_path, device, hsm_sim_pki):  # noqa: F811
    """The console in pt_BR with a stored login for the simulated device."""
    folder = tmp_path / "program"
    (folder / "pt_BR").mkdir(parents=True)
    program = str(folder / "velkorcon")
    shutil.copy(velkorcon_program, program)
    shutil.copy(catalogue[1], folder / "pt_BR" / "VelkorCon.mo")
    write_settings(console.config, f"[mi]\nca_file={hsm_sim_pki['ca_cert']}\n")
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{device.addr}", PASSWORD)
    report = FitReport(str(tmp_path / "fit-report.tsv"))
    env = {"LANG": "pt_BR.UTF-8", "LC_ALL": "", "LANGUAGE": "", "LOCPATH": pt_br_locale,
           "HSM_SLP_DESTINATION": "127.0.0.1:9", "HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"],
           "VELKORCON_FIT_REPORT": report.path}
    run = console(program=program, env=env)
    return run, report


def side_entry(run, label):
    return run.find("push button", label, root=run.frame())


def entry_colour(run, shots, label, step):
    x, y, w, h = extents(side_entry(run, label))
    return pixel(shots.take(step), x + 6, y + 6)


def surface_colour(run, shot, label):
    """The page's surface beside the side menu, above the status bar."""
    x, y, w, h = extents(side_entry(run, label))
    fx, fy, fw, fh = extents(run.frame())
    return pixel(shot, x + w + 12, fy + fh - 60)


def selected_light(rgb):
    return min(rgb) > 150


def check_page(run, report, words, values, shots, what, marker):
    """Texts and fits of what is on the screen now."""
    report.settled(marker)
    shots.take(what)
    assert not_portuguese(run, words, values) == [], what
    assert report.cut() == [], what


def switch_theme(run, texts, dark):
    run.choose_menu("VELKORcon", texts["Appearance"], texts["Dark Mode" if dark else "Light Mode"])


def check_theme_follows(run, texts, shots, label, what):
    """Dark then light with the page showing: its entry keeps the selected
    look of the theme in force, and its surface follows."""
    switch_theme(run, texts, dark=True)
    colour = wait_for(f"{what}: the entry in the dark selected look",
                      lambda: (lambda c: c if c == DARK else None)(entry_colour(run, shots, label, what + "-dark")))
    shot = shots.take(what + "-dark-surface")
    assert colour == DARK and surface_colour(run, shot, label) == DARK, what
    switch_theme(run, texts, dark=False)
    colour = wait_for(f"{what}: the entry in the light selected look",
                      lambda: (lambda c: c if selected_light(c) else None)(entry_colour(run, shots, label,
                                                                                       what + "-light")))
    shot = shots.take(what + "-light-surface")
    assert surface_colour(run, shot, label) != DARK, what


CERTIFICATE_COLUMNS = ["Issued to", "HSM", "Windows", "Expiration date", "HSM private key", "Key provider",
                       "Container", "Fingerprint", "Object in HSM"]


def check_headers_show(run, texts, shots, what):
    """At the size the window opened at, every header of the certificate
    list lies whole inside the list's visible part: none scrolled away."""
    shots.take(what)
    table = run.find("table", None)
    tx, ty, tw, th = extents(table)
    fx, fy, fw, fh = extents(run.frame())
    for title in CERTIFICATE_COLUMNS:
        x, y, w, h = extents(run.find("table column header", texts[title], root=table))
        assert tx <= x and x + w <= tx + tw and x + w <= fx + fw, (what, texts[title], (x, w), (tx, tw))


def test_the_page_table_is_walked_whole():
    """Each mode of the page table has its way in: a page of a new mode
    fails here until the walk knows how to reach it."""
    rows = page_table()
    assert len(rows) >= 10
    assert {mode for mode, _, _ in rows} <= set(MODE_BUTTONS), rows


def test_every_page_reads_in_portuguese_fits_and_follows_the_theme(portuguese, catalogue, device, shots):  # noqa: F811
    run, report = portuguese
    texts = catalogue[0]
    words = catalogue_words(texts)
    values = [device.addr, *DEVICE.values(), USER, "VELKORcon", "VELKOR", *LIBRARY_IDENTITY]
    run.find("push button", texts["Local environment"])
    check_page(run, report, words, values, shots, "main-screen", texts["Local environment"])

    rows = page_table()
    for number, mode in enumerate(MODE_BUTTONS):
        if number > 0:
            run.click(side_entry(run, texts["Main Screen"]))
        run.click(run.find("push button", texts[MODE_BUTTONS[mode]]))
        if mode == "kModeDevice":
            # The stored HSM is offered first: its address, serial and alias.
            title = texts["Connect HSM"]
            dialog = run.window(title)
            report.settled(title)
            shots.take("connect-hsm")
            assert not_portuguese(run, words, values, root=dialog) == []
            assert report.cut() == []
            assert run.find_all("label", re.compile(".*" + re.escape(texts["  Alias %s"].strip().split("%")[0]) +
                                                    ".*"), root=dialog)
            run.answer_dialog(title, texts["OK"])
        for _, index, label in sorted(r for r in rows if r[0] == mode):
            entry = texts[label]
            run.click(side_entry(run, entry))
            wait_for(f"the entry {entry!r} selected",
                     lambda: selected_light(entry_colour(run, shots, entry, f"{mode}-{index}-selected")))
            what = f"{mode}-{index}"
            check_page(run, report, words, values, shots, what, entry)
            check_theme_follows(run, texts, shots, entry, what)
        if mode == "kModeDevice":
            # The remote management page's button holds its whole text.
            run.click(side_entry(run, texts[DEVICE_ENTRY]))
            button = texts["Start remote authentication"]
            run.find("push button", button)
            check_page(run, report, words, values, shots, "remote-authentication", button)
        if mode == "kModeCertificates":
            counter = re.escape(texts["%d-%d of %d"]).replace("%d", r"\d+")
            run.find("label", re.compile(counter + r"\*?"))
            check_page(run, report, words, values, shots, "certificates-counter", texts["Issued to"])
            check_headers_show(run, texts, shots, "certificates-headers-light")
            switch_theme(run, texts, dark=True)
            header = run.find("table column header", texts["Issued to"])
            x, y, w, h = extents(header)
            wait_for("the column header in the dark surface",
                     lambda: max(pixel(shots.take("certificates-dark-header"), x + w - 6, y + h // 2)) < 80)
            # The list below it too, not only the header.
            assert pixel(shots.take("certificates-dark-list"), x + 10, y + h + 40) == DARK
            check_headers_show(run, texts, shots, "certificates-headers-dark")
            switch_theme(run, texts, dark=False)


def other_windows(run, title):
    """(X window, title) of the program's shown windows but the one titled `title`."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name", "."],
                         capture_output=True, text=True).stdout.split()
    found = []
    for wid in out:
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
        if name and name != title:
            found.append((wid, name))
    return found


def test_the_host_table_pages_read_in_portuguese_and_fit(console, build_dir, catalogue, pt_br_locale,  # noqa: F811
                                                         tmp_path, shots):
    """The pages and dialogs the main window reaches only through a device or
    a cloud account, walked through the test host in one start: each
    dialog is closed with Escape, then "Next" opens the next entry."""
    texts = catalogue[0]
    words = catalogue_words(texts)
    names = host_table()
    assert len(names) >= 10
    report = FitReport(str(tmp_path / "fit-report.tsv"))
    env = {"LANG": "pt_BR.UTF-8", "LC_ALL": "", "LANGUAGE": "", "LOCPATH": pt_br_locale,
           "HSM_SLP_DESTINATION": "127.0.0.1:9", "VELKORCON_FIT_REPORT": report.path}
    program = os.path.join(build_dir, "tests", "gui", "page_host", "velkorcon_page_host")
    (tmp_path / "catalog" / "pt_BR").mkdir(parents=True)
    shutil.copy(catalogue[1], tmp_path / "catalog" / "pt_BR" / "VelkorCon.mo")
    run = console(args=[",".join(names), "--catalog", str(tmp_path / "catalog")], env=env, program=program)
    # The host's own controls ("Open", "Next", "Result: ...") are the test's;
    # a message box is named by the toolkit after its kind, in its own words.
    values = ["Page host", "Open", "Next", "Result", "none", "Pergunta", "Aviso", "Informação"]
    for name in names:
        title = f"Page host - {name}"
        run.x_window(title)
        report.settled(title)
        shots.take(name)
        assert not_portuguese(run, words, values) == [], name
        assert report.cut() == [], name
        # The entry's dialogs, and the boxes they open, each read and closed.
        for step in itertools.count():
            others = other_windows(run, title)
            if not others:
                break
            assert step < 10, f"{name}: the windows {others} do not close"
            wid, caption = others[0]
            shots.take(f"{name}-window-{step}")
            assert not_portuguese(run, words, values) == [], (name, caption)
            assert report.cut() == [], (name, caption)
            subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "Escape"], capture_output=True,
                           timeout=15)
            wait_for(f"{name}: {caption!r} to close", lambda: wid not in [w for w, _ in other_windows(run, title)])
            report.settled(title)
        if name != names[-1]:
            run.click(run.find("push button", "Next"))
