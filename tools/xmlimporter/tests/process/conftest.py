import os
import pathlib
import shutil

import pytest

from saltrune_test.tool import ToolRoot

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


class Importer(ToolRoot):
    """XmlImporter in a scratch root: /tmp/<DEST> is root/tmp/<DEST>."""

    def put(self, fixture, name=None, pad=None):
        """Copies a fixture into the working directory; pad replaces @PAD@."""
        data = (FIXTURES / fixture).read_bytes()
        if pad is not None:
            data = data.replace(b"@PAD@", pad)
        target = self.wd / (name or fixture)
        target.write_bytes(data)
        return target

    def folder(self, dest):
        return self.path("/tmp/" + dest)


@pytest.fixture
def importer(tmp_path):
    return Importer(tmp_path, "XML_IMPORTER")


@pytest.fixture
def compiler():
    path = os.environ.get("UFF_COMPILER")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("UFF_COMPILER must name a built program")
    return path


@pytest.fixture
def xmllint():
    path = shutil.which("xmllint")
    if not path:
        pytest.skip("xmllint is not installed")
    return path
