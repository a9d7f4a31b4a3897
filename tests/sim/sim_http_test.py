"""quovix-sim-exchange under a real HTTP client: keep-alive sessions and bad requests,
plain and TLS. The program path comes from QUOVIX_SIM_EXCHANGE (set by ctest)."""

import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import pytest
import requests
from tls_identity import make_identity

PROGRAM = os.environ.get("QUOVIX_SIM_EXCHANGE", "")
UNKNOWN = {"code": -1000, "msg": "Unknown endpoint."}


@pytest.fixture(scope="module")
def sim():
    if not PROGRAM:
        pytest.skip("QUOVIX_SIM_EXCHANGE is not set")
    with tempfile.TemporaryDirectory() as d:
        cert, key = make_identity(d)
        proc = subprocess.Popen(
            [PROGRAM, "--port", "0", "--tls-port", "0", "--tls-cert", cert, "--tls-key", key,
             "--duration", "60s", "--stats-interval", "0"],
            cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        deadline = time.monotonic() + 10
        while "TLS " not in banner and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            banner += line
        plain = re.search(r"REST      http://127\.0\.0\.1:(\d+)/api/v3", banner)
        tls = re.search(r"TLS       https://127\.0\.0\.1:(\d+) ", banner)
        assert plain and tls, banner + proc.stderr.read()
        yield {"plain": int(plain.group(1)), "tls": int(tls.group(1)), "proc": proc, "cert": cert}
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=15)
        assert proc.returncode == 0
        assert "shutting down (signal)" in out


def base_url(sim, scheme):
    return "%s://127.0.0.1:%d" % (scheme, sim["tls" if scheme == "https" else "plain"])


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_keep_alive_session_reuses_one_connection(sim, scheme):
    with requests.Session() as s:
        # The certificate names 127.0.0.1, so the client really verifies it.
        verify = sim["cert"]
        sockets = set()
        for path, status in [("/api/v3/ping", 200), ("/api/v3/time?x=1", 200), ("/nope", 404)]:
            r = s.get(base_url(sim, scheme) + path, timeout=5, stream=True, verify=verify)
            sockets.add(id(r.raw._connection.sock) if r.raw._connection else None)
            assert r.status_code == status
            assert r.headers["Content-Type"] == "application/json"
            assert r.headers["Connection"] == "keep-alive"
            body = r.json()  # reading the body hands the connection back for reuse
            if status == 404:
                assert body == UNKNOWN
        r = s.put(base_url(sim, scheme) + "/api/v3/order", data="symbol=BTCUSDT", timeout=5, verify=verify)
        assert r.json() == UNKNOWN
        assert None not in sockets and len(sockets) == 1


def raw_exchange(sim, scheme, payload):
    """Sends payload on a fresh connection and reads until the server closes."""
    sock = socket.create_connection(("127.0.0.1", sim["tls" if scheme == "https" else "plain"]), timeout=5)
    if scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    sock.sendall(payload)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ssl.SSLError, ConnectionResetError):
        pass
    sock.close()
    return data


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("payload,status,text", [
    (b"GARBAGE\r\n\r\n", 400, b"malformed request"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", 413, b"body too large"),
    # Not 1*DIGIT: RFC 9112 section 6.3 rule 5 asks a 400.
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, b"malformed request"),
    (b"GET /wss HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
     404, b"no websocket endpoint"),
])
def test_bad_requests_get_an_error_and_a_close(sim, scheme, payload, status, text):
    data = raw_exchange(sim, scheme, payload)
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % status), data
    assert b"Connection: close" in head
    assert body == text


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_http10_is_answered_then_closed(sim, scheme):
    data = raw_exchange(sim, scheme, b"GET /nope HTTP/1.0\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 404 Not Found\r\n")
    assert data.endswith(b'{"code":-1000,"msg":"Unknown endpoint."}')
