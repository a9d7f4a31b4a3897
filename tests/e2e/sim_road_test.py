"""The main job's road in short: scripts/run.sh for 10 seconds against the simulator with
the test build's programs, over TLS. Asserts the exit code, a clean shutdown in the store,
at least one fill, and the independent client's verdict (every exchange trade in the store
once with the same price, quantity and fee, no other fill, no open order left)."""

import os
import re
import sqlite3
import subprocess


def test_run_sh_short_session_over_tls(tmp_path):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp_path)
    env["QUOVIX_RUN_SKIP_DEPS"] = "1"
    proc = subprocess.run(["bash", env["QUOVIX_RUN_SH"], "--seconds", "10"], env=env,
                          capture_output=True, text=True, timeout=100)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out
    assert re.search(r"exit code 0, clean shutdown 1", out), out
    assert "all in the store once, no open order" in out, out
    store = re.search(r"^  store +(\S+)$", out, re.M).group(1)
    assert store.startswith(str(tmp_path)), out
    db = sqlite3.connect(store)
    clean, fills = db.execute("SELECT clean_shutdown, (SELECT COUNT(*) FROM fills) FROM sessions "
                              "ORDER BY session_id DESC LIMIT 1").fetchone()
    assert clean == 1
    assert fills >= 1, out
    # The positions the store ends with are the sums of its fills.
    for sym, qty in db.execute(
            "SELECT p.symbol, p.qty_raw FROM positions p WHERE p.seq = (SELECT MAX(seq) FROM "
            "positions q WHERE q.instrument_id = p.instrument_id)").fetchall():
        signed = db.execute("SELECT COALESCE(SUM(CASE WHEN side = 'Buy' THEN booked_qty_raw "
                            "ELSE -booked_qty_raw END), 0) FROM fills WHERE symbol = ?",
                            (sym,)).fetchone()[0]
        assert qty == signed, sym
