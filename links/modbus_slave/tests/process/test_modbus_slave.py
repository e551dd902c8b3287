"""ModbusSlave on a socat pty pair: a real PointDatabase as channel 1's
database, the test serving the names; the host is mbpoll or raw frames."""

import os
import select
import signal
import struct
import subprocess
import time
import tty

import pytest

from saltrune_test.harness import modbus_crc as harness_modbus_crc
from saltrune_test.harness import MSG_REPLY, Msg, Responder, queue_exists, send_to, wait_until
from saltrune_test import dbm as rig
from saltrune_test.commands import (
    CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_SET_DIAG, CMD_TERMINATE, CMD_WRITE_DATA, TERMINATE_MAGIC,
)
from saltrune_test import host as host_rig

SLAVE, CHANNEL, RTU, COM = 5, 1, 17, 1
VALUES = list(range(100, 110))


crc16 = harness_modbus_crc


def frame(*body):
    b = bytes(body)
    return b + struct.pack("<H", crc16(b))


class Rig:
    def __init__(self, scratch, flags=0, mode=0, extra_atts=()):
        self.scratch = scratch
        self.dbm = host_rig.point_database(scratch, RTU, [(rig.UINT16, 40001, 20)], [(40001, VALUES)])
        self.chan = host_rig.serve_channel(scratch, CHANNEL, {"DBM": self.dbm.qid}, {"DBM": self.dbm.qid})

        os.makedirs(scratch.path("/dev"), exist_ok=True)
        self.host_path = scratch.path("/host")
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + scratch.path("/dev/obncomm%d" % COM),
             "pty,raw,echo=0,link=" + self.host_path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: os.path.exists(self.host_path) and
                          os.path.exists(scratch.path("/dev/obncomm%d" % COM)))
        self.host = os.open(self.host_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.host)

        self.atts = [(SLAVE, CHANNEL, RTU), (9, 0xFFFF, RTU)] + list(extra_atts)
        self.slave = host_rig.serial_slave(scratch, COM, self.atts, flags=flags, mode=mode)
        assert self.read(1.0) == b"$"

    def lines(self):
        with open(self.scratch.path("/dev/obncomm%d.lines" % COM)) as f:
            return dict(l.strip().split("=") for l in f if "=" in l)

    def set_rts(self):
        on = self.lines()
        on["RTS"] = "1"
        with open(self.scratch.path("/dev/obncomm%d.lines" % COM), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in on.items()))

    def read(self, quiet=0.3, limit=1.0):
        """Bytes from the host end until the line has been quiet for a while."""
        out = b""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.host], [], [], quiet)
            if not r:
                break
            out += os.read(self.host, 512)
        return out

    def ask(self, data, quiet=0.3):
        self.read(0.05)
        os.write(self.host, data)
        return self.read(quiet)

    def mbpoll(self, addr, count=10, timeout=1):
        return subprocess.run(["mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", str(addr), "-t", "4",
                               "-r", "1", "-c", str(count), "-1", "-o", str(timeout), self.host_path],
                              capture_output=True, text=True, timeout=30)

    def close(self):
        os.close(self.host)
        self.socat.send_signal(signal.SIGTERM)
        self.socat.wait(timeout=5)


@pytest.fixture
def unit(scratch):
    r = Rig(scratch)
    yield r
    r.close()


def test_mbpoll_reads_ten_registers(unit):
    out = unit.mbpoll(SLAVE)
    assert out.returncode == 0, out.stdout + out.stderr + "\n".join(unit.slave.log())
    assert host_rig.mbpoll_values(out) == {i + 1: v for i, v in enumerate(VALUES)}


def test_unattached_address_gets_no_answer_and_the_next_is_answered(unit):
    assert unit.ask(frame(6, 3, 0, 0, 0, 10)) == b""
    out = unit.mbpoll(SLAVE, count=3)
    assert out.returncode == 0, out.stdout + out.stderr
    assert host_rig.mbpoll_values(out) == {1: 100, 2: 101, 3: 102}


@pytest.mark.parametrize("bad", [
    frame(SLAVE, 16, 0, 0, 0, 0x7F, 255, *([0] * 255)),            # byte count 255: longer than the buffer
    frame(SLAVE, 16, 0, 0, 0, 0x7F, 255, *([SLAVE] * 255)),
    frame(SLAVE, 0x41, 0, 0, 255, *([0] * 255)),                    # PLC message of 255 bytes
    frame(SLAVE, 3, 0, 0, 0, 10)[:-1] + b"\0",                      # bad CRC
    frame(SLAVE, 3, 0, 0),                                          # cut short
    bytes([0x99] * 300),                                            # garbage
], ids=["count-255", "count-255-address-bytes", "plc-255", "bad-crc", "cut-short", "garbage"])
def test_a_dropped_frame_does_not_disturb_the_next(unit, bad):
    assert unit.ask(bad) == b""
    want = frame(SLAVE, 3, 4, 0, 100, 0, 101)
    assert unit.ask(frame(SLAVE, 3, 0, 0, 0, 2)) == want
    assert unit.slave.proc.poll() is None


def test_unattached_address_with_mbpoll(unit):
    assert unit.mbpoll(6).returncode != 0
    out = unit.mbpoll(SLAVE, count=2)
    assert out.returncode == 0, out.stdout + out.stderr
    assert host_rig.mbpoll_values(out) == {1: 100, 2: 101}


@pytest.mark.parametrize("mode, rts_after", [(0, "0"), (1, "1")])
def test_rts_is_dropped_after_a_response_only_without_handshake(scratch, mode, rts_after):
    r = Rig(scratch, mode=mode)
    try:
        assert r.lines()["DTR"] == "1"
        r.set_rts()
        assert r.ask(frame(SLAVE, 3, 0, 0, 0, 1)) == frame(SLAVE, 3, 2, 0, 100)
        assert wait_until(lambda: r.lines()["RTS"] == rts_after, timeout=2)
    finally:
        r.close()


@pytest.mark.parametrize("req, want", [
    (frame(SLAVE, 3, 0, 1, 0, 1), frame(SLAVE, 3, 2, 0, 101)),
    (frame(SLAVE, 7), frame(SLAVE, 0x87, 1)),                        # unsupported: exception 1 regardless of flags
    (frame(SLAVE, 8, 0, 0, 0x12, 0x34), frame(SLAVE, 8, 0, 0, 0x12, 0x34)),  # echo
    (frame(SLAVE, 3, 0, 0, 0, 126), b""),                           # engine exception, flag bit 0 clear
], ids=["read", "function-7", "diagnostic-echo", "engine-exception-unsent"])
def test_answers(unit, req, want):
    assert unit.ask(req) == want


def test_engine_exceptions_are_sent_with_flag_bit_0(scratch):
    r = Rig(scratch, flags=0x01)
    try:
        assert r.ask(frame(SLAVE, 3, 0, 0, 0, 126)) == frame(SLAVE, 0x83, 3)
    finally:
        r.close()


def test_flag_0x08_refuses_function_8(scratch):
    r = Rig(scratch, flags=0x08)
    try:
        assert r.ask(frame(SLAVE, 8, 0, 0, 0x12, 0x34)) == frame(SLAVE, 0x88, 1)
    finally:
        r.close()


def test_mod_stat_reports_counters_attachments_and_port(unit):
    assert unit.ask(frame(SLAVE, 3, 0, 0, 0, 1)) != b""
    assert unit.ask(frame(6, 3, 0, 0, 0, 1)) == b""

    # An answer is counted once its write has returned, which can be after
    # the host has read it.
    def status():
        st = unit.slave.request(CMD_MOD_STAT)
        assert st is not None and st.cmd == CMD_MOD_STAT | MSG_REPLY
        return st if struct.unpack_from("<i", st.payload, 12)[0] == 1 else None
    m = wait_until(status)
    assert m is not None
    assert m.length == 80 + 8 * len(unit.atts)
    zero, level, recv, sent, last, count = struct.unpack_from("<6i", m.payload)
    assert (zero, level, recv, sent, count) == (0, 6, 1, 1, len(unit.atts))
    assert last > 0
    off = 24
    assert [struct.unpack_from("<iHH", m.payload, off + 8 * i) for i in range(count)] == unit.atts
    off += 8 * count
    assert struct.unpack_from("<ii", m.payload, off) == (1, COM)
    assert m.payload[off + 8:off + 44] == host_rig.serial_settings()


def test_control_codes(unit):
    m = unit.slave.request(CMD_SET_DIAG, struct.pack("<i", 9))
    assert m is not None and not m.refused
    assert unit.slave.request(CMD_GET_DIAG).word() == 6
    assert unit.slave.request(CMD_GET_DIAG_NAME).text() == "MBSLAVE"
    m = unit.slave.request(99)
    assert m.refused and m.word() == 1


def test_terminate_needs_the_magic(unit):
    m = unit.slave.request(CMD_TERMINATE, struct.pack("<I", 1234))
    assert m is not None and m.refused and m.word() == -99
    assert unit.slave.wait_log("BAD Magic Number 0x4d2")
    # still serving
    assert unit.ask(frame(SLAVE, 3, 0, 0, 0, 1)) == frame(SLAVE, 3, 2, 0, 100)
    send_to(unit.slave.qid, Msg(4000, CMD_TERMINATE, unit.scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert unit.slave.wait_exit(10) == 0, unit.slave.log()
    assert any("serial port" in l for l in unit.slave.log())


def test_malformed_configuration_ends_the_slave_cleanly(scratch):
    # Attachment bytes announcing more records than the file holds.
    slave = host_rig.serial_slave(scratch, COM, [(SLAVE, CHANNEL, RTU)], attachment_bytes=800)
    assert slave.wait_exit(10) == 1, slave.log()
    assert any("Bad configuration file" in l for l in slave.log())
    assert not queue_exists(slave.qid)


@pytest.mark.parametrize("flags", [0, 0x01])
def test_a_broadcast_is_carried_out_and_never_answered(scratch, flags):
    """Unit 0 on a multidrop line: every slave takes it, none answers, not
    even with an exception (flag bit 0 sends the engine's exceptions)."""
    r = Rig(scratch, flags=flags, extra_atts=[(0, CHANNEL, RTU)])
    # The attached RTU's protocol task answers every request as done.
    task = Responder(lambda m: (m.cmd | MSG_REPLY, struct.pack("<i", 0)))
    r.chan.names["Rtu%05d" % RTU] = task.queue.id
    try:
        assert r.ask(frame(0, 6, 0, 2, 0, 99)) == b""
        assert wait_until(lambda: len(task.got) == 1), r.slave.log()
        words = struct.unpack_from("<6i", task.got[0].payload)
        assert task.got[0].cmd == CMD_WRITE_DATA and words == (RTU, 40003, 1, 99, 0, 0)
        assert r.ask(frame(0, 16, 0, 4, 0, 2, 4, 0, 7, 0, 8)) == b""
        assert wait_until(lambda: len(task.got) == 2), r.slave.log()
        assert struct.unpack_from("<7i", task.got[1].payload) == (RTU, 40005, 2, 7, 8, 0, 0)
        for req in (frame(0, 3, 0, 0, 0, 2),          # a read has nobody to go to
                    frame(0, 3, 0, 0, 0, 126),        # engine exception
                    frame(0, 7),                      # unsupported function
                    frame(0, 8, 0, 0, 0x12, 0x34)):   # echo
            assert r.ask(req) == b"", req.hex()
        # the addressed unit is answered as ever
        assert r.ask(frame(SLAVE, 3, 0, 0, 0, 1)) == frame(SLAVE, 3, 2, 0, 100)
        assert r.ask(frame(SLAVE, 7)) == frame(SLAVE, 0x87, 1)
        assert r.slave.proc.poll() is None
    finally:
        task.close()
        r.close()
