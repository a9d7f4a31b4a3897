"""The hot-path summary table of scripts/bench.sh, read from Google Benchmark JSON files
written here."""

import importlib.util
import io
import json
import os
import re

import pytest

SCRIPT = os.environ.get("QUOVIX_BENCH_SUMMARY", "")
pytestmark = pytest.mark.skipif(not SCRIPT, reason="run through ctest")


def load():
    spec = importlib.util.spec_from_file_location("bench_summary", SCRIPT)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


bs = load() if SCRIPT else None


def median_entry(name, real_time, unit="ns", **counters):
    e = {"name": name + "_median", "run_name": name, "run_type": "aggregate",
         "aggregate_name": "median", "real_time": real_time, "cpu_time": real_time,
         "time_unit": unit}
    e.update(counters)
    return e


def iteration_entry(name, real_time, unit="ns", rep=None, **counters):
    e = {"name": name, "run_name": name, "run_type": "iteration", "real_time": real_time,
         "cpu_time": real_time, "time_unit": unit}
    if rep is not None:
        e["repetition_index"] = rep
    e.update(counters)
    return e


def reps(name, values, **counters):
    return [iteration_entry(name, v, rep=i, **counters) for i, v in enumerate(values)]


def write(dirpath, binary, entries):
    with open(os.path.join(dirpath, binary + ".json"), "w", encoding="utf-8") as f:
        json.dump({"context": {}, "benchmarks": entries}, f)


def table(dirpath, rows):
    out = io.StringIO()
    bs.summarize(str(dirpath), rows, out)
    lines = out.getvalue().splitlines()
    return {r.label: lines_of(lines, r.label) for r in rows}, lines[-1]


def lines_of(lines, label):
    hits = [ln for ln in lines if ln.startswith(label + " ")]
    assert len(hits) == 1, lines
    return hits[0]


CASES = [
    # label, entries, stat, target, expected ratio text, expected mark
    ("medians in ns", [median_entry("BM_Ours/8", 30.0), median_entry("BM_Base/8", 100.0),
                       median_entry("BM_Ours/80", 999.0)],
     "real_time", 0.5, "0.30x", "ok"),
    ("units differ between the two sides",
     [median_entry("BM_Ours/8", 0.25, unit="us"), median_entry("BM_Base/8", 200.0)],
     "real_time", 1.0, "1.25x", "MISS"),
    ("repetitions without aggregates take the median",
     [iteration_entry("BM_Ours/8", v) for v in (10.0, 20.0, 20.5)] +
     [iteration_entry("BM_Base/8", v) for v in (40.0, 41.0, 400.0)],
     "real_time", 0.5, "0.49x", "ok"),
    ("a counter as the statistic",
     [median_entry("BM_Ours/8", 1.0, p99_ns=300.0), median_entry("BM_Base/8", 1.0, p99_ns=200.0)],
     "p99_ns", 1.0, "1.50x", "MISS"),
]


@pytest.mark.parametrize("label,entries,stat,target,ratio,mark", CASES,
                         ids=[c[0] for c in CASES])
def test_ratio_and_mark(tmp_path, label, entries, stat, target, ratio, mark):
    write(tmp_path, "prog", entries)
    row = bs.Row(label, "prog", r"BM_Ours/8", r"BM_Base/8", stat, target)
    lines, last = table(tmp_path, [row])
    cells = lines[label].split()
    assert ratio in cells
    assert cells[-1] == mark
    assert last.startswith("0 of 1" if mark == "MISS" else "1 of 1")


def test_rows_without_figures_are_misses_that_say_why(tmp_path):
    err = median_entry("BM_Ours/8", 1.0)
    err.update(error_occurred=True, error_message="fewer than two free cores")
    write(tmp_path, "skipping", [err, median_entry("BM_Base/8", 5.0)])
    write(tmp_path, "twice", [median_entry("BM_Ours/1", 1.0), median_entry("BM_Ours/2", 1.0),
                              median_entry("BM_Base/8", 5.0)])
    rows = [
        bs.Row("absent file", "nothing_here", r"BM_Ours/8", r"BM_Base/8", "real_time", 1.0),
        bs.Row("skipped benchmark", "skipping", r"BM_Ours/8", r"BM_Base/8", "real_time", 1.0),
        bs.Row("ambiguous pattern", "twice", r"BM_Ours/\d", r"BM_Base/8", "real_time", 1.0),
        bs.Row("unmatched pattern", "twice", r"BM_Nope", r"BM_Base/8", "real_time", 1.0),
    ]
    lines, last = table(tmp_path, rows)
    assert "MISS (nothing_here.json: missing)" in lines["absent file"]
    assert "MISS (skipped: fewer than two free cores)" in lines["skipped benchmark"]
    assert "matches 2 benchmarks" in lines["ambiguous pattern"]
    assert "no benchmark matches BM_Nope" in lines["unmatched pattern"]
    assert last == "0 of 4 rows within target, 4 MISS"


def test_main_exits_zero_with_misses_and_lists_each_binary_once(tmp_path, capsys):
    assert bs.main([str(tmp_path)]) == 0
    assert "MISS" in capsys.readouterr().out
    assert bs.main(["--binaries"]) == 0
    listed = capsys.readouterr().out.split()
    assert listed == list(dict.fromkeys(r.binary for r in bs.ROWS))
    assert "quovix_l2_book_bench" in listed


SPREAD_CASES = [
    # label, ours, baseline, target, expected ratio, expected spread, expected mark
    ("every round within target", [10, 11, 12], [20, 20, 20], 1.0, "0.55x", "0.50..0.60", "ok"),
    # The medians pass, one round's pair does not: not a pass.
    ("one round crosses the target", [10, 11, 30], [20, 20, 20], 1.0, "0.55x", "0.50..1.50",
     "SPREAD"),
    ("the median over the target", [25, 26, 27], [20, 20, 20], 1.0, "1.30x", "1.25..1.35",
     "MISS"),
    # Pairs are rounds, not sorted values: each round's ours over the same round's baseline.
    ("pairs follow the repetition index", [10, 40, 20], [20, 80, 40], 0.6, "0.50x",
     "0.50..0.50", "ok"),
]


@pytest.mark.parametrize("label,ours,base,target,ratio,spread,mark", SPREAD_CASES,
                         ids=[c[0] for c in SPREAD_CASES])
def test_spread_pairs_rounds_and_marks_crossings(tmp_path, label, ours, base, target, ratio,
                                                 spread, mark):
    write(tmp_path, "prog", reps("BM_Ours", ours) + reps("BM_Base", base) +
          [median_entry("BM_Ours", 999.0), median_entry("BM_Base", 1.0)])
    row = bs.Row(label, "prog", r"BM_Ours", r"BM_Base", "real_time", target)
    lines, last = table(tmp_path, [row])
    cells = lines[label].split()
    assert ratio in cells and spread in cells, lines[label]
    assert cells[-1] == mark
    assert last.startswith("1 of 1" if mark == "ok" else "0 of 1")
    if mark == "SPREAD":
        assert last.endswith("1 SPREAD")


def test_absolute_target_weaker_baseline_and_counters(tmp_path):
    write(tmp_path, "prog",
          reps("BM_T2O", [1.0] * 3, p50_ns=900.0, p99_ns=2500.0, stalled=4) +
          reps("BM_Fast", [10.0, 10.0, 10.0], stalled=3) + reps("BM_Slot", [20.0] * 3, stalled=1) +
          reps("BM_Weak", [40.0] * 3) +
          reps("BM_Floor", [1.0] * 3, p50_ns=200.0))
    rows = [
        bs.Row("t2o p50", "prog", r"BM_T2O", None, "p50_ns", 1000.0, (r"BM_Floor", "floor")),
        bs.Row("t2o p99", "prog", r"BM_T2O", None, "p99_ns", 2000.0),
        bs.Row("ring", "prog", r"BM_Fast", r"BM_Slot", "real_time", 1.0, (r"BM_Weak", "weak"),
               ("stalled",)),
    ]
    lines, last = table(tmp_path, rows)
    assert "900 ns" in lines["t2o p50"] and "<= 1 us" in lines["t2o p50"]
    assert re.search(r" ok +floor 200 ns$", lines["t2o p50"]), lines["t2o p50"]
    assert " MISS" in lines["t2o p99"]
    assert "0.25x vs weak" in lines["ring"] and "stalled 3 / 1" in lines["ring"]
    assert last == "2 of 3 rows within target, 1 MISS"


def test_filter_selects_what_the_rows_of_one_binary_read():
    rows = [
        bs.Row("a", "prog", r"BM_A/8", r"BM_Base/8", "real_time", 1.0, (r"BM_Weak/8", "weak")),
        bs.Row("b", "prog", r"BM_T(/iterations:1)?", None, "p50_ns", 1000.0),
        bs.Row("c", "other", r"BM_Other", r"BM_Base/8", "real_time", 1.0),
    ]
    rx = re.compile(bs.benchmark_filter("prog", rows))
    for name in ("BM_A/8", "BM_Base/8", "BM_Weak/8", "BM_T/iterations:1"):
        assert rx.search(name), name
    for name in ("BM_Other", "BM_B/8", "xBM_A/8"):
        assert not rx.search(name), name
    assert bs.benchmark_filter("nothing", rows) == "^$"


def test_one_benchmark_measuring_both_sides_pairs_its_counters(tmp_path):
    # Each round holds both sides' counters; round 2's pair crosses the target.
    write(tmp_path, "prog", [
        iteration_entry("BM_Pair", 1.0, rep=i, ours_mean_ns=o, base_mean_ns=b)
        for i, (o, b) in enumerate([(90.0, 100.0), (45.0, 50.0), (120.0, 100.0)])])
    row = bs.Row("pair", "prog", r"BM_Pair", r"BM_Pair", ("ours_mean_ns", "base_mean_ns"), 1.0)
    lines, _ = table(tmp_path, [row])
    cells = lines["pair"].split()
    assert "0.90x" in cells and "0.90..1.20" in cells, lines["pair"]
    assert cells[-1] == "SPREAD"


def test_paired_row_shows_a_separate_weaker_baseline_by_its_time(tmp_path):
    # The weaker baseline has no pair counters: its real_time stands beside.
    write(tmp_path, "prog", [
        iteration_entry("BM_Paired", 1e5, rep=i, ours_mean_ns=o, base_mean_ns=b)
        for i, (o, b) in enumerate([(60.0, 100.0), (30.0, 50.0), (70.0, 100.0)])] +
        reps("BM_Dom", [240.0, 250.0, 260.0]))
    rows = [bs.md_paired("md", "prog", r"BM_Paired", r"BM_Dom")]
    lines, last = table(tmp_path, rows)
    cells = lines["md"].split()
    assert "0.60x" in cells and "0.60..0.70" in cells, lines["md"]
    assert "0.24x vs DOM" in lines["md"], lines["md"]
    assert last == "1 of 1 rows within target"
    assert rows[0].ours == rows[0].baseline == "BM_Paired"


def test_paired_counters_and_a_weaker_baseline_by_its_own_stat(tmp_path):
    write(tmp_path, "prog", [
        iteration_entry("BM_Lat", 1.0, rep=i, ours_p50_ns=o, base_p50_ns=b, ours_stalled=s,
                        base_stalled=s + 1)
        for i, (o, b, s) in enumerate([(95.0, 100.0, 2), (90.0, 100.0, 4), (97.0, 100.0, 6)])] +
        reps("BM_Spsc", [1.0] * 3, p50_ns=190.0))
    row = bs.Row("lat", "prog", r"BM_Lat", r"BM_Lat", ("ours_p50_ns", "base_p50_ns"), 1.0,
                 (r"BM_Spsc", "spsc", "p50_ns"), (("stalled", "ours_stalled", "base_stalled"),))
    lines, _ = table(tmp_path, [row])
    assert "0.95x" in lines["lat"] and " ok " in lines["lat"], lines["lat"]
    assert "0.50x vs spsc" in lines["lat"] and "stalled 4 / 5" in lines["lat"], lines["lat"]


FLOOR_CASES = [
    # label, ours, baseline, expected ratio, expected mark
    # Within 1.05 at the median: met, even with a round past it.
    ("a floor matched", [103, 99, 108], [100, 100, 100], "1.03x", "floor"),
    ("a floor beaten", [96, 97, 98], [100, 100, 100], "0.97x", "floor"),
    ("a floor missed", [106, 107, 104], [100, 100, 100], "1.06x", "MISS"),
]


@pytest.mark.parametrize("label,ours,base,ratio,mark", FLOOR_CASES,
                         ids=[c[0] for c in FLOOR_CASES])
def test_floor_rows_are_met_within_five_percent_and_named_in_the_header(tmp_path, label, ours,
                                                                         base, ratio, mark):
    write(tmp_path, "prog", [
        iteration_entry("BM_Ring", 1.0, rep=i, ours_p50_ns=o, base_p50_ns=b)
        for i, (o, b) in enumerate(zip(ours, base))])
    rows = [bs.floor_row(bs.Row(label, "prog", r"BM_Ring", r"BM_Ring",
                                ("ours_p50_ns", "base_p50_ns"), 1.0))]
    out = io.StringIO()
    bs.summarize(str(tmp_path), rows, out)
    lines = out.getvalue().splitlines()
    assert lines[1].startswith("floor rows, met at a median ratio <= 1.05"), lines
    assert lines[1].endswith(": " + label), lines[1]
    cells = lines_of(lines, label).split()
    assert ratio in cells and "<= 1.05x" in lines_of(lines, label)
    assert cells[-1] == mark
    assert lines[-1].startswith("0 of 1" if mark == "MISS" else "1 of 1")


def test_without_floor_rows_the_header_names_none(tmp_path):
    write(tmp_path, "prog", [median_entry("BM_Ours/8", 30.0), median_entry("BM_Base/8", 100.0)])
    out = io.StringIO()
    bs.summarize(str(tmp_path), [bs.Row("r", "prog", r"BM_Ours/8", r"BM_Base/8", "real_time",
                                        1.0)], out)
    assert not any(ln.startswith("floor rows") for ln in out.getvalue().splitlines())


OVER_CASES = [
    # label, ours, baseline, target ns, expected difference, expected spread, expected mark
    ("within what it may add", [850, 880, 900], [230, 240, 235], 700.0, "+645 ns",
     "+620 ns..+665 ns", "ok"),
    ("one round adds too much", [850, 880, 990], [230, 240, 235], 700.0, "+645 ns",
     "+620 ns..+755 ns", "SPREAD"),
    ("the median adds too much", [1850, 1880, 1900], [230, 240, 235], 700.0, "+1.645 us",
     "+1.62 us..+1.665 us", "MISS"),
]


@pytest.mark.parametrize("label,ours,base,target,diff,spread,mark", OVER_CASES,
                         ids=[c[0] for c in OVER_CASES])
def test_over_rows_bound_what_a_path_adds_to_its_primitive(tmp_path, label, ours, base, target,
                                                            diff, spread, mark):
    # Two benchmarks, their rounds paired by repetition index as for a ratio.
    write(tmp_path, "prog",
          [dict(e, encode_ns=v) for e, v in zip(reps("BM_Path", [1.0] * 3), ours)] +
          [dict(e, sign_ns=v) for e, v in zip(reps("BM_Sign", [1.0] * 3), base)])
    row = bs.Row(label, "prog", r"BM_Path", r"BM_Sign", ("encode_ns", "sign_ns"), target,
                 kind="over")
    lines, last = table(tmp_path, [row])
    line = lines[label]
    assert f" {diff} " in line and f" {spread} " in line, line
    assert "<= +700 ns" in line, line
    assert line.split()[-1] == mark
    assert last.startswith("1 of 1" if mark == "ok" else "0 of 1")


CALL_CASES = [
    # label, ours, baseline, the call's time in each round, expected difference, mark
    ("adds less than the call", [494, 480, 500], [452, 450, 470], [420, 440, 430], "+42 ns",
     "ok"),
    ("one round adds more than the call", [494, 480, 990], [452, 450, 470], [420, 440, 430],
     "+42 ns", "SPREAD"),
    ("adds two calls", [1350, 1330, 1400], [452, 450, 470], [420, 440, 430], "+898 ns",
     "MISS"),
]


@pytest.mark.parametrize("label,ours,base,call,diff,mark", CALL_CASES,
                         ids=[c[0] for c in CALL_CASES])
def test_rows_over_a_system_call_are_bounded_by_the_call_and_named_in_the_header(
        tmp_path, label, ours, base, call, diff, mark):
    write(tmp_path, "prog", [
        iteration_entry("BM_Post", 1.0, rep=i, ours_mean_ns=o, base_mean_ns=b, wait_ns=w)
        for i, (o, b, w) in enumerate(zip(ours, base, call))])
    row = bs.Row(label, "prog", r"BM_Post", r"BM_Post", bs.PAIRED, "wait_ns", kind="over")
    out = io.StringIO()
    bs.summarize(str(tmp_path), [row], out)
    lines = out.getvalue().splitlines()
    assert lines[1].startswith("rows over a system call"), lines
    assert lines[1].endswith(": " + label), lines[1]
    line = lines_of(lines, label)
    assert f" {diff} " in line and "<= +wait_ns 430 ns" in line, line
    assert line.split()[-1] == mark
    assert lines[-1].startswith("1 of 1" if mark == "ok" else "0 of 1")


def test_a_row_over_a_system_call_without_the_call_timed_is_a_miss(tmp_path):
    write(tmp_path, "prog", [
        iteration_entry("BM_Post", 1.0, rep=i, ours_mean_ns=400, base_mean_ns=450)
        for i in range(3)])
    row = bs.Row("untimed", "prog", r"BM_Post", r"BM_Post", bs.PAIRED, "wait_ns", kind="over")
    lines, last = table(tmp_path, [row])
    assert "MISS (no wait_ns in BM_Post)" in lines["untimed"], lines["untimed"]
    assert last.startswith("0 of 1")


def test_per_item_rows_show_one_item_of_a_batch(tmp_path):
    # A drain of 64 timed per batch: the absolute row bounds one order, the over row what one
    # order adds to its signature; the spread is per item too.
    write(tmp_path, "prog",
          reps("BM_Drain/64/manual_time", [48000.0, 51200.0, 70400.0]) +
          [dict(e, ours_mean_ns=o, base_mean_ns=b) for e, o, b in
           zip(reps("BM_Pair", [1.0] * 3), [64000.0, 70400.0, 83200.0],
               [16000.0, 16000.0, 19200.0])])
    rows = [
        bs.Row("absolute", "prog", r"BM_Drain/64/manual_time", None, "real_time", 1000.0,
               per=64),
        bs.Row("over", "prog", r"BM_Pair", r"BM_Pair", bs.PAIRED, 1000.0, kind="over", per=64),
    ]
    lines, last = table(tmp_path, rows)
    absolute = lines["absolute"]
    assert " 800 ns " in absolute and " 750 ns..1.1 us " in absolute, absolute
    assert absolute.split()[-1] == "SPREAD"
    over = lines["over"]
    assert " +850 ns " in over and " +750 ns..+1 us " in over, over
    assert over.split()[-1] == "ok"
    assert last.startswith("1 of 2")
