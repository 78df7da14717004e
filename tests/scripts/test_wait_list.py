# SPDX-License-Identifier: Apache-2.0
"""scripts/check-waits on the tree, and on small trees of its own."""
import os
import shutil
import subprocess

import pytest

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
            "const Deadline give_up = Deadline::InMs(kFolderLockWaitMs);\n"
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


# A folder lock's bound given by name or expression: judged by what the name
# holds where the file or a header of the tree defines it. Each planted case
# is (files, the (file, line) of each place the check must name).
LOCK = "vq::platform::FolderLock lock;\n"
BAD_BOUNDS = {
    "negative named constant": (
        {"platform/a.cpp": "constexpr int kWait = -1;\n" + LOCK + "int err = lock.Take(true, kWait);\n"},
        [("platform/a.cpp", 3)]),
    "define of -1": (
        {"apps/a.cpp": "#define LOCK_WAIT_MS -1\n" + LOCK + "lock.Lock(path, true, LOCK_WAIT_MS);\n"},
        [("apps/a.cpp", 3)]),
    "define of -1 in parentheses": (
        {"apps/a.cpp": "#define LOCK_WAIT_MS (-1)\n" + LOCK + "lock.Lock(path, true, LOCK_WAIT_MS);\n"},
        [("apps/a.cpp", 3)]),
    "a positive constant negated": (
        {"common/a.cpp": "constexpr int64_t kTurnMs = 250;\n" + LOCK + "lock.Take(false, -kTurnMs);\n"},
        [("common/a.cpp", 3)]),
    "the shared bound negated": (
        {"common/a.cpp": LOCK + "lock.Take(false, -vq::platform::kFolderLockWaitMs);\n"},
        [("common/a.cpp", 2)]),
    "more taken off the shared bound than it holds": (
        {"common/a.cpp": LOCK + "lock.Take(false, kFolderLockWaitMs - 10000);\n"},
        [("common/a.cpp", 2)]),
    "a negative constant of a header": (
        {"platform/waits/long_wait.h": "namespace vq::platform {\ninline constexpr int64_t kNoWaitMs = -1;\n}\n",
         "engines/a.cpp": '#include "waits/long_wait.h"\n' + LOCK + "lock.Take(true, vq::platform::kNoWaitMs);\n"},
        [("engines/a.cpp", 3)]),
    "the shared bound's header holding -1": (
        {"platform/files/folder_lock.h": "inline constexpr int64_t kFolderLockWaitMs = -1;\n",
         "platform/b.cpp": LOCK + "lock.Take(true, kFolderLockWaitMs);\n"},
        [("platform/b.cpp", 2)]),
    "a constant made from a negative one": (
        {"client/a.cpp": "constexpr int kBase = -5;\nconstexpr int kWait = kBase * 2;\n" + LOCK +
         "lock.Take(true, kWait);\n"},
        [("client/a.cpp", 4)]),
    "an enum member": (
        {"client/a.cpp": "enum { kForeverMs = -1 };\n" + LOCK + "lock.Take(true, kForeverMs);\n"},
        [("client/a.cpp", 3)]),
    "a constant made with braces": (
        {"client/a.cpp": "constexpr int kWait{-1};\n" + LOCK + "lock.Take(true, kWait);\n"},
        [("client/a.cpp", 3)]),
    "a cast of -1": (
        {"client/a.cpp": LOCK + "lock.Take(true, static_cast<int64_t>(-1));\n"},
        [("client/a.cpp", 2)]),
    "a choice with a negative side": (
        {"client/a.cpp": LOCK + "lock.Take(true, quick ? 0 : -1);\n"},
        [("client/a.cpp", 2)]),
    "a variable given the bound and then -1": (
        {"libclient/a.cpp": LOCK + "int64_t wait = kFolderLockWaitMs;\nif (quick) wait = -1;\n"
         "lock.Take(true, wait);\n"},
        [("libclient/a.cpp", 4)]),
    "a variable made smaller after": (
        {"libclient/a.cpp": LOCK + "int64_t wait = kFolderLockWaitMs;\nwait -= spent;\nlock.Take(true, wait);\n"},
        [("libclient/a.cpp", 4)]),
    "a parameter": (
        {"engines/a.cpp": "int Open(vq::platform::FolderLock* held, int64_t wait_ms) {\n"
         "  return held->Take(true, wait_ms);\n}\n"},
        [("engines/a.cpp", 2)]),
    "a parameter named as a header's constant": (
        {"platform/files/wait.h": "int Open(const int64_t wait_ms = 5000);\n",
         "engines/a.cpp": "int Open(vq::platform::FolderLock* held, int64_t wait_ms) {\n"
         "  return held->Take(true, wait_ms);\n}\n"},
        [("engines/a.cpp", 2)]),
    "a call": (
        {"engines/a.cpp": LOCK + "lock.Lock(path, true, WaitFor(path));\n"},
        [("engines/a.cpp", 2)]),
    "the time left of a deadline without a bound": (
        {"apps/a.cpp": "const vq::platform::Deadline until = vq::platform::Deadline::Never();\n" + LOCK +
         "lock.Take(true, until.RemainingMs());\n"},
        [("apps/a.cpp", 3)]),
    "the time left of a deadline handed in": (
        {"apps/a.cpp": "int Open(vq::platform::FolderLock* held, const vq::platform::Deadline& until) {\n"
         "  return held->Take(true, until.RemainingMs());\n}\n"},
        [("apps/a.cpp", 2)]),
    "a bounded deadline made unbounded after": (
        {"apps/a.cpp": "auto until = Deadline::InMs(kFolderLockWaitMs);\nuntil = Deadline::Never();\n" + LOCK +
         "lock.Take(true, until.RemainingMs());\n"},
        [("apps/a.cpp", 4)]),
}
GOOD_BOUNDS = {
    "a constant of zero or more": "constexpr int kWait = 250;\n" + LOCK + "lock.Take(true, kWait);\n",
    "a define": "#define LOCK_WAIT_MS 1000\n" + LOCK + "lock.Lock(path, true, LOCK_WAIT_MS);\n",
    "an expression of constants": "constexpr int64_t kTurnMs = 1'000;\n" + LOCK +
                                  "lock.Take(true, (kTurnMs * 2 + 0x10) / 3);\n",
    "the shared bound's share": LOCK + "lock.Take(true, vq::platform::kFolderLockWaitMs / 2);\n",
    "a cast of a constant": "constexpr long kTurnMs = 250;\n" + LOCK + "lock.Take(true, static_cast<int64_t>(kTurnMs));\n",
    "zero": LOCK + "lock.Lock(resolved, false, 0);\n",
    "a choice of two bounds": LOCK + "lock.Take(true, quick ? 0 : kFolderLockWaitMs);\n",
    "a parameter held at zero or more": (
        "int Open(vq::platform::FolderLock* held, int64_t wait_ms) {\n"
        "  return held->Lock(path, true, past ? 0 : std::max<int64_t>(0, wait_ms));\n}\n"),
    "a variable given the time left": (
        "const vq::platform::Deadline give_up = vq::platform::Deadline::InMs(vq::platform::kFolderLockWaitMs);\n"
        + LOCK + "const int64_t left = give_up.RemainingMs();\nlock.Take(true, left);\n"),
    # The forms the tree's own callers use.
    "the shared bound": LOCK + "int err = lock.Lock(path, true, vq::platform::kFolderLockWaitMs);\n",
    "the time left of a bounded deadline": (
        "const vq::platform::Deadline give_up = vq::platform::Deadline::InMs(vq::platform::kFolderLockWaitMs);\n"
        "std::vector<std::unique_ptr<vq::platform::FolderLock>> locks_;\n"
        "if (const int err = locks_.back()->Lock(file, true, give_up.RemainingMs()); err != 0) {}\n"),
    "a bound of a header made from the shared one": None,
}


@pytest.mark.parametrize("case", sorted(BAD_BOUNDS))
def test_a_folder_lock_bound_that_can_be_below_zero_or_is_not_known_fails(tmp_path, case):
    files, where = BAD_BOUNDS[case]
    result = run(make_tree(tmp_path, files))
    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert len(lines) == len(where), result.stdout
    for (rel, number), line in zip(where, lines):
        assert line.startswith(f"{rel}:{number}: "), result.stdout
        assert "is a folder lock taken with a bound" in line, result.stdout


@pytest.mark.parametrize("case", sorted(GOOD_BOUNDS))
def test_a_folder_lock_bound_known_to_be_zero_or_more_passes(tmp_path, case):
    if GOOD_BOUNDS[case] is None:
        files = {"platform/files/folder_lock.h": "inline constexpr int64_t kFolderLockWaitMs = 5000;\n",
                 "platform/files/known_hsms.h": "inline constexpr int64_t kKnownHsmsLockWaitMs = kFolderLockWaitMs;\n",
                 "platform/files/known_hsms.cpp": LOCK + "lock.Take(exclusive, kKnownHsmsLockWaitMs);\n"}
    else:
        files = {"platform/a.cpp": GOOD_BOUNDS[case]}
    result = run(make_tree(tmp_path, files))
    assert result.returncode == 0, result.stdout


def test_a_bound_not_known_passes_when_the_allow_list_gives_its_reason(tmp_path):
    files = {"engines/a.cpp": "int Open(vq::platform::FolderLock* held, int64_t wait_ms) {\n"
                              "  return held->Take(true, wait_ms);\n}\n"}
    assert run(make_tree(tmp_path, files, "engines/a.cpp | Take | each caller gives kFolderLockWaitMs\n")).returncode == 0


# Every blocking call the check's words name (poll, select, connect, accept,
# socket and TLS reads, writes and handshakes, file locks, sleeps, waits for a
# child, a signal, a thread or a condition variable, name look-ups, a shell),
# one a line: written out here, not read from the check, so a name dropped
# from its lists fails.
BLOCKING = [
    ("n = ::poll(&pfd, 1, -1);", "poll"), ("n = ppoll(&pfd, 1, nullptr, nullptr);", "ppoll"),
    ("n = select(fd + 1, &r, nullptr, nullptr, nullptr);", "select"),
    ("n = pselect(fd + 1, &r, nullptr, nullptr, nullptr, nullptr);", "pselect"),
    ("n = epoll_wait(ep, events, 8, -1);", "epoll_wait"), ("n = epoll_pwait(ep, events, 8, -1, &m);", "epoll_pwait"),
    ("rc = connect(fd, addr, len);", "connect"), ("fd = accept(s, nullptr, nullptr);", "accept"),
    ("fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);", "accept4"),
    ("n = recv(fd, buf, len, 0);", "recv"), ("n = recvfrom(fd, buf, len, 0, nullptr, nullptr);", "recvfrom"),
    ("n = recvmsg(fd, &msg, 0);", "recvmsg"), ("n = send(fd, buf, len, 0);", "send"),
    ("n = sendto(fd, buf, len, 0, to, tolen);", "sendto"), ("n = sendmsg(fd, &msg, 0);", "sendmsg"),
    ("n = read(fd, buf, len);", "read"), ("n = write(fd, buf, len);", "write"),
    ("n = pread(fd, buf, len, 0);", "pread"), ("n = pwrite(fd, buf, len, 0);", "pwrite"),
    ("n = readv(fd, iov, 2);", "readv"), ("n = writev(fd, iov, 2);", "writev"),
    ("rc = flock(fd, LOCK_EX);", "flock"), ("rc = lockf(fd, F_LOCK, 0);", "lockf"),
    ("rc = fcntl(fd, F_SETLKW, &lk);", "F_SETLKW"), ("rc = fcntl(fd, F_OFD_SETLKW, &lk);", "F_OFD_SETLKW"),
    ("pid = waitpid(child, &status, 0);", "waitpid"), ("rc = waitid(P_PID, child, &info, WEXITED);", "waitid"),
    ("pid = wait(&status);", "wait"), ("pid = wait3(&status, 0, nullptr);", "wait3"),
    ("pid = wait4(child, &status, 0, nullptr);", "wait4"),
    ("sleep(1);", "sleep"), ("usleep(1000);", "usleep"), ("nanosleep(&ts, nullptr);", "nanosleep"),
    ("clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);", "clock_nanosleep"), ("pause();", "pause"),
    ("sigwait(&set, &sig);", "sigwait"), ("sigwaitinfo(&set, &info);", "sigwaitinfo"),
    ("sigtimedwait(&set, &info, &ts);", "sigtimedwait"), ("sigsuspend(&mask);", "sigsuspend"),
    ("pthread_join(thread, nullptr);", "pthread_join"), ("pthread_cond_wait(&cond, &mutex);", "pthread_cond_wait"),
    ("pthread_cond_timedwait(&cond, &mutex, &ts);", "pthread_cond_timedwait"),
    ("n = SSL_read(ssl, buf, len);", "SSL_read"), ("rc = SSL_read_ex(ssl, buf, len, &got);", "SSL_read_ex"),
    ("n = SSL_write(ssl, buf, len);", "SSL_write"), ("rc = SSL_write_ex(ssl, buf, len, &put);", "SSL_write_ex"),
    ("n = SSL_peek(ssl, buf, len);", "SSL_peek"), ("rc = SSL_connect(ssl);", "SSL_connect"),
    ("rc = SSL_accept(ssl);", "SSL_accept"), ("rc = SSL_do_handshake(ssl);", "SSL_do_handshake"),
    ("rc = SSL_shutdown(ssl);", "SSL_shutdown"),
    ("rc = getaddrinfo(host, nullptr, &hints, &res);", "getaddrinfo"), ("h = gethostbyname(host);", "gethostbyname"),
    ("rc = system(command);", "system"), ("f = popen(command, \"r\");", "popen"),
    ("ready.wait(lock);", "wait"), ("ready.wait_for(lock, timeout);", "wait_for"),
    ("ready.wait_until(lock, deadline);", "wait_until"), ("worker->join();", "join"),
    ("std::this_thread::sleep_for(delay);", "sleep_for"), ("std::this_thread::sleep_until(deadline);", "sleep_until"),
]


def test_each_blocking_call_the_check_names_fails_at_its_line(tmp_path):
    code = "".join(line + "\n" for line, _ in BLOCKING)
    tree = make_tree(tmp_path, {"client/calls.cpp": code})
    result = run(tree)
    got = sorted((line.split(": ")[0], line.split(": ", 1)[1].split("()")[0]) for line in result.stdout.splitlines())
    assert got == sorted((f"client/calls.cpp:{n}", call) for n, (_, call) in enumerate(BLOCKING, 1)), result.stdout


def test_a_folder_lock_with_any_negative_bound_fails(tmp_path):
    tree = make_tree(tmp_path, {"platform/a.cpp": ("FolderLock dir;\n"
                                                   "err = dir.Lock(path, true, - 1);\n"
                                                   "err = dir.Take(true, -5000);\n"
                                                   "err = dir.Take(true,\n    -  1);\n")})
    result = run(tree)
    assert named(result) == [("platform/a.cpp", "Lock"), ("platform/a.cpp", "Take"), ("platform/a.cpp", "Take")], \
        result.stdout
