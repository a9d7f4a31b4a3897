#!/usr/bin/env bash
# Installs the dependencies, builds Release (no sanitizers) and runs every benchmark;
# each table shows our code beside its baseline from the same run, and the hot-path summary
# (scripts/bench_summary.py) ends the output.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUOVIX_BENCH_BUILD_DIR:-"$root/build/bench"}

bash "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUOVIX_SANITIZE=OFF \
  -DQUOVIX_BUILD_TESTS=OFF \
  -DQUOVIX_BUILD_BENCH=ON
cmake --build "$build" -j "${QUOVIX_JOBS:-$(nproc)}"

# Each program also writes its figures as JSON; the programs the summary reads repeat each
# benchmark, in random interleaved order so that ours and its baseline share the machine's
# load, show the aggregates and keep every repetition in the JSON: the summary takes the
# medians, so one noisy interval does not decide a row, and prints the spread.
out=${QUOVIX_BENCH_OUT:-"$build/bench-json"}
mkdir -p "$out"
hot=" $(python3 "$root/scripts/bench_summary.py" --binaries | tr '\n' ' ') "
# QUOVIX_BENCH_SUMMARY_ONLY=1 runs only what the summary reads.
only=${QUOVIX_BENCH_SUMMARY_ONLY:-0}
# Every program runs pinned to the last three CPUs this shell may use (the two-thread
# benchmarks pin one thread to each of two of them, the session path its loopback peer to
# the third), away from CPU 0's interrupts; QUOVIX_BENCH_CPUS overrides the list, empty
# runs unpinned.
if [[ -z "${QUOVIX_BENCH_CPUS+set}" ]]; then
  QUOVIX_BENCH_CPUS=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-3:])))')
fi
pin=()
if [[ -n "$QUOVIX_BENCH_CPUS" ]]; then pin=(taskset -c "$QUOVIX_BENCH_CPUS"); fi
for b in "$build"/bench/quovix_*_bench; do
  name=$(basename "$b")
  if [[ "$only" == 1 && "$hot" != *" $name "* ]]; then continue; fi
  echo "== $name"
  reps=()
  if [[ "$only" == 1 ]]; then
    reps=(--benchmark_filter="$(python3 "$root/scripts/bench_summary.py" --filter "$name")")
  fi
  if [[ "$hot" == *" $name "* ]]; then
    reps+=(--benchmark_repetitions="${QUOVIX_BENCH_REPETITIONS:-9}"
          --benchmark_display_aggregates_only=true
          --benchmark_enable_random_interleaving=true)
  fi
  "${pin[@]}" "$b" "${reps[@]}" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@"
done

python3 "$root/scripts/bench_summary.py" "$out"
