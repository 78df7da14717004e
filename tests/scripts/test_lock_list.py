# SPDX-License-Identifier: Apache-2.0
"""scripts/check-lock-list on the tree, and on a small tree of its own."""
import os
import shutil
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-lock-list"), tree],
                          capture_output=True, text=True)


def test_every_lock_of_the_product_is_listed_or_allowed_with_a_reason():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def make_tree(tmp_path, files, allow):
    (tmp_path / "scripts").mkdir()
    shutil.copy2(os.path.join(ROOT, "scripts", "check-lock-list"), tmp_path / "scripts" / "check-lock-list")
    (tmp_path / "scripts" / "lock-list-allow.txt").write_text(allow)
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(tmp_path)


def test_a_raw_lock_fails_by_its_file_and_name_and_an_allowed_one_passes(tmp_path):
    tree = make_tree(tmp_path, {
        "libclient/crypto/bounds.cpp": "#include <mutex>\nstd::mutex g_kept_lock;\n",
        "engines/x/a.cpp": "namespace {\nstatic std::recursive_mutex mutex;\npthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;\n}\n",
        "common/listed.cpp": "vq::platform::ListedMutex g_ok(\"ok\", 1);\nstd::lock_guard<std::mutex> hold(x);\n",
        "libclient/crypto/bounds_test.cpp": "std::mutex in_a_test;\n",
        "platform/own.h": "struct S { std::mutex m_; };  // allowed below\n",
    }, "platform/own.h | m_ | the reason\n")
    result = run(tree)
    assert result.returncode == 1
    named = sorted(line.split(": ")[1].split()[0] for line in result.stdout.splitlines())
    assert named == ["g_kept_lock", "m", "mutex"], result.stdout
    assert "libclient/crypto/bounds.cpp:2:" in result.stdout


def test_an_allow_line_whose_lock_is_gone_fails(tmp_path):
    tree = make_tree(tmp_path, {"common/a.cpp": "int a;\n"}, "common/a.cpp | g_gone | was here\n")
    result = run(tree)
    assert result.returncode == 1
    assert "g_gone is not declared there any more" in result.stdout


def test_a_process_wide_critical_section_made_without_a_name_fails(tmp_path):
    # A handle's own critical section (a member) is the handle's; a static or
    # namespace-scope one made without a name is outside the lock list.
    tree = make_tree(tmp_path, {
        "engines/csp/ksp/start.cpp": (
            "vq::platform::CriticalSection& start_lock() {\n"
            "  static vq::platform::CriticalSection cs;\n"
            "  return cs;\n}\n"
            "CriticalSection g_table_lock;\n"
            "static CriticalSection g_other{};\n"),
        "engines/csp/ksp/listed.cpp": (
            "vq::platform::CriticalSection& ok() {\n"
            "  static vq::platform::CriticalSection cs(\"ok\", 1, vq::platform::AcrossFork::kHeldAcrossFork);\n"
            "  return cs;\n}\n"
            "struct Handle {\n  vq::platform::CriticalSection csCalls;\n};\n"
            "vq::platform::CriticalSection& cs = ok();\n"),
    }, "")
    result = run(tree)
    assert result.returncode == 1
    named = sorted(line.split(": ")[1].split()[0] for line in result.stdout.splitlines())
    assert named == ["cs", "g_other", "g_table_lock"], result.stdout
    assert "engines/csp/ksp/start.cpp:2:" in result.stdout


def test_a_file_lock_taken_by_hand_fails_by_its_call_and_the_folder_lock_passes(tmp_path):
    # A file lock belongs to the open file, which a forked child shares; only
    # the folder lock's descriptors are closed by a child.
    tree = make_tree(tmp_path, {
        "platform/files/known_hsms.cpp": "    rc = ::flock(dir.get(), mode);\n",
        "platform/stores/store.cpp": (
            "  fcntl(fd, F_SETLKW, &fl);\n"
            "  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return errno;\n"
            "  int flags = ::fcntl(fd, F_GETFL);\n"),
        "engines/csp/ksp/registry.cpp": "  lockf(fd, F_LOCK, 0);\n",
        "common/uses_the_piece.cpp": (
            "struct flock fl;\nfl.l_type = F_WRLCK;\n"
            "vq::platform::FolderLock lock;\nint rc = lock.Take(true);\n"
            "// flock(fd, LOCK_EX) in a comment\n"),
        "platform/files/folder_lock.cpp": "    rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);\n",
        "platform/files/folder_lock_test.cpp": "  ::flock(fd, LOCK_EX | LOCK_NB);\n",
    }, "platform/files/folder_lock.cpp | flock | the folder lock itself\n")
    result = run(tree)
    assert result.returncode == 1
    found = sorted(line.split(" is a file lock")[0] for line in result.stdout.splitlines())
    assert found == [
        "engines/csp/ksp/registry.cpp:1: lockf",
        "platform/files/known_hsms.cpp:1: flock",
        "platform/stores/store.cpp:1: fcntl F_SETLKW",
        "platform/stores/store.cpp:2: fcntl F_OFD_SETLK",
    ], result.stdout


def test_an_allow_line_for_a_file_lock_call_no_longer_made_fails(tmp_path):
    tree = make_tree(tmp_path, {"platform/files/known_hsms.cpp": "FolderLock dir;\n"},
                     "platform/files/known_hsms.cpp | flock | taken by hand\n")
    result = run(tree)
    assert result.returncode == 1
    assert "known_hsms.cpp flock is not declared there any more" in result.stdout
