"""Ports shared with the masters through the COM-port semaphores: a
connection holds the port from its send until the answer, and in DF1-aware
mode for exactly as long as the DF1 dialogue lasts."""

import threading
import time

import pytest

from saltrune_test.harness import wait_until
from tserv_rig import BROADCAST, HALF, quiet_for, recv_exact, settings

DLE, SOH, STX, ETX, ENQ, ACK = 0x10, 0x01, 0x02, 0x03, 0x05, 0x06


def test_a_master_waits_while_the_connection_holds_the_port_and_the_other_way_round(rig):
    res = rig.resource(5)
    line = rig.line(1)
    rig.start([(5, 1, settings())], flags=HALF, timeout=3000)
    got = threading.Event()

    def master_poll():
        res.take()  # a master's take: waits while the terminal server has the port
        got.set()

    with rig.connect() as s:
        s.sendall(b"ask")
        assert line.read_for(b"ask") == b"ask", rig.log_text()
        assert res.value() == 0, "held while the answer is awaited"
        master = threading.Thread(target=master_poll, daemon=True)
        master.start()
        assert not got.wait(0.5), "the master's poll waits"
        line.write(b"answer")
        assert recv_exact(s, 6) == b"answer"
        assert got.wait(5), "the port is given back after the answer"
        master.join()

        # Now the master has the line: the client's next message waits for it.
        s.sendall(b"next")
        assert quiet_for(line.fd, 0.5) == b""
        res.give()
        assert line.read_for(b"next") == b"next", rig.log_text()
        line.write(b"ok")
        assert recv_exact(s, 2) == b"ok"
    assert wait_until(lambda: res.value() == 1, 5)


def test_broadcast_gives_each_port_back_after_its_write(rig):
    a, b = rig.resource(5), rig.resource(6)
    la, lb = rig.line(1), rig.line(2)
    rig.start([(5, 1, settings()), (6, 2, settings())], flags=BROADCAST)
    with rig.connect() as s:
        b.take()
        s.sendall(b"all")
        assert la.read_for(b"all") == b"all"
        assert quiet_for(lb.fd, 0.3) == b"", "port 2 waits for its holder"
        b.give()
        assert lb.read_for(b"all") == b"all"
        assert wait_until(lambda: a.value() == 1 and b.value() == 1, 5)


def test_df1_dialogue_releases_the_port_right_after_the_last_ack(rig):
    res = rig.resource(7)
    line = rig.line(1)
    rig.start([(7, 1, settings())], flags=HALF, timeout=1111, demark=20)
    message = bytes([DLE, SOH, 0x05, 0x00, DLE, STX, 0x07, 0x11, 0x41, 0x00, DLE, ETX, 0x9A])
    answer = bytes([DLE, STX, 0x11, 0x07, 0x41, 0x00, DLE, ETX, 0x9E])
    with rig.connect() as s:
        for client, device in [(message, bytes([DLE, ACK])), (bytes([DLE, ENQ]), answer)]:
            s.sendall(client)
            assert line.read_for(client) == client, rig.log_text()
            line.write(device)
            assert recv_exact(s, len(device)) == device, rig.log_text()
            assert res.value() == 0, "the dialogue keeps the port"
        s.sendall(bytes([DLE, ACK]))
        assert line.read_for(bytes([DLE, ACK])) == bytes([DLE, ACK])
        # Given back with the write, long before a stalled dialogue would be.
        assert wait_until(lambda: res.value() == 1, 0.6), rig.log_text()
    log = rig.log_text()
    for text in ("DLE-SOH! from Idle", "DLE-ACK! from M_SOH", "DLE-ENQ! from S_ACK", "DLE-STX! from M_ENQ",
                 "DLE-ACK! from S_STX"):
        assert text in log, text


def test_stalled_df1_dialogue_gives_the_port_back(rig):
    res = rig.resource(7)
    line = rig.line(1)
    rig.start([(7, 1, settings())], flags=HALF, timeout=1111, demark=20)
    with rig.connect() as s:
        s.sendall(bytes([DLE, SOH, 0x05, 0x00, DLE, STX, 0x07, 0x11, 0x41]))
        assert line.read_for(bytes([0x41])).endswith(bytes([0x41]))
        line.write(bytes([DLE, ACK]))
        assert recv_exact(s, 2) == bytes([DLE, ACK])
        assert res.value() == 0
        # No poll follows: after a few idle passes the port goes back.
        assert wait_until(lambda: res.value() == 1, 5), rig.log_text()


# The port's resource key 5: a set the root made, or none (a key beyond the
# unit's count of shared ports, a root that made no sets), where the
# connections of the server still share the port among themselves.
@pytest.mark.parametrize("with_set", [True, False], ids=["semaphore set", "no semaphore set"])
def test_four_half_duplex_clients_on_one_port_each_get_their_own_answers_in_turn(rig, with_set):
    res = rig.resource(5) if with_set else None
    line = rig.line(1)
    rig.start([(5, 1, settings())], flags=HALF, timeout=1000, level="4")
    served = []  # the requests in the order the device got them
    lock = threading.Lock()
    stop = threading.Event()

    def device():
        held = b""
        while not stop.is_set():
            held += quiet_for(line.fd, 0.01)
            while b";" in held:
                req, held = held.split(b";", 1)
                with lock:
                    served.append(req)
                line.write(req.replace(b"REQ", b"ANS") + b";")

    dev = threading.Thread(target=device, daemon=True)
    dev.start()
    results = {c: [] for c in range(4)}
    waits = {c: [] for c in range(4)}  # other clients' requests served while one waited

    def client(c):
        with rig.connect() as s:
            s.settimeout(5)
            for i in range(50):
                req = b"REQ%d-%d" % (c, i)
                with lock:
                    before = len(served)
                s.sendall(req + b";")
                got = b""
                try:
                    while not got.endswith(b";"):
                        chunk = s.recv(256)
                        if not chunk:
                            break
                        got += chunk
                except OSError:
                    pass
                with lock:
                    mine = served.index(req, before) if req in served[before:] else len(served)
                    waits[c].append([r[3] for r in served[before:mine]])
                results[c].append(got)

    clients = [threading.Thread(target=client, args=(c,), daemon=True) for c in range(4)]
    try:
        for t in clients:
            t.start()
        for t in clients:
            t.join(120)
    finally:
        stop.set()
        dev.join(2)
    for c in range(4):
        assert results[c] == [b"ANS%d-%d;" % (c, i) for i in range(50)], (c, results[c], rig.log_text()[-3000:])
    # Served in turn: while one waits, no other client gets more than two exchanges.
    for c in range(4):
        for i, before_mine in enumerate(waits[c]):
            for other in range(4):
                if other != c:
                    assert before_mine.count(ord(str(other))) <= 2, (c, i, before_mine)
    if res is not None:
        assert wait_until(lambda: res.value() == 1, 5)
