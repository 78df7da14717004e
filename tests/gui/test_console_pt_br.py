# SPDX-License-Identifier: Apache-2.0
"""The console as a Brazilian administrator starts it: LANG=pt_BR.UTF-8 on a
system that has that locale, and the shipped pt_BR catalogue beside the
program. No English text may show where the catalogue has a translation."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from gui_driver import boxes, read_setting, wait_for, write_settings
from test_console_local import ALSO_SHOWN, PAGE_SIGNS

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "scripts"))
import console_texts  # noqa: E402

# The roles whose names are the program's own words (entries hold what
# the person typed; the frame's title names the user and the machine).
ROLES_WITH_WORDS = ("label", "push button", "check box", "radio button", "menu item", "page tab", "toggle button",
                    "dialog", "alert", "table column header")


@pytest.fixture(scope="module")
def pt_br_locale(tmp_path_factory):
    """pt_BR.UTF-8 compiled from the system's locale sources (Debian's
    `locales`) into a folder of the test's own: LOCPATH points at it."""
    folder = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "pt_BR", "-f", "UTF-8", str(folder / "pt_BR.UTF-8")],
                   capture_output=True)
    assert (folder / "pt_BR.UTF-8" / "LC_MESSAGES").exists(), "localedef (scripts/install-deps: locales) made no pt_BR"
    return str(folder)


@pytest.fixture(scope="module")
def catalogue(build_dir):
    """English text -> pt_BR text of the built catalogue."""
    import gettext
    mo = os.path.join(build_dir, "apps", "velkorcon", "app", "locale", "pt_BR", "LC_MESSAGES", "VelkorCon.mo")
    with open(mo, "rb") as f:
        return dict(gettext.GNUTranslations(f)._catalog), mo


@pytest.fixture
def start_in_portuguese(console, velkorcon_program, catalogue, pt_br_locale, tmp_path):
    """Starts the console with the shipped catalogue beside it, as installed on a Brazilian desktop."""
    folder = tmp_path / "program"
    (folder / "pt_BR").mkdir(parents=True)
    program = str(folder / "velkorcon")
    shutil.copy(velkorcon_program, program)
    shutil.copy(catalogue[1], folder / "pt_BR" / "VelkorCon.mo")
    env = {"LANG": "pt_BR.UTF-8", "LC_ALL": "", "LANGUAGE": "", "LOCPATH": pt_br_locale,
           "HSM_SLP_DESTINATION": "127.0.0.1:9"}
    return lambda: console(program=program, env=env)


@pytest.fixture
def portuguese_console(start_in_portuguese):
    return start_in_portuguese()


def not_portuguese(run, texts):
    """Texts showing in the program's windows that are not one of the
    catalogue's translations: English left in place, or a text the sources
    never marked for the catalogue."""
    translated = {t.strip() for m, t in texts.items() if m}
    shown = []
    for node in run.find_all():
        try:
            if node.getRoleName() not in ROLES_WITH_WORDS:
                continue
            for text in {node.name or "", node.description or ""}:
                if re.search(r"[A-Za-z]", text) and text.strip() not in translated:
                    shown.append((node.getRoleName(), text))
        except Exception:
            continue
    return sorted(set(shown))


def page_shown(run, texts, page):
    """Waits for the local environment's `page`: its own control shows and
    every other page's is gone."""
    role, name = PAGE_SIGNS[page]
    others = [(r, texts[n]) for other, (r, n) in PAGE_SIGNS.items()
              if other != page and n not in ALSO_SHOWN.get(page, set())]
    wait_for(f"the {page} page", lambda: run.find_all(role, texts[name])
             and not any(run.find_all(*sign) for sign in others))


def test_the_local_environment_page_reads_in_portuguese(portuguese_console, catalogue, shots):
    run = portuguese_console
    texts = catalogue[0]
    # The system has the language: no warning, the main screen in Portuguese.
    run.find("label", texts["Please choose which service or configuration\nyou need to perform on VELKOR HSM.\n\n"])
    assert not run.find_all("label", "This language is not supported by the system.")
    shots.take("main-screen")
    assert not_portuguese(run, texts) == []

    run.click(run.find("push button", texts["Local environment"]))
    page_shown(run, texts, "HSM")
    shots.take("local-environment")
    for english in ("Main Screen", "IP/Address:", "User:", "Search HSM ...", "Load Balance", "Apply"):
        assert run.find_all(name=texts[english]), f"{english!r} is not shown as {texts[english]!r}"
        assert texts[english] != english
    assert not_portuguese(run, texts) == []

    # Every page of the local environment, each in turn: read once its own
    # control shows and every other page's is gone.
    for page in ("Session", "Log", "MS CAPI", "PKCS#11", "Engine"):
        run.click(run.find("push button", texts[page]))
        page_shown(run, texts, page)
        shots.take("page-" + page.replace("#", ""))
        assert not_portuguese(run, texts) == [], page


def test_every_marked_text_of_the_built_catalogue_is_portuguese(catalogue, tmp_path):
    """The catalogue the build installs holds every text the sources mark."""
    pot = tmp_path / "velkorcon.pot"
    console_texts.extract_template(pot)
    wanted = [m for m, _, _ in console_texts.po_entries(pot)]
    missing = [m for m in wanted if not catalogue[0].get(m)]
    assert not missing, missing


def test_a_failed_write_is_our_own_box_in_portuguese(portuguese_console, console, catalogue, shots):
    """A write that fails is said in a box of the console's own: a
    Portuguese caption and the whole line (path and cause) on screen, no
    log box with an English caption and a "Details" button."""
    run = portuguese_console
    texts = catalogue[0]
    # The environment file can be neither read nor written: its folder's
    # name is taken by a file.
    env_d = os.path.join(console.config, "environment.d")
    shutil.rmtree(env_d, ignore_errors=True)
    with open(env_d, "w") as f:
        f.write("not a folder\n")
    # Opening the local environment reads the environment file (to record
    # the load-balance list's path there): it says it could not, and writes
    # nothing.
    run.click(run.find("push button", texts["Local environment"]))
    caption = texts["File not read"]
    assert caption != "File not read"
    box = run.window(caption)
    path = os.path.join(env_d, "60-velkor.conf")
    line = texts["The file %s could not be read: %s."].split("%s")
    label = run.find("label", re.compile("^" + re.escape(line[0] + path + line[1]) + ".+" + re.escape(line[2]) + "$"),
                     root=box)
    shots.take("write-failure-box")
    # The whole line is on screen: the label is as wide as its text needs
    # (the message box wraps; nothing hides behind a button).
    assert not run.find_all("push button", re.compile("Details|Detalhes"), root=box)
    assert [t for t in not_portuguese(run, texts) if path not in t[1]] == []
    assert label.name.startswith(line[0])
    # The cause is the file in the folder's place, not an errno left over.
    assert label.name.endswith("Não é um diretório."), label.name
    run.answer_dialog(caption, "OK")


def test_a_settings_line_without_an_equals_sign_is_said_once_in_portuguese(start_in_portuguese, console, catalogue,
                                                                            shots):
    """A line a person's editor left without "=" in the settings file: the
    toolkit's line about it, at the start, in Portuguese and once; a setting
    written afterwards does not say it again."""
    texts = catalogue[0]
    write_settings(console.config, "[general]\ntheme_option=light\nno equals sign here\n")
    path = os.path.join(console.config, "velkor", "velkorcon.ini")
    said = texts["file '%s', line %zu: '=' expected."].replace("%s", path, 1).replace("%zu", "3")
    assert said != f"file '{path}', line 3: '=' expected."
    run = start_in_portuguese()
    run.find("label", said)
    shots.take("toolkit-line")
    titles = boxes(run)
    assert len(titles) == 1 and titles[0] == texts["%s Error"].replace("%s", titles[0].split()[-1]), titles
    assert [t for t in not_portuguese(run, texts) if path not in t[1] and t[1] not in titles] == []
    run.answer_dialog(titles[0], "OK")
    wait_for("the box to close", lambda: boxes(run) == [])
    run.find("label", texts["Please choose which service or configuration\nyou need to perform on VELKOR HSM.\n\n"])
    # A setting written: the file is read again under its lock, silently.
    run.choose_menu("VELKORcon", texts["Appearance"], texts["Dark Mode"])
    wait_for("the theme to be kept", lambda: read_setting(console.config, "general", "theme_option") == "dark")
    shots.take("after-a-write")
    assert boxes(run) == []
