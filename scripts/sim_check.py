#!/usr/bin/python3
"""An independent check of a session against the simulated exchange, in two steps.

follow: before the session starts, reads the account's balances and subscribes to its
user-data stream on the exchange's WebSocket API (a signed subscription of its own); then
writes every trade execution of the account, as the market reported it, as one JSON line
to --out until SIGINT or SIGTERM. The line "following" on standard output says it is
subscribed.

check (the default): after the session stopped, signs its own REST requests (HMAC-SHA256),
reads the account's open orders, trade list and balances and compares them with the
session's SQLite store and with the followed stream: every exchange trade is in the store
exactly once with the same price, quantity and fee, no other fill is, the stream saw each
trade once with the same figures, the positions in the store are the sums of the fills,
the balances moved by exactly the trades, no order is left open, the session shut down
cleanly and its journal verifies. Exit 0 when everything agrees, 1 with the differences."""

import argparse
import asyncio
import hashlib
import hmac
import json
import os
import signal
import sqlite3
import ssl
import sys
import time
import urllib.parse
from decimal import Decimal

import requests

E8 = Decimal(100_000_000)
PAGE = 1000


def raw(text):
    return int((Decimal(text) * E8).to_integral_value())


def sign(secret, query):
    return hmac.new(secret, query.encode(), hashlib.sha256).hexdigest()


class Client:
    def __init__(self, base, key, secret, ca):
        self.base, self.key, self.secret = base.rstrip("/"), key, secret.encode()
        self.verify = ca if ca else True

    def get(self, path, **params):
        params["timestamp"] = int(time.time() * 1000)
        query = urllib.parse.urlencode(params)
        r = requests.get(f"{self.base}{path}?{query}&signature={sign(self.secret, query)}",
                         headers={"X-MBX-APIKEY": self.key}, verify=self.verify, timeout=10)
        if r.status_code != 200:
            raise RuntimeError(f"GET {path}: HTTP {r.status_code} {r.text[:200]}")
        return r.json()

    def trades(self, symbol):
        """The account's whole trade list of one symbol, page by page."""
        out, from_id = [], 0
        while True:
            page = self.get("/api/v3/myTrades", symbol=symbol, limit=PAGE,
                            **({"fromId": from_id} if from_id else {}))
            out.extend(page)
            if len(page) < PAGE:
                return out
            from_id = int(page[-1]["id"]) + 1

    def balances(self):
        return {b["asset"]: raw(b["free"]) + raw(b["locked"])
                for b in self.get("/api/v3/account")["balances"]}


# ---- follow

def stream_trade(event):
    """The trade of one executionReport, or None for any other event."""
    if event.get("e") != "executionReport" or event.get("x") != "TRADE":
        return None
    return {"symbol": event["s"], "id": str(event["t"]), "order": event["i"], "side": event["S"],
            "price": event["L"], "qty": event["l"], "commission": event["n"],
            "client_order_id": event["c"]}


async def follow(args):
    import websockets  # only this step needs it

    c = Client(args.rest, args.key, args.secret, args.ca)
    with open(args.balances_out, "w", encoding="utf-8") as f:
        json.dump(c.balances(), f)
    context = None
    if args.ws.startswith("wss:"):
        context = ssl.create_default_context(cafile=args.ca or None)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, stop.set)
    ts = int(time.time() * 1000)
    payload = f"apiKey={args.key}&timestamp={ts}"
    request = {"id": "follow", "method": "userDataStream.subscribe.signature",
               "params": {"apiKey": args.key, "timestamp": ts,
                          "signature": sign(args.secret.encode(), payload)}}
    count = 0
    with open(args.out, "w", encoding="utf-8") as out:
        async with websockets.connect(args.ws, ssl=context, max_size=None,
                                      open_timeout=10) as ws:
            await ws.send(json.dumps(request))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if reply.get("status") != 200:
                raise RuntimeError(f"user-data subscription refused: {reply}")
            print("following", flush=True)
            stopped = asyncio.ensure_future(stop.wait())
            while True:
                got = asyncio.ensure_future(ws.recv())
                done, _ = await asyncio.wait({got, stopped}, return_when=asyncio.FIRST_COMPLETED)
                if got not in done:
                    got.cancel()
                    break
                message = json.loads(got.result())
                trade = stream_trade(message.get("event", {}))
                if trade is not None:
                    out.write(json.dumps(trade) + "\n")
                    out.flush()
                    count += 1
    print(f"stream: {count} trade(s)", flush=True)
    return 0


# ---- check

def read_stream(path, problems):
    """(symbol, trade id) -> the trade as the stream reported it; a repeat is a difference."""
    seen = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            t = json.loads(line)
            key = (t["symbol"], t["id"])
            if key in seen:
                problems.append(f"{t['symbol']}: the stream reported trade {t['id']} twice")
            seen[key] = t
    return seen


def check_journal(db, sid, store_path, problems):
    """Every journal part the store lists for the session verifies."""
    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists(os.path.join(here, "journal_check.py")):
        problems.append("journal: scripts/journal_check.py is missing; the journal is unverified")
        return "unverified"
    sys.path.insert(0, here)
    sys.dont_write_bytecode = True  # nothing written beside the scripts
    import journal_check

    parts = [r[0] for r in db.execute("SELECT path FROM session_journals WHERE session_id = ? "
                                      "ORDER BY part", (sid,)).fetchall()]
    parts = [p if os.path.isabs(p) else os.path.join(os.path.dirname(os.path.abspath(store_path)), p)
             for p in parts]
    if not parts:
        problems.append("journal: the store lists no journal part for the session")
        return "0 part(s)"
    try:
        # Later parts continue the first one's stamps: they are checked together.
        if len(parts) > 1 and hasattr(journal_check, "verify_journal_parts"):
            summary = journal_check.verify_journal_parts(parts)
        else:
            summary = journal_check.verify_journal(parts[0])
            for p in parts[1:]:
                journal_check.verify_journal(p)
        if not summary.get("records"):
            problems.append(f"journal {parts[0]}: verifies but holds no record")
    except (ValueError, OSError) as e:
        problems.append(f"journal: {e}")
    return f"{len(parts)} part(s)"


def check_store(db, sid, sym, trades, stream, deltas, problems):
    """The store's fills of one symbol against the exchange's trades (and the stream's):
    each trade one row with its figures, no other row, the last position their sum. Adds
    each trade's moves to deltas (asset -> raw amount)."""
    # synthetic 2: a status estimate a real execution superseded (its row books it).
    rows = db.execute("SELECT exec_id, price_raw, qty_raw, fee_amount_raw, COUNT(*) FROM fills "
                      "WHERE session_id = ? AND symbol = ? AND synthetic <> 2 GROUP BY exec_id",
                      (sid, sym)).fetchall()
    store = {r[0]: r for r in rows}
    for r in rows:
        if r[4] != 1:
            problems.append(f"{sym}: fill {r[0]} booked {r[4]} times")
    seen = set()
    base, quote = db.execute("SELECT base, quote FROM instruments WHERE session_id = ? AND "
                             "symbol = ?", (sid, sym)).fetchone()
    for t in trades:
        tid = str(t["id"])
        if tid in seen:
            problems.append(f"{sym}: the exchange lists trade {tid} twice")
        seen.add(tid)
        want = (raw(t["price"]), raw(t["qty"]), raw(t["commission"]))
        sign_ = 1 if t["isBuyer"] else -1
        deltas[base] = deltas.get(base, 0) + sign_ * want[1]
        deltas[t["commissionAsset"]] = deltas.get(t["commissionAsset"], 0) - want[2]
        deltas[quote] = deltas.get(quote, 0) - sign_ * raw(t["quoteQty"])
        s = store.get(tid)
        if s is None:
            problems.append(f"{sym}: exchange trade {tid} is not in the store")
        elif (s[1], s[2], s[3]) != want:
            problems.append(f"{sym}: trade {tid}: store {s[1:4]} != exchange {want}")
        if stream is not None:
            m = stream.get((sym, tid))
            if m is None:
                problems.append(f"{sym}: exchange trade {tid} never came on the stream")
            elif (raw(m["price"]), raw(m["qty"]), raw(m["commission"])) != want:
                problems.append(f"{sym}: trade {tid}: stream {m} != exchange {want}")
    for tid in store:
        if tid not in seen:
            problems.append(f"{sym}: store fill {tid} is not an exchange trade")
    if stream is not None:
        for (s_sym, tid) in stream:
            if s_sym == sym and tid not in seen:
                problems.append(f"{sym}: streamed trade {tid} is not in the trade list")
    # The position the store ends with is the sum of its fills.
    last = db.execute("SELECT qty_raw FROM positions WHERE session_id = ? AND symbol = ? "
                      "ORDER BY seq DESC LIMIT 1", (sid, sym)).fetchone()
    summed = db.execute("SELECT COALESCE(SUM(CASE WHEN side = 'Buy' THEN booked_qty_raw "
                        "ELSE -booked_qty_raw END), 0) FROM fills WHERE session_id = ? AND "
                        "symbol = ?", (sid, sym)).fetchone()[0]
    if (last[0] if last else 0) != summed:
        problems.append(f"{sym}: store position {last[0] if last else None} != sum of its "
                        f"fills {summed}")


def check(args):
    c = Client(args.rest, args.key, args.secret, args.ca)
    db = sqlite3.connect(f"file:{args.store}?mode=ro", uri=True)
    sid, clean = db.execute("SELECT session_id, clean_shutdown FROM sessions "
                            "ORDER BY session_id DESC LIMIT 1").fetchone()
    problems = []
    if clean != 1:
        problems.append(f"session {sid}: clean_shutdown is {clean}")
    stream = read_stream(args.stream, problems) if args.stream else None
    total = 0
    deltas = {}
    symbols = args.symbols.split(",")
    for sym in symbols:
        for o in c.get("/api/v3/openOrders", symbol=sym):
            problems.append(f"{sym}: order {o.get('orderId')} ({o.get('clientOrderId')}) "
                            f"still open at the exchange")
        trades = c.trades(sym)
        total += len(trades)
        check_store(db, sid, sym, trades, stream, deltas, problems)
    if args.balances_before:
        with open(args.balances_before, encoding="utf-8") as f:
            before = json.load(f)
        after = c.balances()
        for asset in sorted(set(before) | set(after) | set(deltas)):
            moved = after.get(asset, 0) - before.get(asset, 0)
            if moved != deltas.get(asset, 0):
                problems.append(f"balance {asset}: moved {moved}, the trades say "
                                f"{deltas.get(asset, 0)}")
    journal = check_journal(db, sid, args.store, problems) if args.journal else "not asked"
    streamed = f", {len(stream)} streamed" if stream is not None else ""
    print(f"independent check: {total} exchange trade(s){streamed}, journal {journal}, "
          f"{'all in the store once, no open order' if not problems else str(len(problems)) + ' difference(s)'}")
    for p in problems[:30]:
        print("  " + p)
    return 0 if not problems else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("step", nargs="?", choices=["check", "follow"], default="check")
    ap.add_argument("--rest", required=True, help="the exchange's REST base URL")
    ap.add_argument("--ws", default="", help="follow: the exchange's WebSocket API URL")
    ap.add_argument("--ca", default="", help="CA file of the exchange's certificate")
    ap.add_argument("--key", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--out", default="", help="follow: the trade lines")
    ap.add_argument("--balances-out", default="", help="follow: the balances before")
    ap.add_argument("--store", default="", help="check: the session's SQLite store")
    ap.add_argument("--symbols", default="", help="check: comma-separated symbols")
    ap.add_argument("--stream", default="", help="check: the followed trade lines")
    ap.add_argument("--balances-before", default="", help="check: the balances before")
    ap.add_argument("--journal", action="store_true", help="check: verify the journal too")
    args = ap.parse_args()
    if args.step == "follow":
        if not args.ws or not args.out or not args.balances_out:
            ap.error("follow needs --ws, --out and --balances-out")
        return asyncio.run(follow(args))
    if not args.store or not args.symbols:
        ap.error("check needs --store and --symbols")
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
