"""The console's running unit (the process tests' site) with RTU 5 of
channel 1 holding runs of UINT16, SINT32, REAL32 and STRING-32 points, for
the point-database screens."""
import importlib.util
import os

import pytest

from saltrune_test.unit import build_tree, running

_found = importlib.util.spec_from_file_location(
    "console_site", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process", "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)

POINTS = [{"type": "UINT16", "count": 4, "at": 40001}, {"type": "SINT32", "count": 2, "at": 40010},
          {"type": "REAL32", "count": 2, "at": 40020}, {"type": "TEXT32", "count": 2, "at": 40030}]


class RtdbSite(console_site.ConsoleSite):
    def start(self):
        plain = console_site.description

        def with_runs(p1, p2):
            d = plain(p1, p2)
            d["channels"][0]["rtus"][0]["points"] = POINTS
            return d

        console_site.description = with_runs
        try:
            super().start()
        finally:
            console_site.description = plain


@pytest.fixture(scope="module")
def site():
    yield from running(RtdbSite(build_tree()))
