#!/usr/bin/env bash
# Installs the dependencies, builds Release (no sanitizers) and runs every benchmark;
# each table shows our code beside its baseline from the same run.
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

for b in "$build"/bench/quovix_*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
