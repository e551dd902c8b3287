"""The DNP3, S7 and BACnet families of the unit description: the objects a
description gives are the ones the masters' own compiled-UFF tests build,
the compiler turns them into the RTU files the masters read (fields checked
at the masters' offsets), and wrong fields are refused with their path."""
import copy
import os
import struct

import pytest

from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.unitdesc import DescriptionError
from saltrune_test.unitdesc.families.dnp3 import NO_POINT


def unit(*rtus, channel=None):
    ch = {"number": 1, "name": "CHAN1", "scan_period_s": 5, "reply_timeout_ms": 400, "recovery_s": 30,
          "rtus": list(rtus)}
    ch.update(channel or {})
    return {"system": {"number": 1, "name": "UNIT"}, "serial_ports": [{"com": 1}], "channels": [ch]}


DNP_TCP = {
    "address": 4, "name": "OUT", "protocol": "dnp3-tcp", "device": "127.0.0.1:20000",
    "bases": {"binary_inputs": 100, "binary_outputs": 200, "analog_inputs": 600, "analog_outputs": 1000,
              "counters": 1100, "frozen_counters": 1200},
    "event_points": {"binary_inputs": 700, "analog_inputs": 701, "counters": 702, "frozen_counters": 703},
    "iin_point": 800,
    "polls": [{"group": 30, "variation": 1}, {"group": 1, "variation": 2, "start": -1, "stop": 300}],
    "points": [{"type": "BOOLEAN", "count": 300, "at": 100}, {"type": "SINT32", "count": 10, "at": 600}],
}
DNP_SERIAL = {
    "address": 5, "name": "LINE", "protocol": "dnp3", "com": 1, "master_address": 1,
    "auto_requests": ["clear-restart", "event-poll-on-class-iin"],
    "bases": {"analog_inputs": 40001}, "polls": [{"group": 30, "variation": 1, "start": 2, "stop": 5}],
    "points": [{"type": "SINT16", "count": 8, "at": 40001}],
}
S7 = {
    "address": 3, "name": "S7PLC3", "protocol": "s7-300", "device": "127.0.0.1:102",
    "polls": [{"area": "db", "db": 1, "count": 10, "to": 40001}],
    "points": [{"type": "UINT16", "count": 10, "at": 40001}],
}
S7_SKIP = dict(S7, polls=[{"area": "flags", "format": "bits", "start": 4, "count": 16, "to": 1, "status_point": 40005,
                           "skip": {"point": 40003, "test": "not-equal", "match_point": 40004, "trigger": "count-down"}}],
               points=[{"type": "BOOLEAN", "count": 16, "at": 1}, {"type": "UINT16", "count": 5, "at": 40001}],
               rack=1, slot=3)
S7_MPI = dict({k: v for k, v in S7.items() if k != "device"}, com=1, slot=3, speed="187k")
BACNET = {
    "address": 1, "name": "AHU1", "protocol": "bacnet-ip", "device": "10.9.0.2:47808", "device_instance": 1234,
    "polls": [{"object": "analog-input", "instance": 1, "to": 40001},
              {"object": "binary-value", "instance": 7, "property": "present-value", "to": 1, "result_point": 40010}],
    "points": [{"type": "SINT16", "count": 10, "at": 40001}, {"type": "BOOLEAN", "count": 1, "at": 1}],
}


def objects_of(rtu, **channel):
    return dict(uffgen.objects(uffgen.validate(unit(copy.deepcopy(rtu), channel=channel))))


# (description RTU, its object names, the objects the masters' tests build for it)
SAME_AS_TESTS = [
    ("dnp3-tcp", DNP_TCP, "0100000004", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=20000, ttl=60),
     ub.rtu_obj(name="OUT", address=4, protocol=131, retries=1,
                polls=ub.dnp_poll(30, 1, 0, 0) + ub.dnp_poll(1, 2, -1, 300),
                extra=ub.dnp_block(3, 0, (100, 200, 600, 1000, 1100, 1200), (700, 701, 702, 703), 800, 0))),
    ("dnp3", DNP_SERIAL, "0100000005", ub.serial_circuit_obj(port=1),
     ub.rtu_obj(name="LINE", address=5, protocol=130, retries=1, polls=ub.dnp_poll(30, 1, 2, 5),
                extra=ub.dnp_block(1, 0, (NO_POINT, NO_POINT, 40001, NO_POINT, NO_POINT, NO_POINT), (NO_POINT,) * 4,
                                   NO_POINT, 0x0081))),
    ("s7-300", S7, "0100000003", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=102, ttl=60),
     ub.rtu_obj(name="S7PLC3", address=3, protocol=300, retries=1, polls=ub.s7_poll(50, 1, 1, 0, 10, 40001),
                extra=ub.s7_block())),
    ("s7 skip", S7_SKIP, "0100000003", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=102, ttl=60),
     ub.rtu_obj(name="S7PLC3", address=3, protocol=300, retries=1,
                polls=ub.s7_poll(20, 0, 0, 4, 16, 1, skip_reg=40003, skip_mode=0x0B, trigger=7, match=40004,
                                 status=40005),
                extra=ub.s7_block(rack=1, slot=3))),
    ("s7 mpi", S7_MPI, "0100000003", ub.serial_circuit_obj(port=1),
     ub.rtu_obj(name="S7PLC3", address=3, protocol=300, retries=1, polls=ub.s7_poll(50, 1, 1, 0, 10, 40001),
                extra=ub.s7_block(slot=3, speed=2))),
    ("bacnet-ip", BACNET, "0100000001", ub.tcp_circuit_obj(ip=(10, 9, 0, 2), port=47808, ttl=60),
     ub.rtu_obj(name="AHU1", address=1, protocol=205, retries=1,
                polls=ub.bacnet_poll(0, 85, 1, 40001) + ub.bacnet_poll(5, 85, 7, 1, 40010),
                extra=ub.bacnet_block(1234, 4001))),
]


@pytest.mark.parametrize("rtu,tag,circuit,rtu_object", [c[1:] for c in SAME_AS_TESTS],
                         ids=[c[0] for c in SAME_AS_TESTS])
def test_objects_are_the_ones_the_masters_tests_build(rtu, tag, circuit, rtu_object):
    objs = objects_of(rtu)
    assert objs["cir" + tag[:4]].hex() == circuit.hex()
    assert objs["os" + tag].hex() == rtu_object.hex()


def test_record_builders_lay_out_the_masters_fields():
    # Written from the masters' record layouts, byte by byte.
    assert ub.dnp_poll(1, 2, -1, 300).hex() == "0102ffff2c01"
    assert ub.bacnet_poll(5, 85, 7, 1, 40010).hex() == "0500" "5500" "0700" "01000000" + "00" * 8 + "4a9c0000"
    assert ub.s7_poll(20, 0, 0, 4, 16, 1, 40003, 0x0B, 7, 40004, 40005).hex() == \
        "1400" "0000" "0000" "0400" "1000" "01000000" "439c" "0b" "07" "449c" "459c"
    block = ub.dnp_block(3, 0, (100, 200, 600, 1000, 1100, 1200), (700, 701, 702, 703), 800, 0x0081)
    assert len(block) == 60 and struct.unpack_from("<I", block, 52)[0] == 800 and block[56:].hex() == "00008100"
    assert ub.s7_block(0, 2, 0, b"1000", b"1001", 2).hex() == "0000" "0200" "0000" "3130303000" "3130303100" "0200" "0000"


# ------------------------------------------------- the compiler's RTU files

@pytest.fixture(scope="module")
def compiler():
    if not os.environ.get("UFF_COMPILER"):
        pytest.skip("UFF_COMPILER not set (the CTest entry sets it)")


def rtu_file(tmp_path, rtu, program):
    from saltrune_test.modbus import compile_uff
    desc = uffgen.validate(unit(copy.deepcopy(rtu)))
    name = "%s%05d.1.cfg" % (program, rtu["address"])
    ch = compile_uff(str(tmp_path), uffgen.uff(desc), (name,))
    with open(os.path.join(ch, name), "rb") as f:
        return f.read()


PARAMS = 24  # header, RTU address and name


def test_compiled_dnp3_file(compiler, tmp_path):
    data = rtu_file(tmp_path, DNP_TCP, "DnpPoller")
    w = struct.unpack_from("<21I", data, PARAMS)
    assert w[1] == 400 and w[3] == 0x80000001 and w[4] == 3           # time-out, TCP flags, master
    assert w[7:13] == (100, 200, 600, 1000, 1100, 1200) and w[13:17] == (700, 701, 702, 703) and w[17] == 800
    circuit_len, table_len = w[19], w[20]
    ctype, = struct.unpack_from("<I", data, PARAMS + 84)
    record = data[PARAMS + 88:PARAMS + 84 + circuit_len]
    # resource number (the compiler's own), inactivity, list length, address, port
    assert ctype == 3 and record[4:].hex() == struct.pack("<II", 60, 8).hex() + "7f000001" + "204e0000"
    table = data[PARAMS + 84 + circuit_len:]
    assert table.hex() == (struct.pack("<iiiHHi", 30, 1, 0, 0, 0, -1) + struct.pack("<iiiHHi", 1, 2, -1, 300, 0, -1)).hex()
    assert table_len == 40


def test_compiled_dnp3_serial_file_carries_the_auto_requests(compiler, tmp_path):
    data = rtu_file(tmp_path, DNP_SERIAL, "DnpPoller")
    w = struct.unpack_from("<21I", data, PARAMS)
    assert w[3] == 0x80000000 and w[4] == 1 and w[9] == 40001 and w[18] >> 16 == 0x0081
    # Bases, EVENTS points and the IIN point left out are no point, never address 0.
    assert w[7:9] + w[10:18] == (NO_POINT,) * 10
    assert struct.unpack_from("<II", data, PARAMS + 84 + 4)[1] == 1  # COM1


def test_compiled_s7_file(compiler, tmp_path):
    data = rtu_file(tmp_path, S7_SKIP, "S7Poller")
    tries, timeout, _, flags, rack, slot = struct.unpack_from("<IIIIHH", data, PARAMS)
    circuit_len, table_len = struct.unpack_from("<II", data, PARAMS + 36)
    assert (timeout, flags & 1, rack, slot, table_len) == (400, 0, 1, 3, 22)
    assert data[-22:].hex() == "1400" "0000" "0000" "0400" "1000" "01000000" "439c" "0b" "07" "449c" "459c"


def test_compiled_s7_mpi_file(compiler, tmp_path):
    # An RTU on COM 1: circuit type 1 with the port's record, the bus speed code in the parameters.
    data = rtu_file(tmp_path, S7_MPI, "S7Poller")
    _, slot = struct.unpack_from("<HH", data, PARAMS + 16)
    speed, = struct.unpack_from("<H", data, PARAMS + 32)
    ctype, _key, port, baud = struct.unpack_from("<IIIi", data, PARAMS + 44)
    assert (slot, speed, ctype, port, baud) == (3, 2, 1, 1, 9600)


def test_compiled_bacnet_file(compiler, tmp_path):
    data = rtu_file(tmp_path, BACNET, "BacnetPoller")
    w = struct.unpack_from("<9I", data, PARAMS)
    assert w[4:6] == (1234, 4001) and w[7] == 44 and w[8] == 0
    table = data[PARAMS + 36 + w[6]:]
    # type, property, instance, point, 8 unused bytes, result register
    assert table[22:].hex() == "0500" "5500" "0700" "01000000" + "00" * 8 + "4a9c0000"


# ------------------------------------------------------------- wrong fields

def wrong(rtu, **change):
    r = copy.deepcopy(rtu)
    for path, value in change.items():
        node, keys = r, path.split("__")
        for k in keys[:-1]:
            node = node[int(k)] if k.isdigit() else node[k]
        if value is None:
            del node[keys[-1]]
        else:
            node[int(keys[-1]) if keys[-1].isdigit() else keys[-1]] = value
    return r


WRONG = [
    (wrong(DNP_TCP, polls__0__group=31), "channels[0].rtus[0].polls[0].group: 31 is not one of"),
    (wrong(DNP_TCP, polls__1__stop=0), "channels[0].rtus[0].polls[1].stop: 0, but with start -1 stop is the count"),
    (wrong(DNP_TCP, polls__0__start=5, polls__0__stop=2), "channels[0].rtus[0].polls[0].start: 5 is above stop 2"),
    (wrong(DNP_TCP, polls__0={"group": 50, "variation": 2}), "polls[0].variation: 2, but a time synchronisation"),
    (wrong(DNP_TCP, bases__analog_inputs=None), "polls[0].group: group 30 is stored from bases.analog_inputs"),
    (wrong(DNP_TCP, polls__1={"group": 2, "start": 0, "stop": 3}, event_points__binary_inputs=None),
     "polls[1].group: group 2 events go to event_points.binary_inputs"),
    (wrong(DNP_SERIAL, polls__0__stop=9), "polls[0]: points 2 to 9 of group 30 go to addresses 40003 to 40010"),
    (wrong(DNP_SERIAL, auto_requests=["poll-often"]), "auto_requests[0]: 'poll-often' is not one of"),
    (wrong(DNP_SERIAL, master_address=5), "channels[0].rtus[0].master_address: 5 is the outstation's own address"),
    (wrong(DNP_SERIAL, bases__counter=1), "channels[0].rtus[0].bases.counter: unknown key 'counter'"),
    (wrong(DNP_SERIAL, device="127.0.0.1:20000"), "unknown key 'device' (not a field of protocol 'dnp3')"),
    (wrong(DNP_TCP, address=65530), "channels[0].rtus[0].address: 65530, but a DNP3 outstation address is at most"),
    (wrong(S7, polls__0__db=0), "channels[0].rtus[0].polls[0].db: a db poll names its data block"),
    (wrong(S7, polls__0__count=11), "polls[0].to: 11 points from 40001, which the RTU's points entries do not hold"),
    (wrong(S7, polls__0__format="float"), "polls[0].format: 'float' is not one of"),
    (wrong(S7, local_tsap="1000"), "local_tsap: the TSAP routing texts are used by s7-200 RTUs only"),
    (wrong(S7_SKIP, polls__0__skip__match=3), "polls[0].skip: give either match or match_point"),
    (wrong(S7, com=1), "channels[0].rtus[0].device: give either device (ISO-on-TCP) or com (MPI through a PC adapter)"),
    (wrong(S7, device=None), "channels[0].rtus[0].device: give either device (ISO-on-TCP) or com"),
    (wrong(S7_MPI, com=100), "channels[0].rtus[0].com: 100 is greater than the maximum of 99"),
    (wrong(BACNET, device_instance=None), "channels[0].rtus[0]: 'device_instance' is missing (a required field)"),
    (wrong(BACNET, polls__0__property="deadband", polls__0__object="binary-input"),
     "polls[0].property: deadband is read from analog objects only, not binary-input"),
    (wrong(BACNET, polls__0__property="status-flags"), "polls[0].property: 'status-flags' is not one of"),
    (wrong(BACNET, polls__1__to=2), "polls[1].to: point 2 is not in the RTU's points entries"),
    (wrong(BACNET, gateway_instance=1234), "gateway_instance: 1234 is the device's own instance"),
]


@pytest.mark.parametrize("rtu,line", WRONG, ids=[w[1][:48] for w in WRONG])
def test_wrong_fields_are_named(rtu, line):
    with pytest.raises(DescriptionError) as e:
        uffgen.validate(unit(rtu))
    assert any(line in l for l in e.value.errors), e.value.errors


def test_dnp3_rtus_of_one_channel_share_its_first_line():
    other = wrong(DNP_SERIAL, address=6, com=None, protocol="dnp3-tcp", device="127.0.0.1:20001")
    with pytest.raises(DescriptionError) as e:
        uffgen.validate(unit(copy.deepcopy(DNP_SERIAL), other))
    assert any(l.startswith("channels[0].rtus[1].device: DnpPoller talks to every DNP3 RTU of channel 1 on the "
                            "line of its first one (COM1, RTU 5)") for l in e.value.errors), e.value.errors
    uffgen.validate(unit(copy.deepcopy(DNP_SERIAL), wrong(DNP_SERIAL, address=6)))
