"""The console's running unit for the point-database screens:
saltrune_test.console_site.RtdbSite."""
from saltrune_test.console_site import RtdbSite, site_fixture

site = site_fixture(RtdbSite)
