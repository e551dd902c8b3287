"""A DNP3 master on a host line, a scripted outstation on the shared line:
the outstation's link-status request during an open exchange is answered on
the shared line by the multiplexer itself."""

import os

from dnp3_peer import link_status, link_status_request, read_class0, response, tshark_links, write_pcap
from mux_rig import DNP3, SPY, drain, mux_file, read_for

MASTER, OUTSTATION, OTHER = 1, 10, 3


def test_link_status_is_answered_during_an_exchange(rig, scratch):
    shared, host, other, spy = rig.line(1), rig.line(2), rig.line(3), rig.line(4)
    for l in (shared, host, other, spy):
        l.open()
    m = rig.start(mux_file(1, [(2, DNP3, 292, 12, 0, 0, "DNP master"), (3, DNP3, 292, 12, 0, 0, "DNP other"),
                               (4, SPY, 292, 0, 0, 0, "Spy")]), 3)
    for l in (shared, host, other, spy):
        drain(l.fd)

    req = read_class0(OUTSTATION, MASTER)
    os.write(host.fd, req)
    assert read_for(shared.fd, len(req)) == req

    # A request with a broken header CRC is not answered.
    bad = bytearray(link_status_request(MASTER, OUTSTATION))
    bad[8] ^= 0x5A
    os.write(shared.fd, bytes(bad))
    assert drain(shared.fd, 0.5) == b""

    os.write(shared.fd, link_status_request(MASTER, OUTSTATION))
    answer = read_for(shared.fd, 10)
    assert answer == link_status(OUTSTATION, MASTER)
    assert m.wait_log("Sending 10 Link Ack Bytes")

    # The outstation's answer goes to its master alone.
    resp = response(MASTER, OUTSTATION)
    os.write(shared.fd, resp)
    assert read_for(host.fd, len(resp)) == resp
    assert drain(other.fd, 0.3) == b""

    # tshark's dissector reads the answer as a link status from the master
    # to the outstation with a good header CRC; a spoiled copy is flagged or
    # not taken for a DNP3 frame at all.
    spoiled = bytearray(answer)
    spoiled[9] ^= 0xFF
    pcap = scratch.path("/tmp/dnp3.pcap")
    write_pcap(pcap, [answer, bytes(spoiled)])
    rows = tshark_links(pcap)
    assert rows[0] == ("11", str(OUTSTATION), str(MASTER), False), rows
    assert rows[1][3] or rows[1][:3] == ("", "", ""), rows
