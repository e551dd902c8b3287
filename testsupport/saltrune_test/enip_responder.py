#!/usr/bin/python3
"""A scripted EtherNet/IP PCCC responder (a PLC behind CIP), for the DF1 tests.

Written from the public EtherNet/IP encapsulation and CIP description:
RegisterSession (0x65), a class-3 Forward Open (service 0x54 in SendRRData
0x6F) and connected SendUnitData (0x70) carrying Execute PCCC (0x4B). The
PCCC requests are answered by the DF1 slave's PCCC engine (df1_slave.py).

Modes: "normal"; "addstatus40" (connected replies claim 40 additional-status
words); "biglen" (connected replies announce and send 2000 bytes); "nosession"
(RegisterSession refused with status 0x69).

Every message received is logged as one hex line to --log. The listening
port is written to --port-file (use --port 0 for an ephemeral one).

Use: python3 -m saltrune_test.enip_responder [--port 0] [--port-file F] [--log F]
     [--mode normal] [--model slc503] [--words FILE:ELEMENT:v1,...]
or import EnipResponder and start()/stop() it in a thread.
"""
import argparse
import os
import struct
import sys

from saltrune_test.df1_slave import Df1Slave
from saltrune_test.listener import DeviceServer


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


class EnipResponder(DeviceServer):
    def __init__(self, port=0, mode="normal", model="slc503", log=None, session=0x11223344, conn_id=0x55667788):
        self.mode = mode
        self.log = log
        self.session = session
        self.conn_id = conn_id
        self.pccc = Df1Slave(None, model=model)
        self.messages = []
        super().__init__(port, backlog=4, start=False)
        self.srv = self.sock

    def stop(self):
        self.close()

    def serve(self):
        self.serve_forever()

    def _log(self, data):
        self.messages.append(data)
        if self.log:
            with open(self.log, "a") as f:
                f.write(data.hex() + "\n")

    def serve_connection(self, c, peer):
        self._serve_client(c)

    def _serve_client(self, c):
        with c:
            while True:
                head = recv_exact(c, 24)
                if head is None:
                    return
                cmd, length, session, status = struct.unpack_from("<HHII", head)
                body = recv_exact(c, length) if length else b""
                if body is None:
                    return
                self._log(head + body)
                reply = self._answer(cmd, session, body)
                if reply:
                    c.sendall(reply)

    def _answer(self, cmd, session, body):
        if cmd == 0x65:
            if self.mode == "nosession":
                return struct.pack("<HHII8sI", 0x65, 4, 0, 0x69, b"", 0) + struct.pack("<HH", 1, 0)
            return struct.pack("<HHII8sI", 0x65, 4, self.session, 0, b"", 0) + struct.pack("<HH", 1, 0)
        if cmd == 0x6F and len(body) > 16 and body[16] == 0x54:
            # Forward Open reply: status 0, O->T and T->O ids, serial numbers echoed.
            req = body[16:]
            serial, vendor, orig = struct.unpack_from("<HHI", req, 16)
            cip = struct.pack("<BBBB", 0xD4, 0, 0, 0) + struct.pack("<IIHHIII", self.conn_id, 0x0B000100, serial,
                                                                  vendor, orig, 0x001F8240, 0x001F8240)
            cip += struct.pack("<BB", 0, 0)
            data = struct.pack("<IHH", 0, 0, 2) + struct.pack("<HH", 0, 0) + struct.pack("<HH", 0xB2, len(cip)) + cip
            return struct.pack("<HHII8sI", 0x6F, len(data), self.session, 0, b"", 0) + data
        if cmd == 0x70:
            # Connected data: seq at 20, service at 22, requester id at 28..35, PCCC from 35.
            seq = struct.unpack_from("<H", body, 20)[0]
            pccc_from_cmd = body[35:]
            req = bytes([0, 0]) + pccc_from_cmd
            rep = self.pccc.answer(req)
            words = 40 if self.mode == "addstatus40" else 0
            tail = b"\x00\x00" * words + bytes([7, 1, 0, 0x42, 0x00, 0x1C, 0xBC]) + rep[2:]
            if self.mode == "biglen":
                tail = tail + bytes(2000 - len(tail))
            item = struct.pack("<HBBBB", seq, 0xCB, 0, 0, words) + tail
            data = struct.pack("<IHH", 0, 0, 2) + struct.pack("<HHI", 0xA1, 4, self.conn_id)
            data += struct.pack("<HH", 0xB1, len(item)) + item
            return struct.pack("<HHII8sI", 0x70, len(data), self.session, 0, b"", 0) + data
        return None


def main_for(cls, modes, doc, argv=None):
    """The command line of a TCP responder: its port (or a file that gets
    the port it took), log, mode, model and seeded words F:E:v,v,..."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--log")
    ap.add_argument("--mode", choices=modes, default="normal")
    ap.add_argument("--model", default="slc503")
    ap.add_argument("--words", action="append", default=[])
    a = ap.parse_args(argv)
    r = cls(a.port, a.mode, a.model, a.log)
    for spec in a.words:
        f, e, vals = spec.split(":", 2)
        r.pccc.table.set_words(int(f), int(e), [int(v, 0) for v in vals.split(",") if v])
    if a.port_file:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(r.port))
        os.rename(a.port_file + ".tmp", a.port_file)
    try:
        r.serve()
    except KeyboardInterrupt:
        pass
    return 0


def main(argv=None):
    return main_for(EnipResponder, ["normal", "addstatus40", "biglen", "nosession"], __doc__, argv)


if __name__ == "__main__":
    sys.exit(main())
