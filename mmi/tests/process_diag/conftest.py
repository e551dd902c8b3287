"""The console's running unit for the diagnostic screens:
saltrune_test.console_site.DiagSite."""
from saltrune_test.console_site import DiagSite, site_fixture

site = site_fixture(DiagSite)
