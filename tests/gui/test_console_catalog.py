# SPDX-License-Identifier: Apache-2.0
"""The translation catalog beside the program."""
import os
import shutil
import subprocess

from gui_driver import wait_for

PROMPT = "Please choose which service or configuration\nyou need to perform on VELKOR HSM.\n\n"
PROMPT_PT = "Escolha o servico ou a configuracao\nque deseja realizar no HSM VELKOR.\n\n"


def po_text(entries):
    def quote(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    head = 'msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    return head + "".join(f"msgid {quote(k)}\nmsgstr {quote(v)}\n\n" for k, v in entries.items())


def test_a_catalog_beside_the_program_translates_the_main_screen(console, velkorcon_program, tmp_path, shots):
    folder = tmp_path / "program"
    (folder / "pt_BR").mkdir(parents=True)
    program = str(folder / "velkorcon")
    shutil.copy(velkorcon_program, program)
    po = tmp_path / "test.po"
    po.write_text(po_text({PROMPT: PROMPT_PT, "Exit": "Sair"}))
    subprocess.run(["msgfmt", "-o", str(folder / "pt_BR" / "VelkorCon.mo"), str(po)], check=True)

    run = console(program=program)
    # This system has no pt_BR locale: the console says so and goes on.
    warning = wait_for("the locale warning", lambda: [
        n for n in run.find_all("label") if "This language is not supported by the system." in (n.name or "")])
    shots.take("locale-warning")
    run.click(run.find("push button", "OK"))
    wait_for("the warning to close", lambda: not run.find_all("label", "This language is not supported by the system."))
    run.find("label", PROMPT_PT)
    run.find("push button", "Sair")
    shots.take("translated")
    assert warning


def test_without_a_catalog_nothing_is_logged(console, shots):
    run = console()
    run.frame()
    run.find("label", PROMPT)
    shots.take("english")
    assert not [n for n in run.find_all() if n.getRoleName() in ("dialog", "alert")]
    run.kill()
    out = run.proc.stdout.read().decode(errors="replace")
    assert "catalog" not in out and "language" not in out


def test_the_installed_console_has_its_entry_icon_and_catalog(console, build_dir, tmp_path, shots):
    prefix = tmp_path / "prefix"
    for component in ("library", "console"):
        subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix), "--component", component],
                       check=True, capture_output=True)
    program = prefix / "bin" / "velkorcon"
    for path in (program, prefix / "share" / "applications" / "velkorcon.desktop",
                 prefix / "share" / "icons" / "hicolor" / "256x256" / "apps" / "velkorcon.png",
                 prefix / "share" / "locale" / "pt_BR" / "LC_MESSAGES" / "VelkorCon.mo"):
        assert path.exists(), path
    desktop = (prefix / "share" / "applications" / "velkorcon.desktop").read_text()
    assert "Exec=velkorcon\n" in desktop and "Icon=velkorcon\n" in desktop

    run = console(program=str(program))
    run.find("label", "This language is not supported by the system.")
    run.click(run.find("push button", "OK"))
    run.find("label", "Escolha qual serviço ou configuração\nvocê precisa realizar no HSM VELKOR.\n\n")
    run.find("push button", "Gerenciar dispositivo")
    shots.take("installed-translated")


def test_the_catalog_translates_the_cloud_pages_and_dialog(build_dir, tmp_path):
    """Every text of the cloud pages, the cloud account dialog and the
    certificates page's cloud side has its pt_BR entry in the built catalog."""
    import gettext
    import glob
    source = os.path.join(os.path.dirname(__file__), "..", "..", "apps", "velkorcon", "views")
    files = sorted(glob.glob(os.path.join(source, "cloud", "*.cpp")) +
                   glob.glob(os.path.join(source, "certificates", "certificate_panel_cloud.cpp")))
    assert files
    pot = tmp_path / "cloud.pot"
    subprocess.run(["xgettext", "-k_", "-kwxGetTranslation", "--from-code=UTF-8", "-C", "-o", str(pot), *files],
                   check=True)
    mo = os.path.join(build_dir, "apps", "velkorcon", "app", "locale", "pt_BR", "LC_MESSAGES", "VelkorCon.mo")
    with open(mo, "rb") as f:
        catalog = gettext.GNUTranslations(f)._catalog
    wanted = [m for m in gettext_ids(pot) if m]
    assert len(wanted) > 40
    missing = [m for m in wanted if not catalog.get(m)]
    assert not missing, missing


def gettext_ids(pot):
    """The message ids of a template, unescaped."""
    import ast
    ids, current = [], None
    for line in pot.read_text(encoding="utf-8").splitlines():
        if line.startswith("msgid "):
            current = [ast.literal_eval(line[6:])]
        elif line.startswith('"') and current is not None:
            current.append(ast.literal_eval(line))
        else:
            if current is not None:
                ids.append("".join(current))
            current = None
    return ids
