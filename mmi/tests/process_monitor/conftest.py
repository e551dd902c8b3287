"""The console's running unit for the status screens:
saltrune_test.console_site.MonitorSite."""
from saltrune_test.console_site import MonitorSite, site_fixture

site = site_fixture(MonitorSite)
