"""The Deribit venue's dry-run road on a loopback Deribit exchange over TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a perpetual and an option: start-up
reads the clock and the BTC instrument lists and applies them to both instruments, the md
link sets its heartbeat, answers the exchange's test_requests and subscribes the book, ticker
and trades channels of both, whose books sync from their snapshots, and the quoter quotes on
the paper venue. A dropped market-data link comes back and subscribes again, a change whose
prev_change_id skips a change_id makes the venue resubscribe that book for a fresh snapshot
and sync it again, and the session stops cleanly without a private link or an
authentication."""

import os
import re

from road_support import (DERIBIT_CALL as CALL, DERIBIT_INSTRUMENTS, DERIBIT_PERP as PERP,
                          FakeProcess, VenueSession, assert_dry_run_ended, fake_fixture,
                          final_counts, quoted_books, read, resync_after, wait_for)

LIVE = "drb: md channel -> Live"


def start_fake(tmp_path):
    """The loopback Deribit exchange program over TLS, a test_request every second. Its stats
    count snapshots, changes, gaps, tests, ...; its links the open connections ("ws"), the
    channels they hold and the connections ever made; its instruments the get_instruments
    requests by "<currency>:<kind>"."""
    return FakeProcess(tmp_path, os.environ["QUOVIX_DERIBIT_FAKE"], "--heartbeat-ms", "1000",
                       tls=True)


fake = fake_fixture(start_fake)


def test_a_dry_run_quotes_on_deribit_data_and_resyncs_after_a_lost_link_and_a_gap(
        tmp_path, fake):
    settings = {"kind": "deribit", **fake.endpoints(), "currencies": "BTC"}
    session = VenueSession(tmp_path, "drbroad", "drb", settings, DERIBIT_INSTRUMENTS, (PERP, CALL),
                           "--dry-run", "--seconds", "120")
    log = session.log
    channels = 6  # book, ticker and trades of both

    try:
        # Start-up: the clock and the BTC option and future lists read and applied to both
        # instruments; md sets its heartbeat and subscribes; both books sync from their
        # snapshots.
        session.wait_started(LIVE)
        session.wait_log("drb: reference data loaded for 2 instruments", 30)
        asked = fake.instruments()
        assert asked.get("BTC:option", 0) >= 1 and asked.get("BTC:future", 0) >= 1, asked
        assert not any(k.startswith("ETH:") for k in asked), asked
        assert fake.stats()["get_time"] >= 1
        session.wait_until(lambda: fake.stats()["snapshots"] >= 2, 30)
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        first = fake.stats()
        assert first["set_heartbeat"] >= 1 and first["subscribe"] >= 1, first
        # The exchange's test_requests are answered with public/test: the link stays.
        assert wait_for(lambda: fake.stats()["tests"] >= 3, 30), read(fake.out)
        assert fake.stats()["unanswered"] == 0

        # A lost market-data link: reported, reconnected, heartbeat and channels set again and
        # both books anchored on new snapshots.
        fake.command("drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "drb: md channel lost" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        again = fake.stats()
        assert again["subscribe"] > first["subscribe"], again
        assert again["set_heartbeat"] > first["set_heartbeat"], again
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # One change of the perpetual whose prev_change_id skips a change_id: the book
        # resynced by an unsubscribe and a subscribe of its channel, and synced again from
        # the fresh snapshot.
        before, after = resync_after(session, fake, "drb", "gap", "gaps", PERP, "sequence gap")
        gap = re.search(rf"drb: {PERP} book resync \(sequence gap\): book at update (\d+), "
                        r"next update (\d+) \(previous (\d+)\)", log())
        assert gap, log()
        held, nxt, prev = (int(g) for g in gap.groups())
        assert prev == held + 1 and nxt > prev, gap.group(0)
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["changes"] >= after["changes"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The paper venue acknowledged quotes on both books.
    assert quoted_books(log(), "drb") == {PERP, CALL}, log()
    # The closing line counts the resynced book and the lost link.
    final = final_counts(log(), "drb")
    assert final and final[0] >= 1 and final[1] >= 1, log()
    # A dry run has no private link: two md connections (the first and the one after the
    # drop), no authentication, no private method.
    stats = fake.stats()
    links = fake.links()
    assert links["seen"] == 2, links
    assert stats["auth"] == 0 and stats["private"] == 0, stats
    assert stats["unanswered"] == 0 and stats["gaps"] == 1, stats
