"""quovix-sim-exchange's memory under clients that stop reading: 256 /stream sessions that
read nothing past their 101 while the order generator runs hot. The queued frames of all
sessions stay within the configured budget (a small one here), so the program's resident
memory grows by less than the budget; sessions past their share are ended; and once the
clients have closed, the memory is back near where it started. The program path comes
from QUOVIX_SIM_EXCHANGE (set by ctest)."""

import math
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time

import pytest

PROGRAM = os.environ.get("QUOVIX_SIM_EXCHANGE", "")
SESSIONS = 256
BUDGET = 16 << 20
CONFIG = """
[venues.sim]
kind = "sim"

[[instruments]]
venue = "sim"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
tick = "0.01"
lot = "0.00001"

[sim]
tls_port = -1
depth_update_ms = 20
ws_queue_budget_bytes = %d
ping_interval_ms = 0

[sim.generator]
limit_rate_per_s = 20000
market_rate_per_s = 500
""" % BUDGET

UPGRADE = ("GET /stream?streams=btcusdt@depth/btcusdt@trade/btcusdt@bookTicker HTTP/1.1\r\n"
           "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def sanitizer_of(pid):
    """The sanitizer runtime the program was built with, or None: their shadow memory,
    redzones and quarantine make its resident memory no measure of what it keeps."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    for runtime in ("libasan", "libtsan"):
        if runtime in maps:
            return runtime
    return None


def stats_fields(line):
    return {k: v for k, v in re.findall(r" (\w+)=(\S+)", line)}


@pytest.fixture
def program():
    if not PROGRAM:
        pytest.skip("QUOVIX_SIM_EXCHANGE is not set")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < SESSIONS + 64:
        if hard < SESSIONS + 64:
            pytest.skip("RLIMIT_NOFILE allows only %d files" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (SESSIONS + 64, hard))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "sim.toml")
        with open(path, "w") as f:
            f.write(CONFIG)
        started = time.monotonic()
        proc = subprocess.Popen(
            [PROGRAM, "--config", path, "--port", "0", "--duration", "90s", "--stats-interval", "200ms"],
            cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        port = None
        deadline = time.monotonic() + 10
        while port is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            banner += line
            m = re.search(r"REST      http://127\.0\.0\.1:(\d+)/api/v3", banner)
            port = int(m.group(1)) if m else None
        assert port, banner + proc.stderr.read()
        yield proc, port, started
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=15)


def next_stats(proc):
    while True:
        line = proc.stdout.readline()
        assert line, "the program ended"
        if line.startswith("[sim] stats"):
            return stats_fields(line)


def test_sessions_that_never_read_stay_within_the_budget(program):
    proc, port, started = program
    runtime = sanitizer_of(proc.pid)
    if runtime:
        pytest.skip("the program is built with %s; the plain build measures its memory" % runtime)
    time.sleep(1.0)  # the generator's book fills, the heap settles
    base = rss_bytes(proc.pid)
    clients = []
    for _ in range(SESSIONS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window: the frames pile up in the server, not in the client's kernel.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(UPGRADE.encode())
        clients.append(s)
    for s in clients:
        s.settimeout(5)
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)  # the 101 only, byte by byte, nothing after it
        assert head.startswith(b"HTTP/1.1 101 "), head

    # Lines from before the sessions opened are still in the pipe. On a loaded machine the
    # first sessions can be over their share and ended before the last one opens, so the
    # watch starts at the first line written after the last 101, not at a line counting
    # every session: its uptime, whole seconds since the program started (after `started`),
    # is at least the time the sessions took to open.
    opened = math.ceil(time.monotonic() - started)
    deadline = time.monotonic() + 10
    fields = next_stats(proc)
    while int(fields["uptime"].rstrip("s")) < opened:
        assert time.monotonic() < deadline, "no stats line after the sessions opened"
        fields = next_stats(proc)
    md_ws = int(fields["md_ws"])
    assert md_ws <= SESSIONS, fields
    most_queued = int(fields["ws_queued"])
    peak = rss_bytes(proc.pid)
    # Until every session is over its share and ended, or the time is up.
    deadline = time.monotonic() + 45
    while md_ws > 0 and time.monotonic() < deadline:
        fields = next_stats(proc)
        md_ws = int(fields["md_ws"])
        most_queued = max(most_queued, int(fields["ws_queued"]))
        peak = max(peak, rss_bytes(proc.pid))
    grown = peak - base
    print("base %.1f MiB, peak %.1f MiB, most queued %.1f MiB" % (base / 2**20, peak / 2**20, most_queued / 2**20))
    assert md_ws == 0, "sessions still open after 45 s: %d" % md_ws
    assert most_queued <= BUDGET
    assert grown < BUDGET + (16 << 20), "resident memory grew by %.1f MiB" % (grown / 2**20)

    for s in clients:
        s.close()
    fields = {}
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        fields = next_stats(proc)
        if int(fields["http"]) == 0 and int(fields["md_ws"]) == 0 and \
                int(fields["ws_queued"]) == 0:
            break
    assert int(fields["http"]) == 0, fields
    assert int(fields["ws_queued"]) == 0, fields
    after = rss_bytes(proc.pid)
    print("after close %.1f MiB" % (after / 2**20))
    assert after - base < (8 << 20), "%.1f MiB still resident beyond the start" % ((after - base) / 2**20)
