"""The WebSocket server under an independent client (python3-websockets): large,
fragmented and ping traffic and the close codes it sees, plain and TLS. The echo server's
path comes from QUOVIX_SIM_WS_ECHO (set by ctest)."""

import asyncio
import os
import ssl
import subprocess
import tempfile
import time

import pytest
import websockets
from tls_identity import make_identity

PROGRAM = os.environ.get("QUOVIX_SIM_WS_ECHO", "")


@pytest.fixture(scope="module")
def echo():
    if not PROGRAM:
        pytest.skip("QUOVIX_SIM_WS_ECHO is not set")
    with tempfile.TemporaryDirectory() as d:
        cert, key = make_identity(d)
        proc = subprocess.Popen([PROGRAM, cert, key, "90"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        ports = {}
        deadline = time.monotonic() + 10
        while len(ports) < 2 and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            name, port = line.split()
            ports[name] = int(port)
        assert len(ports) == 2, proc.stderr.read()
        context = ssl.create_default_context(cafile=cert)
        yield ports, context
        proc.terminate()
        assert proc.wait(timeout=10) == 0


def connect(echo, tls, path="/echo", **kwargs):
    ports, context = echo
    if tls:
        return websockets.connect(f"wss://127.0.0.1:{ports['tls']}{path}", ssl=context,
                                  max_size=None, compression=None, **kwargs)
    return websockets.connect(f"ws://127.0.0.1:{ports['plain']}{path}", max_size=None,
                              compression=None, **kwargs)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, timeout=30))


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_large_fragmented_and_ping_traffic(echo, tls):
    async def body():
        async with connect(echo, tls) as ws:
            await ws.send("hello")
            assert await ws.recv() == "hello"
            big = "".join(chr(ord("a") + i % 26) for i in range(262_130))
            await ws.send(big)
            assert await ws.recv() == big
            blob = bytes(range(256)) * 300
            await ws.send(blob)
            assert await ws.recv() == blob
            # One message in fragments, a character split between two of them.
            await ws.send(iter(["caf", "\u00e9 ", "au lait"]))
            assert await ws.recv() == "caf\u00e9 au lait"
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, timeout=5)
            for i in range(200):
                await ws.send(f"m{i}")
            for i in range(200):
                assert await ws.recv() == f"m{i}"
            await ws.close(code=1001, reason="bye")
            assert ws.close_code == 1001  # the server answers with the client's code
    run(body())


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_message_over_the_limit_gets_1009(echo, tls):
    async def body():
        async with connect(echo, tls) as ws:
            # The server may close while the frame is still being written: the close then
            # shows at the send, otherwise at the next receive.
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.send("x" * 262_131)
                await ws.recv()
            assert closed.value.rcvd is not None and closed.value.rcvd.code == 1009
    run(body())


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_refused_path_gets_404(echo, tls):
    async def body():
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            async with connect(echo, tls, path="/nope"):
                pass
        assert refused.value.status_code == 404
    run(body())


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_plain_close_is_answered_with_1000(echo, tls):
    async def body():
        async with connect(echo, tls) as ws:
            await ws.close()
            assert ws.close_code == 1000
    run(body())
