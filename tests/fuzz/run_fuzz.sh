#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a libFuzzer target for a bounded time: new inputs go to a work corpus
# in the build tree, the seeds in the source tree stay untouched.
# usage: run_fuzz.sh BINARY WORK_DIR SEED_DIR DICT|- SECONDS
set -eu
bin=$1 work=$2 seeds=$3 dict=$4 seconds=$5
mkdir -p "$work/corpus" "$work/artifacts"
set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/"
[ "$dict" = "-" ] || set -- "$@" -dict="$dict"
exec "$bin" "$@" "$work/corpus" "$seeds"
