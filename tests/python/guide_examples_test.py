"""Every example [venues.<name>] table of the venue guides and the README, run through the
configuration check a start runs (`_live.check_config`), and `run_quoter.py --check-config`
on one of them: a guide whose example does not load fails here."""

import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

import _live

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = sorted((ROOT / "docs" / "venues").glob("*.md")) + [ROOT / "README.md"]
BLOCK = re.compile(r"^```toml\n(.*?)^```", re.S | re.M)
REFERENCE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


def p256_pem():
    done = subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"],
                          capture_output=True, text=True, check=True)
    return done.stdout


# Stand-ins of the shape each kind's readers check a key for; any other key takes text.
PLACEHOLDERS = {
    ("coinbase_advanced", "api_key"): lambda: "organizations/placeholder-org/apiKeys/placeholder-id",
    ("coinbase_advanced", "api_secret"): p256_pem,
    ("coinbase_exchange", "api_secret"): lambda: "cGxhY2Vob2xkZXItc2VjcmV0LWJ5dGVz",
    ("hyperliquid", "api_key"): lambda: "0x" + "11" * 20,
    ("hyperliquid", "api_secret"): lambda: "0x" + "22" * 32,
    ("lighter", "api_key"): lambda: "7",
    ("lighter", "api_secret"): lambda: "33" * 40,
}


def export_placeholders(text, monkeypatch):
    """Every ${NAME} of the example's venue tables set to a placeholder of its key's shape."""
    for table in tomllib.loads(text).get("venues", {}).values():
        for key, value in table.items():
            for name in REFERENCE.findall(value) if isinstance(value, str) else []:
                make = PLACEHOLDERS.get((table.get("kind"), key), lambda: f"placeholder-{key}")
                monkeypatch.setenv(name, make())


def examples(path):
    return [b for b in BLOCK.findall(path.read_text(encoding="utf-8")) if "[venues." in b]


CASES = [pytest.param(path, i, text, id=f"{path.name}#{i}")
         for path in GUIDES for i, text in enumerate(examples(path))]


def test_every_guide_and_the_readme_have_an_example():
    assert len(GUIDES) == 13
    for path in GUIDES:
        assert examples(path), f"{path.relative_to(ROOT)} has no ```toml [venues.<name>] example"


@pytest.mark.parametrize("path, index, text", CASES)
def test_an_example_table_passes_the_start_checks(tmp_path, monkeypatch, path, index, text):
    # Placeholder keys exported, so that the rules a keyed start holds its keys to run too.
    export_placeholders(text, monkeypatch)
    config = tmp_path / "example.toml"
    config.write_text(text, encoding="utf-8")
    got = _live.check_config(str(config), True)
    assert got["errors"] == [] and got["exit_code"] == 0, (path.name, index, got)
    # A venue without a test network is shown at testnet's default, which trades nothing: a
    # keyed start refuses it until the user writes testnet = false, as its guide says.
    got = _live.check_config(str(config))
    left = [e for e in got["errors"]
            if "has no test network: set testnet = false to trade the real account" not in e]
    assert left == [] and got["exit_code"] == (3 if got["errors"] else 0), (path.name, index, got)


@pytest.mark.parametrize("path, index, text", [c for c in CASES if "api_key" in c.values[2]])
def test_an_example_without_its_keys_is_refused_naming_the_variable(tmp_path, monkeypatch, path,
                                                                      index, text):
    names = REFERENCE.findall(text)
    for name in names:
        monkeypatch.delenv(name, raising=False)
    config = tmp_path / "example.toml"
    config.write_text(text, encoding="utf-8")
    assert _live.check_config(str(config), True)["exit_code"] == 0
    got = _live.check_config(str(config))
    assert got["exit_code"] == 2  # the start's code for a variable it cannot read
    assert any(f"environment variable {n} is not set" in e for e in got["errors"] for n in names), got


def run_quoter(*args):
    env = dict(os.environ)
    return subprocess.run([sys.executable, str(ROOT / "examples/sim_quoter/run_quoter.py"),
                           *args], capture_output=True, text=True, env=env, timeout=60)


def test_run_quoter_check_config_exits_as_the_check_says(tmp_path):
    good = tmp_path / "good.toml"
    good.write_text('[venues.gate]\nkind = "gate_usdt"\n', encoding="utf-8")
    done = run_quoter("--config", str(good), "--check-config", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert f"run_quoter.py: {good}: a dry-run start would pass its settings" in done.stderr
    assert ("run_quoter.py:   venues.gate (gate_usdt): test network — api-testnet.gateapi.io, "
            "ws-testnet.gate.com") in done.stderr.splitlines()

    bad = tmp_path / "bad.toml"
    bad.write_text('[venues.gate]\nkind = "gate_usdt"\nrest_url = "https://api.gateio.ws"\n'
                   '\n[venues.other]\nkind = "bybitt"\n', encoding="utf-8")
    done = run_quoter("--config", str(bad), "--check-config", "--dry-run")
    assert done.returncode == 3
    lines = done.stderr.splitlines()
    assert lines[0] == ("run_quoter.py: venues.gate.testnet: true (the default) with the "
                        "production host api.gateio.ws (rest_url): set testnet = false for "
                        "production, or use https://api-testnet.gateapi.io for the test network")
    assert lines[1].startswith("run_quoter.py: venue 'other': unsupported kind 'bybitt'")

    # Only the kind's own test-network hosts are the test network: a regional production host
    # the start knows, and a host of neither network; on production, a test-network host.
    for table, line in [
            ('kind = "bybit"\nrest_url = "https://api.bybit.tr"',
             "venues.by.testnet: true (the default) with the production host api.bybit.tr "
             "(rest_url): set testnet = false for production, or use https://api-testnet.bybit.com "
             "for the test network"),
            ('kind = "bybit"\nrest_url = "https://api.bybit.com.example.net"',
             "venues.by.testnet: true (the default) with the host api.bybit.com.example.net "
             "(rest_url), which is not on Bybit's test network: set testnet = false for "
             "production, or use https://api-testnet.bybit.com for the test network"),
            ('kind = "okx"\nws_url = "wss://WS.OKX.COM:8443/ws/v5/public"',
             "venues.by.testnet: true (the default) with the production host WS.OKX.COM "
             "(ws_url): set testnet = false for production, or use "
             "wss://wspap.okx.com:8443/ws/v5/public for the test network"),
            ('kind = "hyperliquid"\ntestnet = false\n'
             'rest_url = "https://api.hyperliquid-testnet.xyz"',
             "venues.by.testnet: false with the test-network host api.hyperliquid-testnet.xyz "
             "(rest_url): set testnet = true (the default) for the test network, or use "
             "https://api.hyperliquid.xyz for production")]:
        refused = tmp_path / "refused.toml"
        refused.write_text("[venues.by]\n" + table + "\n", encoding="utf-8")
        done = run_quoter("--config", str(refused), "--check-config", "--dry-run")
        assert done.returncode == 3, (table, done.stderr)
        assert done.stderr.splitlines()[0] == "run_quoter.py: " + line

    # Without --check-config the session needs its hooks and symbols.
    done = run_quoter("--config", str(good))
    assert done.returncode == 2 and "--hooks is required to run a session" in done.stderr


def test_run_quoter_takes_the_option_its_inline_secret_refusal_names(tmp_path):
    pasted = tmp_path / "pasted.toml"
    pasted.write_text('[venues.gate]\nkind = "gate_usdt"\napi_key = "plainkey"\n'
                      'api_secret = "plainsecret"\n', encoding="utf-8")
    done = run_quoter("--config", str(pasted), "--check-config")
    assert done.returncode == 3
    assert "looks like an inline secret; use ${ENV_VAR} or --allow-inline-secrets" in done.stderr
    done = run_quoter("--config", str(pasted), "--check-config", "--allow-inline-secrets")
    assert done.returncode == 0, done.stderr


def test_run_quoter_prints_a_setting_a_start_would_move_as_a_warning(tmp_path):
    moved = tmp_path / "moved.toml"
    moved.write_text('[venues.by]\nkind = "bybit"\norders_per_second = -1\n', encoding="utf-8")
    done = run_quoter("--config", str(moved), "--check-config", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert "run_quoter.py: WARN venue 'by': orders_per_second -1 -> 0" in done.stderr.splitlines()
