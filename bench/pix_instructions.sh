#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Client instructions of a PIX request that needs a new connection on a
# pooled handle (TLS handshake signed by the HSM, the TLS material read from
# it), next to a plain libcurl client making the same request on a new
# connection with its key in a file, counted by callgrind in pix_bench (this
# process only: neither the simulator nor the HTTPS server is traced). Not a
# test: it prints its figures.
#
#   bench/pix_instructions.sh BUILD_DIR [requests, default 10]
set -eu
build=${1:?build directory}
count=${2:-10}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$build/bench/pix_bench" 20 "$count" >"$out/log" 2>&1 ||
  { cat "$out/log"; exit 1; }

# Inclusive instructions of the first function whose name matches.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$out/cg" 2>/dev/null | grep -E "$1" | head -1 |
    awk '{gsub(",", "", $1); print $1}'
}

library=$(inclusive '[: ]\(anonymous namespace\)::NewConnections\(')
plain=$(inclusive '[: ]\(anonymous namespace\)::PlainNewConnections\(')
hook=$(inclusive '[: ]SslContextHook\(')
calls=$((count + 1))  # one warm-up each; the callback also ran for the first warm request
hsm=$(grep -E "^new connection" "$out/log" | sed -E 's/.*, ([0-9.]+) HSM requests each.*/\1/')
printf 'new PIX connection   library %10d (TLS material callback %d)   plain libcurl %10d instructions   ratio %s   HSM requests %s\n' \
  $((library / calls)) $((hook / (calls + 1))) $((plain / calls)) \
  "$(awk -v l="$library" -v p="$plain" 'BEGIN { printf "%.2f", l / p }')" "$hsm"
