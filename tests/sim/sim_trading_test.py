"""quovix-sim-exchange end to end: Python requests places, amends and cancels signed orders
while a python3-websockets client on /ws/<listenKey> receives their execution reports and
account positions in order; deleting the listenKey closes that stream. The program path
comes from QUOVIX_SIM_EXCHANGE (set by ctest)."""

import asyncio
import hashlib
import hmac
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
KEY = "trade-key"
SECRET = "trade-secret"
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

[sim.generator]
enabled = false

[sim.account]
api_key = "%s"
api_secret = "%s"

[sim.account.balances]
BTC = "1"
USDT = "100000"
""" % (KEY, SECRET)


@pytest.fixture(scope="module")
def sim():
    if not PROGRAM:
        pytest.skip("QUOVIX_SIM_EXCHANGE is not set")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "sim.toml")
        with open(path, "w") as f:
            f.write(CONFIG)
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
        yield port
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=15)
        assert proc.returncode == 0


def signed(params):
    params = dict(params)
    params["timestamp"] = int(time.time() * 1000)
    query = urllib.parse.urlencode(params)
    return query + "&signature=" + hmac.new(SECRET.encode(), query.encode(), hashlib.sha256).hexdigest()


def call(port, method, path, params):
    r = requests.request(method, "http://127.0.0.1:%d%s?%s" % (port, path, signed(params)),
                         headers={"X-MBX-APIKEY": KEY}, timeout=5)
    return r


def listen_key(port):
    r = requests.post("http://127.0.0.1:%d/api/v3/userDataStream" % port, headers={"X-MBX-APIKEY": KEY}, timeout=5)
    assert r.status_code == 200, r.text
    return r.json()["listenKey"]


def run(coro):
    asyncio.run(asyncio.wait_for(coro, timeout=30))


def test_reports_follow_place_amend_cancel(sim):
    key = listen_key(sim)

    async def body():
        async with websockets.connect("ws://127.0.0.1:%d/ws/%s" % (sim, key)) as ws:
            r = call(sim, "POST", "/api/v3/order", {
                "symbol": "BTCUSDT", "side": "BUY", "type": "LIMIT", "timeInForce": "GTC",
                "price": "50000", "quantity": "0.01", "newClientOrderId": "py-1", "newOrderRespType": "RESULT"})
            assert r.status_code == 200, r.text
            placed = r.json()
            assert placed["status"] == "NEW" and placed["clientOrderId"] == "py-1"
            order_id = placed["orderId"]
            assert r.headers["X-MBX-ORDER-COUNT-10S"] == "1"

            r = call(sim, "PUT", "/api/v3/order/amend/keepPriority",
                     {"symbol": "BTCUSDT", "orderId": order_id, "newQty": "0.004"})
            assert r.status_code == 200, r.text
            amended = r.json()
            assert amended["amendedOrder"]["qty"] == "0.00400000"

            r = call(sim, "GET", "/api/v3/openOrders", {"symbol": "BTCUSDT"})
            assert [o["orderId"] for o in r.json()] == [order_id]

            r = call(sim, "DELETE", "/api/v3/order", {"symbol": "BTCUSDT", "origClientOrderId": "py-1"})
            assert r.status_code == 200, r.text
            assert r.json()["status"] == "CANCELED"

            r = call(sim, "GET", "/api/v3/order", {"symbol": "BTCUSDT", "orderId": order_id})
            assert r.json() == {"code": -2013, "msg": "Order does not exist."}

            events = [json.loads(await ws.recv()) for _ in range(6)]
            kinds = [(e["e"], e.get("x")) for e in events]
            assert kinds == [("executionReport", "NEW"), ("outboundAccountPosition", None),
                             ("executionReport", "REPLACED"), ("outboundAccountPosition", None),
                             ("executionReport", "CANCELED"), ("outboundAccountPosition", None)]
            reports = events[0::2]
            assert all(e["i"] == order_id for e in reports)
            seq = [e["I"] for e in reports]
            assert seq[0] < seq[1] < seq[2]
            assert amended["executionId"] == seq[1] + 1
            assert reports[1]["C"] == "py-1" and reports[1]["q"] == "0.00400000"
            assert reports[2]["C"] == "py-1" and re.fullmatch(r"x-sim-cxl-\d{12}", reports[2]["c"])
            usdt = [b for b in events[1]["B"] if b["a"] == "USDT"][0]
            assert usdt == {"a": "USDT", "f": "99500.00000000", "l": "500.00000000"}
            usdt = [b for b in events[3]["B"] if b["a"] == "USDT"][0]
            assert usdt == {"a": "USDT", "f": "99800.00000000", "l": "200.00000000"}
            usdt = [b for b in events[5]["B"] if b["a"] == "USDT"][0]
            assert usdt == {"a": "USDT", "f": "100000.00000000", "l": "0.00000000"}

            # Deleting the key closes its stream.
            r = requests.delete("http://127.0.0.1:%d/api/v3/userDataStream?listenKey=%s" % (sim, key),
                                headers={"X-MBX-APIKEY": KEY}, timeout=5)
            assert r.text == "{}"
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), timeout=5)
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            async with websockets.connect("ws://127.0.0.1:%d/ws/%s" % (sim, key)):
                pass
        assert refused.value.status_code == 404
    run(body())


def test_market_queries(sim):
    base = "http://127.0.0.1:%d/api/v3" % sim
    info = requests.get(base + "/exchangeInfo", params={"symbols": '["BTCUSDT"]'}, timeout=5).json()
    assert [s["symbol"] for s in info["symbols"]] == ["BTCUSDT"]
    assert requests.get(base + "/depth", params={"symbol": "BTCUSDT", "limit": 0}, timeout=5).json()["code"] == -1100
    ticker = requests.get(base + "/ticker/bookTicker", params={"symbol": "BTCUSDT"}, timeout=5).json()
    assert ticker == {"symbol": "BTCUSDT", "bidPrice": "0.00000000", "bidQty": "0.00000000",
                      "askPrice": "0.00000000", "askQty": "0.00000000"}
    account = call(sim, "GET", "/api/v3/account", {}).json()
    assert account["takerCommission"] == 4
    assert {b["asset"] for b in account["balances"]} == {"BTC", "USDT"}


def test_market_data_and_api_sessions_open(sim):
    async def body():
        for path in ("/stream?streams=btcusdt@trade", "/ws/btcusdt@depth", "/ws-api/v3"):
            async with websockets.connect("ws://127.0.0.1:%d%s" % (sim, path)) as ws:
                pong = await ws.ping()
                await asyncio.wait_for(pong, timeout=5)
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            async with websockets.connect("ws://127.0.0.1:%d/ws/nosuch@trade" % sim):
                pass
        assert refused.value.status_code == 404
    run(body())


def test_cancel_replace_partial_failure_is_409(sim):
    r = call(sim, "POST", "/api/v3/order/cancelReplace", {
        "symbol": "BTCUSDT", "side": "SELL", "type": "LIMIT", "timeInForce": "GTC", "price": "70000",
        "quantity": "0.001", "cancelReplaceMode": "ALLOW_FAILURE", "cancelOrderId": "424242"})
    assert r.status_code == 409 and r.reason == "Conflict"
    body = r.json()
    assert body["code"] == -2021
    assert body["data"]["cancelResult"] == "FAILURE" and body["data"]["newOrderResult"] == "SUCCESS"
    placed = body["data"]["newOrderResponse"]
    r = call(sim, "DELETE", "/api/v3/openOrders", {"symbol": "BTCUSDT"})
    assert [o["orderId"] for o in r.json()] == [placed["orderId"]]
