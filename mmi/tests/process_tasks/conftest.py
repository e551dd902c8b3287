"""The console's running unit with the automation processor and a few
rows that do no work, for the task diagnostics."""
import importlib.util
import os

import pytest

from saltrune_test.unit import build_tree, running

_found = importlib.util.spec_from_file_location(
    "console_site", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process", "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)

# Place holders and ignored rows: ReportProc walks them and makes nothing.
ROWS = [
    {"Ch": 1, "Rtu": 5, "Typ": -1, "Coms": 40100, "Rpt": 2, "Data": 40001, "Mod": 10, "TrgR": 40003, "TrVal": -4,
     "Adj": 150, "TWrp": 20, "Run": 6, "Parm1": 7, "Parm2": 8, "Inhbt": 9, "Test": "GT 5", "RPN-Ndx": 12},
    {"Ch": 2, "Rtu": 300, "Typ": -2},
]


class TaskSite(console_site.ConsoleSite):
    def start(self):
        plain = console_site.description

        def with_rows(p1, p2):
            d = plain(p1, p2)
            d["automation"] = {"rows": ROWS, "reports": []}
            return d

        console_site.description = with_rows
        try:
            super().start()
        finally:
            console_site.description = plain


@pytest.fixture(scope="module")
def site():
    yield from running(TaskSite(build_tree()))
