# SPDX-License-Identifier: Apache-2.0
"""The graphical console's texts: every text its sources mark for the
catalogue has a pt_BR translation that keeps its placeholders, and no text
reaches a message dialog without passing through the catalogue."""
import os
import re
import subprocess
import textwrap

import pytest

import console_texts as ct


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = tmp_path_factory.mktemp("pot") / "velkorcon.pot"
    ct.extract_template(path)
    return [m for m, _, _ in ct.po_entries(path)]


def test_the_extraction_finds_the_consoles_texts(template):
    # Texts of the views (_()), the logic (Tr) and the tables (wxTRANSLATE).
    for text in ("Main Screen", "IP/Address:", "Wrong Password", "Looking for AR servers", "Link to documentation"):
        assert text in template
    assert len(template) > 500


def test_every_marked_text_has_a_pt_BR_translation(template):
    entries = {m: (s, flags) for m, s, flags in ct.po_entries(ct.CATALOGUE)}
    missing = [m for m in template if m not in entries]
    untranslated = [m for m in template if m in entries and not entries[m][0]]
    fuzzy = [m for m, (_, flags) in entries.items() if "fuzzy" in flags]
    assert not missing, f"{len(missing)} of {len(template)} texts have no entry: {missing[:20]}"
    assert not untranslated, untranslated
    assert not fuzzy, fuzzy


# Texts that read the same in Portuguese: names (of products, standards,
# interfaces, the HSM's own fields) and bare placeholders.
SAME_IN_PORTUGUESE = {
    "\n\nAC: ", "NS %s", "HSM %s", "Soluti", "v.%s", "OK", "HSM", "Windows", "Certificado", "CPF/CNPJ:", "CPF/CNPJ", "E-mail:",
    "URL:", "Firmware: ", "DHCP", "LAN 1", "LAN 2", "Gateway", "DNS", "Wi-Fi", " (BETA)", "Log", "MS CAPI",
    "PKCS#11", "Engine"}


def test_a_translation_that_repeats_the_english_is_a_name():
    """A pt_BR text equal to its English one is English left in place (the
    GUI's Portuguese check cannot see it), unless it is a name above."""
    same = [m for m, s, _ in ct.po_entries(ct.CATALOGUE) if s == m and m not in SAME_IN_PORTUGUESE]
    assert not same, same


def test_the_catalogue_compiles_with_its_formats_checked(tmp_path):
    result = subprocess.run(["msgfmt", "--check", "--statistics", "-o", str(tmp_path / "pt_BR.mo"), ct.CATALOGUE],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "fuzzy" not in result.stderr and "untranslated" not in result.stderr, result.stderr


def test_translations_keep_placeholders_line_breaks_and_markup():
    """What msgfmt checks only on entries flagged c-format, for every entry:
    the same printf directives and {n} places in the same order, the same
    line breaks and tabs, and the same HTML tags."""
    def shape(text):
        return (re.findall(r"%[-+ #0-9.]*[a-zA-Z%]|\{\d+\}", text), text.count("\n"), text.count("\t"),
                re.findall(r"</?\w+", text))
    wrong = [(m, s) for m, s, _ in ct.po_entries(ct.CATALOGUE) if shape(m) != shape(s)]
    assert not wrong, wrong


def test_no_dialog_text_of_the_console_bypasses_the_catalogue():
    sources = ct.product_sources()
    assert ct.logic_dialog_problems(sources) == []
    assert ct.view_dialog_problems(sources) == []
    assert ct.unmarked_constants(sources) == []


def test_no_text_a_view_builds_or_a_format_fills_bypasses_the_catalogue():
    sources = ct.product_sources()
    assert ct.view_text_problems(ct.view_sources(sources), sources) == []
    assert ct.format_problems(sources) == []
    assert ct.logic_text_maker_problems(sources) == []


# Each kind of way a text can reach a dialog, with the number of texts the
# scan must report for it.
SCAN_CASES = [
    ("a plain literal", 'void F() { Ui().ShowMessage("Plain text", Tr("Title"), kInfo); }', 1),
    ("both looked up", 'void F() { Ui().ShowMessage(Tr("Text"), Tr("Title"), kInfo); }', 0),
    ("a literal title", 'void F() { Ui().AskYesNo(Tr("Question?"), "Title"); }', 1),
    ("a piece around a value", 'void F(std::string e) { Ui().AskYesNo(Tr("Hello ") + e + " and more", Tr("T")); }', 1),
    ("the label before a server's words",
     'void F(std::string d) { Ui().ShowMessage(Tr("Oops: ") + "\\n\\nError message: " + d, Tr("T"), kError); }', 0),
    ("letters only in escapes and formats", 'void F(int n) { Ui().ShowMessage(Tr("A") + "\\n%d\\t", Tr("T"), k); }', 0),
    ("a constant shown as it is", 'void F() { Ui().ShowMessage(kText, Tr("T"), kInfo); }', 1),
    ("a variable made of a literal",
     'void F(std::string a) { const std::string q = "The device at " + a; Ui().AskYesNo(q, Tr("T")); }', 1),
    ("a variable made of lookups",
     'void F(std::string a) { const std::string q = Tr("The device at ") + a; Ui().AskYesNo(q, Tr("T")); }', 0),
    ("a function's returned text",
     'std::string Warning() { return "Danger"; }\nvoid F() { Ui().AskYesNo(Warning(), Tr("T")); }', 1),
    ("a key handed to another call",
     'void F(std::string s) { const std::string u = Lookup("velkor_hsmuser" + s); Ui().ShowMessage(Tr("U ") + u, '
     'Tr("T"), k); }', 0),
    ("a helper that shows its text as given",
     'void Show(const std::string& text) { Ui().ShowMessage(text, Tr("E"), kError); }\n'
     'void F() { Show("Raw words"); Show(Tr("Looked up")); }', 1),
    ("a helper that looks its text up, given an unmarked one",
     'bool Refuse(const char* text) { Ui().ShowMessage(Tr(text), Tr("E"), kError); return false; }\n'
     'bool G() { return Refuse("Not marked"); }', 1),
    ("a helper that looks its text up, given a marked one",
     'bool Refuse(const char* text) { Ui().ShowMessage(Tr(text), Tr("E"), kError); return false; }\n'
     'bool G() { return Refuse(wxTRANSLATE("Marked")); }', 0),
    ("a view's words in the interaction",
     'void F() { Ui().ShowMessage(Utf8(_("Select one.")), Utf8(_("ERROR")), kInfo); }', 0),
    ("a view's literal in the interaction", 'void F() { Ui().ShowMessage("Select one.", "ERROR", kInfo); }', 2),
    ("a progress step", 'void F(const char* t) { Ui().UpdateProgress(10, "Step"); Ui().UpdateProgress(20, Tr(t)); }',
     1),
]


@pytest.mark.parametrize("name,code,count", SCAN_CASES, ids=[c[0] for c in SCAN_CASES])
def test_the_scan_reports_each_way_around_the_catalogue(tmp_path, name, code, count):
    source = tmp_path / "case.cpp"
    source.write_text(textwrap.dedent(code) + "\n")
    assert len(ct.logic_dialog_problems([str(source)])) == count, name


VIEW_CASES = [
    ('void F() { wxMessageBox("Bare words", _("T")); }', 1),
    ('void F() { wxMessageBox(_("Words"), _("T"), wxOK, this); }', 0),
    ('void F() { wxMessageDialog ask(this, _("Q?"), "Caption", wxYES_NO); }', 1),
    ('void F(int r) { wxMessageBox(wxString::Format("%s%d", _("Code: "), r), _("E")); }', 0),
    ('void F() { wxTextEntryDialog entry(nullptr, "Enter it", _("Title")); }', 1),
]


@pytest.mark.parametrize("code,count", VIEW_CASES)
def test_the_scan_reports_a_views_bare_dialog_text(tmp_path, code, count):
    source = tmp_path / "view.cpp"
    source.write_text(code + "\n")
    assert len(ct.view_dialog_problems([str(source)])) == count


def test_a_looked_up_constant_must_be_marked(tmp_path):
    source = tmp_path / "constants.cpp"
    source.write_text('constexpr const char* kQuestion = "Question?";\n'
                      'constexpr const char* kTitle = wxTRANSLATE("Title");\n'
                      'void F() { Ui().AskYesNo(Tr(kQuestion), Tr(kTitle)); }\n')
    problems = ct.unmarked_constants([str(source)])
    assert len(problems) == 1 and "kQuestion" in problems[0]


# Each way a view puts a text on a control, a format with words, and a
# logic function that makes a text for a view, with the number of texts
# the scans must report.
BUILT_TEXT_CASES = [
    ("view", 'void F() { auto* t = new wxStaticText(this, wxID_ANY, "Bare label"); }', 1),
    ("view", 'void F() { auto* t = new wxStaticText(this, wxID_ANY, _("Label")); }', 0),
    ("view", 'void F(wxString a) { wxString s = "NS " + a; s += "  Alias " + a; line->SetLabel(s); }', 2),
    ("view", 'void F(wxString a) { line->SetLabel(wxString::Format(_("NS %s"), a)); }', 0),
    ("view", 'void F() { icon->SetToolTip("Telemetry activated."); }', 1),
    ("view", 'void F() { list->AppendTextColumn("Container", wxDATAVIEW_CELL_INERT); }', 1),
    ("view", 'void F(bool on) { bar->SetLabel(kIdDark, on ? _("Dark <") : _("Dark")); }', 0),
    ("view", 'constexpr const char* kTitle = wxTRANSLATE("Title");\nvoid F() { SetTitle(kTitle); }', 1),
    ("view", 'constexpr const char* kTitle = wxTRANSLATE("Title");\nvoid F() { SetTitle(wxGetTranslation(kTitle)); }',
     0),
    ("view", 'void F(int n) { SetStatus(_("Time left: ") + wxString::Format("%d", kSeconds - n), 1); }', 0),
    ("format", 'void F(char* t, int a, int b) { std::snprintf(t, 9, "%d-%d of %d", a, b, a); }', 1),
    ("format", 'void F(char* t, int a) { std::snprintf(t, 9, "%02d/%02d", a, a); }', 0),
    ("format", 'void F(char* t, int c) { std::snprintf(t, 9, "\\\\u%04x", c); }', 0),
    ("format", 'void F(int a) { label = wxString::Format("%d items", a); }', 1),
    ("format", 'void F(int a) { label = wxString::Format(_("%d items"), a); }', 0),
    ("format", 'void F(int a) { label.Printf("Page %d", a); }', 1),
    ("logic", 'void StatusText(std::string* t, bool on) { t->append(on ? "On." : "Off and out."); }', 2),
    ("logic", 'void StatusText(std::string* t, bool on) { t->append(on ? Tr("On.") : Tr("Off.")); }', 0),
    ("logic", 'std::string VersionText(const std::string& v) { return "\\t\\tv " + v; }', 0),
]


@pytest.mark.parametrize("kind,code,count", BUILT_TEXT_CASES, ids=[f"{c[0]}-{i}" for i, c in
                                                                   enumerate(BUILT_TEXT_CASES)])
def test_the_scans_report_each_text_built_around_the_catalogue(tmp_path, kind, code, count):
    folder = tmp_path / ("views" if kind == "view" else "logic")
    folder.mkdir()
    source = folder / "case.cpp"
    source.write_text(code + "\n")
    scan = {"view": lambda p: ct.view_text_problems(p), "format": ct.format_problems,
            "logic": ct.logic_text_maker_problems}[kind]
    assert len(scan([str(source)])) == count, (code, scan([str(source)]))


def test_texts_made_outside_the_console_are_in_its_catalogue(template):
    """Texts the console shows but does not write itself: the wizard's
    buttons, which the toolkit labels through the loaded catalogues, and the
    credential store's causes, which the platform gives in English (read here
    from the platform's own source: every whole cause it can give)."""
    with open(os.path.join(ct.ROOT, "platform", "stores", "credential_store.cpp"), encoding="utf-8") as source:
        platform = source.read()
    causes = re.findall(r'corrupt\("([^"]+)"\)', platform)
    causes += re.findall(r'Fail\(CredStatus::\w+, error, "([^"]+)"\)', platform)
    causes += [re.sub(r'^"entry " \+ .*? \+ " ', '"entry %s ', c)
               for c in re.findall(r'corrupt\(("entry " \+ [^;]*? \+ " [^"]+")\)', platform)]
    causes = [c.strip('"') for c in causes]
    assert "data after its end" in causes and "Credential secret is not valid UTF-8 text." in causes
    assert "entry %s fails its checksum" in causes
    entries = {m: s for m, s, _ in ct.po_entries(ct.CATALOGUE)}
    wanted = ["< &Back", "&Next >", "&Finish"] + causes
    missing = [t for t in wanted if t not in template or not entries.get(t)]
    assert not missing, missing
