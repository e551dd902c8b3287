"""The console's running unit for the channel prompts and the menus' displays:
saltrune_test.console_site.MenuSite."""
from saltrune_test.console_site import MenuSite, site_fixture

site = site_fixture(MenuSite)
