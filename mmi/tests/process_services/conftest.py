"""The running unit of the console's process tests, shared with them: the
service menus run as a test of their own (they take minutes)."""
import importlib.util
import os
import sys

_PROCESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process")
sys.path.insert(0, _PROCESS)
_loader_spec = importlib.util.spec_from_file_location("console_site", os.path.join(_PROCESS, "conftest.py"))
_site = importlib.util.module_from_spec(_loader_spec)
_loader_spec.loader.exec_module(_site)

BUILD, SYSTEM, TARBALL = _site.BUILD, _site.SYSTEM, _site.TARBALL
site = _site.site
