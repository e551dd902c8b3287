"""Images of the board driver tests: boards of the unit's own family on
ports of the in-process bus."""

import struct

from saltrune_test.plc_image import PlcImage


def params(board_type, base=0, rng=0):
    """Board parameters: type, Modbus reference, width, base, range."""
    return struct.pack("<5H", board_type, 0, 0, base, rng)


def digital():
    """Booleans (inputs numbered first) 1..4 on a 32-input board at 0x300
    (channels 0, 9, 17, 31), 5, 6 on a 16-input board at 0x320 (channels 0,
    15), 7..10 on a 32-output board at 0x310 (channels 0, 8, 16, 24), 11 on an 8-output board at 0x330, 12, 13 on a
    16-output board at 0x340, 14, 15 on the watchdog port."""
    img = PlcImage("DIGI", cycle_ms=0)
    for i, ch in enumerate((0, 9, 17, 31)):
        img.boolean("DI%d" % i, group="input", key=b"I0", channel=ch)
    img.boolean("WI0", group="input", key=b"I3", channel=0)
    img.boolean("WI1", group="input", key=b"I3", channel=15)
    for i, ch in enumerate((0, 8, 16, 24)):
        img.boolean("DO%d" % i, group="output", key=b"O1", channel=ch)
    img.boolean("EO0", group="output", key=b"O4", channel=3)
    img.boolean("SO0", group="output", key=b"O5", channel=1)
    img.boolean("SO1", group="output", key=b"O5", channel=9)
    img.boolean("WD0", group="output", key=b"WD", channel=0)
    img.boolean("WD1", group="output", key=b"WD", channel=9)
    img.board(98, 1, 0, b"I0", 4, first=1, params=params(0, 0x300))
    img.board(98, 1, 1, b"O1", 4, first=7, params=params(1, 0x310))
    img.board(98, 1, 0, b"I3", 2, first=5, params=params(34, 0x320))
    img.board(98, 1, 1, b"O4", 1, first=11, params=params(32, 0x330))
    img.board(98, 1, 1, b"O5", 2, first=12, params=params(38, 0x340))
    img.board(98, 1, 1, b"WD", 2, first=14, params=params(50))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def analog():
    """AI1, AI2 on an ADC board at 0x300 (range 0), AI1 through the two-point
    table 1 (0, 0) (4000, 1000); AO1, AO2 on a 16-bit DAC at 0x310 (range 2),
    AO3, AO4 on the serial DAC pair at 0x320 (range 2)."""
    img = PlcImage("ANAL", cycle_ms=0)
    img.analog("AI1", group="input", key=b"A1", channel=0, conversion=1)
    img.analog("AI2", group="input", key=b"A1", channel=1)
    img.analog("AO1", group="output", key=b"D1", channel=0)
    img.analog("AO2", group="output", key=b"D1", channel=1)
    img.analog("AO3", group="output", key=b"D2", channel=0)
    img.analog("AO4", group="output", key=b"D2", channel=1)
    img.conversion_table(1, [(0.0, 0.0), (4000.0, 1000.0)])
    img.board(98, 2, 0, b"A1", 2, first=1, params=params(2, 0x300))
    img.board(98, 2, 1, b"D1", 2, first=3, params=params(5, 0x310, 2))
    img.board(98, 2, 1, b"D2", 2, first=5, params=params(44, 0x320, 2))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def retained(slot, init=False):
    """R1..R16 on a retained-memory board of the given slot; K after them."""
    img = PlcImage("RETN", cycle_ms=0)
    for i in range(16):
        img.analog("R%d" % (i + 1), group="output", init=(i + 1) if init else None, key=b"RM", channel=i)
    img.analog("K", init=99)
    img.board(98, 2, 1, b"RM", 16, first=1, params=params(133, slot))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def module():
    """AI1..AI3 on an 8-channel analog input module at 0x360 (range 0); AO1,
    AO2 on the 2-channel output module at 0x370 (range 0)."""
    img = PlcImage("OXAM", cycle_ms=0)
    for i in range(3):
        img.analog("AI%d" % (i + 1), group="input", key=b"MI", channel=i)
    img.analog("AO1", group="output", key=b"MO", channel=0)
    img.analog("AO2", group="output", key=b"MO", channel=1)
    img.board(98, 2, 0, b"MI", 3, first=1, params=params(40, 0x360))
    img.board(98, 2, 1, b"MO", 2, first=4, params=params(39, 0x370))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def module_bad():
    """The module's boards, then one the family refuses."""
    img = PlcImage("OXAB", cycle_ms=0)
    for i in range(3):
        img.analog("AI%d" % (i + 1), group="input", key=b"MI", channel=i)
    img.boolean("X", group="input", key=b"B1", channel=0)
    img.board(98, 2, 0, b"MI", 3, first=1, params=params(40, 0x360))
    img.board(98, 1, 0, b"B1", 1, first=1, params=params(3, 0x300))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def pulse():
    """C1, C2 accumulators, F1, F2 frequencies, S1 (status bit 0), S2 (bit
    9): one pulse board at 0x380 seen as three boards."""
    img = PlcImage("UPPB", cycle_ms=0)
    img.boolean("S1", group="input", key=b"US", channel=0)
    img.boolean("S2", group="input", key=b"US", channel=9)
    img.analog("F1", group="input", key=b"UF", channel=0)
    img.analog("F2", group="input", key=b"UF", channel=1)
    img.analog("C1", group="output", key=b"UA", channel=0)
    img.analog("C2", group="output", key=b"UA", channel=1)
    img.board(98, 2, 1, b"UA", 2, first=3, params=params(42, 0x380))
    img.board(98, 2, 0, b"UF", 2, first=1, params=params(41, 0x380))
    img.board(98, 1, 0, b"US", 2, first=1, params=params(43, 0x380))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def motion():
    """A 32-input board with parameter 8 = 1 (not a motion board), then
    motion board 1 at 0x3A0 (status M1S, position M1P) and motion board 2 at
    0x3B0, both with set-up bytes 0x11, 0x22, 0x33, 0x44."""
    img = PlcImage("MOTN", cycle_ms=0)
    img.boolean("X", group="input", key=b"B1", channel=0)
    img.analog("M1S", group="input", key=b"M1", channel=0)
    img.analog("M1P", group="input", key=b"M1", channel=1)
    img.analog("M2S", group="input", key=b"M2", channel=0)
    img.analog("M2P", group="input", key=b"M2", channel=1)
    setup = struct.pack("<4H", 0x11, 0x22, 0x33, 0x44)
    img.board(98, 1, 0, b"B1", 1, first=1, params=params(0, 0x300, 1))
    img.board(98, 2, 0, b"M1", 2, first=1, params=params(47, 0x3A0, 1) + setup)
    img.board(98, 2, 0, b"M2", 2, first=3, params=params(47, 0x3B0, 2) + setup)
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def clock(switch):
    """The clock board's eight channels T0..T7 (outputs), the setting switch
    as given."""
    img = PlcImage("RTCB", cycle_ms=0)
    for i in range(8):
        img.analog("T%d" % i, group="output", key=b"CK", channel=i)
    img.board(98, 2, 1, b"CK", 8, first=1, params=params(136, switch))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def refused(board_type):
    img = PlcImage("REFU", cycle_ms=0)
    img.boolean("X", group="input", key=b"B1", channel=0)
    img.board(98, 1, 0, b"B1", 1, first=1, params=params(board_type, 0x300))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


IMAGES = {
    "brd_digital.img": digital,
    "brd_analog.img": analog,
    "brd_retained3.img": lambda: retained(3),
    "brd_retained2.img": lambda: retained(2),
    "brd_retained_init.img": lambda: retained(1, init=True),
    "brd_module.img": module,
    "brd_module_bad.img": module_bad,
    "brd_pulse.img": pulse,
    "brd_type3.img": lambda: refused(3),
    "brd_type45.img": lambda: refused(45),
    "brd_motion.img": motion,
    "brd_clock_on.img": lambda: clock(1),
    "brd_clock_off.img": lambda: clock(0),
    "brd_type80.img": lambda: refused(80),
    "brd_type132.img": lambda: refused(132),
}
