"""The Coinbase Advanced Trade venue's dry-run road on a loopback Advanced Trade exchange over
TLS.

The example quoter's session (`run_quoter.py --dry-run`) on two spot products: start-up
measures the venue clock and reads both products, whose increments replace the configured
placeholders; the md link subscribes level2, market_trades and heartbeats of both, both
books sync from the venue's snapshot and the quoter quotes on the paper venue. A dropped
market-data link comes back, subscribes again and syncs both books again; a skipped
sequence_num of one product makes the venue resubscribe that product's book for a fresh
snapshot; and the session
stops cleanly with no user connection and no signed request."""

import os
import re
from decimal import Decimal

from road_support import (FakeProcess, VenueSession, assert_dry_run_ended, count_calls,
                          fake_fixture, final_counts, instruments_toml, quoted_books, read,
                          wait_for)

BTC = "BTC-USD"
ETH = "ETH-USD"
LIVE = "cba: md channel -> Live"
CHANNELS = ("level2", "market_trades", "heartbeats")

# The configured tick and lot are placeholders the product replies replace (both 0.01 and
# 0.00000001).
INSTRUMENTS = instruments_toml(
    "cba",
    dict(symbol=BTC, base="BTC", quote="USD", asset_class="spot", tick="0.5", lot="1"),
    dict(symbol=ETH, base="ETH", quote="USD", asset_class="spot", tick="0.5", lot="1"))


class Fake(FakeProcess):
    """The loopback Advanced Trade exchange program over TLS. Its stats count the frames
    sent by kind, the stream requests and the REST requests by path; its links the open
    connections ("ws"), the channels they hold and the connections ever made; its sessions
    the open connections by role (md, or user)."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_COINBASE_ADVANCED_FAKE"], tls=True)


fake = fake_fixture(Fake)


def subscribed(calls):
    """(channel, products) of every accepted subscribe request of the call log."""
    return [(params.get("channel"), params.get("product_ids", "").split(","))
            for m, p, st, params in calls if m == "WS" and p == "subscribe" and st == 200]


def test_a_dry_run_quotes_on_advanced_trade_data_and_resyncs_after_a_lost_link_and_a_gap(
        tmp_path, fake):
    settings = {"kind": "coinbase_advanced", **fake.endpoints(), "testnet": True}
    # Fifty thousand lots of 1e-8 (0.0005) clear both products' minimum order value of 1 USD.
    session = VenueSession(tmp_path, "cbaroad", "cba", settings, INSTRUMENTS, (BTC, ETH),
                           "--dry-run", "--seconds", "120", "--size-lots", "50000")
    log = session.log
    # level2 and market_trades of each product, and the connection's heartbeats.
    channels = 5

    try:
        # Start-up: the venue clock measured, both products read and applied.
        session.wait_started(LIVE)
        session.wait_log("cba: reference data loaded for 2 products", 30)
        calls = fake.calls()
        assert count_calls(calls, "GET", "/api/v3/brokerage/time", 200) >= 1, calls
        for product in (BTC, ETH):
            path = f"/api/v3/brokerage/market/products/{product}"
            assert count_calls(calls, "GET", path, 200) == 1, calls

        # The md link subscribes every channel of both books, and both sync from the
        # venue's snapshots.
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        subs = subscribed(fake.calls())
        assert {c for c, _ in subs} == set(CHANNELS), subs
        assert all(sorted(p) == [BTC, ETH] for c, p in subs if c != "heartbeats"), subs
        first = fake.stats()
        assert first["snapshots"] >= 2, first
        assert fake.sessions()["md"] == 1 and fake.sessions()["user"] == 0

        # A lost market-data link: reported, reconnected, every channel subscribed again and
        # both books synced again from fresh snapshots.
        fake.command("md-drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "cba: md channel lost" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # A skipped sequence_num of BTC: the venue numbers each product's frames, so only
        # its book is resubscribed for a fresh snapshot and syncs again.
        before = fake.stats()
        fake.command(f"gap {BTC}")
        assert wait_for(lambda: fake.stats()["gaps"] == 1, 20), read(fake.out)
        session.wait_until(
            lambda: re.search(rf"cba: {BTC} sequence_num went from (\d+) to (\d+): its "
                              r"messages were lost", log()), 20)
        session.wait_log(f"cba: resubscribing {BTC} for a fresh snapshot", 20)
        session.wait_until(lambda: fake.stats()["snapshots"] >= before["snapshots"] + 1, 30)
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert f"cba: resubscribing {ETH} for a fresh snapshot" not in log().rsplit(
            "sequence_num went from", 1)[1], log()
        session.wait_until(lambda: session.books_synced_after("for a fresh snapshot"), 30)
        assert wait_for(lambda: fake.stats()["updates"] >= after["updates"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The paper venue acknowledged quotes on both books.
    assert quoted_books(log(), "cba") == {BTC, ETH}, log()
    final = final_counts(log(), "cba")
    assert final and final[0] >= 1 and final[1] >= 1, log()
    # A dry run opens no user connection and signs nothing.
    links = fake.links()
    assert links["seen"] == 2, links
    calls = fake.calls()
    upgrades = [params for m, p, st, params in calls if m == "GET" and p == "/"]
    assert len(upgrades) == 2 and all(u.get("auth") == "0" for u in upgrades), upgrades
    rest = [c for c in calls if c[0] in ("GET", "POST") and c[1] != "/"]
    assert rest and all(c[3].get("auth") == "0" for c in rest), rest
