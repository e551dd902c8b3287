"""Images of the interpreter tests.

op_<MNEMONIC>.img: one instruction and an end in begin program 1, on four
variables of every kind: numbers 1 and 2 are outputs, 3 and 4 internals;
messages 1 to 3 hold 10 characters, 4 holds 3. Operand i of the
instruction names variable i + 1 of its kind (d 1, a 2, b 3); number
operands are 0 unless the mnemonic's entry below gives them."""

from saltrune_test.plc_image import MNEMONICS, PlcImage

# The generic images, with the number operands that differ from 0.
OPS = {
    "NEGI": (), "NEGR": (), "NOT": (), "MULI": (), "MULR": (), "DIVI": (), "DIVR": (), "ADDI": (),
    "ADDR": (), "ADDT": (), "CATM": (), "SUBI": (), "SUBR": (), "SUBT": (),
    "LTI": (), "LTR": (), "LTT": (), "LTM": (), "GTI": (), "GTR": (), "GTT": (), "GTM": (),
    "LEI": (), "LER": (), "LET": (), "LEM": (), "GEI": (), "GER": (), "GET": (), "GEM": (),
    "EQI": (), "EQR": (), "EQT": (), "EQM": (), "EQB": (), "NEI": (), "NER": (), "NET": (), "NEM": (),
    "NEB": (), "OR": (), "AND": (), "XOR": (),
    "MOVB": (), "MOVI": (), "MOVR": (), "MOVT": (), "MOVM": (),
    "LDXB": (), "LDXI": (), "LDXR": (), "LDXT": (), "LDXM": (),
    "STXB": (), "STXI": (), "STXR": (), "STXT": (), "STXM": (),
    "CNOT": (), "CLTI": (), "CLTR": (), "CLTT": (), "CLTM": (), "CGTI": (), "CGTM": (), "CLEI": (),
    "CGEI": (), "CEQI": (), "CEQR": (), "CEQM": (), "CEQB": (), "CNEI": (), "CNER": (), "CNEM": (),
    "CNEB": (), "COR": (), "CAND": (), "CXOR": (), "CBOOL": (), "CBOOL2": (), "CLDX": (),
    "DUPT": (), "STEPX": (0, 7), "STEPT": (0, 7), "FBOI": (0, 1, 2, 3),
    # marking forms
    "NEGI_O": (), "ADDI_O": (), "DIVR_O": (), "CATM_O": (), "LTI_O": (), "LTM_O": (), "EQB_O": (),
    "NEM_O": (), "OR_O": (), "MOVB_O": (), "MOVI_O": (), "MOVM_O": (), "LDXI_O": (), "LDXM_O": (),
    "STXB_O": (), "STXI_O": (), "STXM_O": (), "PSTAT_O": (),
}


def _vars(img):
    for kind, make in (("b", img.boolean), ("a", img.analog), ("m", None)):
        for i in (1, 2, 3, 4):
            group = "output" if i <= 2 else "internal"
            if kind == "m":
                img.message("m%d" % i, capacity=3 if i == 4 else 10, group=group)
            else:
                make("%s%d" % (kind, i), group=group)
    for i in (1, 2, 3, 4):
        img.timer("t%d" % i)


def op_image(mnemonic, numbers):
    img = PlcImage("OPS")
    _vars(img)
    kinds = MNEMONICS[mnemonic][1]
    operands = []
    for i, kind in enumerate(kinds):
        if kind in ("B", "A", "T", "M"):
            operands.append(i + 1)
        else:
            operands.append(numbers[i] if i < len(numbers) else 0)
    p = img.program("P", kind="begin")
    p.emit(mnemonic, *operands)
    p.emit("END")
    return img.build()


def calls():
    """Begin program 1 MAIN: a4 := a2 + a3 through sub-program 2 ADD2 with two
    parameters (a1 and a4 its locals); b4 := b3 through 3 BOOL, m1 := m2
    through 4 TEXT, a3 := a call of 5 NONE, which has no code."""
    img = PlcImage("CALLS")
    _vars(img)
    main = img.program("MAIN", kind="begin")
    main.emit("PUSHI", 2).emit("PUSHI", 3).emit("CALLI", 4, "ADD2")
    main.emit("CALLB", 4, "BOOL").emit("CALLM", 1, "TEXT").emit("CALLI", 3, "NONE").emit("END")
    add = img.program("ADD2", kind="sub")
    add.emit("PARI", 1, 1).emit("PARI", 4, 2)
    add.emit("ADDI", 1, 1, 4).emit("RETI", 0, 1).emit("END")
    boo = img.program("BOOL", kind="sub")
    boo.emit("RETB", 0, 3).emit("END2")
    text = img.program("TEXT", kind="sub")
    text.emit("RETM", 0, 2).emit("END")
    img.program("NONE", kind="sub")  # no code
    return img.build()


def recursion():
    """REC calls itself and, when the call comes back, calls again: only the
    depth bound ends it. a1 counts the levels, a2 holds 1."""
    img = PlcImage("REC")
    _vars(img)
    main = img.program("MAIN", kind="begin")
    main.emit("CALLI", 3, "REC").emit("ADDI", 4, 4, 2).emit("END")
    rec = img.program("REC", kind="sub")
    rec.emit("ADDI", 1, 1, 2)
    rec.label("again")
    rec.emit("CALLI", 3, "REC")
    rec.emit("JMP", "again")
    return img.build()


def jumps():
    """Program 1: a jump by 0 then a1 += a2; program 2: a jump to itself."""
    img = PlcImage("JUMPS")
    _vars(img)
    p = img.program("ZERO", kind="begin")
    p.emit("JMP", "next").label("next")
    p.emit("ADDI", 1, 1, 2).emit("END")
    s = img.program("SELF", kind="sub")
    s.label("self").emit("JMP", "self")
    b = img.program("BRANCH", kind="sub")
    # b1 TRUE: a1 := a2, else a1 := a3 (JT), then b2 FALSE skips a4 := a2 (JF).
    b.emit("JT", 1, "true").emit("MOVI", 1, 3).emit("JMP", "join")
    b.label("true").emit("MOVI", 1, 2)
    b.label("join").emit("JF", 2, "out").emit("MOVI", 4, 2)
    b.label("out").emit("END")
    return img.build()


def invalid():
    """a1 += a2, then opcode 245 in every cycle."""
    img = PlcImage("BAD")
    _vars(img)
    p = img.program("P", kind="begin")
    p.emit("ADDI", 1, 1, 2).word(245).emit("END")
    return img.build()


def params():
    """Program 1 pushes typed and untyped parameters for the calls of the
    system, I/O, edge, timer and conversion instructions; each program
    exercises one: see the tests."""
    img = PlcImage("PARAMS")
    _vars(img)
    p = img.program("STD", kind="begin")          # 1: std function 99
    p.emit("PUSHI", 2).emit("PUSHM", 3).emit("SCALLM", 1, 99).emit("END")
    p = img.program("SYS", kind="sub")            # 2: a1 := sys_call(a2, a3)
    p.emit("PUSH", 2).emit("PUSH", 3).emit("SYS", 1).emit("END")
    p = img.program("OPB", kind="sub")            # 3: operate, boolean b3, a3, a2
    p.emit("PUSHB", 3).emit("PUSHI", 2).emit("PUSHI", 3).emit("OPER", 1).emit("END")
    p = img.program("OPX", kind="sub")            # 4: operate, first untyped
    p.emit("PUSH", 3).emit("PUSHI", 2).emit("PUSHI", 3).emit("OPER", 1).emit("END")
    p = img.program("FALL", kind="sub")           # 5: b1 := falling edge of b2 (memory b3)
    p.emit("PUSH", 2).emit("PUSH", 3).emit("FEDGE", 1).emit("END")
    p = img.program("RISE", kind="sub")           # 6: b1 := rising edge of b2 (memory b3)
    p.emit("PUSH", 2).emit("PUSH", 3).emit("REDGE", 1).emit("END")
    p = img.program("TON", kind="sub")            # 7: start t2
    p.emit("PUSH", 2).emit("TSTART").emit("END")
    p = img.program("TOFF", kind="sub")           # 8: stop t2
    p.emit("PUSH", 2).emit("TSTOP").emit("END")
    p = img.program("CNVI", kind="sub")           # 9: a1 := int of real a2
    p.emit("PUSH", 2).emit("CNV", 1, 2, 3).emit("END")
    p = img.program("CNVO3", kind="sub")          # 10: 207 with kind 3: a1 := real of int a2
    p.emit("PUSH", 2).emit("CNV_O", 1, 3, 2).emit("END")
    p = img.program("CNVO2", kind="sub")          # 11: 207 with kind 2: a1 := int of bool b2
    p.emit("PUSH", 2).emit("CNV_O", 1, 2, 1).emit("END")
    p = img.program("CNVO5", kind="sub")          # 12: 207 with kind 5: m1 := text of t2
    p.emit("PUSH", 2).emit("CNV_O", 1, 5, 4).emit("END")
    p = img.program("CNVBAD", kind="sub")         # 13: 205 with kinds 9 and 6
    p.emit("PUSH", 2).emit("CNV", 1, 9, 2).emit("PUSH", 2).emit("CNV", 1, 2, 6).emit("END")
    p = img.program("BRK", kind="sub")            # 14: a breakpoint before a1 += a2
    p.emit("NOP", 0).emit("BRK").emit("ADDI", 1, 1, 2).emit("END")
    p = img.program("CHART", kind="sub")          # 15: freeze chart 3, status of 3, step time
    p.emit("PUSH", 3).emit("SFCFREEZE").emit("PUSH", 3).emit("PSTAT", 1).emit("END")
    p = img.program("MANY", kind="sub")           # 16: 40 pushes, then a user function
    for i in range(40):
        p.emit("PUSHI", 2)
    p.emit("UCALLI", 1, 0).emit("END")
    return img.build()


# Every comparison, logic and condition instruction.
for _m, (_op, _kinds) in MNEMONICS.items():
    if 15 <= _op <= 43 or 77 <= _op <= 107:
        OPS.setdefault(_m, ())

IMAGES = {"op_%s.img" % m: (lambda m=m, n=n: op_image(m, n)) for m, n in OPS.items()}
IMAGES.update({
    "calls.img": calls,
    "recursion.img": recursion,
    "jumps.img": jumps,
    "invalid.img": invalid,
    "params.img": params,
})


def library():
    """User functions and a block through the binding: m1 := UPPER(m2),
    a4 := TWICE(a2); instance 2 of block COUNTER counts its calls by a2 and
    a3 := its output 0; m3 := its text output 1."""
    img = PlcImage("LIB")
    _vars(img)
    img.user_function("UPPER", number=7)
    img.user_function("TWICE", number=3)
    img.block("COUNTER", instances=2, number=12)
    main = img.program("MAIN", kind="begin")
    main.emit("PUSHM", 2).emit("UCALLM", 1, "UPPER")
    main.emit("PUSHI", 2).emit("UCALLI", 4, "TWICE")
    main.emit("PUSHI", 2).emit("FBCALL", "COUNTER", 2)
    main.emit("FBOI", 3, 0, "COUNTER", 2).emit("FBOM", 3, 1, "COUNTER", 2).emit("END")
    return img.build()


IMAGES["library.img"] = library
