#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: a package that
# dpkg already shows installed is skipped, and the index is refreshed once at most.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  # the test builds' linker
  lld
  libssl-dev libsqlite3-dev sqlite3 libsimdjson-dev libtomlplusplus-dev libfmt-dev
  libcli11-dev pybind11-dev python3-dev python3-pytest libsecp256k1-dev liburing-dev
  # the simulator's HTTP tests: a real client, and a certificate made at test time
  python3-requests openssl
  # the WebSocket server under an independent client
  python3-websockets
  libgtest-dev libgmock-dev libbenchmark-dev
  # baselines the benchmarks compare against
  libboost-dev libspdlog-dev
  # the fuzz harnesses: clang with libFuzzer and its sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # the Nasdaq venue's exchange day: New York's rules from the tz database
  tzdata
  # the privileged AF_XDP tests: network namespaces and veth pairs, dropped capabilities
  iproute2 libcap2-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
