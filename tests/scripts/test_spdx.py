# SPDX-License-Identifier: Apache-2.0
"""scripts/check-spdx and scripts/add-spdx on a small tree of their own."""
import os
import shutil
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
LINE = "SPDX-License-Identifier: Apache-2.0"


def make_tree(tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name in ("check-spdx", "add-spdx"):
        shutil.copy2(os.path.join(ROOT, "scripts", name), scripts / name)
    files = {
        "lib/a.cpp": f"// {LINE}\nint a;\n",
        "lib/b.h": "#pragma once\n",
        "lib/c.c": f"/* {LINE} */\nint c;\n",
        "tool.py": "#!/usr/bin/env python3\nprint(1)\n",
        "cmake/x.cmake": f"# {LINE}\n",
        "CMakeLists.txt": "project(x)\n",
        "scripts/job": "#!/bin/sh\necho hi",
        "docs/readme.md": "not a source file\n",
        "lib/late.cpp": f"int late;\n// {LINE}\n",
    }
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    os.chmod(tmp_path / "scripts/job", 0o755)
    return tmp_path


def run(tree, name, *args):
    return subprocess.run([str(tree / "scripts" / name), *args], capture_output=True, text=True)


def test_checker_names_each_file_without_the_line_and_the_adder_mends_them(tmp_path):
    tree = make_tree(tmp_path)
    result = run(tree, "check-spdx")
    assert result.returncode == 1
    named = {line.strip() for line in result.stderr.splitlines()[1:]}
    assert named == {"lib/b.h", "tool.py", "CMakeLists.txt", "scripts/job", "lib/late.cpp"}

    assert run(tree, "add-spdx").returncode == 0
    assert run(tree, "check-spdx").returncode == 0, run(tree, "check-spdx").stderr
    assert (tree / "lib/b.h").read_text() == f"// {LINE}\n#pragma once\n"
    assert (tree / "tool.py").read_text() == f"#!/usr/bin/env python3\n# {LINE}\nprint(1)\n"
    assert (tree / "scripts/job").read_text() == f"#!/bin/sh\n# {LINE}\necho hi"
    assert os.stat(tree / "scripts/job").st_mode & 0o777 == 0o755
    assert (tree / "docs/readme.md").read_text() == "not a source file\n"
    # A second run changes nothing.
    before = (tree / "lib/a.cpp").read_text()
    assert run(tree, "add-spdx").stdout == ""
    assert (tree / "lib/a.cpp").read_text() == before
