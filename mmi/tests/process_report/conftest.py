"""The console's running unit for the custom report pages:
saltrune_test.console_site.ReportSite."""
from saltrune_test.console_site import ReportSite, site_fixture

site = site_fixture(ReportSite)
