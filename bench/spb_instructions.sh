#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Client instructions of one SPB protection or opening of a 64 KiB message
# (single-shot and streamed) next to a plain client that moves the same
# messages, on clear and TLS sessions, counted by callgrind in spb_bench
# (the calling thread's own work: neither the simulator nor the plain
# client's peer thread is counted). Not a test: it prints its figures.
#
#   bench/spb_instructions.sh BUILD_DIR [rounds, default 20]
set -eu
build=${1:?build directory}
rounds=${2:-20}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$build/bench/spb_bench" "$rounds" >"$out/log" 2>&1 ||
  { cat "$out/log"; exit 1; }

# inclusive NAME_PATTERN: inclusive instructions of the first function whose
# name matches, per message (each function ran rounds + 1 times).
per_message() {
  ir=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/cg" 2>/dev/null | grep -E "$1" | head -1 |
       awk '{gsub(",", "", $1); print $1}')
  echo $((${ir:-0} / (rounds + 1)))
}

for kind in clear TLS; do
  if [ "$kind" = TLS ]; then t=true; plain_enc=1; plain_dec=3; else t=false; plain_enc=0; plain_dec=2; fi
  enc_plain=$(per_message "::PlainRun<$plain_enc>\\(")
  dec_plain=$(per_message "::PlainRun<$plain_dec>\\(")
  for c in "DSPBEncode:LibraryEncode:$enc_plain" "DSPBDecode:LibraryDecode:$dec_plain" \
           "streamed encode:LibraryEncodeStreamed:$enc_plain" "streamed decode:LibraryDecodeStreamed:$dec_plain"; do
    name=${c%%:*}; rest=${c#*:}; fn=${rest%%:*}; plain=${rest#*:}
    lib=$(per_message "::$fn<$t>\\(")
    printf '%-6s %-16s library %9d   plain %9d instructions   ratio %s\n' "$kind" "$name" "$lib" "$plain" \
      "$(awk -v l="$lib" -v p="$plain" 'BEGIN { if (p > 0) printf "%.3f", l / p; else print "-" }')"
  done
done
