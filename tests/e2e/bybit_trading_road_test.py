"""The Bybit venue's trading road on the loopback Bybit v5 exchange, plain and TLS.

The example quoter trades a linear venue with a 3 s disconnect cancel-all. It passes the
start-up checks, syncs both books and quotes; a partly filled order that the quoter moves is
amended, and the engine's and the exchange's quantities of it stay equal. The private link
goes down across a fill, a funding settlement and the disconnect window's cancel: once it is
back the fill and the funding are booked once (one store row per execId) and the cancelled
orders are closed once. A lost trade link cancels every symbol's orders, one request per
symbol; a lost market-data link comes back subscribed; the stop's kill switch cancels each
symbol. A hedge-mode account refuses the start."""

import os
import re
import sqlite3
import time

import pytest

from road_support import FakeProcess, QuoterRun, quoter_env, read, wait_for

SYMBOLS = ("BTCUSDT", "ETHUSDT")
REFUSED = "runs only with dry_run or public_only in this build"
LIVE = "by: md channel -> Live"

INSTRUMENTS = """
[[instruments]]
venue = "by"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
asset_class = "perpetual"
tick = "0.10"
lot = "0.001"
min_notional = "5"

[[instruments]]
venue = "by"
symbol = "ETHUSDT"
base = "ETH"
quote = "USDT"
asset_class = "perpetual"
tick = "0.01"
lot = "0.01"
min_notional = "5"
"""


class Fake(FakeProcess):
    """The loopback Bybit exchange program; faults go to its standard input."""

    def __init__(self, tmp_path, tls, extra=()):
        self.tls = tls
        self.ca = tmp_path / "ca.pem"
        self.log = tmp_path / "fake.log"
        cmd = [os.environ["QUOVIX_BYBIT_FAKE"], "--pump-ms", "100", "--seconds", "400",
               "--log", str(self.log), *extra]
        if tls:
            cmd += ["--tls", "--ca-out", str(self.ca)]
        super().__init__(tmp_path, cmd)

    def fill(self, symbol, qty=""):
        """(execId, orderId, qty in 1e-8, left in 1e-8) of a fill of symbol's resting order;
        asked again while the quoter has none resting."""
        end = time.monotonic() + 20
        while True:
            m = self.answer(f"fill {symbol} {qty}".strip(),
                            r"^filled (none|exec=(\S+) order=(\S+) link=\S+ symbol=\S+ "
                            r"side=\S+ qty=(\d+) price=\d+ left=(\d+))")
            if m[0] != "none":
                return m[1], m[2], int(m[3]), int(m[4])
            assert time.monotonic() < end, read(self.out)
            time.sleep(0.1)

    def funding(self, symbol, fee):
        return self.answer(f"funding {symbol} {fee}", r"^funded exec=(\S+)")

    def open_orders(self):
        return {k: int(v) for k, v in re.findall(
            r"(\S+)=(\d+)", self.answer("orders", r"^(orders open=.*)$"))}

    def links(self):
        """Open public links and their topics, authenticated private and trade links."""
        out = {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("links", r"^(links md=.*)$"))}
        out.update({k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("sessions", r"^(sessions private=.*)$"))})
        return out

    def dcp(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("dcp", r"^(dcp window=.*)$"))}

    def dump(self):
        """The exchange's log: calls (method, path, status, {param: value}), orders {orderId:
        (link, symbol, status, qty, cum, amends, cancelType)} and executions (execId, type,
        symbol, side, qty)."""
        self.command("dump")
        calls, orders, execs = [], {}, []
        for line in read(self.log).splitlines():
            parts = line.split(" ")
            if parts[0] == "call":
                head = line.split(" ", 4)
                params = dict(p.split("=", 1) for p in (head[4] if len(head) > 4 else "")
                              .split("&") if "=" in p)
                calls.append((head[1], head[2], int(head[3]), params))
            elif parts[0] == "order":
                orders[parts[1]] = (parts[2], parts[3], parts[5], int(parts[6]), int(parts[7]),
                                    int(parts[9]), parts[10])
            elif parts[0] == "exec":
                execs.append((parts[1], parts[2], parts[3], parts[4], int(parts[5])))
        return calls, orders, execs


def count(calls, method, path, status=None, **want):
    return sum(1 for m, p, st, params in calls if m == method and p == path and
               (status is None or st == status) and
               all(params.get(k) == str(v) for k, v in want.items()))


@pytest.fixture(params=[False, True], ids=["plain", "tls"])
def fake(request, tmp_path):
    f = Fake(tmp_path, request.param)
    yield f
    f.stop()


def write_config(state, fake, name, tag):
    path = state / f"{tag}.toml"
    ca_line = f'ca_file = "{fake.ca}"' if fake.tls else ""
    path.write_text(f"""[engine]
name = "{name}"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/{tag}.log"

[venues.by]
kind = "bybit"
category = "linear"
ws_url = "{fake.ws}/v5/public/linear"
rest_url = "{fake.rest}"
api_key = "${{QUOVIX_BYBIT_API_KEY}}"
api_secret = "${{QUOVIX_BYBIT_API_SECRET}}"
dead_mans_switch_s = 3
supports_replace = true
orders_per_second = 50
{ca_line}
""" + INSTRUMENTS)
    return path


class TradingSession(QuoterRun):
    """The example quoter trading on the fake; skips while the factory refuses trading."""

    def __init__(self, tmp_path, fake, name="bytrade", seconds=300, tag="session"):
        self.state = tmp_path / "state"
        self.state.mkdir(exist_ok=True)
        self.db_path = self.state / f"{name}.db"
        config = write_config(self.state, fake, name, tag)
        env = quoter_env()
        env["QUOVIX_BYBIT_API_KEY"] = "bybit-test-key"
        env["QUOVIX_BYBIT_API_SECRET"] = "bybit-test-secret"
        super().__init__(tmp_path, config, self.state / f"{tag}.log", ",".join(SYMBOLS),
                         "--seconds", str(seconds), "--status",
                         str(self.state / f"{name}.status"), env=env, tag=tag)

    def skip_if_refused(self):
        if self.proc.poll() is not None and REFUSED in self.text():
            self.stop()
            pytest.skip("the bybit factory still refuses a venue that sends orders")

    def rows(self, sql, *args):
        if not self.db_path.exists():
            return []
        try:
            with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=5) as db:
                return db.execute(sql, args).fetchall()
        except sqlite3.Error:
            return []

    def fills_of(self, exec_id):
        r = self.rows("SELECT COUNT(*) FROM fills WHERE exec_id = ?", exec_id)
        return r[0][0] if r else 0

    def funding_of(self, exec_id):
        r = self.rows("SELECT COUNT(*) FROM funding WHERE funding_id = ? OR funding_id = ?",
                      exec_id, f"funding:{exec_id}")
        return r[0][0] if r else 0

    def order_rows(self, venue_order_id):
        """Every client id the order had, oldest first: an amend closes the old id as
        Replaced."""
        return self.rows("SELECT qty_raw, cum_qty_raw, state, terminal FROM orders "
                         "WHERE venue_order_id = ? ORDER BY updated_ns", venue_order_id)


def test_a_trading_session_books_each_fill_and_funding_once(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up checks, synced books, quotes resting on the exchange.
        assert wait_for(lambda: LIVE in session.log() or session.proc.poll() is not None, 60), \
            session.text()
        session.skip_if_refused()
        assert session.proc.poll() is None, session.text()
        assert wait_for(lambda: "books=2/2" in session.log(), 60), session.text()
        assert wait_for(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 60), \
            session.text()
        calls, _, _ = fake.dump()
        assert count(calls, "GET", "/v5/account/info", 0) >= 1, calls
        for s in SYMBOLS:
            assert count(calls, "GET", "/v5/position/list", 0, symbol=s) >= 1, calls
        # The private link authenticated and subscribed, the disconnect window armed, the
        # trade link authenticated.
        assert wait_for(lambda: fake.links()["private"] >= 1 and fake.links()["trade"] >= 1, 30)
        assert wait_for(lambda: fake.dcp()["window"] == 3, 30), session.text()
        calls, _, _ = fake.dump()
        assert count(calls, "POST", "/v5/order/disconnected-cancel-all", 0,
                     product="DERIVATIVES", timeWindow=3) >= 1, calls
        assert count(calls, "PRIVATE", "subscribe", 0, req_id="private") >= 1, calls
        assert count(calls, "TRADE", "order.create", 0) >= 1, calls

        # A partly filled order, moved by the quoter: an amend, after which the engine's and
        # the exchange's quantities of it agree.
        exec_id, order_id, qty, left = fake.fill("BTCUSDT", "0.004")
        assert left > 0, (qty, left)
        assert wait_for(lambda: session.fills_of(exec_id) == 1, 30), session.text()

        def amended_and_equal():
            _, orders, _ = fake.dump()
            o = orders.get(order_id)
            if o is None or o[5] < 1:
                return False
            rows = session.order_rows(order_id)
            return (len(rows) >= 2 and all(r[2] == "Replaced" for r in rows[:-1]) and
                    rows[-1][0] == o[3] and rows[-1][1] == o[4] and o[4] == qty)
        assert wait_for(amended_and_equal, 60), (fake.dump()[1].get(order_id),
                                                 session.order_rows(order_id), session.text())

        # The private link down across a fill, a funding settlement and the disconnect
        # window's cancel; back, each is booked once and the cancelled orders closed once.
        before = fake.dcp()["cancels"]
        fake.command("private-down")
        assert wait_for(lambda: fake.links()["private"] == 0, 10)
        missed, _, _, _ = fake.fill("ETHUSDT")
        funded = fake.funding("BTCUSDT", "0.05")
        assert wait_for(lambda: fake.dcp()["cancels"] > before, 30), read(fake.out)
        fake.command("up")
        assert wait_for(lambda: fake.links()["private"] >= 1, 60), session.text()
        assert wait_for(lambda: session.fills_of(missed) == 1 and
                        session.funding_of(funded) == 1, 90), session.text()
        _, orders, _ = fake.dump()
        dcp_cancelled = [oid for oid, o in orders.items()
                         if o[6] == "CancelAllBeforeDisconnect"]
        assert dcp_cancelled, orders

        def closed_once():
            for oid in dcp_cancelled:
                rows = session.order_rows(oid)
                if not rows or any(r[3] != 1 for r in rows) or \
                        sum(1 for r in rows if r[2] != "Replaced") != 1:
                    return False
            return True
        assert wait_for(closed_once, 30), [session.order_rows(o) for o in dcp_cancelled]
        assert session.fills_of(exec_id) == 1
        assert session.rows("SELECT COUNT(*) FROM funding")[0][0] == 1

        # A lost trade link cancels every symbol's orders over REST, one symbol a request.
        calls, _, _ = fake.dump()
        before = {s: count(calls, "POST", "/v5/order/cancel-all", symbol=s) for s in SYMBOLS}
        fake.command("trade-drop")
        assert wait_for(lambda: all(
            count(fake.dump()[0], "POST", "/v5/order/cancel-all", 0, category="linear",
                  symbol=s) > before[s] for s in SYMBOLS), 30), session.text()
        assert wait_for(lambda: fake.links()["trade"] >= 1, 60), session.text()

        # A lost market-data link comes back with every topic subscribed and both books
        # synced.
        lives = session.log().count(LIVE)
        fake.command("drop")
        assert wait_for(lambda: session.log().count(LIVE) > lives, 40), session.text()
        assert wait_for(lambda: fake.links()["md"] == 1 and fake.links()["topics"] == 8, 30)
        assert wait_for(lambda: "books=2/2" in session.log().rsplit(LIVE, 1)[1], 30), \
            session.text()
        assert session.proc.poll() is None, session.text()
        calls, _, _ = fake.dump()
        before = {s: count(calls, "POST", "/v5/order/cancel-all", symbol=s) for s in SYMBOLS}
    finally:
        code = session.stop()

    # The stop: the kill switch cancels each symbol; nothing is left open; no request ever
    # cancelled a whole category.
    text = session.text()
    assert code == 0, text
    calls, orders, execs = fake.dump()
    for s in SYMBOLS:
        assert count(calls, "POST", "/v5/order/cancel-all", 0, symbol=s) > before[s], s
    assert not any(p == "/v5/order/cancel-all" and "symbol" not in params
                   for _, p, _, params in calls), calls
    assert fake.open_orders()["open"] == 0
    # Every exchange trade is one store row, and the positions are the trades' sums; the
    # one funding settlement is one row.
    trades = [e for e in execs if e[1] == "Trade"]
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol, side, booked_qty_raw FROM fills").fetchall()
    assert sorted(r[0] for r in rows) == sorted(t[0] for t in trades), (rows, trades)
    for s in SYMBOLS:
        want = sum(q if side == "Buy" else -q for _, _, sym, side, q in trades if sym == s)
        got = sum(q if side == "Buy" else -q for _, sym, side, q in rows if sym == s)
        assert got == want, (s, rows, trades)
    assert db.execute("SELECT COUNT(*) FROM funding").fetchone()[0] == 1
    db.close()


def test_a_hedge_mode_account_refuses_the_start(tmp_path):
    f = Fake(tmp_path, False, ["--hedge"])
    try:
        session = TradingSession(tmp_path, f, seconds=60)
        assert wait_for(lambda: session.proc.poll() is not None, 60), session.text()
        session.skip_if_refused()
        code = session.stop()
        text = session.text()
        assert code != 0, text
        assert "is in hedge mode (positionIdx" in text, text
        calls, orders, _ = f.dump()
        assert not orders, orders
        assert not any(p in ("/v5/order/create", "order.create") for _, p, _, _ in calls), calls
    finally:
        f.stop()
