"""quovix-sim-exchange's REST endpoints under Python requests, signed with the hmac
module: ping, time, commission, myTrades, listenKeys, signatures and the weight limit.
The program path comes from QUOVIX_SIM_EXCHANGE (set by ctest)."""

import hashlib
import hmac
import os
import re
import signal
import subprocess
import tempfile
import time
import urllib.parse

import pytest
import requests

PROGRAM = os.environ.get("QUOVIX_SIM_EXCHANGE", "")
KEY = "rest-key"
SECRET = "rest-secret"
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
clock_offset_ms = -3000

[sim.fees]
maker_bps = 1.5
taker_bps = 4

[sim.limits]
weight_per_minute = 300

[sim.account]
api_key = "%s"
api_secret = "%s"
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
        yield "http://127.0.0.1:%d" % port
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=15)
        assert proc.returncode == 0


def signed(params, secret=SECRET):
    params = dict(params)
    params.setdefault("timestamp", int(time.time() * 1000) - 3000)
    query = urllib.parse.urlencode(params)
    sig = hmac.new(secret.encode(), query.encode(), hashlib.sha256).hexdigest()
    return query + "&signature=" + sig


def get(base, path, query="", key=KEY, method="GET"):
    headers = {"X-MBX-APIKEY": key} if key else {}
    return requests.request(method, base + path + ("?" + query if query else ""), headers=headers, timeout=5)


def test_ping_time_and_fallback(sim):
    r = get(sim, "/api/v3/ping", key=None)
    assert r.status_code == 200 and r.text == "{}"
    assert int(r.headers["X-MBX-USED-WEIGHT-1M"]) >= 1
    r = get(sim, "/api/v3/time", key=None)
    assert abs(r.json()["serverTime"] - (time.time() * 1000 - 3000)) < 2000
    r = get(sim, "/api/v3/ping", method="POST", key=None)
    assert r.status_code == 404
    assert r.json() == {"code": -1000, "msg": "Unknown endpoint."}
    assert "X-MBX-USED-WEIGHT-1M" not in r.headers


def test_commission_golden(sim):
    r = get(sim, "/api/v3/account/commission", signed({"symbol": "BTCUSDT"}))
    assert r.status_code == 200
    zero = {"maker": "0.00000000", "taker": "0.00000000", "buyer": "0.00000000", "seller": "0.00000000"}
    assert r.text == (
        '{"symbol":"BTCUSDT","standardCommission":{"maker":"0.00015000","taker":"0.00040000",'
        '"buyer":"0.00000000","seller":"0.00000000"},"specialCommission":%s,"taxCommission":%s,'
        '"discount":{"enabledForAccount":false,"enabledForSymbol":false,"discountAsset":"BNB",'
        '"discount":"0.00000000"}}' % ((str(zero).replace("'", '"').replace(" ", ""),) * 2))


@pytest.mark.parametrize("params,code", [
    ({"symbol": "BTCUSDT", "fromId": 1, "startTime": 1}, -1128),
    ({"symbol": "BTCUSDT", "startTime": 1, "endTime": 1 + 25 * 3600 * 1000}, -1127),
    ({"symbol": "ETHUSDT"}, -1121),
    ({}, -1102),
])
def test_my_trades_errors(sim, params, code):
    r = get(sim, "/api/v3/myTrades", signed(params))
    assert r.status_code == 400
    assert r.json()["code"] == code


def test_my_trades_empty_and_signatures(sim):
    r = get(sim, "/api/v3/myTrades", signed({"symbol": "BTCUSDT", "limit": 0}))
    assert r.status_code == 200 and r.json() == []
    assert get(sim, "/api/v3/myTrades", signed({"symbol": "BTCUSDT"}, "wrong")).json()["code"] == -1022
    assert get(sim, "/api/v3/myTrades", signed({"symbol": "BTCUSDT"}), key="other").json()["code"] == -2015
    assert get(sim, "/api/v3/myTrades", signed({"symbol": "BTCUSDT"}), key=None).json()["code"] == -2014
    late = signed({"symbol": "BTCUSDT", "timestamp": int(time.time() * 1000) + 60000})
    assert get(sim, "/api/v3/myTrades", late).json()["code"] == -1021
    # Parameters in the body are signed after the query's, with no separator.
    ts = int(time.time() * 1000) - 3000
    query = "symbol=BTCUSDT&timestamp=%d" % ts
    body = "limit=5"
    sig = hmac.new(SECRET.encode(), (query + body).encode(), hashlib.sha256).hexdigest()
    r = requests.get(sim + "/api/v3/myTrades?" + query + "&signature=" + sig, data=body,
                     headers={"X-MBX-APIKEY": KEY}, timeout=5)
    assert r.status_code == 200, r.text


def test_listen_keys(sim):
    a = requests.post(sim + "/api/v3/userDataStream", headers={"X-MBX-APIKEY": KEY}, timeout=5)
    b = requests.post(sim + "/api/v3/userDataStream", headers={"X-MBX-APIKEY": KEY}, timeout=5)
    assert a.status_code == 200
    key = a.json()["listenKey"]
    assert b.json()["listenKey"] == key
    assert len(key) == 60 and key.startswith("quietboxword")
    assert requests.post(sim + "/api/v3/userDataStream", timeout=5).json()["code"] == -2014
    r = requests.put(sim + "/api/v3/userDataStream?listenKey=" + key, headers={"X-MBX-APIKEY": KEY}, timeout=5)
    assert r.text == "{}"
    r = requests.delete(sim + "/api/v3/userDataStream", data="listenKey=" + key,
                        headers={"X-MBX-APIKEY": KEY}, timeout=5)
    assert r.text == "{}"
    r = requests.delete(sim + "/api/v3/userDataStream?listenKey=" + key, headers={"X-MBX-APIKEY": KEY}, timeout=5)
    assert r.json() == {"code": -1125, "msg": "This listenKey does not exist."}


def test_weight_limit_last(sim):
    # Spend the minute's budget with depth requests of weight 250, then one more.
    for _ in range(3):
        r = get(sim, "/api/v3/depth", "limit=5000", key=None)
        if r.status_code == 429:
            break
    assert r.status_code == 429
    assert r.json()["code"] == -1003
    assert 1 <= int(r.headers["Retry-After"]) <= 60
    assert int(r.headers["X-MBX-USED-WEIGHT-1M"]) > 300
