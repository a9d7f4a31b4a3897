"""The _live module as the Python host sees it: its surface, build information, CA
fallback, configuration loading and the SlowChannel class."""

import importlib
import os
import ssl
import subprocess
import sys
import textwrap

import pytest

import _live

MODULE_ATTRIBUTES = [
    "__doc__", "__version__", "build_info", "set_ca_fallback_file", "ca_fallback_file",
    "ca_locations", "self_test", "SlowChannel", "slow_fills_capacity", "_check_can_run",
    "load_config", "check_config", "run", "_after_fork_in_child", "EXIT_SLOW_TIER",
]

SLOW_CHANNEL_MEMBERS = [
    "instruments", "symbols", "fills_capacity", "recent_rows", "snapshot", "recent",
    "drain_fills", "publish", "close", "closed", "published", "refused", "heartbeat",
    "begin_call", "end_call", "fail", "failure", "check", "last_heartbeat",
]


# ---- Surface

def test_attributes_are_defined_in_order_and_nothing_else():
    names = [k for k in vars(_live)
             if not (k.startswith("__") and k not in ("__doc__", "__version__"))]
    assert names == MODULE_ATTRIBUTES
    members = [k for k in vars(_live.SlowChannel) if not k.startswith("_")]
    assert members == SLOW_CHANNEL_MEMBERS


def test_constants():
    assert _live.__doc__ == "Quovix live runtime: network stack, venue connectors and OpenSSL"
    assert _live.__version__ == "0.6.0"
    assert _live.EXIT_SLOW_TIER == 7 and type(_live.EXIT_SLOW_TIER) is int


@pytest.mark.parametrize("function, signature, doc", [
    (_live.build_info, "build_info() -> dict",
     "Version, compiler and flags, the OpenSSL linked in, and the pybind11 and CPython ABI it "
     "was built for."),
    (_live.set_ca_fallback_file, "set_ca_fallback_file(path: str) -> None",
     "CA bundle used when SSL_CERT_FILE, SSL_CERT_DIR and the system bundles are absent."),
    (_live.ca_fallback_file, "ca_fallback_file() -> str", None),
    (_live.ca_locations, "ca_locations() -> dict",
     "Where TLS clients load CA certificates from: {'source', 'file', 'dir'}."),
    (_live.self_test, "self_test() -> dict",
     "Loads the CA certificates a live session would use, runs a TLS handshake and a round "
     "trip in memory, and checks that an untrusted certificate is rejected. Raises "
     "RuntimeError on failure."),
    (_live.slow_fills_capacity,
     "slow_fills_capacity(orders_per_sec: int, longest_gap_ns: int) -> int",
     "Internal: the fills ring capacity of a session (strategies/slow_channel)."),
    (_live.load_config, "load_config(path: str, allow_inline_secrets: bool = False) -> dict",
     "Internal: {'strategy', 'params', 'instruments', 'warnings', 'orders_per_sec', "
     "'max_param_age_ms', 'reserved_cpus'} of a live configuration. Raises ValueError when it "
     "does not load."),
    (_live.check_config,
     "check_config(path: str, dry_run: bool = False, allow_inline_secrets: bool = False) -> dict",
     "{'exit_code', 'errors', 'warnings', 'notes', 'venues'}: every check a session's start "
     "(a dry run's with dry_run) runs on the configuration, without a session or the network: "
     "exit_code 0 when a start would pass its settings, else the start's (2 a reference it "
     "cannot resolve, 4 a key a venue cannot read, 3 any other refusal), errors as the start prints them, warnings as it logs them (a setting it moves into range), "
     "venues each passing table's network and the hosts its URLs reach."),
    (_live.run,
     "run(path: str, options: dict, name: str, params: dict, program: dict, meta: str, "
     "channel: _live.SlowChannel, slow: bool, slow_tid: int) -> tuple",
     "Runs a live session of a compiled hot strategy with the GIL released "
     "(examples/sim_quoter/run_quoter.py is a host that calls it). With `slow` the engine "
     "feeds `channel` and the watchdog watches it and the thread `slow_tid` (0: none). "
     "Returns (exit code, hot hook error or None, hook calls)."),
    (_live.SlowChannel.__init__,
     "__init__(self: _live.SlowChannel, symbols: Iterable[str], fills_capacity: int, "
     "recent_rows: int = 4096, snapshot_interval_ns: int = 10000000) -> None", None),
    (_live.SlowChannel.publish,
     "publish(self: _live.SlowChannel, inst: int, fields: Iterable[int], values: Iterable[int])"
     " -> bool",
     "Send a validated update (inst -1: every instrument). False when refused or closed."),
    (_live.SlowChannel.recent, "recent(self: _live.SlowChannel, inst: int) -> tuple",
     "(bytes of SlowRecentRow oldest first, rows dropped since the previous call)."),
    (_live.SlowChannel.fail, "fail(self: _live.SlowChannel, code: int) -> bool",
     "Record a failure unless one is recorded; True when this one is kept."),
    (_live.SlowChannel.begin_call,
     "begin_call(self: _live.SlowChannel, steady_ns: int, timeout_ns: int) -> None", None),
])
def test_signatures_and_docstrings(function, signature, doc):
    lines = function.__doc__.split("\n")
    assert lines[0] == signature
    text = "\n".join(lines[1:]).strip()
    assert text == (doc or "")


def test_class_and_property_docstrings():
    assert _live.SlowChannel.__doc__ == (
        "Internal: the channel between a live session's engine and the strategy's slow methods "
        "and publishers. publish() pushes a validated update onto the parameter ring the engine "
        "polls; it returns False once the session has ended.")
    docs = {"instruments": "Instruments.", "symbols": "Instrument symbols by id.",
            "fills_capacity": "Fills the ring holds.",
            "recent_rows": "Rows per instrument in the recent window."}
    for name, doc in docs.items():
        assert getattr(_live.SlowChannel, name).__doc__ == doc, name


def test_reimport_reuses_the_finished_module():
    channel_type = _live.SlowChannel
    del sys.modules["_live"]
    again = importlib.import_module("_live")
    assert again.SlowChannel is channel_type
    assert [k for k in vars(again) if k in MODULE_ATTRIBUTES] == MODULE_ATTRIBUTES


def test_an_interpreter_of_another_series_is_refused():
    series = os.environ["QUOVIX_WRONG_SERIES"]
    env = dict(os.environ, PYTHONPATH=os.environ["QUOVIX_WRONG_SERIES_DIR"])
    code = textwrap.dedent("""
        import sys
        try:
            import _live_wrong_series
        except ImportError as e:
            print(e)
            sys.exit(3)
        """)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 3, r.stderr
    assert r.stdout.strip() == (
        f"Python version mismatch: module was compiled for Python {series}, but the "
        f"interpreter version is incompatible: {sys.version}.")


@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="isolated sub-interpreters and the slot that refuses them come "
                           "with Python 3.12")
def test_a_sub_interpreter_cannot_import_it():
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    interp = interpreters.create()
    try:
        with pytest.raises(Exception, match="subinterpreter|sub-interpreter"):
            interpreters.run_string(interp, "import _live")
    finally:
        interpreters.destroy(interp)


# ---- Build information

def test_build_info_tells_this_build():
    info = _live.build_info()
    assert list(info) == ["version", "build", "openssl", "openssl_static", "pybind11",
                          "pybind11_internals", "python"]
    assert info["version"] == _live.__version__ == "0.6.0"
    lto = " | LTO" if os.environ["QUOVIX_EXPECT_LTO"] == "1" else ""
    assert info["build"] == (f"quovix 0.6.0 | {os.environ['QUOVIX_EXPECT_COMPILER']} | "
                             f"{os.environ['QUOVIX_EXPECT_BUILD_TYPE'] or 'none'}{lto}")
    assert info["openssl"].startswith("OpenSSL ")
    assert info["openssl_static"] is (os.environ["QUOVIX_EXPECT_OPENSSL_STATIC"] == "1")
    if not info["openssl_static"]:
        # The same shared library as the interpreter's ssl module.
        assert info["openssl"] == ssl.OPENSSL_VERSION
    assert info["pybind11"] == os.environ["QUOVIX_EXPECT_PYBIND11"]
    assert info["pybind11"].count(".") == 2
    assert info["pybind11_internals"].startswith("__pybind11_internals_v")
    assert info["pybind11_internals"].endswith("__")
    major, minor = sys.version_info[:2]
    assert info["python"].startswith(f"{major}.{minor}.")


def test_build_info_returns_a_new_dict_each_call():
    first = _live.build_info()
    first["version"] = "changed"
    del first["python"]
    second = _live.build_info()
    assert second["version"] == "0.6.0" and "python" in second
    assert second is not first


# ---- CA fallback and TLS

def test_ca_fallback_file():
    # First in the process: nothing set yet.
    assert _live.ca_fallback_file() == ""
    _live.set_ca_fallback_file("/etc/quovix/ca.pem")
    assert _live.ca_fallback_file() == "/etc/quovix/ca.pem"
    _live.set_ca_fallback_file(b"/opt/b\xc3\xa9/ca.pem")
    assert _live.ca_fallback_file() == "/opt/b\u00e9/ca.pem"
    _live.set_ca_fallback_file("/opt/b\u00e9/ca.pem")
    assert _live.ca_fallback_file() == "/opt/b\u00e9/ca.pem"
    _live.set_ca_fallback_file(bytearray(b"relative/ca.pem"))
    assert _live.ca_fallback_file() == "relative/ca.pem"
    for bad in (None, 5, 1.5, ["x"]):
        with pytest.raises(TypeError):
            _live.set_ca_fallback_file(bad)
        assert _live.ca_fallback_file() == "relative/ca.pem"
    _live.set_ca_fallback_file(path=b"/bad/\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        _live.ca_fallback_file()
    _live.set_ca_fallback_file("")
    assert _live.ca_fallback_file() == ""
    assert _live.ca_locations()["source"] != "fallback"


def test_ca_locations_follow_the_environment(monkeypatch, tmp_path):
    bundle = tmp_path / "bundle.pem"
    bundle.write_text("")
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    loc = _live.ca_locations()
    assert list(loc) == ["source", "file", "dir"]
    assert loc == {"source": "environment", "file": str(bundle), "dir": ""}
    assert _live.ca_locations() is not loc


def test_self_test_reports_a_handshake():
    r = _live.self_test()
    assert list(r) == ["protocol", "cipher", "openssl", "ca"]
    assert r["protocol"].startswith("TLSv1.")
    assert r["cipher"]
    assert r["openssl"] == _live.build_info()["openssl"]
    assert list(r["ca"]) == ["source", "file", "dir"]
    assert r["ca"]["source"] in ("environment", "system", "fallback", "openssl-default")


# ---- slow_fills_capacity

@pytest.mark.parametrize("rate, gap, want", [
    (25, 2_500_000_000, 4096),
    (1000, 10_000_000_000, 65536),
    (1000, 1, 8192),
    (1024, 1_000_000_000, 8192),
    (0, 0, 4096),
    (50000, 60_000_000_000, 16777216),
    (1000, -5, 4096),
    (2**32 - 1, 2**63 - 1, 16777216),  # saturates instead of wrapping
    (1, 2**63 - 1, 16777216),
])
def test_slow_fills_capacity(rate, gap, want):
    assert _live.slow_fills_capacity(rate, gap) == want
    assert _live.slow_fills_capacity(orders_per_sec=rate, longest_gap_ns=gap) == want


@pytest.mark.parametrize("args", [(1.0, 0), (10, 1.5), (-1, 0), (2**32, 0), (0, 2**63), ("1", 0),
                                  (10,)])
def test_slow_fills_capacity_refuses_what_does_not_convert(args):
    with pytest.raises(TypeError):
        _live.slow_fills_capacity(*args)


def test_ints_convert_through_index():
    class Count:
        def __index__(self):
            return 1024

    assert _live.slow_fills_capacity(Count(), 1_000_000_000) == 8192


# ---- load_config

VENUE = """
[venues.bin]
kind = "binance_spot"
api_key = "{key}"
api_secret = "{secret}"
"""

INSTRUMENTS = """
[[instruments]]
venue = "bin"
symbol = "ETHUSDT"
base = "ETH"
quote = "USDT"
tick = "0.01"
lot = "0.0001"

[[instruments]]
venue = "bin"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
tick = "0.01"
lot = "0.00001"
"""


def write(tmp_path, text, name="live.toml"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


def test_load_config_of_an_empty_file_gives_the_defaults(tmp_path):
    assert _live.load_config(write(tmp_path, "")) == {
        "strategy": "", "params": {}, "instruments": [], "warnings": [], "orders_per_sec": 0,
        "max_param_age_ms": 0, "reserved_cpus": []}


def test_load_config_reads_what_the_host_needs(tmp_path):
    text = """
        [engine]
        cpu = -1
        net_cpus = [3, -1, 3]

        [strategy]
        name = "mm\u00e9"
        max_param_age_ms = 250

        [strategy.params]
        zeta = 1
        alpha = 2.5
        Mid = true
        beta = "x"

        [risk]
        orders_per_sec = 50
        """ + VENUE.format(key="${QUOVIX_TEST_UNSET_KEY}", secret="${QUOVIX_TEST_UNSET_SECRET}") \
        + INSTRUMENTS
    os.environ.pop("QUOVIX_TEST_UNSET_KEY", None)
    got = _live.load_config(write(tmp_path, text))
    assert list(got) == ["strategy", "params", "instruments", "warnings", "orders_per_sec",
                         "max_param_age_ms", "reserved_cpus"]
    assert got["strategy"] == "mm\u00e9"
    assert list(got["params"].items()) == [("Mid", "true"), ("alpha", "2.5"), ("beta", "x"),
                                           ("zeta", "1")]
    assert got["instruments"] == ["ETHUSDT", "BTCUSDT"]
    assert got["warnings"] == []
    assert got["orders_per_sec"] == 50
    assert got["max_param_age_ms"] == 250
    assert got["reserved_cpus"] == [3, 3]


@pytest.mark.parametrize("engine, want", [
    ("cpu = 2\nnet_cpus = [4, 5]", [2, 4, 5]),
    ("cpu = 0", [0]),
    ("cpu = -1\nnet_cpus = [-1]", []),
    ("net_cpus = [7, 7]", [7, 7]),
])
def test_load_config_reserved_cpus(tmp_path, engine, want):
    assert _live.load_config(write(tmp_path, "[engine]\n" + engine + "\n"))["reserved_cpus"] == want


def test_load_config_inline_secret_needs_the_flag(tmp_path):
    path = write(tmp_path, VENUE.format(key="plainkey", secret="plainsecret"))
    with pytest.raises(ValueError) as e:
        _live.load_config(path)
    assert "venues.bin.api_key looks like an inline secret; use ${ENV_VAR} or " \
           "--allow-inline-secrets" in str(e.value)
    for flag in (True, 1, "yes", [0]):
        assert _live.load_config(path, flag)["instruments"] == []
    for flag in (False, None, 0, ""):
        with pytest.raises(ValueError):
            _live.load_config(path, allow_inline_secrets=flag)


def test_load_config_failures(tmp_path):
    missing = str(tmp_path / "missing.toml")
    with pytest.raises(ValueError) as e:
        _live.load_config(missing)
    assert str(e.value) == f"cannot open config file '{missing}': No such file or directory"

    with pytest.raises(ValueError) as e:
        _live.load_config(write(tmp_path, "[engine]\ncpu = \n", "syntax.toml"))
    assert "line 2" in str(e.value)

    with pytest.raises(ValueError) as e:
        _live.load_config(write(tmp_path, "[engine]\nno_such_key = 1\n", "unknown.toml"))
    assert "no_such_key" in str(e.value)

    duplicate = VENUE.format(key="${K}", secret="${S}") + INSTRUMENTS + INSTRUMENTS
    with pytest.raises(ValueError) as e:
        _live.load_config(write(tmp_path, duplicate, "duplicate.toml"))
    assert "ETHUSDT" in str(e.value)

    with pytest.raises(RuntimeError) as e:
        _live.load_config(write(tmp_path, '[risk]\nmax_loss = "abc"\n', "risk.toml"))
    assert type(e.value) is RuntimeError
    assert str(e.value) == "risk.max_loss: 'abc' is not a valid decimal"

    for bad in (None, 3, ["x"]):
        with pytest.raises(TypeError):
            _live.load_config(bad)


@pytest.mark.parametrize("table, error", [
    ('kind = "bybitt"', "venue 'bin': unsupported kind 'bybitt' (registered: binance_spot, "),
    ('kind = "bybit"\nbogus_key = 1',
     "unknown key 'venues.bin.bogus_key' (the bybit connector does not have it) (line 4"),
])
def test_load_config_refuses_unknown_kinds_and_keys(tmp_path, table, error):
    path = write(tmp_path, "\n[venues.bin]\n" + table + "\n")
    with pytest.raises(ValueError) as e:
        _live.load_config(path)
    assert str(e.value).startswith(error)


# ---- check_config

def test_check_config_passes_a_table_a_start_would_start(tmp_path, monkeypatch):
    monkeypatch.delenv("QUOVIX_TEST_UNSET_KEY", raising=False)
    monkeypatch.delenv("QUOVIX_TEST_UNSET_SECRET", raising=False)
    path = write(tmp_path, VENUE.format(key="${QUOVIX_TEST_UNSET_KEY}",
                                        secret="${QUOVIX_TEST_UNSET_SECRET}") + INSTRUMENTS)
    passed = {"exit_code": 0, "errors": [], "warnings": [], "notes": [], "venues": [
        "venues.bin (binance_spot): test network — testnet.binance.vision, "
        "stream.testnet.binance.vision, ws-api.testnet.binance.vision"]}
    assert _live.check_config(path, True) == passed
    # A keyed start refuses a key it cannot read, and so does the check, in its words.
    assert _live.check_config(path) == {"exit_code": 2, "warnings": [], "notes": [], "venues": [],
                                        "errors": [
        "venue 'bin' needs API keys: environment variable QUOVIX_TEST_UNSET_KEY is not set "
        "(venues.bin.api_key). Export it, or run with --dry-run for public market data only."]}
    monkeypatch.setenv("QUOVIX_TEST_UNSET_KEY", "placeholder-key")
    monkeypatch.setenv("QUOVIX_TEST_UNSET_SECRET", "placeholder-secret")
    assert _live.check_config(path) == passed


@pytest.mark.parametrize("table, error", [
    ('kind = "bybit"\ndepth = 25', "venue 'bin': depth 25 is no order book depth of the venue (1, 50, 200, "
     "1000): use 50, 200 or 1000"),
    ('kind = "bybit"\ncategory = "inverse"',
     '[venues.bin] category = "inverse": expected "spot" or "linear"'),
    ('kind = "gate_usdt"\nws_url = "wss://fx-ws.gateio.ws/v4/ws/usdt"',
     "venues.bin.testnet: true (the default) with the production host fx-ws.gateio.ws (ws_url): "
     "set testnet = false for production, or use wss://ws-testnet.gate.com/v4/ws/futures/usdt "
     "for the test network"),
])
def test_check_config_refuses_what_a_start_refuses(tmp_path, table, error):
    path = write(tmp_path, "\n[venues.bin]\n" + table + "\n")
    assert _live.check_config(path, True) == {"exit_code": 3, "errors": [error], "warnings": [],
                                              "notes": [], "venues": []}


BYBIT_TESTNET = "venues.bin (bybit): test network — api-testnet.bybit.com, stream-testnet.bybit.com"


@pytest.mark.parametrize("table, line", [
    ('kind = "bybit"', BYBIT_TESTNET),
    ('kind = "sim"\nws_url = "ws://127.0.0.1:9443/ws"\nws_api_url = "ws://127.0.0.1:9443/ws-api/v3"\n'
     'rest_url = "http://127.0.0.1:9443"', "venues.bin (binance_spot): local — 127.0.0.1"),
    ('kind = "bybit"\ntestnet = false',
     "venues.bin (bybit): PRODUCTION (stream.bybit.com) — api.bybit.com, stream.bybit.com"),
])
def test_check_config_names_each_tables_network_and_hosts(tmp_path, table, line):
    path = write(tmp_path, "\n[venues.bin]\n" + table + "\n")
    assert _live.check_config(path, True) == {"exit_code": 0, "errors": [], "warnings": [],
                                              "notes": [], "venues": [line]}


@pytest.mark.parametrize("table, warnings, error", [
    ('orders_per_second = -1', ["venue 'bin': orders_per_second -1 -> 0"], None),
    ('ping_interval_ms = 10', ["venue 'bin': ping_interval_ms 10 -> 1000"], None),
    ('recv_window_ms = 0', ["venue 'bin': recv_window_ms 0 -> 5000"], None),
    # The clamp says why the refusal names a value the file does not hold.
    ('dead_ms = "-5"', ["venue 'bin': dead_ms -5 -> 0"],
     "venue 'bin': require 0 < stale_ms <= dead_ms (stale_ms = 2000, dead_ms = 0)"),
])
def test_check_config_says_what_a_start_would_move_as_it_logs_it(tmp_path, table, warnings,
                                                                  error):
    path = write(tmp_path, '\n[venues.bin]\nkind = "bybit"\n' + table + "\n")
    assert _live.check_config(path, True) == {
        "exit_code": 3 if error else 0, "errors": [error] if error else [], "warnings": warnings,
        "notes": [], "venues": [] if error else [BYBIT_TESTNET]}


def test_check_config_of_a_file_that_does_not_load(tmp_path):
    missing = str(tmp_path / "missing.toml")
    assert _live.check_config(missing) == {
        "exit_code": 3, "errors": [f"cannot open config file '{missing}': No such file or directory"],
        "warnings": [], "notes": [], "venues": []}


def test_load_config_takes_a_bytes_path(tmp_path):
    path = write(tmp_path, "[strategy]\nname = \"b\"\n")
    assert _live.load_config(path.encode())["strategy"] == "b"


# ---- SlowChannel

def test_channel_sizes():
    c = _live.SlowChannel(["BTCUSDT", "ETHUSDT"], 1000)
    assert (c.instruments, c.fills_capacity, c.recent_rows) == (2, 1024, 4096)
    assert c.symbols == ["BTCUSDT", "ETHUSDT"]
    assert c.symbols is not c.symbols
    for asked, got in ((0, 2), (1, 2), (2, 2), (3, 4), (1024, 1024)):
        ch = _live.SlowChannel(["A"], asked, recent_rows=asked, snapshot_interval_ns=-1)
        assert (ch.fills_capacity, ch.recent_rows) == (got, got)


@pytest.mark.parametrize("symbols", [
    ("A", "B"),
    (s for s in ["A", "B"]),
    map(str.upper, ["a", "b"]),
    {"A": 1, "B": 2}.keys(),
    {1: "A", 2: "B"}.values(),
    [b"A", bytearray(b"B")],
    filter(None, ["A", "", "B"]),
])
def test_channel_takes_any_iterable_of_symbols(symbols):
    assert _live.SlowChannel(symbols, 8).symbols == ["A", "B"]


def test_channel_takes_a_set():
    assert sorted(_live.SlowChannel({"A", "B"}, 8).symbols) == ["A", "B"]
    assert _live.SlowChannel(frozenset({"A"}), 8).symbols == ["A"]


@pytest.mark.parametrize("args", [
    ("BTCUSDT", 8), (b"BTCUSDT", 8), (bytearray(b"AB"), 8), (None, 8), ([1, 2], 8),
    (zip(["A"]), 8), (["A"], 8.0), (["A"], -1), (["A"], 2**64), (["A"], 8, 1.5),
    (["A"], 8, 4, 2**63), (["A"],),
])
def test_channel_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError):
        _live.SlowChannel(*args)


def test_channel_errors_of_its_own():
    with pytest.raises(ValueError) as e:
        _live.SlowChannel([], 8)
    assert str(e.value) == "quovix: a slow channel needs at least one instrument"
    with pytest.raises(MemoryError):
        _live.SlowChannel(["A"], 2**63 + 1)


def test_generator_errors_propagate():
    def broken():
        yield "A"
        raise KeyError("from the generator")

    with pytest.raises(KeyError):
        _live.SlowChannel(broken(), 8)


def test_publish_counts_and_refusals():
    c = _live.SlowChannel(["A", "B"], 8)
    assert c.publish(-1, [1, 2], [10, -20])
    assert c.publish(-7, (), ())
    assert c.publish(1, (f for f in [65535]), map(int, ["-9223372036854775808"]))
    assert c.publish(0, {3: 0}.keys(), {3: 9}.values())
    assert (c.published, c.refused, c.closed) == (4, 0, False)

    value_errors = [
        ((2, [], []), "instrument 2 is not in the instrument table"),
        ((2**62, [1], [1]), f"instrument {2**62} is not in the instrument table"),
        ((0, range(33), range(33)),
         "slow channel: at most 32 (field, value) pairs of equal count per update"),
        ((0, [1, 2], [1]),
         "slow channel: at most 32 (field, value) pairs of equal count per update"),
    ]
    for args, text in value_errors:
        with pytest.raises(ValueError) as e:
            c.publish(*args)
        assert str(e.value) == text
    type_errors = [
        (0, [65536], [1]), (0, [-1], [1]), (0, [1.0], [1]), (0, [1], [1.5]), (0, [1], [2**63]),
        (0.0, [], []), (2**63, [], []), (0, "ab", [1, 2]), (0, [1], b"\x01"), (0, 5, [1]),
        (0, [1]),
    ]
    for args in type_errors:
        with pytest.raises(TypeError):
            c.publish(*args)
    assert (c.published, c.refused) == (4, 0)


def test_publish_on_a_full_ring_is_refused_and_counted():
    c = _live.SlowChannel(["A"], 8)
    accepted = 0
    while c.publish(0, range(32), range(32)):
        accepted += 1
    assert accepted == 65536 // 448
    assert not c.publish(0, [], [])
    assert (c.published, c.refused) == (accepted, 2)


def test_close_ends_publishing():
    c = _live.SlowChannel(["A"], 8)
    assert c.publish(0, [1], [1])
    assert c.close() is None
    assert c.closed
    assert not c.publish(0, [1], [1])
    assert not c.publish(-1, [], [])
    assert (c.published, c.refused) == (1, 0)
    # Reads and the watchdog keep working on a closed channel.
    assert c.recent(0) == (b"", 0)
    assert c.drain_fills() == b""
    assert c.fail(1) and c.failure() == 1


def test_reads_of_a_fresh_channel():
    c = _live.SlowChannel(["A", "B", "C"], 8)
    assert c.snapshot() == (0, 0, False, False, bytes(3 * 128))
    for inst in range(3):
        assert c.recent(inst) == (b"", 0)
    for inst, text in ((-1, "instrument -1 is not in the instrument table"),
                       (3, "instrument 3 is not in the instrument table")):
        with pytest.raises(ValueError) as e:
            c.recent(inst)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        c.recent(1.0)
    assert c.drain_fills() == b""
    assert c.drain_fills() == b""


def test_watchdog_methods():
    c = _live.SlowChannel(["A"], 8)
    assert c.check(2**63 - 1) == 0
    c.heartbeat(42)
    assert c.last_heartbeat == 42
    c.begin_call(-5, 5)  # the deadline sums to 0: no call running
    assert c.check(2**63 - 1) == 0
    c.begin_call(100, 50)
    assert c.last_heartbeat == 100
    assert c.check(150) == 0
    assert c.check(151) == 2
    assert c.fail(1) is False
    assert c.failure() == 2
    c.end_call(300)
    assert c.last_heartbeat == 300
    assert c.failure() == 2


def test_fail_codes():
    for code in (1, 2, 3, 4):
        c = _live.SlowChannel(["A"], 8)
        assert c.fail(code) is True
        assert c.fail(1 + code % 4) is False
        assert c.failure() == code
    c = _live.SlowChannel(["A"], 8)
    for code in (0, 5, -1):
        with pytest.raises(ValueError) as e:
            c.fail(code)
        assert str(e.value) == f"bad slow failure code {code}"
    for code in (2**31, 1.0, "1"):
        with pytest.raises(TypeError):
            c.fail(code)
    assert c.failure() == 0
