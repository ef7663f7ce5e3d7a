#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (fuzz preset: clang,
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh ci                   every target for a bounded time, in
#                                        parallel; fails on any finding and
#                                        prints the input in base64
#   scripts/fuzz.sh run TARGET [SECONDS] one target for longer (default 600 s),
#                                        keeping what it finds in
#                                        build/fuzz/corpus/TARGET for next time
#   scripts/fuzz.sh merge TARGET         adds the inputs of that kept corpus
#                                        that reach new code to the seeds in
#                                        tests/fuzz/corpus/TARGET
#   scripts/fuzz.sh list                 the targets
# TARGET is a name such as http_framing (the program is fuzz_http_framing).
#   QUELM_FUZZ_SECONDS  seconds per target in ci (default 60)
#   QUELM_FUZZ_BUDGET   ci's wall-clock budget for running the targets
#                       (default 180 s: on 2 cores 45 s each, on 4 or more
#                       the full 60); the time per target shrinks to fit
#   QUELM_JOBS          targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

TARGETS=(http_framing form_cookie page_protocol layout caption stored_policy pg_row)
BIN=build/fuzz/tests/fuzz

build() {
  quelm_need_packages "${QUELM_BUILD_PACKAGES[@]}" "${QUELM_FUZZ_PACKAGES[@]}"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${QUELM_JOBS:-$(quelm_jobs)}"
}

# The flags every run shares: the target's dictionary, stats at the end, and
# sanitizer reports that stop the run.
fuzz_flags() {
  local name=$1
  FLAGS=(-print_final_stats=1 -timeout=10 -rss_limit_mb=2048)
  [ -f "tests/fuzz/dict/$name.dict" ] && FLAGS+=("-dict=tests/fuzz/dict/$name.dict")
  return 0
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

check_target() {
  local t
  for t in "${TARGETS[@]}"; do [ "$t" = "$1" ] && return 0; done
  echo "Unknown target '$1'; one of: ${TARGETS[*]}" >&2
  exit 2
}

# One bounded run in its own directory: new inputs go to work/, the repo's
# seeds are read only, findings land in the directory as crash-*, leak-*,
# timeout-* or oom-*.
run_one() {
  local name=$1 seconds=$2 dir=$3
  rm -rf "$dir" && mkdir -p "$dir/work"
  fuzz_flags "$name"
  local rc=0
  "$BIN/fuzz_$name" "${FLAGS[@]}" -max_total_time="$seconds" -artifact_prefix="$dir/" \
    "$dir/work" "tests/fuzz/corpus/$name" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

# "name  execs/s  coverage" from a run's log, or its finding.
report_one() {
  local name=$1 dir=$2
  local rc execs cov ft finding
  rc=$(cat "$dir/rc")
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  finding=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -1)
  if [ "$rc" = 0 ] && [ -z "$finding" ]; then
    printf '  %-14s %8s execs/s  coverage %5s edges, %6s features\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}"
    return 0
  fi
  echo "  $name: FINDING (exit $rc)"
  grep -E 'invariant broken|ERROR: |runtime error|SUMMARY' "$dir/log" | head -8 | sed 's/^/    /'
  grep -E '^    #[0-9]+ ' "$dir/log" | head -12 || true
  if [ -n "$finding" ]; then
    echo "    input ($(basename "$finding"), $(wc -c <"$finding") bytes), base64:"
    base64 -w 76 "$finding" | sed 's/^/    /'
    echo "    to reproduce: base64 -d > input; $BIN/fuzz_$name input"
  else
    tail -20 "$dir/log" | sed 's/^/    /'
  fi
  return 1
}

ci() {
  build
  local jobs=${QUELM_JOBS:-$(quelm_jobs)}
  [ "$jobs" -gt "${#TARGETS[@]}" ] && jobs=${#TARGETS[@]}
  [ "$jobs" -lt 1 ] && jobs=1
  local seconds=${QUELM_FUZZ_SECONDS:-60} budget=${QUELM_FUZZ_BUDGET:-180}
  local rounds=$(( (${#TARGETS[@]} + jobs - 1) / jobs ))
  if [ $(( rounds * seconds )) -gt "$budget" ]; then
    seconds=$(( budget / rounds ))
    [ "$seconds" -lt 10 ] && seconds=10
  fi
  echo "Fuzzing ${#TARGETS[@]} targets for ${seconds} s each, $jobs at a time"
  local out=build/fuzz/ci
  rm -rf "$out" && mkdir -p "$out"
  local name running=0
  for name in "${TARGETS[@]}"; do
    run_one "$name" "$seconds" "$out/$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  local failed=0
  for name in "${TARGETS[@]}"; do report_one "$name" "$out/$name" || failed=1; done
  if [ "$failed" != 0 ]; then
    echo "Fuzzing found a fault (logs in $out)."
    return 1
  fi
}

run_long() {
  local name=$1 seconds=${2:-600}
  check_target "$name"
  build
  local corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus" build/fuzz/findings
  fuzz_flags "$name"
  echo "Fuzzing $name for $seconds s; new inputs in $corpus, findings in build/fuzz/findings"
  "$BIN/fuzz_$name" "${FLAGS[@]}" -max_total_time="$seconds" -artifact_prefix=build/fuzz/findings/ \
    "$corpus" "tests/fuzz/corpus/$name"
}

merge() {
  local name=$1
  check_target "$name"
  build
  local corpus=build/fuzz/corpus/$name
  [ -d "$corpus" ] || { echo "No kept corpus at $corpus: run '$0 run $name' first." >&2; exit 2; }
  "$BIN/fuzz_$name" -merge=1 "tests/fuzz/corpus/$name" "$corpus"
  echo "Seeds now in tests/fuzz/corpus/$name: $(find "tests/fuzz/corpus/$name" -type f | wc -l)"
}

case "${1:-}" in
  ci) ci ;;
  run) [ $# -ge 2 ] || { echo "usage: $0 run TARGET [SECONDS]" >&2; exit 2; }; run_long "$2" "${3:-600}" ;;
  merge) [ $# -ge 2 ] || { echo "usage: $0 merge TARGET" >&2; exit 2; }; merge "$2" ;;
  list) printf '%s\n' "${TARGETS[@]}" ;;
  *) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
