#!/usr/bin/python3
"""An independent check of a session against the simulated exchange, after the session
stopped: signs its own REST requests (HMAC-SHA256), reads the account's open orders and
trade list per symbol and compares them with the session's SQLite store: every trade is
in the store exactly once with the same price, quantity and fee, no other fill is, and no
order is left open. Exit 0 when everything agrees, 1 with the differences otherwise."""

import argparse
import hashlib
import hmac
import sqlite3
import sys
import time
import urllib.parse
from decimal import Decimal

import requests

E8 = Decimal(100_000_000)


def raw(text):
    return int((Decimal(text) * E8).to_integral_value())


class Client:
    def __init__(self, base, key, secret, ca):
        self.base, self.key, self.secret = base.rstrip("/"), key, secret.encode()
        self.verify = ca if ca else True

    def get(self, path, **params):
        params["timestamp"] = int(time.time() * 1000)
        query = urllib.parse.urlencode(params)
        sig = hmac.new(self.secret, query.encode(), hashlib.sha256).hexdigest()
        r = requests.get(f"{self.base}{path}?{query}&signature={sig}",
                         headers={"X-MBX-APIKEY": self.key}, verify=self.verify, timeout=10)
        if r.status_code != 200:
            raise RuntimeError(f"GET {path}: HTTP {r.status_code} {r.text[:200]}")
        return r.json()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rest", required=True)
    ap.add_argument("--ca", default="")
    ap.add_argument("--key", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--store", required=True)
    ap.add_argument("--symbols", required=True)
    args = ap.parse_args()
    c = Client(args.rest, args.key, args.secret, args.ca)
    db = sqlite3.connect(f"file:{args.store}?mode=ro", uri=True)
    sid = db.execute("SELECT MAX(session_id) FROM sessions").fetchone()[0]
    problems = []
    total = 0
    for sym in args.symbols.split(","):
        for o in c.get("/api/v3/openOrders", symbol=sym):
            problems.append(f"{sym}: order {o.get('orderId')} ({o.get('clientOrderId')}) "
                            f"still open at the exchange")
        trades = c.get("/api/v3/myTrades", symbol=sym, limit=1000)
        total += len(trades)
        rows = db.execute("SELECT exec_id, price_raw, qty_raw, fee_amount_raw, COUNT(*) FROM fills "
                          "WHERE session_id = ? AND symbol = ? GROUP BY exec_id",
                          (sid, sym)).fetchall()
        store = {r[0]: r for r in rows}
        for r in rows:
            if r[4] != 1:
                problems.append(f"{sym}: fill {r[0]} booked {r[4]} times")
        seen = set()
        for t in trades:
            tid = str(t["id"])
            seen.add(tid)
            s = store.get(tid)
            if s is None:
                problems.append(f"{sym}: exchange trade {tid} is not in the store")
                continue
            want = (raw(t["price"]), raw(t["qty"]), raw(t["commission"]))
            if (s[1], s[2], s[3]) != want:
                problems.append(f"{sym}: trade {tid}: store {s[1:4]} != exchange {want}")
        for tid in store:
            if tid not in seen:
                problems.append(f"{sym}: store fill {tid} is not an exchange trade")
    print(f"independent check: {total} exchange trade(s), "
          f"{'all in the store once, no open order' if not problems else str(len(problems)) + ' difference(s)'}")
    for p in problems[:30]:
        print("  " + p)
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
