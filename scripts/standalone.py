#!/usr/bin/env python3
"""Checks that every source and every header of the tree compiles on its own.

The builds compile the libraries and the test programs in unity batches, where a file can
lean on what an earlier file of its batch included or declared; a reshuffled batch then
breaks a file nobody touched. This compiles each source alone with -fsyntax-only, using the
compile database of a build configured without unity batches or precompiled headers, and
each header alone through a generated source that includes only it, with the flags of a
source that includes it (else of the nearest one; for include/quovix/<area>/, src/<area>/).

Most of a unit's time goes to a few outside headers (simdjson, GoogleTest, Google Benchmark,
fmt, toml++, pybind11). A unit that reaches them through its own includes gets them from a
precompiled header, one per set of them and of flags. That hides nothing the unit would not
see on its own, since it reads them anyway: only their place moves to the front, and every
header in between is itself checked alone.

A header that a source includes first (nothing but comments before it), where the header
alone would get the same flags and the same prefix as that source, is checked by the
source's own unit: the header's unit would be the exact opening of the source's, so it
cannot fail where the source passes. The one thing a longer unit could hide is a warning
given at the unit's end about a file-local definition the rest uses; a header whose reach
holds such a definition (an unnamed namespace, a static at namespace scope) is compiled
alone anyway.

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
import re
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
HEAVY = ("simdjson.h", "gtest/gtest.h", "gmock/gmock.h", "benchmark/benchmark.h")
HEAVY_PREFIXES = ("fmt/", "toml++/", "pybind11/")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
FIRST_INCLUDE = re.compile(
    r'\A(?:\s|//[^\n]*\n|/\*.*?\*/)*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.S)
# What -Wunused-* reports at a unit's end when nothing after it uses the definition.
FILE_LOCAL = re.compile(r'\bnamespace\s*\{|^static\s+(?!inline\b|constexpr\b|_assert\b)', re.M)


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
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD", source) or a.startswith(("-MF", "-MT", "-MQ")):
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
    quoted = "/" + header.name + '"'
    for d in dirs:
        for args, source in by_dir[d]:
            text = source_text(source)
            if quoted in text or f'"{header.name}"' in text:
                return args
    # Elsewhere, a source that names it by a path (tests/support/ headers of one program).
    parts = rel.parts
    names = ['"' + "/".join(parts[i:]) + '"' for i in range(len(parts) - 1)]
    for d, sources in by_dir.items():
        for args, source in sources:
            if any(n in source_text(source) for n in names):
                return args
    return by_dir[dirs[0]][0][0] if dirs else None


def heavy_rank(name):
    return (HEAVY.index(name), name) if name in HEAVY else (len(HEAVY), name)


def include_dirs(args):
    dirs = []
    for i, a in enumerate(args):
        if a in ("-I", "-iquote") and i + 1 < len(args):
            dirs.append(Path(args[i + 1]))
        elif a.startswith("-I") and len(a) > 2:
            dirs.append(Path(a[2:]))
    return tuple(dirs)


def resolve_include(path, kind, name, dirs):
    """The tree's file that the include names, or None (an outside or missing header)."""
    for d in ([path.parent] if kind == '"' else []) + list(dirs):
        candidate = d / name
        if candidate.is_file():
            real = candidate.resolve()
            return real if ROOT in real.parents else None
    return None


def file_text(path):
    try:
        return path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return ""


def heavy_reached(path, dirs, memo, open_files):
    """The outside headers of HEAVY that the file reaches through the tree's headers, and
    whether any of the tree's files it reaches (itself too) holds a FILE_LOCAL definition."""
    key = (path, dirs)
    if key in memo:
        return memo[key]
    if path in open_files:
        return frozenset(), False
    open_files.add(path)
    found = set()
    text = file_text(path)
    local = FILE_LOCAL.search(text) is not None
    for kind, name in INCLUDE.findall(text):
        if name in HEAVY or name.startswith(HEAVY_PREFIXES):
            found.add(name)
            continue
        real = resolve_include(path, kind, name, dirs)
        if real is not None:
            heavy, reached_local = heavy_reached(real, dirs, memo, open_files)
            found |= heavy
            local = local or reached_local
    open_files.discard(path)
    memo[key] = (frozenset(found), local)
    return memo[key]


def opening_headers(sources, memo):
    """Header -> (flags, source) for each header some source includes first, where the
    header's unit with those flags would get the source's prefix."""
    covered = {}
    for args, source in sources:
        path = (ROOT / source).resolve()
        m = FIRST_INCLUDE.match(source_text(source))
        if not m:
            continue
        dirs = include_dirs(args)
        header = resolve_include(path, m.group(1), m.group(2), dirs)
        if header is None or header.suffix not in HEADER_SUFFIXES or header in covered:
            continue
        heavy, local = heavy_reached(header, dirs, memo, set())
        if not local and heavy == heavy_reached(path, dirs, memo, set())[0]:
            covered[header] = (args, source)
    return covered


def prefix_flags(args):
    """The flags a precompiled prefix is built and shared with: the tree's own include
    directories and macros do not reach the outside headers."""
    out = []
    skip = False
    for a in args[:-1]:
        if skip:
            skip = False
            continue
        if a in ("-I", "-iquote"):
            skip = True
            continue
        if a.startswith(("-I", "-DQUOVIX_")) or a == "-fsyntax-only":
            continue
        out.append(a)
    return tuple(out)


def add_prefixes(jobs, generated, workers, memo):
    """Gives each job that reaches a HEAVY header the shared precompiled prefix of them."""
    groups = {}
    for i, (name, args) in enumerate(jobs):
        unit = Path(args[-1]) if Path(args[-1]).is_absolute() else ROOT / args[-1]
        heavy = heavy_reached(unit.resolve(), include_dirs(args), memo, set())[0]
        if heavy:
            key = (prefix_flags(args), tuple(sorted(heavy, key=heavy_rank)))
            groups.setdefault(key, []).append(i)
    directory = generated / "prefix"
    directory.mkdir(parents=True, exist_ok=True)
    builds = []
    for n, ((flags, heavy), members) in enumerate(sorted(groups.items())):
        header = directory / f"prefix_{n}.hpp"
        text = "".join(f"#include <{h}>\n" for h in heavy)
        if not header.is_file() or header.read_text() != text:
            header.write_text(text)
        builds.append((header, list(flags) + ["-x", "c++-header", str(header), "-o",
                                              str(header) + ".gch"], members))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        done = list(pool.map(lambda b: run(b[1])[0], builds))
    for (header, _, members), status in zip(builds, done):
        if status != 0:
            continue  # the units parse the headers themselves
        for i in members:
            name, args = jobs[i]
            jobs[i] = (name, args[:-1] + ["-include", str(header), args[-1]])
    return len(builds)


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
    seen = set()  # a source two targets compile with the same flags is checked once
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
        if tuple(args) in seen:
            continue
        seen.add(tuple(args))
        jobs.append((str(rel), args))
        by_dir.setdefault(rel.parent, []).append((args[:-1], str(rel)))

    generated = build / "standalone"
    headers = sorted(p for d in HEADER_DIRS for p in (ROOT / d).rglob("*")
                     if p.suffix in HEADER_SUFFIXES and p.is_file())
    wanted = None
    if opts.only:
        wanted = {str(Path(f).resolve().relative_to(ROOT)) for f in opts.only}
    memo = {}
    opened = opening_headers([s for sources in by_dir.values() for s in sources
                              if wanted is None or s[1] in wanted], memo)
    unplaced = []
    for h in headers:
        if h in opened:
            continue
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

    if wanted is not None:
        jobs = [j for j in jobs if j[0] in wanted]
        headers = [h for h in headers if str(h.relative_to(ROOT)) in wanted]
        unplaced = [u for u in unplaced if u in wanted]
    opens = {}
    for h, (_, source) in opened.items():
        opens[source] = f" (nor, if the first errors are in it, {h.relative_to(ROOT)})"
    t0 = time.monotonic()
    prefixes = add_prefixes(jobs, generated, opts.jobs, memo)
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        futures = {pool.submit(run, args): name for name, args in jobs}
        for f in concurrent.futures.as_completed(futures):
            status, output = f.result()
            if status != 0:
                name = futures[f]
                failed.append(name)
                lines = output.splitlines()
                print(f"--- {name} does not compile on its own{opens.get(name, '')}:")
                print("\n".join(lines[:40]))
    wall = time.monotonic() - t0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime
    sources = sum(not name.endswith(HEADER_SUFFIXES) for name, _ in jobs)
    print(f"standalone.py: {sources} sources and {len(headers) - len(unplaced)} headers "
          f"compiled alone in {wall:.0f} s, {cpu / 60:.1f} min CPU ({prefixes} precompiled "
          f"prefixes); {len(failed)} failed")
    checked = {str(h.relative_to(ROOT)) for h in headers}
    opening = sum(str(h.relative_to(ROOT)) in checked for h in opened)
    print(f"standalone.py: {opening} of the headers checked as the opening of a source's unit")
    for u in unplaced:
        print(f"standalone.py: no source beside {u} gives it flags; not checked")
    if failed:
        for name in sorted(failed):
            print(f"standalone.py: fails alone: {name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
