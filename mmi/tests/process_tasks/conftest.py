"""The console's running unit with the automation processor and a few
rows that do no work, for the task diagnostics."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402

# Place holders and ignored rows: ReportProc walks them and makes nothing.
ROWS = [
    {"Ch": 1, "Rtu": 5, "Typ": -1, "Coms": 40100, "Rpt": 2, "Data": 40001, "Mod": 10, "TrgR": 40003, "TrVal": -4,
     "Adj": 150, "TWrp": 20, "Run": 6, "Parm1": 7, "Parm2": 8, "Inhbt": 9, "Test": "GT 5", "RPN-Ndx": 12},
    {"Ch": 2, "Rtu": 300, "Typ": -2},
]


class TaskSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        d["automation"] = {"rows": ROWS, "reports": []}
        return d


site = console_site.site_fixture(TaskSite)
