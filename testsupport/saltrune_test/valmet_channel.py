"""The compiled channel of the Series 5 tests: a CRC-16 RTU on a serial
line and an LRC-8 RTU over TCP, each with a scan of two AIs, eight DIs,
an accumulator record and a COS dump, and its points."""
from saltrune_test import uff_builder as ub
from saltrune_test.uff_builder import series5_poll

SERIAL_RTU = 5   # CRC-16 on COM1, the pty
TCP_RTU = 6      # LRC-8 on the loopback listener
COM_PORT = 1
TRIES = 2
TIMEOUT_MS = 500

AI_POLL, DI_POLL, FRZ_POLL, DUMP_POLL = 1, 2, 3, 4
AI_BASE, DI_BASE, COUNT_POINT, DUMP_BASE = 40001, 1, 30001, 30101
FRZ_ADDRESS = 150
DO_SELECT, DO_EXECUTE = 0x1221, 0x1331  # close codes in the low bytes, trip codes in the high
QUALITY = 1 << 5


def series5_extra(reply_count=COUNT_POINT, select=DO_SELECT, execute=DO_EXECUTE, status_base=0):
    return ub.series5_extra(reply_count, select, execute, status_base)


def channel_uff(tcp_port, period=5):
    polls = (series5_poll(1, 0, 2, AI_BASE) + series5_poll(3, 0, 8, DI_BASE)
             + series5_poll(7, 0, 4, FRZ_ADDRESS) + series5_poll(10, 0, 0, DUMP_BASE))
    points = [(2, 4, AI_BASE), (8, 0, DI_BASE), (1, 4, COUNT_POINT), (4, 4, DUMP_BASE)]
    return ub.build([
        ("system", ub.system_obj()),
        ("port01", ub.port_obj(baud=19200)),
        ("cir0100", ub.serial_circuit_obj(port=COM_PORT)),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=tcp_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=TIMEOUT_MS, period=period, entries=[(SERIAL_RTU, 1), (TCP_RTU, 1)])),
        ("os0100000005", ub.rtu_obj(name="SER5", address=SERIAL_RTU, protocol=100, retries=TRIES - 1,
                                    polls=polls, extra=series5_extra())),
        ("os0101000006", ub.rtu_obj(name="TCP6", address=TCP_RTU, protocol=101, retries=TRIES - 1,
                                    polls=polls, extra=series5_extra())),
        ("rt0100000005", ub.rtdb_obj(points)),
        ("rt0101000006", ub.rtdb_obj(points)),
    ])


def rtu_file_name(rtu):
    return "ValmetPoller%05d.1.cfg" % rtu


