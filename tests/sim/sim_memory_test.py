"""quovix-sim-exchange's memory under clients that stop reading: 256 /stream sessions that
read nothing past their 101 while the order generator runs hot, plain and over TLS. The
queued frames of all sessions stay within the configured budget (a small one here), so the
program's resident memory grows by less than the budget; sessions past their share are
ended; and once the clients have closed, the memory is back near where it started. The
program path comes from QUOVIX_SIM_EXCHANGE (set by ctest)."""

import math
import os
import re
import resource
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time

import pytest
from tls_identity import make_identity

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


# The program's certificate is made for the test; the client only needs the session.
TRUST_ANY = ssl.create_default_context()
TRUST_ANY.check_hostname = False
TRUST_ANY.verify_mode = ssl.CERT_NONE


def stats_fields(line):
    return {k: v for k, v in re.findall(r" (\w+)=(\S+)", line)}


@pytest.fixture(params=["plain", "tls"])
def program(request):
    yield from started(CONFIG, request.param == "tls")


def started(config, tls=False):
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
            f.write(config.replace("tls_port = -1\n", "") if tls else config)
        args = [PROGRAM, "--config", path, "--port", "0", "--duration", "90s", "--stats-interval", "200ms"]
        if tls:
            cert, key = make_identity(d)
            args += ["--tls-port", "0", "--tls-cert", cert, "--tls-key", key]
        began = time.monotonic()
        proc = subprocess.Popen(args, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        port = None
        deadline = time.monotonic() + 10
        while port is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            banner += line
            m = re.search(r"TLS       https://127\.0\.0\.1:(\d+) " if tls else
                          r"REST      http://127\.0\.0\.1:(\d+)/api/v3", banner)
            port = int(m.group(1)) if m else None
        assert port, banner + proc.stderr.read()
        yield proc, port, tls, began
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
    proc, port, tls, began = program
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
        if tls:
            s = TRUST_ANY.wrap_socket(s)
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
    # every session: its uptime, whole seconds since the program started (after `began`),
    # is at least the time the sessions took to open.
    opened = math.ceil(time.monotonic() - began)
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
    # What the sessions freed goes back to the system within a few seconds.
    deadline = time.monotonic() + 5
    after = rss_bytes(proc.pid)
    while after - base >= (8 << 20) and time.monotonic() < deadline:
        next_stats(proc)
        after = rss_bytes(proc.pid)
    print("after close %.1f MiB" % (after / 2**20))
    assert after - base < (8 << 20), "%.1f MiB still resident beyond the start" % ((after - base) / 2**20)


@pytest.fixture
def small_budget():
    # The smallest budget: one session's share is 1 MiB, passed within seconds.
    yield from started(CONFIG.replace("ws_queue_budget_bytes = %d" % BUDGET,
                                      "ws_queue_budget_bytes = %d" % (1 << 20)))


def frames_of(data):
    """(opcode, payload) of each whole server frame; a cut frame at the end is an error."""
    out = []
    i = 0
    while i < len(data):
        assert i + 2 <= len(data), "a frame header cut at byte %d" % i
        length, head = data[i + 1] & 0x7F, 2
        if length == 126:
            length, head = struct.unpack(">H", data[i + 2:i + 4])[0], 4
        elif length == 127:
            length, head = struct.unpack(">Q", data[i + 2:i + 10])[0], 10
        assert i + head + length <= len(data), "a frame cut at byte %d" % i
        out.append((data[i] & 0x0F, data[i + head:i + head + length]))
        i += head + length
    return out


def test_a_session_over_its_share_that_reads_late_finds_its_frames_then_the_1008(small_budget):
    proc, port, _, _ = small_budget
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(UPGRADE.encode())
    s.settimeout(5)
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    deadline = time.monotonic() + 10
    while int(next_stats(proc)["md_ws"]) < 1:
        assert time.monotonic() < deadline, "the session never counted"
    # Not read until the server has ended it for its share.
    deadline = time.monotonic() + 60
    while int(next_stats(proc)["md_ws"]) > 0:
        assert time.monotonic() < deadline, "the session was never ended"
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    frames = frames_of(data)
    assert len(frames) >= 2
    assert frames[-1] == (8, struct.pack(">H", 1008)), frames[-1]
    assert all(op == 1 for op, _ in frames[:-1])  # the stream's text frames, whole, then the close
