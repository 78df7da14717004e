# SPDX-License-Identifier: Apache-2.0
"""scripts/check-typed-text on the tree, and on small trees of its own."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
ALLOW = os.path.join(ROOT, "scripts", "typed-text-allow.txt")


def run(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-typed-text"), tree],
                          capture_output=True, text=True)


def make_tree(tmp_path, files, allow=""):
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(ROOT, "scripts", "check-typed-text"), tmp_path / "scripts" / "check-typed-text")
    (tmp_path / "scripts" / "typed-text-allow.txt").write_text(allow)
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(tmp_path)


def named(result):
    """(file:line, kind) of each place the check printed."""
    out = []
    for line in result.stdout.splitlines():
        where, kind, _ = line.split(": ", 2)
        out.append((where, kind))
    return sorted(out)


def test_every_field_of_the_tree_keeps_what_was_typed_or_is_allowed_with_a_reason():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def allow_entries():
    entries = []
    with open(ALLOW, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                entries.append(line)
    return entries


@pytest.mark.parametrize("entry", allow_entries(), ids=lambda e: e.split(" | ")[0] + ":" + e.split(" | ")[1][:40])
def test_each_kept_place_of_the_tree_taken_off_the_list_fails(tmp_path, entry):
    # The tree's own folders, with the allow list less one line.
    (tmp_path / "scripts").mkdir()
    shutil.copy2(os.path.join(ROOT, "scripts", "check-typed-text"), tmp_path / "scripts" / "check-typed-text")
    with open(ALLOW, encoding="utf-8") as f:
        (tmp_path / "scripts" / "typed-text-allow.txt").write_text(f.read().replace(entry, ""))
    os.symlink(os.path.join(ROOT, "apps"), tmp_path / "apps")
    result = run(str(tmp_path))
    assert result.returncode == 1
    rel, text = entry.split(" | ")[:2]
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        number = [n for n, line in enumerate(f, 1) if line.strip() == text]
    assert len(number) == 1
    assert [line.split(": ")[0] for line in result.stdout.splitlines()] == [f"{rel}:{number[0]}"], result.stdout


def test_the_next_filter_swallowed_key_length_limit_or_veto_fails_by_its_place(tmp_path):
    tree = make_tree(tmp_path, {
        "apps/velkorcon/views/settings/a.cpp": (
            "wxTextValidator host(wxFILTER_INCLUDE_CHAR_LIST);\n"
            "host.SetCharIncludes(kHostCharacters);\n"
            "address->SetValidator(host);\n"
            "address->SetMaxLength(63);\n"
            "user->Bind(wxEVT_CHAR, &Page::OnUserChar, this);\n"),
        "apps/velkorcon/views/dialogs/b.cpp": (
            "class DigitsOnly final : public wxValidator {\n"
            "};\n"
            "wxBEGIN_EVENT_TABLE(Box, wxDialog)\n"
            "  EVT_CHAR_HOOK(Box::OnKey)\n"
            "wxEND_EVENT_TABLE()\n"
            "int FilterEvent(wxEvent& event) override {\n"
            "  return event.GetEventType() == wxEVT_CHAR ? Event_Ignore : Event_Skip;\n"
            "}\n"
            "grid->SetCellEditor(row, 0, new wxGridCellTextEditor(16));\n"
            "grid->Bind(wxEVT_GRID_CELL_CHANGING, &Box::OnCellChanging, this);\n"),
        "apps/velkorcon/logic/hsm/c.cpp": (
            "auto* digits = new wxIntegerValidator<unsigned>(&value);\n"
            "dialog.SetTextValidator(wxFILTER_DIGITS);\n"),
        "apps/velkorcon/views/widgets/d.cpp": (
            "g_signal_connect(widget, \"insert-text\", G_CALLBACK(OnInsert), nullptr);\n"
            "gtk_entry_set_max_length(GTK_ENTRY(widget), 16);\n"
            "field->Bind(wxEVT_KEY_DOWN, [](wxKeyEvent&) {});\n"
            "auto* port = new wxSpinCtrl(this, wxID_ANY);\n"
            "field->Bind(wxEVT_TEXT_PASTE, &Page::OnPaste, this);\n"),
        "apps/velkorcon/app/app.cpp": (
            "int App::FilterEvent(wxEvent& event) {\n"
            "  if (event.GetEventType() == wxEVT_TEXT) return Event_Skip;\n"
            "  return IsTyping(event) ? true : -1;\n"
            "}\n"),
    })
    result = run(tree)
    assert result.returncode == 1
    assert named(result) == sorted([
        ("apps/velkorcon/logic/hsm/c.cpp:1", "filter"), ("apps/velkorcon/logic/hsm/c.cpp:2", "filter"),
        ("apps/velkorcon/views/dialogs/b.cpp:1", "filter"), ("apps/velkorcon/views/dialogs/b.cpp:10", "veto"),
        ("apps/velkorcon/views/dialogs/b.cpp:4", "keys"), ("apps/velkorcon/views/dialogs/b.cpp:7", "keys"),
        ("apps/velkorcon/views/dialogs/b.cpp:9", "length"),
        ("apps/velkorcon/views/settings/a.cpp:1", "filter"), ("apps/velkorcon/views/settings/a.cpp:2", "filter"),
        ("apps/velkorcon/views/settings/a.cpp:3", "filter"), ("apps/velkorcon/views/settings/a.cpp:4", "length"),
        ("apps/velkorcon/views/settings/a.cpp:5", "keys"),
        ("apps/velkorcon/views/widgets/d.cpp:1", "keys"), ("apps/velkorcon/views/widgets/d.cpp:2", "length"),
        ("apps/velkorcon/views/widgets/d.cpp:3", "keys"), ("apps/velkorcon/views/widgets/d.cpp:4", "filter"),
        ("apps/velkorcon/views/widgets/d.cpp:5", "keys"),
        ("apps/velkorcon/app/app.cpp:3", "keys"),
    ]), result.stdout
    assert "refuse it on Apply with words naming the field and the character" in result.stdout


def test_the_next_cut_of_a_fields_text_fails_by_its_place(tmp_path):
    tree = make_tree(tmp_path, {
        "apps/velkorcon/views/settings/page.cpp": (
            "void Page::OnApply(wxCommandEvent&) {\n"
            "  input.address = Utf8(address->GetValue().Trim());\n"
            "  wxString host = address->GetValue();\n"
            "  host.Truncate(63);\n"
            "  std::string name(user->GetValue().utf8_str());\n"
            "  if (name.size() > 16) name.resize(16);\n"
            "  input.user = Utf8(user->GetValue());\n"
            "  input.user.erase(input.user.find('@'));\n"
            "  const wxString tax = taxField->GetValue()\n"
            "      .Left(14);\n"
            "  wxString typed;\n"
            "  typed = entry.GetValue();\n"
            "  typed.Replace(\"-\", \"\");\n"
            "  address->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {\n"
            "    wxString now = address->GetValue();\n"
            "    now.Remove(63);\n"
            "    address->ChangeValue(now);\n"
            "    event.Skip();\n"
            "  });\n"
            "}\n"
            "void Page::OnCellChanging(wxGridEvent& event) {\n"
            "  std::string cell = Utf8(event.GetString());\n"
            "  cell.erase(std::remove(cell.begin(), cell.end(), ' '), cell.end());\n"
            "}\n"),
        "apps/velkorcon/logic/users/form.cpp": (
            "std::string Read(const wxTextCtrl* field) {\n"
            "  vq::SecureString secret = ReadSecret(field);\n"
            "  secret.resize(32);\n"
            "  return Utf8(field->GetLineText(0)).substr(0, 8);\n"
            "}\n"
            "bool AskPin(char pin[9]) {\n"
            "  std::optional<vq::SecureString> typed = Ui().AskSecret(Tr(\"PIN\"), Tr(\"Smart Card PIN\"));\n"
            "  if (typed->size() > 8) typed->resize(8);\n"
            "  auto name = Ui().AskText(Tr(\"Key name\"), Tr(\"Key\"), \"\");\n"
            "  snprintf(pin, 9, \"%s\", name->c_str());\n"
            "  return true;\n"
            "}\n"),
        "apps/vkshell/screens/e.cpp": (
            "int Ask() {\n"
            "  char name[64] = {};\n"
            "  if (GetStringAnswer(\"Name: \", name, sizeof(name)) != 0) return 1;\n"
            "  name[16] = '\\0';\n"
            "  char host[256] = {};\n"
            "  GetStringAnswerLimited(\"Host: \", host, 255, 1, true);\n"
            "  strncpy(rec.szAddr, host, sizeof(rec.szAddr) - 1);\n"
            "  std::string line;\n"
            "  ReadConsoleLine(line, 4095);\n"
            "  snprintf(out, 8, \"%s!\", line.c_str());\n"
            "  char key[kKeyIdBufLen] = {};\n"
            "  if (GetKeyId(session, key, true) != 0) return 1;\n"
            "  strncat(rec.szMK, key, 8);\n"
            "  if (strchr(key, '}') != nullptr || strstr(key, \"// }\") != nullptr) return 1;\n"
            "  key[8] = '\\0';\n"
            "  return 0;\n"
            "}\n"),
    })
    result = run(tree)
    assert result.returncode == 1
    assert named(result) == sorted([
        ("apps/velkorcon/logic/users/form.cpp:3", "cut"), ("apps/velkorcon/logic/users/form.cpp:4", "cut"),
        ("apps/velkorcon/logic/users/form.cpp:8", "cut"), ("apps/velkorcon/logic/users/form.cpp:10", "cut"),
        ("apps/velkorcon/views/settings/page.cpp:10", "cut"), ("apps/velkorcon/views/settings/page.cpp:13", "cut"),
        ("apps/velkorcon/views/settings/page.cpp:16", "cut"), ("apps/velkorcon/views/settings/page.cpp:23", "cut"),
        ("apps/velkorcon/views/settings/page.cpp:2", "cut"), ("apps/velkorcon/views/settings/page.cpp:4", "cut"),
        ("apps/velkorcon/views/settings/page.cpp:6", "cut"), ("apps/velkorcon/views/settings/page.cpp:8", "cut"),
        ("apps/vkshell/screens/e.cpp:10", "cut"), ("apps/vkshell/screens/e.cpp:4", "cut"),
        ("apps/vkshell/screens/e.cpp:7", "cut"), ("apps/vkshell/screens/e.cpp:13", "cut"),
        ("apps/vkshell/screens/e.cpp:15", "cut"),
    ]), result.stdout


def test_whole_texts_look_alikes_and_places_outside_the_consoles_pass(tmp_path):
    tree = make_tree(tmp_path, {
        "apps/velkorcon/views/settings/ok.cpp": (
            "void Page::OnApply(wxCommandEvent& event) {\n"
            "  event.Skip();\n"
            "  wxString name = label;\n"
            "  name.Replace(\":\", \"\");\n"
            "  SetAccessible(field, AccessibleRole::kEntry, name.Trim());\n"
            "  input.address = Utf8(address->GetValue());\n"
            "  const bool on = box->GetValue();\n"
            "  const std::string refusal = FieldCharacterRefusal(Tr(\"User\"), Utf8(user->GetValue()), kind);\n"
            "  // address->SetMaxLength(63); a comment\n"
            "  Tell(\"no wxEVT_CHAR or SetMaxLength( here\");\n"
            "  auto* field = new wxTextCtrl(this, wxID_ANY, wxEmptyString, pos, size, 0, wxDefaultValidator);\n"
            "  Bind(wxEVT_TEXT, &Page::OnText, this);\n"
            "  return;\n"
            "}\n"
            "std::string Other(const std::string& typed) { return typed.substr(0, typed.find('@')); }\n"
            "void Later() {\n"
            "  std::string host;\n"
            "  host.resize(8);\n"
            "  {\n"
            "    host = Utf8(address->GetValue());\n"
            "  }\n"
            "  host.resize(4);\n"
            "}\n"),
        "apps/velkorcon/views/widgets/reader.cpp": (
            "vq::SecureString ReadSecret(const wxTextCtrl* field) {\n"
            "  return Utf8Secret(field->GetValue());\n"
            "}\n"
            "std::optional<std::string> AskText(const std::string& prompt, const std::string& title,\n"
            "                                   const std::string& initial) override {\n"
            "  return std::string(dialog.GetValue().utf8_str());\n"
            "}\n"
            "int GetKeyId(char* name, const char* prompt) {\n"
            "  snprintf(name, kKeyIdBufLen, \"%s\", \"\");\n"
            "  return 0;\n"
            "}\n"),
        "apps/vkshell/screens/ok.cpp": (
            "int Ask() {\n"
            "  char dn[256] = {};\n"
            "  const int answered = GetStringAnswer(\"DN: \", dn, sizeof(dn));\n"
            "  if (answered != 0) snprintf(dn, sizeof(dn), \"%s\", Default().c_str());\n"
            "  char domain[33] = {};\n"
            "  if (GetStringAnswerLimited(\"Domain:\", domain, 32, 0, false) == 1) domain[0] = '\\0';\n"
            "  const std::string question = std::string(\"Remove '\") + dn + \"'?\";\n"
            "  return 0;\n"
            "}\n"),
        "apps/velkorcon/views/settings/page_test.cpp": "field->SetMaxLength(3);\n",
        "apps/velkorcon/views/testing/driver.cpp": "Bind(wxEVT_CHAR, &Driver::OnChar, this);\n",
        "apps/velkornh/host.cpp": "field->SetMaxLength(3);\n",
        "libclient/transport/x.cpp": "wxTextValidator v(wxFILTER_DIGITS);\n",
        "apps/velkorcon/views/dialogs/filter.cpp": (
            "int FilterEvent(wxEvent& event) override {\n"
            "  const int decided = Decide(event);\n"
            "  if (decided == Event_Skip) NoteDispatched(event, held[0]);\n"
            "  return decided;\n"
            "}\n"
            "bool Other() { return true; }\n"),
    })
    result = run(tree)
    assert result.returncode == 0, result.stdout


def test_an_allow_line_needs_a_reason_names_one_place_and_one_whose_place_is_gone_fails(tmp_path):
    place = "address->SetMaxLength(63);"
    tree = make_tree(tmp_path, {"apps/vkshell/a.cpp": f"  {place}\n"},
                     f"apps/vkshell/a.cpp | {place} | the reason\n")
    assert run(tree).returncode == 0
    tree = make_tree(tmp_path / "gone", {"apps/vkshell/a.cpp": "int a;\n"},
                     f"apps/vkshell/a.cpp | {place} | the reason\n")
    result = run(tree)
    assert result.returncode == 1
    assert f"apps/vkshell/a.cpp | {place} is no such place any more" in result.stdout
    tree = make_tree(tmp_path / "twice", {"apps/vkshell/a.cpp": f"{place}\n{place}\n"},
                     f"apps/vkshell/a.cpp | {place} | the reason\n")
    result = run(tree)
    assert result.returncode == 1
    assert "names 2 places (lines 1, 2)" in result.stdout
    tree = make_tree(tmp_path / "bare", {"apps/vkshell/a.cpp": f"{place}\n"}, f"apps/vkshell/a.cpp | {place} |\n")
    result = run(tree)
    assert result.returncode != 0
    assert "each line is 'file | text of the place | reason'" in result.stderr


# Every reader, cut, filter, key and limit the check's own words name, each
# planted alone: (code, line of the place, kind). Written out here, not read
# from the check, so a name dropped from its lists fails.
def _cut_by(method):
    return ("void Page::OnApply(wxCommandEvent&) {\n  wxString t = field->GetValue();\n"
            f"  t.{method}(1);\n}}\n", 3, "cut")


KINDS = [_cut_by(m) for m in ("Trim", "Strip", "Truncate", "Left", "Right", "Mid", "SubString", "Remove",
                              "RemoveLast", "Replace", "replace", "substr", "resize", "erase", "pop_back",
                              "BeforeFirst", "BeforeLast", "AfterFirst", "AfterLast")] + [
    ("void F() {\n  wxString notes = box->GetRange(0, 64);\n  notes.Truncate(16);\n}\n", 3, "cut"),
    ("void F() {\n  std::string line = Utf8(box->GetLineText(0));\n  line.resize(16);\n}\n", 3, "cut"),
    ("void F() {\n  const std::string pin = ReadNewSecret(ask).text.substr(0, 8);\n}\n", 2, "cut"),
    ("void F() {\n  auto pin = ReadSecret(field);\n  pin.resize(8);\n}\n", 3, "cut"),
    ("void F() {\n  auto pin = Ui().AskSecret(Tr(\"PIN\"), Tr(\"PIN\"));\n  pin->resize(8);\n}\n", 3, "cut"),
    ("void F(wxGridEvent& e) {\n  std::string cell = Utf8(e.GetString());\n  cell.erase(16);\n}\n", 3, "cut"),
    ("int F() {\n  char kname[64] = {};\n  if (GetKey(session, \"Key: \", kname, &alg, true) != 0) return 1;\n"
     "  kname[8] = '\\0';\n  return 0;\n}\n", 4, "cut"),
    ("int F() {\n  char kid[64] = {};\n  if (GetKeyId(kid, \"Key: \") != 0) return 1;\n"
     "  strncpy(rec.szName, kid, 8);\n  return 0;\n}\n", 4, "cut"),
    ("int F() {\n  char kid[64] = {};\n  if (GetStringAnswerLimited(\"Id: \", kid, 63, 1, true) != 1) return 1;\n"
     "  strncat(rec.szName, kid, 8);\n  return 0;\n}\n", 4, "cut"),
    ("int F() {\n  std::string line;\n  ReadConsoleLine(line, 4095);\n  line.resize(8);\n  return 0;\n}\n", 4, "cut"),
    ("void F() {\n  auto* v = new wxFloatingPointValidator<double>(2, &value);\n}\n", 2, "filter"),
    ("void F() {\n  field->SetValidator(wxMakeIntegerValidator(&value));\n}\n", 2, "filter"),
    ("void F() {\n  host.SetCharExcludes(\"@\");\n}\n", 2, "filter"),
    ("void F() {\n  host.AddCharExcludes(\"@\");\n}\n", 2, "filter"),
    ("void F() {\n  wxTextValidator v(wxFILTER_ALPHANUMERIC);\n}\n", 2, "filter"),
    ("void F() {\n  auto* port = new wxSpinCtrlDouble(this, wxID_ANY);\n}\n", 2, "filter"),
    ("void F() {\n  auto* port = new wxSpinCtrl(this, wxID_ANY);\n}\n", 2, "filter"),
    ("void F() {\n  field->Bind(wxEVT_CHAR_HOOK, &Page::OnKey, this);\n}\n", 2, "keys"),
    ("wxBEGIN_EVENT_TABLE(Page, wxPanel)\n  EVT_KEY_DOWN(Page::OnKey)\nwxEND_EVENT_TABLE()\n", 2, "keys"),
    ("wxBEGIN_EVENT_TABLE(Page, wxPanel)\n  EVT_CHAR(Page::OnKey)\nwxEND_EVENT_TABLE()\n", 2, "keys"),
    ("wxBEGIN_EVENT_TABLE(Page, wxPanel)\n  EVT_TEXT_PASTE(wxID_ANY, Page::OnPaste)\nwxEND_EVENT_TABLE()\n", 2,
     "keys"),
    ("void F() {\n  g_signal_connect(entry, \"key-press-event\", G_CALLBACK(OnKey), nullptr);\n}\n", 2, "keys"),
    ("void F() {\n  g_signal_connect_after(entry, \"insert_text\", G_CALLBACK(OnInsert), nullptr);\n}\n", 2,
     "keys"),
    ("void F() {\n  gtk_entry_buffer_set_max_length(buffer, 16);\n}\n", 2, "length"),
    ("void F() {\n  field->Bind(wxEVT_TEXT_MAXLEN, &Page::OnFull, this);\n}\n", 2, "length"),
    ("void F() {\n  grid->SetCellEditor(r, 0, new wxGridCellTextEditor(kMaxName));\n}\n", 2, "length"),
    ("void F() {\n  editor->SetParameters(\"16\");\n}\n", 2, "length"),
    ("wxBEGIN_EVENT_TABLE(Page, wxPanel)\n  EVT_GRID_CELL_CHANGING(Page::OnCell)\nwxEND_EVENT_TABLE()\n", 2,
     "veto"),
]


@pytest.mark.parametrize("code,line,kind", KINDS, ids=[f"{i}-{k[2]}" for i, k in enumerate(KINDS)])
def test_each_kind_the_check_names_fails_at_its_line(tmp_path, code, line, kind):
    for folder in ("apps/velkorcon/views/pages", "apps/vkshell/screens"):
        tree = make_tree(tmp_path / folder.replace("/", "_"), {f"{folder}/p.cpp": code})
        result = run(tree)
        assert named(result) == [(f"{folder}/p.cpp:{line}", kind)], result.stdout
