"""The Lighter venue's trading road on the loopback Lighter exchange over TLS.

The example quoter trades two perp markets with an API key in slot 4 from the environment
and a 310 s scheduled CancelAll. The key is checked at start-up; the md, private and trade
links come up, both books sync and the quotes rest on the exchange as verified sendtx
transactions, each acknowledged from the account stream. A crossing trade is booked once.
The private link goes down across a fill: it comes back with a new token and a reconcile
round, and the fill reaches the store once. A lost trade link cancels everything over REST
and comes back; a lost market-data link comes back synced. The stop's kill switch cancels
all, the schedule is aborted and no order is left. Every transaction was signed by the
registered key, each nonce used once. No secret or token reaches the log, the status file
or the output."""

import os
import re
import sqlite3

from road_support import FakeProcess, VenueSession, fake_fixture, instruments_toml

ETH = "ETH"
BTC = "BTC"
SYMBOLS = (ETH, BTC)
ACCOUNT = "5"
KEY_INDEX = 4
# A test key and its public key (tests/venues/lighter/vectors/schnorr_reference.py).
SECRET = "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28"
PUBLIC = "2db191eb16d3314974f8708363909aeee607d06fb743156b18d3b353a5d40fef70ae377dd68d06fe"
MD_LIVE = "lt: md channel -> Live"
PRIVATE_LIVE = "lt: private channel -> Live"
PRIVATE_LOST = "lt: private channel lost"
TRADE_LIVE = "lt: trade channel -> Live"
TRADE_LOST = "lt: trade channel lost"
TOKEN = re.compile(rb"\d+:5:4:[0-9a-f]{160}")

INSTRUMENTS = instruments_toml(
    "lt",
    dict(symbol=ETH, base="ETH", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"),
    dict(symbol=BTC, base="BTC", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"))


class Fake(FakeProcess):
    """The loopback Lighter exchange program over TLS with the account and its key in slot 4,
    checking signatures for the test network's chain id (a table's default network); faults
    go to its standard input."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_LIGHTER_FAKE"], "--account", ACCOUNT,
                         "--key", f"{ACCOUNT}:{KEY_INDEX}:0x{PUBLIC}", "--chain", "300",
                         tls=True)

    def fill(self, word="fill"):
        """(trade id, client order index) of a fill of a resting order."""
        m = self.filled(word, r"trade=(\d+) order=\d+ client=(\d+) market=\d+ side=\S+ "
                              r"price=\d+ size=\d+")
        return m[1], m[2]


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with a 310 s scheduled CancelAll."""

    def __init__(self, tmp_path, fake, seconds=120):
        settings = {"kind": "lighter", **fake.endpoints(), "api_key": "${QUOVIX_LT_ACCOUNT}",
                    "api_secret": "${QUOVIX_LT_SECRET}", "api_key_index": KEY_INDEX,
                    "dead_mans_switch_s": 310, "ping_interval_ms": 1000,
                    "orders_per_second": 50}
        super().__init__(tmp_path, "lttrade", "lt", settings, INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds), "--size-lots", "1000",
                         secrets={"QUOVIX_LT_ACCOUNT": ACCOUNT, "QUOVIX_LT_SECRET": SECRET})

    def fills_of(self, trade_id):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", trade_id)

    def lives(self, what):
        return self.log().count(what)


def quoting_both(fake):
    orders = fake.counts("orders")
    return orders.get("0", 0) > 0 and orders.get("1", 0) > 0


def test_a_trading_session_books_each_fill_once_across_lost_links_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up: the key checked, the three links, both books, quotes resting.
        session.wait_started(PRIVATE_LIVE, 40)
        assert "lt: account 5 API key 4 (2db191eb16d3...): next nonce" in session.log()
        session.wait_log(TRADE_LIVE, 30)
        session.wait_log(MD_LIVE, 30)
        session.wait_log("books=2/2", 30)
        s = fake.sessions()
        assert s["md"] == 1 and s["private"] == 1 and s["trade"] == 1, s
        session.wait_until(lambda: quoting_both(fake), 30)
        txs = fake.counts("txs")
        assert txs["ws"] >= 2 and txs["verified"] == txs["total"], txs

        # The scheduled cancel armed.
        session.wait_until(lambda: fake.counts("schedule")["armed"] == 1, 20)

        # A fill of a resting quote, booked once.
        trade_id, _ = fake.fill()
        session.wait_until(lambda: session.fills_of(trade_id) == 1, 20)

        # The private link down across a fill: back with a new token and a round, the fill
        # booked once.
        auths = fake.counts("auths")["ok"]
        lost = session.lives(PRIVATE_LOST)
        session.wait_until(lambda: quoting_both(fake), 30)
        missed, _ = fake.fill("fill-missed")
        session.wait_until(lambda: session.lives(PRIVATE_LOST) > lost, 10)
        session.wait_until(lambda: session.lives(PRIVATE_LIVE) >= 2, 30)
        session.wait_until(lambda: session.fills_of(missed) == 1, 30)
        assert fake.counts("auths")["ok"] > auths

        # A lost trade link: everything cancelled over REST; it returns.
        session.wait_until(lambda: quoting_both(fake), 30)
        before = fake.counts("txs")
        fake.command("trade-drop")
        session.wait_log(TRADE_LOST, 10)
        session.wait_until(lambda: fake.counts("txs")["rest"] > before["rest"] and
                           fake.counts("txs")["cancel_all"] > before["cancel_all"], 20)
        session.wait_until(lambda: session.lives(TRADE_LIVE) >= 2, 30)

        # A lost market-data link comes back synced.
        md = session.lives(MD_LIVE)
        fake.command("md-drop")
        session.wait_until(lambda: session.lives(MD_LIVE) > md, 30)
        session.wait_until(lambda: session.books_synced_after(MD_LIVE), 30)
        session.wait_until(lambda: quoting_both(fake), 30)
        assert not session.ended(), session.text()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch: its CancelAll accepted, nothing open; the schedule aborted.
    assert "lt: kill-switch cancel-all accepted" in session.log(), session.log()
    assert fake.counts("orders")["open"] == 0, fake.counts("orders")
    schedule = fake.counts("schedule")
    assert schedule["armed"] == 0 and schedule["lapsed"] == 0, schedule
    # Every transaction was signed by the registered key; none was refused, so every
    # nonce was taken once.
    txs = fake.counts("txs")
    assert txs["verified"] == txs["total"] and txs["refused"] == 0, txs

    # Every fill of the account is one store row.
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id FROM fills").fetchall()
    db.close()
    assert rows and len(rows) == len({r[0] for r in rows}), rows
    assert {trade_id, missed} <= {r[0] for r in rows}, rows

    # No secret and no token in the log, the status file or the output.
    for path in (session.log_path, session.status_path, tmp_path / "session.out",
                 tmp_path / "session.err"):
        assert path.exists(), path
        data = path.read_bytes()
        assert SECRET.encode() not in data, path
        assert not TOKEN.search(data), path
