"""Images of the I/O table and link-port Modbus tests. Run as a program, it
writes the image that the link Modbus fuzz target starts into
plc/kernel/tests/corpus/."""

import struct

from saltrune_test.plc_image import PlcImage
from saltrune_test.plc_images import write_seed


def params(board_type, first_ref=0, width=0, base=0, rng=0):
    """Board parameters: type, first Modbus reference, width, base, range."""
    return struct.pack("<5H", board_type, first_ref, width, base, rng)


# Holding registers 40001.. of the first board; the program keeps R1 at 1234.
MODBUS_R_INIT = [None, 22, -2, 44, 55, 66, 77, 88, 99, 0x12345]


def modbus():
    img = PlcImage("MBUS", cycle_ms=20)
    # Coils 1..16 on a 1-bit board; C1 and C3 start on.
    for i in range(16):
        img.boolean("C%d" % (i + 1), group="output", init=i in (0, 2), key=b"K1", channel=i)
    # R1..R10: 16-bit registers 40001..40010.
    for i, init in enumerate(MODBUS_R_INIT):
        img.analog("R%d" % (i + 1), group="output", init=init, key=b"M1", channel=i)
    # E1, E2: 8-bit registers 40011, 40012, right behind the 16-bit board.
    img.analog("E1", group="output", init=0x1FF, key=b"M2", channel=0)
    img.analog("E2", group="output", init=7, key=b"M2", channel=1)
    # D1, D2: 32-bit values from 40101, two registers each.
    img.analog("D1", group="output", init=0x12345678, key=b"M3", channel=0)
    img.analog("D2", group="output", init=-1, key=b"M3", channel=1)
    # G1..G130: 16-bit registers 41001..41130 (G_k holds k).
    for i in range(130):
        img.analog("G%d" % (i + 1), group="output", init=i + 1, key=b"M4", channel=i)
    img.analog("SEED", init=1234)
    img.board(98, 1, 1, b"K1", 16, first=1, params=params(131, 1, 1))
    img.board(98, 2, 1, b"M1", 10, first=1, params=params(128, 40001, 16))
    img.board(98, 2, 1, b"M2", 2, first=11, params=params(129, 40011, 8))
    img.board(98, 2, 1, b"M3", 2, first=13, params=params(130, 40101, 32))
    img.board(98, 2, 1, b"M4", 130, first=15, params=params(128, 41001, 16))
    main = img.program("MAIN", kind="begin")
    main.emit("MOVI_O", "R1", "SEED")
    main.emit("END")
    return img.build()


def one_board(kind, board_type, var_type=2):
    img = PlcImage("BRD", cycle_ms=0)
    if var_type == 1:
        img.boolean("X", group="input", key=b"B1", channel=0)
    else:
        img.analog("X", group="input", key=b"B1", channel=0)
    img.analog("Y", group="input", key=b"B2", channel=0)
    # A good board first: the bad one's fault must still refuse the start.
    img.board(98, 2, 0, b"B2", 1, first=2, params=params(128))
    img.board(kind, var_type, 0, b"B1", 1, first=1, params=params(board_type))
    main = img.program("MAIN", kind="begin")
    main.emit("END")
    return img.build()


def two_bad():
    """Every board is tried: a kind no driver serves, then a type the
    family does not serve, each reported."""
    img = PlcImage("BAD2", cycle_ms=0)
    img.analog("X", group="input", key=b"B1", channel=0)
    img.analog("Y", group="input", key=b"B2", channel=0)
    img.board(9, 2, 0, b"B1", 1, first=1, params=params(128))
    img.board(98, 2, 0, b"B2", 1, first=2, params=params(45))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def scan():
    img = PlcImage("SCAN", cycle_ms=0)
    img.boolean("DI1", group="input", key=b"I2", channel=0)
    img.boolean("DI2", group="input", key=b"I2", channel=1)
    img.boolean("DO1", group="output", key=b"O2", channel=0)
    sqrt = img.user_conversion("SQRT")
    # AI1 table 1; AI2 REAL; AI3 raw; AI4 a table that is not there; AI5 a
    # user conversion without implementation; AI6 on the virtual board.
    img.analog("AI1", group="input", key=b"I1", channel=0, conversion=1)
    img.analog("AI2", group="input", key=b"I1", channel=1, real=True)
    img.analog("AI3", group="input", key=b"I1", channel=2)
    img.analog("AI4", group="input", key=b"I1", channel=3, conversion=9)
    img.analog("AI5", group="input", key=b"I1", channel=4, conversion=sqrt)
    img.analog("AI6", group="input", key=b"V1", channel=0, conversion=1)
    # AO1 through table 2 on the way out; AO2 REAL; AO3 raw.
    img.analog("AO1", group="output", key=b"O1", channel=0, conversion=2)
    img.analog("AO2", group="output", key=b"O1", channel=1, real=True, init=2.75)
    img.analog("AO3", group="output", key=b"O1", channel=2)
    img.analog("SET", init=5)
    img.analog("ONE", init=1)
    img.conversion_table(1, [(0.0, 0.0), (100.0, 1000.0), (200.0, 1500.0)])
    img.conversion_table(2, [(0.0, 0.0), (1000.0, 10.0)])
    img.conversion_table(3, [(5.0, 42.0)])
    img.board(98, 2, 0, b"I1", 5, first=1, params=params(128))
    img.board(98, 1, 0, b"I2", 2, first=1, params=params(129))
    img.board(98, 1, 1, b"O2", 1, first=3, params=params(129))
    img.board(98, 2, 1, b"O1", 3, first=7, params=params(130))
    img.board(98, 2, 0, b"V1", 1, first=6, connected=0, params=params(128))
    main = img.program("MAIN", kind="begin")
    # AO1 written twice a cycle: driven once.
    main.emit("MOVI_O", "AO1", "SET")
    main.emit("ADDI_O", "AO1", "AO1", "ONE")
    main.emit("END")
    return img.build()


def many_inputs():
    """101 analog inputs through a table that doubles: only 99 convert."""
    img = PlcImage("MANY", cycle_ms=0)
    for i in range(101):
        img.analog("AI%d" % (i + 1), group="input", key=b"I1", channel=i, conversion=1)
    img.conversion_table(1, [(0.0, 0.0), (1000.0, 2000.0)])
    img.board(98, 2, 0, b"I1", 101, first=1, params=params(128))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def no_io():
    img = PlcImage("NOIO", cycle_ms=0)
    img.analog("CNT")
    img.analog("ONE", init=1)
    main = img.program("MAIN", kind="begin")
    main.emit("ADDI", "CNT", "CNT", "ONE")
    main.emit("END")
    return img.build()


IMAGES = {
    "io_modbus.img": modbus,
    "io_kind7.img": lambda: one_board(7, 128),
    "io_type3.img": lambda: one_board(98, 3),
    "io_two_bad.img": two_bad,
    "io_scan.img": scan,
    "io_none.img": no_io,
    "io_many.img": many_inputs,
}


def main():
    write_seed("fuzz_plc_link_modbus.img", modbus())


if __name__ == "__main__":
    main()
