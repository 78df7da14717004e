#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Client instructions and HSM requests of each signing operation of
# cost_bench, counted by callgrind (this process only: the simulator is not
# traced) and from the simulator's own records. Per operation: the first
# ECDSA signature of a process, DPowerSignHash with a P-256 key, a session
# per RSA-2048 signature, the key storage provider's RSA-2048 SignHash.
# Prints its figures; tests/e2e/test_cost_targets.py holds them to targets.
#
#   bench/cost_instructions.sh BUILD_DIR [operations, default 20]
set -eu
build=${1:?build directory}
ops=${2:-20}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$build/bench/cost_bench" "$ops" >"$out/log" 2>"$out/err" ||
  { cat "$out/log" "$out/err"; exit 1; }

# Inclusive instructions of the first function whose name matches.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$out/cg" 2>/dev/null | grep -E "$1" | head -1 |
    awk '{gsub(",", "", $1); print $1}'
}
requests() { awk -v n="$1" '$1 == "requests" && $2 == n { print $3 }' "$out/log"; }

first=$(inclusive '[: ]\(anonymous namespace\)::FirstEcdsaSignature\(')
printf '%-34s %10d instructions\n' first_ECDSA_signature "$first"
for op in "DPowerSignHash_P-256:PowerSigns" "session_per_RSA-2048_signature:SessionPerRsaSignature" \
          "provider_SignHash_RSA-2048:ProviderSigns"; do
  name=${op%%:*}
  fn=${op#*:}
  ir=$(inclusive "[: ]\\(anonymous namespace\\)::$fn\\(")
  # Each ran once as a warm-up and then ops times.
  printf '%-34s %10d instructions   %s HSM requests per operation\n' "$name" $((ir / (ops + 1))) "$(requests "$name")"
done
