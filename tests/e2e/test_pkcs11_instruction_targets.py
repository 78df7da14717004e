# SPDX-License-Identifier: Apache-2.0
"""Instruction and request targets of the PKCS#11 module's own operations,
called as an application calls them (bench/p11_ops_bench: the module loaded
with dlopen, a clear connection to the simulated HSM). Each is counted as
the operation's own cost, callgrind's count of a run of N operations less a
run of 2N (tests/support/instruction_count.py): the whole, and the share of
this tree's own objects (the module and the library), which a change of our
code moves by as much even where the system's and OpenSSL's libraries do
most of the work. Counts are exact on any machine and under any load, so
each target sits less than 5% above its figure; the HSM requests of each
operation, from the simulator's records, are exact. The figures beside each
target are what the tree measured when the target was set
(docs/development.md says how to move one)."""
import os

import pytest

import instruction_count as ic

# case: (whole: figure, target), (own share: figure, target), HSM requests.
# Our own share is exact, so its targets sit closer where a cost this
# round took away would otherwise pass (the tree before it measured
# open-close 206,807, find-1 23,525, find-100 1,746,602, attributes 4,348,
# create-destroy 31,025, login 106,678 of its own).
TARGETS = {
    # C_OpenSession + C_CloseSession beside another session of the
    # application (logged in): the close touches the session's own handles.
    "open-close": ((46_580, 48_500), (10_353, 10_600), 3),
    # A search by label (C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal)
    # of token objects another program made, whose handles are made.
    "find-1": ((39_427, 41_300), (23_066, 23_400), 1),
    "find-100": ((3_124_417, 3_270_000), (1_713_944, 1_738_000), 1),
    # The same search of 100 token objects this process made: their handles
    # know they are token objects, so no match asks its metadata again.
    "find-own-100": ((3_094_075, 3_130_000), (1_678_637, 1_700_000), 1),
    # C_GetAttributeValue of four attributes held in the module.
    "attributes": ((4_325, 4_530), (3_858, 4_040), 0),
    # C_CreateObject + C_DestroyObject of a session data object. Its making
    # is recorded for a child forked meanwhile (29,696 of its own without).
    "create-destroy": ((74_018, 77_700), (30_021, 30_300), 6),
    # C_Login of the application's one session.
    "login": ((94_109, 98_200), (8_498, 8_800), 3),
}


@pytest.fixture(scope="module")
def bench(build_dir):
    if not os.path.exists(os.path.join(build_dir, "bench", "p11_ops_bench")):
        pytest.fail("p11_ops_bench is not built (a build with tests builds the benchmarks)")
    return build_dir


@pytest.mark.parametrize("case", list(TARGETS))
def test_the_modules_operation_costs_its_targets_and_requests(bench, case):
    (_, whole), (_, own), requests = TARGETS[case]
    figures = ic.p11_operation(bench, case)
    assert figures["requests"] == requests, figures
    assert figures["own"] <= own, figures
    assert figures["total"] <= whole, figures


def test_each_target_catches_a_five_percent_regression():
    # A target a 5% regression of its figure passes holds nothing.
    for case, ((figure, target), (own_figure, own_target), _) in TARGETS.items():
        assert figure <= target < figure * 1.05, case
        assert own_figure <= own_target < own_figure * 1.05, case


# With the user's shared refusal record present (another password refused
# by another process), each operation costs within 5% of the same with a
# private runtime folder and no record in it, a thread's first open included: the record's digest is made once per
# process, not per thread nor per read, and a record that is still the file
# read before is not read again. Each pair is measured in one run, so the
# rows hold on any machine; the HSM requests are the same. (What a thread's
# first open costs beyond a later one, 8,200 instructions against 87,200, is
# the C library making the thread's storage of the module and the library,
# with or without a record.)
RECORD_PAIRS = {
    "open-close-record": "open-close-folder",
    "login-record": "login-folder",
    "first-open-record": "first-open-folder",
}


@pytest.mark.parametrize("case", list(RECORD_PAIRS))
def test_a_refusal_record_costs_what_no_record_costs(bench, case):
    with_record = ic.p11_operation(bench, case)
    reference = ic.p11_operation(bench, RECORD_PAIRS[case])
    assert with_record["own"] <= reference["own"] * 1.05, (with_record, reference)
    assert with_record["total"] <= reference["total"] * 1.05, (with_record, reference)
    assert with_record["requests"] == reference["requests"], (with_record, reference)
