"""The console's running unit for the local, serial and TCP logins:
saltrune_test.console_site.ConsoleSite."""
from saltrune_test.console_site import ConsoleSite, site_fixture

site = site_fixture(ConsoleSite)
