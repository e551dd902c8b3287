import pytest

from saltrune_test.tool import ToolRoot


@pytest.fixture
def tool(tmp_path):
    return ToolRoot(tmp_path, "UFF_STUFFER")
