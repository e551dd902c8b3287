"""The PLC's boards of the PC/104 simulator, driven the way the PLC's
driver drives them: through the bus's port access, and once over its
socket."""
import socket
import struct

from saltrune_test import pc104


def test_boolean_inputs_read_inverted_and_outputs_latch(tmp_path):
    bus = pc104.Bus(str(tmp_path), [pc104.PlcInputs(0x300, active=0x80020201), pc104.PlcOutputs(0x310)])
    try:
        assert [bus.access(b"R", 0x300 + o, 0) for o in (0, 1, 4, 5)] == [0xFE, 0xFD, 0xFD, 0x7F]
        for off, v in ((4, 0x11), (5, 0x22), (1, 0x33), (0, 0x44)):
            bus.access(b"W", 0x310 + off, v)
        assert bus.boards[1].image == 0x22113344
        assert bus.writes_to(0x310, 0x317) == [(0x314, 0x11), (0x315, 0x22), (0x311, 0x33), (0x310, 0x44)]
    finally:
        bus.close()


def test_adc_converts_on_a_read_of_base_plus_2_channel_by_channel(tmp_path):
    adc = pc104.Adc8414(0x300, samples=[1000, 16383, 5])
    bus = pc104.Bus(str(tmp_path), [adc])
    try:
        got = []
        bus.access(b"W", 0x300, 0)
        for _ in range(4):
            bus.access(b"R", 0x302, 0)
            hi, lo = bus.access(b"R", 0x304, 0), bus.access(b"R", 0x305, 0)
            got.append((hi * 256 + lo) >> 2)
        assert got == [1000, 16383, 5, 1000]
        bus.access(b"W", 0x300, 0)  # back to channel 0
        bus.access(b"R", 0x302, 0)
        assert (bus.access(b"R", 0x304, 0) * 256 + bus.access(b"R", 0x305, 0)) >> 2 == 1000
        assert adc.conversions == 5
    finally:
        bus.close()


def _clock_in(bus, port, image):
    last = 0
    for i in range(23, -1, -1):
        d = 2 if image >> i & 1 else 0
        for v in (last & ~1, d, d | 1):
            bus.access(b"W", port, v)
            last = v
    for v in (last | 4, last & ~1 | 4, last & ~5):
        bus.access(b"W", port, v)


def test_dacs_decode_their_writes(tmp_path):
    dac, serial = pc104.Dac16(0x300), pc104.SerialDac(0x320)
    bus = pc104.Bus(str(tmp_path), [dac, serial])
    try:
        bus.access(b"W", 0x30C, 0x80)
        bus.access(b"W", 0x309, 0x3E)
        assert dac.values == [None, 0x3E80, None, None]
        _clock_in(bus, 0x324, 800 << 12 | 3276)
        assert serial.values == (800, 3276) and serial.loads == 1
        bus.access(b"W", 0x325, 0xFF)  # another port of the board: not the serial line
        assert serial.values == (800, 3276)
    finally:
        bus.close()


def test_served_on_the_socket(tmp_path):
    bus = pc104.Bus(str(tmp_path), [pc104.PlcInputs(0x300, active=0x01)])
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.settimeout(2)
            c.connect(bus.path)
            c.sendall(struct.pack("<cIB", b"R", pc104.IO_BASE + 0x300, 0))
            assert c.recv(2) == b"r\xfe"
    finally:
        bus.close()
