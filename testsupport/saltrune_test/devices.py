"""The field devices of every test and of the demo: one pymodbus farm
(servers of every framing sharing one datastore), the simulated devices of
a unit description built on it, socat pty pairs for the serial lines, raw
responders on a pty and on TCP for the replies a real server never sends, a
scripted Modbus/TCP device for replies of the wrong size, one that takes
its time over writes, and a Modbus Plus "card" on a unix socket."""

import asyncio
import ctypes
import logging
import os
import select
import socket
import struct
import subprocess
import threading
import time

import pytest

from .harness import end_process
from .listener import DeviceServer


class Farm:
    """pymodbus servers in one thread: `tcp` (MBAP), `tcp-rtu` (RTU frames
    over TCP), `rtu` and `ascii` on pty paths. One slave context per unit,
    shared by every server."""

    def __init__(self, servers, units, size=300):
        from pymodbus.datastore import ModbusServerContext
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
        self.size = size  # items of each table
        self.unit_ids = list(units)
        self.units = {u: self._new_unit() for u in self.unit_ids}
        self.context = ModbusServerContext(slaves=dict(self.units), single=False)
        self.specs = servers  # name -> (kind, port or path)
        self.muted = set()
        self.exceptions = {}  # unit -> exception code to answer with
        self.requests = []    # (server, unit, function, address, count or value)
        self.writes = []      # register writes: (unit, function, address, values)
        self.connections = {name: 0 for name in servers}
        self.transports = []  # TCP connections, dropped when the farm closes
        self.servers = {}
        self.loop = asyncio.new_event_loop()
        self.error = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10) or self.error:
            self.close()
            pytest.fail(f"pymodbus servers did not start: {self.error!r}")

    def _new_unit(self):
        from pymodbus.datastore import ModbusSequentialDataBlock as B, ModbusSlaveContext
        n = self.size
        return ModbusSlaveContext(hr=B(0, [0] * n), ir=B(0, [0] * n), co=B(0, [False] * n),
                                  di=B(0, [False] * n), zero_mode=True)

    def _handler(self, base, name):
        farm = self

        class Handler(base):
            def connection_made(self, transport):
                farm.connections[name] += 1
                farm.transports.append(transport)
                super().connection_made(transport)

            def execute(self, request, *addr):
                arg = getattr(request, "count", None)
                if arg is None:
                    arg = getattr(request, "value", None)
                farm.requests.append((name, request.unit_id, request.function_code,
                                      getattr(request, "address", None), arg))
                if request.function_code in (6, 16):
                    values = getattr(request, "values", None)
                    farm.writes.append((request.unit_id, request.function_code, request.address,
                                        list(values) if values is not None else [request.value]))
                if request.unit_id in farm.muted:
                    return
                code = farm.exceptions.get(request.unit_id)
                if code is None:
                    super().execute(request, *addr)
                    return
                response = request.doException(code)
                response.transaction_id = request.transaction_id
                response.unit_id = request.unit_id
                self.send(response, *addr)
        return Handler

    async def _start(self):
        from pymodbus.framer.ascii_framer import ModbusAsciiFramer
        from pymodbus.framer.rtu_framer import ModbusRtuFramer
        from pymodbus.framer.socket_framer import ModbusSocketFramer
        from pymodbus.server.async_io import (ModbusConnectedRequestHandler, ModbusSerialServer,
                                              ModbusSingleRequestHandler, ModbusTcpServer)
        for name, (kind, where) in self.specs.items():
            if kind in ("tcp", "tcp-rtu"):
                framer = ModbusSocketFramer if kind == "tcp" else ModbusRtuFramer
                s = ModbusTcpServer(self.context, framer=framer, address=("127.0.0.1", where), loop=self.loop,
                                    handler=self._handler(ModbusConnectedRequestHandler, name),
                                    ignore_missing_slaves=True, allow_reuse_address=True)
                self.loop.create_task(s.serve_forever())
                await asyncio.wait_for(s.serving, 5)
            else:
                framer = ModbusRtuFramer if kind == "rtu" else ModbusAsciiFramer
                s = ModbusSerialServer(self.context, framer=framer, port=where, baudrate=19200,
                                       handler=self._handler(ModbusSingleRequestHandler, name),
                                       ignore_missing_slaves=True)
                await s.start()
                if s.transport is None:
                    raise RuntimeError(f"serial server could not open {where}")
            self.servers[name] = s

    def _run(self):
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self._start())
        except Exception as e:  # noqa: BLE001 - reported to the fixture
            self.error = e
            self.ready.set()
            return
        self.ready.set()
        self.loop.run_forever()

    def reset(self):
        self.muted.clear()
        self.exceptions.clear()
        del self.requests[:]
        del self.writes[:]
        for u in self.unit_ids:
            self.units[u] = self._new_unit()
            self.context[u] = self.units[u]

    def mute(self, unit):
        """The unit hears requests and stops answering (no exception reply either)."""
        self.muted.add(unit)

    def set_hr(self, unit, addr, values):
        self.units[unit].setValues(3, addr, list(values))

    def set_ir(self, unit, addr, values):
        self.units[unit].setValues(4, addr, list(values))

    def set_coils(self, unit, addr, bits):
        self.units[unit].setValues(1, addr, [bool(b) for b in bits])

    def set_inputs(self, unit, addr, bits):
        self.units[unit].setValues(2, addr, [bool(b) for b in bits])

    def hr(self, unit, addr, count):
        return self.units[unit].getValues(3, addr, count)

    def coils(self, unit, addr, count):
        return [int(bool(v)) for v in self.units[unit].getValues(1, addr, count)]

    def answer_pdu(self, unit, pdu):
        """The reply PDU the datastore gives to a request PDU (for the card)."""
        from pymodbus.factory import ServerDecoder
        req = ServerDecoder().decode(pdu)
        if req is None:
            return bytes([pdu[0] | 0x80, 1])
        if unit in self.muted:
            return None
        code = self.exceptions.get(unit)
        resp = req.doException(code) if code is not None else req.execute(self.units[unit])
        self.requests.append(("mbp", unit, req.function_code, getattr(req, "address", None),
                              getattr(req, "count", getattr(req, "value", None))))
        return bytes([resp.function_code]) + resp.encode()

    def close(self):
        async def stop():
            for s in self.servers.values():
                if hasattr(s, "server_close"):
                    if s.server is not None:
                        await s.server_close()
                else:
                    await s.shutdown()
            # A stopped device drops its clients, as a restarted one does.
            for t in self.transports:
                t.close()
        if self.loop.is_running():
            try:
                asyncio.run_coroutine_threadsafe(stop(), self.loop).result(5)
            finally:
                self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)


class _SemBuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]


class PortSem:
    """The root's COM-port semaphore set as the masters find it (2 semaphores,
    0 the port's, free): made by a test inside its own IPC namespace."""

    _IPC_CREAT, _SETVAL, _GETVAL = 0o1000, 16, 12
    _libc = None

    def __init__(self, key):
        if PortSem._libc is None:
            PortSem._libc = ctypes.CDLL(None, use_errno=True)
        self.id = self._libc.semget(key, 2, self._IPC_CREAT | 0o666)
        assert self.id >= 0
        self._libc.semctl(self.id, 0, self._SETVAL, 1)

    def op(self, v):
        b = _SemBuf(0, v, 0)
        assert self._libc.semop(self.id, ctypes.byref(b), 1) == 0

    def value(self):
        return self._libc.semctl(self.id, 0, self._GETVAL)

    def remove(self):
        self._libc.semctl(self.id, 0, 0)  # IPC_RMID


class PtyPair:
    """socat pty pair: the master's end and the device's end, as links."""

    def __init__(self, folder):
        self.master_end = os.path.join(folder, "master-end")
        self.device_end = os.path.join(folder, "device-end")
        try:
            self.proc = subprocess.Popen(
                ["socat", "-d", "-d", f"pty,raw,echo=0,link={self.master_end}",
                 f"pty,raw,echo=0,link={self.device_end}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except FileNotFoundError:
            pytest.fail("socat is needed for the serial line and was not found")
        deadline = time.monotonic() + 5
        while not (os.path.exists(self.master_end) and os.path.exists(self.device_end)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.close()
                pytest.fail(f"socat made no pty pair: {err}")
            time.sleep(0.02)

    def link_as_com(self, scratch, port):
        """<root>/dev/obncomm<port> names the master's end of the line."""
        dev = scratch.path(f"/dev/obncomm{port}")
        os.makedirs(os.path.dirname(dev), exist_ok=True)
        os.symlink(os.path.realpath(self.master_end), dev)
        return dev

    def close(self):
        end_process(self.proc)


class _Worker:
    """A daemon thread with a stop flag."""

    def __init__(self):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)


def _answer(write, answer):
    """bytes, or a list of parts sent 50 ms apart; None is silence."""
    for k, part in enumerate([answer] if isinstance(answer, bytes) else answer or []):
        if k:
            time.sleep(0.05)
        write(part)


class Listener(DeviceServer):
    """Serves the connections of a listening socket, each on its thread:
    each connection's bytes go to _take(conn, bytes, held), which returns
    what it keeps for the next bytes, or None to close the connection.
    A subclass starts it with self.thread.start() and ends it with stop()."""

    def __init__(self, sock):
        super().__init__(sock=sock, backlog=4, start=False)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)

    def _take(self, c, got, held):
        raise NotImplementedError

    def serve_connection(self, c, peer):
        held = b""
        while held is not None and not self.stopping.is_set():
            got = c.recv(512)
            held = self._take(c, got, held) if got else None

    def stop(self):
        DeviceServer.close(self, timeout=5)


def loopback_socket(port=0):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    return sock


class RawResponder(_Worker):
    """The device end of a pty: collects a request frame (quiet gap of 30 ms
    ends it) and answers with `script(request)` (see _answer)."""

    def __init__(self, path):
        super().__init__()
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        import termios
        import tty
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.script = lambda req: None
        self.heard = []
        self.thread.start()

    def _serve(self):
        frame = b""
        while not self.stopping.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.03)
            if r:
                try:
                    frame += os.read(self.fd, 512)
                except BlockingIOError:
                    pass
                continue
            if frame:
                self.heard.append(frame)
                answer = self.script(frame)
                frame = b""
                _answer(lambda b: os.write(self.fd, b), answer)

    def close(self):
        self.stop()
        os.close(self.fd)


class RawTcpResponder(Listener):
    """A loopback TCP listener answering each request segment with
    `script(request)` (see _answer); counts its connections. port 0: a
    free one."""

    def __init__(self, port=0):
        super().__init__(loopback_socket(port))
        self.port = self.sock.getsockname()[1]
        self.script = lambda req: None
        self.heard = []
        self.thread.start()

    def _take(self, c, got, held):
        self.heard.append(got)
        _answer(c.sendall, self.script(got))
        return b""

    def close(self):
        self.stop()
        self.sock.close()


class MbapServer(Listener):
    """A Modbus/TCP device on the loopback: MBAP frames taken whole from
    each connection's stream (a frame may span segments, several may share
    one), reads of holding and input registers answered from `registers`.
    `data(start, count)`, when set, gives the reply's data bytes instead,
    sent with their own byte count: replies whose only fault is their size.
    `heard` holds the (unit, PDU) of every request."""

    MBAP_HEADER = 7      # transaction, protocol, length, unit
    MAX_PDU = 253
    MAX_REGISTERS = 125  # most registers one read may ask for

    def __init__(self, size=100):
        super().__init__(loopback_socket())
        self.registers = [0] * size
        self.data = None
        self.heard = []
        self.port = self.sock.getsockname()[1]
        self.thread.start()

    def answer(self, pdu):
        """The reply PDU to a request PDU: data, or an exception (1: function
        not served, 2: outside the table, 3: a malformed request)."""
        fc = pdu[0]
        if fc not in (3, 4):
            return bytes([fc | 0x80, 1])
        if len(pdu) != 5:
            return bytes([fc | 0x80, 3])
        start, count = struct.unpack(">HH", pdu[1:5])
        if not 1 <= count <= self.MAX_REGISTERS:
            return bytes([fc | 0x80, 3])
        if start + count > len(self.registers):
            return bytes([fc | 0x80, 2])
        if self.data is not None:
            data = self.data(start, count)
        else:
            data = struct.pack(">%dH" % count, *self.registers[start:start + count])
        return bytes([fc, len(data)]) + data

    def _frames(self, c, held):
        """Answers every whole frame in held; what is left over, or None
        when the stream cannot be a Modbus/TCP one."""
        while len(held) >= self.MBAP_HEADER:
            tid, proto, length = struct.unpack(">HHH", held[:6])
            if proto != 0 or not 2 <= length <= self.MAX_PDU + 1:
                return None
            if len(held) < 6 + length:
                break
            unit, pdu, held = held[6], held[7:6 + length], held[6 + length:]
            self.heard.append((unit, pdu))
            reply = self.answer(pdu)
            c.sendall(struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply)
        return held

    def _take(self, c, got, held):
        return self._frames(c, held + got)

    def close(self):
        self.stop()
        self.sock.close()


class MbpCard(Listener):
    """A Modbus Plus card stand-in: a SOCK_SEQPACKET unix socket where each
    message is the five routing bytes, the function and its data; the answer
    is the reply's function and data from the farm, for the unit named by
    the first routing byte."""

    def __init__(self, path, farm):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.bind(path)
        super().__init__(sock)
        self.path, self.farm = path, farm
        self.heard = []
        self.thread.start()

    def _take(self, c, msg, held):
        self.heard.append(msg)
        if len(msg) >= 6:
            answer = self.farm.answer_pdu(msg[0], msg[5:])
            if answer is not None:
                c.send(answer)
        return b""

    def close(self):
        self.stop()
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class SlowDevice(DeviceServer):
    """A Modbus/TCP field device that takes its time over writes: holding
    registers 0-299 of one unit, function 3 answered at once, functions 6
    and 16 carried out and answered only after `delay` seconds. Every write
    is recorded with the time it was carried out."""

    def __init__(self, delay):
        self.delay = delay
        self.hr = [0] * 300
        self.writes = []  # (monotonic time, register, [values])
        self.lock = threading.Lock()
        super().__init__(backlog=4)

    def serve_connection(self, c, peer):
        self._serve(c)

    @staticmethod
    def _recv(c, n):
        data = b""
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self, c):
        try:
            while not self.stopping.is_set():
                head = self._recv(c, 7)
                if head is None:
                    return
                tid, proto, length, unit = struct.unpack(">HHHB", head)
                pdu = self._recv(c, length - 1)
                if pdu is None:
                    return
                c.sendall(self._answer(tid, unit, pdu))
        except OSError:
            return

    def _answer(self, tid, unit, pdu):
        fc = pdu[0]
        if fc == 3:
            addr, n = struct.unpack_from(">HH", pdu, 1)
            with self.lock:
                regs = self.hr[addr:addr + n]
            body = bytes([3, 2 * n]) + struct.pack(">%dH" % n, *regs)
        elif fc in (6, 16):
            time.sleep(self.delay)
            if fc == 6:
                addr, v = struct.unpack_from(">HH", pdu, 1)
                values = [v]
            else:
                addr, n = struct.unpack_from(">HH", pdu, 1)
                values = list(struct.unpack_from(">%dH" % n, pdu, 6))
            with self.lock:
                self.hr[addr:addr + len(values)] = values
                self.writes.append((time.monotonic(), addr, values))
            body = pdu[:5]
        else:
            body = bytes([fc | 0x80, 1])
        return struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body

    def registers(self, addr, n):
        with self.lock:
            return self.hr[addr:addr + n]


# ---------------------------------------------------------------- a unit's devices

KEPT = 32  # registers and coils carried over a device restart


# The farm's server kind for each Modbus protocol of a description.
FRAMINGS = {"modbus-tcp": "tcp", "modbus-rtu-tcp": "tcp-rtu", "modbus-rtu": "rtu", "modbus-ascii": "ascii"}


def sites_of(desc):
    """Device sites of a description: name -> (kind, where, RTU addresses);
    kind "tcp" or "tcp-rtu" with (host, port), "rtu" or "ascii" with the
    COM number."""
    sites = {}
    for ch in desc["channels"]:
        for rtu in ch["rtus"]:
            kind = FRAMINGS.get(rtu["protocol"], "tcp" if "device" in rtu else "rtu")
            if "device" in rtu:
                host, port = rtu["device"].rsplit(":", 1)
                name, where = "tcp:" + rtu["device"], (host, int(port))
            else:
                name, where = "com%d" % rtu["com"], rtu["com"]
            sites.setdefault(name, (kind, where, []))[2].append(rtu["address"])
    return sites


class FieldDevices:
    """Simulated field devices for the RTUs of a unit description, on the
    farm: a Modbus/TCP server for each TCP address and a Modbus RTU server
    on the device end of each COM port's pty pair, with one unit per RTU
    address. When animated, the first holding registers of every unit
    change once a second, as a running pump and a filling tank would.
    com_paths: COM number -> path of the device end of its line."""

    def __init__(self, desc, com_paths, animate=True):
        self.sites = sites_of(desc)
        self.com_paths = com_paths
        self.farms = {}
        self.kept = {}
        self._lock = threading.Lock()
        for name in self.sites:
            self.start(name)
        self._stop = threading.Event()
        self._tick = 0
        self._thread = None
        if animate:
            self._thread = threading.Thread(target=self._animate, daemon=True)
            self._thread.start()

    def site_of(self, unit):
        for name, (_, _, units) in self.sites.items():
            if unit in units:
                return name
        raise KeyError(unit)

    def start(self, name):
        """Starts a site's server, with the values it had when stopped."""
        kind, where, units = self.sites[name]
        if kind in ("tcp", "tcp-rtu"):
            host, port = where
            if host != "127.0.0.1":
                raise ValueError(f"simulated devices listen on 127.0.0.1 only, not {host}")
            spec = {name: (kind, port)}
        else:
            spec = {name: (kind, self.com_paths[where])}
        farm = Farm(spec, units)
        # First start: distinct values that show which unit answered.
        kept = self.kept.pop(name, None) or {u: ([0, 0] + [100 * u + k for k in range(2, KEPT)], [0] * KEPT)
                                              for u in units}
        for unit, (hr, co) in kept.items():
            farm.set_hr(unit, 0, hr)
            farm.set_coils(unit, 0, co)
        with self._lock:
            self.farms[name] = farm

    def stop(self, name):
        """Stops a site's server: its devices go silent."""
        with self._lock:
            farm = self.farms.pop(name)
        self.kept[name] = {u: (farm.hr(u, 0, KEPT), farm.coils(u, 0, KEPT)) for u in farm.unit_ids}
        farm.close()

    def _farm(self, unit):
        with self._lock:
            return self.farms[self.site_of(unit)]

    def set_hr(self, unit, addr, values):
        self._farm(unit).set_hr(unit, addr, values)

    def hr(self, unit, addr, count):
        return self._farm(unit).hr(unit, addr, count)

    def set_coils(self, unit, addr, bits):
        self._farm(unit).set_coils(unit, addr, bits)

    def coils(self, unit, addr, count):
        return self._farm(unit).coils(unit, addr, count)

    def _animate(self):
        # Register 0 counts seconds, register 1 rises and falls between 0 and
        # 1000, coil 0 changes every five seconds; the rest stays as written.
        while not self._stop.wait(1.0):
            self._tick += 1
            t = self._tick
            wave = (t * 37) % 2000
            with self._lock:
                farms = list(self.farms.values())
            for farm in farms:
                for unit in farm.unit_ids:
                    farm.set_hr(unit, 0, [t & 0xFFFF, wave if wave <= 1000 else 2000 - wave])
                    farm.set_coils(unit, 0, [(t // 5) % 2])

    def close(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        with self._lock:
            farms, self.farms = list(self.farms.values()), {}
        for farm in farms:
            farm.close()
