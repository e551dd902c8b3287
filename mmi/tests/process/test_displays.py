"""The shared channel and RTU displays against the running unit's channel
launchers, scan schedulers, point databases and Modbus RTU tasks."""
import os
import re
import signal
import time

from saltrune_test.harness import processes_of, wait_until
from saltrune_test.procs import children


def test_channel_table_shows_both_channels(site):
    out = site.probe("channels")
    assert re.search(r"\n   1 FIELD +Normal +1  \w", out), out
    assert re.search(r"\n   2 PLANT +Normal +2  \w", out), out


def test_rtu_list_and_node_table(site):
    out = site.probe("rtus", 2)
    assert "\n    7 PLAN7 " in out, out
    assert "\nx012c PLAN300 " in out, out
    assert "[result 2]" in out
    out = site.probe("rtdbs")
    assert re.search(r"\n   1     5 FIEL5 +(ON|OFF) ", out), out
    assert re.search(r"\n   2 x012c PLAN300 +(ON|OFF) ", out), out


def test_status_table_follows_the_polls(site):
    assert wait_until(lambda: re.search(r"\n    5 FIEL5 +\S+ +PollDone \d\d:\d\d:\d\d +[1-9]\d* +\d+ +\d+ +\d+", site.probe("status", 1)),
                      30, step=1), site.probe("status", 1)
    site.devices.stop(site.site_of_channel(2))
    try:
        assert wait_until(lambda: "Timeout" in site.probe("status", 2), 40, step=1), site.probe("status", 2)
    finally:
        site.devices.start(site.site_of_channel(2))


def _argv(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")]
    except OSError:
        return []


def _poller_of_channel(root, channel):
    """The Modbus RTU task process that channel's launcher started."""
    for pid in processes_of(root):
        argv = _argv(pid)
        if len(argv) > 2 and os.path.basename(argv[0]) == "SaltruneChan" and argv[2] == "Channel%02d" % channel:
            for kid, _ in children(pid):
                if os.path.basename(_argv(kid)[0] if _argv(kid) else "") == "ModbusPoller":
                    return kid
    return None


def test_stopped_rtu_task_prints_zombie_and_table_goes_on(site):
    pid = _poller_of_channel(site.unit.root, 2)
    assert pid, "no RTU task process of channel 2"
    os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        out = site.probe("status", 2)
        assert time.monotonic() - started >= 5, out  # each silent request costs its 6 s
        assert re.search(r"Zombie=1\? [0-9a-f]+\n", out), out
        assert "x012c" in out and "[result 2]" in out, out
    finally:
        os.kill(pid, signal.SIGCONT)


def test_channel_processes_are_collected(site):
    # Each channel's launch file names its point database, scan scheduler and
    # Modbus RTU task; a second walk without a fresh start appends again.
    out = site.probe("processes")
    m = re.search(r"root (\d+) once (\d+) twice (\d+)", out)
    assert m, out
    root, once, twice = map(int, m.groups())
    assert root >= 1, out
    assert once - root >= 6, out
    assert twice - once == once - root, out
