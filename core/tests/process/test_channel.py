"""The channel launcher seen from outside: started by the root supervisor
from a channel record, it launches its channel's Launch.conf and serves the
channel's names, and it takes its modules with it when it stops."""

import os
import signal
import struct

import pytest

from saltrune_test.core import CMD_LIST_CHILD, alive, cmdline, launch_record, queue_key, wait_until
from saltrune_test.harness import (
    CMD_FIND_NAME, CMD_GET_CFG_NAME, CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_SET_DIAG,
    CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONTROL, MT_FIND_NAME, MT_REQUEST, Msg, TERMINATE_MAGIC,
    above_notice, queue_exists, send_to, word,
)

CHANNEL_NAMES = ["DBM", "ProbePoller", "Rtu00002", "Rtu00007", "SCAN"]


@pytest.fixture
def channel(rig):
    """Channel03 with a point database, a master for two RTUs and a scan
    scheduler (all probes), and ProbeA beside it at the root."""
    rig.probe_program("ProbeA")
    rig.probe_config("ProbeA.1.cfg")
    rig.write_launch([rig.channel_tree(rtus=(2, 7)), launch_record(1, "ProbeA.1.cfg", "ProbeA", "PROBEA")])
    rig.start()
    rig.running(["Channel03", "ProbeA"])
    rig.await_channel()
    return rig


@pytest.fixture
def notice_channel(rig):
    """The channel fixture with every module at level 5, where the lines of
    an orderly stop (notices) show."""
    rig.probe_program("ProbeA")
    rig.probe_config("ProbeA.1.cfg")
    rig.write_launch([rig.channel_tree(rtus=(2, 7), level=5),
                      launch_record(1, "ProbeA.1.cfg", "ProbeA", "PROBEA", level=5)])
    rig.start(level="5")
    rig.running(["Channel03", "ProbeA"])
    rig.await_channel()
    return rig


def test_channel_launches_its_modules_in_order(channel):
    chan_pid = queue_key(channel.chan)
    assert os.path.basename(cmdline(chan_pid)[0]) == "SaltruneChan"
    assert cmdline(chan_pid)[1:] == [str(channel.qid()), "Channel03", "4", "CHANNL03"]

    names, end = channel.walk(at=channel.chan)
    assert [n for n, _ in names] == CHANNEL_NAMES
    qids = dict(names)
    programs = {n: os.path.basename(cmdline(queue_key(q))[0]) for n, q in names}
    assert programs == {"DBM": "ProbeDbm", "ProbePoller": "ProbePoller", "Rtu00002": "ProbePoller",
                        "Rtu00007": "ProbePoller", "SCAN": "ProbeScan"}
    assert qids["Rtu00002"] == qids["Rtu00007"] == qids["ProbePoller"]
    assert (end.cmd, end.length, end.word(0), end.word(1)) == (CMD_LIST_CHILD | MSG_REPLY | MSG_ERROR, 20, 2, 5)
    # Each master's file reached it; the channel's modules are its, not the root's.
    for rtu in ("00002", "00007"):
        assert channel.logged(f"Configured {channel.config_dir}/Channel03/ProbePoller{rtu}.1.cfg")
    assert channel.find("DBM") is None
    assert [n for n, _ in channel.walk()[0]] == ["Channel03", "ProbeA"]


def test_lookups_across_the_channel(channel):
    # As MSQID_Find_Channel(3, "Rtu00002") does from anywhere: the root
    # names the channel, the channel names the RTU's task.
    chan = channel.find("Channel03")
    rtu = channel.find("Rtu00002", at=chan)
    assert rtu is not None and queue_exists(rtu)
    assert channel.find("Rtu00003", at=chan) is None

    # Answers come on the request's own type with length 16.
    for mtype in (MT_FIND_NAME, MT_REQUEST, MT_CONTROL):
        r = channel.ask(CMD_FIND_NAME, b"DBM\0", mtype, to=chan)
        assert (r.mtype, r.cmd, r.length, r.reply_id) == (mtype, CMD_FIND_NAME | MSG_REPLY, 16, chan)
    # The dial-backup walker lists on type 2000 and reads at most 48 bytes.
    for i in range(len(CHANNEL_NAMES) + 1):
        r = channel.list_child(i, at=chan)
        assert r.mtype == MT_REQUEST and r.length <= 48


def test_channel_control_requests(channel):
    chan = channel.chan
    r = channel.ask(CMD_GET_DIAG_NAME, mtype=MT_CONTROL, to=chan)
    assert (r.cmd, r.text()) == (0x400A, "CHANNL03")
    r = channel.ask(CMD_MOD_STAT, mtype=MT_CONTROL, to=chan)
    assert (r.cmd, r.length, r.word()) == (0x4001, 16, 0)
    r = channel.ask(CMD_SET_DIAG, word(9), mtype=MT_CONTROL, to=chan)
    assert (r.cmd, r.word()) == (0x4003, 9)
    assert channel.ask(CMD_GET_DIAG, mtype=MT_CONTROL, to=chan).word() == 6
    # The publishers take the channel's name for their topics, on any type.
    for mtype, payload in ((MT_CONTROL, word(0)), (MT_REQUEST, b"")):
        r = channel.ask(CMD_GET_CFG_NAME, payload, mtype=mtype, to=chan)
        assert (r.mtype, r.cmd, r.text()) == (mtype, CMD_GET_CFG_NAME | MSG_REPLY, "North Field")
    for code in (0x1234, CMD_MOD_STAT | 0x10000):
        r = channel.ask(code, word(0), mtype=MT_CONTROL, to=chan)
        assert (r.cmd, r.length, r.word()) == (code | MSG_REPLY | MSG_ERROR, 16, 1), hex(code)

    r = channel.ask(CMD_TERMINATE, word(0x1234), mtype=MT_CONTROL, to=chan)
    assert (r.cmd, r.length, r.word()) == (CMD_TERMINATE | MSG_REPLY | MSG_ERROR, 16, -99)
    assert channel.logged("CHANNL03: BAD Magic Number 0x1234")
    # Requests without a reply queue are not carried out: it still runs.
    send_to(chan, Msg(MT_CONTROL, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    assert channel.ask(CMD_MOD_STAT, mtype=MT_CONTROL, to=chan).word() == 0


def test_terminate_stops_the_channels_modules_first(notice_channel):
    channel = notice_channel
    chan_pid = queue_key(channel.chan)
    before = len(channel.core.log())
    pids = {queue_key(q) for _, q in channel.walk(at=channel.chan)[0]}
    send_to(channel.chan, Msg(MT_CONTROL, CMD_TERMINATE, channel.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert channel.logged(f"Core child {chan_pid} death detected.", timeout=10), channel.core.log()
    assert channel.logged("CHANNL03: Exiting")
    assert not queue_exists(channel.chan)
    assert channel.s.parent.recv(0, timeout=0.1) is None  # stops without a reply
    # The point database, the master and the scan scheduler got CMD_TERMINATE.
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout=10)
    assert wait_until(lambda: channel.log_text().count("Stopping for Reconfigure") == 3)
    assert channel.find("ProbeA") is not None  # the root's modules go on
    # An orderly stop: nothing above notice from the channel and its modules.
    # The root was not asked and says so: one of its modules left.
    lines = [l for l in channel.core.log()[before:] if " CORE: " not in l]
    assert not above_notice(lines), lines


def test_sigterm_to_the_root_reaches_the_channels_modules(notice_channel):
    channel = notice_channel
    before = len(channel.core.log())
    pids = {queue_key(q) for _, q in channel.walk(at=channel.chan)[0]}
    pids.add(queue_key(channel.chan))
    channel.core.proc.send_signal(signal.SIGTERM)
    assert channel.core.wait_exit(timeout=10) == 0
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout=10), channel.core.log()
    assert channel.logged("notice CHANNL03: Channel03 shutting down on signal 15")
    assert channel.logged("notice CORE: Moltraze/Saltrune shutting down")
    assert not above_notice(channel.core.log()[before:]), channel.core.log()[before:]


def _channel_pids(rig):
    return {n: queue_key(q) for n, q in rig.walk(at=rig.chan)[0]}


def test_killed_module_restarts_the_channel(channel):
    before = _channel_pids(channel)
    scan = before["SCAN"]
    os.kill(scan, signal.SIGKILL)
    assert channel.logged(f"CHANNL03: SCAN (pid {scan}) ended: signal 9 (SIGKILL)", timeout=10), channel.core.log()
    assert channel.logged("CHANNL03: Channel03 restarting its modules after the end of SCAN (1 of 3 within a minute)")
    # The rest went with it, and the whole Launch.conf ran again in order.
    assert wait_until(lambda: not any(alive(p) for p in before.values()), timeout=10), channel.core.log()
    assert wait_until(lambda: channel.find("SCAN", at=channel.chan) is not None, timeout=15), channel.core.log()
    after = _channel_pids(channel)
    assert sorted(after) == CHANNEL_NAMES
    assert not set(after.values()) & set(before.values())
    for rtu in ("00002", "00007"):
        assert channel.log_text().count(f"Configured {channel.config_dir}/Channel03/ProbePoller{rtu}.1.cfg") == 2
    assert channel.find("Channel03") == channel.chan  # the launcher itself went on
    assert "Channel03 (pid" not in channel.log_text()


def test_killed_channel_launcher_leaves_no_orphan_and_is_started_again(channel):
    before = _channel_pids(channel)
    old_chan = channel.chan
    chan_pid = queue_key(old_chan)
    os.kill(chan_pid, signal.SIGKILL)
    assert channel.logged(f"CORE: Channel03 (pid {chan_pid}) ended: signal 9 (SIGKILL)", timeout=10), \
        channel.core.log()
    # Its modules end with it instead of running on as orphans ...
    assert wait_until(lambda: not any(alive(p) for p in before.values()), timeout=10), \
        {n: p for n, p in before.items() if alive(p)}
    # ... and the root starts the channel again, which launches them anew.
    assert wait_until(lambda: channel.find("Channel03") not in (None, old_chan), timeout=15), channel.core.log()
    channel.await_channel()
    assert sorted(_channel_pids(channel)) == CHANNEL_NAMES
    assert not queue_exists(old_chan)  # the dead launcher's queue was removed
    assert channel.find("ProbeA") is not None
