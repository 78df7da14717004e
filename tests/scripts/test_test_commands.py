# SPDX-License-Identifier: Apache-2.0
"""scripts/check-test-commands: every outside command a test runs comes from
the base system or scripts/install-deps, on the tree itself and on small
trees of one use each. The reference for a package is dpkg's own database."""
import os
import shutil
import subprocess

import pytest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SRC, "scripts", "check-test-commands")


def run_check(root):
    return subprocess.run(["/usr/bin/python3", CHECK, str(root)], capture_output=True, text=True, timeout=300)


def test_the_trees_tests_run_only_what_install_deps_brings():
    r = run_check(SRC)
    assert r.returncode == 0, r.stdout + r.stderr


def tree(tmp_path, files, packages=None):
    """A tree of the given files with the real scripts/install-deps, or one
    that installs only `packages`."""
    (tmp_path / "scripts").mkdir()
    if packages is None:
        shutil.copy(os.path.join(SRC, "scripts", "install-deps"), tmp_path / "scripts" / "install-deps")
    else:
        (tmp_path / "scripts" / "install-deps").write_text(
            "#!/usr/bin/env bash\nPACKAGES=(\n  " + " ".join(packages) + "\n)\n")
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if rel.endswith(".sh") or text.startswith("#!"):
            path.chmod(0o755)
    return tmp_path


# ImageMagick's screenshot command, which scripts/install-deps does not
# install, in every form a test can run a command.
SCREENSHOT_USES = {
    "the widget test's own form": ("apps/velkorcon/views/device/wait_for_mi_test.cpp",
                                   'std::thread Screenshot(int after_ms, const std::string& path) {\n'
                                   '  const std::string cmd = "import -window root \'" + path + "\' 2>/dev/null";\n'
                                   '  [[maybe_unused]] const int rc = std::system(cmd.c_str());\n}\n'),
    "C++ popen of a literal": ("tests/support/shot.h",
                               'FILE* f = popen(("import -window root " + path).c_str(), "r");\n'),
    "C++ exec": ("platform/shot_test.cpp", 'execlp("import", "import", "-window", "root", path, nullptr);\n'),
    "Python argument list": ("tests/e2e/test_shot.py",
                             'import subprocess\nsubprocess.run(["import", "-window", "root", "x.png"], check=True)\n'),
    "Python list in a name": ("tests/gui/shot.py",
                              'import subprocess\nSHOT = ["import", "-window", "root"]\n'
                              'def take(p):\n    subprocess.check_call(SHOT + [p])\n'),
    "Python shell line": ("tests/gui/test_shot.py",
                          'import os\nos.system("sleep 1 && import -window root x.png 2>/dev/null")\n'),
    "a fixture's own runner": ("tests/gui/test_fixture.py",
                               'def test_x(display):\n    display.run(["import", "-window", "root", "x.png"])\n'),
    "pexpect": ("tests/e2e/test_term.py", 'import pexpect\npexpect.spawn("import -window root x.png")\n'),
    "after a wrapper": ("tests/e2e/test_wrapped.py",
                        'import subprocess\nsubprocess.run(["env", "-i", "DISPLAY=:1", "import", "-window", "root"])\n'),
    "a shell script": ("tests/private-shot", "#!/usr/bin/env bash\nset -e\nDISPLAY=:1 import -window root \"$1\"\n"),
    "a command substitution": ("tests/fuzz/shot.sh", "#!/bin/sh\nsize=$(import -window root - | wc -c)\n"),
    "sh -c in CMake": ("tests/CMakeLists.txt",
                       'add_test(NAME shot COMMAND /bin/sh -c "import -window root $0" out.png)\n'),
    "CMake command": ("engines/CMakeLists.txt", "add_test(NAME shot COMMAND import -window root out.png)\n"),
    # The shared test helper that hands its text to the shell (xmlsec1's checks run so).
    "a C++ test helper's shell line": ("libclient/xmlsig/shot_e2e_test.cpp",
                                       'ASSERT_TRUE(cli_->Shell("import -window root out.png 2>shot.log"));\n'),
    "Python name of a text in a list": ("tests/e2e/test_named.py",
                                        'import subprocess\nSHOT = "import"\n'
                                        'subprocess.run([SHOT, "-window", "root", "x.png"])\n'),
    # A test's own helper that hands what it is given to a runner.
    "a helper's argument list": ("tests/e2e/test_helper.py",
                                 'import subprocess\ndef shot(cmd):\n    return subprocess.run(cmd, check=True)\n'
                                 'shot(["import", "-window", "root", "x.png"])\n'),
    "a helper method's arguments": ("tests/gui/shots.py",
                                    'import subprocess\nclass Shots:\n    def _run(self, *args):\n'
                                    '        subprocess.run(args, check=True)\n    def take(self):\n'
                                    '        self._run("import", "-window", "root", "x.png")\n'),
    "a helper's shell line": ("tests/e2e/test_sh.py",
                              'import subprocess\ndef sh(line):\n    return subprocess.run(line, shell=True)\n'
                              'sh("cd /tmp && import -window root x.png")\n'),
    "a script of several lines in a name, run by sh -c": (
        "tests/e2e/test_script.py",
        'import subprocess\nscript = """\nshot() { import -window root "$1"; }\nshot x.png\n"""\n'
        'subprocess.run(["sh", "-c", script])\n'),
}


@pytest.mark.parametrize("case", SCREENSHOT_USES)
def test_a_command_install_deps_does_not_bring_is_named(tmp_path, case):
    rel, text = SCREENSHOT_USES[case]
    r = run_check(tree(tmp_path, {rel: text}))
    assert r.returncode == 1, r.stdout + r.stderr
    named = [line.strip() for line in r.stderr.splitlines() if line.strip().startswith("import:")]
    assert len(named) == 1 and rel in named[0], r.stderr


def test_a_command_handed_to_a_helper_of_another_file_is_named(tmp_path):
    files = {"tests/e2e/shots.py": "import subprocess\ndef take(*args):\n    subprocess.run(args, check=True)\n",
             "tests/e2e/test_shot.py": 'from shots import take\ntake("import", "-window", "root", "x.png")\n'}
    r = run_check(tree(tmp_path, files))
    assert r.returncode == 1, r.stdout + r.stderr
    named = [line.strip() for line in r.stderr.splitlines() if line.strip().startswith("import:")]
    assert len(named) == 1 and "tests/e2e/test_shot.py:2" in named[0], r.stderr


def dpkg_owner(command):
    """The package dpkg names for a program on this machine."""
    path = shutil.which(command, path="/usr/sbin:/usr/bin:/sbin:/bin")
    assert path, f"{command} is missing: scripts/install-deps installs it"
    out = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True).stdout
    if not out:
        out = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True).stdout
    return out.split(":")[0]


def test_a_command_on_this_machine_from_a_package_not_listed_is_named_with_its_package(tmp_path):
    use = {"tests/e2e/test_keys.py": 'import subprocess\nsubprocess.run(["xdotool", "key", "Return"])\n'}
    r = run_check(tree(tmp_path, use, packages=["python3"]))
    assert r.returncode == 1, r.stdout + r.stderr
    assert (f"xdotool: from the package {dpkg_owner('xdotool')}, which scripts/install-deps does not install "
            "(run by tests/e2e/test_keys.py:2)") in r.stderr, r.stderr


@pytest.mark.parametrize("rel, text", [
    ("tests/e2e/test_keys.py", 'import subprocess\nsubprocess.run(["xdotool", "key", "Return"])\n'),
    # A package's dependency brings what it needs (Xvfb's xkbcomp, say):
    # here tmux's, by its library, is not a command; the base system's are.
    ("tests/run.sh", "#!/bin/bash\nset -e\nfor f in *; do cat \"$f\" | sort >/dev/null; done\n"),
    # Builtins, our own build and the tree's files are no outside commands.
    ("tests/support/x_test.cpp", 'std::system(("cd \'" + d + "\' && test -s out && " + bin + " -v").c_str());\n'),
    ("tests/e2e/test_own.py", 'import subprocess\nsubprocess.run(["build/examples/quickstart"])\n'
                              'subprocess.run([os.path.join(build, "vkshell")])\n'),
    # A function the script defines is no command.
    ("tests/e2e/test_fn.py", 'import subprocess\nscript = "hex() { od -An -tx1; }\\nhex x"\n'
                             'subprocess.run(["sh", "-c", script])\n'),
])
def test_what_install_deps_or_the_base_system_brings_passes(tmp_path, rel, text):
    r = run_check(tree(tmp_path, {rel: text}, packages=["python3", "xdotool"]))
    assert r.returncode == 0, r.stdout + r.stderr
