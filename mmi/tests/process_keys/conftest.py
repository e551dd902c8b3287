"""The console's running unit with what the system services' later items
reach: MqttLegacyClient on two mosquitto brokers (one port, two loopback
addresses), a cellular modem on board port 85, a terminal client's AES
configuration with a double of the client at the root, and stand-ins of
the firewall scripts."""
import os
import shutil
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))
import console_site  # noqa: E402
from saltrune_test.devices import PtyPair  # noqa: E402
from saltrune_test.harness import CMD_REGISTER, MT_REGISTER, Msg, Queue, free_port, send_to  # noqa: E402
from saltrune_test.modem_sim import ModemSim  # noqa: E402
from saltrune_test.spb_publisher import AddrBroker  # noqa: E402

BUILD, SYSTEM, TARBALL = console_site.BUILD, console_site.SYSTEM, console_site.TARBALL

CMD_WRITE_DATA, CMD_READ_DATA, MSG_REPLY, MSG_ERROR = 0x8001, 0x8002, 0x4000, 0x80000000
AES_INSTANCE = 5
MASTER_KEY, UNIT_ID = "SECRETKEY", "UNIT7"
IDLE_SECONDS = 300
NEW_KEY = "NEWKEY99"


def aes_file(instance, hosts):
    """TtyClientAes%02d.1.cfg: the head, the host records, the AES key block."""
    head = struct.pack("<HHiiiiiiIIIi", 1, 1, instance, 0, 0, 0, 0, 0, 0, 0, 0x100, 0) + bytes(36)
    body = struct.pack("<i", len(hosts))
    for ip in hosts:
        rec = bytearray(224)
        rec[120:124] = bytes(ip)
        body += bytes(rec)
    key = struct.pack("<III", 0, 0, 0) + MASTER_KEY.encode().ljust(33, b"\0") + UNIT_ID.encode().ljust(33, b"\0")
    return head + body + key


class TtyClientDouble:
    """The AES terminal client as the console sees it: registered at the
    root, answering the idle-timer and key requests in their layouts."""

    def __init__(self, root_qid, name):
        self.queue = Queue()
        self.requests = []
        self._stop = threading.Event()
        send_to(root_qid, Msg(MT_REGISTER, CMD_REGISTER, self.queue.id, name.encode() + b"\0", 57))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self._stop.is_set():
            m = self.queue.recv(0, timeout=0.2)
            if m is None:
                continue
            self.requests.append(m)
            if m.cmd == CMD_READ_DATA:
                payload = struct.pack("<i", IDLE_SECONDS) + bytes([10, 1, 2, 3])
            elif m.cmd == CMD_WRITE_DATA:
                p = bytearray(88)
                p[8:20] = b"Key accepted"
                p[44:44 + len(NEW_KEY)] = NEW_KEY.encode()
                payload = bytes(p)
            else:
                payload = struct.pack("<i", 2)
            send_to(m.reply_id, Msg(m.mtype, m.cmd | MSG_REPLY, self.queue.id, payload))

    def close(self):
        self._stop.set()
        self.thread.join(timeout=2)
        self.queue.remove()


class KeysSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        d["mqtt"] = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"},
                                 {"address": "127.0.0.2", "interface": "Ether1"}],
                     "port": self.broker_port, "client_id": "console-keys"}
        return d

    def start(self):
        self.broker_port = port = free_port()
        self.brokers = [AddrBroker("127.0.0.1", port), AddrBroker("127.0.0.2", port)]
        super().start()
        s = self.unit.s
        for name, text in (("/etc/cmux.conf", "AT~~OK\n----\n"), ("/etc/cellmodem.conf", "CM_Type=LE910\n")):
            os.makedirs(os.path.dirname(s.path(name)), exist_ok=True)
            with open(s.path(name), "w") as f:
                f.write(text)
        self.pty_dir = s.path("/tmp/modem-pty")
        os.makedirs(self.pty_dir, exist_ok=True)
        self.pty = PtyPair(self.pty_dir)
        self.pty.link_as_com(s, 85)
        self.modem = ModemSim(self.pty.device_end).start()
        self.modem.on("AT+GMM", "\r\nLE910-SVG\r\nOK\r\n")
        self.modem.on("AT+CSQ", "\r\n+CSQ: 17,99\r\nOK\r\n")
        # Board port 17 (the operator's port 5) as a pty, its settings in the
        # compiler's debug log, carrier on and CTS off.
        self.pins_dir = s.path("/tmp/pins-pty")
        os.makedirs(self.pins_dir, exist_ok=True)
        self.pins = PtyPair(self.pins_dir)
        self.pins.link_as_com(s, 17)
        with open(s.path("/usr/saltrune/config/UffCompiler.dbg"), "a") as f:
            f.write("port017: baud=19200 stop=1 word=8 parenb=0 pareven=0 parstick=0 mode=0 w_up=0 w_down=0\n")
        with open(s.path("/dev/obncomm17.lines"), "w") as f:
            f.write("DCD=1\nCTS=0\n")
        path = s.path("/usr/saltrune/config/TtyClientAes%02d.1.cfg" % AES_INSTANCE)
        with open(path, "wb") as f:
            f.write(aes_file(AES_INSTANCE, [(10, 1, 2, 3), (192, 168, 7, 9)]))
        os.chmod(path, 0o600)
        self.double = TtyClientDouble(self.unit.qid(), "TtyClientAes%02d" % AES_INSTANCE)
        stub = s.stub("S41firewall.sh")
        for folder in ("/etc/init.d", "/etc/rcS.d"):
            os.makedirs(s.path(folder), exist_ok=True)
            shutil.copy(stub, s.path(folder + "/S41firewall.sh"))

    def close(self):
        for closer in ("double", "modem", "pty", "pins"):
            obj = getattr(self, closer, None)
            if obj is not None:
                (obj.stop if closer == "modem" else obj.close)()
        try:
            return super().close()
        finally:
            for b in getattr(self, "brokers", []):
                b.close()


site = console_site.site_fixture(KeysSite)
