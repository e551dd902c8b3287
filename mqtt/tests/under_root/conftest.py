"""Fixtures of the client under the root supervisor: a unit compiled from
a UFF with an MQTT client object, run in a scratch root of its own IPC
namespace (the root's semaphore keys are fixed)."""
import os
import shutil

import pytest

from saltrune_test import core as core_rig
from saltrune_test import mqtt as mq
from saltrune_test.harness import become_subreaper, program_path
from saltrune_test.fixtures import isolated_scratch  # noqa: F401

# The client outlives the supervisor when a test goes wrong; as subreaper
# this process gets it back and reaps it at the end.
become_subreaper()

broker = mq.broker_fixture()


@pytest.fixture(scope="session")
def programs():
    return {
        "core": program_path("CORE_SUPERVISOR"),
        "wdog": program_path("WATCHDOG_PULSER"),
        "client": program_path("MQTT_CLIENT"),
        "compiler": program_path("UFF_COMPILER"),
    }


@pytest.fixture
def rig(scratch, programs):
    r = core_rig.Rig(scratch, programs)
    yield r
    if r.core is not None:
        # Shown by pytest only when the test failed.
        print("---- unit log\n" + "\n".join(r.core.log()[-200:]))


def compiled_unit(rig, broker, cid, will_topic, will_message):
    """Compiles the unit and installs its root files: the launch file, the
    watchdog pulser's and the client's configuration."""
    work = rig.s.path("/compile")
    mq.compile_client_file(os.path.abspath(rig.programs["compiler"]), work,
                           [("mqclient", mq.uff_client_object(broker.port, [("127.0.0.1", "Ether1")], login=cid,
                                                              will_topic=will_topic, will_message=will_message,
                                                              keepalive=4000))])
    for name in ("Launch.conf", "Watchdog.1.cfg", mq.CONFIG_NAME):
        shutil.copy(os.path.join(work, name), os.path.join(rig.config_dir, name))
    rig.s.install("WatchdogPulser", rig.programs["wdog"])
    rig.s.install("MqttLegacyClient", rig.programs["client"])
    os.makedirs(rig.s.path("/dev"), exist_ok=True)
    open(rig.s.path("/dev/watchdog"), "w").close()  # a plain file stands in for the device
