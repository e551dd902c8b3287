"""The console's running unit with RTU 5 on channel 2 holding a REAL32
point and three UINT16 points that no poll writes, for the custom report
pages."""
import importlib.util
import os

import pytest

from saltrune_test.unit import build_tree, running

_found = importlib.util.spec_from_file_location(
    "console_site", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process", "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)


class ReportSite(console_site.ConsoleSite):
    def start(self):
        plain = console_site.description

        def with_rtu5(p1, p2):
            d = plain(p1, p2)
            ch2 = next(c for c in d["channels"] if c["number"] == 2)
            rtu = dict(ch2["rtus"][0])
            rtu.update({"address": 5, "name": "PLAN5",
                        "polls": [{"source": 40001, "count": 2, "format": "16 Bit HL", "to": 40101}],
                        "points": [{"type": "REAL32", "count": 1, "at": 40001},
                                   {"type": "UINT16", "count": 3, "at": 40010},
                                   {"type": "UINT16", "count": 2, "at": 40101}]})
            ch2["rtus"].append(rtu)
            return d

        console_site.description = with_rtu5
        try:
            super().start()
        finally:
            console_site.description = plain


@pytest.fixture(scope="module")
def site():
    yield from running(ReportSite(build_tree()))
