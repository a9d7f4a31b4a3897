#!/usr/bin/env bash
# The main job on one machine: a live session of the example quoter trading against the
# local simulated exchange over loopback, then its summary.
#   scripts/run.sh [--seconds N] [--no-tls] [--help]
# Steps: dependencies, Release build, the simulator on free loopback ports (TLS with a
# certificate pair made here unless --no-tls), a session configuration for one `sim`
# venue with two instruments, the session through the module's `run` under Debian's
# python3 for N seconds (default 60), SIGINT, the simulator stopped, the summary. Every
# file goes into one temporary directory, printed at the end. A failure names its step,
# prints the log lines that say why, and exits non-zero. An independent client
# (scripts/sim_check.py) follows the account's trades on the exchange during the session,
# then checks the exchange, its stream, the store and the journal against each other.
# QUOVIX_RUN_SIM_FAULTS: lines added to the simulator's [sim] table (its fault injection);
# QUOVIX_RUN_UNTIL_SIM_S: the session also runs until the simulator is up this many seconds.
# With 4 CPUs or more (those this process may use), the session runs as a latency-minded user
# runs it: engine and venue threads pinned to the last two CPUs and spinning (spin_mode
# "busy"), the simulator and the independent client kept off them; on fewer, unpinned with
# the adaptive idle policy. The summary says which. QUOVIX_RUN_PIN=0: unpinned whatever the
# CPU count (the test suite's roads, which run beside other tests).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUOVIX_RUN_BUILD_DIR:-"$root/build/release"}
jobs=${QUOVIX_JOBS:-$(nproc)}
python=/usr/bin/python3
seconds=60
tls=1
skip_deps=${QUOVIX_RUN_SKIP_DEPS:-0}

# The opening comment block, without its "#".
usage() { awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds)
      [ $# -ge 2 ] || { echo "run.sh: --seconds needs a value" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#--seconds=}; shift ;;
    --no-tls) tls=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
case "$seconds" in
  ''|*[!0-9]*|0) echo "run.sh: --seconds must be a whole number above 0, not '$seconds'" >&2; exit 2 ;;
esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/quovix-run.XXXXXX")
sim_pid=""
session_pid=""
follow_pid=""
step="start"

cleanup() {
  if [ -n "$follow_pid" ] && kill -0 "$follow_pid" 2>/dev/null; then kill -TERM "$follow_pid" 2>/dev/null || true; fi
  if [ -n "$session_pid" ] && kill -0 "$session_pid" 2>/dev/null; then kill -TERM "$session_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Prints the failing step and the lines of the given logs that say why, then exits 1.
fail() {
  local why=$1
  shift
  echo "run.sh: step '$step' failed: $why" >&2
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    echo "---- $f (errors and last lines)" >&2
    { grep -E "ERROR|FATAL|error|failed|refused|cannot" "$f" | tail -n 20 || true; tail -n 15 "$f"; } |
      awk '!seen[$0]++' >&2 || true
  done
  echo "run.sh: files kept in $dir" >&2
  exit 1
}

say() { printf '[run] %s\n' "$*"; }

# ---- 1. dependencies
step="dependencies"
if [ "$skip_deps" != 1 ]; then
  say "dependencies (scripts/deps.sh, log $dir/deps.log)"
  bash "$root/scripts/deps.sh" > "$dir/deps.log" 2>&1 || fail "scripts/deps.sh" "$dir/deps.log"
fi

# ---- 2. Release build of the simulator and the module, and the example's hooks
# (QUOVIX_RUN_SIM, QUOVIX_RUN_MODULE_DIR and QUOVIX_RUN_HOOKS name prebuilt ones instead,
# as the road test of the test build does; QUOVIX_RUN_PY_PRELOAD is the LD_PRELOAD of the
# Python process alone, for a sanitized module.)
step="build"
sim_bin=${QUOVIX_RUN_SIM:-}
module_dir=${QUOVIX_RUN_MODULE_DIR:-}
hooks=${QUOVIX_RUN_HOOKS:-}
if [ -z "$sim_bin" ] || [ -z "$module_dir" ]; then
  say "configuring (Release) in $build (log $dir/build.log)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOVIX_BUILD_TESTS=OFF \
    -DQUOVIX_BUILD_BENCH=OFF -DPython_EXECUTABLE="$python" > "$dir/build.log" 2>&1 ||
    fail "cmake configure" "$dir/build.log"
  say "building quovix-sim-exchange and the _live module with $jobs jobs"
  # Ninja's progress lines show; everything else (commands, warnings) stays in the log.
  cmake --build "$build" -j "$jobs" --target quovix-sim-exchange quovix_py_live 2>&1 |
    tee -a "$dir/build.log" | awk '/^\[[0-9]+\/[0-9]+\] / { print "[run]   " $0; fflush() }' ||
    fail "cmake build" "$dir/build.log"
  sim_bin="$build/src/sim/quovix-sim-exchange"
  module_dir="$build/python/live"
else
  say "using the simulator $sim_bin and the module in $module_dir"
fi
[ -x "$sim_bin" ] || fail "no simulator at $sim_bin" "$dir/build.log"
ls "$module_dir"/_live*.so > /dev/null 2>&1 || fail "no _live module in $module_dir" "$dir/build.log"
if [ -z "$hooks" ]; then
  say "building the example quoter's hooks (examples/sim_quoter/quoter.cpp)"
  hooks="$dir/libquoter.so"
  g++ -std=c++20 -O2 -fPIC -shared -I "$root/include" "$root/examples/sim_quoter/quoter.cpp" \
    -o "$hooks" > "$dir/hooks-build.log" 2>&1 ||
    fail "building examples/sim_quoter/quoter.cpp" "$dir/hooks-build.log"
fi

# ---- 3. the simulator on free loopback ports
step="simulator"
# Threads: with 4 CPUs or more the engine takes the last, the venue thread the one before,
# and everything else here runs on the rest.
cpus=($("$python" -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
engine_lines=""
others=()
if [ "${#cpus[@]}" -ge 4 ] && [ "${QUOVIX_RUN_PIN:-1}" != 0 ]; then
  engine_cpu=${cpus[-1]}
  net_cpu=${cpus[-2]}
  rest=$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-2}")
  others=(taskset -c "$rest")
  engine_lines="spin_mode = \"busy\"
cpu = $engine_cpu
net_cpus = [$net_cpu]"
  threads="pinned and spinning: engine on CPU $engine_cpu, venue thread on CPU $net_cpu (spin_mode busy); simulator and client on CPUs $rest"
else
  threads="unpinned, adaptive idle (${#cpus[@]} CPUs; pinning and spinning needs 4)"
  [ "${QUOVIX_RUN_PIN:-1}" != 0 ] || threads="unpinned, adaptive idle (QUOVIX_RUN_PIN=0)"
fi
say "threads: $threads"
instruments='
[[instruments]]
venue = "sim"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
tick = "0.01"
lot = "0.00001"
min_notional = "5"

[[instruments]]
venue = "sim"
symbol = "ETHUSDT"
base = "ETH"
quote = "USDT"
tick = "0.01"
lot = "0.001"
min_notional = "5"
'
sim_args=(--config "$dir/sim.toml" --port 0 --stats-interval 5s)
if [ "$tls" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" > "$dir/openssl.log" 2>&1 ||
    fail "openssl could not make the certificate pair" "$dir/openssl.log"
  chmod 600 "$dir/key.pem"
  sim_args+=(--tls-port 0 --tls-cert "$dir/cert.pem" --tls-key "$dir/key.pem")
else
  sim_args+=(--no-tls)
fi
cat > "$dir/sim.toml" <<EOF
[venues.sim]
kind = "sim"
$instruments
[sim]
seed = 11
start_mid = 60000
symbols.ETHUSDT.start_mid = 3000
generator.base_spread_ticks = 20

${QUOVIX_RUN_SIM_FAULTS:-}

[sim.account.balances]
USDT = "1000000"
BTC = "10"
ETH = "100"
EOF
say "starting the simulator (output $dir/sim.out)"
# Made here: the background job opens its redirections only once it runs, and the first
# read of the port below may come before that.
: > "$dir/sim.out"
: > "$dir/sim.err"
"${others[@]}" "$sim_bin" "${sim_args[@]}" > "$dir/sim.out" 2> "$dir/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  if [ "$tls" = 1 ]; then
    port=$(sed -n 's#^  TLS *https://127\.0\.0\.1:\([0-9]*\).*#\1#p' "$dir/sim.out" | head -n 1)
  else
    port=$(sed -n 's#^  REST *http://127\.0\.0\.1:\([0-9]*\)/api/v3.*#\1#p' "$dir/sim.out" | head -n 1)
  fi
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail "the simulator printed no port" "$dir/sim.err" "$dir/sim.out"
sim_started=$SECONDS
say "simulator on 127.0.0.1:$port ($([ "$tls" = 1 ] && echo TLS || echo plain)), pid $sim_pid"

# ---- 4. the session configuration
step="configuration"
if [ "$tls" = 1 ]; then
  http="https"; ws="wss"; ca_line="ca_file = \"$dir/cert.pem\""
else
  http="http"; ws="ws"; ca_line=""
fi
cat > "$dir/session.toml" <<EOF
[engine]
name = "simrun"
journal_dir = "$dir"
epoch_file = "$dir/session_epoch"
$engine_lines

[logging]
file = "$dir/session.log"

[venues.sim]
kind = "sim"
# No path: the combined market-data streams under /stream.
ws_url = "$ws://127.0.0.1:$port"
ws_api_url = "$ws://127.0.0.1:$port/ws-api/v3"
rest_url = "$http://127.0.0.1:$port"
$ca_line
api_key = "\${QUOVIX_SIM_API_KEY}"
api_secret = "\${QUOVIX_SIM_API_SECRET}"
$instruments
EOF
# The simulator's built-in lab account (public, printed by the simulator's own help).
export QUOVIX_SIM_API_KEY=${QUOVIX_SIM_API_KEY:-lab-uid}
export QUOVIX_SIM_API_SECRET=${QUOVIX_SIM_API_SECRET:-lab-hidden}

# ---- 5. the independent client follows the account's trades from before the first order
step="follower"
say "starting the independent client (scripts/sim_check.py follow)"
"${others[@]}" "$python" "$root/scripts/sim_check.py" follow --rest "$http://127.0.0.1:$port" \
  --ws "$ws://127.0.0.1:$port/ws-api/v3" ${ca_line:+--ca "$dir/cert.pem"} \
  --key "$QUOVIX_SIM_API_KEY" --secret "$QUOVIX_SIM_API_SECRET" \
  --out "$dir/stream.jsonl" --balances-out "$dir/balances-before.json" \
  > "$dir/follow.out" 2> "$dir/follow.err" &
follow_pid=$!
for _ in $(seq 1 100); do
  grep -q '^following' "$dir/follow.out" 2>/dev/null && break
  kill -0 "$follow_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^following' "$dir/follow.out" 2>/dev/null ||
  fail "the independent client could not follow the account's trades" "$dir/follow.err" "$dir/sim.err"

# ---- 6. the session for N seconds, then SIGINT
step="session"
say "starting the session (log $dir/session.log)"
# Under taskset the session's other threads stay off the two hot CPUs; the engine and venue
# threads pin themselves onto theirs.
"${others[@]}" env ${QUOVIX_RUN_PY_PRELOAD:+LD_PRELOAD="$QUOVIX_RUN_PY_PRELOAD"} \
  PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}" "$python" \
  "$root/examples/sim_quoter/run_quoter.py" --config "$dir/session.toml" \
  --hooks "$hooks" --symbols BTCUSDT,ETHUSDT --status "$dir/simrun.status" \
  > "$dir/session.out" 2> "$dir/session.err" &
session_pid=$!
# The N seconds count from the venue's first reconcile, when the session may trade: start-up
# (reference data, store, connections) takes a few seconds more, most under a sanitizer.
session_started=$SECONDS
ready_by=$((SECONDS + 60))
while [ $SECONDS -lt $ready_by ] && kill -0 "$session_pid" 2>/dev/null &&
  ! grep -q ": reconciled [0-9]* open orders" "$dir/session.log" 2>/dev/null; do sleep 0.1; done
end=$((SECONDS + seconds))
until_sim=${QUOVIX_RUN_UNTIL_SIM_S:-0}
[ $((sim_started + until_sim)) -le $end ] || end=$((sim_started + until_sim))
if grep -q ": reconciled [0-9]* open orders" "$dir/session.log" 2>/dev/null; then
  say "session trading after $((SECONDS - session_started))s of start-up; $((end - SECONDS))s to go"
elif kill -0 "$session_pid" 2>/dev/null; then
  say "session: no first reconcile after $((SECONDS - session_started))s; running $((end - SECONDS))s more"
fi
next_note=$((SECONDS + 10))
while [ $SECONDS -lt $end ] && kill -0 "$session_pid" 2>/dev/null; do
  sleep 0.2
  if [ $SECONDS -ge $next_note ] && [ $SECONDS -lt $end ]; then
    say "session: $((end - SECONDS))s to go"
    next_note=$((next_note + 10))
  fi
done
if ! kill -0 "$session_pid" 2>/dev/null; then
  code=0
  wait "$session_pid" || code=$?
  session_pid=""
  fail "the session ended early (exit $code)" "$dir/session.err" "$dir/session.log" "$dir/sim.err"
fi
say "stopping the session (SIGINT)"
kill -INT "$session_pid"
code=0
for _ in $(seq 1 300); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$session_pid" 2>/dev/null; then
  fail "the session did not stop within 30 s of SIGINT" "$dir/session.err" "$dir/session.log"
fi
wait "$session_pid" || code=$?
session_pid=""
[ "$code" = 0 ] || fail "the session exited with $code" "$dir/session.err" "$dir/session.log" "$dir/sim.err"

# ---- 7. the independent check while the simulator still runs
step="check"
say "checking the exchange, its stream, the store and the journal against each other"
kill -TERM "$follow_pid" 2>/dev/null || true
follow_code=0
wait "$follow_pid" || follow_code=$?
follow_pid=""
[ "$follow_code" = 0 ] || fail "the independent client's stream ended with $follow_code" "$dir/follow.err"
"$python" "$root/scripts/sim_check.py" check --rest "$http://127.0.0.1:$port" \
  ${ca_line:+--ca "$dir/cert.pem"} --key "$QUOVIX_SIM_API_KEY" --secret "$QUOVIX_SIM_API_SECRET" \
  --store "$dir/simrun.db" --symbols BTCUSDT,ETHUSDT --stream "$dir/stream.jsonl" \
  --balances-before "$dir/balances-before.json" --journal > "$dir/check.txt" 2>&1 ||
  check_failed=1

# ---- 8. the simulator stopped
step="simulator stop"
say "stopping the simulator"
kill -INT "$sim_pid"
sim_code=0
wait "$sim_pid" || sim_code=$?
sim_pid=""
[ "$sim_code" = 0 ] || fail "the simulator exited with $sim_code" "$dir/sim.err" "$dir/sim.out"

# ---- 9. the summary from the store, with the simulator's final statistics line (printed as
# it stopped, so it counts everything the session did)
step="summary"
"$python" "$root/scripts/run_summary.py" --store "$dir/simrun.db" --log "$dir/session.log" \
  --sim-out "$dir/sim.out" --threads "$threads" > "$dir/summary.txt" 2> "$dir/summary.err" ||
  fail "reading the store" "$dir/summary.err"
cat "$dir/summary.txt"
sed 's/^/  /' "$dir/check.txt"
echo "  store    $dir/simrun.db"
echo "  journal  $(ls -d "$dir"/*.qvj "$dir"/journal* 2>/dev/null | head -n 3 | tr '\n' ' ')"
echo "  logs     $dir/session.log $dir/session.err $dir/sim.out $dir/sim.err"
step="check"
[ "${check_failed:-0}" = 0 ] || fail "the store and the exchange disagree" "$dir/check.txt"
