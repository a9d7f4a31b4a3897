"""The Hyperliquid venue's trading road on the loopback Hyperliquid exchange over TLS.

The example quoter trades a main-dex and a builder-dex perpetual with an agent key from the
environment and a 10 s scheduleCancel. The md, private and trade links come up, both books
sync and the quotes rest on the exchange, each acknowledged once. A fill is booked once. The
private link goes down across a fill: once it is back the fill replay books it once. A lost
trade link cancels every dex's open orders over REST and comes back; a lost market-data
link comes back synced. The stop's kill switch leaves no order of ours and the scheduleCancel
is removed. Every signed action's nonce rises. No secret reaches the log, the status file or
the output."""

import os
import re
import sqlite3

from road_support import (FakeProcess, VenueSession, fake_fixture, instruments_toml)

BTC = "BTC"
NVDA = "xyz:NVDA"
SYMBOLS = (BTC, NVDA)
ACCOUNT = "0x5e9ee1089755c3435139848e47e6635505d5a13a"
# A test key and its address (ethers v6 Wallet, computed once).
SECRET = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
AGENT = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"
MD_LIVE = "hl: md channel -> Live"
PRIVATE_LIVE = "hl: private channel -> Live"
PRIVATE_LOST = "hl: private channel lost"
TRADE_LIVE = "hl: trade channel -> Live"
TRADE_LOST = "hl: trade channel lost"
CLOID = re.compile(r"^0x7176000000000000[0-9a-f]{16}$")

INSTRUMENTS = instruments_toml(
    "hl",
    dict(symbol=BTC, base="BTC", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"),
    dict(symbol=NVDA, base="NVDA", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"))


class Fake(FakeProcess):
    """The loopback Hyperliquid exchange program over TLS with the account and its agent,
    taking actions signed for the test network (the venue's default); faults go to its
    standard input."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_HYPERLIQUID_FAKE"], "--account", ACCOUNT,
                         "--agent", AGENT, "--testnet", tls=True)

    def fill(self, word="fill"):
        """(trade id, oid, cloid, coin) of a fill of a resting order."""
        m = self.filled(word, r"tid=(\d+) oid=(\d+) cloid=(\S+) coin=(\S+) side=\S+ px=\d+ "
                              r"sz=\d+ left=\d+")
        return m[1], m[2], m[3], m[4]

    def dump(self):
        """The exchange's log: orders (oid, coin, status, cloid) and fills (tid, oid, coin,
        pushed)."""
        orders, fills = [], []
        for line in self.dump_lines():
            p = line.split(" ")
            if p[0] == "order":
                orders.append((p[1], p[2], p[8], p[9]))
            elif p[0] == "fill":
                fills.append((p[1], p[2], p[3], p[9]))
        return orders, fills


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with a 10 s scheduleCancel."""

    def __init__(self, tmp_path, fake, seconds=120):
        settings = {"kind": "hyperliquid", **fake.endpoints(), "api_key": "${QUOVIX_HL_ACCOUNT}",
                    "api_secret": "${QUOVIX_HL_SECRET}", "dead_mans_switch_s": 10,
                    "ping_interval_ms": 1000, "orders_per_second": 50}
        # A hundred lots clear the venue's 10 USDC minimum on both coins.
        super().__init__(tmp_path, "hltrade", "hl", settings, INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds), "--size-lots", "100",
                         secrets={"QUOVIX_HL_ACCOUNT": ACCOUNT, "QUOVIX_HL_SECRET": SECRET})

    def fills_of(self, trade_id):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", trade_id)

    def lives(self, what):
        return self.log().count(what)


def ours_open(orders, coin):
    return [o for o in orders if o[1] == coin and o[2] == "open" and CLOID.match(o[3])]


def quoting_both(fake):
    orders = fake.dump()[0]
    return all(ours_open(orders, c) for c in SYMBOLS)


def test_a_trading_session_books_each_fill_once_across_lost_links_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    try:
        # Start-up: the three links, both books, quotes resting on both dexes.
        session.wait_started(PRIVATE_LIVE, 40, factory="hyperliquid")
        session.wait_log(TRADE_LIVE, 30)
        session.wait_log(MD_LIVE, 30)
        session.wait_log("books=2/2", 30)
        s = fake.sessions()
        assert s["md"] == 1 and s["private"] == 1 and s["trade"] == 1, s
        session.wait_until(lambda: quoting_both(fake), 30)
        assert fake.stats()["posts"] >= 1, fake.stats()

        # The scheduleCancel armed and refreshed.
        session.wait_until(lambda: fake.counts("schedule")["requests"] >= 2, 20)
        assert fake.counts("schedule")["armed"] == 1 and fake.counts("schedule")["lapsed"] == 0

        # A fill of a resting quote, booked once.
        trade_id, _, cloid, _ = fake.fill()
        assert CLOID.match(cloid), cloid
        session.wait_until(lambda: session.fills_of(trade_id) == 1, 20)

        # The private link down across a fill: back, the replay books it once.
        replays = fake.stats()["userFillsByTime"]
        lost = session.lives(PRIVATE_LOST)
        session.wait_until(lambda: quoting_both(fake), 30)
        missed, _, _, _ = fake.fill("fill-missed")
        session.wait_until(lambda: session.lives(PRIVATE_LOST) > lost, 10)
        session.wait_until(lambda: session.lives(PRIVATE_LIVE) >= 2, 30)
        session.wait_until(lambda: session.fills_of(missed) == 1, 30)
        assert fake.stats()["userFillsByTime"] > replays

        # A lost trade link: the open orders of each dex cancelled over REST; it returns.
        session.wait_until(lambda: quoting_both(fake), 30)
        before = fake.counts("cancels")
        fake.command("trade-drop")
        session.wait_log(TRADE_LOST, 10)
        session.wait_until(lambda: all(fake.counts("cancels")[d] > before[d]
                                       for d in ("main", "xyz")), 20)
        session.wait_until(lambda: session.lives(TRADE_LIVE) >= 2, 30)

        # A lost market-data link comes back synced.
        md = session.lives(MD_LIVE)
        fake.command("md-drop")
        session.wait_until(lambda: session.lives(MD_LIVE) > md, 30)
        session.wait_until(lambda: session.books_synced_after(MD_LIVE), 30)
        session.wait_until(lambda: quoting_both(fake), 30)
        assert not session.ended(), session.text()
        before_stop = fake.counts("cancels")
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch: nothing of ours open; the scheduleCancel removed, never lapsed.
    assert fake.counts("cancels")["total"] > before_stop["total"]
    assert fake.open_orders()["open"] == 0, fake.open_orders()
    schedule = fake.counts("schedule")
    assert schedule["armed"] == 0 and schedule["lapsed"] == 0, schedule
    # Every signed action's nonce was new to the exchange and inside its window, whichever
    # thread signed it. The order socket and REST may deliver two of them out of order,
    # which the exchange's window of the highest nonces allows.
    nonces = fake.counts("nonces")
    assert nonces["signers"] == 1 and nonces["actions"] > 0 and nonces["refused"] == 0, nonces

    # Every fill of the account is one store row, once; every order the exchange took was
    # acknowledged with its oid, and nothing was refused.
    orders, fills = fake.dump()
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol FROM fills").fetchall()
    acked = {r[0] for r in db.execute("SELECT venue_order_id FROM orders")}
    # The local order window may hold back a burst of requotes; nothing else is refused.
    refused = db.execute("SELECT reason, text FROM rejects WHERE reason != 'VenueRateLimit'"
                         ).fetchall()
    db.close()
    assert len(rows) == len({r[0] for r in rows}), rows
    assert {r[0]: r[1] for r in rows} == {f[0]: f[2] for f in fills}, (rows, fills)
    ours = {o[0] for o in orders if CLOID.match(o[3])}
    assert ours and ours <= acked, (ours - acked, acked)
    assert not refused, refused

    # No secret in the log, the status file or the output.
    for path in (session.log_path, session.status_path, tmp_path / "session.out",
                 tmp_path / "session.err"):
        assert path.exists(), path
        assert SECRET[2:].encode() not in path.read_bytes(), path
