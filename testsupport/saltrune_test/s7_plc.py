"""node-snap7's S7 server as the PLC of the S7Poller tests and of the
demo's simulated S7 RTUs, with its data blocks, flags, inputs and outputs
registered with known bytes; its events and area bytes read back through
its stdin and stdout. node-snap7 comes from the repository's test peers
(sparkplug/tests/node) unless NODE_PATH says otherwise."""

import json
import os
import queue
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_JS = os.path.join(HERE, "s7_peer.js")
NODE_MODULES = os.path.normpath(os.path.join(HERE, "..", "..", "sparkplug", "tests", "node", "node_modules"))

DB1 = bytes(range(0, 40))              # 20 big-endian words 0x0001, 0x0203, ...
DB2 = bytes([0x00, 0x00, 0x00, 0x00, 0xA5, 0x5A, 0x00, 0x00])
DB3 = bytes(16)
DB4 = bytes(16)
DB5 = bytes([38, 5]) + b"hello" + bytes(33)
MK = bytes([0x05, 0x02, 0xFF, 0xFE, 0, 0, 0, 0])


class Plc:
    """node-snap7's S7Server with DB 1 to 6, M, I and Q registered."""

    def __init__(self, areas=None, port=102, host="127.0.0.1"):
        cfg = {"port": port, "host": host, "db": {"1": DB1.hex(), "2": DB2.hex(), "3": DB3.hex(), "4": DB4.hex(),
                                    "5": DB5.hex(), "6": bytes(20).hex()},
               "mk": MK.hex(), "pe": bytes(8).hex(), "pa": bytes(8).hex(), "tm": bytes(8).hex(), "ct": bytes(8).hex()}
        cfg.update(areas or {})
        env = dict(os.environ)
        env.setdefault("NODE_PATH", NODE_MODULES)
        self.proc = subprocess.Popen(["node", PEER_JS, json.dumps(cfg)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        e = self.wait(lambda e: "ready" in e or "error" in e, 10)
        if not (e and "ready" in e):
            self.close()
        assert e and "ready" in e, (e, self.proc.stderr.read1(4096) if self.proc.poll() is not None else "")

    def _read(self):
        for raw in self.proc.stdout:
            try:
                e = json.loads(raw)
            except ValueError:
                continue
            self.seen.append(e)
            self.events.put(e)

    def wait(self, pred, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                e = self.events.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                return None
            if pred(e):
                return e
        return None

    def get(self, area, index=0):
        self.proc.stdin.write(f"get {area} {index}\n".encode())
        self.proc.stdin.flush()
        e = self.wait(lambda e: e.get("area") == f"{area}{index}")
        assert e is not None
        return bytes.fromhex(e["hex"])

    def set(self, area, index, data):
        self.proc.stdin.write(f"set {area} {index} {data.hex()}\n".encode())
        self.proc.stdin.flush()
        assert self.wait(lambda e: e.get("set") == f"{area}{index}") is not None

    def clients_added(self):
        return sum(1 for e in self.seen if "client added" in e.get("event", "").lower())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)


