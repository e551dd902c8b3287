"""The PIC Bell 202 modem as the server's first port, against the modem
driver's scripted co-processor on a pty pair."""

from saltrune_test.fake_pic import FakePic
from saltrune_test.harness import wait_until
from tserv_rig import HALF, PIC, Line, recv_exact, settings

# Comm Port, Uart Mode, Modem Speed, Carrier Mode, Soft Dekey, Rx LSB to MSB, Invert RX, Demod Lock,
# Frame Size, Rx Idle Count, Tx LSB to MSB, Invert TX
MODEM = [1, 7, 1200, 0x0312, 2, 1, 0, 3, 0, 40, 1, 0]
CONFIGURE = ["64130527", "6512020020", "6512010023", "6511000322", "6511019aba", "6511040326", "6511020724",
             "651103280a", "6413082a", "6512020222"]


def test_pic_port_is_identified_configured_and_carries_data(rig):
    line = Line(rig.scratch, 1)
    rig.lines.append(line)
    fake = FakePic(line.pair.device_end)
    fake.start()
    try:
        rig.start([(0, 1, settings(baud=19200))], flags=HALF | PIC, modem=MODEM, timeout=1500)
        with rig.connect() as s:
            assert wait_until(lambda: len(fake.packet_hex()) >= len(CONFIGURE), 10), rig.log_text()
            assert fake.packet_hex()[:len(CONFIGURE)] == CONFIGURE
            assert rig.wait_log("Using 202Modem Parameters")
            assert rig.wait_log("COM1  Baud=19200, Modem Speed=1200")
            message = bytes(range(0x41, 0x41 + 20))
            s.sendall(message)
            assert wait_until(lambda: len(fake.chunks) >= 2, 10), rig.log_text()
            assert [c[0] for c in fake.chunks] == [128, 32]
            assert fake.chunks[0][1] + fake.chunks[1][1] == message
            # The device answers once the message is out.
            assert rig.wait_log("Sending to COM1 20 bytes")
            fake.deliver(b"reply")
            assert recv_exact(s, 5) == b"reply", rig.log_text()
    finally:
        fake.stop()
