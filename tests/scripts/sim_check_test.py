"""scripts/sim_check.py's store side: the fills of a symbol against the exchange's trades,
over a store file holding the columns it reads. A status estimate that a real execution
superseded (synthetic 2) is no fill of its own; one still standing is a difference."""

import importlib.util
import os
import sqlite3

import pytest

SCRIPT = os.environ.get("QUOVIX_SIM_CHECK", "")
pytestmark = pytest.mark.skipif(not SCRIPT, reason="run through ctest")


def load():
    where = importlib.util.spec_from_file_location("sim_check", SCRIPT)
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod


sc = load() if SCRIPT else None
E8 = 100_000_000
TRADE = {"id": 11, "price": "101", "qty": "3", "commission": "0.07", "commissionAsset": "USDT",
         "isBuyer": True, "quoteQty": "303"}


def store(fills, position):
    """fills: (seq, exec_id, price, qty, booked, fee, synthetic), all buys of BTCUSDT."""
    db = sqlite3.connect(":memory:")
    db.executescript("""
        CREATE TABLE instruments (session_id, symbol, base, quote);
        CREATE TABLE fills (session_id, seq, symbol, exec_id, side, price_raw, qty_raw,
                            booked_qty_raw, fee_amount_raw, synthetic);
        CREATE TABLE positions (session_id, seq, symbol, qty_raw);
        INSERT INTO instruments VALUES (1, 'BTCUSDT', 'BTC', 'USDT');
    """)
    for seq, exec_id, price, qty, booked, fee, synthetic in fills:
        db.execute("INSERT INTO fills VALUES (1, ?, 'BTCUSDT', ?, 'Buy', ?, ?, ?, ?, ?)",
                   (seq, exec_id, price, qty, booked, fee, synthetic))
    db.execute("INSERT INTO positions VALUES (1, 99, 'BTCUSDT', ?)", (position,))
    return db


CASES = [
    ("the execution superseded the estimate",
     [(1, "", 100 * E8, 3 * E8, 0, 0, 2), (2, "11", 101 * E8, 3 * E8, 3 * E8, 7 * E8 // 100, 0)],
     []),
    ("estimate and execution as two rows",
     [(1, "", 100 * E8, 3 * E8, 3 * E8, 0, 1), (2, "11", 101 * E8, 3 * E8, 0, 7 * E8 // 100, 0)],
     ["BTCUSDT: store fill  is not an exchange trade"]),
    ("an estimate no execution replaced",
     [(1, "", 100 * E8, 3 * E8, 3 * E8, 0, 1)],
     ["BTCUSDT: exchange trade 11 is not in the store",
      "BTCUSDT: store fill  is not an exchange trade"]),
    ("the superseded estimate's booking left on it",
     [(1, "", 100 * E8, 3 * E8, 3 * E8, 0, 2), (2, "11", 101 * E8, 3 * E8, 3 * E8, 7 * E8 // 100, 0)],
     ["BTCUSDT: store position 300000000 != sum of its fills 600000000"]),
]


@pytest.mark.parametrize("name,fills,want", CASES, ids=[c[0] for c in CASES])
def test_store_fills_against_the_trades(name, fills, want):
    db = store(fills, 3 * E8)
    problems = []
    deltas = {}
    sc.check_store(db, 1, "BTCUSDT", [TRADE], None, deltas, problems)
    assert problems == want
    assert deltas == {"BTC": 3 * E8, "USDT": -(303 * E8 + 7 * E8 // 100)}
