#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Client instructions of one known-HSMs check and one credential-store
# look-up, and per entry, with 100, 10,000 and 40,000 entries, counted by
# callgrind in store_scale_bench (user space only). Not a test: it prints
# its figures; the per-entry ones stay flat while the reads are linear.
#
#   bench/store_scale_instructions.sh BUILD_DIR
set -eu
build=${1:?build directory}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each is counted from its caller (inclusive), so all it calls counts: the
# file's read and parse included.
for n in 100 10000 40000; do
  case $n in 100) calls=4001 ;; 10000) calls=101 ;; *) calls=31 ;; esac  # the bench's rounds and its warm-up call
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$n" "$build/bench/store_scale_bench" "$n" > /dev/null \
    2>"$out/err.$n" || { cat "$out/err.$n"; exit 1; }
  for fn in KnownHsmsCheck CredentialLookup; do
    total=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.$n" 2>/dev/null |
            grep -E "[: ]\(anonymous namespace\)::$fn\(" | head -1 | awk '{gsub(",", "", $1); print $1}')
    echo "$fn entries=$n instr_per_check=$((total / calls)) instr_per_entry=$((total / calls / n))"
  done
done
