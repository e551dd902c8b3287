"""The bring-up against the modem simulator: the script's lines in order,
the TEMPLATE's reply kept as data, SABM and UA on DLCI 0, the DLCIs 1 to 4
with their MSCs, and a modem that refuses the multiplexer."""

import os
import termios

from saltrune_test.harness import wait_until
from saltrune_test.modem_sim import frame


def _line_settings(rig):
    """The modem line's control flags and speed, as the daemon set them."""
    fd = os.open(rig.line.master_end, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        a = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    return a[2], a[5]


def test_script_then_sabm_and_the_dlcis(make_rig, tmp_path):
    marker = tmp_path / "marker"

    def gmm(sim, command):
        return "\r\nX'$(touch %s)'\r\n\r\nOK\r\n" % marker

    # The template names the rig's own CMUX.txt: the scratch root is made first.
    make = make_rig
    script = ["AT~~OK", "ATE0V1&K3&D2~~OK", "AT+GMM~~OK||echo '%s' >> CMUXFILE",
              "AT+CMUX=0,0,,116,253,3,254,0,0~~OK", "----", "CM_BaudRate=115200"]
    cmux_txt = tmp_path / "CMUX.txt"
    script = [l.replace("CMUXFILE", str(cmux_txt)) for l in script]
    rig = make(script=script, rules=[("AT+GMM", gmm)])
    assert rig.wait_pump(), "the pump did not start"

    # Each script command reached the modem once, in order, with one CR.
    cmds = rig.sim.commands()
    tail = cmds[len(cmds) - 1 - cmds[::-1].index("AT+IPR=115200"):]
    script_cmds = ["AT", "ATE0V1&K3&D2", "AT+GMM", "AT+CMUX=0,0,,116,253,3,254,0,0"]
    at = [i for i, c in enumerate(tail) if c in script_cmds]
    assert [tail[i] for i in at][-4:] == script_cmds
    raw = bytes(rig.sim.raw)
    assert b"AT+GMM\r" in raw and b"AT+GMM\r\r" not in raw and b"AT+GMM\r\n" not in raw

    # The reply went into the file literally; nothing ran from it.
    assert wait_until(cmux_txt.exists, 5)
    assert cmux_txt.read_text() == "  X'$(touch %s)'    OK  \n" % marker
    assert not marker.exists()

    # SABM on DLCI 0 after the script, then DLCIs 1 to 4, DLCI 1's MSC
    # right after its SABM.
    sabm0 = bytes.fromhex("F9 03 3F 01 1C F9")
    order = [sabm0, bytes.fromhex("F9 07 3F 01 DE F9"), bytes.fromhex("F9 03 EF 09 E3 05 07 0D FB F9"),
             bytes.fromhex("F9 0B 3F 01 59 F9"), bytes.fromhex("F9 0F 3F 01 9B F9"),
             bytes.fromhex("F9 13 3F 01 96 F9")]
    pos = raw.find(b"AT+CMUX=0,0")
    for f in order:
        nxt = raw.find(f, pos)
        assert nxt > pos, f.hex(" ")
        pos = nxt
    # Each DLCI announced its V.24 signals.
    for d in (2, 3, 4):
        assert frame(0x03, 0xEF, bytes([0xE3, 0x05, (d << 2) | 3, 0x0D])) in raw, d
    assert "Found-4" in rig.output()
    # Rate 115200 still gets MuxU the handshake settings: HUPCL, no CLOCAL.
    cflag, speed = _line_settings(rig)
    assert cflag & termios.HUPCL and not cflag & termios.CLOCAL and speed == termios.B115200
    # The power cycle: off, then on.
    assert rig.power_writes == ["0", "255"]
    # The links for pppd and the AT users.
    assert os.readlink(rig.scratch.path("/dev/ttyMUXE1")) == rig.scratch.path("/dev/obncomm85")
    assert os.readlink(rig.scratch.path("/dev/ttyMUXE0")).startswith("/dev/pts/")


def test_a_dm_to_the_sabm_ends_muxu_without_a_pump(make_rig):
    rig = make_rig()
    rig.sim.refuse.add(0)
    assert wait_until(lambda: rig.proc.poll() is not None, 60)
    assert rig.proc.returncode != 0
    assert bytes.fromhex("F9 03 3F 01 1C F9") in bytes(rig.sim.raw)
    assert rig.sabms(1) == 0
    assert "Found-" not in rig.output()


def test_a_dm_to_the_sabm_ends_muxe_with_10(make_rig):
    rig = make_rig("MUXE")
    rig.sim.refuse.add(0)
    assert wait_until(lambda: rig.proc.poll() is not None, 60)
    assert rig.proc.returncode == 10
    assert "Aborting MuxE j=" in rig.output()
    assert rig.sabms(1) == 0


def test_a_ua_with_a_bad_fcs_is_no_answer(make_rig):
    rig = make_rig()
    # The modem's answer to the SABM carries a wrong FCS.
    real = rig.sim.send_frame

    def bad_ua(address, control, info=b""):
        if control == 0x63 and address == 0x03:
            rig.sim.write(bytes.fromhex("F9 03 63 01 C3 F9"))
        else:
            real(address, control, info)

    rig.sim.send_frame = bad_ua
    assert wait_until(lambda: rig.proc.poll() is not None, 60)
    assert rig.sabms(1) == 0


def test_quectel_powers_down_with_qpowd_and_a_dm_on_a_dlci_leaves_it_closed(make_rig):
    rig = make_rig(rules=[("AT+QPOWD", "\r\nOK\r\n\r\nPOWERED DOWN\r\n")],
                   files={"/etc/cellmodem.conf": "# cellular modem\nCM_Type=QUECTEL EG25\nCM_BaudRate=115200\n"})
    rig.sim.refuse.add(3)
    assert rig.wait_pump(), "the pump did not start"
    cmds = rig.sim.commands()
    assert "AT+QPOWD" in cmds and "AT+CPWROFF" not in cmds
    out = rig.output()
    assert "DLCI_3 refused (DM)" in out
    assert "Found-3" in out
    at = rig.port("/dev/obncomm85")
    at.write(b"AT\r")
    assert b"OK" in at.read_until(b"OK\r\n")
