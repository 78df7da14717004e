# SPDX-License-Identifier: Apache-2.0
"""Instruction targets of the client's operations, each counted as the
operation's own cost: callgrind's count of a run of N operations less a run
of 2N (tests/support/instruction_count.py), so the session, the handshake and
the warm-up drop out. Counts are exact on any machine and under any load, so
each target sits less than 5% above its figure: a 5% regression of the
operation it names fails it. The figures beside each target are what the
tree measured when the target was set; docs/development.md says how to move
a target when a change is meant to cost more."""
import os
import re
import subprocess

import pytest

import instruction_count as ic


# Looks at most at a figure past its target: work the wall clock starts (a
# once-a-second look of the session cache at a run that callgrind slows, and
# a loaded machine slows further) can only add instructions, so a figure
# within the target at one look is the figure; a regression adds its cost to
# every look.
LOOKS = 4


def second_look(measure, within):
    """The first figure within the target, measured again (up to LOOKS
    times) while it is past it; else the first."""
    first = figure = measure()
    for _ in range(LOOKS - 1):
        if within(figure):
            return figure
        figure = measure()
    return figure if within(figure) else first



@pytest.mark.parametrize("figures,looked,kept", [
    ([90], 1, 90),                 # within at once: one look
    ([120, 95], 2, 95),            # the clock's work in the first look only
    ([120, 130, 110, 99], 4, 99),  # within at the last look
    ([120, 130, 110, 105], 4, 120),  # a regression: past at every look, the first figure kept
])
def test_a_figure_past_its_target_is_looked_at_again_up_to_the_looks(figures, looked, kept):
    taken = []

    def measure():
        taken.append(figures[len(taken)])
        return taken[-1]
    assert second_look(measure, lambda f: f <= 100) == kept
    assert len(taken) == looked

def built(build_dir, *benches):
    for bench in benches:
        if not os.path.exists(os.path.join(build_dir, "bench", bench)):
            pytest.fail(f"{bench} is not built (a build with tests builds the benchmarks)")


@pytest.fixture(scope="module")
def clear(build_dir):
    built(build_dir, "transport_bench")
    return ic.transport(build_dir, ["library-clear", "plain-clear", "random-clear"])


@pytest.fixture(scope="module")
def clear_with_time_outs(build_dir):
    built(build_dir, "transport_bench")
    return ic.transport(build_dir, ["library-clear", "plain-clear", "random-clear"], env=ic.TIME_OUTS)


# (figure when set, target)
ROUND_TRIP = (221, 227)  # the clear round trip above a plain socket's
RANDOM_32 = (463, 480)  # DGetRandom(32) on a clear session
# The library's TLS round trip over plain OpenSSL's. Each step runs inside
# the OpenSSL gate a fork waits for, and its socket's read or write lets
# the gate go while it waits for the HSM: one send and one receive per
# round trip, the gate entered once per direction (1.040 before the gate,
# 1.062 with a poll before each read and a wait loop around each step).
TLS_RATIO = (1.042, 1.05)


@pytest.mark.parametrize("form", ["clear", "clear_with_time_outs"])
def test_a_clear_round_trip_costs_its_target_above_a_plain_socket(form, request):
    # With HSM_SEND_TIMEOUT and HSM_RECV_TIMEOUT set too: a call that moves
    # bytes at once reads no clock.
    figures = request.getfixturevalue(form)
    own = figures["library"] - figures["plain"]
    assert own <= ROUND_TRIP[1], figures


@pytest.mark.parametrize("form", ["clear", "clear_with_time_outs"])
def test_dgetrandom_32_costs_its_target(form, request):
    figures = request.getfixturevalue(form)
    assert figures["random"] <= RANDOM_32[1], figures


def test_a_tls_round_trip_costs_its_target_over_plain_openssl(build_dir):
    built(build_dir, "transport_bench")
    figures = ic.transport(build_dir, ["library-tls", "plain-tls"], n=100)
    assert figures["library"] / figures["plain"] <= TLS_RATIO[1], figures


# The rows above whose figure is mostly OpenSSL's also hold our own share
# (tests/support/instruction_count.py own_share: the instructions of this
# tree's objects, OpenSSL's and the system's libraries left out), so a 5%
# regression of our code fails them, not only one of the whole.
# The library's own code in one TLS round trip: 416 before the gate, when
# the socket layer's read was OpenSSL's own; 694 with a poll before each
# read and a wait loop around each step; 643 with one gate entry per
# direction but the step's general loop, its error-queue guard and the
# unread-bytes look in calls of their own; 421 while the socket's writes
# could wait inside OpenSSL (the gate let go around each).
OWN_TLS_ROUND_TRIP = (394, 400)
# A session per signature opens a TLS session: its handshake steps go
# through the OpenSSL gate (24,151 and 25,771 before it; 27,169 and 28,899
# with the poll and the wait loop; 26,599 and 28,200 with the general step
# loop on every read and write, and the known-HSMs file's fingerprints built
# a byte at a time).
OWN_SIGNING_TARGETS = {
    "session_per_RSA-2048_signature": (22_003, 23_100),
    "provider_SignHash_RSA-2048": (23_599, 24_700),
}


def test_our_own_share_counts_only_this_trees_objects_from_any_folder(build_dir, monkeypatch):
    # From the build folder (where CTest runs this), an object callgrind
    # cannot name is not taken for a file of that folder.
    monkeypatch.chdir(build_dir)
    totals = {"???": 1000, None: 100, os.path.join(build_dir, "bench", "transport_bench"): 7,
              "/usr/lib/x86_64-linux-gnu/libssl.so.3": 50}
    assert ic.own_share(build_dir, totals) == 7


def test_a_tls_round_trip_costs_its_target_of_our_own_code(build_dir):
    built(build_dir, "transport_bench")
    assert ic.tls_round_trip_own(build_dir) <= OWN_TLS_ROUND_TRIP[1]


def test_the_signing_paths_cost_their_targets_of_our_own_code(build_dir):
    built(build_dir, "cost_bench")

    def within(figures):
        return all(figures[op] <= target for op, (_, target) in OWN_SIGNING_TARGETS.items())
    figures = second_look(lambda: ic.signing_own(build_dir), within)
    for operation, (_, target) in OWN_SIGNING_TARGETS.items():
        assert figures[operation] <= target, (operation, figures)


# operation: (figure when set, target)
SPB_TARGETS = {"encode": (6_152, 6_300), "decode": (17_506, 17_900)}


def test_spb_on_a_clear_session_costs_its_target_per_64_kib_message(build_dir):
    built(build_dir, "spb_bench")
    figures = ic.spb(build_dir)
    for operation, (_, target) in SPB_TARGETS.items():
        assert figures[operation] <= target, (operation, figures)


SIGNING_TARGETS = {
    "DPowerSignHash_P-256": (17_017, 17_400),
    "session_per_RSA-2048_signature": (4_776_630, 4_900_000),
    "provider_SignHash_RSA-2048": (4_769_484, 4_900_000),
}


def test_the_signing_paths_cost_their_targets(build_dir):
    built(build_dir, "cost_bench")
    def within(figures):
        return all(figures[op] <= target for op, (_, target) in SIGNING_TARGETS.items())
    figures = second_look(lambda: ic.signing(build_dir), within)
    for operation, (_, target) in SIGNING_TARGETS.items():
        assert figures[operation] <= target, (operation, figures)


ENGINE_TARGETS = {"RSA-2048": (50_038, 51_500), "P-256": (55_235, 57_000)}


def test_the_engines_signatures_cost_their_targets(build_dir):
    # Through OpenSSL as an application signs: EVP_PKEY_sign on a key the
    # engine loaded.
    built(build_dir, "engine_bench")

    def within(figures):
        return all(figures[key] <= target for key, (_, target) in ENGINE_TARGETS.items())
    figures = second_look(lambda: ic.engine(build_dir), within)
    for key, (_, target) in ENGINE_TARGETS.items():
        assert figures[key] <= target, (key, figures)


WRITE = (6_585, 6_800)  # one shared-writer write, a process of one thread, in a folder of a fixed path
KNOWN_HSMS_LINE = (4_611, 4_800)  # one line of the known-HSMs file, read at each full TLS handshake
CACHED_OPEN = (7_322, 7_600)  # an open and close the session cache answers


def test_a_shared_writer_write_costs_its_target(build_dir):
    # The figure grows with the target's path: counted in a folder whose
    # path has a fixed length, never in pytest's or TMPDIR's, so a short
    # TMPDIR hides no regression and a long one fails none.
    built(build_dir, "writer_bench")
    assert ic.writer_fixed(build_dir) <= WRITE[1]


def test_a_known_hsms_line_costs_its_target_at_each_check(build_dir):
    built(build_dir, "store_scale_bench")
    assert ic.known_hsms_read(build_dir) <= KNOWN_HSMS_LINE[1]


def test_an_open_the_session_cache_answers_costs_its_target(build_dir):
    built(build_dir, "session_cache_bench")
    figure = second_look(lambda: ic.cached_open(build_dir), lambda f: f <= CACHED_OPEN[1])
    assert figure <= CACHED_OPEN[1]


# The PKCS#11 module's C_SignInit+C_Sign over the library's own P-256
# signature, as bench/p11_instructions.sh prints it.
P11_P256_RATIO = (1.076, 1.08)
# The same signatures' whole count, over TLS, the module and the library
# loaded as an application loads them: within 1% of the tree before the
# OpenSSL gate (17,254 and 17,964; 17,835 and 18,564 with a poll before each
# read and a wait loop around each step).
P11_SIGNATURES = {"P-256": (17_334, 17_430), "RSA-2048": (18_051, 18_145)}


def test_the_pkcs11_modules_p256_signature_costs_its_ratio(build_dir):
    built(build_dir, "p11_bench")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    result = subprocess.run(["/bin/sh", os.path.join(source, "bench", "p11_instructions.sh"), build_dir, "200", "sign"],
                            capture_output=True, text=True, timeout=1500)
    assert result.returncode == 0, result.stdout + result.stderr
    match = re.search(r"^P-256 .* ratio ([\d.]+)$", result.stdout, re.M)
    assert match, result.stdout
    assert float(match.group(1)) <= P11_P256_RATIO[1], result.stdout
    for key, (_, target) in P11_SIGNATURES.items():
        match = re.search(rf"^{key} +C_SignInit\+C_Sign +(\d+) ", result.stdout, re.M)
        assert match, result.stdout
        assert int(match.group(1)) <= target, (key, result.stdout)


def test_each_target_catches_a_five_percent_regression():
    # A target a 5% regression of its figure passes holds nothing.
    rows = [ROUND_TRIP, RANDOM_32, WRITE, KNOWN_HSMS_LINE, CACHED_OPEN, *SPB_TARGETS.values(),
            *SIGNING_TARGETS.values(), *ENGINE_TARGETS.values(), OWN_TLS_ROUND_TRIP, *OWN_SIGNING_TARGETS.values(),
            *P11_SIGNATURES.values()]
    for figure, target in rows:
        assert figure <= target < figure * 1.05, (figure, target)
    # The TLS ratio names the library's round trip: 5% more of it.
    assert TLS_RATIO[0] <= TLS_RATIO[1] < TLS_RATIO[0] * 1.05
    # The module's ratio names what it adds to the library's signature: at
    # this line, about a fifth more of it fails.
    assert P11_P256_RATIO[0] <= P11_P256_RATIO[1] < P11_P256_RATIO[0] * 1.05
