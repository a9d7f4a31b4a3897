"""Every repository path, script, build target, tool and module name the README and the
guides under docs/ cite exists in the tree, and the tools they name as not built are not:
a guide that sends its reader to a file or program the tree no longer has fails here."""

import fnmatch
import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
TOP = ("include", "src", "tests", "scripts", "docs", "examples", "tools", "cmake", "bench",
       "fuzz", "python", "strategies", ".ci", "build")

# Cited as what the tree does not have (README "What is not built", the operator guide's
# table of what to run instead): each must stay absent.
ABSENT = {"quovix-ctl", "quovix-pnl", "quovix-top", "quovix-live", "quovix-sim-itch"}
# Scripts the operator guide prints and names for the reader to save.
SNIPPETS = {"ctl.py", "status_read.py"}
# The simulator's default certificate pair, which the tree does not ship (the reference
# says so beside each).
NOT_SHIPPED = {"tests/fixtures/tls/cert.pem", "tests/fixtures/tls/key.pem"}

# A path inside the tree, where it is not part of a URL or of another path.
PATH = re.compile(r"(?<![\w./:-])((?:%s)/[\w./<>{},*-]*)" % "|".join(re.escape(t) for t in TOP))
TICKED = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
NAME = re.compile(r"^quovix[-_][\w<>-]+$")
SCRIPT = re.compile(r"^[\w-]+\.(?:py|sh)$")
MODULE = re.compile(r"(?<![\w.])_live(?:\.(\w+))?")


def build_words():
    words = set()
    for f in [*ROOT.rglob("CMakeLists.txt"), *ROOT.rglob("*.cmake")]:
        if "build" in f.relative_to(ROOT).parts[:1]:
            continue
        words.update(re.findall(r"[\w.-]+", f.read_text(encoding="utf-8")))
    return words


WORDS = build_words()
FILES = [p for p in ROOT.rglob("*") if p.is_file() and p.relative_to(ROOT).parts[0] != "build"
         and ".git" not in p.relative_to(ROOT).parts]


def expand(text):
    """{a,b} alternatives, each."""
    m = re.search(r"\{([^{}]*)\}", text)
    if not m:
        return [text]
    return [x for alt in m.group(1).split(",")
            for x in expand(text[:m.start()] + alt + text[m.end():])]


def glob_of(text):
    return re.sub(r"<[^<>]*>", "*", text)


def path_exists(rel):
    rel = rel.rstrip("/")
    if not any(ch in rel for ch in "*?["):
        return (ROOT / rel).exists()
    return bool(list(ROOT.glob(rel)))


def build_output_exists(rel):
    """build/<dir>/<source path>[/<program>]: the source directory and the target."""
    parts = pathlib.PurePosixPath(rel).parts[2:]
    if not parts or path_exists("/".join(parts)):
        return True
    return path_exists("/".join(parts[:-1])) and parts[-1] in WORDS


def name_exists(name):
    pattern = glob_of(name)
    return any(fnmatch.fnmatchcase(w, pattern) for w in WORDS) if "*" in pattern else name in WORDS


def citations(doc):
    text = doc.read_text(encoding="utf-8")
    paths, names, scripts, links = set(), set(), set(), set()
    for m in PATH.finditer(text):
        for p in expand(m.group(1).rstrip(".,:")):
            paths.add(p)
    for m in TICKED.finditer(text):
        for word in re.split(r"[\s=]+", m.group(1)):
            word = re.sub(r"\(.*$", "", word).rstrip(".,:;")
            if NAME.match(word):
                names.add(word)
            elif SCRIPT.match(word):
                scripts.add(word)
    for m in LINK.finditer(text):
        target = m.group(1).split("#")[0]
        if target and not re.match(r"^[a-z]+:", target):
            links.add(target)
    return paths, names, scripts, links


CASES = [pytest.param(doc, id=str(doc.relative_to(ROOT))) for doc in DOCS]


def test_the_guides_are_found():
    names = {str(d.relative_to(ROOT)) for d in DOCS}
    assert {"README.md", "docs/operator.md", "docs/how-to/new-venue.md"} <= names


@pytest.mark.parametrize("doc", CASES)
def test_every_cited_path_and_name_exists(doc):
    paths, names, scripts, links = citations(doc)
    missing = []
    for p in sorted(paths - NOT_SHIPPED):
        ok = build_output_exists(p) if p.startswith("build/") else path_exists(glob_of(p))
        if not ok:
            missing.append(f"path {p}")
    for n in sorted(names - ABSENT):
        if not name_exists(n):
            missing.append(f"target or tool {n}")
    for s in sorted(scripts - SNIPPETS):
        if not any(f.name == s for f in FILES):
            missing.append(f"script {s}")
    for link in sorted(links):
        if not (doc.parent / link).exists():
            missing.append(f"link {link}")
    assert not missing, f"{doc.relative_to(ROOT)} cites what the tree does not hold: {missing}"


def test_the_tools_named_as_not_built_are_absent():
    for name in sorted(ABSENT):
        assert name not in WORDS, f"{name} is built now: the README and guides say it is not"


def test_the_files_named_as_not_shipped_are_absent_and_said_so():
    for rel in sorted(NOT_SHIPPED):
        assert not (ROOT / rel).exists(), f"{rel} is shipped now"
        for doc in DOCS:
            for line in doc.read_text(encoding="utf-8").splitlines():
                if rel in line or ("cert.pem, key.pem" in line and rel.endswith("key.pem")):
                    assert "ships no" in line or "not shipped" in line, line


def test_each_snippet_is_named_where_the_guide_prints_it():
    text = (ROOT / "docs" / "operator.md").read_text(encoding="utf-8")
    for name in sorted(SNIPPETS):
        assert re.search(r"\(`%s`\):\n\n```" % re.escape(name), text), name


def test_the_module_and_its_members_exist():
    live = pytest.importorskip("_live", reason="run through ctest, with the module on PYTHONPATH")
    for doc in DOCS:
        for m in MODULE.finditer(doc.read_text(encoding="utf-8")):
            if m.group(1):
                assert hasattr(live, m.group(1)), f"{doc.relative_to(ROOT)}: _live.{m.group(1)}"
    assert "quovix.run_live" not in (live.run.__doc__ or "")


def test_the_check_command_names_the_module():
    # `python3 ... run_quoter.py` imports _live: a command that runs it says where it is.
    for doc in DOCS:
        for line in doc.read_text(encoding="utf-8").splitlines():
            if re.search(r"python3 \S*run_quoter\.py", line) and "--help" not in line:
                assert "PYTHONPATH=" in line or line.lstrip().startswith("..."), (
                    f"{doc.relative_to(ROOT)}: {line.strip()}")


if __name__ == "__main__":
    raise SystemExit(pytest.main([__file__, "-q"]))
