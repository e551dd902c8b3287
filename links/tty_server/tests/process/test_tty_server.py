"""TtyServerd from outside: socat and raw sockets as clients, socat pty
pairs as its serial lines, pymodbus devices and mbpoll for the Modbus
conversions, semaphore sets for the ports it shares with the masters."""

import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from saltrune_test.harness import queue_key, wait_until
from tserv_rig import (BROADCAST, COM3_HALF, FULL, HALF, IP_DEMARK, PRINTER, TTY_PORTS, quiet_for, read_for, recv_exact,
                       sees_eof, settings)

PROMPT = b"\nKestrow Terminal Server for %d ports\nYou have 60 seconds to Enter Password "


class SocatClient:
    """The real `socat - TCP:127.0.0.1:PORT`, fed on its standard input."""

    def __init__(self, port):
        self.proc = subprocess.Popen(["socat", "-", "TCP:127.0.0.1:%d" % port], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_for(self, want, timeout=5.0):
        return read_for(self.proc.stdout.fileno(), want, timeout)

    def close(self):
        self.proc.kill()
        self.proc.wait(5)


def test_hello_reaches_the_line_and_the_answer_comes_back(rig):
    line = rig.line(1)
    rig.start([(0, 1, settings())], flags=HALF)
    c = SocatClient(rig.port)
    try:
        c.send(b"hello")
        assert line.read_for(b"hello").endswith(b"hello"), rig.log_text()
        line.write(b"world")
        assert b"world" in c.read_for(b"world"), rig.log_text()
        # A second exchange on the same connection.
        c.send(b"again")
        assert b"again" in line.read_for(b"again")
        line.write(b"ok\r\n")
        assert b"ok\r\n" in c.read_for(b"ok\r\n")
    finally:
        c.close()
    assert rig.wait_log("Monitoring TtyServer Socket="), rig.log_text()
    assert "1 Ports HALF DUPLEX" in rig.log_text()


def test_broadcast_feeds_every_port_and_reads_none(rig):
    a, b = rig.line(1), rig.line(2)
    rig.start([(0, 1, settings()), (0, 2, settings())], flags=BROADCAST)
    with rig.connect() as s:
        s.sendall(b"to all")
        assert a.read_for(b"to all").endswith(b"to all")
        assert b.read_for(b"to all").endswith(b"to all")
        a.write(b"nobody asked")
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(100)
    assert "BROADCAST" in rig.log_text()


def test_full_duplex_returns_what_the_line_sends_unasked(rig):
    line = rig.line(1)
    rig.start([(0, 1, settings())], flags=FULL)
    with rig.connect() as s:
        assert rig.wait_log("FULL DUPLEX")
        line.write(b"unasked")
        assert recv_exact(s, 7) == b"unasked"


def test_ttl_closes_an_idle_connection(rig):
    rig.line(1)
    rig.start([(0, 1, settings())], ttl=1, flags=HALF)
    with rig.connect() as s:
        assert sees_eof(s, timeout=10), rig.log_text()
    assert rig.wait_log("Connection to 127.0.0.1 closing"), rig.log_text()
    assert rig.wait_log("Everything closed")


def test_password_prompt_texts_wrong_and_right_answers(rig):
    line = rig.line(1)
    rig.start([(0, 1, settings())], flags=HALF, password=b"Gr4nite!")
    with rig.connect() as s:
        assert recv_exact(s, len(PROMPT % 1)) == PROMPT % 1
        s.sendall(b"granite\r\n")
        t0 = time.monotonic()
        assert sees_eof(s, timeout=10)
        # Guessing costs time: the close comes only after a pause.
        assert time.monotonic() - t0 >= 1.5
    assert rig.wait_log("Incorrect password"), rig.log_text()
    assert "granite" not in rig.log_text()
    assert quiet_for(line.fd, 0.2) == b"", "nothing reached the line"

    with rig.connect() as s:
        assert recv_exact(s, len(PROMPT % 1)) == PROMPT % 1
        s.sendall(b"Gr4nite!\r")
        s.sendall(b"data")
        assert line.read_for(b"data").endswith(b"data"), rig.log_text()
        line.write(b"back")
        assert recv_exact(s, 4) == b"back"
    assert "Gr4nite" not in rig.log_text()


def test_one_connection_form_preempts_only_after_the_password(rig):
    line = rig.line(1)
    rig.start([(0, 1, settings())], suffix=2, flags=HALF, password=b"pw")
    first = rig.connect()
    try:
        assert recv_exact(first, len(PROMPT % 1)) == PROMPT % 1
        first.sendall(b"pw\n")
        first.sendall(b"one")
        assert line.read_for(b"one").endswith(b"one"), rig.log_text()
        line.write(b"1")
        assert recv_exact(first, 1) == b"1"

        # A client that has not logged in takes nothing away.
        with rig.connect() as intruder:
            assert recv_exact(intruder, len(PROMPT % 1)) == PROMPT % 1
            first.sendall(b"two")
            assert line.read_for(b"two").endswith(b"two"), rig.log_text()
            line.write(b"2")
            assert recv_exact(first, 1) == b"2"
            intruder.sendall(b"guess\n")
            assert sees_eof(intruder, timeout=10)
        first.sendall(b"three")
        assert line.read_for(b"three").endswith(b"three")
        line.write(b"3")
        assert recv_exact(first, 1) == b"3"

        # One that gives the password replaces the running connection.
        with rig.connect() as second:
            assert recv_exact(second, len(PROMPT % 1)) == PROMPT % 1
            second.sendall(b"pw\r")
            assert sees_eof(first, timeout=10), rig.log_text()
            second.sendall(b"four")
            assert line.read_for(b"four").endswith(b"four"), rig.log_text()
    finally:
        first.close()


def test_wrong_port_count_ends_the_connection(rig):
    rig.line(1)
    rig.start([], flags=HALF)
    with rig.connect() as s:
        assert sees_eof(s)
    assert rig.wait_log("Wrong number of Serial Ports (0)"), rig.log_text()


def test_tty_ports_get_their_own_settings_back(rig):
    import termios
    l1, l2 = rig.line(1, tty=True), rig.line(2, tty=True)
    ends = [os.path.realpath(l.pair.master_end) for l in (l1, l2)]
    fds = [os.open(e, os.O_RDWR | os.O_NOCTTY) for e in ends]
    try:
        before = []
        for fd, speed in zip(fds, (termios.B4800, termios.B9600)):
            a = termios.tcgetattr(fd)
            a[4] = a[5] = speed
            termios.tcsetattr(fd, termios.TCSANOW, a)
            before.append(termios.tcgetattr(fd))
        rig.start([(0, 1, settings(baud=57600)), (0, 2, settings(baud=600))], flags=HALF | TTY_PORTS, timeout=500)
        with rig.connect() as s:
            s.sendall(b"x")
            assert l1.read_for(b"x") == b"x", rig.log_text()
            assert l2.read_for(b"x") == b"x"
            during = [termios.tcgetattr(fd) for fd in fds]
            assert during[0][4] == termios.B57600 and during[1][4] == termios.B600
        assert rig.wait_log("Everything closed"), rig.log_text()
        after = [termios.tcgetattr(fd) for fd in fds]
        assert after[0][4] == termios.B4800 and after[1][4] == termios.B9600, "each port's own settings back"

        # A connection ended by a stop signal (replaced, or its listener gone) too.
        with rig.connect() as s:
            qid = rig.live_child()
            assert qid is not None
            s.sendall(b"y")
            assert l1.read_for(b"y") == b"y"
            assert termios.tcgetattr(fds[1])[4] == termios.B600
            os.kill(queue_key(qid), signal.SIGTERM)
            assert sees_eof(s)
        assert wait_until(lambda: [termios.tcgetattr(fd)[4] for fd in fds] == [termios.B4800, termios.B9600], 5)
    finally:
        for fd in fds:
            os.close(fd)


def test_unknown_speed_is_refused_with_a_log_line(rig):
    rig.line(1, tty=True)
    rig.start([(0, 1, settings(baud=12345))], flags=HALF | TTY_PORTS)
    with rig.connect() as s:
        assert sees_eof(s)
    assert rig.wait_log("Baud rate 12345"), rig.log_text()
    assert rig.wait_log("Failed to open TTY port(1)")


def test_ip_demark_joins_a_message_sent_in_two_pieces(rig):
    line = rig.line(1)
    rig.start([(0, 1, settings())], flags=HALF | IP_DEMARK, demark=400)
    with rig.connect() as s:
        s.sendall(b"hel")
        time.sleep(0.05)
        s.sendall(b"lo")
        assert line.read_for(b"hello") == b"hello"
        assert rig.wait_log("IP Received 5"), rig.log_text()
        assert "IP Received 3" not in rig.log_text()


def test_print_server_holds_the_first_port_for_the_whole_connection(rig):
    res = rig.resource(9)
    line = rig.line(1)
    rig.start([(9, 1, settings())], flags=HALF | PRINTER, timeout=300)
    with rig.connect() as s:
        assert rig.wait_log("PRINT SERVER MODE FLAG SET"), rig.log_text()
        assert wait_until(lambda: res.value() == 0, 5)
        s.sendall(b"page 1\f")
        assert line.read_for(b"\f") == b"page 1\f", rig.log_text()
        line.write(b"ok")
        assert recv_exact(s, 2) == b"ok"
        time.sleep(0.3)
        assert res.value() == 0, "kept between messages"
    assert wait_until(lambda: res.value() == 1, 10), rig.log_text()


def test_com3_half_duplex_tty_reads_its_own_echo_back(rig):
    line = rig.line(3, tty=True)
    rig.start([(0, 3, settings(baud=9600))], flags=HALF | TTY_PORTS | COM3_HALF, timeout=1000, demark=20)
    with rig.connect() as s:
        s.sendall(b"ping")
        # The port opens with a space and a backspace, then the message.
        assert line.read_for(b"ping") == b" \x08ping", rig.log_text()
        line.write(b"ping")  # a two-wire line hears its own sender
        assert rig.wait_log("Flushed 4 bytes"), rig.log_text()
        line.write(b"pong")
        assert recv_exact(s, 4) == b"pong"
        s.settimeout(0.3)
        with pytest.raises(socket.timeout):
            s.recv(10)
