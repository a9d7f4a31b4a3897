"""Every example [venues.<name>] table of the venue guides and the README, run through the
configuration check a start runs (`_live.check_config`), and `run_quoter.py --check-config`
on one of them: a guide whose example does not load fails here."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import _live

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = sorted((ROOT / "docs" / "venues").glob("*.md")) + [ROOT / "README.md"]
BLOCK = re.compile(r"^```toml\n(.*?)^```", re.S | re.M)
REFERENCE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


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
    for name in REFERENCE.findall(text):
        monkeypatch.delenv(name, raising=False)
    config = tmp_path / "example.toml"
    config.write_text(text, encoding="utf-8")
    for dry_run in (True, False):
        got = _live.check_config(str(config), dry_run)
        assert got["errors"] == [] and got["exit_code"] == 0, (path.name, index, dry_run, got)
    # Written as the guide says: keys as references, nothing pasted in the clear.
    assert _live.check_config(str(config))["notes"] == (
        [f"venues.{n}: a secret's environment variable is not set here; the table is checked "
         "without its API keys" for n in re.findall(r"^\[venues\.([^\]]+)\]", text, re.M)]
        if "api_key" in text else [])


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
