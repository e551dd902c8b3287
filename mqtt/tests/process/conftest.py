"""Fixtures of the MQTT client's process tests: the built client, scratch
roots and the client started in one. Each test module starts its own
mosquitto with the configuration its tests need."""
import os

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import Scratch, program_path


@pytest.fixture(scope="session")
def client_program():
    return os.path.abspath(program_path("MQTT_CLIENT"))


def _close(scratch):
    # Shown by pytest only when the test failed.
    for m in scratch.modules:
        print("---- module log (pid %d)" % m.proc.pid)
        print("\n".join(m.log()[-150:]))
    scratch.close()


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

