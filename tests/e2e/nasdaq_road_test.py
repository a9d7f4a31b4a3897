"""The Nasdaq venue's road on the loopback Nasdaq exchange.

The example quoter trades two stocks: its books come from a GLIMPSE snapshot joined with the
MoldUDP64 stream of lines A (127.0.0.1) and B (127.0.0.2), its quotes go out over OUCH and
are acknowledged with their order reference. A fill is booked once with its liquidity
class. A packet lost on line A only is covered by line B; lost on both it is re-requested;
a hole the re-request server cannot fill rebuilds the books from GLIMPSE and they go live
again. The OUCH connection cut behind an execution the client had not read: the order
channel goes down with an empty reconcile round, the session logs in again asking for what
it missed, and that fill is booked once. The stop's kill switch closes the order session,
the exchange cancels what rested, and the session exits 0. The GLIMPSE and OUCH passwords
come from the environment and reach no log, status file or output."""

import os
import re
import shutil
import subprocess

import pytest

from road_support import FakeProcess, VenueSession, fake_fixture, instruments_toml

VENUE = "nq"
SYMBOLS = ("AAPL", "MSFT")
GLIMPSE_PASSWORD = "gl1mpsePw"
OUCH_PASSWORD = "0uchPw77"
FILLED = r"user_ref=(\d+) reference=(\d+) symbol=(\S+) side=(\S) price=(\d+) shares=(\d+) " \
         r"remaining=(\d+) match=(\d+)"

INSTRUMENTS = instruments_toml(
    VENUE,
    dict(symbol="AAPL", base="AAPL", quote="USD", asset_class="equity", tick="0.01", lot="1"),
    dict(symbol="MSFT", base="MSFT", quote="USD", asset_class="equity", tick="0.01", lot="1"))


class Fake(FakeProcess):
    """The loopback Nasdaq exchange program: lines A and B, re-requests, GLIMPSE and OUCH,
    checking the passwords the session is given."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_NASDAQ_FAKE"], "--symbols", "AAPL,MSFT",
                         "--glimpse-password", GLIMPSE_PASSWORD, "--ouch-password",
                         OUCH_PASSWORD, "--pump-ms", "20", ready=True)

    def status(self):
        line = self.answer("status", r"^status (.*)$")
        return dict(kv.split("=", 1) for kv in line.split())

    def orders(self):
        """Live session orders by symbol."""
        line = self.answer("orders", r"^(orders open=\d+.*)$")
        out = {}
        for item in re.findall(r" (\d+):(\w+):(\w):(\d+)@(\d+)", line):
            out.setdefault(item[1], []).append(item)
        return int(re.search(r"open=(\d+)", line)[1]), out

    def fill(self, word="fill newest"):
        return self.filled(word, FILLED)


fake = fake_fixture(Fake)


class Session(VenueSession):
    def __init__(self, tmp_path, fake, seconds=90):
        r = fake.ready
        settings = {"kind": "nasdaq_itch", "line_a": r["line_a"], "line_b": r["line_b"],
                    "rerequest": r["rerequest"], "glimpse_url": r["glimpse"],
                    "glimpse_password": "${QUOVIX_NQ_GLIMPSE_PASSWORD}",
                    "order_entry": "sim_ouch", "ouch_url": r["ouch"],
                    "ouch_password": "${QUOVIX_NQ_OUCH_PASSWORD}",
                    "gap_timeout_ns": 20000000, "request_timeout_ns": 100000000,
                    "max_request_attempts": 3}
        super().__init__(tmp_path, "nqroad", VENUE, settings, INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds), "--size-lots", "10",
                         secrets={"QUOVIX_NQ_GLIMPSE_PASSWORD": GLIMPSE_PASSWORD,
                                  "QUOVIX_NQ_OUCH_PASSWORD": OUCH_PASSWORD})

    def fills(self):
        return self.rows("SELECT exec_id, liquidity, venue_order_id FROM fills")

    def count(self, line):
        return self.log().count(line)


def quoting_both(fake):
    open_, by_symbol = fake.orders()
    return all(s in by_symbol for s in SYMBOLS)


def test_the_session_quotes_fills_repairs_its_feed_and_order_session_and_ends_flat(
        tmp_path, fake):
    session = Session(tmp_path, fake)
    try:
        session.wait_started("nq: OUCH session up at", 40)
        session.wait_log("nq: books live from sequence", 30)
        log = session.log()
        assert re.search(r"nq: GLIMPSE snapshot to sequence \d+ applied with \d+ buffered "
                         r"datagram\(s\)", log), log
        session.wait_until(lambda: quoting_both(fake), 30)

        # A fill of a resting quote, booked once with the liquidity it added.
        filled = fake.fill()
        match = filled[8]
        session.wait_until(lambda: any(r[0] == match for r in session.fills()), 20)

        # Line A loses packets: B covers them; both lose one: it is re-requested.
        before = fake.status()
        fake.command("drop-a 5")
        session.wait_until(lambda: int(fake.status()["b"]) >= int(before["b"]) + 5, 20)
        fake.command("drop-both 2")
        session.wait_until(lambda: int(fake.status()["rerequests"]) > int(before["rerequests"]),
                           20)
        assert session.count("rebuilding the books from GLIMPSE") == 0, session.log()

        # A hole the re-request server cannot fill: the books are rebuilt from GLIMPSE.
        lives = session.count("nq: books live from sequence")
        fake.command("hole 3")
        session.wait_log("unrecoverable gap: rebuilding the books from GLIMPSE", 30)
        session.wait_until(lambda: session.count("nq: books live from sequence") > lives, 30)
        session.wait_until(lambda: quoting_both(fake), 30)

        # The order session cut behind an execution it had not read.
        ups = session.count("nq: OUCH session up at")
        missed = fake.fill("ouch-cut newest")
        session.wait_log("nq: OUCH connection to", 20)
        session.wait_until(lambda: session.count("nq: OUCH session up at") > ups, 30)
        session.wait_until(lambda: any(r[0] == missed[8] for r in session.fills()), 30)
        session.wait_until(lambda: quoting_both(fake), 30)
        assert not session.ended(), session.text()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    assert "nq: OUCH connection closed by cancel_all" in session.log(), session.log()
    assert fake.orders()[0] == 0
    rows = session.fills()
    ids = [r[0] for r in rows]
    assert len(ids) == len(set(ids)), rows
    assert {match, missed[8]} <= set(ids), rows
    # Resting quotes add liquidity; each fill names its order by the venue's reference.
    for exec_id, liquidity, reference in rows:
        assert liquidity == "Maker" and reference.isdigit(), rows
    assert {filled[2], missed[2]} <= {r[2] for r in rows}, rows
    for path in (session.log_path, session.status_path, tmp_path / "session.out",
                 tmp_path / "session.err"):
        data = path.read_bytes()
        assert GLIMPSE_PASSWORD.encode() not in data, path
        assert OUCH_PASSWORD.encode() not in data, path


def test_as_root_the_books_also_come_from_multicast_lines_on_lo(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("joining multicast groups on lo needs root")
    fake = FakeProcess(tmp_path, os.environ["QUOVIX_NASDAQ_FAKE"], "--symbols", "AAPL,MSFT",
                       "--line-a", "239.7.7.1", "--line-b", "239.7.7.2", "--multicast-if", "lo",
                       "--pump-ms", "20", ready=True)
    try:
        r = fake.ready
        settings = {"kind": "nasdaq_itch", "line_a": r["line_a"], "line_b": r["line_b"],
                    "interface": "lo", "rerequest": r["rerequest"], "glimpse_url": r["glimpse"]}
        session = VenueSession(tmp_path, "nqmcast", VENUE, settings, INSTRUMENTS, SYMBOLS,
                               "--seconds", "30", "--dry-run")
        try:
            session.wait_started("nq: books live from sequence", 40)
            session.wait_log("books=2/2", 30)
            fake.command("drop-a 5")
            fake.command("drop-both 2")
            session.wait_until(lambda: int(dict(kv.split("=", 1) for kv in fake.answer(
                "status", r"^status (.*)$").split())["rerequests"]) > 0, 20)
            assert "rebuilding the books from GLIMPSE" not in session.log(), session.log()
            assert not session.ended(), session.text()
        finally:
            code = session.stop()
        assert code == 0, session.text()
    finally:
        fake.stop()


def _ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True)


def test_as_root_the_feed_also_runs_over_af_xdp_on_a_veth_pair(tmp_path):
    """The session in a network namespace of its own with rx_backend af_xdp on vq0; the
    lines come over the veth pair from a second namespace; the exchange's servers stay on
    the session namespace's loopback."""
    if os.geteuid() != 0:
        pytest.skip("AF_XDP and network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("ip (iproute2) is not installed")
    a, b = f"quovix-nqroad-a-{os.getpid()}", f"quovix-nqroad-b-{os.getpid()}"
    made = []
    try:
        for ns in (a, b):
            r = _ip("netns", "add", ns)
            if r.returncode != 0:
                pytest.skip(f"ip netns add refused: {r.stderr.strip()}")
            made.append(ns)
        steps = [("link", "add", "vq0", "netns", a, "type", "veth", "peer", "name", "vq1",
                  "netns", b),
                 ("-n", a, "addr", "add", "10.77.0.1/24", "dev", "vq0"),
                 ("-n", a, "addr", "add", "10.77.0.3/24", "dev", "vq0"),
                 ("-n", b, "addr", "add", "10.77.0.2/24", "dev", "vq1"),
                 ("-n", a, "link", "set", "vq0", "up"), ("-n", b, "link", "set", "vq1", "up"),
                 ("-n", a, "link", "set", "lo", "up"), ("-n", b, "link", "set", "lo", "up")]
        for step in steps:
            r = _ip(*step)
            if r.returncode != 0:
                pytest.skip(f"ip {' '.join(step)} refused: {r.stderr.strip()}")
        inside = ("ip", "netns", "exec", a)
        fake = FakeProcess(tmp_path, os.environ["QUOVIX_NASDAQ_FAKE"], "--symbols", "AAPL,MSFT",
                           "--line-a", "10.77.0.1", "--line-b", "10.77.0.3", "--line-source",
                           "10.77.0.2", "--lines-netns", b, "--pump-ms", "20", ready=True,
                           prefix=inside)
        try:
            r = fake.ready
            settings = {"kind": "nasdaq_itch", "rx_backend": "af_xdp", "interface": "vq0",
                        "xdp_mode": "generic", "line_a": r["line_a"], "line_b": r["line_b"],
                        "rerequest": r["rerequest"], "glimpse_url": r["glimpse"],
                        "gap_timeout_ns": 20000000}
            session = VenueSession(tmp_path, "nqxdp", VENUE, settings, INSTRUMENTS, SYMBOLS,
                                   "--seconds", "40", "--dry-run", prefix=inside)
            try:
                session.wait_started("nq: books live from sequence", 40)
                assert "nq: af_xdp on vq0 in generic mode" in session.log(), session.log()
                session.wait_log("books=2/2", 30)
                before = int(fake.answer("status", r"rerequests=(\d+)"))
                fake.command("drop-both 2")
                session.wait_until(
                    lambda: int(fake.answer("status", r"rerequests=(\d+)")) > before, 20)
                assert "rebuilding the books from GLIMPSE" not in session.log(), session.log()
                assert not session.ended(), session.text()
            finally:
                code = session.stop()
            assert code == 0, session.text()
            assert re.search(r"nq: af_xdp: 1 socket\(s\), [1-9]\d* datagrams, ", session.log()), \
                session.log()
        finally:
            fake.stop()
    finally:
        for ns in made:
            _ip("netns", "del", ns)
