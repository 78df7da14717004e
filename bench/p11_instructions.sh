#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Client instructions of the PKCS#11 module's calls next to the library
# calls they stand on, counted by callgrind in p11_bench (user space of this
# process only; the simulator is not traced), one thread, one simulator.
# The module's calls are its exported functions, as an application makes
# them (the module loaded with dlopen, C_GetFunctionList): the entry's call
# gate and session lock count. The signature's library call gives the same
# output form (ECDSA as r || s). Not a test: it prints its figures.
#
#   bench/p11_instructions.sh BUILD_DIR [operations, default 200] [groups, default "sign session random attributes find"]
#
# The session group prints the HSM requests of an RSA-2048 signature on a
# session of its own, counted from the simulator's records.
#
# The signatures run without the reconnection probe;
# MIRVAX_PKCS11_AUTO_RECONNECT=1 in the environment shows them with it.
set -eu
build=${1:?build directory}
ops=${2:-200}
groups=${3:-sign session random attributes find}
want() { case " $groups " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# inclusive NAME_PATTERN FILE: inclusive instructions of the first function
# whose name matches.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$2" 2>/dev/null | grep -E "$1" | head -1 |
    awk '{gsub(",", "", $1); print $1}'
}

run() {
  P11_BENCH_CASES=$1 valgrind --tool=callgrind --callgrind-out-file="$out/$1" \
    "$build/bench/p11_bench" "$ops" 1 1 >"$out/$1.log" 2>&1 || { cat "$out/$1.log"; exit 1; }
}

want sign && for c in P-256 RSA-2048; do
  run $c
  # Two rounds of 1 thread each: ops signatures and one warm-up per round.
  module=$(inclusive '[: ]\(anonymous namespace\)::ModuleSign\(' "$out/$c")
  library=$(inclusive '[: ]vq_bench::LibrarySign\(' "$out/$c")
  printf '%-10s C_SignInit+C_Sign %8d   DSignHashedData %8d instructions   ratio %s\n' "$c" \
    $((module / (2 * (ops + 1)))) $((library / (2 * ops))) \
    "$(awk -v m="$module" -v l="$library" -v n="$ops" 'BEGIN { printf "%.3f", (m / (2 * (n + 1))) / (l / (2 * n)) }')"
done

if want session; then
  run session-RSA
  grep -E '^requests ' "$out/session-RSA.log" | sed -E 's/^requests ([^ ]+) (.*)$/\1 HSM requests per signature \2/'
fi

if want random; then
  run random32
  module=$(inclusive '[: ]\(anonymous namespace\)::ModuleRandom\(' "$out/random32")
  library=$(inclusive '[: ]\(anonymous namespace\)::LibraryRandom\(' "$out/random32")
  printf '%-10s C_GenerateRandom(32) %8d   DGetRandom %8d instructions\n' random32 $((module / (2 * ops))) \
    $((library / (2 * ops)))
fi

if want attributes; then
  run attributes
  attrs=$(inclusive '[: ]\(anonymous namespace\)::ModuleAttributes\(' "$out/attributes")
  printf '%-10s C_GetAttributeValue (CKA_CLASS, CKA_KEY_TYPE, CKA_SIGN, CKA_TOKEN of the P-256 private key) %d instructions\n' \
    attributes $((attrs / (2 * 100 * ops)))
fi

want find && for m in 1 10 100 1000; do
  run find-$m
  rounds=$((20000 / m))
  [ "$rounds" -gt "$ops" ] && rounds=$ops
  [ "$rounds" -lt 2 ] && rounds=2
  first=$(inclusive '[: ]\(anonymous namespace\)::ModuleFindFirst\(' "$out/find-$m")
  all=$(inclusive '[: ]\(anonymous namespace\)::ModuleFind\(' "$out/find-$m")
  library=$(inclusive '[: ]\(anonymous namespace\)::LibraryFind\(' "$out/find-$m")
  printf '%-10s first search %10d   later %10d   library %10d instructions   per match %d / %d / %d\n' "find $m" \
    "$first" $(((all - first) / rounds)) $((library / rounds)) $((first / m)) $(((all - first) / rounds / m)) \
    $((library / rounds / m))
done
exit 0
