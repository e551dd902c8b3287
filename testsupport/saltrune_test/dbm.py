"""DBM.1.cfg bytes and request payloads for the point-database process
tests, laid out as runtime/include/saltrune/clients/dbm_records.hpp defines them."""

import struct

from .commands import *  # noqa: F401,F403 - the command codes, for the tests as rig.CMD_*
from .harness import MSG_REPLY, MT_REQUEST, Msg, Queue, send_to

# PointDataType
NULL, BOOLEAN, SINT8, UINT8, SINT16, UINT16 = 0, 1, 2, 3, 4, 5
SINT32, UINT32, REAL32, STRING32, STRING256, UTF, EVENTS = 8, 9, 10, 11, 12, 13, 14

# PointDescriptor bits
QUALITY = 1 << 5
BLOCK_START = 1 << 6
BLOCK_RBE = 1 << 7
EN0, PEND0, EN1, PEND1 = 1 << 8, 1 << 9, 1 << 10, 1 << 11
PEND2, PEND3 = 1 << 30, 1 << 31

# Node option bits of the count word
OPT_INITIAL, OPT_REFERENCE, OPT_XREF, OPT_DEADBAND = 1 << 28, 1 << 29, 1 << 30, 1 << 31

END_SLOT = 0xFFFFFFFF


def desc(ptype, addr, flags=0):
    return (ptype & 0x1F) | ((addr & 0x3FFFF) << 12) | flags


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


class Node:
    def __init__(self, rtu, options=0):
        self.rtu, self.options, self.records, self.points = rtu, options, [], 0

    def rec(self, ptype, addr, count, flags=0, deadband=0, xref=0, initial=0):
        self.records.append((desc(ptype, addr, flags), count, deadband, xref, initial))
        self.points += 1 if ptype in (UTF, EVENTS) else count
        return self

    def encode(self, points=None):
        n = self.points if points is None else points
        out = struct.pack("<HHII", self.rtu, len(self.records), (n & 0xFFFFF) | self.options, 0)
        for d, count, band, xref, initial in self.records:
            out += struct.pack("<II", d, count)
            if self.options & OPT_DEADBAND:
                out += struct.pack("<I", band)
            if self.options & OPT_XREF:
                out += struct.pack("<I", xref)
            if self.options & OPT_INITIAL:
                out += struct.pack("<I", initial)
        return out


def config_body(nodes, count=None, tail=b""):
    """The file after its version header: node count, node entries."""
    body = b"".join(n.encode() for n in nodes)
    return struct.pack("<I", len(nodes) if count is None else count) + body + tail


def words(*vals):
    return b"".join(struct.pack("<i" if v < 0x80000000 else "<I", v) for v in vals)


def write_req(rtu, blocks):
    """CMD_WRITE_DATA payload: blocks of (address, count, value bytes)."""
    out = words(rtu)
    for addr, count, data in blocks:
        out += words(addr, count) + data
    return out + words(0, 0)


def slots(payload, offset):
    """(descriptor, value word) pairs of 8-byte slots from offset on."""
    out = []
    for k in range(offset, len(payload) - 7, 8):
        out.append(struct.unpack_from("<II", payload, k))
    return out


class Client:
    """A requester with its own queue, talking to one database."""

    def __init__(self, scratch, module, queue=None):
        self.scratch, self.module = scratch, module
        self.queue = queue or scratch.parent

    def ask(self, cmd, payload, mtype=MT_REQUEST, timeout=5.0, length=None):
        send_to(self.module.qid, Msg(mtype, cmd, self.queue.id, payload, length))
        reply = self.queue.recv(mtype, timeout)
        assert reply is not None, self.module.log()[-20:]
        assert reply.cmd & 0x3FFF == cmd & 0x3FFF and reply.cmd & MSG_REPLY, reply
        # Send lengths count 12 before the payload, the queue only the 8
        # bytes of command and reply id: the last 4 received are padding.
        reply.payload = reply.payload[:reply.length - 12]
        return reply

    def ok(self, cmd, payload, **kw):
        r = self.ask(cmd, payload, **kw)
        assert not r.refused, (r, r.word(0))
        return r

    def error(self, cmd, payload, **kw):
        """The error code of a failed reply (asserts that it failed)."""
        r = self.ask(cmd, payload, **kw)
        assert r.refused, r
        return r.word(0)

    def write(self, rtu, blocks):
        r = self.ok(CMD_WRITE_DATA, write_req(rtu, blocks))
        return r.word(0), r.word(1)

    def read(self, rtu, addr, count):
        return self.ask(CMD_READ_DATA, words(rtu, addr, count))

    def typed(self, rtu, addr, count=1):
        return slots(self.ok(CMD_READ_TYPED, words(rtu, addr, count)).payload, 12)

    def node_stat(self, rtu):
        r = self.ok(CMD_NODE_STAT, words(rtu))
        return [r.word(k) for k in range(8)]

    def pending(self, rtu, cls=0):
        return self.node_stat(rtu)[4 + cls]


# ---------------------------------------------------------------- a running database

def standard_nodes():
    """Node 1: dead bands and references; node 2: plain; node 3: cross-references."""
    n1 = Node(1, OPT_DEADBAND | OPT_REFERENCE)
    n1.rec(SINT16, 99, 1, EN0)
    n1.rec(UINT16, 100, 10, EN0, deadband=10)
    n1.rec(REAL32, 110, 1, EN0, deadband=f32(0.5))
    n1.rec(UINT16, 200, 4, BLOCK_START | BLOCK_RBE | EN0)
    n1.rec(UTF, 400, 64, EN0)
    n1.rec(EVENTS, 500, 5, EN0)
    n1.rec(EVENTS, 501, 4, EN0 | EN1)
    n1.rec(UINT16, 1000, 2000, EN0)
    n2 = Node(2)
    n2.rec(UINT16, 10, 5, EN0 | EN1)
    n3 = Node(3, OPT_XREF)
    n3.rec(UINT16, 1, 1, xref=3 | (7 << 16))
    n3.rec(UINT16, 2, 1, xref=0xFFFF)
    return [n1, n2, n3]


class Dbm:
    """A running PointDatabase configured by the test acting as launcher."""

    def __init__(self, scratch, program, body, level="4", env=None):
        self.scratch = scratch
        self.module = scratch.start(program, service="DBM", level=level, logname="DBM", env=env)
        self.reg = scratch.register(self.module)
        assert self.reg is not None, self.module.log()
        path = scratch.write_config("DBM.1.cfg", 1, 1, body)
        assert scratch.configure(self.module, path) is not None, self.module.log()
        self.client = Client(scratch, self.module)

    def other(self):
        """A second requester with a queue of its own."""
        q = Queue()
        self.scratch.queues.append(q)
        return Client(self.scratch, self.module, q)
