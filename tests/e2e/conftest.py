"""A failed road keeps its run directory (logs, store, journal) outside pytest's temporary
tree, which later Python tests of the same ctest run rotate away."""

import os
import shutil
import time

import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    keep = os.environ.get("QUOVIX_ROAD_KEEP_DIR")
    tmp = item.funcargs.get("tmp_path") if hasattr(item, "funcargs") else None
    if report.when != "call" or not report.failed or not keep or tmp is None:
        return
    target = os.path.join(keep, f"{item.name}-{time.strftime('%Y%m%dT%H%M%S')}-{os.getpid()}")
    try:
        shutil.copytree(tmp, target, ignore=shutil.ignore_patterns("*.sock"), symlinks=True)
        report.sections.append(("road files", f"run directory kept in {target}"))
    except OSError as e:
        report.sections.append(("road files", f"could not keep the run directory: {e}"))
