"""A channel that restarts its modules in a whole unit: its RTU's changes
are published by report by exception (MqttPublisher), as JSON documents
(JsonPublisher) and as Sparkplug DDATA (the edge node), and a ReportProc
subscription row writes into its point database. The channel's master,
point database and scan scheduler are each killed outright twice; every
time the channel comes back with new queues, and within 30 s the next
change reaches all three subscribers and the next subscription write
lands. The publisher's failed visits while the channel is away are logged
once, then as counts."""
import os
import signal
import time

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.mqtt import Peer
from saltrune_test.report_unit import RTU, running
from saltrune_test.unit import build_tree

import pump
from restart_paths import AT, KILL_SPACING, WITHIN, RestartSite, Subscribers, automation, subscription_lands

# The point database runs under its launch files' name.
VICTIMS = ("ModbusPoller", "BasicPointDatabase", "ScanScheduler")


@pytest.fixture(scope="module")
def site():
    if not os.environ.get("SPARKPLUG_PB2_DIR"):
        pytest.skip("SPARKPLUG_PB2_DIR is not set")
    s = RestartSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True, sparkplug=True,
                    extra_points={RTU: [{"type": "UINT16", "count": 4, "at": AT}]})
    yield from running(s)


def test_publishing_and_subscription_writes_survive_every_channel_restart(site):
    subs = Subscribers(site.broker.port)
    writer = Peer(site.broker.port)
    try:
        # Before any restart: the path works at all.
        site.devices.set_hr(RTU, 0, [500])
        assert wait_until(lambda: subs.reached(500, 0), 60, step=0.5), (subs.missing(500, 0), site.log())
        assert subscription_lands(site, writer, 500), site.log()
        value, last_kill = 600, 0.0
        for victim in VICTIMS:
            for turn in (1, 2):
                pause = KILL_SPACING - (time.monotonic() - last_kill)
                if pause > 0:
                    time.sleep(pause)
                old = site.pid(victim)
                since = len(subs.seen)
                os.kill(old, signal.SIGKILL)
                last_kill = time.monotonic()
                # The channel is back when its new module runs.
                assert wait_until(lambda: site.pids(victim) and site.pids(victim)[0] != old, 10, step=0.2), \
                    (victim, site.log())
                value += 1
                site.devices.set_hr(RTU, 0, [value])
                assert wait_until(lambda: subs.reached(value, since), WITHIN, step=0.5), \
                    (victim, turn, subs.missing(value, since), site.log())
                assert subscription_lands(site, writer, value), (victim, turn, site.log())
    finally:
        writer.close()
        subs.close()
    # Logged once, then as counts: never once per visit of the RTU.
    lines = [l for l in site.log_lines() if "GetRtuStat returned error Chan=1 Rtu=5" in l]
    assert len(lines) <= 2 * len(VICTIMS) * 2, lines
