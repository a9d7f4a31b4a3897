#!/usr/bin/env python3
"""Checks that every source and every header of the tree compiles on its own.

The builds compile the libraries and the test programs in unity batches, where a file can
lean on what an earlier file of its batch included or declared; a reshuffled batch then
breaks a file nobody touched. This compiles each source alone with -fsyntax-only, using the
compile database of a build configured without unity batches or precompiled headers, and
each header alone through a generated source that includes only it, with the flags of the
nearest source (for include/quovix/<area>/, the sources under src/<area>/).

usage: standalone.py <build dir> [--jobs N] [file ...]
  (files as paths from the tree's root: only those)
  where the build dir was configured with -DQUOVIX_UNITY_BUILD=OFF -DQUOVIX_TEST_UNITY_BATCH=0
  -DQUOVIX_PCH=OFF (scripts/test.sh does it); nothing needs to be built first.
"""

import argparse
import concurrent.futures
import functools
import json
import os
import resource
import shlex
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Directories whose headers are checked; fuzz/ is a clang project of its own.
HEADER_DIRS = ("include", "src", "tests", "python", "strategies", "bench", "tools")
HEADER_SUFFIXES = (".hpp", ".h")


def syntax_only(command, source):
    """The entry's compiler arguments with -fsyntax-only for -c and no output file."""
    args = shlex.split(command)
    if Path(args[0]).name == "ccache":
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c" or a == source or a.startswith(("-MD", "-MF", "-MT", "-MQ")):
            continue
        out.append(a)
    return out + ["-fsyntax-only", source]


@functools.lru_cache(maxsize=None)
def source_text(rel):
    return (ROOT / rel).read_text(encoding="utf-8", errors="replace")


def header_flags_source(header, by_dir):
    """The flags that compile the header: those of a source that includes it in the nearest
    directory that has one, else of the first source of the nearest directory with sources
    (a directory's programs may differ in what they link, as the benchmarks' do)."""
    rel = header.relative_to(ROOT)
    dirs = []
    if rel.parts[0] == "include" and len(rel.parts) > 2:
        area = Path("src", *rel.parts[2:-1])
        dirs += [area, *area.parents]
    here = rel.parent
    dirs += [here, *here.parents]
    dirs = [d for d in dict.fromkeys(dirs) if d in by_dir]
    dirs += [d for d in by_dir if d not in dirs]
    quoted = "/" + header.name + '"'
    for d in dirs:
        for args, source in by_dir[d]:
            text = source_text(source)
            if quoted in text or f'"{header.name}"' in text:
                return args
    return by_dir[dirs[0]][0][0] if dirs else None


def run(args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, cwd=ROOT)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("only", nargs="*")
    opts = parser.parse_intermixed_args()
    build = Path(opts.build).resolve()
    database = build / "compile_commands.json"
    if not database.is_file():
        sys.exit(f"standalone.py: no {database}: configure the build first")
    entries = json.loads(database.read_text())

    jobs = []  # (name, arguments)
    by_dir = {}
    for e in entries:
        source = Path(e["file"]).resolve()
        command = e.get("command") or shlex.join(e["arguments"])
        if "/Unity/" in str(source) or "cmake_pch" in command:
            sys.exit(f"standalone.py: {build} builds in unity batches or with precompiled "
                     "headers; configure it with -DQUOVIX_UNITY_BUILD=OFF "
                     "-DQUOVIX_TEST_UNITY_BATCH=0 -DQUOVIX_PCH=OFF")
        if ROOT not in source.parents or build in source.parents:
            continue
        rel = source.relative_to(ROOT)
        args = syntax_only(command, e["file"])
        jobs.append((str(rel), args))
        by_dir.setdefault(rel.parent, []).append((args[:-1], str(rel)))

    generated = build / "standalone"
    headers = sorted(p for d in HEADER_DIRS for p in (ROOT / d).rglob("*")
                     if p.suffix in HEADER_SUFFIXES and p.is_file())
    unplaced = []
    for h in headers:
        flags = header_flags_source(h, by_dir)
        if flags is None:
            unplaced.append(str(h.relative_to(ROOT)))
            continue
        unit = generated / (str(h.relative_to(ROOT)) + ".cpp")
        unit.parent.mkdir(parents=True, exist_ok=True)
        text = f'#include "{h}"\n'
        if not unit.is_file() or unit.read_text() != text:
            unit.write_text(text)
        jobs.append((str(h.relative_to(ROOT)), flags + [str(unit)]))

    if opts.only:
        wanted = {str(Path(f).resolve().relative_to(ROOT)) for f in opts.only}
        jobs = [j for j in jobs if j[0] in wanted]
        headers = [h for h in headers if str(h.relative_to(ROOT)) in wanted]
        unplaced = [u for u in unplaced if u in wanted]
    t0 = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        futures = {pool.submit(run, args): name for name, args in jobs}
        for f in concurrent.futures.as_completed(futures):
            status, output = f.result()
            if status != 0:
                name = futures[f]
                failed.append(name)
                lines = output.splitlines()
                print(f"--- {name} does not compile on its own:")
                print("\n".join(lines[:40]))
    wall = time.monotonic() - t0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime
    sources = len(jobs) - (len(headers) - len(unplaced))
    print(f"standalone.py: {sources} sources and {len(headers) - len(unplaced)} headers "
          f"compiled alone in {wall:.0f} s, {cpu / 60:.1f} min CPU; {len(failed)} failed")
    for u in unplaced:
        print(f"standalone.py: no source beside {u} gives it flags; not checked")
    if failed:
        for name in sorted(failed):
            print(f"standalone.py: fails alone: {name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
