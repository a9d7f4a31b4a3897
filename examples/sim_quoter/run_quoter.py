#!/usr/bin/python3
"""The host of the example quoter: loads the hook library, describes the hot program and
runs the session from a configuration file through the module's `run`. The session ends on
SIGINT or SIGTERM (or after --seconds); the exit code is the session's."""

import argparse
import ctypes
import struct
import sys

import _live

PARAMS = [("spread_ticks", 0), ("size_lots", 8)]


def field(name, offset, default):
    return {"name": name, "type": "int", "offset": offset, "raw_offset": -1,
            "min": 1, "max": None, "default": default, "doc": ""}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--config", required=True, help="session configuration (TOML)")
    ap.add_argument("--hooks", required=True, help="the quoter's shared library")
    ap.add_argument("--symbols", required=True, help="comma-separated instrument symbols")
    ap.add_argument("--spread-ticks", type=int, default=5)
    ap.add_argument("--size-lots", type=int, default=10)
    ap.add_argument("--status", default="", help="status file (default: the session's)")
    ap.add_argument("--log", default="", help="log file (default: the configuration's)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this time; 0: on a signal")
    ap.add_argument("--dry-run", action="store_true",
                    help="paper venues: market data is live, no order leaves the process")
    args = ap.parse_args()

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
    options = {"duration_ns": int(args.seconds * 1e9), "dry_run": args.dry_run}
    if args.status:
        options["status"] = args.status
    if args.log:
        options["log"] = args.log
    channel = _live.SlowChannel(args.symbols.split(","), 16)
    code, failure, calls = _live.run(args.config, options, "sim_quoter", {}, program,
                                     "example quoter", channel, False, 0)
    print(f"session exit {code}, hook calls {calls}" + (f", hook failure {failure}" if failure else ""),
          file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
