"""The chain the virtual-RTU process tests run: a pymodbus server behind
ModbusPoller as channel 1's RTU 5 (compiled from a UFF file by the real
compiler), the point databases of channels 1 and 2, channel 2's scan
scheduler and PodMaster as channel 2's internal master; MbTcpSlaved and
mbpoll as the outside host where a test asks for them."""

import os
import struct
import subprocess

from saltrune_test import dbm as db
from saltrune_test import host as host_rig
from saltrune_test import pods as rig
from saltrune_test import scan as sr
from saltrune_test import uff_builder as ub
from saltrune_test.devices import Farm
from saltrune_test.harness import (
    CMD_CONFIGURE, CMD_POLL, CMD_READ_TYPED, CMD_SCAN_ENTRY, CMD_SET_QUALITY, CMD_WRITE_DATA, MT_CONFIGURE,
    MT_REQUEST, Msg, free_port, program_path, send_to,
)
from saltrune_test.modbus import compile_uff

SRC_CH, SRC_RTU = 1, 5
N_SRC = 64         # the device's holding registers 40001..40064 in channel 1's database
HOST_UNIT = 1      # MbTcpSlaved's unit of virtual RTU 1
QUALITY = db.QUALITY


def source_uff(port):
    """Channel 1: RTU 5 on Modbus/TCP, one poll of the 64 registers."""
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(SRC_RTU, 1)])),
        ("os0101000005", ub.rtu_obj(name="SRC5", address=SRC_RTU, protocol=14, retries=1,
                                    polls=ub.modbus_poll(40001, 4, N_SRC, 40001))),
        ("rt0101000005", ub.rtdb_obj([(N_SRC, 4, 40001)])),
    ])


def fwd(src_addr, ptype, count, dst_addr, src_rtu=SRC_RTU, src_channel=SRC_CH):
    """A poll record of a virtual RTU reading from channel 1."""
    return rig.poll(src_channel, src_rtu, src_addr, ptype, count, dst_addr)


def words_of(reply):
    return list(struct.unpack_from("<%di" % (len(reply.payload) // 4), reply.payload))


class Chain:
    """rtus: (address, poll records, RTU flags) of channel 2's virtual
    RTUs; nodes: their point-database records (type, address, count)."""

    def __init__(self, scratch, rtus, nodes):
        self.scratch = scratch
        self.farm = Farm({"tcp": ("tcp", free_port())}, (SRC_RTU,), size=300)
        self.slave = None
        self.pm = rig.PodMaster(scratch, channel=2, internal=True, level="6")
        ch1 = compile_uff(scratch.path("/build"), source_uff(self.farm.specs["tcp"][1]),
                          ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % SRC_RTU))
        with open(os.path.join(ch1, "DBM.1.cfg"), "rb") as f:
            self.dbm1 = self.pm.start_dbm(f.read()[4:], channel=SRC_CH)
        self.poller = self._start_poller(os.path.join(ch1, "ModbusPoller%05d.1.cfg" % SRC_RTU))
        # Channel 2: its database, the virtual RTUs, then the scheduler polling them.
        body = []
        for addr, _, _ in rtus:
            n = db.Node(addr)
            for ptype, a, count in nodes:
                n.rec(ptype, a, count)
            body.append(n)
        self.dbm2 = self.pm.start_dbm(db.config_body(body))
        self.rows = {}
        scans = []
        for addr, polls, flags in rtus:
            self.pm.add_rtu(addr, polls, flags=flags)
            for k in range(len(polls)):
                self.rows[(addr, k + 1)] = len(scans)
                scans.append(sr.scan_record(addr, k + 1, 600, 0))
        self.scan = self.pm.start_scan(sr.table_body([sr.rtu_record(a) for a, _, _ in rtus], scans))
        self.client = self.pm.client

    def _start_poller(self, path):
        ln = self.pm.channel_launcher(SRC_CH)
        m = self.scratch.start(program_path("MODBUS_POLLER"), args=[str(ln.id), "ModbusPoller", "6", "MBQURY01"])
        qid = ln.registration("ModbusPoller")
        assert qid is not None, m.log()[-20:]
        m.qid = qid
        send_to(qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, ln.id, path.encode() + b"\0", len(path) + 22))
        r = ln.wait(lambda x: x.mtype == MT_CONFIGURE and x.reply_id == qid)
        assert r is not None and not r.refused, m.log()[-20:]
        ln.names["Rtu%05d" % SRC_RTU] = qid
        return m

    # -- the pieces
    def ask(self, module, cmd, body, timeout=10.0):
        send_to(module.qid, Msg(MT_REQUEST, cmd, self.client.id, body))
        r = self.client.recv(MT_REQUEST, timeout)
        assert r is not None, f"no answer to {cmd:#x}:\n" + "\n".join(module.log()[-20:])
        r.payload = r.payload[:r.length - 12]
        return r

    def poll_source(self):
        """One poll of the device by ModbusPoller, as channel 1's scheduler asks it."""
        r = self.ask(self.poller, CMD_POLL, struct.pack("<HHi", SRC_RTU, 1, self.dbm1.qid))
        assert not r.refused, "\n".join(self.poller.log()[-20:])

    def scan_entry(self, rtu, index):
        """CMD_SCAN_ENTRY to channel 2's scheduler for the RTU's poll record."""
        r = self.ask(self.scan, CMD_SCAN_ENTRY, struct.pack("<i", self.rows[(rtu, index)]))
        assert not r.refused, "\n".join(self.scan.log()[-20:])

    def points(self, module, rtu, addr, count):
        """(value, quality) of count points of a database."""
        r = self.ask(module, CMD_READ_TYPED, struct.pack("<iii", rtu, addr, count))
        assert not r.refused, (r, module.log()[-10:])
        out = []
        for k in range(count):
            d, v = struct.unpack_from("<II", r.payload, 12 + 8 * k)
            assert (d >> 12) & 0x3FFFF == addr + k, f"slot {k}: descriptor {d:#x}"
            out.append((v, bool(d & QUALITY)))
        return out

    def values(self, module, rtu, addr, count):
        return [v for v, _ in self.points(module, rtu, addr, count)]

    def write_db(self, module, rtu, addr, values):
        r = self.ask(module, CMD_WRITE_DATA, db.write_req(rtu, [(addr, len(values),
                                                                 struct.pack("<%dI" % len(values), *values))]))
        assert not r.refused

    def invalidate(self, module, rtu, addr, count):
        r = self.ask(module, CMD_SET_QUALITY, struct.pack("<iiii", rtu, addr, count, 0))
        assert not r.refused

    def host(self):
        """MbTcpSlaved on channel 2, unit HOST_UNIT standing for virtual RTU 1."""
        if self.slave is None:
            self.slave = host_rig.TcpSlave(self.scratch, [(HOST_UNIT, 2, 1)])
        return self.slave

    def mbpoll(self, ref, count=None, values=None):
        """mbpoll against MbTcpSlaved: a read of count holding registers from
        reference ref (1 = 40001), or a write of values there."""
        port = self.host().port
        args = ["mbpoll", "-m", "tcp", "-a", str(HOST_UNIT), "-t", "4", "-r", str(ref), "-p", str(port), "-1",
                "-o", "5"]
        if values is None:
            args += ["-c", str(count), "127.0.0.1"]
        else:
            args += ["127.0.0.1"] + [str(v) for v in values]
        out = subprocess.run(args, capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stdout + out.stderr + self.pm.log_tail()
        return host_rig.mbpoll_values(out)

    def close(self):
        try:
            if self.slave is not None:
                self.slave.close()
        finally:
            self.farm.close()
