"""A whole unit under a scratch root: the supervisor starts the watchdog
pulser, a channel with its point database, a master for two RTUs and its
scan scheduler, and a module beside them; operator requests in the reset
file then stop, reconfigure or reboot it."""

import os
import struct

import pytest

from saltrune_test.core import alive, ipc_table, launch_record, queue_key, semaphore_sets, wait_until
from saltrune_test.harness import MT_REQUEST, word

PROBE_CMD_FIND_CHANNEL = 0x3F01


@pytest.fixture
def unit(rig):
    rig.s.install("WatchdogPulser", rig.programs["wdog"])
    rig.probe_program("ProbeA")
    rig.s.write_config("Watchdog.1.cfg", 1, 25, struct.pack("<I", 1))  # pulse every second
    for d in ("/dev", "/root"):
        os.makedirs(rig.s.path(d), exist_ok=True)
    open(rig.s.path("/dev/watchdog"), "w").close()
    rig.probe_config("ProbeA.1.cfg")
    rig.write_launch([launch_record(1, "Watchdog.1.cfg", "WatchdogPulser", "WDOG"),
                      rig.channel_tree(rtus=(1, 2)),
                      launch_record(1, "ProbeA.1.cfg", "ProbeA", "PROBEA")])
    rig.start()
    rig.running(["Watchdog", "Channel03", "ProbeA"])
    rig.await_channel()
    rig.queues = {n: rig.find(n) for n in ("Watchdog", "Channel03", "ProbeA")}
    rig.queues.update({n: rig.find(n, at=rig.chan) for n in ("DBM", "Rtu00001", "Rtu00002", "SCAN")})
    rig.pids = {n: queue_key(q) for n, q in rig.queues.items()}
    return rig


def operator_request(rig, content):
    with open(rig.s.path("/home/saltrune/reset"), "w") as f:
        f.write(content)


def unit_queues(rig):
    """Queues left in this IPC namespace, besides the test's own."""
    own = {q.id for q in rig.s.queues}
    return [row for row in ipc_table("msg") if row["msqid"] not in own]


def test_unit_starts_and_names_are_found_from_any_module(unit):
    with open(unit.s.path("/CoreMSQID")) as f:
        assert int(f.read(), 16) == unit.qid()
    assert sorted(semaphore_sets()) == list(range(1, unit.ports + 2))
    # ProbeA, a module at the root, finds an RTU task of channel 3.
    r = unit.ask(PROBE_CMD_FIND_CHANNEL, word(3) + b"Rtu00002\0", MT_REQUEST, to=unit.queues["ProbeA"])
    assert r is not None and r.word() == unit.queues["Rtu00002"], "\n".join(unit.core.log())
    assert unit.queues["Rtu00001"] == unit.queues["Rtu00002"]  # one master serves both


def test_reset_reconfigure_stops_the_whole_unit(unit):
    operator_request(unit, "reconfigure\n")
    assert unit.core.wait_exit(timeout=60) == 0, unit.core.log()
    with open(unit.s.path("/tmp/saltrune/Children.txt")) as f:
        children = f.read()
    for name in ("Channel03", "ProbeA"):
        assert f"..Killing {name} @ {unit.queues[name]}.." in children
    assert "Watchdog" not in children
    assert children.endswith("Calling Start\n")
    assert semaphore_sets() == {}
    assert "start" in unit.s.stub_calls()
    assert not os.path.exists(unit.s.path("/tmp/saltrune/stopping"))
    assert not os.path.exists(unit.s.path("/home/saltrune/reset"))
    assert wait_until(lambda: not any(alive(p) for p in unit.pids.values()), timeout=15), \
        {n: p for n, p in unit.pids.items() if alive(p)}
    assert wait_until(lambda: not unit_queues(unit), timeout=5), unit_queues(unit)


def test_reset_stop_halts(unit):
    operator_request(unit, "stop\n")
    wd = unit.pids["Watchdog"]
    assert wait_until(lambda: not alive(wd), timeout=40), unit.s.stub_calls()
    calls = unit.s.stub_calls()
    assert "halt" in calls and "reboot" not in calls
    assert "sync" in calls and sum(c.startswith("umount") for c in calls) == 2
    assert os.path.exists(unit.s.path("/root/halted.txt"))
    assert alive(unit.pids["ProbeA"])  # a halt takes the machine, not the modules


def test_reset_with_other_content_reboots_after_stopping_the_modules(unit):
    operator_request(unit, "please reboot\n")
    wd = unit.pids["Watchdog"]
    # The supervisor stops every module, starts nothing, and its terminate
    # sends the pulser down the stop path, which reboots again.
    assert wait_until(lambda: not alive(wd), timeout=40), unit.s.stub_calls()
    calls = unit.s.stub_calls()
    assert calls.count("reboot") >= 2, calls
    assert "start" not in calls and "halt" not in calls
    assert os.path.exists(unit.s.path("/tmp/saltrune/shutdown"))
    others = [p for n, p in unit.pids.items() if n != "Watchdog"]
    assert wait_until(lambda: not any(alive(p) for p in others), timeout=15)
