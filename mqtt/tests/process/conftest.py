"""Fixtures of the MQTT client's process tests: the built client, scratch
roots and the client started in one. Each test module starts its own
mosquitto with the configuration its tests need."""
import os

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture


@pytest.fixture(scope="session")
def client_program():
    return os.path.abspath(program_path("MQTT_CLIENT"))


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def start_client(scratch, client_program):
    """Starts the client (diagnostic level 6) in the test's scratch root."""
    return lambda level="6": mq.Client(scratch, client_program, level)


module_scratch = scratch_fixture(log_lines=150, scope="module", name="module_scratch")

