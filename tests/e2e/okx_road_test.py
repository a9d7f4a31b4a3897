"""The OKX venue's dry-run road on a loopback OKX v5 exchange, plain and TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a perpetual and a spot pair:
start-up reads the clock and both instruments, the md link subscribes both books, which sync
from their snapshots, and the quoter quotes on the paper venue. A dropped market-data link
comes back and subscribes again, a book update with a wrong checksum (and one whose
prevSeqId skips a seqId) makes the venue resubscribe that book for a fresh snapshot and sync
it again, and the session stops cleanly without a private link, a login or a signed
request."""

import os

from road_support import (OKX_INSTRUMENTS, FakeProcess, VenueSession, assert_dry_run_ended,
                          fake_fixture, final_counts, read, resync_after, wait_for)

LIVE = "okx1: md channel -> Live"


def start_fake(tmp_path, tls):
    """The loopback OKX exchange program; its stats count snapshots, updates, bad_checksums,
    signed, ..."""
    return FakeProcess(tmp_path, os.environ["QUOVIX_OKX_FAKE"], tls=tls)


fake = fake_fixture(start_fake, plain_and_tls=True)


def asked_for(asked, inst_type, inst_id):
    """The instruments requests (by "<instType>:<instId>", "*" for every instrument) that
    read inst_id."""
    return asked.get(f"{inst_type}:{inst_id}", 0) + asked.get(f"{inst_type}:*", 0)


def test_a_dry_run_quotes_on_okx_data_and_resyncs_after_a_lost_link_and_bad_updates(
        tmp_path, fake):
    session = VenueSession(tmp_path, "okxroad", "okx1",
                           {"kind": "okx", **fake.endpoints("/ws/v5/public")}, OKX_INSTRUMENTS,
                           ("BTC-USDT-SWAP", "ETH-USDT"), "--dry-run", "--seconds", "120")
    log = session.log

    try:
        # Start-up: both instruments read; md subscribes both books, each synced from its
        # snapshot.
        session.wait_started(LIVE)
        session.wait_log("okx1: reference data loaded for 2 instrument(s)", 30)
        asked = fake.instruments()
        assert asked_for(asked, "SWAP", "BTC-USDT-SWAP") >= 1, asked
        assert asked_for(asked, "SPOT", "ETH-USDT") >= 1, asked
        session.wait_until(lambda: fake.stats()["snapshots"] >= 2, 30)
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.links()["md"] == 1, 30), read(fake.out)
        links = fake.links()
        assert links["channels"] >= 2, links
        first = fake.stats()
        assert first["subscribe"] >= 1, first

        # A lost market-data link: reported, reconnected, every channel subscribed again and
        # both books anchored on new snapshots.
        fake.command("drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "okx1: md channel lost" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30)
        assert wait_for(lambda: fake.links() == links, 30), read(fake.out)
        assert fake.stats()["subscribe"] > first["subscribe"]
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # One update with a wrong checksum: the book resynced by an unsubscribe and a
        # subscribe of its channel, and synced again from the fresh snapshot.
        before, after = resync_after(session, fake, "okx1", "checksum", "bad_checksums",
                                     "BTC-USDT-SWAP", "checksum mismatch")
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links() == links, 30), read(fake.out)

        # One update of the spot book whose prevSeqId skips a seqId: the same resync.
        _, after = resync_after(session, fake, "okx1", "gap", "gaps", "ETH-USDT", "sequence gap")
        assert wait_for(lambda: fake.links() == links, 30), read(fake.out)
        # A few more quotes on the resynced books before the stop.
        assert wait_for(lambda: fake.stats()["updates"] >= after["updates"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The closing line counts the two resynced books and the lost link.
    final = final_counts(log(), "okx1")
    assert final and final[0] >= 2 and final[1] >= 1, log()
    # A dry run without keys has no private link and signs nothing.
    stats = fake.stats()
    assert stats["signed"] == 0 and stats["login"] == 0, read(fake.out)
    assert all(v == 0 for v in fake.sessions().values()), read(fake.out)
    assert stats["bad_checksums"] == 1 and stats["gaps"] == 1, stats
