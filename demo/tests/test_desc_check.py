"""scripts/unit check as a user runs it: every shipped sample passes, and
each mistake of the table is refused with the line that names its field.
The mistakes are the shipped samples with one thing wrong: a poll that
writes past its RTU's points (in each family whose polls map to points),
one unit id attached twice to a slave, the RTU-state check both off and
switched on."""
import glob
import json
import os
import subprocess

import pytest

from saltrune_test import uffgen

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNIT = os.path.join(TOP, "scripts", "unit")
SAMPLES = sorted(glob.glob(os.path.join(uffgen.SAMPLES, "*.json"))) + [uffgen.SAMPLE]
R = "channels[0].rtus[0]."


def check(path):
    r = subprocess.run([UNIT, "check", path], cwd=TOP, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


@pytest.mark.parametrize("path", SAMPLES, ids=[os.path.basename(p)[:-5] for p in SAMPLES])
def test_every_shipped_sample_passes(path):
    rc, out = check(path)
    assert rc == 0 and "a valid unit description" in out, out


def poll(k, **change):
    def apply(d):
        d["channels"][0]["rtus"][0]["polls"][k].update(change)
    return apply


def attach_twice(d):
    d["modbus_slaves"]["attachments"].append(dict(d["modbus_slaves"]["attachments"][0]))


def check_off_with(option):
    def apply(d):
        d["modbus_slaves"]["check_rtu_state"] = False
        d["compiler"] = {"customer": "Acme", "options": [option]}
    return apply


HOLD_8_AND_BITS = "but the RTU's points entries hold 1 to 8, 40001 to 40008"

# (id, sample, the mistake, the line that names it)
MISTAKES = [
    ("modbus-registers", "first-unit", poll(0, count=12),
     R + "polls[0].count: the poll writes points 40001 to 40012, but the RTU's points entries hold 40001 to 40010"),
    ("modbus-from-a-later-point", "first-unit", poll(0, to=40005),
     R + "polls[0].count: the poll writes points 40005 to 40014, but the RTU's points entries hold 40001 to 40010"),
    ("modbus-coils", "modbus", poll(1, count=9),
     R + "polls[1].count: the poll writes points 1 to 9, " + HOLD_8_AND_BITS),
    ("modbus-unpacked-bits", "modbus", poll(1, source=40001, format="Unpk16-Bool"),
     R + "polls[1].count: the poll writes points 1 to 128, " + HOLD_8_AND_BITS),
    ("modbus-trigger", "modbus", poll(0, trigger=True, to=40005),
     R + "polls[0].count: the trigger writes points 40005 to 40012, " + HOLD_8_AND_BITS),
    ("sos-registers", "sos", poll(0, count=5),
     R + "polls[0].count: the poll writes points 40001 to 40005, but the RTU's points entries hold 30001 to 30003, "
     "40001 to 40004"),
    ("melsec-words", "melsec", poll(0, count=5),
     R + "polls[0].count: the poll writes points 40001 to 40005, but the RTU's points entries hold 1 to 8, "
     "40001 to 40004"),
    ("valmet-scan", "valmet", poll(0, count=6),
     R + "polls[0].count: the poll writes points 40001 to 40006, but the RTU's points entries hold 1 to 8, "
     "40001 to 40004"),
    ("srtp-registers", "srtp", poll(0, count=11),
     R + "polls[0].count: the poll writes points 40001 to 40011, but the RTU's points entries hold 1 to 16, "
     "40001 to 40010"),
    ("fins-words", "fins", poll(0, count=9),
     R + "polls[0].count: the poll writes points 40001 to 40009, but the RTU's points entries hold 1 to 16, "
     "40001 to 40008"),
    ("tano-poll", "tano", poll(0, count=5),
     R + "polls[0].count: the poll reads into points 40001 to 40005, but the RTU's points entries hold 1 to 8, "
     "40001 to 40004"),
    ("cip-tag", "cip", poll(1, count=3),
     R + "polls[1].count: the poll writes points 40005 to 40007, but the RTU's points entries hold 1, "
     "40001 to 40006"),
    ("df1-words", "df1", poll(0, count=9),
     R + "polls[0].count: the poll writes points 40001 to 40009, but the RTU's points entries hold 1 to 16, "
     "40001 to 40008"),
    ("csp-bits", "csp", poll(1, count=33, points=33),
     R + "polls[1].points: the poll writes points 1 to 33, but the RTU's points entries hold 1 to 32, "
     "40001 to 40010"),
    ("plc2-words", "plc2", poll(0, count=9),
     R + "polls[0].count: the poll writes points 40001 to 40009, but the RTU's points entries hold 1 to 16, "
     "40001 to 40008"),
    ("unit-attached-twice", "first-unit", attach_twice,
     "modbus_slaves.attachments[1].unit: unit 1 is attached to slave 1 twice (attachments[0] too); a host would "
     "read only the first one's RTU"),
    ("rtu-check-off-but-switched-on", "first-unit", check_off_with("SLAVE_CHK_RTUSTAT"),
     "modbus_slaves.check_rtu_state: false, but compiler.options switches SLAVE_CHK_RTUSTAT on, which checks for "
     "every slave"),
    ("rtu-check-off-but-silent-for-down", "first-unit", check_off_with("SLAVE_NO_REPLY"),
     "modbus_slaves.check_rtu_state: false, but compiler.options switches SLAVE_NO_REPLY on, with which the TCP "
     "slaves check and keep silent for a down RTU"),
]


@pytest.mark.parametrize("sample,mistake,line", [c[1:] for c in MISTAKES], ids=[c[0] for c in MISTAKES])
def test_a_mistake_is_refused_with_the_field_named(tmp_path, sample, mistake, line):
    with open(os.path.join(uffgen.SAMPLES, sample + ".json")) as f:
        desc = json.load(f)
    mistake(desc)
    path = str(tmp_path / "my-unit.json")
    with open(path, "w") as f:
        json.dump(desc, f)
    rc, out = check(path)
    assert rc == 1, out
    assert out.splitlines()[0] == "%s: 1 error" % path, out
    assert out.splitlines()[1:] == ["  " + line], out
