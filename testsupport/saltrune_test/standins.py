"""Stand-ins for the sibling programs that pods address by name but that
the gateway does not deliver: the HTTP poster "WebPoster", the HCP
report-by-exception servers "HcpRbeServer0".."HcpRbeServer2", the DNP3
outstation "DnpOutstation" and the BACnet server "BacnetServer". Each is
a queue served by a thread (harness.Responder) and entered at a root's
name table like the harness's other stand-ins; each answers on the
requester's message type with the blocks the pod master reads and
records every request."""

import socket
import struct

from .harness import CMD_FILE_READY, CMD_MOD_STAT, CMD_POST_CHECK, MSG_ERROR, MSG_REPLY, MT_CONTROL, Responder

HCP_SERVERS = ("HcpRbeServer0", "HcpRbeServer1", "HcpRbeServer2")
DNP_SERIAL = 2  # the DNP block's link word of a serial outstation


def _text(s, width):
    b = s.encode() if isinstance(s, str) else bytes(s)
    return b[:width - 1].ljust(width, b"\0")


class StandIn(Responder):
    """A Responder that enters itself at a name table (a NameServer's
    names) under its module name."""

    def __init__(self, answer, name):
        super().__init__(answer)
        self.name = name

    def register(self, names):
        names.names[self.name] = self.id
        return self


class WebPoster(StandIn):
    """The HTTP POST client: CMD_FILE_READY (the post text from payload
    offset 0) is answered with the int32 result, CMD_POST_CHECK with the
    status text; refuse makes both error answers."""

    def __init__(self, result=0, status="IDLE", refuse=False, name="WebPoster"):
        self.result, self.status, self.refuse = result, status, refuse
        self.posts = []
        super().__init__(self._answer, name)

    def _answer(self, m):
        if m.cmd == CMD_FILE_READY:
            self.posts.append(m.payload.split(b"\0", 1)[0].decode(errors="replace"))
            body = struct.pack("<i", self.result)
        elif m.cmd == CMD_POST_CHECK:
            body = _text(self.status, len(self.status.encode()) + 1)
        else:
            return None
        return (m.cmd | MSG_REPLY | (MSG_ERROR if self.refuse else 0), body)


class StatusServer(StandIn):
    """A module whose control side answers CMD_MOD_STAT on type 4000 with
    MSG_REPLY and a status block; other requests go unanswered."""

    def __init__(self, name, block):
        self.block = block
        super().__init__(self._answer, name)

    def _answer(self, m):
        if m.mtype != MT_CONTROL or m.cmd != CMD_MOD_STAT:
            return None
        return (CMD_MOD_STAT | MSG_REPLY, self.block)

    def asked(self):
        return sum(1 for m in self.got if m.mtype == MT_CONTROL and m.cmd == CMD_MOD_STAT)


def hcp_block(socket_fd=0, rbes=0, cmds=0, echos=(0, 0), further=0, bytes_tx=0, bytes_rx=0, last_tx="",
              last_rx=""):
    """An HCP server's 300-byte block: counters at 4 to 28, the last
    messages sent and received at 40 and 168 (128 bytes each), the host
    connection's socket at 296."""
    head = struct.pack("<7I", echos[0], rbes, further, cmds, echos[1], bytes_tx, bytes_rx)
    return (bytes(4) + head + bytes(8) + _text(last_tx, 128) + _text(last_rx, 128)
            + struct.pack("<i", socket_fd))


def dnp_block(link, requests=0, responses=0, last_request=0):
    """A DNP3 outstation's block: the link word at 4 (DNP_SERIAL, or the
    link's IPv4 address as text, stored in network order), requests,
    responses and the last request's time."""
    word = struct.pack("<i", link) if isinstance(link, int) else socket.inet_aton(link)
    return bytes(4) + word + struct.pack("<iii", requests, responses, last_request)


def hcp_server(index, **block):
    return StatusServer(HCP_SERVERS[index], hcp_block(**block))


def dnp_outstation(link, name="DnpOutstation", **counts):
    return StatusServer(name, dnp_block(link, **counts))


def bacnet_server(name="BacnetServer"):
    """Asked like the other slaves; its block is its own."""
    return StatusServer(name, struct.pack("<4i", 0, 1, 0, 0))


class Solvane(StandIn):
    """The named publisher "Solvane": the name request (type 46, command
    0x2031: nine int32, int32 name length, the name and a NUL) is answered
    with the int32 result on type 46, the status question (type 2048,
    command 0x2032) with the int32 status in a 16-byte answer; refuse
    makes the name request's answer an error answer. Both answers carry
    the reply flag."""

    NAME_TYPE, CHECK_TYPE = 46, 2048
    NAME_CMD, CHECK_CMD = 0x2031, 0x2032

    def __init__(self, result=0, status=0, refuse=False, name="Solvane"):
        self.result, self.status, self.refuse = result, status, refuse
        super().__init__(self._answer, name)

    def _answer(self, m):
        if m.mtype == self.NAME_TYPE and m.cmd == self.NAME_CMD:
            return (m.cmd | MSG_REPLY | (MSG_ERROR if self.refuse else 0), struct.pack("<i", self.result))
        if m.mtype == self.CHECK_TYPE and m.cmd == self.CHECK_CMD:
            return (m.cmd | MSG_REPLY, struct.pack("<i", self.status))
        return None

    def names(self):
        """(the nine words, the name length, the name) of every name request."""
        out = []
        for m in self.got:
            if m.mtype != self.NAME_TYPE:
                continue
            p = m.payload.ljust(60, b"\0")
            words = struct.unpack_from("<9i", p, 0)
            n = struct.unpack_from("<i", p, 36)[0]
            out.append((list(words), n, p[40:40 + max(n, 0)].decode(errors="replace")))
        return out
