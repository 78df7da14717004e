#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Instructions per round trip of the transport benchmark's four exchanges
# and of DGetRandom(32) on a clear session,
# counted by callgrind (user space of this process only; the simulator is
# not traced). Not a test: it prints its figures.
#
#   bench/transport_instructions.sh BUILD_DIR [round_trips]
set -eu
build=${1:?build directory}
count=${2:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind \
  "--dump-after=(anonymous namespace)::MeasureLibrary(vq_test::HsmSim const&, unsigned int, int)" \
  "--dump-after=(anonymous namespace)::MeasurePlain(vq_test::HsmSim const&, bool, int)" \
  "--dump-after=(anonymous namespace)::MeasureRandom(vq_test::HsmSim&, unsigned int, int)" \
  --callgrind-out-file="$out/cg" "$build/bench/transport_bench" "$count" >"$out/log" 2>&1
calls=$((count + 100))  # the benchmark warms up with 100 exchanges
i=1
for name in "library, clear" "plain socket, clear" "library, TLS" "plain OpenSSL, TLS" "DGetRandom(32), clear"; do
  ir=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.$i" 2>/dev/null |
       grep -E "Measure(Library|Plain|Random)\(.*lambda\(\)#1\}>::_M_invoke\(std::_Any_data const&\) \[" |
       head -1 | awk '{gsub(",", "", $1); print $1}')
  printf '%-22s %8d instructions per round trip\n' "$name" $((ir / calls))
  i=$((i + 1))
done
