"""The Modbus slaves: Modbus/TCP slave daemons, serial slaves and the
units they answer for."""
import struct

from . import Section

TCP_SLAVE_DATA = {"32-bit LE": 2020, "16-bit LE": 2021, "16-bit BE": 2022, "32-bit BE": 2023}
SERIAL_SLAVE_SERVICE = 21  # Modbus RTU slave
# The compiler option that makes every slave ask the scan scheduler about an
# attached RTU before it answers for it; the slave objects have no bit for it.
RTU_CHECK_OPTION = "SLAVE_CHK_RTUSTAT"
# Options with which the slaves check the RTU state, and how.
CHECKING_OPTIONS = {RTU_CHECK_OPTION: "which checks for every slave",
                    "SLAVE_NO_REPLY": "with which the TCP slaves check and keep silent for a down RTU"}


def _satt_obj(unit, entries):
    table = b"".join(struct.pack("<HH", c, r) for c, r in entries)
    return struct.pack("<Hh", unit, 2 * len(entries)) + table


class ModbusSlaves(Section):
    key = "modbus_slaves"
    schema = "modbus_slaves.schema.json"
    order = 10

    def objects(self, value, desc):
        objs = []
        for s in value.get("serial", []):
            objs.append(("comslave%02d" % s["instance"], struct.pack("<Hh", SERIAL_SLAVE_SERVICE, s["com"])))
        for s in value.get("tcp", []):
            objs.append(("mbtcpslv%02d" % s["instance"],
                         struct.pack("<HHH", TCP_SLAVE_DATA[s["data"]], s["port"], s["ttl_s"])))
        numbers = {}
        for a in value.get("attachments", []):
            numbers[a["slave"]] = numbers.get(a["slave"], 0) + 1
            objs.append(("satt%02d%d" % (a["slave"], numbers[a["slave"]]),
                         _satt_obj(a["unit"], [(a["channel"], a["rtu"])])))
        return objs

    def options(self, value, desc):
        return [RTU_CHECK_OPTION] if value.get("check_rtu_state", True) else []

    def check(self, value, desc):
        rtus = {(ch["number"], r["address"]) for ch in desc["channels"] for r in ch["rtus"]}
        instances = {s["instance"] for s in value.get("tcp", []) + value.get("serial", [])}
        out = []
        units = {}
        for k, a in enumerate(value.get("attachments", [])):
            if (a["channel"], a["rtu"]) not in rtus:
                out.append(("modbus_slaves.attachments[%d]" % k,
                            "no RTU %d on channel %d in channels" % (a["rtu"], a["channel"])))
            if a["slave"] not in instances:
                out.append(("modbus_slaves.attachments[%d].slave" % k,
                            "no slave instance %d in tcp or serial" % a["slave"]))
            # The slave answers a unit id with its first attachment only.
            first = units.setdefault((a["slave"], a["unit"]), k)
            if first != k:
                out.append(("modbus_slaves.attachments[%d].unit" % k,
                            "unit %d is attached to slave %d twice (attachments[%d] too); a host would read "
                            "only the first one's RTU" % (a["unit"], a["slave"], first)))
        if not value.get("check_rtu_state", True):
            for o in desc.get("compiler", {}).get("options", []):
                if o in CHECKING_OPTIONS:
                    out.append(("modbus_slaves.check_rtu_state",
                                "false, but compiler.options switches %s on, %s" % (o, CHECKING_OPTIONS[o])))
        ports = {p["com"] for p in desc.get("serial_ports", [])}
        for k, s in enumerate(value.get("serial", [])):
            if s["com"] not in ports:
                out.append(("modbus_slaves.serial[%d].com" % k, "COM%d is not in serial_ports" % s["com"]))
        return out

    def programs(self, value, desc):
        return []


SECTION = ModbusSlaves()
