"""StoreAndForward as a module: changes written while the watched publisher
is down land in the RTU's daily file as not delivered, in the stated
formats; when the publisher is back it gets the replay request, and
storing stops."""
import os
import struct
import subprocess
import time

from saltrune_test.harness import CMD_MOD_STAT, MT_SPB_PARENT, CMD_SPB_HISTORICAL, program_path, wait_until

from conftest import (CHANNEL, DAYS, HEADER, PACE, R64, RTU, TXT, U16, U32, snf_config)


def gwtool(scratch, *args):
    return subprocess.run([program_path("GWTOOL")] + [str(a) for a in args], cwd=scratch.path("/usr/saltrune/bin"),
                          env=scratch.env(),
                          capture_output=True, text=True, timeout=30)


def test_stored_while_down_then_handed_to_the_publisher(site, scratch):
    site.start(snf_config("SparkplugPublisher0", delivery=2))
    before = int(time.time())
    for addr, kind, value in ((U16, "UINT16", 77), (U32, "UINT32", 4294967295)):
        r = gwtool(scratch, CHANNEL, RTU, "WV_DBM", addr, kind, value)
        assert r.returncode == 0, (r.stdout, r.stderr)
    site.write([(R64, 1, struct.pack("<d", 0.1)), (TXT, 1, b"a,b\nc".ljust(32, b"\0"))])
    recs = site.wait_records(4)
    lines = site.lines()
    assert lines[0] == HEADER
    by_name = {}
    for rec in recs:
        t, name, rest = rec.split(",", 2)
        assert len(t) == 10 and before - 2 <= int(t) <= time.time() + 2, rec
        by_name[name] = rest
    # Not delivered, good quality, the type, the value: the tag name where
    # there is one, a UINT32 in signed form, a double to 17 digits, a text
    # with its comma and its line feed made a blank on one line.
    assert by_name == {"FlowRate": "0,1,5,77", "%05d" % U32: "0,1,9,-1",
                       "%05d" % R64: "0,1,15,0.10000000000000001", "%05d" % TXT: "0,1,11,a,b c"}, recs
    with open(scratch.path("/tmp/sdcard1/SNF_HELP.txt")) as f:
        assert f.read().startswith("Columns are--> EpochTime,RegAddr_OR_TagName,")

    # The control thread answers while the main thread asks the publisher.
    reply = site.snf.request(CMD_MOD_STAT)
    assert reply is not None and reply.word(0) == 0

    # Back: the replay request, once, and no more storing (mode 0).
    site.publisher.state = 2
    assert wait_until(lambda: site.publisher.requests, timeout=20), site.snf.log()[-30:]
    m = site.publisher.requests[0]
    assert (m.mtype, m.cmd, m.reply_id) == (MT_SPB_PARENT, CMD_SPB_HISTORICAL, site.snf.qid)
    assert struct.unpack_from("<HHHH", m.payload, 0) == (CHANNEL, RTU, DAYS, PACE)
    assert len(m.payload) == 12
    site.write([(U16 + 1, 1, struct.pack("<I", 5))])
    time.sleep(4 * (PACE * 4 + 1) * 0.24)
    assert len(site.records()) == 4
    assert len(site.publisher.requests) == 1
    assert site.terminate() == 0
    assert any("Exiting" in l for l in site.snf.log())


def test_a_silent_publisher_costs_a_bounded_wait_and_storing_goes_on(site, scratch):
    site.publisher.server.answer = lambda m: None  # never answers
    site.start(snf_config("SparkplugPublisher0", delivery=2))
    site.write([(U16, 1, struct.pack("<I", 11))])
    recs = site.wait_records(1, timeout=20)
    assert recs[0].endswith(",FlowRate,0,1,5,11")
    assert any("no reply from SparkplugPublisher0" in l for l in site.snf.log())
    assert site.terminate(timeout=15) == 0


def test_nothing_is_stored_for_a_process_that_is_not_registered(scratch):
    from conftest import Site
    site = Site(scratch)
    try:
        site.start(snf_config("DnpOutstation1", delivery=0))
        site.write([(U16, 1, struct.pack("<I", 3))])
        assert site.snf.wait_log("ERROR: Still no ID for DnpOutstation1", timeout=10), site.snf.log()[-20:]
        assert site.records() == []
        assert site.dbm.client.pending(RTU, 1) >= 1  # still waiting in the database
        assert site.terminate() == 0
    finally:
        site.close()


def test_port_mode_reads_the_kernel_table_and_runs_the_reconnect_script(site, scratch):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    marker = scratch.path("/tmp/saltrune/reconnected")
    script = scratch.path("/usr/saltrune/bin/reconnect.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\necho \"$0\" >> %s\n" % marker)
    os.chmod(script, 0o755)
    try:
        site.start(snf_config("PORT", delivery=4, port=port, script=script))
        site.write([(U16, 1, struct.pack("<I", 21))])
        recs = site.wait_records(1)
        assert recs[0].endswith(",FlowRate,0,1,5,21"), recs
        assert not os.path.exists(marker)
        client = socket.create_connection(("127.0.0.1", port))
        peer, _ = listener.accept()
        try:
            assert wait_until(lambda: os.path.exists(marker), timeout=20), site.snf.log()[-30:]
            assert any("Re-Established, Running" in l for l in site.snf.log())
            # Connected, mode 0: nothing more is stored, the script ran once.
            site.write([(U16, 1, struct.pack("<I", 22))])
            time.sleep(3 * (PACE * 4 + 1) * 0.24)
            assert len(site.records()) == 1
            with open(marker) as f:
                assert len(f.read().splitlines()) == 1
        finally:
            client.close()
            peer.close()
        # The connection gone: stored again as not delivered.
        site.write([(U16, 1, struct.pack("<I", 23))])
        recs = site.wait_records(2, timeout=20)
        assert recs[-1].endswith(",FlowRate,0,1,5,23"), recs
    finally:
        listener.close()
    assert site.terminate() == 0
