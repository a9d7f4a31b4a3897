#!/usr/bin/env bash
# Installs the dependencies and runs every test three ways:
#   1. everything (tests and benchmark smoke runs) with AddressSanitizer and
#      UndefinedBehaviorSanitizer, warnings as errors;
#   2. the threaded test programs (ctest label "threads") in a plain build, since timing
#      changes without the sanitizers;
#   3. the same programs under ThreadSanitizer.
# Every build compiles the libraries at -O1 (the Release build of bench.sh and run.sh uses
# -O2); test and benchmark code compiles at -O0 in all three, with line tables only,
# which is enough for stack traces and halves its compile time. Test programs compile
# their files four to a unit, which halves it again (gtest's headers are read once).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUOVIX_TEST_BUILD_DIR:-"$root/build/test"}
plain=${QUOVIX_PLAIN_BUILD_DIR:-"$root/build/test-plain"}
tsan=${QUOVIX_TSAN_BUILD_DIR:-"$root/build/test-tsan"}
jobs=${QUOVIX_JOBS:-$(nproc)}

bash "$root/scripts/deps.sh"

clock() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(clock)" 'BEGIN { printf "%.0f s", b - a }'; }

configure() {  # <dir> <flags> <cmake options...>
  local dir=$1 flags=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DQUOVIX_WERROR=ON -DQUOVIX_BUILD_TESTS=ON \
    -DQUOVIX_TEST_SHARDS=ON -DQUOVIX_TEST_UNITY_BATCH=4 "$@"
}

t0=$(clock)
configure "$build" "-O1 -g1 -DNDEBUG" -DQUOVIX_SANITIZE=ON -DQUOVIX_TSAN=OFF \
  -DQUOVIX_TEST_SUBSET= -DQUOVIX_BUILD_BENCH=ON -DQUOVIX_TEST_CODE_FLAGS=-O0
cmake --build "$build" -j "$jobs"
build_asan=$(since "$t0")

t0=$(clock)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs"
run_asan=$(since "$t0")

t0=$(clock)
configure "$plain" "-O1 -g1 -DNDEBUG" -DQUOVIX_SANITIZE=OFF -DQUOVIX_TSAN=OFF \
  -DQUOVIX_TEST_SUBSET=threads -DQUOVIX_BUILD_BENCH=OFF -DQUOVIX_TEST_CODE_FLAGS=-O0
cmake --build "$plain" -j "$jobs" --target quovix_thread_tests
build_plain=$(since "$t0")
t0=$(clock)
ctest --test-dir "$plain" --output-on-failure -j "$jobs" -L threads
run_plain=$(since "$t0")

t0=$(clock)
configure "$tsan" "-O1 -g1 -DNDEBUG" -DQUOVIX_SANITIZE=OFF -DQUOVIX_TSAN=ON \
  -DQUOVIX_TEST_SUBSET=threads -DQUOVIX_BUILD_BENCH=OFF -DQUOVIX_TEST_CODE_FLAGS=-O0
cmake --build "$tsan" -j "$jobs" --target quovix_thread_tests
build_tsan=$(since "$t0")
t0=$(clock)
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L threads
run_tsan=$(since "$t0")

# The fuzz harnesses (clang, libFuzzer): built, run a bounded number of times each on
# their seed corpora, and every input that once found a fault replayed.
t0=$(clock)
QUOVIX_JOBS=$jobs bash "$root/scripts/fuzz.sh" --smoke
run_fuzz=$(since "$t0")

echo "test.sh: asan+ubsan build $build_asan, tests $run_asan;" \
  "plain threads build $build_plain, tests $run_plain;" \
  "tsan threads build $build_tsan, tests $run_tsan;" \
  "fuzz build and smoke runs $run_fuzz"
