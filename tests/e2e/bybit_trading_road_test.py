"""The Bybit venue's trading road on the loopback Bybit v5 exchange, plain and TLS.

The example quoter trades a linear venue with a 3 s disconnect cancel-all. It passes the
start-up checks, syncs both books and quotes; a partly filled order that the quoter moves is
amended, and the engine's and the exchange's quantities of it stay equal. The private link
goes down across a fill, a funding settlement and the disconnect window's cancel: once it is
back the fill and the funding are booked once (one store row per execId) and the cancelled
orders are closed once. An auto-deleveraging of the position (an execution of the venue's own
order) is booked once, with its fee. A lost trade link cancels every symbol's orders, one request per
symbol; a lost market-data link comes back subscribed; the stop's kill switch cancels each
symbol. A hedge-mode account refuses the start."""

import os
import sqlite3

from road_support import (BYBIT_INSTRUMENTS, FakeProcess, VenueSession, count_calls,
                          fake_fixture, parse_call, read, wait_for)

SYMBOLS = ("BTCUSDT", "ETHUSDT")
LIVE = "by: md channel -> Live"


class Fake(FakeProcess):
    """The loopback Bybit exchange program; faults go to its standard input."""

    def __init__(self, tmp_path, tls, extra=()):
        super().__init__(tmp_path, os.environ["QUOVIX_BYBIT_FAKE"], *extra, tls=tls, seconds=400)

    def fill(self, symbol, qty=""):
        """(execId, orderId, qty in 1e-8, left in 1e-8, side) of a fill of symbol's resting
        order."""
        m = self.filled(f"fill {symbol} {qty}".strip(),
                        r"exec=(\S+) order=(\S+) link=\S+ symbol=\S+ side=(\S+) qty=(\d+) "
                        r"price=\d+ left=(\d+)")
        return m[1], m[2], int(m[4]), int(m[5]), m[3]

    def execute(self, exec_type, symbol, side, qty, price):
        """(execId, fee in 1e-8) of an execution the venue makes on the account's position."""
        m = self.answer(f"execute {exec_type} {symbol} {side} {qty} {price}",
                        r"^executed exec=(\S+) fee=(-?\d+)")
        return m[0], int(m[1])

    def funding(self, symbol, fee):
        return self.answer(f"funding {symbol} {fee}", r"^funded exec=(\S+)")

    def dcp(self):
        return self.counts("dcp")

    def dump(self):
        """The exchange's log: calls (method, path, status, {param: value}), orders {orderId:
        (link, symbol, status, qty, cum, amends, cancelType)} and executions (execId, type,
        symbol, side, qty)."""
        calls, orders, execs = [], {}, []
        for line in self.dump_lines():
            parts = line.split(" ")
            if parts[0] == "call":
                calls.append(parse_call(line))
            elif parts[0] == "order":
                orders[parts[1]] = (parts[2], parts[3], parts[5], int(parts[6]), int(parts[7]),
                                    int(parts[9]), parts[10])
            elif parts[0] == "exec":
                execs.append((parts[1], parts[2], parts[3], parts[4], int(parts[5])))
        return calls, orders, execs


fake = fake_fixture(Fake, plain_and_tls=True)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with a 3 s disconnect cancel-all."""

    def __init__(self, tmp_path, fake, seconds=300, symbols=SYMBOLS):
        settings = {"kind": "bybit", "category": "linear",
                    **fake.endpoints("/v5/public/linear"),
                    "api_key": "${QUOVIX_BYBIT_API_KEY}",
                    "api_secret": "${QUOVIX_BYBIT_API_SECRET}",
                    "dead_mans_switch_s": 3, "supports_replace": True, "orders_per_second": 50}
        super().__init__(tmp_path, "bytrade", "by", settings, BYBIT_INSTRUMENTS, symbols,
                         "--seconds", str(seconds),
                         secrets={"QUOVIX_BYBIT_API_KEY": "bybit-test-key",
                                  "QUOVIX_BYBIT_API_SECRET": "bybit-test-secret"})

    def fills_of(self, exec_id):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", exec_id)

    def funding_of(self, exec_id):
        return self.scalar("SELECT COUNT(*) FROM funding WHERE funding_id = ? OR funding_id = ?",
                           exec_id, f"funding:{exec_id}")

    def order_rows(self, venue_order_id):
        """Every client id the order had, oldest first: an amend closes the old id as
        Replaced."""
        return self.rows("SELECT qty_raw, cum_qty_raw, state, terminal FROM orders "
                         "WHERE venue_order_id = ? ORDER BY updated_ns", venue_order_id)


def cancels(calls, status=None, **want):
    """Each symbol's cancel-all requests."""
    return {s: count_calls(calls, "POST", "/v5/order/cancel-all", status, symbol=s, **want)
            for s in SYMBOLS}


def test_a_trading_session_books_each_fill_and_funding_once(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up checks, synced books, quotes resting on the exchange.
        session.wait_started(LIVE, factory="bybit")
        session.wait_log("books=2/2", 60)
        session.wait_until(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 60)
        calls, _, _ = fake.dump()
        assert count_calls(calls, "GET", "/v5/account/info", 0) >= 1, calls
        for s in SYMBOLS:
            assert count_calls(calls, "GET", "/v5/position/list", 0, symbol=s) >= 1, calls
        # The private link authenticated and subscribed, the disconnect window armed, the
        # trade link authenticated.
        assert wait_for(lambda: fake.sessions()["private"] >= 1 and
                        fake.sessions()["trade"] >= 1, 30)
        session.wait_until(lambda: fake.dcp()["window"] == 3, 30)
        calls, _, _ = fake.dump()
        assert count_calls(calls, "POST", "/v5/order/disconnected-cancel-all", 0,
                           product="DERIVATIVES", timeWindow=3) >= 1, calls
        assert count_calls(calls, "PRIVATE", "subscribe", 0, req_id="private") >= 1, calls
        # Quotes placed before the trade link authenticated went by REST; the trade link
        # carries order entry once it is up.
        def trade_link_orders():
            calls, _, _ = fake.dump()
            return (count_calls(calls, "TRADE", "order.create", 0) +
                    count_calls(calls, "TRADE", "order.amend", 0)) >= 1
        session.wait_until(trade_link_orders, 30)

        # A partly filled order, moved by the quoter: an amend, after which the engine's and
        # the exchange's quantities of it agree.
        exec_id, order_id, qty, left, side = fake.fill("BTCUSDT", "0.004")
        assert left > 0, (qty, left)
        session.wait_until(lambda: session.fills_of(exec_id) == 1, 30)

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

        # The venue deleverages part of that position: an execution of no order of the
        # session, booked once with its fee.
        adl, adl_fee = fake.execute("AdlTrade", "BTCUSDT", "Sell" if side == "Buy" else "Buy",
                                    "0.001", "50000")
        assert adl_fee > 0
        session.wait_until(lambda: session.fills_of(adl) == 1, 30)
        assert session.scalar("SELECT fee_raw FROM fills WHERE exec_id = ?", adl) == adl_fee

        # The private link down across a fill, a funding settlement and the disconnect
        # window's cancel; back, each is booked once and the cancelled orders closed once.
        before = fake.dcp()["cancels"]
        fake.command("private-down")
        assert wait_for(lambda: fake.sessions()["private"] == 0, 10)
        missed, _, _, _, _ = fake.fill("ETHUSDT")
        funded = fake.funding("BTCUSDT", "0.05")
        assert wait_for(lambda: fake.dcp()["cancels"] > before, 30), read(fake.out)
        fake.command("up")
        session.wait_until(lambda: fake.sessions()["private"] >= 1, 60)
        session.wait_until(lambda: session.fills_of(missed) == 1 and
                           session.funding_of(funded) == 1, 90)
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
        assert session.fills_of(adl) == 1
        assert session.scalar("SELECT COUNT(*) FROM funding") == 1

        # A lost trade link cancels every symbol's orders over REST, one symbol a request.
        before = cancels(fake.dump()[0])
        fake.command("trade-drop")
        session.wait_until(lambda: all(cancels(fake.dump()[0], 0, category="linear")[s] > before[s]
                                       for s in SYMBOLS), 30)
        session.wait_until(lambda: fake.sessions()["trade"] >= 1, 60)

        # A lost market-data link comes back with every topic subscribed and both books
        # synced.
        lives = session.log().count(LIVE)
        fake.command("drop")
        session.wait_until(lambda: session.log().count(LIVE) > lives, 40)
        assert wait_for(lambda: fake.links()["md"] == 1 and fake.links()["topics"] == 8, 30)
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)
        assert not session.ended(), session.text()
        before = cancels(fake.dump()[0])
    finally:
        code = session.stop()

    # The stop: the kill switch cancels each symbol; nothing is left open; no request ever
    # cancelled a whole category.
    text = session.text()
    assert code == 0, text
    calls, orders, execs = fake.dump()
    for s in SYMBOLS:
        assert cancels(calls, 0)[s] > before[s], s
    assert not any(p == "/v5/order/cancel-all" and "symbol" not in params
                   for _, p, _, params in calls), calls
    assert fake.open_orders()["open"] == 0
    # Every exchange trade and the deleveraging are one store row each, and the positions are
    # their sums; the one funding settlement is one row.
    trades = [e for e in execs if e[1] in ("Trade", "AdlTrade")]
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol, side, booked_qty_raw FROM fills "
                      "WHERE synthetic <> 2").fetchall()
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
        text = session.start_refused("bybit")
        assert "is in hedge mode (positionIdx" in text, text
        calls, orders, _ = f.dump()
        assert not orders, orders
        assert not any(p in ("/v5/order/create", "order.create") for _, p, _, _ in calls), calls
    finally:
        f.stop()


def test_two_engines_in_two_directories_on_one_key_share_no_request_id(tmp_path):
    """Two engines on one key, each in its own directory and on its own symbol, trade at once:
    the key's request-id counter and session count are the machine's, so the venue refuses no
    reqId as repeated and no client order id is in both stores."""
    f = Fake(tmp_path, False)
    engines = []
    try:
        for where, symbol in (("one", "BTCUSDT"), ("two", "ETHUSDT")):
            (tmp_path / where).mkdir()
            engines.append(TradingSession(tmp_path / where, f, seconds=120, symbols=(symbol,)))
        for e in engines:
            e.wait_started(LIVE, factory="bybit")

        def trade_link_orders():
            calls, _, _ = f.dump()
            return sum(1 for m, p, _, _ in calls if m == "TRADE" and p.startswith("order.")) >= 40
        engines[0].wait_until(trade_link_orders, 60)
        for e in engines:
            e.wait_until(lambda e=e: e.scalar("SELECT COUNT(*) FROM orders") >= 2, 60)
            assert not e.ended(), e.text()
    finally:
        codes = [e.stop() for e in engines]
        calls, _, _ = f.dump()
        f.stop()
    assert codes == [0, 0], [e.text() for e in engines]
    trade = [c for c in calls if c[0] == "TRADE" and c[1].startswith("order.")]
    repeated = [c for c in trade if c[2] == 20006]
    ids = [{r[0] for r in e.rows("SELECT cl_ord_id FROM orders")} for e in engines]
    epochs = [{r[0] for r in e.rows("SELECT session_epoch FROM sessions")} for e in engines]
    print(f"two engines on one Bybit key: trade-link requests {len(trade)}, refused as a "
          f"repeated reqId {len(repeated)}; client ids {len(ids[0])} and {len(ids[1])}, "
          f"shared {len(ids[0] & ids[1])}; epochs {epochs}")
    assert not repeated, repeated
    assert ids[0] and ids[1] and not ids[0] & ids[1]
    assert not epochs[0] & epochs[1], epochs
