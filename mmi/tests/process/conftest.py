"""A running unit for the console: two channels with one Modbus/TCP RTU
each on the pymodbus farm, ConsoleMmi installed in its bin folder with the
build, tarball and board marker files a unit has."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402
from console_site import BUILD, SYSTEM, TARBALL  # noqa: E402,F401 (the tests take them from here)

site = console_site.site_fixture(console_site.ConsoleSite)
