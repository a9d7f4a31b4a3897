"""The Gate USDT futures venue's trading road on the loopback Gate exchange over TLS.

The example quoter trades two perpetual contracts with keys from the environment and a 6 s
countdown cancel-all. Both WebSocket logins and the four signed private channels come up,
both books sync and the quotes rest on the exchange. A partly filled
quote is amended with its fill kept. The private link goes down across a fill: once it is
back the trade replay books it once. A lost trade link cancels every contract's orders over
REST; a lost market-data link comes back synced. The countdown is refreshed every third of
its window; the stop's kill switch leaves no order of ours, then the countdown is switched
off. A restart that trades a contract again books what filled on it while it was left. A
dual-mode account refuses the start. No secret reaches the log, the status file or
the output."""

import os
import re
import sqlite3
import time

from road_support import (FakeProcess, VenueSession, count_calls, fake_fixture,
                          instruments_toml)

BTC = "BTC_USDT"
ETH = "ETH_USDT"
SYMBOLS = (BTC, ETH)
KEY = "gate-road-key-5b1d"
SECRET = "gate-road-secret-9e7c40a2"
MD_LIVE = "gt: md channel -> Live"
PRIVATE_LIVE = "gt: private channel -> Live"
PRIVATE_LOST = "gt: private channel lost"
TRADE_LIVE = "gt: trade channel -> Live"
TRADE_LOST = "gt: trade channel lost"
ORDERS = "/api/v4/futures/usdt/orders"
COUNTDOWN = "/api/v4/futures/usdt/countdown_cancel_all"
MY_TRADES = "/api/v4/futures/usdt/my_trades_timerange"
TEXT = re.compile(r"^t-qv[0-9a-f]{12}$")

INSTRUMENTS = instruments_toml(
    "gt",
    dict(symbol=BTC, base="BTC", quote="USDT", asset_class="perpetual", tick="0.1", lot="1",
         contract_multiplier="0.0001"),
    dict(symbol=ETH, base="ETH", quote="USDT", asset_class="perpetual", tick="0.01", lot="1",
         contract_multiplier="0.01"))


class Fake(FakeProcess):
    """The loopback Gate exchange program over TLS with the account's keys; faults go to its
    standard input."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_GATE_FAKE"], "--api-key", KEY,
                         "--api-secret", SECRET, tls=True)

    def fill(self, ref="", qty=""):
        """(trade id, order id, text, contract, size, left) of a fill of a resting order."""
        m = self.filled(f"fill {ref} {qty}".strip(),
                        r"trade=(\S+) order=(\S+) text=(\S+) contract=(\S+) size=(-?\d+) "
                        r"price=\d+ left=(-?\d+)")
        return m[1], m[2], m[3], m[4], int(m[5]), int(m[6])

    def dump(self):
        """The exchange's log: orders (id, text, contract, size, left, status, amends) and
        trades (id, order, text, contract, size)."""
        orders, trades = [], []
        for line in self.dump_lines():
            p = line.split(" ")
            if p[0] == "order":
                orders.append((p[1], p[2], p[3], int(p[4]), int(p[5]), p[8], int(p[10])))
            elif p[0] == "trade":
                trades.append((p[1], p[2], p[3], p[4], int(p[5])))
        return orders, trades


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with a 6 s countdown and amends."""

    def __init__(self, tmp_path, fake, seconds=90, symbols=SYMBOLS, countdown_s=6,
                 tag="session"):
        settings = {"kind": "gate_usdt", **fake.endpoints(), "api_key": "${QUOVIX_GATE_KEY}",
                    "api_secret": "${QUOVIX_GATE_SECRET}", "dead_mans_switch_s": countdown_s,
                    "supports_replace": True, "orders_per_second": 50, "ping_interval_ms": 1000}
        super().__init__(tmp_path, "gttrade", "gt", settings, INSTRUMENTS, symbols,
                         "--seconds", str(seconds), tag=tag,
                         secrets={"QUOVIX_GATE_KEY": KEY, "QUOVIX_GATE_SECRET": SECRET})

    def fills_of(self, trade_id):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", trade_id)

    def lives(self, what):
        return self.log().count(what)


def ours_open(orders, contract):
    return [o for o in orders if o[2] == contract and o[5] == "open" and TEXT.match(o[1])]


def quoting_both(fake):
    orders = fake.dump()[0]
    return all(ours_open(orders, c) for c in SYMBOLS)


def countdowns(calls, timeout):
    return count_calls(calls, "POST", COUNTDOWN, 200, timeout=timeout)


def deletes(calls):
    return {c: count_calls(calls, "DELETE", ORDERS, 200, contract=c) for c in SYMBOLS}


def test_a_trading_session_books_each_fill_once_across_lost_links_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    log = session.log
    try:
        # Start-up: both logins, the four private channels, both books, quotes resting.
        session.wait_started(PRIVATE_LIVE, 30, factory="gate_usdt")
        session.wait_log(TRADE_LIVE, 30)
        session.wait_log(MD_LIVE, 30)
        session.wait_log("books=2/2", 30)
        s = fake.sessions()
        assert s["private"] == 1 and s["trade"] == 1 and s["channels"] == 4, s
        calls = fake.calls()
        assert count_calls(calls, "WS", "futures.login", 200, req_id="login-p") == 1, calls
        assert count_calls(calls, "WS", "futures.login", 200, req_id="login-t") == 1, calls
        session.wait_until(lambda: quoting_both(fake), 30)
        assert count_calls(fake.calls(), "WS", "futures.order_place", 200) >= 2

        # The countdown switched on for 6 s and refreshed about every 2 s.
        session.wait_until(lambda: countdowns(fake.calls(), 6) >= 2, 20)
        first = countdowns(fake.calls(), 6)
        session.wait_until(lambda: countdowns(fake.calls(), 6) >= first + 2, 10)
        assert fake.counts("countdown")["lapsed"] == 0

        # A fill of a resting quote, booked once.
        trade_id, _, text, contract, _, _ = fake.fill()
        assert TEXT.match(text), text
        session.wait_until(lambda: session.fills_of(trade_id) == 1, 20)

        # A partly filled quote amended: the exchange keeps its fill and the new size.
        session.wait_until(lambda: quoting_both(fake), 30)
        resting = ours_open(fake.dump()[0], BTC)[0]
        part_id, order_id, _, _, size, left = fake.fill(resting[0], "1")
        assert left != 0, (size, left)
        session.wait_until(lambda: session.fills_of(part_id) == 1, 20)

        def amended():
            o = [x for x in fake.dump()[0] if x[0] == order_id]
            return o and o[0][6] > 0

        session.wait_until(amended, 30)
        o = [x for x in fake.dump()[0] if x[0] == order_id][0]
        # The filled contract stays filled: the total less what is left is the fill's.
        assert abs(o[3]) - abs(o[4]) == abs(size), o

        # The private link down across a fill: back, the replay books it once.
        replays = count_calls(fake.calls(), "GET", MY_TRADES)
        lost = session.lives(PRIVATE_LOST)
        fake.command("private-drop")
        missed, _, _, _, _, _ = fake.fill()
        session.wait_until(lambda: session.lives(PRIVATE_LOST) > lost, 10)
        session.wait_until(lambda: session.lives(PRIVATE_LIVE) >= 2, 30)
        session.wait_until(lambda: session.fills_of(missed) == 1, 30)
        assert count_calls(fake.calls(), "GET", MY_TRADES) > replays

        # A lost trade link: a DELETE per contract; it returns.
        before = deletes(fake.calls())
        fake.command("trade-drop")
        session.wait_log(TRADE_LOST, 10)
        session.wait_until(lambda: all(deletes(fake.calls())[c] > before[c] for c in SYMBOLS), 20)
        session.wait_until(lambda: session.lives(TRADE_LIVE) >= 2, 30)

        # A lost market-data link comes back synced.
        md = session.lives(MD_LIVE)
        fake.command("md-drop")
        session.wait_until(lambda: session.lives(MD_LIVE) > md, 30)
        session.wait_until(lambda: session.books_synced_after(MD_LIVE), 30)
        session.wait_until(lambda: quoting_both(fake), 30)
        assert not session.ended(), session.text()
        before_stop = deletes(fake.calls())
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch: a DELETE per contract, nothing of ours open; then the countdown off.
    calls = fake.calls()
    assert all(deletes(calls)[c] > before_stop[c] for c in SYMBOLS), calls
    assert fake.open_orders()["open"] == 0, fake.open_orders()
    assert countdowns(calls, 0) >= 1, calls
    assert fake.counts("countdown")["armed"] == 0

    # Every trade of the account is one store row, once.
    orders, trades = fake.dump()
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol FROM fills").fetchall()
    db.close()
    assert len(rows) == len({r[0] for r in rows}), rows
    assert {r[0]: r[1] for r in rows} == {t[0]: t[3] for t in trades}, (rows, trades)

    # No secret in the log, the status file or the output.
    for path in (session.log_path, session.status_path, tmp_path / "session.out",
                 tmp_path / "session.err"):
        assert path.exists(), path
        assert SECRET.encode() not in path.read_bytes(), path


def test_a_restart_that_trades_a_contract_again_books_what_filled_on_it_meanwhile(tmp_path,
                                                                                  fake):
    # Quotes on both contracts, then kill -9 with them resting (no countdown cancels them);
    # an ETH quote fills while nothing runs.
    first = TradingSession(tmp_path, fake, countdown_s=0, tag="first")
    first.wait_started(PRIVATE_LIVE, 30, factory="gate_usdt")
    first.wait_until(lambda: quoting_both(fake), 30)
    first.proc.kill()
    first.stop()
    left = ours_open(fake.dump()[0], ETH)[0]
    eth_trade, _, _, _, _, eth_left = fake.fill(left[0])
    eth_filled_at = time.time()
    assert eth_left == 0, eth_left

    # A start that trades BTC alone books a BTC fill and ends clean, the ETH orders named
    # and left open.
    second = TradingSession(tmp_path, fake, symbols=(BTC,), countdown_s=0, tag="second")
    try:
        second.wait_started(PRIVATE_LIVE, 30, factory="gate_usdt")
        second.wait_log("left open on gt: ETH_USDT", 30)
        second.wait_until(lambda: ours_open(fake.dump()[0], BTC), 30)
        # The BTC fill must fall past the 1 s margin a start keeps before its last fill,
        # however fast this start came up.
        second.wait_until(lambda: time.time() > eth_filled_at + 1.5, 5)
        btc_trade, _, _, _, _, _ = fake.fill(ours_open(fake.dump()[0], BTC)[0][0])
        second.wait_until(lambda: second.fills_of(btc_trade) == 1, 20)
        assert second.fills_of(eth_trade) == 0
    finally:
        assert second.stop() == 0, second.text()

    # A start that trades both again replays from before the ETH order was sent, not from
    # the BTC fill: the ETH fill is booked once and its order closed Filled; the BTC fill
    # is not booked again.
    third = TradingSession(tmp_path, fake, countdown_s=0, tag="third")
    try:
        third.wait_started(PRIVATE_LIVE, 30, factory="gate_usdt")
        third.wait_until(lambda: third.fills_of(eth_trade) == 1, 30)
        third.wait_until(lambda: third.scalar(
            "SELECT COUNT(*) FROM orders WHERE venue_order_id = ? AND state = 'Filled'",
            left[0]) == 1, 30)
    finally:
        assert third.stop() == 0, third.text()
    db = sqlite3.connect(third.db_path)
    times = dict(db.execute("SELECT exec_id, exch_ns FROM fills WHERE exec_id IN (?, ?)",
                            (eth_trade, btc_trade)).fetchall())
    # The second start took longer than the 1 s margin a start keeps before its last fill.
    assert times[btc_trade] - times[eth_trade] > 1_000_000_000, times
    assert db.execute("SELECT COUNT(*) FROM fills WHERE exec_id = ?", (btc_trade,)).fetchone() \
        == (1,)
    assert db.execute("SELECT cl_ord_id FROM open_orders").fetchall() == []
    db.close()


def test_a_dual_mode_account_refuses_the_start(tmp_path, fake):
    fake.command("dual on")
    session = TradingSession(tmp_path, fake, seconds=30)
    text = session.start_refused("gate_usdt")
    assert "dual" in text, text
    assert fake.sessions()["private"] == 0
