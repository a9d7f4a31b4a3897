"""The Bybit venue's dry-run road on a loopback Bybit v5 exchange, plain and TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a linear venue: start-up reads
the clock and instruments-info, the md link subscribes both books, which sync from their
stream snapshots, and the quoter quotes on the paper venue. A dropped market-data link
comes back and subscribes again, a restarted book (u = 1) is resubscribed for a fresh
snapshot and synced again, and the session stops cleanly without signing anything."""

import os

from road_support import (BYBIT_INSTRUMENTS, FakeProcess, VenueSession, assert_dry_run_ended,
                          fake_fixture, final_counts, read, wait_for, wait_resynced)

LIVE = "by: md channel -> Live"
ALL_TOPICS = {"md": 1, "topics": 8}


def start_fake(tmp_path, tls):
    """The loopback Bybit exchange program; its stats count snapshots, deltas, signed,
    subscribe, ..."""
    return FakeProcess(tmp_path, os.environ["QUOVIX_BYBIT_FAKE"], tls=tls)


fake = fake_fixture(start_fake, plain_and_tls=True)


def test_a_dry_run_quotes_on_bybit_data_and_resubscribes_after_a_lost_link(tmp_path, fake):
    settings = {"kind": "bybit", "category": "linear", **fake.endpoints("/v5/public/linear")}
    session = VenueSession(tmp_path, "byroad", "by", settings, BYBIT_INSTRUMENTS,
                           ("BTCUSDT", "ETHUSDT"), "--dry-run", "--seconds", "120")
    log = session.log

    try:
        # Start-up: the clock and both instruments read; md subscribes both books (8 topics)
        # and each gets its snapshot.
        session.wait_started(LIVE)
        assert "by: reference data loaded for 2 symbols (linear)" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= 2, 30)
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.links() == ALL_TOPICS, 30), read(fake.out)
        first = fake.stats()
        assert first["subscribe"] >= 1, first

        # A lost market-data link: reported, reconnected, every topic subscribed again and
        # both books anchored on new snapshots.
        fake.command("drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "by: md channel lost" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30)
        assert wait_for(lambda: fake.links() == ALL_TOPICS, 30), read(fake.out)
        assert fake.stats()["subscribe"] > first["subscribe"]

        # A restarted book (u = 1): a venue reset, one unsubscribe/subscribe of its depth
        # topic, and the book synced again from the fresh snapshot.
        before = fake.stats()
        fake.command("restart BTCUSDT")
        session.wait_log("venue reset", 20)
        wait_resynced(session, "by", "BTCUSDT")
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links() == ALL_TOPICS, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["deltas"] >= after["deltas"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The closing line counts the lost link and the restarted book (after the stop's
    # disconnect no book counts as synced).
    final = final_counts(log(), "by")
    assert final and final[0] >= 1 and final[1] >= 1, log()
    # A dry run without keys signs nothing: no position or account request reached the fake.
    assert fake.stats()["signed"] == 0, read(fake.out)
