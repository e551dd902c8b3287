"""Images of the standard-function tests.

stdfn.img: program n (1 to 63) calls standard function n with the
parameters of its signature below and stores the result in b1 (boolean),
a1 (int or real) or m1 (message). Parameters take, in order, the next of
a2, a3, ... (int and real), b2, b3 (boolean), m2, m3, ... (messages).
The parameters are pushed without type, as the compiler pushes them.
Numbers without a function call it without parameters. Programs 64 and
65 call functions 0 and 64; program 66 calls function 55 with typed
pushes."""

from saltrune_test.plc_image import PlcImage

# number: (result kind, parameter kinds); kinds B boolean, I int, R real, M message.
SIGNATURES = {n: ("R", "R") for n in (1, 2, 3, 4, 5, 7, 8, 9, 10, 11)}
SIGNATURES.update({
    6: ("R", "RI"), 12: ("R", "RR"),
    20: ("I", "II"), 21: ("I", "III"), 22: ("I", "II"), 23: ("I", "II"), 24: ("I", "II"),
    25: ("I", "I" * 5), 26: ("I", "I" * 9), 27: ("I", "I"), 28: ("I", "II"), 29: ("I", "I"),
    30: ("I", "II"), 31: ("I", "II"), 32: ("I", "BII"), 33: ("I", "II"), 34: ("I", "II"),
    35: ("I", "II"), 36: ("I", "I"),
    40: ("I", "MI"), 41: ("M", "I"), 42: ("M", "MII"), 43: ("I", "MM"), 44: ("M", "MMI"),
    45: ("M", "MI"), 46: ("M", "MII"), 47: ("I", "M"), 48: ("M", "MMII"), 49: ("M", "MI"),
    50: ("I", "M"), 51: ("I", "MII"), 52: ("M", "IIIM"), 53: ("B", "MII"), 54: ("M", "BIIM"),
    55: ("I", "M" * 8 + "II"), 56: ("B", "M" * 8 + "II"), 57: ("B", "M" * 8 + "II"),
    60: ("I", "II"), 61: ("I", "II"), 62: ("I", "III"), 63: ("M", ""),
})

PUSH = {"B": "PUSHB", "I": "PUSHI", "R": "PUSHR", "M": "PUSHM"}
CALL = {"B": "SCALLB", "I": "SCALLI", "R": "SCALLR", "M": "SCALLM"}
RESULT = {"B": "b1", "I": "a1", "R": "a1", "M": "m1"}


def _call(img, name, number, result, params, typed=False):
    p = img.program(name, kind="sub")
    next_of = {"B": 2, "A": 2, "M": 2}
    for kind in params:
        group = "A" if kind in "IR" else kind
        if typed:
            p.emit(PUSH[kind], "%s%d" % (group.lower(), next_of[group]))
        else:
            p.emit("PUSH", next_of[group])
        next_of[group] += 1
    p.emit(CALL[result], RESULT[result], number)
    p.emit("END")


def stdfn():
    img = PlcImage("STDFN")
    for i in range(1, 5):
        img.boolean("b%d" % i)
    for i in range(1, 12):
        img.analog("a%d" % i)
    for i in range(1, 11):
        img.message("m%d" % i, capacity=255)
    for n in range(1, 64):
        result, params = SIGNATURES.get(n, ("I", ""))
        _call(img, "F%d" % n, n, result, params)
    _call(img, "NONE0", 0, "I", "")
    _call(img, "NONE64", 64, "I", "")
    _call(img, "TYPED55", 55, "I", "M" * 8 + "II", typed=True)
    return img.build()


IMAGES = {"stdfn.img": stdfn}
