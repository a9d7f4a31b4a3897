#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/, clang-14) and runs them.
#   scripts/fuzz.sh [seconds]   each harness for that long (default 600), at most
#                               QUOVIX_FUZZ_JOBS (default 4) at once; new inputs are kept
#                               in the work corpus (QUOVIX_FUZZ_CORPUS, default
#                               build/fuzz-corpus/<harness>), seeded from fuzz/corpus/.
#   QUOVIX_FUZZ_ONLY="a b"     runs only those harnesses.
#   scripts/fuzz.sh --build     only builds them.
#   scripts/fuzz.sh --smoke     the CI run: every harness for a bounded number of runs on
#                               its seed corpus (nothing is written into the tree), then
#                               every input under fuzz/regressions/<harness>/ replayed.
# A crash leaves its input under build/fuzz/artifacts/; copy it to fuzz/regressions/<harness>/
# once the fault is fixed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# QUOVIX_FUZZ_QUICK_BUILD=1 (the CI's build and smoke runs): a build of its own without
# simdjson's forced inlining, which was most of the readers' compile time; the harnesses
# run a little slower, which a bounded smoke run does not mind. Fuzzing for real keeps it.
# (At -O0 the build cost a third less, but the smoke runs took several times as long.)
quick=${QUOVIX_FUZZ_QUICK_BUILD:-0}
quick_args=()
if [ "$quick" = 1 ]; then
  build=${QUOVIX_FUZZ_BUILD_DIR:-"$root/build/fuzz-quick"}
  quick_args=(-DQUOVIX_SIMDJSON_FORCE_INLINE=OFF -DQUOVIX_PCH=ON
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
else
  build=${QUOVIX_FUZZ_BUILD_DIR:-"$root/build/fuzz"}
fi
corpus=${QUOVIX_FUZZ_CORPUS:-"$root/build/fuzz-corpus"}
jobs=${QUOVIX_FUZZ_JOBS:-4}
build_jobs=${QUOVIX_JOBS:-$(nproc)}
smoke_runs=${QUOVIX_FUZZ_SMOKE_RUNS:-4000}

mode=long
seconds=600
case "${1:-}" in
  --smoke) mode=smoke ;;
  --build) mode=build ;;
  "") ;;
  *) seconds=$1 ;;
esac

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
  "${quick_args[@]}" >/dev/null
cmake --build "$build" -j "$build_jobs" --target quovix_fuzzers
[ "$mode" = build ] && exit 0

harnesses=()
for f in "$root"/fuzz/*_fuzz.cpp; do
  n=$(basename "$f" _fuzz.cpp)
  if [ -n "${QUOVIX_FUZZ_ONLY:-}" ] && [[ " $QUOVIX_FUZZ_ONLY " != *" $n "* ]]; then continue; fi
  harnesses+=("$n")
done

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One harness: runs it, prints its last status line, returns its exit status.
run_one() {  # <harness> <mode> <seconds>
  local n=$1 how=$2 secs=$3 bin="$build/fuzz_$1" log="$build/logs/$1.log"
  local seeds="$root/fuzz/corpus/$n" work
  local opts=(-artifact_prefix="$build/artifacts/$n-" -print_final_stats=1)
  if [ "$how" = smoke ]; then
    work=$(mktemp -d)
    "$bin" "${opts[@]}" -runs="$smoke_runs" -max_total_time=20 "$work" "$seeds" >"$log" 2>&1 ||
      { rm -rf "$work"; echo "fuzz $n: FAILED (log $log)"; tail -40 "$log"; return 1; }
    rm -rf "$work"
  else
    work="$corpus/$n"
    mkdir -p "$work"
    "$bin" "${opts[@]}" -max_total_time="$secs" -rss_limit_mb=2048 "$work" "$seeds" >"$log" 2>&1 ||
      { echo "fuzz $n: FAILED (log $log)"; tail -40 "$log"; return 1; }
  fi
  echo "fuzz $n: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') executions"
}

status=0
running=0
for n in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$n" "$mode" "$seconds" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

# Every input once found a fault; each must now pass.
for n in "${harnesses[@]}"; do
  dir="$root/fuzz/regressions/$n"
  [ -d "$dir" ] || continue
  mapfile -t inputs < <(find "$dir" -type f | sort)
  [ "${#inputs[@]}" -eq 0 ] && continue
  if "$build/fuzz_$n" "${inputs[@]}" >"$build/logs/$n-regressions.log" 2>&1; then
    echo "fuzz $n: ${#inputs[@]} regression inputs pass"
  else
    echo "fuzz $n: regression replay FAILED"
    tail -40 "$build/logs/$n-regressions.log"
    status=1
  fi
done
exit "$status"
