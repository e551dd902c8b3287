"""PodMaster's RTU files and a rig that runs it as a channel's launcher
does: pods built row by row, IntPoller/PodMaster files written directly
(laid out as runtime/include/saltrune/files/rtu_config_pods.hpp defines them),
the launcher and the root answering the look-ups, real point databases and
scan schedulers where a test asks for them."""

import os
import re
import struct

from .commands import *  # noqa: F401,F403 - the command codes, for the tests as pods.CMD_*
from . import dbm
from .harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, MT_CONTROL, MT_REQUEST,
    Msg, NameServer, Queue, program_path, send_to,
)

_HERE = os.path.dirname(os.path.abspath(__file__))
_SRC = os.path.join(_HERE, "..", "..")
HEADER = os.path.join(_SRC, "runtime", "include", "saltrune", "files", "rtu_config_pods.hpp")
NAMES_SOURCE = os.path.join(_SRC, "runtime", "include", "saltrune", "pod_function_names.hpp")


def _header_constants(path=HEADER):
    """The plain literal constants of the header (OPER_*, IM_*, words)."""
    found = {}
    pat = re.compile(r"^\s*inline\s+constexpr\s+[\w:]+\s+([A-Z][A-Z0-9_]*)\s*=\s*(0[xX][0-9A-Fa-f]+|\d+)u?\s*(?:<<\s*(\d+))?\s*;")
    with open(path) as f:
        for line in f:
            m = pat.match(line)
            if m:
                v = int(m.group(2), 0)
                found[m.group(1)] = v << int(m.group(3)) if m.group(3) else v
    return found


_C = _header_constants()
OPER_CONST, OPER_RTDB, OPER_TEXT = _C["OPER_CONST"], _C["OPER_RTDB"], _C["OPER_TEXT"]
OPER_FLOAT, OPER_INTEGER, OPER_MARKED = _C["OPER_FLOAT"], _C["OPER_INTEGER"], _C["OPER_MARKED"]
END_WORD = _C["POD_END_WORD"]
IM_READ_ONLY, IM_REFUSE_UNCOVERED = _C["IM_READ_ONLY"], _C["IM_REFUSE_UNCOVERED"]
IM_WRITE_WO_TRIGGER, IM_COMPILED, IM_POLL_OVERRIDE = _C["IM_WRITE_WO_TRIGGER"], _C["IM_COMPILED"], _C["IM_POLL_OVERRIDE"]
IM_IGNORE_QUALITY, IM_LINUX_3XX = _C["IM_IGNORE_QUALITY"], _C["IM_LINUX_3XX"]
IM_COPY_SCAN = 1 << 31

POLL_RUN_POD = 770
ALIAS_BIT = 0x4000
MT_POD_FIND = 1989


def _function_names(path=NAMES_SOURCE):
    """name -> code from the one table of pod function names."""
    with open(path) as f:
        text = f.read()
    body = text[text.index("PodFunctionNames[") :]
    body = body[body.index("{") + 1 : body.index("};")]
    return {name: code for code, name in enumerate(re.findall(r'"((?:[^"\\]|\\.)*)"', body))}


FUNCTIONS = _function_names()


def code_of(fn):
    """A function code from its name ("For Loop") or the code itself."""
    return fn if isinstance(fn, int) else FUNCTIONS[fn]


# ------------------------------------------------------------------ the files

def operand_bytes(operand):
    """12 operand bytes: an int or float as its compiled value in the first
    four, text or bytes as they are."""
    if isinstance(operand, bool) or isinstance(operand, int):
        raw = struct.pack("<i", operand) if operand < 0x80000000 else struct.pack("<I", operand)
    elif isinstance(operand, float):
        raw = struct.pack("<f", operand)
    elif isinstance(operand, str):
        raw = operand.encode()
    else:
        raw = bytes(operand)
    assert len(raw) <= 12, operand
    return raw.ljust(12, b"\0")


def row(src, fn, oper_type=OPER_CONST, operand=b"", dst=0, cast=0):
    """One 23-byte PodRow: source, function (name or code), OperType,
    operand, destination, CastAs."""
    return struct.pack("<iBB", src, code_of(fn), oper_type) + operand_bytes(operand) + struct.pack("<iB", dst, cast)


def pod(number, rows, pace=0, loop_limit=0, block=None):
    """One pod of the section: B, number, PodHead, rows. block overrides B."""
    body = struct.pack("<HHI", pace, loop_limit, len(b"".join(rows))) + b"".join(rows)
    return struct.pack("<II", len(body) if block is None else block, number) + body


def serial_port(port, baud=9600, data_bits=8, parity=0, even=0, handshake=0):
    """A 44-byte PodSerialPort: port, the 36 SerialSettings bytes (baud,
    stop, word, parenb, pareven, parstick, mode, w_up, w_down), handle 0."""
    settings = struct.pack("<Iiiiiiiii", baud, 1, data_bits, parity, even, 0, handshake, 0, 0)
    return struct.pack("<I", port) + settings + struct.pack("<I", 0)


def pod_section(pods, ports=()):
    return b"".join(pods) + struct.pack("<II", END_WORD, len(ports)) + b"".join(ports)


def poll(src_channel=0, src_rtu=0, src_addr=0, ptype=0, count=0, dst_addr=0):
    """One 20-byte poll record of the file."""
    return struct.pack("<HHIHhII", src_channel, src_rtu, src_addr, ptype, count, dst_addr, 0xFFFFFFFF)


def pod_poll(number):
    """The poll record that runs pod number."""
    return poll(ptype=POLL_RUN_POD, count=number)


def rtu_file(address, polls=(), name="VRTU", flags=IM_COPY_SCAN, pacing=0, section=b"", version=1, revision=1,
             paths=0):
    """A whole RTU file: header, frame, flags, null circuit, polls, pods."""
    table = b"".join(polls)
    return (struct.pack("<HHi", version, revision, address) + name.encode()[:16].ljust(16, b"\0")
            + struct.pack("<IIII", 3, 1000, pacing, flags) + struct.pack("<III", 4, len(table), paths)
            + table + section)


def write_file(folder, program, address, data):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "%s%05d.1.cfg" % (program, address))
    with open(path, "wb") as f:
        f.write(data)
    return path


# ------------------------------------------------------------------ the rig

def Names(names=None):
    """A root or channel launcher: look-ups of any message type answered
    from its table, registrations and other messages kept."""
    return NameServer(names, launcher=True)


class PodMaster:
    """PodMaster started as the launcher of channel `channel` starts it
    (internal master "INTQRY%02d" or null master "PODMTR%02d"), the root
    answering "Channel%02d", the launcher "DBM", "SCAN" and "Rtu%05d"."""

    def __init__(self, scratch, channel=2, internal=True, level="6", names=None, program_var="POD_MASTER"):
        self.scratch = scratch
        self.channel = channel
        self.cfg = scratch.path("/usr/saltrune/config/Channel%02d" % channel)
        self.root = self._names({})
        scratch.write_core_msqid(self.root.id)
        self.launchers = {}
        self.launcher = self.channel_launcher(channel, names)
        self.client = self._queue()
        self.logname = ("INTQRY%02d" if internal else "PODMTR%02d") % channel
        self.program = "IntPoller" if internal else "PodMaster"
        self.module = scratch.start(program_path(program_var), args=[str(self.launcher.id), self.logname, level,
                                                                     self.logname])
        qid = self.launcher.registration(self.logname)
        assert qid is not None, "PodMaster did not register:\n" + self.log_tail()
        self.module.qid = qid
        self.qid = qid

    # -- set-up
    def _queue(self):
        q = Queue()
        self.scratch.queues.append(q)
        return q

    def _names(self, names):
        n = Names(names)
        self.scratch.servers.append(n)
        return n

    def channel_launcher(self, channel, names=None):
        """The launcher of a channel ("Channel%02d" at the root)."""
        if channel not in self.launchers:
            ln = self._names(names or {})
            self.launchers[channel] = ln
            self.root.names["Channel%02d" % channel] = ln.id
        elif names:
            self.launchers[channel].names.update(names)
        return self.launchers[channel]

    def start_module(self, program, service, logname, config_name, body, channel=None, level="4", env=None):
        """A module with the channel's launcher as parent, configured with
        <config folder>/<config_name> holding the version header and body;
        entered under service in the launcher's names."""
        ch = self.channel if channel is None else channel
        ln = self.channel_launcher(ch)
        m = self.scratch.start(program, args=[str(ln.id), service, level, logname], env=env)
        qid = ln.registration(service)
        assert qid is not None, f"{service} did not register:\n" + "\n".join(m.log()[-20:])
        m.qid = qid
        folder = self.scratch.path("/usr/saltrune/config/Channel%02d" % ch)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, config_name)
        with open(path, "wb") as f:
            f.write(struct.pack("<HH", 1, 1) + body)
        raw = path.encode() + b"\0"
        send_to(qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, ln.id, raw, len(path) + 22))
        got = ln.wait(lambda r: r.mtype == MT_CONFIGURE and r.reply_id == qid)
        assert got is not None, f"{service} took no configuration:\n" + "\n".join(m.log()[-20:])
        ln.names[service] = qid
        return m

    def start_dbm(self, body, channel=None, level="4"):
        """A real PointDatabase as the channel's "DBM"; body is DBM.1.cfg
        after its header (dbm.config_body)."""
        ch = self.channel if channel is None else channel
        return self.start_module(program_path("POINT_DATABASE"), "DBM", "CHN%02dDBM" % ch, "DBM.1.cfg", body,
                                 channel=ch, level=level)

    def start_scan(self, body, channel=None, level="4"):
        """A real ScanScheduler as the channel's "SCAN" (scan.table_body)."""
        ch = self.channel if channel is None else channel
        return self.start_module(program_path("SCAN_SCHEDULER"), "SCAN", "CHN%02dSCN" % ch, "SCAN.1.cfg", body,
                                 channel=ch, level=level, env=self.scratch.env(TZ="UTC"))

    # -- configuration
    def write_rtu(self, address, data, program=None):
        return write_file(self.cfg, program or self.program, address, data)

    def configure(self, path, timeout=5.0):
        """One CMD_CONFIGURE as the launcher sends it; the answer (None:
        none). A configured RTU's "Rtu%05d" is entered at the launcher."""
        raw = path.encode() + b"\0"
        send_to(self.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.launcher.id, raw, len(path) + 22))
        r = self.launcher.wait(lambda m: m.mtype == MT_CONFIGURE and m.reply_id == self.qid, timeout)
        if r is not None and not r.refused:
            m = re.search(r"(\d{5})\.1\.cfg$", path)
            if m:
                self.launcher.names["Rtu%s" % m.group(1)] = self.qid
        return r

    def add_rtu(self, address, polls=(), **kw):
        """Writes and configures one RTU file; asserts it was taken."""
        r = self.configure(self.write_rtu(address, rtu_file(address, polls, **kw)))
        assert r is not None and r.cmd == CMD_CONFIGURE | MSG_REPLY, (r, self.log_tail())
        return r

    # -- requests
    def ask(self, cmd, body=b"", mtype=MT_REQUEST, timeout=10.0, reply_q=None, length=None):
        q = reply_q or self.client
        send_to(self.qid, Msg(mtype, cmd, q.id, body, length))
        return q.recv(mtype, timeout)

    def poll(self, rtu, index, dbm_qid=-1, **kw):
        return self.ask(CMD_POLL, struct.pack("<HHi", rtu, index, dbm_qid), **kw)

    def write(self, rtu, addr, values, **kw):
        return self.ask(CMD_WRITE_DATA, struct.pack("<iii", rtu, addr, len(values))
                        + b"".join(struct.pack("<i", v) for v in values) + struct.pack("<ii", 0, 0), **kw)

    def freeze(self, rtu, addr, count, reset=0, **kw):
        return self.ask(CMD_FREEZE, struct.pack("<iiii", rtu, addr, count, reset), **kw)

    def pulse(self, rtu, addr, count, values=(), **kw):
        return self.ask(CMD_PULSE, struct.pack("<iii", rtu, addr, count)
                        + b"".join(struct.pack("<i", v) for v in values), **kw)

    def console(self, cmd, body, **kw):
        """A console request (0x2010 pod run, 0x2011 breakpoints, 0x2018 dump)."""
        return self.ask(cmd, body, **kw)

    def control(self, cmd, body=b"", timeout=5.0, reply_q=None):
        return self.ask(cmd, body, mtype=MT_CONTROL, timeout=timeout, reply_q=reply_q)

    def log(self):
        return self.module.log()

    def log_tail(self, n=40):
        return "\n".join(self.module.log()[-n:])


def error_code(reply):
    assert reply is not None, "no reply"
    assert reply.refused, f"expected an error reply, got {reply.cmd:#x}"
    return struct.unpack_from("<i", reply.payload, 0)[0]


class Db(dbm.Client):
    """A channel's point database as the pod tests set and read it: the
    registers of one RTU, each value in its width, on a queue of the
    test's own."""

    WIDTH = {dbm.STRING32: 32, dbm.STRING256: 256, 15: 8, 16: 8, 17: 8}

    def __init__(self, module, rtu=1):
        self._own = Queue()
        super().__init__(None, module, self._own)
        self.rtu = rtu

    def close(self):
        self._own.remove()

    def put(self, addr, values):
        """values: the points' bytes, one entry per point from addr."""
        self.write(self.rtu, [(addr, len(values), b"".join(values))])

    @staticmethod
    def text(s):
        return s.encode().ljust(256, b"\0")

    def values(self, addr, count):
        """(type, value bytes) of each point, the value in its width."""
        r = self.ok(CMD_READ_TYPED, dbm.words(self.rtu, addr, count))
        out, at = [], 12
        for _ in range(count):
            ptype = struct.unpack_from("<I", r.payload, at)[0] & 0x1F
            w = self.WIDTH.get(ptype, 4)
            out.append((ptype, bytes(r.payload[at + 4:at + 4 + w])))
            at += 4 + w
        return out

    def word(self, addr):
        return struct.unpack("<i", self.values(addr, 1)[0][1])[0]
