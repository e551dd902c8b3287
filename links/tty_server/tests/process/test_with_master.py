"""The terminal server and a real ModbusPoller on one serial line: the
master's poll waits while a connection holds the port, and goes out as
soon as the connection gives it back."""

import os
import struct

from saltrune_test import modbus as mrig
from saltrune_test.harness import MT_REQUEST, wait_until
from saltrune_test.modbus import HR_POLL, SERIAL_RTU, is_good
from tserv_rig import HALF, PRINTER, Line, settings


def test_master_poll_waits_for_the_port_a_connection_holds(rig, scratch):
    line = Line(scratch, mrig.COM_PORT)
    rig.lines.append(line)
    farm = mrig.channel_devices(line.device_path)
    try:
        farm.set_hr(SERIAL_RTU, 0, [11, 22, 33, 44])
        channel = mrig.compile_channel(scratch.path("/uff"), farm.tcp_port)
        with open(os.path.join(channel, "ModbusPoller%05d.1.cfg" % SERIAL_RTU), "rb") as f:
            key = struct.unpack_from("<i", f.read(), 52)[0]
        res = rig.resource(key)
        unit = mrig.Unit(scratch, channel)
        unit.configure_all()
        assert is_good(unit.poll(SERIAL_RTU, HR_POLL)), unit.log_tail()

        # A print-server connection keeps the port for as long as it lasts.
        rig.start([(key, mrig.COM_PORT, settings())], flags=HALF | PRINTER)
        s = rig.connect()
        assert wait_until(lambda: res.value() == 0, 5), rig.log_text()
        seen = len(farm.requests)
        assert unit.poll(SERIAL_RTU, HR_POLL, timeout=1.5) is None, "the poll waits for the port"
        assert len(farm.requests) == seen, "nothing of the master's on the line meanwhile"
        s.close()
        r = unit.client.recv(MT_REQUEST, 10)
        assert is_good(r), unit.log_tail()
        assert [v for v, _ in unit.points(SERIAL_RTU, mrig.HR_BASE, 4)] == [11, 22, 33, 44]
    finally:
        farm.close()
