"""The console's running unit for the system services' later items:
saltrune_test.console_site.KeysSite."""
from saltrune_test.console_site import KeysSite, site_fixture

site = site_fixture(KeysSite)
