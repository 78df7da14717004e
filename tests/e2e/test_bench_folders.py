# SPDX-License-Identifier: Apache-2.0
"""bench/store_scale_bench's throw-away folder: made under TMPDIR, and gone
however the run ends, by its own end or by an ending signal. The reference
is the folder as the file system shows it."""
import os
import resource
import signal
import subprocess
import time

import pytest

from time_bounds import bound


def bench(build_dir):
    path = os.path.join(build_dir, "bench", "store_scale_bench")
    if not os.path.exists(path):
        pytest.fail("store_scale_bench is not built (a build with tests builds the benchmarks)")
    return path


def start(build_dir, tmpdir, *sizes):
    env = dict(os.environ, TMPDIR=str(tmpdir))
    return subprocess.Popen([bench(build_dir), *map(str, sizes)], env=env, cwd=tmpdir, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))


def wait_for_its_folder(proc, tmpdir):
    """The run's folder under TMPDIR, once the run has filled its first list
    (it is then measuring); a run that never makes one there fails."""
    deadline = time.monotonic() + bound(120)
    while time.monotonic() < deadline:
        folders = [n for n in os.listdir(tmpdir) if n.startswith("vq-store-bench-")]
        if folders and os.path.exists(os.path.join(tmpdir, folders[0], "known_hsms")):
            return folders[0]
        assert proc.poll() is None, f"the run ended ({proc.returncode}) with no folder in TMPDIR: " \
                                    f"{proc.stderr.read()}"
        time.sleep(0.05)
    proc.kill()
    pytest.fail("no folder of the run in TMPDIR")


def test_a_whole_run_works_under_tmpdir_and_leaves_nothing(build_dir, tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    proc = start(build_dir, tmpdir)  # its own sizes
    assert proc.wait(timeout=600) == 0, proc.stderr.read()
    assert os.listdir(tmpdir) == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE,
                                 signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGXFSZ],
                         ids=lambda s: signal.Signals(s).name)
def test_a_run_ended_by_a_signal_removes_its_folder_and_ends_by_it(build_dir, tmp_path, sig):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    # A list long enough that the signal comes while its checks are measured.
    proc = start(build_dir, tmpdir, 200000)
    wait_for_its_folder(proc, tmpdir)
    os.kill(proc.pid, sig)
    try:
        status = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    assert status == -sig, (status, proc.stderr.read())
    assert os.listdir(tmpdir) == []


def long_folder(base, length):
    """A folder whose path is `length` bytes long."""
    path = str(base)
    while len(path) < length - 201:
        path += "/" + "a" * 200
    while len(path) < length:
        path += "/" + "b" * min(100, length - len(path) - 1)
    os.makedirs(path)
    assert len(path) == length
    return path


# The path limit is 4095 bytes; the run's folder adds 22 to TMPDIR, its
# config/velkor 14 more, the credential store 12 more.
@pytest.mark.parametrize("length, what", [(4060, "config/velkor"), (4050, "config/velkor/credentials")])
def test_a_tmpdir_too_long_for_the_runs_lists_is_said_and_leaves_nothing(build_dir, tmp_path, length, what):
    tmpdir = long_folder(tmp_path, length)
    env = dict(os.environ, TMPDIR=tmpdir)
    r = subprocess.run([bench(build_dir), "100"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, timeout=120, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    assert r.returncode == 1, r.stderr
    assert f"/{what}: File name too long" in r.stderr, r.stderr
    assert os.listdir(tmpdir) == []
