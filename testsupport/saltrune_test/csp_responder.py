#!/usr/bin/python3
"""A scripted CSP responder (PCCC in CSP frames over TCP), for the DF1 tests.

The 28-byte CSP header: direction (1 master, 2 PLC), kind (1 session, 7
data), length of what follows (big-endian), session id, status, a word (the
establish constant 0x05000400, or the message id), 12 zero bytes. Data
requests carry a 4-byte address block (DST 5 SRC 0) and the PCCC message
from CMD on; the PCCC side is the DF1 slave's engine (df1_slave.py).

Modes: "normal"; "kind7session" (the session reply comes with kind 7);
"stalefirst" (every data request is first answered with a reply of the
previous message id, then with the right one); "badsession" (a reply with
another session id first).

Every frame received is logged as one hex line to --log; the port is written
to --port-file.

Use: python3 -m saltrune_test.csp_responder [--port 0] [--port-file F] [--log F] [--mode normal]
     [--words FILE:ELEMENT:v1,...]
"""
import struct
import sys

from saltrune_test.df1_slave import Df1Slave
from saltrune_test.enip_responder import main_for, recv_exact
from saltrune_test.listener import DeviceServer

ESTABLISH = 0x05000400


def header(direction, kind, length, session, status, word):
    return struct.pack("<BB", direction, kind) + struct.pack(">H", length) + struct.pack("<III", session, status,
                                                                                      word) + bytes(12)


class CspResponder(DeviceServer):
    def __init__(self, port=0, mode="normal", model="slc503", log=None, session=0x0A0B0C01):
        self.mode = mode
        self.log = log
        self.session = session
        self.pccc = Df1Slave(None, model=model)
        self.messages = []
        self.sessions = 0
        super().__init__(port, backlog=4, start=False)
        self.srv = self.sock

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
                head = recv_exact(c, 28)
                if head is None:
                    return
                direction, kind = head[0], head[1]
                length = struct.unpack_from(">H", head, 2)[0]
                session, status, word = struct.unpack_from("<III", head, 4)
                body = recv_exact(c, length) if length else b""
                if body is None:
                    return
                self._log(head + body)
                if kind == 1:
                    self.sessions += 1
                    c.sendall(header(2, 7 if self.mode == "kind7session" else 1, 0, self.session, 0, ESTABLISH))
                    continue
                if kind != 7 or len(body) < 4:
                    continue
                dst, src = body[0], body[2]
                rep = self.pccc.answer(bytes([dst, src]) + body[4:])
                payload = bytes([src, 5, dst, 0]) + rep[2:]
                if self.mode == "stalefirst":
                    stale = bytes(payload[:4]) + rep[2:4] + bytes([0xEE, 0xEE]) + b"\x99" * 4
                    c.sendall(header(2, 7, len(stale), self.session, 0, (word - 1) & 0xFFFFFFFF) + stale)
                if self.mode == "badsession":
                    c.sendall(header(2, 7, len(payload), self.session ^ 1, 0, word) + payload)
                c.sendall(header(2, 7, len(payload), self.session, 0, word) + payload)


def main(argv=None):
    return main_for(CspResponder, ["normal", "kind7session", "stalefirst", "badsession"], __doc__, argv)


if __name__ == "__main__":
    sys.exit(main())
