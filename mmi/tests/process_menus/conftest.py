"""The console's running unit (the process tests' site) with a long scan
period on channel 1, so a single poll shows as a read of its own; without a
recovery delay the scheduler runs an asked entry at once rather than at its
period's next boundary."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402


class MenuSite(console_site.ConsoleSite):
    channel_1 = {"scan_period_s": 60, "recovery_s": 0}


site = console_site.site_fixture(MenuSite)
