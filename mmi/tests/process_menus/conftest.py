"""The console's running unit (the process tests' site) with a long scan
period on channel 1, so a single poll shows as a read of its own; without a
recovery delay the scheduler runs an asked entry at once rather than at its
period's next boundary."""
import importlib.util
import os

import pytest

from saltrune_test.unit import build_tree, running

_PROCESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process")
_found = importlib.util.spec_from_file_location("console_site", os.path.join(_PROCESS, "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)


class MenuSite(console_site.ConsoleSite):
    channel_1 = {"scan_period_s": 60, "recovery_s": 0}


@pytest.fixture(scope="module")
def site():
    yield from running(MenuSite(build_tree()))
