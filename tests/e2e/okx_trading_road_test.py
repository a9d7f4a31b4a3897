"""The OKX venue's trading road on the loopback OKX v5 exchange over TLS.

The example quoter trades a swap and a spot pair with a 10 s cancel-all-after. It passes the
start-up checks, syncs both books and quotes with "order" ops on the trade link; a fill of a
resting quote is booked once. The private link goes down across a fill and a funding bill:
once it is back the replays book each once. A lost trade link lists the pending orders and
cancels them in a batch; lost market-data, private and trade links come back. The countdown is
refreshed every third of its window, and the stop's kill switch leaves no order of ours,
then the countdown is disarmed."""

import os
import re
import sqlite3
import time

import pytest

from road_support import FakeProcess, QuoterRun, quoter_env, read, wait_for

SWAP, SPOT = "BTC-USDT-SWAP", "ETH-USDT"
SYMBOLS = (SWAP, SPOT)
LIVE = "okx1: md channel -> Live"

INSTRUMENTS = """
[[instruments]]
venue = "okx1"
symbol = "BTC-USDT-SWAP"
base = "BTC"
quote = "USDT"
asset_class = "perpetual"
tick = "0.1"
lot = "0.01"

[[instruments]]
venue = "okx1"
symbol = "ETH-USDT"
base = "ETH"
quote = "USDT"
asset_class = "spot"
tick = "0.01"
lot = "0.000001"
"""


class Fake(FakeProcess):
    """The loopback OKX exchange program over TLS; faults go to its standard input."""

    def __init__(self, tmp_path):
        self.tls = True
        self.ca = tmp_path / "ca.pem"
        self.log = tmp_path / "fake.log"
        cmd = [os.environ["QUOVIX_OKX_FAKE"], "--pump-ms", "100", "--seconds", "300",
               "--log", str(self.log), "--tls", "--ca-out", str(self.ca)]
        super().__init__(tmp_path, cmd)

    def fill(self, inst_id, qty=""):
        """(tradeId, ordId, qty in 1e-8, left in 1e-8) of a fill of a resting order of
        inst_id; asked again while the quoter has none resting."""
        end = time.monotonic() + 20
        while True:
            m = self.answer(f"fill {inst_id} {qty}".strip(),
                            r"^filled (none|trade=(\S+) order=(\S+) clOrdId=\S+ instId=\S+ "
                            r"side=\S+ qty=(\d+) price=\d+ left=(\d+))")
            if m[0] != "none":
                return m[1], m[2], int(m[3]), int(m[4])
            assert time.monotonic() < end, read(self.out)
            time.sleep(0.1)

    def funding(self, inst_id, amount):
        return self.answer(f"funding {inst_id} {amount}", r"^funded bill=(\S+)")

    def open_orders(self):
        return {k: int(v) for k, v in re.findall(
            r"(\S+)=(\d+)", self.answer("orders", r"^(orders open=.*)$"))}

    def sessions(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("sessions", r"^(sessions private=.*)$"))}

    def links(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("links", r"^(links md=.*)$"))}

    def calls(self):
        """The exchange's call log: (method, path, code, {param: value})."""
        self.command("dump")
        out = []
        for line in read(self.log).splitlines():
            if not line.startswith("call "):
                continue
            head = line.split(" ", 4)
            params = dict(p.split("=", 1) for p in (head[4] if len(head) > 4 else "")
                          .split("&") if "=" in p)
            out.append((head[1], head[2], int(head[3]), params))
        return out


def count(calls, method, path, code=None, **want):
    return sum(1 for m, p, c, params in calls if m == method and p == path and
               (code is None or c == code) and
               all(params.get(k) == str(v) for k, v in want.items()))


@pytest.fixture
def fake(tmp_path):
    f = Fake(tmp_path)
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    path.write_text(f"""[engine]
name = "okxtrade"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.okx1]
kind = "okx"
ws_url = "{fake.ws}/ws/v5/public"
rest_url = "{fake.rest}"
ca_file = "{fake.ca}"
api_key = "${{QUOVIX_OKX_API_KEY}}"
api_secret = "${{QUOVIX_OKX_API_SECRET}}"
api_passphrase = "${{QUOVIX_OKX_API_PASSPHRASE}}"
dead_mans_switch_s = 10
supports_replace = true
orders_per_second = 50
""" + INSTRUMENTS)
    return path


class TradingSession(QuoterRun):
    def __init__(self, tmp_path, fake, seconds=60):
        self.state = tmp_path / "state"
        self.state.mkdir(exist_ok=True)
        self.db_path = self.state / "okxtrade.db"
        config = write_config(self.state, fake)
        env = quoter_env()
        env["QUOVIX_OKX_API_KEY"] = "okx-test-key"
        env["QUOVIX_OKX_API_SECRET"] = "okx-test-secret"
        env["QUOVIX_OKX_API_PASSPHRASE"] = "okx-test-pass"
        super().__init__(tmp_path, config, self.state / "session.log", ",".join(SYMBOLS),
                         "--seconds", str(seconds), "--status",
                         str(self.state / "okxtrade.status"), env=env)

    def rows(self, sql, *args):
        if not self.db_path.exists():
            return []
        try:
            with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=5) as db:
                return db.execute(sql, args).fetchall()
        except sqlite3.Error:
            return []

    def fills_of(self, trade_id, symbol):
        r = self.rows("SELECT COUNT(*) FROM fills WHERE exec_id = ? AND symbol = ?", trade_id,
                      symbol)
        return r[0][0] if r else 0

    def funding_of(self, bill_id):
        r = self.rows("SELECT COUNT(*) FROM funding WHERE funding_id = ? OR funding_id = ?",
                      bill_id, f"funding:{bill_id}")
        return r[0][0] if r else 0


def test_a_trading_session_books_each_fill_and_funding_once_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up checks, synced books, quotes as "order" ops resting on the exchange.
        assert wait_for(lambda: LIVE in session.log() or session.proc.poll() is not None, 30), \
            session.text()
        assert session.proc.poll() is None, session.text()
        assert "okx1: account mode acctLv 2, posMode net_mode" in session.log(), session.log()
        assert wait_for(lambda: "books=2/2" in session.log(), 30), session.text()
        assert wait_for(lambda: all(fake.open_orders().get(s, 0) > 0 for s in SYMBOLS), 30), \
            session.text()
        calls = fake.calls()
        assert count(calls, "GET", "/api/v5/account/config", 0) >= 1, calls
        assert count(calls, "PRIVATE", "order", 0) >= 2, calls
        assert wait_for(lambda: "okx1: private channel -> Live" in session.log(), 20)
        assert wait_for(lambda: "okx1: trade channel -> Live" in session.log(), 20)
        # The countdown armed and refreshed about every 3.3 s.
        assert wait_for(lambda: "okx1: cancel-all-after armed, 10 s" in session.log(), 20), \
            session.text()
        first = count(fake.calls(), "POST", "/api/v5/trade/cancel-all-after", 0, timeOut=10)
        time.sleep(7.5)
        refreshed = count(fake.calls(), "POST", "/api/v5/trade/cancel-all-after", 0, timeOut=10)
        assert 1 <= refreshed - first <= 3, (first, refreshed)

        # A fill of a resting quote, booked once.
        trade_id, _, _, _ = fake.fill(SWAP)
        assert wait_for(lambda: session.fills_of(trade_id, SWAP) == 1, 20), session.text()

        # The private link down across a fill and a funding bill: back, the replays book
        # each once.
        fake.command("private-down")
        assert wait_for(lambda: "okx1: private channel lost" in session.log(), 10)
        missed, _, _, _ = fake.fill(SPOT)
        bill = fake.funding(SWAP, "-0.05")
        fake.command("up")
        assert wait_for(lambda: session.log().count("okx1: private channel -> Live") >= 2, 30), \
            session.text()
        assert wait_for(lambda: session.fills_of(missed, SPOT) == 1 and
                        session.funding_of(bill) == 1, 30), session.text()

        # A lost trade link: the pending orders listed and cancelled in a batch; it returns.
        before = fake.calls()
        fake.command("trade-drop")
        assert wait_for(lambda: "okx1: trade channel lost" in session.log(), 10)
        assert wait_for(lambda: count(fake.calls(), "POST", "/api/v5/trade/cancel-batch-orders") >
                        count(before, "POST", "/api/v5/trade/cancel-batch-orders"), 20), \
            session.text()
        assert count(fake.calls(), "GET", "/api/v5/trade/orders-pending") > \
            count(before, "GET", "/api/v5/trade/orders-pending")
        assert wait_for(lambda: session.log().count("okx1: trade channel -> Live") >= 2, 30), \
            session.text()

        # A lost market-data link comes back with both books synced.
        lives = session.log().count(LIVE)
        fake.command("drop")
        assert wait_for(lambda: session.log().count(LIVE) > lives, 30), session.text()
        assert wait_for(lambda: "books=2/2" in session.log().rsplit(LIVE, 1)[1], 30), \
            session.text()
        assert session.proc.poll() is None, session.text()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch left nothing of ours open; disconnect disarmed the countdown.
    assert fake.open_orders()["open"] == 0, fake.open_orders()
    calls = fake.calls()
    assert count(calls, "POST", "/api/v5/trade/cancel-all-after", 0, timeOut=0) >= 1, calls
    assert "okx1: cancel-all-after stopped" in session.log(), session.log()
    # Each fill is one store row, once.
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol FROM fills").fetchall()
    assert len(rows) == len(set(rows)), rows
    assert db.execute("SELECT COUNT(*) FROM funding").fetchone()[0] == 1
    db.close()
