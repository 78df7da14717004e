# SPDX-License-Identifier: Apache-2.0
"""What the graphical console's texts checks read: the sources' marked texts
(through xgettext, as a translator's template is made), the pt_BR catalogue,
and a small C++ reader that finds the texts handed to the message dialogs."""
import os
import re
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONSOLE = os.path.join(ROOT, "apps", "velkorcon")
CATALOGUE = os.path.join(CONSOLE, "po", "pt_BR.po")
# The console's marking keywords: the views' _() and wxGetTranslation, the
# logic's Tr, and wxTRANSLATE for texts kept in tables and constants.
KEYWORDS = ("_", "Tr", "wxGetTranslation", "wxTRANSLATE")


def product_sources():
    """The console's own sources; its tests and their helpers stay out."""
    out = []
    for folder, dirs, files in os.walk(CONSOLE):
        dirs[:] = sorted(d for d in dirs if d != "testing")
        for name in sorted(files):
            if name.endswith((".cpp", ".h")) and not name.endswith("_test.cpp"):
                out.append(os.path.join(folder, name))
    return out


def extract_template(path):
    """Writes the template of every marked text to `path`."""
    args = ["xgettext", "-C", "--from-code=UTF-8", "--no-location", "--omit-header", "-o", str(path)]
    args += [f"-k{k}" for k in KEYWORDS]
    subprocess.run(args + product_sources(), check=True)


def po_entries(path):
    """(msgid, msgstr, flags) of every entry of a PO file but the header."""
    import ast
    entries, flags, field, parts = [], [], None, {}

    def close():
        if "msgid" in parts and parts["msgid"]:
            entries.append((parts["msgid"], parts.get("msgstr", ""), flags[:]))

    for line in open(path, encoding="utf-8").read().splitlines() + [""]:
        if line.startswith("#,"):
            flags.extend(f.strip() for f in line[2:].split(","))
        elif line.startswith("msgid "):
            field, parts["msgid"] = "msgid", ast.literal_eval(line[6:])
        elif line.startswith("msgstr "):
            field, parts["msgstr"] = "msgstr", ast.literal_eval(line[7:])
        elif line.startswith('"') and field:
            parts[field] += ast.literal_eval(line)
        elif not line.strip():
            close()
            flags, field, parts = [], None, {}
    return entries


# ---- a small C++ reader: enough to find calls and their arguments ----

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<name>[A-Za-z_]\w*)
  | (?P<number>\d[\w.]*)
  | (?P<op>::|->|==|!=|<=|>=|&&|\|\||\+=|-=|[-+*/%<>=!&|^~?:;,.(){}\[\]#])
  | (?P<space>\s+)
''', re.S | re.X)


def tokens(text):
    out, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            pos += 1
            continue
        pos = m.end()
        kind = m.lastgroup
        if kind in ("comment", "space"):
            continue
        out.append((kind, m.group(), m.start()))
    return out


def closing(toks, open_index):
    """Index of the bracket that closes the one at `open_index`."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    depth = 0
    for i in range(open_index, len(toks)):
        t = toks[i][1]
        if toks[i][0] == "op" and t in pairs:
            depth += 1
        elif toks[i][0] == "op" and t in pairs.values():
            depth -= 1
            if depth == 0:
                return i
    return len(toks) - 1


def arguments(toks, open_index):
    """The top-level arguments of the call whose '(' is at `open_index`."""
    end = closing(toks, open_index)
    args, current, depth = [], [], 0
    for tok in toks[open_index + 1:end]:
        if tok[0] == "op" and tok[1] in "([{":
            depth += 1
        elif tok[0] == "op" and tok[1] in ")]}":
            depth -= 1
        if depth == 0 and tok == ("op", ",", tok[2]):
            args.append(current)
            current = []
        else:
            current.append(tok)
    if current:
        args.append(current)
    return args


def strip_calls(toks, names):
    """The expression with every call of one of `names` taken out whole."""
    out, i = [], 0
    while i < len(toks):
        if toks[i][0] == "name" and toks[i][1] in names and i + 1 < len(toks) and toks[i + 1][1] == "(":
            i = closing(toks, i + 1) + 1
            continue
        out.append(toks[i])
        i += 1
    return out


def functions(toks):
    """(name, parameter names, body start, body end) of each function body."""
    out = []
    for i, tok in enumerate(toks):
        if tok[1] != "{" or i < 2:
            continue
        j = i - 1
        while j > 0 and toks[j][0] == "name" and toks[j][1] in ("const", "override", "noexcept", "final"):
            j -= 1
        if toks[j][1] != ")":
            continue
        depth, k = 0, j
        while k >= 0:
            if toks[k][1] == ")":
                depth += 1
            elif toks[k][1] == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        if k < 1 or toks[k - 1][0] != "name" or toks[k - 1][1] in ("if", "for", "while", "switch", "catch"):
            continue
        params = []
        for arg in arguments(toks, k):
            names = [t[1] for t in arg if t[0] == "name"]
            if names:
                params.append(names[-1])
        out.append((toks[k - 1][1], params, i, closing(toks, i)))
    return out


# ---- the texts handed to the message dialogs ----

# The logic's dialogs: the interaction's operations and which of their
# arguments are texts shown to the person (an entry's initial value is not).
LOGIC_DIALOGS = {"ShowMessage": (0, 1), "AskYesNo": (0, 1), "AskYesNoWithCheck": (0, 1, 2), "AskText": (0, 1), "AskSecret": (0, 1),
                 "AskTextLimited": (0, 1), "BeginProgress": (0, 1), "UpdateProgress": (1,)}
# The views' dialogs of the toolkit, with their text arguments.
VIEW_DIALOGS = {"wxMessageBox": (0, 1), "wxMessageDialog": (1, 2), "wxRichMessageDialog": (1, 2),
                "wxTextEntryDialog": (1, 2), "wxPasswordEntryDialog": (1, 2), "wxProgressDialog": (0, 1),
                "wxGetTextFromUser": (0, 1), "wxGetPasswordFromUser": (0, 1)}
# Pieces shown as they stand in every language: the label before a server's
# own words, and the certificate fields' names.
UNTRANSLATED = {r"\n\nError message: ", r"\nCN: ", r"\nCPF/CNPJ: ", r"\nEmail: ", "_old_"}
NOT_A_VALUE = {"std", "string", "const", "auto", "char", "return", "nullptr", "true", "false", "wxString",
               "wxEmptyString", "size", "empty", "c_str", "data", "value_or", "to_string", "utf8_str", "FromUTF8"}


def literal_text(token):
    return token[token.index('"') + 1:-1]


def carries_words(text):
    """A literal a person reads: letters left once escapes and format
    directives are taken out, and no file name or path piece."""
    bare = re.sub(r"%[-+ #0-9.]*[a-zA-Z]", "", re.sub(r"\\.", "", text))
    if re.fullmatch(r"[./_][\w./-]*", text):
        return False
    return re.search(r"[A-Za-z]", bare) is not None and text not in UNTRANSLATED


def unmarked_literals(expr, marks):
    """Literals of `expr` outside the marking calls that carry words."""
    return [literal_text(t) for k, t, _ in strip_calls(expr, marks) if k == "string" and carries_words(literal_text(t))]


class SourceFile:
    def __init__(self, path):
        self.path = path
        self.rel = os.path.relpath(path, ROOT)
        self.text = open(path, encoding="utf-8").read()
        self.toks = tokens(self.text)
        self.funcs = functions(self.toks)

    def line(self, index):
        return self.text.count("\n", 0, self.toks[index][2]) + 1

    def enclosing(self, index):
        best = None
        for f in self.funcs:
            if f[2] <= index <= f[3] and (best is None or f[2] > best[2]):
                best = f
        return best

    def statement_rhs(self, start, end, name):
        """Right-hand sides given to `name` (or a member of it) in [start, end)."""
        out, toks = [], self.toks
        for i in range(start, end):
            if toks[i][1] != name or toks[i][0] != "name" or (i > 0 and toks[i - 1][1] in (".", "->")):
                continue
            j = i + 1
            while j + 1 < end and toks[j][1] in (".", "->"):
                j += 2
            if j < end and toks[j][1] in ("=", "+=", "{", "(") and not (toks[j][1] == "(" and toks[i - 1][1] in (
                    ";", "{", "}", "(", ",", "return", "=", "+", "!", "&&", "||", "?", ":")):
                k = j + 1
                depth = 1 if toks[j][1] in ("{", "(") else 0
                expr = []
                while k < end:
                    t = toks[k][1]
                    if t in "([{":
                        depth += 1
                    elif t in ")]}":
                        depth -= 1
                        if depth < 0 or (depth == 0 and toks[j][1] in ("{", "(") and t in ")}"):
                            break
                    if depth == 0 and t == ";":
                        break
                    expr.append(toks[k])
                    k += 1
                out.append(expr)
        return out

    def returns_of(self, func_name):
        out = []
        for name, _, start, end in self.funcs:
            if name != func_name:
                continue
            for i in range(start, end):
                if self.toks[i][1] == "return":
                    k, expr = i + 1, []
                    while k < end and self.toks[k][1] != ";":
                        expr.append(self.toks[k])
                        k += 1
                    out.append(expr)
        return out


# Calls whose arguments are part of the text itself.
TEXT_BUILDERS = {"string", "wxString", "Format", "FromUTF8", "Utf8", "Utf8Of", "WxText"}


def shown_problems(src, expr, at, marks, depth=0, seen=None, texts=None):
    """Words of `expr` that would reach the screen without the catalogue:
    unmarked literals, constants shown as they are, and the same in the
    variables and same-file functions the expression is made of. What is
    handed to another call (a key, a path, a comparison) is not shown.
    `texts`, when given, names the constants that hold a text: any other
    constant (an id, a number) is a value, not words."""
    seen = set() if seen is None else seen
    problems = []
    rest = strip_calls(expr, marks)
    i = 0
    while i < len(rest):
        kind, text, _ = rest[i]
        called = kind == "name" and i + 1 < len(rest) and rest[i + 1][1] == "("
        member = i > 0 and rest[i - 1][1] in (".", "->", "::")
        if kind == "string" and carries_words(literal_text(text)):
            problems.append(f"{src.rel}:{src.line(at)}: \"{literal_text(text)}\"")
        elif called and text not in TEXT_BUILDERS:
            if not member and depth < 3 and text not in seen:
                seen.add(text)
                for ret in src.returns_of(text):
                    problems += shown_problems(src, ret, at, marks, depth + 1, seen, texts)
            i = closing(rest, i + 1) + 1
            continue
        elif kind == "name" and not member and text not in NOT_A_VALUE:
            if re.fullmatch(r"k[A-Z]\w*", text):
                if texts is not None and text not in texts:
                    i += 1
                    continue
                problems.append(f"{src.rel}:{src.line(at)}: constant {text} shown as it is")
            elif depth < 3 and text not in seen:
                seen.add(text)
                func = src.enclosing(at)
                if func is not None:
                    for rhs in src.statement_rhs(func[2], func[3], text):
                        problems += shown_problems(src, rhs, at, marks, depth + 1, seen, texts)
        i += 1
    return problems


def dialog_calls(src, dialogs, logic):
    """(token index, argument tokens) of each text handed to a dialog."""
    toks, out = src.toks, []
    for i, (kind, text, _) in enumerate(toks):
        if kind != "name" or text not in dialogs:
            continue
        if logic:
            if not (i >= 4 and toks[i - 1][1] == "." and toks[i - 2][1] == ")" and toks[i - 3][1] == "("
                    and toks[i - 4][1] == "Ui") or toks[i + 1][1] != "(":
                continue
            open_at = i + 1
        elif toks[i + 1][1] == "(":
            open_at = i + 1
        elif toks[i + 1][0] == "name" and toks[i + 2][1] == "(":
            open_at = i + 2
        else:
            continue
        args = arguments(toks, open_at)
        for n in dialogs[text]:
            if n < len(args):
                out.append((i, args[n]))
    return out


# The lookups: the logic's Tr, the views' _() and wxGetTranslation.
LOOKUPS = ("Tr", "_", "wxGetTranslation")


def logic_dialog_problems(paths):
    """Every text handed to the interaction's dialogs without the catalogue
    (the interaction shows what it is given), through its operations and
    through the helpers that pass a text of theirs on to one."""
    problems = []
    for path in paths:
        src = SourceFile(path)
        forwards = {}  # helper name -> [(parameter index, translated inside)]
        for at, expr in dialog_calls(src, LOGIC_DIALOGS, logic=True):
            problems += shown_problems(src, expr, at, LOOKUPS)
            func = src.enclosing(at)
            if func is None:
                continue
            plain = [t[1] for t in strip_calls(expr, LOOKUPS) if t[0] == "name"]
            inside = [t[1] for t in expr if t[0] == "name"]
            for index, param in enumerate(func[1]):
                if param in plain:
                    forwards.setdefault(func[0], []).append((index, False))
                elif param in inside:
                    forwards.setdefault(func[0], []).append((index, True))
        toks = src.toks
        for i, (kind, text, _) in enumerate(toks):
            if kind != "name" or text not in forwards or toks[i + 1][1] != "(":
                continue
            func = src.enclosing(i)
            if func is not None and func[2] < i and toks[func[2]][2] <= toks[i][2] and func[0] == text:
                continue
            if i > 0 and toks[i - 1][0] == "name" and toks[i - 1][1] not in ("return", "else"):
                continue  # the helper's own definition
            args = arguments(toks, i + 1)
            for index, translated_inside in forwards[text]:
                if index < len(args):
                    # A helper that looks its text up wants it marked only.
                    marks = LOOKUPS + ("wxTRANSLATE",) if translated_inside else LOOKUPS
                    problems += shown_problems(src, args[index], i, marks)
    return sorted(set(problems))


def view_dialog_problems(paths):
    problems = []
    for path in paths:
        src = SourceFile(path)
        for at, expr in dialog_calls(src, VIEW_DIALOGS, logic=False):
            problems += [f"{src.rel}:{src.line(at)}: \"{t}\"" for t in
                         unmarked_literals(expr, ("_", "wxGetTranslation", "Tr"))]
    return sorted(set(problems))


def unmarked_constants(paths):
    """Constants that the logic looks up (Tr(kName)) whose text is not
    marked for the catalogue, so that no translator ever sees it."""
    looked_up, defined = {}, {}
    for path in paths:
        src = SourceFile(path)
        toks = src.toks
        for i in range(len(toks) - 3):
            if toks[i][1] == "Tr" and toks[i + 1][1] == "(" and re.fullmatch(r"k[A-Z]\w*", toks[i + 2][1]) \
                    and toks[i + 3][1] == ")":
                looked_up.setdefault(toks[i + 2][1], f"{src.rel}:{src.line(i)}")
            if toks[i][0] == "name" and re.fullmatch(r"k[A-Z]\w*", toks[i][1]) and toks[i + 1][1] == "=":
                k, expr = i + 2, []
                while k < len(toks) and toks[k][1] != ";":
                    expr.append(toks[k])
                    k += 1
                defined[toks[i][1]] = expr
    problems = []
    for name, where in sorted(looked_up.items()):
        expr = defined.get(name)
        if expr is None:
            problems.append(f"{where}: {name} has no definition with a text")
        elif unmarked_literals(expr, ("wxTRANSLATE",)):
            problems.append(f"{where}: {name} is looked up but its text is not marked with wxTRANSLATE")
    return problems


# ---- the texts the views build and the formats both sides fill ----

# The views' calls that put a text on the screen, with the argument that is
# the text: control labels, titles, tooltips, column headers, menu entries,
# status lines and the accessible names read aloud.
VIEW_TEXT_SINKS = {
    "wxStaticText": (2,), "wxButton": (2,), "wxCheckBox": (2,), "wxRadioButton": (2,), "wxStaticBox": (2,),
    "wxToggleButton": (2,), "wxCustomButton": (2,), "wxDialog": (2,), "wxFrame": (2,), "wxHyperlinkCtrl": (2,),
    "wxStaticBoxSizer": (2,), "MakePageButton": (1,), "SetLabel": (0,), "SetLabelText": (0,), "SetToolTip": (0,),
    "SetStatusText": (0,), "SetTitle": (0,), "SetHint": (0,), "SetColLabelValue": (1,), "AppendColumn": (0,),
    "AppendTextColumn": (0,), "AppendToggleColumn": (0,), "InsertColumn": (1,), "SetAccessibleLabel": (0,),
    "SetAccessible": (2,), "AddHeaderCell": (1,), "SetStatus": (0,), "ShowHsmErrorDialog": (0,),
    "SetMessage": (0,),
}
# The formatting calls and the argument that holds the format.
FORMATTERS = {"snprintf": 2, "Format": 0, "Printf": 0, "sprintf": 1}
# Sources whose formats never reach a person: the wire protocols and file
# layouts the logic speaks.
NOT_SHOWN_FORMATS = set()


def view_sources(paths):
    return [p for p in paths if os.sep + "views" + os.sep in p or os.sep + "app" + os.sep in p]


def text_constants(paths):
    """Names of the constants defined as a text with words (looked up or
    not): one shown as it stands shows English."""
    names = set()
    for path in paths:
        toks = SourceFile(path).toks
        for i in range(len(toks) - 2):
            if toks[i][0] == "name" and re.fullmatch(r"k[A-Z]\w*", toks[i][1]) and toks[i + 1][1] == "=":
                k = i + 2
                while k < len(toks) and toks[k][1] not in (";", ","):
                    if toks[k][0] == "string" and carries_words(literal_text(toks[k][1])):
                        names.add(toks[i][1])
                    k += 1
    return names


def view_text_problems(paths, all_sources=None):
    """Texts the views put on a control without the catalogue: a literal
    label, a piece joined to a value ("  Alias " + alias), a local
    variable, constant or same-file function that holds one."""
    problems = []
    texts = text_constants(all_sources if all_sources is not None else paths)
    for path in paths:
        src = SourceFile(path)
        toks = src.toks
        for i, (kind, text, _) in enumerate(toks):
            if kind != "name" or text not in VIEW_TEXT_SINKS:
                continue
            if toks[i + 1][1] == "(":
                open_at = i + 1
            elif toks[i + 1][0] == "name" and toks[i + 2][1] == "(":
                open_at = i + 2
            else:
                continue
            if i > 0 and toks[i - 1][0] == "name" and toks[i - 1][1] not in ("new", "return", "else"):
                if open_at == i + 1:
                    continue  # a declaration of the function itself
            args = arguments(toks, open_at)
            for n in VIEW_TEXT_SINKS[text]:
                if n < len(args):
                    problems += shown_problems(src, args[n], i, LOOKUPS, texts=texts)
    return sorted(set(problems))


def is_words(text):
    """A format reads as words when two letters stand together once escapes
    ("\\u%04x") and directives are out."""
    bare = re.sub(r"%[-+ #0-9.]*[a-zA-Z]", "", re.sub(r"\\.", "", text))
    return re.search(r"[A-Za-z]{2}", bare) is not None


def format_problems(paths):
    """Formats with words in them that are not the catalogue's: the
    catalogue holds a shown text's format and the code fills it in, so a
    translator can move the values ("%d-%d of %d" is "%d-%d de %d")."""
    problems = []
    for path in paths:
        if os.path.basename(path) in NOT_SHOWN_FORMATS:
            continue
        src = SourceFile(path)
        toks = src.toks
        for i, (kind, text, _) in enumerate(toks):
            if kind != "name" or text not in FORMATTERS or i + 1 >= len(toks) or toks[i + 1][1] != "(":
                continue
            if text == "Format" and not (i > 1 and toks[i - 1][1] == "::" and toks[i - 2][1] == "wxString"):
                continue
            args = arguments(toks, i + 1)
            index = FORMATTERS[text]
            if index < len(args):
                problems += [f"{src.rel}:{src.line(i)}: format \"{t}\"" for t in
                             unmarked_literals(args[index], LOOKUPS + ("wxTRANSLATE",)) if is_words(t)]
    return sorted(set(problems))


# The logic's functions that make a text for a view to show (their names
# say so: ...Text, ...Label, ...Texts): every word in them is looked up.
TEXT_MAKER = re.compile(r"\w+(Text|Label|Texts|Tooltip|Caption)$")
# Makers of log lines: the log is read by support in English.
LOG_TEXT_MAKERS = {"StoreFailureText"}


def logic_text_maker_problems(paths):
    problems = []
    for path in paths:
        if os.sep + "logic" + os.sep not in path:
            continue
        src = SourceFile(path)
        for name, _, start, end in src.funcs:
            if not TEXT_MAKER.fullmatch(name) or name in LOG_TEXT_MAKERS:
                continue
            body = src.toks[start + 1:end]
            problems += [f"{src.rel}:{src.line(start)}: {name}: \"{t}\"" for t in
                         unmarked_literals(body, LOOKUPS + ("wxTRANSLATE",)) if is_words(t)]
    return sorted(set(problems))
