"""Fixtures of the MQTT client's process tests: the built client, scratch
roots and the client started in one. Each test module starts its own
mosquitto with the configuration its tests need."""
import os

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import Scratch, close_showing_logs, program_path


@pytest.fixture(scope="session")
def client_program():
    return os.path.abspath(program_path("MQTT_CLIENT"))


def _close(scratch):
    close_showing_logs(scratch)


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    _close(s)


@pytest.fixture
def start_client(scratch, client_program):
    """Starts the client (diagnostic level 6) in the test's scratch root."""
    return lambda level="6": mq.Client(scratch, client_program, level)


@pytest.fixture(scope="module")
def module_scratch():
    s = Scratch()
    yield s
    _close(s)

