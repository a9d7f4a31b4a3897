"""quovix-sim-exchange as a live market, end to end: a client keeps a local order book
from a REST depth snapshot and buffered depthUpdates (drop u <= lastUpdateId, the first
applied event spans lastUpdateId + 1, then U = previous u + 1) and matches a fresh flushed
REST depth; it trades against the generated flow over REST and over the WebSocket API
(Ed25519 logon, then orders with only a timestamp); the final statistics line counts the
orders, fills and trades and no authentication error. The program path comes from
QUOVIX_SIM_EXCHANGE (set by ctest)."""

import asyncio
import base64
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import urllib.parse

import pytest
import requests
import websockets

PROGRAM = os.environ.get("QUOVIX_SIM_EXCHANGE", "")
KEY = "market-key"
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
depth_snapshot = "flushed"
depth_update_ms = 50

[sim.generator]
market_rate_per_s = 20

[sim.account]
api_key = "%s"
ed25519_public_key_file = "%s"

[sim.account.balances]
BTC = "10"
USDT = "10000000"
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Signer:
    def __init__(self, directory):
        self.dir = directory
        self.key = os.path.join(directory, "key.pem")
        self.pub = os.path.join(directory, "pub.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.key)
        openssl("pkey", "-in", self.key, "-pubout", "-out", self.pub)

    def sign(self, text):
        msg = os.path.join(self.dir, "msg.bin")
        sig = os.path.join(self.dir, "sig.bin")
        with open(msg, "wb") as f:
            f.write(text.encode())
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", msg, "-out", sig)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()


@pytest.fixture(scope="module")
def market():
    if not PROGRAM:
        pytest.skip("QUOVIX_SIM_EXCHANGE is not set")
    with tempfile.TemporaryDirectory() as d:
        signer = Signer(d)
        path = os.path.join(d, "sim.toml")
        with open(path, "w") as f:
            f.write(CONFIG % (KEY, signer.pub))
        proc = subprocess.Popen(
            [PROGRAM, "--config", path, "--port", "0", "--duration", "60s", "--stats-interval", "0"],
            cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        deadline = time.monotonic() + 10
        port = None
        while port is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            banner += line
            m = re.search(r"REST      http://127\.0\.0\.1:(\d+)/api/v3", banner)
            port = int(m.group(1)) if m else None
        assert port, banner + proc.stderr.read()
        state = {"port": port, "signer": signer, "proc": proc}
        yield state
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=15)


def rest_depth(port):
    r = requests.get("http://127.0.0.1:%d/api/v3/depth" % port, params={"symbol": "BTCUSDT", "limit": 5000},
                     timeout=5)
    assert r.status_code == 200, r.text
    return r.json()


def book_of(levels):
    return {p: q for p, q in levels}


def apply(book, levels):
    for p, q in levels:
        if float(q) == 0:
            book.pop(p, None)
        else:
            book[p] = q


def test_local_book_follows_the_documented_rule(market):
    port = market["port"]

    async def body():
        async with websockets.connect("ws://127.0.0.1:%d/ws/btcusdt@depth" % port) as ws:
            buffered = []
            # Buffer a few updates before the snapshot.
            while len(buffered) < 3:
                buffered.append(json.loads(await asyncio.wait_for(ws.recv(), timeout=5)))
            snap = rest_depth(port)
            last = snap["lastUpdateId"]
            bids, asks = book_of(snap["bids"]), book_of(snap["asks"])
            prev_u = None
            applied = 0

            def take(event):
                nonlocal prev_u, applied
                assert event["e"] == "depthUpdate" and event["s"] == "BTCUSDT"
                if event["u"] <= last:
                    return
                if prev_u is None:
                    assert event["U"] <= last + 1 <= event["u"], (event["U"], event["u"], last)
                else:
                    assert event["U"] == prev_u + 1, (event["U"], prev_u)
                apply(bids, event["b"])
                apply(asks, event["a"])
                prev_u = event["u"]
                applied += 1

            for e in buffered:
                take(e)
            while applied < 10:
                take(json.loads(await asyncio.wait_for(ws.recv(), timeout=5)))
            # A fresh flushed depth: follow the stream up to its lastUpdateId and compare.
            fresh = rest_depth(port)
            while prev_u < fresh["lastUpdateId"]:
                take(json.loads(await asyncio.wait_for(ws.recv(), timeout=5)))
            assert prev_u == fresh["lastUpdateId"]
            assert bids == book_of(fresh["bids"])
            assert asks == book_of(fresh["asks"])
            assert bids and asks

    asyncio.run(body())


def signed_query(signer, params):
    params = dict(params, timestamp=int(time.time() * 1000))
    query = urllib.parse.urlencode(params)
    return query + "&signature=" + urllib.parse.quote(signer.sign(query), safe="")


def touch(port, side):
    """The best price of one side of a fresh book; the generated market orders can empty a
    side for a moment, so wait (bounded) until it has a level."""
    deadline = time.time() + 10
    while True:
        levels = rest_depth(port)[side]
        if levels:
            return float(levels[0][0])
        assert time.time() < deadline, "the %s side stayed empty" % side
        time.sleep(0.05)


def test_trades_over_rest_and_the_websocket_api(market):
    port, signer = market["port"], market["signer"]
    # IOC orders 1% through the touch; the book can move between the read and the order, so
    # a try that found nothing is made again from a fresh book.
    for _ in range(5):
        q = signed_query(signer, {"symbol": "BTCUSDT", "side": "BUY", "type": "LIMIT", "timeInForce": "IOC",
                                  "price": "%.2f" % (touch(port, "asks") * 1.01), "quantity": "0.001",
                                  "newOrderRespType": "FULL"})
        r = requests.post("http://127.0.0.1:%d/api/v3/order?%s" % (port, q), headers={"X-MBX-APIKEY": KEY},
                          timeout=5)
        assert r.status_code == 200, r.text
        if float(r.json()["executedQty"]) > 0:
            break
    assert float(r.json()["executedQty"]) > 0, r.text

    async def body():
        async with websockets.connect("ws://127.0.0.1:%d/ws-api/v3" % port) as ws:
            ts = int(time.time() * 1000)
            payload = "apiKey=%s&timestamp=%d" % (KEY, ts)
            await ws.send(json.dumps({"id": "logon", "method": "session.logon",
                                      "params": {"apiKey": KEY, "timestamp": ts, "signature": signer.sign(payload)}}))
            logon = json.loads(await asyncio.wait_for(ws.recv(), timeout=5))
            assert logon["status"] == 200, logon
            assert logon["result"]["apiKey"] == KEY
            assert len(logon["rateLimits"]) == 3
            await ws.send(json.dumps({"id": 2, "method": "userDataStream.subscribe"}))
            sub = json.loads(await asyncio.wait_for(ws.recv(), timeout=5))
            assert sub["result"] == {"subscriptionId": 0}
            for attempt in range(5):
                order_id = 3 + attempt
                await ws.send(json.dumps({"id": order_id, "method": "order.place", "params": {
                    "symbol": "BTCUSDT", "side": "SELL", "type": "LIMIT", "timeInForce": "IOC",
                    "price": "%.2f" % (touch(port, "bids") * 0.99), "quantity": "0.001",
                    "timestamp": int(time.time() * 1000)}}))
                answer = None
                reports = []
                while answer is None or not reports:
                    m = json.loads(await asyncio.wait_for(ws.recv(), timeout=5))
                    if m.get("id") == order_id:
                        answer = m
                    elif "event" in m:
                        reports.append(m)
                assert answer["status"] == 200, answer
                if float(answer["result"]["executedQty"]) > 0:
                    break
            assert float(answer["result"]["executedQty"]) > 0, answer

    asyncio.run(body())


def test_final_statistics_line(market):
    proc = market["proc"]
    time.sleep(0.3)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 0, err
    final = [line for line in out.splitlines() if " final " in line]
    assert final, out
    fields = dict(re.findall(r"(\w+)=(-?[\d.]+)", final[-1]))
    for name in ("orders", "fills", "trades", "depth_diffs", "tickers"):
        assert int(fields[name]) > 0, (name, final[-1])
    assert int(fields["auth_errors"]) == 0, final[-1]
