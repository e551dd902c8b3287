"""MbTcpSlaved in a whole unit compiled from a UFF file with the RTU-status
check on: the root, channel 1 with its point database, scan scheduler and
Modbus/TCP master polling a pymodbus device, and a SCADA host reading the
slave every 30 ms while the master is killed again and again. Whatever the
channel is doing, a read is answered with the device's values or with an
exception, never with the empty points of a restarting database."""
import os
import signal
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ConnectionException, ModbusException

from saltrune_test.harness import alive, queue_key, wait_until
from saltrune_test.pump_unit import RTU, PumpSite
from saltrune_test.unit import running

# The first register is 0 on purpose: zeros of empty points must not pass
# for it.
HELD = [0, 702, 103, 104]
KILLS = 6
READ_EVERY_S = 0.03
RECOVERY_S = 20.0  # the channel's restart, its recovery time and a few scans


class Site(PumpSite):
    def __init__(self, build_dir):
        super().__init__(build_dir, HELD, "RtuCheck", ["SLAVE_CHK_RTUSTAT"])

    def master_pid(self):
        return queue_key(self.unit.channel_queue("Rtu%05d" % RTU))


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


class Host(threading.Thread):
    """A SCADA host that reads the slave's four registers every 30 ms and
    sorts every answer: the device's values, an exception (by code), or
    anything else, with the time it came."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.true_at, self.exceptions, self.wrong = [], {}, []

    def run(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=2, retries=0)
        try:
            while not self.done.is_set():
                self.read_once(c)
                self.done.wait(READ_EVERY_S)
        finally:
            c.close()

    def read_once(self, c):
        try:
            if not c.connected and not c.connect():
                return
            rr = c.read_holding_registers(0, len(HELD), slave=RTU)
        except (ConnectionException, ModbusException, OSError):
            c.close()  # the slave's connection child ended: a new one
            return
        now = time.monotonic()
        with self.lock:
            if rr.isError():
                code = getattr(rr, "exception_code", None)
                self.exceptions[code] = self.exceptions.get(code, 0) + 1
            elif list(rr.registers) == HELD:
                self.true_at.append(now)
            else:
                self.wrong.append((now, list(rr.registers)))

    def true_since(self, t):
        with self.lock:
            return any(at > t for at in self.true_at)

    def stop(self):
        self.done.set()
        self.join(10)


def test_reads_across_master_kills_return_only_what_the_device_holds(site):
    host = Host(site.slave_port)
    host.start()
    try:
        t0 = time.monotonic()
        assert wait_until(lambda: host.true_since(t0), RECOVERY_S), site.log()
        killed = []
        for k in range(KILLS):
            pid = wait_until(lambda: (p := site.master_pid()) not in (None, *killed) and p, RECOVERY_S)
            assert pid, "kill %d: no master to kill\n%s" % (k + 1, site.log())
            at = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
            assert wait_until(lambda: not alive(pid), 10), site.log()
            # Served again with the device's values before the next kill.
            assert wait_until(lambda: host.true_since(at + 0.5) and site.master_pid() not in (None, pid),
                              RECOVERY_S), "kill %d: not served again\n%s" % (k + 1, site.log())
    finally:
        host.stop()
    assert not host.is_alive()
    assert not host.wrong, "answers the device never held (since start, in s): %s" % [
        (round(at - t0, 2), regs) for at, regs in host.wrong]
    # The restarts were crossed by reads: answered as down, not skipped.
    assert host.exceptions.get(11, 0) > 0, host.exceptions
