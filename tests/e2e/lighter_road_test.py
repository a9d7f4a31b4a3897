"""The Lighter venue's dry-run road on a loopback Lighter exchange over TLS.

The example quoter's session (`run_quoter.py --dry-run`) on two perp markets: start-up reads
orderBookDetails, whose decimals replace the configured tick and lot; the md link subscribes
order_book, ticker and trade of both markets and keeps itself alive with {"type":"ping"};
both books sync from their snapshots and the quoter quotes on the paper venue. A dropped
market-data link comes back and subscribes again, a skipped book update resubscribes that
book alone and it syncs again, and the session stops cleanly with no account request and no
private or trade link."""

import os

from road_support import (FakeProcess, VenueSession, assert_dry_run_ended, fake_fixture,
                          final_counts, instruments_toml, quoted_books, read, wait_for)

ETH = "ETH"
BTC = "BTC"
LIVE = "lt: md channel -> Live"

# The configured tick and lot are placeholders the markets' decimals replace.
INSTRUMENTS = instruments_toml(
    "lt",
    dict(symbol=ETH, base="ETH", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"),
    dict(symbol=BTC, base="BTC", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"))


class Fake(FakeProcess):
    """The loopback Lighter exchange program over TLS. Its stats count the frames sent, the
    stream's subscribe and unsubscribe requests and the REST requests by name; its links the
    open connections ("ws") and the connections ever made ("seen")."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_LIGHTER_FAKE"], tls=True)


fake = fake_fixture(Fake)


def test_a_dry_run_quotes_on_lighter_data_across_a_lost_link_and_a_gap(tmp_path, fake):
    settings = {"kind": "lighter", **fake.endpoints(), "ping_interval_ms": 1000}
    session = VenueSession(tmp_path, "ltroad", "lt", settings, INSTRUMENTS, (ETH, BTC),
                           "--dry-run", "--seconds", "120", "--size-lots", "1000")
    log = session.log
    channels = 3 * 2

    try:
        session.wait_started(LIVE)
        session.wait_log("lt: reference data loaded for 2 market(s)", 30)
        assert "lt: ETH (market 0) tick/lot from the venue: 0.01 / 0.0001" in log(), log()
        assert "lt: BTC (market 1) tick/lot from the venue: 0.1 / 0.00001" in log(), log()
        assert fake.stats()["orderBookDetails"] == 1
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.stats()["subscribe"] >= channels, 30), read(fake.out)
        assert fake.links()["ws"] == 1
        # {"type":"ping"} every second is answered.
        assert wait_for(lambda: fake.stats()["pongs"] >= 3, 20), read(fake.out)

        # A lost market-data link: reported, reconnected, every channel subscribed again and
        # both books synced from new snapshots.
        first = fake.stats()
        fake.command("md-drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "lt: md channel lost" in log(), session.text()
        assert wait_for(lambda: fake.stats()["subscribe"] >= first["subscribe"] + channels, 30)
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # A gap in BTC's nonces: that book alone resyncs, is resubscribed, and syncs again.
        before = fake.stats()
        fake.command("skip 1")
        session.wait_log(f"lt: {BTC} book resync (sequence gap)", 20)
        session.wait_log("lt: resubscribing market 1 for a fresh book", 20)
        session.wait_log(f"lt: {BTC} book synced again", 30)
        session.wait_until(lambda: session.books_synced_after("book synced again"), 30)
        after = fake.stats()
        assert after["unsubscribe"] == before["unsubscribe"] + 1, after
        assert f"lt: {ETH} book resync" not in log(), log()
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["books"] >= after["books"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The paper venue acknowledged quotes on both books.
    assert quoted_books(log(), "lt") == {ETH, BTC}, log()
    final = final_counts(log(), "lt")
    # The one gap resynced one book; the lost link is a reconnect.
    assert final == (1, 1), log()
    # A dry run has no private or trade link and asks nothing of the account.
    stats = fake.stats()
    assert stats["apikeys"] == 0 and stats["nextNonce"] == 0 and stats["account"] == 0, stats
    assert stats["sendTx"] == 0 and stats["sendtx_ws"] == 0, stats
    assert fake.links()["seen"] == 2, fake.links()
    assert stats["errors"] == 0, stats
