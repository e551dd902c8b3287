"""Images of the main-loop tests."""

from saltrune_test.plc_image import PlcImage


def counter(cycle_ms=100, start_mode=0):
    # One begin program counting its cycles.
    img = PlcImage("PUMP", version=4, ident=0x2E5838, cycle_ms=cycle_ms, start_mode=start_mode)
    img.analog("CNT")
    img.analog("ONE", init=1)
    prog = img.program("COUNT", kind="begin")
    prog.emit("ADDI", "CNT", "CNT", "ONE")
    prog.emit("END")
    return img.build()


IMAGES = {
    "counter.img": counter,
    "counter_fast.img": lambda: counter(cycle_ms=0),
    "counter_held.img": lambda: counter(start_mode=1),
}
