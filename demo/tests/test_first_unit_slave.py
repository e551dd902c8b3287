"""The shipped first-unit.json as a user runs it, with its device late and
then gone: a SCADA host reading through the unit's TCP slave gets exception
11 until the device has answered and again once the master has taken it
for down, never zeros or the device's last values as a normal reply."""
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ModbusException

from saltrune_test import uffgen
from saltrune_test.unit import Unit, build_tree, wait_until

FIRST_UNIT = uffgen.SAMPLES + "/first-unit.json"
UP_STATES = (0, 1, 6)  # 6: answered, not yet confirmed
DOWN_STATES = (2, 3, 4)
TARGET_FAILED = 11  # gateway target device failed to respond
LATE_S = 8          # the device starts this long after the unit
AWAY_S = 25         # how long the host reads on once the device is gone


@pytest.fixture(scope="module")
def build_dir():
    return build_tree()


class Host:
    """A SCADA host on the slave: each read is ("values", registers),
    ("exception", code) or ("none", why)."""

    def __init__(self, port, unit, count):
        self.client = ModbusTcpClient("127.0.0.1", port=port, timeout=2, retries=0)
        self.unit, self.count = unit, count

    def read(self):
        try:
            if not self.client.connected:
                self.client.connect()
            rr = self.client.read_holding_registers(0, count=self.count, slave=self.unit)
        except ModbusException as e:
            self.client.close()
            return "none", str(e)
        if rr.isError():
            return "exception", getattr(rr, "exception_code", None)
        return "values", list(rr.registers)

    def close(self):
        self.client.close()


def test_a_host_never_reads_an_away_device_as_good(build_dir):
    desc = uffgen.load(FIRST_UNIT)
    assert desc["modbus_slaves"]["check_rtu_state"], "the sample must keep the default"
    rtu = desc["channels"][0]["rtus"][0]
    ch, period = desc["channels"][0]["number"], desc["channels"][0]["scan_period_s"]
    att = desc["modbus_slaves"]["attachments"][0]
    unit = Unit(build_dir)
    host = Host(desc["modbus_slaves"]["tcp"][0]["port"], att["unit"], rtu["polls"][0]["count"])
    sims = []
    try:
        ok, out = unit.compile_image("FIRST.UFF", uffgen.uff(desc), uffgen.customer_file(desc))
        assert ok, out
        unit.start()
        unit.wait_ready(channels=[ch])

        def stat():
            return unit.node_stat(rtu["address"], ch) or {}

        # Never answered: the RTU is not confirmed, its points never written.
        reads = []
        started = time.monotonic()
        while time.monotonic() - started < LATE_S:
            reads.append(host.read())
            time.sleep(0.2)
        assert stat().get("good", 0) == 0
        assert reads and all(r == ("exception", TARGET_FAILED) for r in reads if r[0] != "none"), reads
        assert any(r[0] == "exception" for r in reads), reads

        # The device comes: no normal reply before the first good poll was
        # seen, then its values.
        sims, unsimulated = uffgen.simulate(desc, {})
        assert not unsimulated
        polled = False
        got = None
        # the master tries a down RTU again after the channel's recovery time
        deadline = time.monotonic() + 20 + desc["channels"][0]["recovery_s"] + 4 * period
        while time.monotonic() < deadline:
            polled = polled or stat().get("good", 0) > 0
            r = host.read()
            if r[0] == "values":
                # The poll's values reach the point database before the scan
                # scheduler counts the poll good: a reply may come between.
                polled = polled or wait_until(lambda: stat().get("good", 0) > 0, 5, step=0.1)
                assert polled, "a normal reply before the device's first good poll: %s" % (r,)
                got = r[1]
                break
            if r[0] == "exception":
                assert r[1] == TARGET_FAILED, r
            time.sleep(0.2)
        assert got is not None, ("the device's values never came", stat())
        assert got[2:5] == [102, 103, 104], got  # the simulator: 100 * unit + register from register 2

        # The device goes: once the master has taken it for down, only
        # exceptions, for as long as it stays away.
        for s in sims:
            s.close()
        sims = []
        assert wait_until(lambda: stat().get("state") in DOWN_STATES, 20 + 4 * period, step=0.2), stat()
        reads = []
        gone = time.monotonic()
        while time.monotonic() - gone < AWAY_S:
            reads.append(host.read())
            time.sleep(0.5)
        assert stat().get("state") in DOWN_STATES, stat()
        assert [r for r in reads if r[0] == "values"] == [], reads
        assert all(r == ("exception", TARGET_FAILED) for r in reads if r[0] != "none"), reads
        assert sum(r[0] == "exception" for r in reads) >= len(reads) // 2, reads
        assert unit.stop(), unit.processes()
    finally:
        host.close()
        for s in sims:
            s.close()
        unit.close()
