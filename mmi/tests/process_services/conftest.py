"""The console's running unit for the service menus, a test of their own (they
take minutes): saltrune_test.console_site.ConsoleSite."""
from saltrune_test.console_site import ConsoleSite, site_fixture

site = site_fixture(ConsoleSite)
