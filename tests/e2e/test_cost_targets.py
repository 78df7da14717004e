# SPDX-License-Identifier: Apache-2.0
"""The client's cost targets, held as counts: the HSM requests each operation
makes, read from the simulator's own records, and the client's instructions,
counted by callgrind (valgrind) over a few operations. Both are counts, not
times, so they hold on any machine and under any load; a change that breaks
a target fails here instead of reaching a review. The figures come from the
benchmarks' own scripts (bench/*_instructions.sh), which print them; the
targets are in the table below and in docs/development.md."""
import os
import re
import subprocess

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_script(build_dir, name, *args, timeout=1500):
    for bench in ("cost_bench", "p11_bench", "pix_bench", "writer_bench"):
        if not os.path.exists(os.path.join(build_dir, "bench", bench)):
            pytest.fail(f"{bench} is not built (a build with tests builds the benchmarks)")
    result = subprocess.run(["/bin/sh", os.path.join(SOURCE_DIR, "bench", name), build_dir, *map(str, args)],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def figure(text, pattern):
    match = re.search(pattern, text, re.M)
    assert match, f"no figure /{pattern}/ in:\n{text}"
    return float(match.group(1))


@pytest.fixture(scope="module")
def signing(build_dir):
    """The library's and the provider's signing paths (bench/cost_bench)."""
    return run_script(build_dir, "cost_instructions.sh", 10)


# (operation, HSM requests per operation, client instructions per operation at most)
SIGNING_TARGETS = [
    ("DPowerSignHash_P-256", 1, 25_000),
    ("session_per_RSA-2048_signature", 5, 5_300_000),
    ("provider_SignHash_RSA-2048", 5, 4_800_000),
]


@pytest.mark.parametrize("operation,requests,instructions", SIGNING_TARGETS, ids=[t[0] for t in SIGNING_TARGETS])
def test_a_signing_path_makes_its_requests_and_no_more_instructions(signing, operation, requests, instructions):
    line = rf"^{re.escape(operation)} +(\d+) instructions +([\d.]+) HSM requests per operation"
    assert figure(signing, line) <= instructions, signing
    match = re.search(line, signing, re.M)
    assert float(match.group(2)) == requests, signing


def test_the_first_ecdsa_signature_of_a_process_builds_no_curve_table(signing):
    # A signature and the session's own work; the order of every curve
    # OpenSSL knows would add about 4.5 million.
    assert figure(signing, r"^first_ECDSA_signature +(\d+) instructions") <= 40_000, signing


def test_the_pkcs11_module_adds_at_most_eight_hundredths_to_a_p256_signature(build_dir):
    # Measured at 1.076 when set.
    out = run_script(build_dir, "p11_instructions.sh", 200, "sign")
    assert figure(out, r"^P-256 .* ratio ([\d.]+)$") <= 1.08, out


def test_a_pkcs11_session_per_rsa_signature_makes_four_requests(build_dir):
    # A count, so held exactly: a ceiling above it would let one more
    # request per signature through.
    out = run_script(build_dir, "p11_instructions.sh", 5, "session")
    assert figure(out, r"^PKCS11_session_per_RSA-2048_signature HSM requests per signature ([\d.]+)") == 4, out


def test_a_new_pix_connection_makes_five_requests(build_dir):
    out = run_script(build_dir, "pix_instructions.sh", 3)
    assert figure(out, r"HSM requests ([\d.]+)") == 5, out


def test_the_shared_writer_makes_its_system_calls_with_and_without_a_second_thread(build_dir):
    out = run_script(build_dir, "writer_instructions.sh", 20, "0")
    for threads, at_most in ((1, 27), (2, 219)):
        calls = figure(out, rf"^threads={threads} files=0 .*syscalls_per_write=(\d+)")
        assert calls <= at_most, out
