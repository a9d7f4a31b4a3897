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
import re
import sqlite3
import time

import pytest

from road_support import FakeProcess, QuoterRun, quoter_env, read, wait_for

INSTRUMENTS = """
[[instruments]]
venue = "um"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
asset_class = "perpetual"
tick = "0.10"
lot = "0.001"
min_notional = "100"

[[instruments]]
venue = "um"
symbol = "ETHUSDT"
base = "ETH"
quote = "USDT"
asset_class = "perpetual"
tick = "0.01"
lot = "0.001"
min_notional = "20"
"""


class Fake(FakeProcess):
    """The loopback exchange program; faults go to its standard input."""

    def __init__(self, tmp_path, tls, extra=()):
        self.ca = tmp_path / "ca.pem"
        self.key = tmp_path / "ed25519.pem"
        self.log = tmp_path / "fake.log"
        cmd = [os.environ["QUOVIX_USDM_FAKE"], "--pump-ms", "100", "--seconds", "300",
               "--key-out", str(self.key), "--log", str(self.log), *extra]
        if tls:
            cmd += ["--tls", "--ca-out", str(self.ca)]
        super().__init__(tmp_path, cmd)

    def fill(self, symbol):
        """(trade id, order id, side, qty in 1e-8) of a fill of symbol's resting order; asked
        again while the quoter has none resting (between a cancel and its new quote)."""
        end = time.monotonic() + 20
        while True:
            m = self.answer(f"fill {symbol}", r"^filled (none|trade=(\d+) order=(\d+) "
                                              r"symbol=\S+ side=(\S+) qty=(\d+))")
            if m[0] != "none":
                return int(m[1]), int(m[2]), m[3], int(m[4])
            assert time.monotonic() < end, read(self.out)
            time.sleep(0.1)

    def open_orders(self):
        return {k: int(v) for k, v in re.findall(
            r"(\S+)=(\d+)", self.answer("orders", r"^(orders open=.*)$"))}

    def links(self):
        return {k: int(v) for k, v in re.findall(
            r"(\S+)=(\d+)", self.answer("links", r"^(links md=.*)$"))}

    def calls(self):
        """The exchange's call log: (method, path, status, {param: value}) in arrival order."""
        self.command("dump")
        out = []
        for line in read(self.log).splitlines():
            parts = line.split(" ", 4)
            if parts[0] != "call":
                continue
            params = dict(p.split("=", 1) for p in (parts[4] if len(parts) > 4 else "").split("&")
                          if "=" in p)
            out.append((parts[1], parts[2], int(parts[3]), params))
        return out

    def trades(self):
        """The exchange's trades as (id, symbol, side, qty in 1e-8), after a dump."""
        return [(int(f[1]), f[3], f[4], int(f[5])) for f in
                (line.split() for line in read(self.log).splitlines()) if f[0] == "trade"]

    def stats(self):
        """(depth snapshots served, signed requests seen) so far."""
        before = read(self.out).count("stats depth=")
        self.command("stats")
        found = re.findall(r"^stats depth=(\d+) signed=(\d+)$", read(self.out), re.M)
        assert len(found) > before, read(self.out)
        return int(found[-1][0]), int(found[-1][1])


@pytest.fixture(params=[False, True], ids=["plain", "tls"])
def fake(request, tmp_path):
    f = Fake(tmp_path, request.param)
    f.tls = request.param
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    ca_line = f'ca_file = "{fake.ca}"' if fake.tls else ""
    path.write_text(f"""[engine]
name = "umroad"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.um]
kind = "binance_usdm"
ws_url = "{fake.ws}"
rest_url = "{fake.rest}"
{ca_line}
""" + INSTRUMENTS)
    return path


def test_a_dry_run_quotes_on_usdm_data_and_resyncs_after_a_lost_link(tmp_path, fake):
    state = tmp_path / "state"
    state.mkdir()
    config = write_config(state, fake)
    session = QuoterRun(tmp_path, config, state / "session.log", "BTCUSDT,ETHUSDT",
                        "--dry-run", "--seconds", "120", "--status", str(state / "umroad.status"))
    log = session.log
    session_text = session.text

    try:
        # Both books anchored on a snapshot each; the quoter quotes once a book is valid.
        assert wait_for(lambda: "um: md channel -> Live" in log() or
                        session.proc.poll() is not None, 60), session_text()
        assert session.proc.poll() is None, session_text()
        assert wait_for(lambda: fake.stats()[0] >= 2, 30), session_text()
        first_depth, _ = fake.stats()

        # A lost market-data link: reported, reconnected, and every book anchored again.
        fake.command("drop")
        assert wait_for(lambda: log().count("um: md channel -> Live") >= 2, 40), session_text()
        assert "um: md channel -> Disconnected" in log(), session_text()
        assert wait_for(lambda: fake.stats()[0] >= first_depth + 2, 30), session_text()

        # A sequence gap resyncs the books, which come back from a snapshot.
        fake.command("gap")
        assert wait_for(lambda: "sequence gap" in log(), 20), session_text()
        assert wait_for(lambda: "book synced again" in log(), 30), session_text()
        time.sleep(1.0)  # a few more quotes on the resynced books before the stop
    finally:
        code = session.stop()

    text = session_text()
    assert code == 0, text
    orders = re.search(r"dry run: would have sent (\d+) orders", text)
    assert orders and int(orders.group(1)) > 0, text
    assert "ERROR" not in log(), log()
    # A dry run without keys signs nothing: no account request, no order reached the exchange.
    assert fake.stats()[1] == 0, read(fake.out)


SYMBOLS = ("BTCUSDT", "ETHUSDT")
REFUSED = "runs only with dry_run or public_only in this build"


def count(calls, method, path, **want):
    return sum(1 for m, p, _, params in calls if m == method and p == path and
               all(params.get(k) == str(v) for k, v in want.items()))


def write_trading_config(state, fake, name, tag):
    path = state / f"{tag}.toml"
    ca_line = f'ca_file = "{fake.ca}"' if fake.tls else ""
    path.write_text(f"""[engine]
name = "{name}"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/{tag}.log"

[venues.um]
kind = "binance_usdm"
ws_url = "{fake.ws}"
ws_api_url = "{fake.ws}/ws-fapi/v1"
rest_url = "{fake.rest}"
api_key = "${{QUOVIX_USDM_API_KEY}}"
key_type = "ed25519"
private_key_file = "{fake.key}"
leverage = 10
dead_mans_switch_ms = 5000
{ca_line}
""" + INSTRUMENTS)
    return path


class TradingSession(QuoterRun):
    """The example quoter trading on the fake; skips while the factory refuses trading."""

    def __init__(self, tmp_path, fake, name="umtrade", seconds=240, tag="session"):
        self.state = tmp_path / "state"
        self.state.mkdir(exist_ok=True)
        self.db_path = self.state / f"{name}.db"
        config = write_trading_config(self.state, fake, name, tag)
        env = quoter_env()
        env["QUOVIX_USDM_API_KEY"] = "usdm-test-key"
        super().__init__(tmp_path, config, self.state / f"{tag}.log", ",".join(SYMBOLS),
                         "--seconds", str(seconds), "--status",
                         str(self.state / f"{name}.status"), env=env, tag=tag)

    def skip_if_refused(self):
        if self.proc.poll() is not None and REFUSED in self.text():
            self.stop()
            pytest.skip("the binance_usdm factory still refuses a venue that sends orders")

    def rows(self, sql, *args):
        try:
            with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=5) as db:
                return db.execute(sql, args).fetchall()
        except sqlite3.Error:
            return []

    def fills_of(self, trade_id):  # over every session of the store
        return self.rows("SELECT COUNT(*) FROM fills WHERE exec_id = ?", str(trade_id))[0][0] \
            if self.db_path.exists() else 0

    def funding_of(self, tran_id):
        return self.rows("SELECT COUNT(*) FROM funding WHERE funding_id = ? OR funding_id = ?",
                         str(tran_id), f"funding:{tran_id}")[0][0] if self.db_path.exists() else 0


def test_a_trading_session_books_each_fill_and_funding_once(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up checks, synced books, quotes resting on the exchange.
        assert wait_for(lambda: "um: md channel -> Live" in session.log() or
                        session.proc.poll() is not None, 60), session.text()
        session.skip_if_refused()
        assert session.proc.poll() is None, session.text()
        assert wait_for(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 60), \
            session.text()
        calls = fake.calls()
        assert count(calls, "GET", "/fapi/v1/positionSide/dual") >= 1
        for s in SYMBOLS:
            assert count(calls, "POST", "/fapi/v1/leverage", symbol=s, leverage=10) >= 1, calls
        assert wait_for(lambda: fake.links()["logged_on"] >= 1, 30), session.text()
        assert wait_for(lambda: count(fake.calls(), "WS", "session.logon") >= 1 and any(
            m == "WS" and p == "order.place" and st == 200 for m, p, st, _ in fake.calls()), 30)
        assert wait_for(lambda: count(fake.calls(), "POST", "/fapi/v1/countdownCancelAll",
                                      symbol="BTCUSDT", countdownTime=5000) >= 2, 30)

        # A fill on the live stream.
        first = fake.fill("BTCUSDT")
        assert wait_for(lambda: session.fills_of(first[0]) == 1, 30), session.text()

        # The user stream is down across a fill and a funding payment; once it is back the
        # replay books both, once.
        fake.command("user-down")
        assert wait_for(lambda: fake.links()["user"] == 0, 10)
        assert wait_for(lambda: fake.open_orders().get("ETHUSDT", 0) > 0, 30), session.text()
        missed = fake.fill("ETHUSDT")
        tran = int(fake.answer("funding BTCUSDT -0.05", r"^funded tran=(\d+)"))
        fake.command("up")
        assert wait_for(lambda: fake.links()["user"] >= 1, 60), session.text()
        assert wait_for(lambda: session.fills_of(missed[0]) == 1 and
                        session.funding_of(tran) == 1, 90), session.text()

        # A second replay reads the same history again and books nothing twice.
        replays = count(fake.calls(), "GET", "/fapi/v1/userTrades", symbol="ETHUSDT")
        fake.command("user-drop")
        assert wait_for(lambda: count(fake.calls(), "GET", "/fapi/v1/userTrades",
                                      symbol="ETHUSDT") > replays, 90), session.text()
        assert wait_for(lambda: fake.links()["user"] >= 1, 60), session.text()
        assert wait_for(lambda: fake.open_orders().get("BTCUSDT", 0) > 0, 30), session.text()
        after = fake.fill("BTCUSDT")
        assert wait_for(lambda: session.fills_of(after[0]) == 1, 30), session.text()
        for trade in (first, missed, after):
            assert session.fills_of(trade[0]) == 1, trade
        assert session.funding_of(tran) == 1
        assert session.rows("SELECT COUNT(*) FROM funding")[0][0] == 1

        # A lost order link cancels every symbol's orders over REST.
        calls = fake.calls()
        before = {s: count(calls, "DELETE", "/fapi/v1/allOpenOrders", symbol=s) for s in SYMBOLS}
        fake.command("api-drop")
        assert wait_for(lambda: all(
            count(fake.calls(), "DELETE", "/fapi/v1/allOpenOrders", symbol=s) > before[s]
            for s in SYMBOLS), 30), session.text()
        assert wait_for(lambda: fake.links()["logged_on"] >= 1, 60), session.text()

        # A lost market-data link: the books resync from new snapshots.
        depth, _ = fake.stats()
        lives = session.log().count("um: md channel -> Live")
        fake.command("drop")
        assert wait_for(lambda: session.log().count("um: md channel -> Live") > lives, 40), \
            session.text()
        # The snapshots are background requests: with the 5 s countdown refreshed for two
        # symbols (weight 10 each) and the quoter's traffic the local limiter may hold them
        # back for most of a weight minute.
        assert wait_for(lambda: fake.stats()[0] >= depth + 2, 90), session.text()
        assert wait_for(lambda: "books=2/2" in session.log().rsplit("um: md channel -> Live", 1)[1],
                        30), session.text()
        assert session.proc.poll() is None, session.text()
        calls = fake.calls()
        before = {s: count(calls, "DELETE", "/fapi/v1/allOpenOrders", symbol=s) for s in SYMBOLS}
    finally:
        code = session.stop()

    # The stop: the kill switch cancels each symbol and the countdowns are disarmed.
    text = session.text()
    assert code == 0, text
    calls = fake.calls()
    for s in SYMBOLS:
        assert count(calls, "DELETE", "/fapi/v1/allOpenOrders", symbol=s) > before[s], s
        assert count(calls, "POST", "/fapi/v1/countdownCancelAll", symbol=s, countdownTime=0) \
            >= 1, s
    assert fake.open_orders()["open"] == 0
    # Every exchange trade is one store row, and the positions are the trades' sums.
    trades = fake.trades()
    assert len(trades) == 3
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol, side, booked_qty_raw FROM fills").fetchall()
    assert sorted(int(r[0]) for r in rows) == sorted(t[0] for t in trades), rows
    for s in SYMBOLS:
        want = sum(q if side == "BUY" else -q for _, sym, side, q in trades if sym == s)
        got = sum(q if side == "Buy" else -q for _, sym, side, q in rows if sym == s)
        assert got == want, (s, rows, trades)
    db.close()

    # The next session on the same store replays the history again from its resume marks:
    # still one row per trade id and per tranId.
    queried = {s: count(calls, "GET", "/fapi/v1/userTrades", symbol=s) for s in SYMBOLS}
    incomes = count(calls, "GET", "/fapi/v1/income", incomeType="FUNDING_FEE")
    again = TradingSession(tmp_path, fake, seconds=120, tag="again")
    try:
        assert wait_for(lambda: all(count(fake.calls(), "GET", "/fapi/v1/userTrades", symbol=s) >
                                    queried[s] for s in SYMBOLS) and
                        count(fake.calls(), "GET", "/fapi/v1/income",
                              incomeType="FUNDING_FEE") > incomes or
                        again.proc.poll() is not None, 60), again.text()
        assert wait_for(lambda: ": reconciled " in again.log() or again.proc.poll() is not None,
                        60), again.text()
    finally:
        assert again.stop() == 0, again.text()
    for trade in trades:
        assert again.fills_of(trade[0]) == 1, trade
    assert again.funding_of(tran) == 1
    assert again.rows("SELECT COUNT(*) FROM funding")[0][0] == 1


def test_a_hedge_mode_account_refuses_the_start(tmp_path):
    f = Fake(tmp_path, False, ["--hedge"])
    f.tls = False
    try:
        session = TradingSession(tmp_path, f, seconds=60)
        assert wait_for(lambda: session.proc.poll() is not None, 60), session.text()
        session.skip_if_refused()
        code = session.stop()
        text = session.text()
        assert code != 0, text
        assert "the account is in hedge mode (dualSidePosition=true)" in text, text
        calls = f.calls()
        assert not any(p in ("/fapi/v1/order", "order.place") for _, p, _, _ in calls), calls
        assert f.open_orders()["open"] == 0
    finally:
        f.stop()
