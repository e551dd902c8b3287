"""Fixtures of the store-and-forward module's process tests: the real
StoreAndForward and PointDatabase in a scratch root; the test as root,
channel process, scan scheduler, RTU task and the watched publisher, whose
CMD_MOD_STAT answer the test switches between not connected and connected."""
import datetime
import os
import struct
import time

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test.harness import (CMD_MOD_STAT, MSG_REPLY, MT_CONTROL, TERMINATE_MAGIC, CMD_TERMINATE, Msg,
                                   Responder, program_path, send_to, wait_until)
from saltrune_test.fixtures import scratch_fixture

CHANNEL, RTU = 1, 5
CHANNEL_NAME, RTU_NAME = "North", "Pump5"
HEADER = "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value"
RBE_CLASS = 1
DAYS, PACE = 7, 1

U16, U32, R64, TXT = 40001, 40101, 40201, 40301


def node():
    n = db.Node(RTU)
    n.rec(db.UINT16, U16, 4, db.EN1)
    n.rec(db.UINT32, U32, 1, db.EN1)
    n.rec(15, R64, 1, db.EN1)  # REAL-64
    n.rec(db.STRING32, TXT, 1, db.EN1)
    return n


def _text(s, width):
    b = s.encode()
    return b[:width].ljust(width, b"\0")


def snf_config(monitor, delivery, mode=0, pace=PACE, days=DAYS, directory="/tmp/sdcard1/", only_tags=0, port=0,
               script="", rtus=((CHANNEL, RTU),)):
    """StoreAndForward0.1.cfg as the compiler writes it: header, the
    229-byte record, the RTU list."""
    rec = struct.pack("<H", mode) + _text(monitor, 16) + struct.pack("<HHIH", port, RBE_CLASS, pace, only_tags)
    rec += _text(directory, 64) + struct.pack("<HH", days, delivery) + _text(script, 129) + struct.pack("<HH", 0, 0)
    assert len(rec) == 229
    return struct.pack("<HH", 1, 1) + rec + struct.pack("<H", 2 * len(rtus)) + b"".join(
        struct.pack("<HH", c, r) for c, r in rtus)


class WatchedPublisher:
    """The watched process: answers CMD_MOD_STAT with its state word and
    keeps every other request (the replay requests) it gets."""

    def __init__(self):
        self.state = 0
        self.requests = []

        def answer(m):
            if m.cmd == CMD_MOD_STAT:
                return CMD_MOD_STAT | MSG_REPLY, struct.pack("<i", self.state) + bytes(60)
            self.requests.append(m)
            return None

        self.server = Responder(answer)
        self.id = self.server.id

    def close(self):
        self.server.close()


class Site:
    """The unit around one StoreAndForward."""

    def __init__(self, scratch, tags=None, names=None):
        self.s = scratch
        for d in ("/tmp/sdcard1", "/usr/saltrune/config/Channel%02d" % CHANNEL):
            os.makedirs(scratch.path(d), exist_ok=True)
        if tags:
            with open(scratch.path("/usr/saltrune/config/Channel%02d/Tags%05d.1.cfg" % (CHANNEL, RTU)), "w") as f:
                f.write("".join("%05d,%s,%d\n" % t for t in tags))
        self.dbm = db.Dbm(scratch, program_path("POINT_DATABASE"), db.config_body([node()]))
        self.scan = mq.ScanDesk({RTU: 0})
        self.task = mq.RtuTask(RTU_NAME)
        self.channel = mq.Desk({"DBM": self.dbm.module.qid, "SCAN": self.scan.id, "Rtu%05d" % RTU: self.task.id},
                               cfg_name=CHANNEL_NAME)
        self.publisher = WatchedPublisher()
        root_names = {"Channel%02d" % CHANNEL: self.channel.id, "SparkplugPublisher0": self.publisher.id}
        root_names.update(names or {})
        self.root = mq.Desk(root_names)
        scratch.write_core_msqid(self.root.id)
        # The tools run in the unit's bin folder and find the root from there.
        with open(scratch.path("/usr/saltrune/bin/CoreMSQID"), "w") as f:
            f.write("%x\n" % self.root.id)
        self.desks = [self.scan, self.task, self.channel, self.publisher, self.root]
        self.snf = None

    def start(self, config, level="6"):
        self.snf = self.s.start(program_path("STORE_AND_FORWARD"), service="StoreAndForward0", level=level,
                                logname="SNFWD0")
        assert self.s.register(self.snf) is not None, self.snf.log()
        path = self.s.path("/usr/saltrune/config/StoreAndForward0.1.cfg")
        with open(path, "wb") as f:
            f.write(config)
        assert self.s.configure(self.snf, path) is not None, self.snf.log()
        assert self.snf.wait_log("StoreAndForward Configured", timeout=20), self.snf.log()[-30:]
        return self.snf

    def day_file(self, when=None):
        d = datetime.datetime.fromtimestamp(when or time.time())
        return self.s.path("/tmp/sdcard1/SNF%02d_%05d/%s~%s~%s.csv" % (CHANNEL, RTU, CHANNEL_NAME, RTU_NAME,
                                                                      d.strftime("%Y%m%d")))

    def lines(self):
        # A test running over midnight has its records in two daily files.
        now = time.time()
        out = []
        for path in dict.fromkeys((self.day_file(now - 120), self.day_file(now))):
            try:
                with open(path) as f:
                    out += f.read().splitlines()
            except FileNotFoundError:
                pass
        return out

    def records(self):
        return [l for l in self.lines() if l and l[0] != "E"]

    def wait_records(self, n, timeout=20):
        assert wait_until(lambda: len(self.records()) >= n, timeout=timeout), (self.lines(), self.snf.log()[-40:])
        return self.records()

    def write(self, blocks):
        return self.dbm.client.write(RTU, blocks)

    def terminate(self, timeout=10):
        send_to(self.snf.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        return self.snf.wait_exit(timeout)

    def close(self):
        for d in self.desks:
            d.close()


scratch = scratch_fixture(log_lines=200)


@pytest.fixture
def site(scratch):
    st = Site(scratch, tags=[(U16, "FlowRate", 5)])
    yield st
    st.close()
