# SPDX-License-Identifier: Apache-2.0
"""scripts/check-waits on the tree, and on small trees of its own."""
import os
import shutil
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-waits"), tree],
                          capture_output=True, text=True)


def make_tree(tmp_path, files, allow=""):
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(ROOT, "scripts", "check-waits"), tmp_path / "scripts" / "check-waits")
    (tmp_path / "scripts" / "wait-allow.txt").write_text(allow)
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(tmp_path)


def named(result):
    """(file, call) of each line the check printed."""
    out = []
    for line in result.stdout.splitlines():
        where, rest = line.split(": ", 1)
        out.append((where.rsplit(":", 1)[0], rest.split("()")[0]))
    return sorted(out)


def test_every_blocking_wait_of_the_product_is_bounded_or_allowed_with_a_reason():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_next_raw_wait_fails_by_its_file_and_call(tmp_path):
    tree = make_tree(tmp_path, {
        "libclient/discovery/late.cpp": "int n = ::poll(&pfd, 1, timeout_ms);\n",
        "libclient/transport/more.cpp": "  if (select(fd + 1, &r, nullptr, nullptr, &tv) > 0) {}\n",
        "common/pause.cpp": "std::this_thread::sleep_for(std::chrono::milliseconds(5));\n",
        "platform/lock.cpp": "rc = flock(fd, LOCK_EX);\nwaitpid(pid, &status, 0);\n",
        "engines/x/cv.cpp": "ready.wait(lock, [&] { return done; });\n",
        "client/y.cpp": "n = recv(sd, buf, len, 0);\nSSL_read(ssl, buf, n);\n",
        "apps/z/main.cpp": "return connect(fd, addr, len);\nusleep(1000);\nfcntl(fd, F_SETLKW, &lk);\n",
    })
    result = run(tree)
    assert result.returncode == 1
    assert named(result) == [
        ("apps/z/main.cpp", "F_SETLKW"), ("apps/z/main.cpp", "connect"), ("apps/z/main.cpp", "usleep"),
        ("client/y.cpp", "SSL_read"), ("client/y.cpp", "recv"),
        ("common/pause.cpp", "sleep_for"),
        ("engines/x/cv.cpp", "wait"),
        ("libclient/discovery/late.cpp", "poll"),
        ("libclient/transport/more.cpp", "select"),
        ("platform/lock.cpp", "flock"), ("platform/lock.cpp", "waitpid"),
    ], result.stdout
    assert "libclient/discovery/late.cpp:1:" in result.stdout


def test_bounded_waits_non_blocking_forms_tests_and_look_alikes_pass(tmp_path):
    tree = make_tree(tmp_path, {
        "libclient/discovery/ok.cpp": (
            "int n = vq::platform::PollUntil(&pfd, 1, until);\n"
            "got = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);\n"
            "held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;\n"
            "r = ::waitpid(pid, &status, WNOHANG);\n"
            "// poll(&pfd, 1, -1) in a comment\n"
            "/* sleep(1) in a block */ int a = 1;\n"
            "TLOG_E(ctx, \"Error in SSL_read(x).\", nullptr);\n"
            "list.connect(); p->read(buf); CHsm::connect(); int connect();\n"
            "waitforMI wait(this, record, title);\n"),
        "libclient/discovery/late_test.cpp": "::poll(&pfd, 1, -1);\n",
        "libclient/discovery/testing/helper.cpp": "::poll(&pfd, 1, -1);\n",
        "platform/waits/bounded_wait.cpp": "const int n = ::poll(fds, count, deadline.RemainingMs());\n",
        "tests/e2e/peer.cpp": "::poll(&pfd, 1, -1);\n",
    })
    result = run(tree)
    assert result.returncode == 0, result.stdout


def test_an_allow_line_needs_a_reason_and_one_whose_call_is_gone_fails(tmp_path):
    tree = make_tree(tmp_path, {"common/a.cpp": "rc = ::flock(fd, LOCK_EX);\n"},
                     "common/a.cpp | flock | the reason\ncommon/a.cpp | poll | was here\n")
    result = run(tree)
    assert result.returncode == 1
    assert "common/a.cpp poll is not called there any more" in result.stdout
    assert "flock" not in result.stdout
    tree2 = make_tree(tmp_path / "second", {"common/a.cpp": "int a;\n"}, "common/a.cpp | flock |\n")
    result = run(tree2)
    assert result.returncode != 0
    assert "each line is 'file | call | reason'" in result.stderr


def test_a_folder_lock_taken_without_a_bound_fails_and_a_bounded_one_passes(tmp_path):
    tree = make_tree(tmp_path, {
        "platform/a.cpp": (
            "FolderLock dir;\n"
            "int err = dir.Lock(path, true);\n"
            "err = dir.Take(\n"
            "    exclusive);\n"
            "err = dir.Take(exclusive, -1);\n"),
        "apps/b.cpp": (
            "std::vector<std::unique_ptr<vq::platform::FolderLock>> locks_;\n"
            "if (locks_.back()->Lock(file, true) != 0) {}\n"),
        "engines/c.cpp": (
            "bool Open(vq::platform::FolderLock* held) {\n"
            "  return held->Take(true) == 0;\n"
            "}\n"),
        "common/ok.cpp": (
            "vq::platform::FolderLock lock;\n"
            "int err = lock.Lock(path, true, vq::platform::kFolderLockWaitMs);\n"
            "err = lock.Take(false,\n"
            "                give_up.RemainingMs());\n"
            "// lock.Lock(path, true) in a comment\n"
            "StoreLock store;\n"
            "err = store.Lock(folder, true);\n"
            "lists_[i].Take(lists[i]);\n"
            "key = start.key.Take();\n"),
    })
    result = run(tree)
    assert result.returncode == 1
    assert named(result) == [
        ("apps/b.cpp", "Lock"),
        ("engines/c.cpp", "Take"),
        ("platform/a.cpp", "Lock"), ("platform/a.cpp", "Take"), ("platform/a.cpp", "Take"),
    ], result.stdout
    assert "platform/a.cpp:3: Take() is a folder lock taken without a bound" in result.stdout
    tree2 = make_tree(tmp_path / "allowed", {"platform/a.cpp": "FolderLock dir;\ndir.Take(true);\n"},
                      "platform/a.cpp | Take | the reason\n")
    assert run(tree2).returncode == 0
