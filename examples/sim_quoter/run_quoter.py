#!/usr/bin/python3
"""The host of the example quoter: loads the hook library, describes the hot program and
runs the session from a configuration file through the module's `run`. The session ends on
SIGINT or SIGTERM (or after --seconds); the exit code is the session's."""

import argparse
import ctypes
import datetime
import os
import re
import struct
import sys
import tempfile
import tomllib

import _live

PARAMS = [("spread_ticks", 0), ("size_lots", 8)]


def field(name, offset, default):
    return {"name": name, "type": "int", "offset": offset, "raw_offset": -1,
            "min": 1, "max": None, "default": default, "doc": ""}


class SymbolsError(ValueError):
    """--symbols names what the configuration does not hold."""


class Number(str):
    """A float as the file wrote it: the copy keeps its exact digits."""


def toml_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_key(key):
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else toml_string(key)


def toml_value(v):
    if isinstance(v, Number):
        return str(v)
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return toml_string(v)
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return "{" + ", ".join(f"{toml_key(k)} = {toml_value(x)}" for k, x in v.items()) + "}"


def table_array(v):
    return isinstance(v, list) and v and all(isinstance(x, dict) for x in v)


def toml_lines(table, path, out):
    # Plain keys first: after a table header they would belong to that table.
    for k, v in table.items():
        if not isinstance(v, dict) and not table_array(v):
            out.append(f"{toml_key(k)} = {toml_value(v)}")
    for k, v in table.items():
        name = path + [toml_key(k)]
        if isinstance(v, dict):
            out += ["", "[" + ".".join(name) + "]"]
            toml_lines(v, name, out)
        elif table_array(v):
            for item in v:
                out += ["", "[[" + ".".join(name) + "]]"]
                toml_lines(item, name, out)


def configuration_for(path, wanted, allow_inline_secrets=False):
    """The configuration file the session runs for the symbols wanted, and its instrument
    symbols in table order (an instrument's index there is its id on the slow channel): the
    file itself when wanted names all of its instruments, else a hidden copy beside it
    without the others (beside the file every link leads to, as the session resolves it, so
    that its relative paths name the same lock, store and journals; the caller removes it).
    Raises SymbolsError for a symbol the file does not hold, ValueError or RuntimeError (the
    loader's) for a file that does not load, OSError for a copy that cannot be written."""
    held = _live.load_config(path, allow_inline_secrets)["instruments"]
    unknown = [s for s in wanted if s not in held]
    if unknown:
        verb = "is" if len(unknown) == 1 else "are"
        raise SymbolsError(f"--symbols: {', '.join(unknown)} {verb} not in {path} "
                           f"(its [[instruments]]: {', '.join(held) or 'none'})")
    if set(wanted) == set(held):
        return path, held
    # Followed through every link as the kernel does: a lexical path through a linked
    # directory's ".." names another place.
    real = os.path.realpath(path)
    with open(real, "rb") as f:
        doc = tomllib.load(f, parse_float=Number)
    doc["instruments"] = [t for t in doc["instruments"] if t.get("symbol") in wanted]
    lines = []
    toml_lines(doc, [], lines)
    fd, copy = tempfile.mkstemp(prefix="." + os.path.basename(real) + ".", suffix=".toml",
                                dir=os.path.dirname(real))
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    dropped = [s for s in held if s not in wanted]
    try:
        return copy, _live.load_config(copy, allow_inline_secrets)["instruments"]
    except (ValueError, RuntimeError) as e:
        os.unlink(copy)
        raise type(e)(f"--symbols: {path} without {', '.join(dropped)} does not load: {e}")


def symbols_of(text):
    wanted = [s.strip() for s in text.split(",")]
    if "" in wanted:
        raise SymbolsError(f"--symbols: an empty symbol in '{text}'")
    return wanted


def check_config(prog, path, dry_run, allow_inline_secrets=False):
    """Prints each refusal as a start prints it, each setting it would move as it would log
    it, and each note; the check's exit code."""
    result = _live.check_config(path, dry_run, allow_inline_secrets)
    for error in result["errors"]:
        print(f"{prog}: {error}", file=sys.stderr)
    for warning in result["warnings"]:
        print(f"{prog}: WARN {warning}", file=sys.stderr)
    for note in result["notes"]:
        print(f"{prog}: note: {note}", file=sys.stderr)
    if result["exit_code"] == 0:
        print(f"{prog}: {path}: a {'dry-run ' if dry_run else ''}start would pass its settings",
              file=sys.stderr)
        for venue in result["venues"]:
            print(f"{prog}:   {venue}", file=sys.stderr)
    return result["exit_code"]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--config", required=True, help="session configuration (TOML)")
    ap.add_argument("--hooks", help="the quoter's shared library (required to run)")
    ap.add_argument("--symbols",
                    help="comma-separated [[instruments]] symbols of the configuration: the "
                         "session trades these alone (required to run)")
    ap.add_argument("--check-config", action="store_true",
                    help="run every check a start runs on the configuration (with --dry-run, a "
                         "dry run's), without a session or the network; exit with the code a "
                         "start would (3 refused, 2 a variable not set, 4 a key a venue cannot "
                         "read), 0 when it would pass its settings")
    ap.add_argument("--allow-inline-secrets", action="store_true",
                    help="accept API credentials written in the configuration file rather than "
                         "as ${VARIABLE} references (for a throwaway test account)")
    ap.add_argument("--spread-ticks", type=int, default=5)
    ap.add_argument("--size-lots", type=int, default=10)
    ap.add_argument("--status", default="", help="status file (default: the session's)")
    ap.add_argument("--log", default="", help="log file (default: the configuration's)")
    ap.add_argument("--record-raw", default="",
                    help="directory for raw wire captures of the venue links (default: none)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this time; 0: on a signal")
    ap.add_argument("--dry-run", action="store_true",
                    help="paper venues: market data is live, no order leaves the process")
    ap.add_argument("--standby", action="store_true",
                    help="when another process trades this engine, wait beside it (market "
                         "data only) and take over when it hands off or ends")
    ap.add_argument("--takeover", action="store_true",
                    help="when another process trades this engine, ask it to hand off once "
                         "the books are synced, then take over")
    args = ap.parse_args()
    if args.check_config:
        return check_config(ap.prog, args.config, args.dry_run, args.allow_inline_secrets)
    for needed in ("hooks", "symbols"):
        if getattr(args, needed) is None:
            ap.error(f"--{needed} is required to run a session")
    try:
        wanted = symbols_of(args.symbols)
    except SymbolsError as e:
        ap.error(str(e))

    lib = ctypes.CDLL(args.hooks)

    def address(name):
        return ctypes.cast(getattr(lib, name), ctypes.c_void_p).value

    record = struct.pack("<qq", args.spread_ticks, args.size_lots)
    program = {
        "hooks": {"on_book": address("quoter_on_book"),
                  "on_connection": address("quoter_on_connection")},
        "timers": [],
        "record": record,
        "param_bytes": len(record),
        "param_fields": [field("spread_ticks", 0, args.spread_ticks),
                         field("size_lots", 8, args.size_lots)],
    }
    options = {"duration_ns": int(args.seconds * 1e9), "dry_run": args.dry_run,
               "standby": args.standby, "takeover": args.takeover,
               "allow_inline_secrets": args.allow_inline_secrets}
    if args.status:
        options["status"] = args.status
    if args.log:
        options["log"] = args.log
    if args.record_raw:
        options["record_raw"] = args.record_raw
    try:
        config, symbols = configuration_for(args.config, wanted, args.allow_inline_secrets)
    except SymbolsError as e:
        print(f"{ap.prog}: {e}", file=sys.stderr)
        return 2
    except (ValueError, RuntimeError) as e:
        # The code run gives a configuration that does not load.
        print(f"{ap.prog}: {e}", file=sys.stderr)
        return 3
    except OSError as e:
        where = f" {e.filename}" if e.filename else ""
        print(f"{ap.prog}: --symbols: cannot use {args.config} for the copy of the chosen "
              f"instruments:{where}: {e.strerror or e}", file=sys.stderr)
        return 3
    try:
        channel = _live.SlowChannel(symbols, 16)
        code, failure, calls = _live.run(config, options, "sim_quoter", {}, program,
                                         "example quoter", channel, False, 0)
    finally:
        if config != args.config:
            os.unlink(config)
    print(f"session exit {code}, hook calls {calls}" + (f", hook failure {failure}" if failure else ""),
          file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
