"""The console's running unit for the task diagnostics:
saltrune_test.console_site.TaskSite."""
from saltrune_test.console_site import TaskSite, site_fixture

site = site_fixture(TaskSite)
