"""The Hyperliquid venue's dry-run road on a loopback Hyperliquid exchange over TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a coin of the main dex and one
of the builder dex xyz: start-up reads perpDexs and each dex's universe, whose tick and lot
replace the configured placeholders; the md link subscribes l2Book, bbo and trades of both
coins and keeps itself alive with {"method":"ping"}; both books sync from their snapshots
and the quoter quotes on the paper venue. A dropped market-data link comes back and
subscribes again, a silent one goes stale, resubscribes each book for a fresh one and syncs
again, and the session stops cleanly with no account request and no private or trade
link."""

import os
import re

from road_support import (FakeProcess, VenueSession, assert_dry_run_ended, fake_fixture,
                          final_counts, instruments_toml, quoted_books, read, wait_for)

BTC = "BTC"
NVDA = "xyz:NVDA"
LIVE = "hl: md channel -> Live"

# The configured tick and lot are placeholders the universe replaces.
INSTRUMENTS = instruments_toml(
    "hl",
    dict(symbol=BTC, base="BTC", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"),
    dict(symbol=NVDA, base="NVDA", quote="USDC", asset_class="perpetual", tick="0.5", lot="1"))


class Fake(FakeProcess):
    """The loopback Hyperliquid exchange program over TLS. Its stats count the frames sent,
    the stream's subscribe and unsubscribe requests and the /info requests by type; its links
    the open connections ("ws"), the subscriptions they hold and the connections ever made."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_HYPERLIQUID_FAKE"], tls=True)


fake = fake_fixture(Fake)


def test_a_dry_run_quotes_on_hyperliquid_data_across_a_lost_and_a_silent_link(tmp_path, fake):
    settings = {"kind": "hyperliquid", **fake.endpoints(), "ping_interval_ms": 1000,
                "stale_ms": 1500}
    # A hundred lots clear the venue's 10 USDC minimum on both coins.
    session = VenueSession(tmp_path, "hlroad", "hl", settings, INSTRUMENTS, (BTC, NVDA),
                           "--dry-run", "--seconds", "120", "--size-lots", "100")
    log = session.log
    channels = 3 * 2

    try:
        # Start-up: perpDexs, then each dex's universe; both coins take the venue's rules.
        session.wait_started(LIVE)
        session.wait_log("hl: reference data loaded for 2 coins (2 dex(es))", 30)
        assert re.search(r"hl: BTC tick/lot from the venue: 1 / 0\.00001 \(mark \S+, szDecimals 5\)",
                         log()), log()
        assert re.search(r"hl: xyz:NVDA tick/lot from the venue: \S+ / \S+ \(mark \S+, "
                         r"szDecimals \d+\)", log()), log()
        started = fake.stats()
        assert started["perpDexs"] == 1 and started["metaAndAssetCtxs"] == 2, started
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        assert fake.links()["ws"] == 1
        # {"method":"ping"} every second is answered.
        assert wait_for(lambda: fake.stats()["pongs"] >= 3, 20), read(fake.out)

        # A lost market-data link: reported, reconnected, every channel subscribed again and
        # both books synced from new snapshots.
        first = fake.stats()
        fake.command("md-drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "hl: md channel lost" in log(), session.text()
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        assert fake.stats()["subscribe"] >= first["subscribe"] + channels
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # A silent link: stale, each book resynced and resubscribed; once the exchange
        # speaks again both books sync from fresh snapshots.
        before = fake.stats()
        fake.command("silent 4000")
        session.wait_log(f"hl: {BTC} book resync (explicit)", 20)
        session.wait_log(f"hl: resubscribing {NVDA} for a fresh book", 20)
        session.wait_log(f"hl: {BTC} book synced again", 30)
        session.wait_log(f"hl: {NVDA} book synced again", 30)
        session.wait_until(lambda: session.books_synced_after("book synced again"), 30)
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 2, after
        # A few more quotes on the resynced books before the stop.
        assert wait_for(lambda: fake.stats()["books"] >= after["books"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The paper venue acknowledged quotes on both books.
    assert quoted_books(log(), "hl") == {BTC, NVDA}, log()
    final = final_counts(log(), "hl")
    assert final and final[0] >= 2 and final[1] >= 1, log()
    # A dry run has no private or trade link and asks nothing of the account.
    stats = fake.stats()
    assert stats["extraAgents"] == 0 and stats["userRateLimit"] == 0, stats
    assert fake.links()["seen"] == 2, fake.links()
    assert stats["errors"] == 0, stats
