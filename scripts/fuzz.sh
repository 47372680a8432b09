#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each for a fixed time, then fails on
# any crash, leak, hang or sanitizer report; the input that caused it is kept in build-fuzz/artifacts/.
#   bash scripts/fuzz.sh [seconds per target, default 30] [target ...]
# FUZZ_JOBS=n runs n targets at a time (default 1). What each run found is kept in
# build-fuzz/corpus/<target>/ and grows the next run's start; its log is build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
build=build-fuzz
jobs="${FUZZ_JOBS:-1}"

build_start=$(date +%s)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Fuzz \
  -DTOVEL_FUZZ=ON -DTOVEL_BUILD_TESTS=OFF -DTOVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
build_end=$(date +%s)

mkdir -p "$build/artifacts" "$build/logs" "$build/corpus"
rm -rf "$build/tmp"
mkdir -p "$build/tmp"
export TOVEL_TEST_TMP="$PWD/$build/tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# A small stack: recursion that outside input can deepen overflows it within the few kilobytes a
# fuzzer's inputs have, while the readers' depth limit of 256 levels stays well inside it.
ulimit -s 512

# Runs one target; its verdict line goes to the log's end for the summary below.
run_target() {
  local name="$1" dir="$2" log="$build/logs/$1.log"
  mkdir -p "$build/corpus/$name"
  # Standard output is closed: the code under test logs there.
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -print_final_stats=1 -dict="$dir/$name.dict" -artifact_prefix="$PWD/$build/artifacts/$name-" \
      "$build/corpus/$name" "$dir/corpus/$name" >"$log" 2>&1; then
    local runs seconds
    read -r runs seconds < <(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1 | awk '{ print $2, $5 }')
    runs="${runs:-0}"
    seconds="${seconds:-0}"
    echo "ok      $name: $runs runs in $seconds s, $((runs / (seconds > 0 ? seconds : 1))) a second"
  else
    echo "FAILED  $name (log $log):"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|Base64' "$log" | head -8
    return 1
  fi
}

selected=("$@")
failed=0
running=0
while IFS=$'\t' read -r name dir; do
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " =~ " $name " ]]; then
    continue
  fi
  run_target "$name" "$dir" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done <"$build/fuzz/targets.txt"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
run_end=$(date +%s)

echo "fuzz build time: $((build_end - build_start)) s, fuzz run time: $((run_end - build_end)) s ($seconds s a target, $jobs at a time)"
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault: see above"
  exit 1
fi
