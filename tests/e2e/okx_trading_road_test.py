"""The OKX venue's trading road on the loopback OKX v5 exchange over TLS.

The example quoter trades a swap and a spot pair with a 10 s cancel-all-after. It passes the
start-up checks, syncs both books and quotes with "order" ops on the trade link; a fill of a
resting quote is booked once. The private link goes down across a fill and a funding bill:
once it is back the replays book each once. A lost trade link lists the pending orders and
cancels them in a batch; lost market-data, private and trade links come back. The countdown is
refreshed every third of its window, and the stop's kill switch leaves no order of ours,
then the countdown is disarmed."""

import os
import sqlite3
import time

from road_support import (OKX_INSTRUMENTS, FakeProcess, VenueSession, count_calls,
                          fake_fixture, wait_for)

SWAP, SPOT = "BTC-USDT-SWAP", "ETH-USDT"
SYMBOLS = (SWAP, SPOT)
LIVE = "okx1: md channel -> Live"
BATCH_CANCEL = "/api/v5/trade/cancel-batch-orders"


class Fake(FakeProcess):
    """The loopback OKX exchange program over TLS; faults go to its standard input."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_OKX_FAKE"], tls=True)

    def fill(self, inst_id, qty=""):
        """(tradeId, ordId, qty in 1e-8, left in 1e-8) of a fill of a resting order of
        inst_id."""
        m = self.filled(f"fill {inst_id} {qty}".strip(),
                        r"trade=(\S+) order=(\S+) clOrdId=\S+ instId=\S+ side=\S+ qty=(\d+) "
                        r"price=\d+ left=(\d+)")
        return m[1], m[2], int(m[3]), int(m[4])

    def funding(self, inst_id, amount):
        return self.answer(f"funding {inst_id} {amount}", r"^funded bill=(\S+)")


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with a 10 s cancel-all-after."""

    def __init__(self, tmp_path, fake, seconds=60):
        settings = {"kind": "okx", **fake.endpoints("/ws/v5/public"),
                    "api_key": "${QUOVIX_OKX_API_KEY}", "api_secret": "${QUOVIX_OKX_API_SECRET}",
                    "api_passphrase": "${QUOVIX_OKX_API_PASSPHRASE}", "dead_mans_switch_s": 10,
                    "supports_replace": True, "orders_per_second": 50}
        super().__init__(tmp_path, "okxtrade", "okx1", settings, OKX_INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds),
                         secrets={"QUOVIX_OKX_API_KEY": "okx-test-key",
                                  "QUOVIX_OKX_API_SECRET": "okx-test-secret",
                                  "QUOVIX_OKX_API_PASSPHRASE": "okx-test-pass"})

    def fills_of(self, trade_id, symbol):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ? AND symbol = ?",
                           trade_id, symbol)

    def funding_of(self, bill_id):
        return self.scalar("SELECT COUNT(*) FROM funding WHERE funding_id = ? OR funding_id = ?",
                           bill_id, f"funding:{bill_id}")


def countdowns(calls, timeout):
    """The answered cancel-all-after requests of that timeOut (0 disarms)."""
    return count_calls(calls, "POST", "/api/v5/trade/cancel-all-after", 0, timeOut=timeout)


def test_a_trading_session_books_each_fill_and_funding_once_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up checks, synced books, quotes as "order" ops resting on the exchange.
        session.wait_started(LIVE, 30)
        assert "okx1: account mode acctLv 2, posMode net_mode" in session.log(), session.log()
        session.wait_log("books=2/2", 30)
        session.wait_until(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 30)
        calls = fake.calls()
        assert count_calls(calls, "GET", "/api/v5/account/config", 0) >= 1, calls
        assert count_calls(calls, "PRIVATE", "order", 0) >= 2, calls
        assert wait_for(lambda: "okx1: private channel -> Live" in session.log(), 20)
        assert wait_for(lambda: "okx1: trade channel -> Live" in session.log(), 20)
        # The countdown armed and refreshed about every 3.3 s.
        session.wait_log("okx1: cancel-all-after armed, 10 s", 20)
        first = countdowns(fake.calls(), 10)
        time.sleep(7.5)
        refreshed = countdowns(fake.calls(), 10)
        assert 1 <= refreshed - first <= 3, (first, refreshed)

        # A fill of a resting quote, booked once.
        trade_id, _, _, _ = fake.fill(SWAP)
        session.wait_until(lambda: session.fills_of(trade_id, SWAP) == 1, 20)

        # The private link down across a fill and a funding bill: back, the replays book
        # each once.
        fake.command("private-down")
        assert wait_for(lambda: "okx1: private channel lost" in session.log(), 10)
        missed, _, _, _ = fake.fill(SPOT)
        bill = fake.funding(SWAP, "-0.05")
        fake.command("up")
        session.wait_until(lambda: session.log().count("okx1: private channel -> Live") >= 2, 30)
        session.wait_until(lambda: session.fills_of(missed, SPOT) == 1 and
                           session.funding_of(bill) == 1, 30)

        # A lost trade link: the pending orders listed and cancelled in a batch; it returns.
        # The replays' reconcile may have the quoter cancel and quote again: drop the link
        # once quotes rest again, or the list may come back empty with nothing to cancel.
        session.wait_until(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 30)
        before = fake.calls()
        fake.command("trade-drop")
        assert wait_for(lambda: "okx1: trade channel lost" in session.log(), 10)
        session.wait_until(lambda: count_calls(fake.calls(), "POST", BATCH_CANCEL) >
                           count_calls(before, "POST", BATCH_CANCEL), 20)
        assert count_calls(fake.calls(), "GET", "/api/v5/trade/orders-pending") > \
            count_calls(before, "GET", "/api/v5/trade/orders-pending")
        session.wait_until(lambda: session.log().count("okx1: trade channel -> Live") >= 2, 30)

        # A lost market-data link comes back with both books synced.
        lives = session.log().count(LIVE)
        fake.command("drop")
        session.wait_until(lambda: session.log().count(LIVE) > lives, 30)
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)
        assert not session.ended(), session.text()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch left nothing of ours open; disconnect disarmed the countdown.
    assert fake.open_orders()["open"] == 0, fake.open_orders()
    calls = fake.calls()
    assert countdowns(calls, 0) >= 1, calls
    assert "okx1: cancel-all-after stopped" in session.log(), session.log()
    # Each fill is one store row, once.
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol FROM fills").fetchall()
    assert len(rows) == len(set(rows)), rows
    assert db.execute("SELECT COUNT(*) FROM funding").fetchone()[0] == 1
    db.close()
