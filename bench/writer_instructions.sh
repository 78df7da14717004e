#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# System calls and user-space instructions of one write by the shared file
# writer (writer_bench), into an empty folder and into a folder of 10,000
# other files, in a process of one thread and in one with a second thread:
# the first write of a process, and each write after it. Not a test: it
# prints its figures. System calls are counted by strace (a run of WRITES
# writes less a run of none), instructions by callgrind inside the writer's
# entry point.
#
#   bench/writer_instructions.sh BUILD_DIR [WRITES, default 200] [FOLDER SIZES, default "0 10000"]
set -eu
build=${1:?build directory}
writes=${2:-200}
sizes=${3:-0 10000}
bench="$build/bench/writer_bench"
out=$(mktemp -d "${TMPDIR:-/tmp}/writer_bench.XXXXXX")
trap 'rm -rf "$out"' EXIT INT TERM HUP
syscalls() {  # folder files writes threads -> the system calls of the whole run
  strace -f -c -o "$out/strace" "$bench" "$1" "$2" "$3" "$4"
  awk '/^[ ]*[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { n += $4 } END { print n + 0 }' "$out/strace"
}
instructions() {  # folder files writes threads -> instructions inside the writer
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" \
    --toggle-collect='vq::platform::WriteFileAtomically*' "$bench" "$1" "$2" "$3" "$4" 2>/dev/null
  callgrind_annotate "$out/cg" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
}
for threads in 1 2; do
  for files in $sizes; do
    folder="$out/folder$files"
    "$bench" "$folder" "$files" 0
    base=$(syscalls "$folder" "$files" 0 "$threads")
    first=$(( $(syscalls "$folder" "$files" 1 "$threads") - base ))
    many=$(( $(syscalls "$folder" "$files" "$writes" "$threads") - base ))
    i_first=$(instructions "$folder" "$files" 1 "$threads")
    i_many=$(instructions "$folder" "$files" "$writes" "$threads")
    echo "threads=$threads files=$files first_write: syscalls=$first instructions=$i_first;" \
      "later writes: syscalls_per_write=$(( (many - first) / (writes - 1) ))" \
      "instructions_per_write=$(( (i_many - i_first) / (writes - 1) ))"
  done
done
