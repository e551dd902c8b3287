"""The console's running unit (the process tests' site) with RTU 5 of
channel 1 holding runs of UINT16, SINT32, REAL32 and STRING-32 points, for
the point-database screens."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402

POINTS = [{"type": "UINT16", "count": 4, "at": 40001}, {"type": "SINT32", "count": 2, "at": 40010},
          {"type": "REAL32", "count": 2, "at": 40020}, {"type": "TEXT32", "count": 2, "at": 40030}]


class RtdbSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        d["channels"][0]["rtus"][0]["points"] = POINTS
        return d


site = console_site.site_fixture(RtdbSite)
