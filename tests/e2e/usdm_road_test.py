"""The Binance USD-M venue's roads on a loopback USD-M exchange, plain and TLS.

The dry run: the example quoter's session (`run_quoter.py --dry-run`); the books sync from
the exchange's REST snapshots, the quoter quotes on the paper venue, a dropped market-data
link comes back and the books resync, a sequence gap resyncs one book, and the session stops
cleanly.

The trading session: the same quoter with an Ed25519 key, leverage 10 and a 5 s
countdownCancelAll. It passes the start-up checks, quotes on synced books and gets a fill;
a fill and a funding payment made while the user stream is down are booked once from the
replay, and stay booked once after a second replay; a lost order link cancels every
symbol's orders; a lost market-data link resyncs; the stop cancels everything and disarms
the countdowns. A hedge-mode account refuses the start."""

import os
import sqlite3
import time

from road_support import (FakeProcess, VenueSession, assert_dry_run_ended, count_calls,
                          fake_fixture, instruments_toml, read, wait_for)

SYMBOLS = ("BTCUSDT", "ETHUSDT")
LIVE = "um: md channel -> Live"

INSTRUMENTS = instruments_toml(
    "um",
    dict(symbol="BTCUSDT", base="BTC", quote="USDT", asset_class="perpetual", tick="0.10",
         lot="0.001", min_notional="100"),
    dict(symbol="ETHUSDT", base="ETH", quote="USDT", asset_class="perpetual", tick="0.01",
         lot="0.001", min_notional="20"))


class Fake(FakeProcess):
    """The loopback USD-M exchange program; faults go to its standard input."""

    def __init__(self, tmp_path, tls, extra=()):
        self.key = tmp_path / "ed25519.pem"
        super().__init__(tmp_path, os.environ["QUOVIX_USDM_FAKE"], "--key-out", str(self.key),
                         *extra, tls=tls)

    def fill(self, symbol):
        """(trade id, order id, side, qty in 1e-8) of a fill of symbol's resting order."""
        m = self.filled(f"fill {symbol}",
                        r"trade=(\d+) order=(\d+) symbol=\S+ side=(\S+) qty=(\d+)")
        return int(m[1]), int(m[2]), m[3], int(m[4])

    def trades(self):
        """The exchange's trades as (id, symbol, side, qty in 1e-8), after a dump."""
        return [(int(f[1]), f[3], f[4], int(f[5])) for f in
                (line.split() for line in read(self.log).splitlines()) if f[0] == "trade"]


fake = fake_fixture(Fake, plain_and_tls=True)


def test_a_dry_run_quotes_on_usdm_data_and_resyncs_after_a_lost_link(tmp_path, fake):
    session = VenueSession(tmp_path, "umroad", "um", {"kind": "binance_usdm", **fake.endpoints()},
                           INSTRUMENTS, SYMBOLS, "--dry-run", "--seconds", "120")
    log = session.log

    try:
        # Both books anchored on a snapshot each; the quoter quotes once a book is valid.
        session.wait_started(LIVE)
        session.wait_until(lambda: fake.stats()["depth"] >= 2, 30)
        first_depth = fake.stats()["depth"]

        # A lost market-data link: reported, reconnected, and every book anchored again.
        fake.command("drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "um: md channel -> Disconnected" in log(), session.text()
        session.wait_until(lambda: fake.stats()["depth"] >= first_depth + 2, 30)

        # A sequence gap resyncs the books, which come back from a snapshot.
        fake.command("gap")
        session.wait_log("sequence gap", 20)
        session.wait_log("book synced again", 30)
        time.sleep(1.0)  # a few more quotes on the resynced books before the stop
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # A dry run without keys signs nothing: no account request, no order reached the exchange.
    assert fake.stats()["signed"] == 0, read(fake.out)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with an Ed25519 key, leverage 10 and a 5 s
    countdown."""

    def __init__(self, tmp_path, fake, name="umtrade", seconds=240, tag="session"):
        settings = {"kind": "binance_usdm", **fake.endpoints(),
                    "ws_api_url": f"{fake.ws}/ws-fapi/v1", "api_key": "${QUOVIX_USDM_API_KEY}",
                    "key_type": "ed25519", "private_key_file": fake.key, "leverage": 10,
                    "dead_mans_switch_ms": 5000}
        super().__init__(tmp_path, name, "um", settings, INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds),
                         secrets={"QUOVIX_USDM_API_KEY": "usdm-test-key"}, tag=tag)

    def fills_of(self, trade_id):  # over every session of the store
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", str(trade_id))

    def funding_of(self, tran_id):
        return self.scalar("SELECT COUNT(*) FROM funding WHERE funding_id = ? OR funding_id = ?",
                           str(tran_id), f"funding:{tran_id}")


def cancels(calls):
    """Each symbol's cancels of all its open orders over REST."""
    return {s: count_calls(calls, "DELETE", "/fapi/v1/allOpenOrders", symbol=s) for s in SYMBOLS}


def test_a_trading_session_books_each_fill_and_funding_once(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up checks, synced books, quotes resting on the exchange.
        session.wait_started(LIVE, factory="binance_usdm")
        session.wait_until(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 60)
        calls = fake.calls()
        assert count_calls(calls, "GET", "/fapi/v1/positionSide/dual") >= 1
        for s in SYMBOLS:
            assert count_calls(calls, "POST", "/fapi/v1/leverage", symbol=s,
                               leverage=10) >= 1, calls
        session.wait_until(lambda: fake.links()["logged_on"] >= 1, 30)
        assert wait_for(lambda: count_calls(fake.calls(), "WS", "session.logon") >= 1 and any(
            m == "WS" and p == "order.place" and st == 200 for m, p, st, _ in fake.calls()), 30)
        assert wait_for(lambda: count_calls(fake.calls(), "POST", "/fapi/v1/countdownCancelAll",
                                            symbol="BTCUSDT", countdownTime=5000) >= 2, 30)

        # A fill on the live stream.
        first = fake.fill("BTCUSDT")
        session.wait_until(lambda: session.fills_of(first[0]) == 1, 30)

        # The user stream is down across a fill and a funding payment; once it is back the
        # replay books both, once.
        fake.command("user-down")
        assert wait_for(lambda: fake.links()["user"] == 0, 10)
        session.wait_until(lambda: fake.open_orders().get("ETHUSDT", 0) > 0, 30)
        missed = fake.fill("ETHUSDT")
        tran = int(fake.answer("funding BTCUSDT -0.05", r"^funded tran=(\d+)"))
        fake.command("up")
        session.wait_until(lambda: fake.links()["user"] >= 1, 60)
        session.wait_until(lambda: session.fills_of(missed[0]) == 1 and
                           session.funding_of(tran) == 1, 90)

        # A second replay reads the same history again and books nothing twice.
        replays = count_calls(fake.calls(), "GET", "/fapi/v1/userTrades", symbol="ETHUSDT")
        fake.command("user-drop")
        session.wait_until(lambda: count_calls(fake.calls(), "GET", "/fapi/v1/userTrades",
                                               symbol="ETHUSDT") > replays, 90)
        session.wait_until(lambda: fake.links()["user"] >= 1, 60)
        session.wait_until(lambda: fake.open_orders().get("BTCUSDT", 0) > 0, 30)
        after = fake.fill("BTCUSDT")
        session.wait_until(lambda: session.fills_of(after[0]) == 1, 30)
        for trade in (first, missed, after):
            assert session.fills_of(trade[0]) == 1, trade
        assert session.funding_of(tran) == 1
        assert session.scalar("SELECT COUNT(*) FROM funding") == 1

        # A lost order link cancels every symbol's orders over REST.
        before = cancels(fake.calls())
        fake.command("api-drop")
        session.wait_until(lambda: all(cancels(fake.calls())[s] > before[s] for s in SYMBOLS), 30)
        session.wait_until(lambda: fake.links()["logged_on"] >= 1, 60)

        # A lost market-data link: the books resync from new snapshots.
        depth = fake.stats()["depth"]
        lives = session.log().count(LIVE)
        fake.command("drop")
        session.wait_until(lambda: session.log().count(LIVE) > lives, 40)
        # The books wait on their snapshots: the 5 s countdown refreshed for two symbols
        # (weight 10 each) and the quoter's traffic do not hold them back.
        session.wait_until(lambda: fake.stats()["depth"] >= depth + 2, 10)
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)
        assert not session.ended(), session.text()
        before = cancels(fake.calls())
    finally:
        code = session.stop()

    # The stop: the kill switch cancels each symbol and the countdowns are disarmed.
    text = session.text()
    assert code == 0, text
    calls = fake.calls()
    for s in SYMBOLS:
        assert cancels(calls)[s] > before[s], s
        assert count_calls(calls, "POST", "/fapi/v1/countdownCancelAll", symbol=s,
                           countdownTime=0) >= 1, s
    assert fake.open_orders()["open"] == 0
    # Every exchange trade is one store row, and the positions are the trades' sums.
    trades = fake.trades()
    assert len(trades) == 3
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol, side, booked_qty_raw FROM fills "
                      "WHERE synthetic <> 2").fetchall()
    assert sorted(int(r[0]) for r in rows) == sorted(t[0] for t in trades), rows
    for s in SYMBOLS:
        want = sum(q if side == "BUY" else -q for _, sym, side, q in trades if sym == s)
        got = sum(q if side == "Buy" else -q for _, sym, side, q in rows if sym == s)
        assert got == want, (s, rows, trades)
    db.close()

    # The next session on the same store replays the history again from its resume marks:
    # still one row per trade id and per tranId.
    queried = {s: count_calls(calls, "GET", "/fapi/v1/userTrades", symbol=s) for s in SYMBOLS}
    incomes = count_calls(calls, "GET", "/fapi/v1/income", incomeType="FUNDING_FEE")
    again = TradingSession(tmp_path, fake, seconds=120, tag="again")
    try:
        again.wait_until(lambda: all(count_calls(fake.calls(), "GET", "/fapi/v1/userTrades",
                                                 symbol=s) > queried[s] for s in SYMBOLS) and
                         count_calls(fake.calls(), "GET", "/fapi/v1/income",
                                     incomeType="FUNDING_FEE") > incomes or again.ended(), 60)
        again.wait_until(lambda: ": reconciled " in again.log() or again.ended(), 60)
    finally:
        assert again.stop() == 0, again.text()
    for trade in trades:
        assert again.fills_of(trade[0]) == 1, trade
    assert again.funding_of(tran) == 1
    assert again.scalar("SELECT COUNT(*) FROM funding") == 1


def test_a_hedge_mode_account_refuses_the_start(tmp_path):
    f = Fake(tmp_path, False, ["--hedge"])
    try:
        session = TradingSession(tmp_path, f, seconds=60)
        text = session.start_refused("binance_usdm")
        assert "the account is in hedge mode (dualSidePosition=true)" in text, text
        calls = f.calls()
        assert not any(p in ("/fapi/v1/order", "order.place") for _, p, _, _ in calls), calls
        assert f.open_orders()["open"] == 0
    finally:
        f.stop()
