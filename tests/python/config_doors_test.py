"""Hostile configuration files through `run_quoter.py --check-config` and through a start
(`_live.run`), each in its own process: every one is refused with its message and exit code
within a bounded time and memory, and the check and the start say the same words."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECONDS = 60            # a refusal takes well under a second; the bound is for a loaded machine
PEAK_BYTES = 1 << 30    # the interpreter and the module under a sanitizer take ~200 MiB

START = """
import sys, _live
program = {"hooks": {}, "timers": [], "record": b"", "param_bytes": 0, "param_fields": []}
options = {"dry_run": sys.argv[2] == "dry"}
code, _, _ = _live.run(sys.argv[1], options, "doors", {}, program, "",
                       _live.SlowChannel(["BTCUSDT"], 16), False, 0)
sys.exit(code)
"""


def run(args, tmp_path):
    """Exit code, standard error, seconds and peak resident bytes of one process."""
    env = dict(os.environ)
    env.pop("QUOVIX_DOORS_UNSET", None)
    err_path = tmp_path / "stderr.txt"
    began = time.monotonic()
    with open(err_path, "wb") as err:
        child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err, env=env)
    # wait4 rather than Popen.wait: it also gives the child's own peak resident size.
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        took = time.monotonic() - began
        if pid != 0:
            break
        if took > SECONDS:
            child.kill()
            os.wait4(child.pid, 0)
            pytest.fail(f"{args[:3]} did not end within {SECONDS} s")
        time.sleep(0.01)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, err_path.read_text("utf-8", "replace"), took, usage.ru_maxrss * 1024


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def fifo(tmp_path, _name, _text):
    path = tmp_path / "fifo.toml"
    os.mkfifo(path)
    return str(path)


VENUE = '[venues.v]\nkind = "bybit"\n'
INSTRUMENT = ('[[instruments]]\nvenue = "v"\nsymbol = "BTCUSDT"\nbase = "BTC"\nquote = "USDT"\n'
              'tick = "0.1"\nlot = "0.001"\n')
KEYED = VENUE + 'api_key = "${QUOVIX_DOORS_UNSET}"\napi_secret = "${QUOVIX_DOORS_UNSET}"\n'
# (name, how the file is made, its text, the message, the exit code of the check and of the
# start, whether both run as a dry run)
CASES = [
    ("deep dotted key", write, "[sim]\n" + "a." * 199_999 + "a = 1\n",
     "line 2: a key has more than 64 dotted parts", 3, True),
    ("deep key under [strategy]", write, "[strategy]\n" + "a." * 199_999 + "a = 1\n",
     "line 2: a key has more than 64 dotted parts", 3, True),
    ("header of many parts", write, "[sim." + "a." * 199_999 + "a]\n",
     "line 1: a key has more than 64 dotted parts", 3, True),
    ("/dev/zero", None, None, "cannot read config file '/dev/zero': not a regular file", 3, True),
    ("FIFO", fifo, None, "cannot read config file '{path}': not a regular file", 3, True),
    ("oversized file", write, ("# " + "x" * 77 + "\n") * 70_000,
     "cannot read config file '{path}': larger than 4194304 bytes (4 MiB)", 3, True),
    ("NUL in a key", write, '[engine]\n"bo\\u0000gus" = 1\n',
     "unknown key 'engine.bo\\x00gus' (see docs/reference/configuration.md) (line 2:17)", 3,
     True),
    ("unset variable", write, VENUE + 'ws_url = "wss://${QUOVIX_DOORS_UNSET}/ws"\n',
     "venues.v.ws_url: environment variable QUOVIX_DOORS_UNSET is not set", 2, True),
    ("unterminated reference", write, VENUE + 'ws_url = "wss://${QV_HOST"\n',
     "venues.v.ws_url: unterminated ${ in 'wss://${QV_HOST'", 2, True),
    ("unset variable in a secret", write, KEYED,
     "venue 'v' needs API keys: environment variable QUOVIX_DOORS_UNSET is not set "
     "(venues.v.api_key). Export it, or run with --dry-run for public market data only.", 2,
     False),
    ("risk value not a number", write, VENUE + INSTRUMENT + '[risk]\nmax_order_qty = "lots"\n',
     "risk.max_order_qty: 'lots' is not a valid decimal", 3, True),
]


@pytest.mark.parametrize("name, make, text, message, code, dry", CASES,
                         ids=[c[0] for c in CASES])
def test_a_hostile_file_is_refused_by_the_check_and_the_start(tmp_path, name, make, text,
                                                               message, code, dry):
    path = "/dev/zero" if make is None else make(tmp_path, "hostile.toml", text)
    message = message.replace("{path}", path)
    quoter = str(ROOT / "examples/sim_quoter/run_quoter.py")
    check = [sys.executable, quoter, "--config", path, "--check-config"]
    for args, prefix in ((check + (["--dry-run"] if dry else []), "run_quoter.py"),
                         ([sys.executable, "-c", START, path, "dry" if dry else "keyed"],
                          "quovix")):
        got, err, took, peak = run(args, tmp_path)
        # The refusal is the program's own line; a start's log lines (a dry run's INFO) come
        # from the logger's thread, before or after it.
        said = next((line for line in err.splitlines() if line.startswith(prefix + ": ")), "")
        assert (got, f"{prefix}: {message}") == (code, said), err
        assert took < SECONDS and peak < PEAK_BYTES, (took, peak)
