import pytest

from saltrune_test import dbm as rig
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch  # noqa: F401


@pytest.fixture(scope="session")
def dbm_program():
    return program_path("POINT_DATABASE")


@pytest.fixture
def make_dbm(scratch, dbm_program):
    def make(body=None, level="4", env=None):
        return rig.Dbm(scratch, dbm_program, body if body is not None else rig.config_body(rig.standard_nodes()), level,
                       env)
    return make


@pytest.fixture
def dbm(make_dbm):
    return make_dbm()
