"""The main job's road as the tests drive it: scripts/run.sh with the test build's programs,
and the checks every road ends with, read from its output and its files."""

import datetime
import os
import re
import signal
import sqlite3
import subprocess
import time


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


def wait_for(what, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.1)
    return False


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def quoter_env():
    env = dict(os.environ)
    env["QUOVIX_SIM_API_KEY"] = "lab-uid"
    env["QUOVIX_SIM_API_SECRET"] = "lab-hidden"
    env["PYTHONPATH"] = os.environ["QUOVIX_RUN_MODULE_DIR"]
    if os.environ.get("QUOVIX_RUN_PY_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["QUOVIX_RUN_PY_PRELOAD"]
    return env


def quoter_command(config, symbols, *extra):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return ["/usr/bin/python3", os.path.join(root, "examples/sim_quoter/run_quoter.py"),
            "--config", str(config), "--hooks", os.environ["QUOVIX_RUN_HOOKS"],
            "--symbols", symbols, *extra]


class FakeProcess:
    """A loopback exchange program (its main prints "rest <url>" and "ws <url>"); commands
    and faults go to its standard input, each answered by a line "ok <command> ..."."""

    def __init__(self, tmp_path, cmd):
        self.out = tmp_path / "fake.out"
        self.err = tmp_path / "fake.err"
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=open(self.out, "w"),
                                     stderr=open(self.err, "w"), text=True)
        self.rest = self.ws = None

        def urls():
            text = read(self.out)
            r = re.search(r"^rest (\S+)$", text, re.M)
            w = re.search(r"^ws (\S+)$", text, re.M)
            if r and w:
                self.rest, self.ws = r.group(1), w.group(1)
            return self.rest is not None or self.proc.poll() is not None
        assert wait_for(urls, 20) and self.rest, read(self.out) + read(self.err)

    def command(self, word):
        before = read(self.out).count(f"ok {word} ")
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        assert wait_for(lambda: read(self.out).count(f"ok {word} ") > before, 10), read(self.out)

    def answer(self, word, pattern):
        """The command's first answer line matching pattern, as a match."""
        before = len(re.findall(pattern, read(self.out), re.M))
        self.command(word)
        found = re.findall(pattern, read(self.out), re.M)
        assert len(found) > before, read(self.out)
        return found[-1]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class QuoterRun:
    """The example quoter's session in a process of its own, its output in tmp_path/<tag>.out
    and .err and its log in log_path."""

    def __init__(self, tmp_path, config, log_path, symbols, *extra, env=None, tag="session"):
        self.tmp = tmp_path
        self.tag = tag
        self.log_path = log_path
        self.out = open(tmp_path / f"{tag}.out", "w")
        self.err = open(tmp_path / f"{tag}.err", "w")
        self.proc = subprocess.Popen(quoter_command(config, symbols, *extra),
                                     env=env if env is not None else quoter_env(),
                                     stdout=self.out, stderr=self.err)

    def log(self):
        return read(self.log_path)

    def text(self):
        return (self.log() + read(self.tmp / f"{self.tag}.out") +
                read(self.tmp / f"{self.tag}.err"))

    def stop(self):
        """SIGINT unless it has ended; its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.out.close()
        self.err.close()
        return code
