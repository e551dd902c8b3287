"""The console's running unit for the utility screens and the trend:
saltrune_test.console_site.ToolsSite."""
from saltrune_test.console_site import ToolsSite, site_fixture

site = site_fixture(ToolsSite)
