"""The running unit of the console's process tests, shared with them: the
service menus run as a test of their own (they take minutes)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402

_PROCESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process")
sys.path.insert(0, _PROCESS)

BUILD, SYSTEM, TARBALL = console_site.BUILD, console_site.SYSTEM, console_site.TARBALL
site = console_site.site_fixture(console_site.ConsoleSite)
