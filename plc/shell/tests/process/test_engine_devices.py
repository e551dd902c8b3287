"""The device description blocks in PlcEngine: an application downloaded by
the workbench client calls NUMBDEVS, DEVINFO and GETREPRT every cycle on a
master.xml written in the automation processor's export form, and the
workbench reads what they gave; a path with no file gives nothing and a
log line, and the cycles go on."""
import os

from saltrune_test import plc_link as pl
from saltrune_test.harness import wait_until
from saltrune_test.plc_image import PlcImage

from test_engine_kernel import download_and_start, plc, read, wait_running  # noqa: F401

A, M = pl.ANALOG, pl.MESSAGE

DEVICES = [
    (1, 5, "Inlet Meter", 0, [("Hourly Flow", "hourly_flow", 1, "hours", 1, "false", ""),
                              ("Batch Ticket", "batch", 12, "addr2", 40017, "Batch &lt;open&gt;", "0")]),
    (2, 17, "Station &amp; Yard", 3, [("Daily Totals", "daily", 4, "days", 1, "false", ""),
                                      ("Gas Quality", "gas_quality", 7, "mins", 15, "DI 4", "1")]),
    (3, 250, "Outlet", 1, []),
]


def master_xml(devices):
    s = "<master>\n"
    for chan, rtu, name, status, reports in devices:
        s += ' <!-- device "%s" master configuration -->\n' % name
        s += '  <device chan="%d" rtu="%d" name="%s" comstatus="%d">\n' % (chan, rtu, name, status)
        for rname, template, archive, unit, val, inhibit, inhibit_value in reports:
            s += '    <report name="%s" file="%s.xml" archive="%d">\n' % (rname, template, archive)
            s += "     <trigger>\n"
            s += '      <interval unit="%s" val="%d" inhibit="%s" inhibit_value="%s"/>\n' % (
                unit, val, inhibit, inhibit_value)
            s += "     </trigger>\n"
            s += "    </report>\n"
        s += " </device>\n"
    return s + "</master>\n"


def application(path, missing):
    """Analogs: 1 devices, 2 devices of the missing file, 3 channel, 4 RTU,
    5 reports, 6 status, 7 archive, 8 interval, 9 cycles; messages: 1 the
    path, 2 the missing path, 3 device name, 4 report name, 5 unit,
    6 inhibit. DEVINFO of device 1, GETREPRT of device 0, report 1."""
    img = PlcImage("DEVICES", cycle_ms=50)
    for i in range(1, 10):
        img.analog("a%d" % i, init=99 if i == 2 else 0)
    img.analog("ONE", init=1)
    img.analog("DEV", init=1)
    img.analog("ZERO", init=0)
    img.message("m1", capacity=200, init=path)
    img.message("m2", capacity=200, init=missing)
    for i in range(3, 7):
        img.message("m%d" % i, capacity=40)
    img.block("NUMBDEVS", instances=2, number=1)
    img.block("DEVINFO", instances=1, number=2)
    img.block("GETREPRT", instances=1, number=3)
    p = img.program("MAIN", kind="begin")
    p.emit("PUSHM", "m1").emit("FBCALL", "NUMBDEVS", 1).emit("FBOI", "a1", 0, "NUMBDEVS", 1)
    p.emit("PUSHM", "m2").emit("FBCALL", "NUMBDEVS", 2).emit("FBOI", "a2", 0, "NUMBDEVS", 2)
    p.emit("PUSHM", "m1").emit("PUSHI", "DEV").emit("FBCALL", "DEVINFO", 1)
    for var, out in (("a3", 0), ("a4", 1), ("a5", 2), ("a6", 4)):
        p.emit("FBOI", var, out, "DEVINFO", 1)
    p.emit("FBOM", "m3", 3, "DEVINFO", 1)
    p.emit("PUSHM", "m1").emit("PUSHI", "ZERO").emit("PUSHI", "ONE").emit("FBCALL", "GETREPRT", 1)
    p.emit("FBOM", "m4", 0, "GETREPRT", 1).emit("FBOI", "a7", 1, "GETREPRT", 1)
    p.emit("FBOI", "a8", 2, "GETREPRT", 1).emit("FBOM", "m5", 3, "GETREPRT", 1)
    p.emit("FBOM", "m6", 4, "GETREPRT", 1)
    p.emit("ADDI", "a9", "a9", "ONE").emit("END")
    return img


def test_a_program_walks_the_device_file_every_cycle(plc, scratch):  # noqa: F811
    m, client, _ = plc
    # The program names the unit's paths; the module finds them under its root.
    unit_dir = "/home/tunnel/config"
    os.makedirs(scratch.path(unit_dir), exist_ok=True)
    path, missing = unit_dir + "/master.xml", unit_dir + "/none.xml"
    with open(scratch.path(path), "w") as f:
        f.write(master_xml(DEVICES))
    img = application(path, missing)
    n = img.number
    download_and_start(client, img.build())
    wait_running(client)

    def analogs():
        return read(client, [(A, n(v)) for v in ("a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9")])

    assert wait_until(lambda: analogs()[8] > 2, 10.0), "the cycles do not run"
    assert analogs()[:8] == [3, 0, 2, 17, 2, 3, 12, 40017]
    assert read(client, [(M, n(v)) for v in ("m3", "m4", "m5", "m6")]) == [
        "Station & Yard", "Batch Ticket", "addr2", "Batch <open>"]
    assert m.wait_log("NUMBDEVS: cannot read file: " + missing), m.log()[-20:]
    assert m.wait_log("DEVINFO: Device=1: Parsing file: " + path), m.log()[-20:]

    # A new file is read at the next call: nothing is kept between calls.
    with open(scratch.path(path) + ".new", "w") as f:
        f.write(master_xml(DEVICES[:1] + [(4, 33, "Spare", 0, [])]))
    os.replace(scratch.path(path) + ".new", scratch.path(path))
    assert wait_until(lambda: analogs()[:5] == [2, 0, 4, 33, 0], 10.0), analogs()
    before = analogs()[8]
    assert wait_until(lambda: analogs()[8] > before + 2, 10.0), "the cycles stopped"
