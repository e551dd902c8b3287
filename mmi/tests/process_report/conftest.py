"""The console's running unit with RTU 5 on channel 2 holding a REAL32
point and three UINT16 points that no poll writes, for the custom report
pages."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402


class ReportSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        ch2 = next(c for c in d["channels"] if c["number"] == 2)
        rtu = dict(ch2["rtus"][0])
        rtu.update({"address": 5, "name": "PLAN5",
                    "polls": [{"source": 40001, "count": 2, "format": "16 Bit HL", "to": 40101}],
                    "points": [{"type": "REAL32", "count": 1, "at": 40001},
                               {"type": "UINT16", "count": 3, "at": 40010},
                               {"type": "UINT16", "count": 2, "at": 40101}]})
        ch2["rtus"].append(rtu)
        return d


site = console_site.site_fixture(ReportSite)
