"""Images of the debugger service tests. Run as a program, it writes the
image that the service fuzz target starts into
plc/kernel/tests/corpus/ beside its seeds."""

from saltrune_test.plc_image import PlcImage
from saltrune_test.plc_images import write_seed

LONG_NAME = "N" * 19


def services():
    img = PlcImage("SRV", version=0x0102, ident=0xA1B2C3D4, crc=0xCAFEF00D, cycle_ms=0)
    # Booleans: DI 1 (input), DO 2 (output), FLAG 3.
    img.boolean("DI", group="input", key=b"\x01\x00", channel=0)
    img.boolean("DO", group="output", key=b"\x02\x00", channel=0)
    img.boolean("FLAG", init=True)
    # Analogs: AI 1 (input), AO 2 (output), CNT 3, NEG 4, TICKS 5, ONE 6.
    img.analog("AI", group="input", key=b"\x03\x00", channel=0)
    img.analog("AO", group="output", key=b"\x04\x00", channel=0)
    img.analog("CNT", init=0x11223344)
    img.analog("NEG", init=-2)
    img.analog("TICKS")
    img.analog("ONE", init=1)
    img.timer("T1", init=1500)
    img.timer("T2")
    # Messages: MO 1 (output), TXT 2, BIG 3 (full), SHORT 4 (capacity 3).
    img.message("MO", capacity=10, group="output", init="hi", key=b"\x05\x00", channel=0)
    img.message("TXT", capacity=16, init="hello")
    img.message("BIG", capacity=255, init="x" * 255)
    img.message("SHORT", capacity=3)
    # Virtual boards (not connected): kinds that no driver serves.
    img.board(10, 1, 0, b"\x01\x00", 1, connected=0)
    img.board(11, 1, 1, b"\x02\x00", 1, connected=0)
    img.board(12, 2, 0, b"\x03\x00", 1, connected=0)
    img.board(13, 2, 1, b"\x04\x00", 1, connected=0)
    img.board(14, 4, 1, b"\x05\x00", 1, connected=0)
    count = img.program("COUNT", kind="begin")
    count.emit("ADDI", "TICKS", "TICKS", "ONE")
    count.emit("END")
    img.resource("FIRST", b"abcd")
    img.resource("BLOB", bytes(range(200)))
    img.resource(LONG_NAME, b"z")
    return img.build()


IMAGES = {
    "services.img": services,
}


def main():
    write_seed("fuzz_plc_services.img", services())


if __name__ == "__main__":
    main()
