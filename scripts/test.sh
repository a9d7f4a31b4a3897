#!/usr/bin/env bash
# Installs the dependencies and runs every test four ways:
#   1. everything (tests and benchmark smoke runs) with AddressSanitizer and
#      UndefinedBehaviorSanitizer, warnings as errors;
#   2. the threaded test programs (ctest label "threads") in a plain build, since timing
#      changes without the sanitizers;
#   3. the same programs under ThreadSanitizer;
#   4. the fuzz harnesses' smoke runs and regression replays.
# Each build after the first compiles while the previous stage's tests run; beside the
# first stage's tests, after the plain build, every source and header is also compiled on
# its own (scripts/standalone.py, syntax only): the builds compile files in unity batches,
# where a file can lean on what a batch neighbour included, and the default configure
# compiles the test files one by one.
# Every build compiles the libraries at -Og, which instruments a third faster than -O1 and
# runs the tests as fast (the Release build of bench.sh and run.sh uses -O2), and without
# simdjson's forced inlining, which made each reader one huge function and was most of the
# libraries' compile time. Test and benchmark code compiles at -O0 in every build, with
# line tables only, which is enough for stack traces and halves its compile time. Test
# programs and the loopback peers compile their files sixteen to a unit, which halves it
# again (gtest's headers are read once; sixteen rather than eight saves another 8 % in the
# programs of more than eight files), and each venue's tests are a unit program and a
# threads program, not one of each per library (fewer links and part-filled units). Every
# unit of a build reads one precompiled header per set of flags (cmake/QuovixPch.cmake):
# a library unit compiles a sixth (sanitized) to a third (plain) faster, a test unit an
# eighth. The closing line gives each stage's wall time and the run's CPU time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUOVIX_TEST_BUILD_DIR:-"$root/build/test"}
plain=${QUOVIX_PLAIN_BUILD_DIR:-"$root/build/test-plain"}
tsan=${QUOVIX_TSAN_BUILD_DIR:-"$root/build/test-tsan"}
solo=${QUOVIX_STANDALONE_BUILD_DIR:-"$root/build/test-standalone"}
jobs=${QUOVIX_JOBS:-$(nproc)}

bash "$root/scripts/deps.sh"

clock() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(clock)" 'BEGIN { printf "%.0f s", b - a }'; }
# CPU seconds of every process this run has waited for (builds, tests and their children)
# into the named variable. `times` runs in this shell: a subshell's counts start at zero.
cpu_to() {  # <variable>
  times >"$times_file"
  printf -v "$1" '%s' "$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.0f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$times_file")"
}
cpu_since() {  # <variable> <start>: "N min CPU" since start, into the variable
  local now
  cpu_to now
  printf -v "$1" '%s' "$(awk -v a="$2" -v b="$now" 'BEGIN { printf "%.0f min CPU", (b - a) / 60 }')"
}

# lld links a sanitized test program in half the CPU time gold takes (gold took half the
# system time of the default linker).
lld=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

configure() {  # <dir> <flags> <cmake options...>
  local dir=$1 flags=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DQUOVIX_WERROR=ON -DQUOVIX_BUILD_TESTS=ON \
    -DQUOVIX_TEST_SHARDS=ON -DQUOVIX_TEST_UNITY_BATCH=16 -DQUOVIX_SIMDJSON_FORCE_INLINE=OFF -DQUOVIX_PCH=ON \
    "${lld[@]}" "$@"
}

# A build that runs beside the previous stage's tests: niced, so the tests keep the CPU
# they ask for (most of a test run waits on sockets, timers and child processes), and
# logged to a file that is shown when the build fails.
background_build() {  # <log> <command...>
  local log=$1
  shift
  renice -n 10 -p "$BASHPID" >/dev/null
  if ! "$@" >"$log" 2>&1; then
    tail -60 "$log"
    echo "test.sh: build failed: $* (log $log)"
    return 1
  fi
}

# Runs a test stage and a build side by side; fails when either does.
beside() {  # <seconds var> <tests command> -- <build log> <build command...>
  local var=$1 t0 status=0 build_pid
  shift
  local tests=()
  while [ "$1" != -- ]; do tests+=("$1"); shift; done
  shift
  background_build "$@" &
  build_pid=$!
  t0=$(clock)
  "${tests[@]}" || status=1
  printf -v "$var" '%s' "$(since "$t0")"
  wait "$build_pid" || status=1
  return "$status"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

plain_build() {
  configure "$plain" "-Og -g1 -DNDEBUG" -DQUOVIX_SANITIZE=OFF -DQUOVIX_TSAN=OFF \
    -DQUOVIX_TEST_SUBSET=threads -DQUOVIX_BUILD_BENCH=OFF -DQUOVIX_TEST_CODE_FLAGS=-O0 &&
    cmake --build "$plain" -j "$jobs" --target quovix_thread_tests
}
tsan_build() {
  configure "$tsan" "-Og -g1 -DNDEBUG" -DQUOVIX_SANITIZE=OFF -DQUOVIX_TSAN=ON \
    -DQUOVIX_TEST_SUBSET=threads -DQUOVIX_BUILD_BENCH=OFF -DQUOVIX_TEST_CODE_FLAGS=-O0 &&
    cmake --build "$tsan" -j "$jobs" --target quovix_thread_tests
}
# Configured only, for its compile database: no unity batches, no precompiled headers.
# At -O0: a syntax-only pass generates no code, so the optimisation level changes only
# what the system headers add under __OPTIMIZE__ (inline copies of library functions),
# which cost the whole check 6 % more CPU time; the builds compile every file at -Og.
standalone_check() {
  cmake -S "$root" -B "$solo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DQUOVIX_WERROR=ON -DQUOVIX_BUILD_TESTS=ON \
    -DQUOVIX_BUILD_BENCH=ON -DQUOVIX_TEST_SUBSET= -DQUOVIX_UNITY_BUILD=OFF -DQUOVIX_TEST_UNITY_BATCH=0 \
    -DQUOVIX_PCH=OFF -DQUOVIX_SANITIZE=OFF -DQUOVIX_TSAN=OFF >/dev/null &&
    python3 "$root/scripts/standalone.py" "$solo" --jobs "$jobs"
}
plain_build_and_standalone() { plain_build && standalone_check; }
mkdir -p "$root/build"
logs=$(mktemp -d "$root/build/test-logs.XXXXXX")
times_file=$(mktemp "$root/build/test-times.XXXXXX")

t_all=$(clock)
t0=$(clock)
cpu_to c0
configure "$build" "-Og -g1 -DNDEBUG" -DQUOVIX_SANITIZE=ON -DQUOVIX_TSAN=OFF \
  -DQUOVIX_TEST_SUBSET= -DQUOVIX_BUILD_BENCH=ON -DQUOVIX_TEST_CODE_FLAGS=-O0 \
  -DQUOVIX_TEST_CODE_LIBRARY_SUBJECT_FLAGS=-fno-sanitize=null,alignment,vptr
cmake --build "$build" -j "$jobs"
cpu_since c "$c0"
build_asan="$(since "$t0"), $c"

# Each later build compiles while the tests of the one before run.
t0=$(clock)
cpu_to c0
beside run_asan ctest --test-dir "$build" --output-on-failure -j "$jobs" -- \
  "$logs/plain-build.log" plain_build_and_standalone
cpu_since c "$c0"
stage_asan="$(since "$t0"), $c"
standalone=$(sed -n 's/^standalone.py: \(.* compiled alone in [^;]*\);.*/\1/p' "$logs/plain-build.log")

t0=$(clock)
cpu_to c0
beside run_plain ctest --test-dir "$plain" --output-on-failure -j "$jobs" -L threads -- \
  "$logs/tsan-build.log" tsan_build
cpu_since c "$c0"
stage_plain="$(since "$t0"), $c"

# The fuzz harnesses (clang, libFuzzer): built while the ThreadSanitizer tests run, then
# run a bounded number of times each on their seed corpora, and every input that once
# found a fault replayed.
t0=$(clock)
cpu_to c0
beside run_tsan ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L threads -- \
  "$logs/fuzz-build.log" env QUOVIX_JOBS="$jobs" QUOVIX_FUZZ_QUICK_BUILD=1 \
  bash "$root/scripts/fuzz.sh" --build
cpu_since c "$c0"
stage_tsan="$(since "$t0"), $c"

t0=$(clock)
cpu_to c0
QUOVIX_JOBS=$jobs QUOVIX_FUZZ_QUICK_BUILD=1 bash "$root/scripts/fuzz.sh" --smoke
cpu_since c "$c0"
run_fuzz="$(since "$t0"), $c"
rm -rf "$logs"

cpu_since c 0
rm -f "$times_file"
echo "test.sh: $(since "$t_all") in all, $c: asan+ubsan build $build_asan;" \
  "asan+ubsan tests $run_asan beside the plain threads build and the standalone check" \
  "($stage_asan; standalone: $standalone);" \
  "plain threads tests $run_plain beside the tsan threads build ($stage_plain);" \
  "tsan threads tests $run_tsan beside the fuzz build ($stage_tsan);" \
  "fuzz smoke runs $run_fuzz"
