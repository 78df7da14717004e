# SPDX-License-Identifier: Apache-2.0
"""The rows scripts/test leaves out of its address-sanitizer run by default
(ASAN_EXCLUDE): exactly the fork rows whose workers sign at every fork, each
part of the pattern naming a row the tree has; set empty, it leaves none
out."""
import os
import re
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VQ_BINARY_DIR", os.path.join(ROOT, "build"))

# Written out here: the rows whose worker threads keep signing while the
# test forks, which the sanitizer's allocator (no fork handlers) can hang.
SIGNING_AT_EVERY_FORK = [
    "EngineFork.AChildOfThreadsSigningOverTlsLoadsAKeyAndSigns",
    "ForkUnderHeldLocks.AChildLetsItsInheritedTlsSessionsGoWithoutOpenSsl",
    "ForkUnderHeldLocks.EveryChildFinishesItsFirstRequests",
    "ForkUnderHeldLocks.EveryChildOfThreadsUsingTlsFinishesItsFirstTlsRequests",
    "ModuleForkTest.EveryChildOfThreadsSigningOverTlsInitialisesLogsInAndSigns",
]


def left_out(env):
    """ASAN_EXCLUDE as scripts/test sets it, with `env`'s own value."""
    with open(os.path.join(ROOT, "scripts", "test"), encoding="utf-8") as f:
        line = next(line for line in f if line.startswith("ASAN_EXCLUDE="))
    return subprocess.run(["/bin/bash", "-c", line + 'printf %s "$ASAN_EXCLUDE"'], env=env, capture_output=True,
                          text=True, check=True).stdout


def test_the_sanitizer_run_leaves_out_only_the_rows_that_sign_at_every_fork():
    env = dict(os.environ)
    env.pop("ASAN_EXCLUDE", None)
    pattern = left_out(env)
    listed = subprocess.run(["ctest", "--test-dir", BUILD, "-N"], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"Test\s+#\d+: (\S+)", listed)
    assert len(names) > 100, listed[-500:]
    assert sorted(n for n in names if re.search(pattern, n)) == SIGNING_AT_EVERY_FORK, pattern
    # Each part names a row: a part mistyped would leave its row in.
    for part in pattern.split("|"):
        assert any(re.search(part, n) for n in names), part
    env["ASAN_EXCLUDE"] = ""
    assert left_out(env) == ""
