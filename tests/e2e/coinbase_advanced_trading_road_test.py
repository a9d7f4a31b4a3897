"""The Coinbase Advanced Trade venue's trading road on a loopback Advanced Trade exchange over
TLS.

The example quoter trades one spot product with a CDP key from the environment. Start-up
measures the venue clock and reads the product; the md link syncs the book and the user
channel, subscribed with a fresh token, goes Live. Quotes go out as signed POST orders, each
acknowledged once, and a fill reported on the user channel as a cumulative rise is booked
through the per-order fill fetch. The user channel goes down across a fill it never
reported: the venue cancels its open orders on the loss, the channel comes back, the
reconcile reads the account again and the replay books the missed fill once. A skipped
sequence_num resyncs the book, and a lost market-data link comes back synced. The stop runs the kill switch, which leaves no order of ours
open. Every signed request's token was one the exchange took, and the key never reaches the
log, the status file or the output."""

import os
import re
import sqlite3

from road_support import FakeProcess, VenueSession, fake_fixture, instruments_toml, read

BTC = "BTC-USD"
KEY_NAME = "organizations/cbroad-org/apiKeys/cbroad-key"
MD_LIVE = "cba: md channel -> Live"
USER_LIVE = "cba: user channel -> Live"
USER_LOST = "cba: user channel lost"
CLIENT = re.compile(r"^qv[0-9a-f]{12}$")

# The configured tick and lot are placeholders the product reply replaces.
INSTRUMENTS = instruments_toml(
    "cba", dict(symbol=BTC, base="BTC", quote="USD", asset_class="spot", tick="0.5", lot="1"))


class Fake(FakeProcess):
    """The loopback Advanced Trade exchange program over TLS, trusting the road's key, whose
    private half it writes for the session's configuration."""

    def __init__(self, tmp_path):
        self.key_file = tmp_path / "cdp-key.pem"
        super().__init__(tmp_path, os.environ["QUOVIX_COINBASE_ADVANCED_FAKE"], "--key-name",
                         KEY_NAME, "--key-out", str(self.key_file), tls=True)

    def user_url(self):
        m = re.search(r"^user (\S+)$", read(self.out), re.M)
        assert m, read(self.out)
        return m.group(1)

    def fill(self, word="fill"):
        """(trade id, order id, client order id) of a fill of a resting order of ours."""
        m = self.filled(word, r"trade=(\S+) order=(\S+) client=(\S+) product=\S+ side=\S+ "
                              r"price=\d+ size=\d+ left=\d+ reported=\d")
        return m[1], m[2], m[3]

    def dump(self):
        """The exchange's log: orders (id, client order id, status, filled) and fills (trade,
        order, product, reported)."""
        orders, fills = [], []
        for line in self.dump_lines():
            p = line.split(" ")
            if p[0] == "order":
                orders.append((p[1], p[2], p[9], p[8]))
            elif p[0] == "fill":
                fills.append((p[1], p[2], p[3], p[9]))
        return orders, fills


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with the road's key."""

    def __init__(self, tmp_path, fake, seconds=150):
        settings = {"kind": "coinbase_advanced", **fake.endpoints(), "testnet": True,
                    "ws_private_url": fake.user_url(), "api_key": "${QUOVIX_CBA_KEY}",
                    "api_secret": "${QUOVIX_CBA_SECRET}", "orders_per_second": 50}
        # The key as one line, as a CDP key file's "privateKey" holds it.
        self.secret = fake.key_file.read_text().strip()
        one_line = self.secret.replace("\n", "\\n")
        # Fifty thousand lots of 1e-8 (0.0005) clear the minimum order value of 1 USD.
        super().__init__(tmp_path, "cbatrade", "cba", settings, INSTRUMENTS, (BTC,),
                         "--seconds", str(seconds), "--size-lots", "50000",
                         secrets={"QUOVIX_CBA_KEY": KEY_NAME, "QUOVIX_CBA_SECRET": one_line})

    def fills_of(self, trade):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", trade)

    def lives(self, what):
        return self.log().count(what)


def ours_open(fake):
    return [o for o in fake.dump()[0] if o[2] == "OPEN" and CLIENT.match(o[1])]


def test_a_trading_session_books_each_fill_once_across_a_lost_user_channel_and_ends_flat(
        tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    log = session.log
    try:
        # Start-up: the product read, the book synced, the user channel Live, quotes resting.
        session.wait_started(USER_LIVE, 60, factory="coinbase_advanced")
        session.wait_log(MD_LIVE, 30)
        session.wait_log("books=1/1", 30)
        assert "cba: reference data loaded for 1 products" in log(), log()
        s = fake.counts("sessions")
        assert s["md"] == 1 and s["user"] == 1, s
        session.wait_until(lambda: ours_open(fake), 30)
        stats = fake.stats()
        assert stats["place"] >= 1 and stats["accounts"] >= 1, stats

        # A fill the user channel reports as a cumulative rise, booked once by the fetch.
        trade, _, _ = fake.fill()
        session.wait_until(lambda: session.fills_of(trade) == 1, 20)

        # The user channel reset across a fill it never reported: the open orders cancelled
        # on the loss, the channel back Live, the account read again, the fill replayed once.
        session.wait_until(lambda: ours_open(fake), 30)
        lost, live = session.lives(USER_LOST), session.lives(USER_LIVE)
        before = fake.stats()
        missed, _, _ = fake.fill("fill-missed")
        assert missed != trade
        session.wait_until(lambda: session.lives(USER_LOST) > lost, 15)
        session.wait_until(lambda: fake.stats()["batchCancel"] > before["batchCancel"], 20)
        session.wait_until(lambda: session.lives(USER_LIVE) > live, 30)
        session.wait_until(lambda: fake.stats()["openOrders"] > before["openOrders"], 30)
        session.wait_until(lambda: session.fills_of(missed) == 1, 60)
        assert fake.stats()["fillsQueries"] > before["fillsQueries"]

        # A skipped sequence_num resubscribes the book, which syncs again.
        session.wait_until(lambda: ours_open(fake), 30)
        fake.command(f"gap {BTC}")
        session.wait_log(f"cba: resubscribing {BTC} for a fresh snapshot", 20)
        session.wait_until(lambda: "books=1/1" in log().rsplit("for a fresh snapshot", 1)[1], 30)
        session.wait_until(lambda: ours_open(fake), 30)

        # A lost market-data link comes back synced; the user channel stays.
        md, users = session.lives(MD_LIVE), session.lives(USER_LIVE)
        fake.command("md-drop")
        session.wait_log("cba: md channel lost", 15)
        session.wait_until(lambda: session.lives(MD_LIVE) > md, 30)
        session.wait_until(lambda: "books=1/1" in log().rsplit(MD_LIVE, 1)[1], 30)
        session.wait_until(lambda: ours_open(fake), 30)
        assert session.lives(USER_LIVE) == users, log()
        assert session.fills_of(missed) == 1 and session.fills_of(trade) == 1
        assert not session.ended(), session.text()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch: nothing of ours open.
    assert re.search(r"cba: kill-switch cancel-all ok \(\d+ orders\)", log()), log()
    assert not ours_open(fake), fake.dump()[0]

    # Every signed request and user subscription carried a token the exchange took.
    tokens = fake.counts("tokens")
    assert tokens["verified"] > 0 and tokens["refused"] == 0, tokens

    # Every fill of the account is one store row, once; every order the exchange took was
    # acknowledged with its order id.
    orders, fills = fake.dump()
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol FROM fills").fetchall()
    acked = {r[0] for r in db.execute("SELECT venue_order_id FROM orders")}
    refused = db.execute("SELECT reason, text FROM rejects WHERE reason NOT IN "
                         "('VenueRateLimit', 'TransportFull')").fetchall()
    db.close()
    assert len(rows) == len({r[0] for r in rows}), rows
    assert {r[0]: r[1] for r in rows} == {f[0]: f[2] for f in fills}, (rows, fills)
    # The missed fill never went out on the user channel: the replay booked it.
    assert [f[3] for f in fills if f[0] == missed] == ["0"], fills
    ours = {o[0] for o in orders if CLIENT.match(o[1])}
    assert ours and ours <= acked, (ours - acked, acked)
    assert not refused, refused

    # The key never reaches the log, the status file or the output.
    body = "".join(session.secret.splitlines()[1:-1])[:40]
    for path in (session.log_path, session.status_path, tmp_path / "session.out",
                 tmp_path / "session.err"):
        assert path.exists(), path
        assert body.encode() not in path.read_bytes(), path
