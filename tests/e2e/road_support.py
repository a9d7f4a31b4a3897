"""The main job's road as the tests drive it: scripts/run.sh with the test build's programs,
and the checks every road ends with, read from its output and its files."""

import datetime
import os
import re
import sqlite3
import subprocess


class Road:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout + proc.stderr
        m = re.search(r"^  store +(\S+)$", self.out, re.M)
        self.store = m.group(1) if m else ""
        m = re.search(r"^run\.sh: files kept in (\S+)$", self.out, re.M)
        self.dir = os.path.dirname(self.store) if self.store else (m.group(1) if m else "")

    def stamp_of(self, name, pattern):
        """Seconds since the epoch of the first line of a log file that holds pattern."""
        return self.stamp_after(name, pattern, 0)

    def stamp_after(self, name, pattern, after):
        """The same for the first such line stamped after the given time."""
        for line in self.text(name).splitlines():
            if pattern not in line or len(line) < 30 or line[4] != "-":
                continue
            t = datetime.datetime.strptime(line[:26] + "Z", "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            if t > after:
                return t
        return None

    def text(self, name):
        with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
            return f.read()


def run_road(tmp_path, seconds, sim_faults="", until_sim_s=0, timeout=100):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp_path)
    env["QUOVIX_RUN_SKIP_DEPS"] = "1"
    env["QUOVIX_RUN_SIM_FAULTS"] = sim_faults
    env["QUOVIX_RUN_UNTIL_SIM_S"] = str(until_sim_s)
    proc = subprocess.run(["bash", env["QUOVIX_RUN_SH"], "--seconds", str(seconds)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    return Road(proc)


def assert_road_ends_clean(road, tmp_path):
    """Exit 0, a clean shutdown, at least one fill, the independent client's verdict (the
    exchange's trades, its stream and the store agree one to one, balances moved by the
    trades, no open order, the journal verifies) and positions equal to the fills' sums."""
    out = road.out
    assert road.code == 0, out
    assert re.search(r"exit code 0, clean shutdown 1", out), out
    verdict = re.search(r"independent check: (\d+) exchange trade\(s\), (\d+) streamed, "
                        r"journal (\d+) part\(s\), all in the store once, no open order", out)
    assert verdict, out
    assert int(verdict.group(1)) == int(verdict.group(2)), out
    assert int(verdict.group(3)) >= 1, out
    assert road.store.startswith(str(tmp_path)), out
    db = sqlite3.connect(road.store)
    sid, clean, fills, realized, fees = db.execute(
        "SELECT session_id, clean_shutdown, (SELECT COUNT(*) FROM fills), realized_raw, fees_raw "
        "FROM sessions ORDER BY session_id DESC LIMIT 1").fetchone()
    assert clean == 1
    assert fills >= 1, out
    assert int(verdict.group(1)) == fills, out
    # The session row's closing PnL is the positions' last rows summed.
    last = db.execute(
        "SELECT COALESCE(SUM(p.realized_raw), 0), COALESCE(SUM(p.fees_raw), 0) FROM positions p "
        "WHERE p.session_id = ? AND p.seq = (SELECT MAX(seq) FROM positions q WHERE "
        "q.session_id = p.session_id AND q.instrument_id = p.instrument_id)", (sid,)).fetchone()
    assert (realized, fees) == last, out
    assert fees > 0, out
    for sym, qty in db.execute(
            "SELECT p.symbol, p.qty_raw FROM positions p WHERE p.session_id = ? AND p.seq = "
            "(SELECT MAX(seq) FROM positions q WHERE q.session_id = p.session_id AND "
            "q.instrument_id = p.instrument_id)", (sid,)).fetchall():
        signed = db.execute("SELECT COALESCE(SUM(CASE WHEN side = 'Buy' THEN booked_qty_raw "
                            "ELSE -booked_qty_raw END), 0) FROM fills WHERE session_id = ? AND "
                            "symbol = ?", (sid, sym)).fetchone()[0]
        assert qty == signed, sym
    return db, sid
