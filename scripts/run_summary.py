#!/usr/bin/python3
"""The end-of-session summary of scripts/run.sh, read from the session's SQLite store: the
order counts, fills, position and PnL per instrument of the last session, the latency lines
of the session's log and the simulator's final statistics line (the one it prints as it
stops; its periodic lines may predate the session's last orders)."""

import argparse
import re
import sqlite3
import sys

E8 = 100_000_000


def dec(raw):
    return f"{(raw or 0) / E8:.8f}".rstrip("0").rstrip(".") or "0"


def us(ns_text):
    return f"{int(ns_text) / 1000:.1f} us"


def stage_line(lines):
    """The session's stage figures from its end lines: the engine's tick-to-trade, then per
    venue the wire tick-to-order, the encode of one order, and the send with the mean batch
    it wrote (orders over the writes that carried them)."""
    parts = []
    for l in lines:
        m = re.search(r"tick_to_trade p50=(\d+) ns p99=(\d+) ns", l)
        if m:
            parts.append(f"tick_to_trade p50 {us(m[1])} p99 {us(m[2])}")
            continue
        m = re.search(r"\[([^\]]+)\] final order latency: (?:wire_t2t p50=(\d+)ns p99=(\d+)ns n=\d+ )?"
                      r"encode p50=(\d+)ns send p50=(\d+)ns n=(\d+)(?: batches=(\d+))?", l)
        if m:
            wire = f"wire tick-to-order p50 {us(m[2])} p99 {us(m[3])}, " if m[2] else ""
            batch = ""
            if m[7] and int(m[7]) > 0:
                batch = f" (batches of {int(m[6]) / int(m[7]):.1f} orders on average)"
            parts.append(f"{m[1]}: {wire}encode p50 {us(m[4])} per order, "
                         f"send p50 {us(m[5])}{batch}")
    return "; ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--store", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--sim-out", default="")
    ap.add_argument("--threads", default="", help="how run.sh placed the session's threads")
    args = ap.parse_args()

    db = sqlite3.connect(f"file:{args.store}?mode=ro", uri=True)
    s = db.execute("SELECT session_id, clean_shutdown, exit_code, orders_sent, cancels_sent, "
                   "fills, risk_rejects, venue_rejects, realized_raw, unrealized_raw, fees_raw, "
                   "started_ns, stopped_ns FROM sessions ORDER BY session_id DESC LIMIT 1").fetchone()
    if s is None:
        print("run_summary: the store holds no session", file=sys.stderr)
        return 1
    sid = s[0]
    states = dict(db.execute("SELECT state, COUNT(*) FROM orders WHERE session_id = ? "
                             "GROUP BY state", (sid,)).fetchall())
    acked = db.execute("SELECT COUNT(*) FROM orders WHERE session_id = ? AND venue_order_id <> ''",
                       (sid,)).fetchone()[0]
    seconds = ((s[12] or s[11]) - s[11]) / 1e9
    print(f"session {sid}: {seconds:.1f} s, exit code {s[2]}, clean shutdown {s[1]}")
    if args.threads:
        print(f"  threads: {args.threads}")
    print(f"  orders sent {s[3] or 0}, acknowledged {acked}, cancels sent {s[4] or 0}, "
          f"rejected {(s[6] or 0) + (s[7] or 0)} (risk {s[6] or 0}, venue {s[7] or 0})")
    print("  order states: " + (", ".join(f"{k} {v}" for k, v in sorted(states.items())) or "none"))
    rows = db.execute(
        "SELECT p.symbol, p.qty_raw, p.avg_px_raw, p.realized_raw, p.unrealized_raw, p.fees_raw, "
        "p.fills FROM positions p JOIN (SELECT instrument_id, MAX(seq) AS seq FROM positions "
        "WHERE session_id = ? GROUP BY instrument_id) last ON p.instrument_id = last.instrument_id "
        "AND p.seq = last.seq WHERE p.session_id = ? ORDER BY p.symbol", (sid, sid)).fetchall()
    # synthetic 2: a status estimate a real execution superseded, no fill of its own.
    fills_by = dict(db.execute("SELECT symbol, COUNT(*) FROM fills WHERE session_id = ? AND "
                               "synthetic <> 2 GROUP BY symbol", (sid,)).fetchall())
    print(f"  {'instrument':<10} {'fills':>6} {'position':>14} {'avg px':>14} {'realized':>14} "
          f"{'unrealized':>14} {'fees':>12}")
    for sym, qty, avg, real, unreal, fees, _ in rows:
        print(f"  {sym:<10} {fills_by.get(sym, 0):>6} {dec(qty):>14} {dec(avg):>14} {dec(real):>14} "
              f"{dec(unreal):>14} {dec(fees):>12}")
    if not rows:
        print("  (no position rows)")
    print(f"  total: fills {s[5] or 0}, realized {dec(sum(r[3] for r in rows))}, unrealized "
          f"{dec(sum(r[4] for r in rows))}, fees {dec(sum(r[5] for r in rows))}")
    if args.log:
        try:
            with open(args.log, encoding="utf-8", errors="replace") as f:
                lines = [l.rstrip() for l in f
                         if "final order latency" in l or "tick_to_trade p50" in l]
            stages = stage_line(lines[-4:])
            if stages:
                print(f"  stages: {stages}")
            print("  latency (the session's end lines: tick-to-trade, per venue wire tick-to-order):")
            for l in lines[-4:] or ["none logged"]:
                print("    " + l.split("] ", 1)[-1] if "] " in l else "    " + l)
        except OSError as e:
            print(f"  latency: cannot read {args.log}: {e}")
    if args.sim_out:
        try:
            with open(args.sim_out, encoding="utf-8", errors="replace") as f:
                final = [l.rstrip() for l in f if l.startswith("[sim] final ")]
            print("  simulator (its final line): " +
                  (final[-1] if final else "none printed (did it stop cleanly?)"))
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
