"""Images of the binding tests: user functions and blocks by name and
number, with variables of every kind for the argument frames."""

from saltrune_test.plc_image import PlcImage


def bound():
    img = PlcImage("BIND")
    img.boolean("B1", init=True)
    img.analog("A1", init=-7)
    img.analog("A2", init=1.5, real=True)
    img.analog("A3", init=3)
    img.timer("T1", init=65010)
    img.message("M1", capacity=10, init="hello")
    img.message("M2", capacity=2)
    img.message("M3", capacity=255)
    img.message("M4", capacity=5, init="xx")
    img.user_function("RECORD", 3)
    img.user_function("ABC", 4)
    img.user_function("NIL", 5)
    img.user_function("OWNMSG", 6)
    img.user_function("COUNTED", 7)
    img.user_function("NUMBER", 8)
    img.block("FIVE", instances=3, number=10)
    img.block("ZEROI", instances=0, number=11)  # nobody provides it
    img.block("STDB", instances=2, number=12)
    img.block("BOTH", instances=1, number=13)
    img.block("GROW", instances=3, number=14)
    img.block("BIG", instances=0, number=300)
    return img.build()


def nosuch():
    img = PlcImage("NOSUCH")
    img.user_function("ABC", 4)
    img.user_function("NOSUCH", 7)
    return img.build()


def nosuch20():
    img = PlcImage("NOSUCH", error_queue=20)
    img.user_function("NOSUCH", 7)
    return img.build()


def dup():
    img = PlcImage("DUP")
    img.user_function("ABC", 1)
    img.user_function("ABC", 2)
    return img.build()


def high_usf():
    img = PlcImage("HIGH")
    img.user_function("ABC", 300)
    return img.build()


def high_fbl():
    img = PlcImage("HIGH")
    img.block("FIVE", instances=1, number=296)
    return img.build()


def missing_block():
    img = PlcImage("MISSING")
    img.block("FIVE", instances=1, number=10)
    img.block("MISSING", instances=2, number=20)
    return img.build()


def huge_block():
    img = PlcImage("HUGE")
    img.block("HUGE", instances=2, number=10)
    return img.build()


def limits_usf():
    img = PlcImage("LIMITS")
    img.user_function("RECORD", 3)
    return img.build()


def limits_fbl():
    img = PlcImage("LIMITS")
    img.block("BOTH", instances=1, number=13)
    return img.build()


def fuzz_seed():
    # What the binding fuzz target's registrars provide, so it starts.
    img = PlcImage("FUZZ")
    img.boolean("B1", init=True)
    img.analog("A1", init=-7)
    img.timer("T1", init=1000)
    img.message("M1", capacity=4, init="hi")
    img.user_function("ABC", 4)
    img.user_function("COUNTED", 7)
    img.block("FIVE", instances=3, number=10)
    img.block("STDB", instances=2, number=12)
    img.block("GONE", instances=0, number=40)
    return img.build()


def plain():
    img = PlcImage("PLAIN")
    img.analog("A1")
    return img.build()


IMAGES = {
    "bind.img": bound,
    "bind_nosuch.img": nosuch,
    "bind_nosuch20.img": nosuch20,
    "bind_dup.img": dup,
    "bind_high_usf.img": high_usf,
    "bind_high_fbl.img": high_fbl,
    "bind_missing_block.img": missing_block,
    "bind_huge_block.img": huge_block,
    "bind_plain.img": plain,
    "bind_fuzz.img": fuzz_seed,
    "bind_limits_usf.img": limits_usf,
    "bind_limits_fbl.img": limits_fbl,
}
