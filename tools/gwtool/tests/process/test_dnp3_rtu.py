"""gwtool on DNP3 RTUs: two channels, each with its own DnpPoller and a
scripted outstation; channel 1's RTU has only a poll record its master
refuses, channel 2's RTU polls and takes writes. The tool's messages name
the RTU's real master, SP ends with the forced poll's result, DS ends its
last line."""
import os
import shutil

import pytest

from saltrune_test import gwtool as g
from saltrune_test.unit import running

BAD_CH, BAD_RTU = g.DNP_REFUSED
CH, RTU = g.DNP_GOOD


@pytest.fixture(scope="module")
def dnp(build_dir, program, namespace):
    yield from running(g.DnpSite(build_dir, program))


def ok(r, status=0):
    assert r.status == status, r
    assert not r.queues_left, r
    return r.out


def test_device_write_names_the_dnp3_master(dnp):
    out = ok(dnp.gw(CH, RTU, "WV_DEVICE", g.DNP_AO + 1, "SINT16", 300))
    assert out.startswith("\nFound Protocol(DnpPoller,Rtu%05d) MSQID=" % RTU), out
    # Direct operate (5) of an analog output block, group 41, at index 1.
    sent = dnp.outstation(CH).received_app()[-1].split()
    assert sent[1:3] == ["05", "29"], sent
    # An RTU configured for the channel's master whose task is not running.
    folder = dnp.config_path("Channel%02d" % CH)
    orphan = os.path.join(folder, "DnpPoller%05d.1.cfg" % 9)
    shutil.copy(os.path.join(folder, "DnpPoller%05d.1.cfg" % RTU), orphan)
    try:
        for cmd in (("WV_DEVICE", g.DNP_AO, "SINT16", 1), ("WM_DEVICE", g.DNP_AO, "SINT16", 2, 1, 2)):
            assert ok(dnp.gw(CH, 9, *cmd), 13) == "\n\nERROR: could not find MQSQID for DnpPoller\n", cmd
    finally:
        os.remove(orphan)
    # No file of any master: the default name stays.
    assert ok(dnp.gw(CH, 99, "WV_DEVICE", g.DNP_AO, "SINT16", 1), 13) == \
        "\n\nERROR: could not find MQSQID for ModbusPoller\n"


def test_scan_poll_ends_with_the_polls_result(dnp):
    head = "Size of RTUs Table=16 bytes\nCurrent File Position is =24\nSize of Scan Table=12 bytes\n"
    assert ok(dnp.gw(CH, RTU, "SP", 1)) == head + "Requested Scan of Table Row=0\n"
    out = ok(dnp.gw(BAD_CH, BAD_RTU, "SP", 1), 23)
    assert out.startswith(head + "Requested Scan of Table Row=0\nERROR: Poll=1 of RTU=%d failed: " % BAD_RTU), out
    # Refused before any traffic: the outstation never saw a read.
    assert not [a for a in dnp.outstation(BAD_CH).received_app() if a.split()[1] == "01"]
    assert ok(dnp.gw(BAD_CH, BAD_RTU, "SP", 2), 13) == head + "ERROR: Did not find matching RTU=%d Poll=2\n" % BAD_RTU


def test_device_status_ends_its_last_line(dnp):
    # A DNP3/TCP master reports no circuit of its own.
    for ch, rtu in ((CH, RTU), (BAD_CH, BAD_RTU)):
        out = ok(dnp.gw(ch, rtu, "DS"))
        assert out.startswith("RTU#=%d Protocol=DnpPoller Name=OUT%d\n" % (rtu, rtu)), out
        assert out.endswith("\nCircuit=VIRTUAL\n"), out
