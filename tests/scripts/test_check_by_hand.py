# SPDX-License-Identifier: Apache-2.0
"""scripts/check-by-hand on a small tree of its own, and on the product."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-by-hand")

CLEAN = {
    "platform/atomic_file.cpp": 'int f() { return ::open(p, O_CREAT | O_WRONLY, 0600) + ::rename(a, b); }\n',
    "common/reader.cpp": '// atoi(text) in a comment is no call\nconst char* s = "unlink(x) in a string";\n'
                         'int fd = ::open(path, O_RDONLY);\n'
                         'auto e = std::remove(v.begin(), v.end(), 0);\nlist.remove(x);\n',
    "apps/tool/tool_test.cpp": 'int x = atoi(argv[1]);\n',
}


def make_tree(tmp_path, files, allow=""):
    (tmp_path / "scripts").mkdir()
    shutil.copy2(SCRIPT, tmp_path / "scripts" / "check-by-hand")
    for rel, text in {**CLEAN, **files}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "scripts" / "by-hand-allow.txt").write_text("# numbers\n# files\n" + allow)


def run(tmp_path):
    r = subprocess.run(["/usr/bin/python3", str(tmp_path / "scripts" / "check-by-hand"), str(tmp_path)],
                       capture_output=True, text=True)
    return r.returncode, r.stderr


def test_a_clean_tree_passes(tmp_path):
    make_tree(tmp_path, {})
    assert run(tmp_path) == (0, "")


# Each row: a line of product code, and the kind and token it must be
# reported as (None: not a by-hand place).
ROWS = [
    ('int n = atoi(text);', ("numbers", "atoi")),
    ('long n = std::strtol(text, &end, 10);', ("numbers", "strtol")),
    ('unsigned long long n = strtoull(t, nullptr, 16);', ("numbers", "strtoull")),
    ('int n = std::stoi(s);', ("numbers", "stoi")),
    ('auto r = std::from_chars(b, e, n);', ("numbers", "from_chars")),
    ('sscanf(text, "%3hhu.%u", &a, &b);', ("numbers", "sscanf")),
    ('sscanf(text, "%15s", name);', ("numbers", "sscanf")),
    ('if (value.ToLong(&n)) {}', ("numbers", "ToLong")),
    ('std::istringstream in(text); in >> n;', ("numbers", "istringstream")),
    ('FILE* f = fopen(path, "w");', ("files", "fopen")),
    ('FILE* f = std::fopen(path, "a+e");', ("files", "fopen")),
    ('FILE* f = std::fopen(path, mode);', ("files", "fopen")),
    ('FILE* f = std::fopen(path, "re");', ("files", "fopen")),
    ('std::ifstream in(path, std::ios::binary);', ("files", "ifstream")),
    ('std::ofstream out(path);', ("files", "ofstream")),
    ('std::fstream io(path);', ("files", "fstream")),
    ('#include <fstream>', None),
    ('int fd = ::open(path.c_str(),\n    O_WRONLY | O_TRUNC, 0644);', ("files", "open")),
    ('int fd = openat(dir, name, O_RDWR | O_CREAT, 0600);', ("files", "openat")),
    ('int fd = creat(path, 0600);', ("files", "creat")),
    ('int fd = mkstemp(name);', ("files", "mkstemp")),
    ('FILE* t = tmpfile();', ("files", "tmpfile")),
    ('unlink(path);', ("files", "unlink")),
    ('::unlinkat(dir, name, 0);', ("files", "unlinkat")),
    ('std::remove(path.c_str());', ("files", "remove")),
    ('std::filesystem::remove(p, ec);', ("files", "remove")),
    ('std::rename(a, b);', ("files", "rename")),
    ('renameat(d, a, d, b);', ("files", "renameat")),
    ('wxFile out(path, wxFile::write);', ("files", "wxFile")),
    ('wxFFile out(path, "wb");', ("files", "wxFFile")),
    ('wxRemoveFile(path);', ("files", "wxRemoveFile")),
    ('wxRenameFile(a, b);', ("files", "wxRenameFile")),
    ('object.rename(a, b);', None),
]


@pytest.mark.parametrize("code,expected", ROWS, ids=[r[0].split("\n")[0][:40] for r in ROWS])
def test_each_kind_of_place_is_found(tmp_path, code, expected):
    make_tree(tmp_path, {"libclient/x/new.cpp": "void f() {\n" + code + "\n}\n"})
    rc, err = run(tmp_path)
    if expected is None:
        assert (rc, err) == (0, "")
        return
    kind, token = expected
    assert rc == 1
    assert f"libclient/x/new.cpp:2: {kind} {token}:" in err
    # The allow line names it and says why: then it passes.
    (tmp_path / "scripts" / "by-hand-allow.txt").write_text(
        f"# {kind}\nlibclient/x/new.cpp {kind} {token} because this place needs it\n")
    assert run(tmp_path) == (0, "")


def test_a_stale_allow_line_fails(tmp_path):
    make_tree(tmp_path, {}, allow="common/reader.cpp files unlink it used to remove a file\n")
    rc, err = run(tmp_path)
    assert rc == 1
    assert "by-hand-allow.txt:3: stale: no files unlink in common/reader.cpp" in err


def test_an_allow_line_without_a_reason_fails(tmp_path):
    make_tree(tmp_path, {"apps/a/a.cpp": "void f() { unlink(p); }\n"}, allow="apps/a/a.cpp files unlink\n")
    rc, err = run(tmp_path)
    assert rc == 1
    assert "expected '<path> <numbers|files> <token> <why>'" in err


def test_only_the_shared_pieces_are_exempt(tmp_path):
    make_tree(tmp_path, {"platform/other.cpp": "void f() { unlink(p); }\n"})
    rc, err = run(tmp_path)
    assert rc == 1 and "platform/other.cpp:1: files unlink:" in err


def test_the_product_passes():
    r = subprocess.run(["/usr/bin/python3", SCRIPT, ROOT], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
