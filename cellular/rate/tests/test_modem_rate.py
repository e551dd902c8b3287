"""ModemRate against a scripted modem on a pty pair: the greeting, the
firmware package's upload and update, the rate change and its refusals."""
import os

import pytest

from saltrune_test.fota_modem import xor_checksum
from saltrune_test.modem_sim import OK

GREETING = ["+++", "ATe0v1", "AT+QGMR"]


def test_wrong_argument_counts_print_the_usage(rig):
    for args in ([], [rig.device], [rig.device, "0", "x"], [rig.device, "fast"]):
        p = rig.run(0, args=args)
        assert p.returncode == 1, (args, p)
        assert b"V-1.1\n\rUsage: " in p.stdout and b"must be under /tmp/sdcard1/quectel/" in p.stdout
    assert rig.sim.commands() == []


def test_a_line_that_does_not_open_exits_3(rig):
    p = rig.run(0, args=[rig.device + "-gone", "0"])
    assert p.returncode == 3, p
    assert b"\nERROR: Could not open <" in p.stdout


def test_rate_0_without_a_package_greets_and_closes(rig):
    p = rig.run(0)
    assert p.returncode == 0, p
    assert rig.sim.commands() == GREETING
    out = p.stdout.decode("latin-1")
    assert "TX: +++\n" in out and "Could not open UPDATE.zip" in out
    assert "Closing because ZERO Baud Rate. 0/0 Bytes, CkSum=0x0/0x0\n" in out
    assert not os.path.exists(rig.code_file)


def test_package_is_uploaded_in_chunks_and_updated(rig):
    data = bytes((i * 7 + 3) & 0xFF for i in range(2048))
    rig.put_package(data)
    p = rig.run(0)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out
    assert rig.fota.uploaded == data
    assert rig.fota.bursts() == [1024, 1024], rig.fota.arrivals
    assert "Finished transfer\n" in out
    assert "Calculated XOR ChkSum=%04x\n" % xor_checksum(data) in out
    assert "END (0) found." in out and "\nFOTA_END_CODE=0\n" in out
    with open(rig.code_file) as f:
        assert f.read() == "0\n"
    assert not os.path.exists(rig.package) and os.path.exists(rig.package + ".done")
    cmds = rig.sim.commands()
    assert cmds[:len(GREETING)] == GREETING
    assert cmds[len(GREETING):] == ['AT+QFLST="EUFS:/fota/*"', 'AT+QFupl="EUFS:/fota/update.zip",2048', "AT",
                                    "AT+QFOTADL=1"], cmds


def test_odd_package_checksum_and_end_without_number(rig):
    rig.put_package(bytes([1, 2, 3]))
    rig.fota.end_code = '"x"'
    p = rig.run(0)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out
    assert "Calculated XOR ChkSum=0202\n" in out
    with open(rig.code_file) as f:
        assert f.read() == "7\n"


@pytest.mark.parametrize("answer, said", [("ERROR", "Aborting due to ERROR"),
                                          (None, "Aborted after wating 20 seconds for CONNECT")])
def test_refused_upload_keeps_the_package_and_reports_minus_one(rig, answer, said):
    rig.put_package(b"\x00" * 100)
    rig.fota.refuse = answer == "ERROR"
    if answer is None:
        rig.sim.on("AT+QFUPL", None)
    # Another name in the modem's list: no erase, no 15 s wait.
    rig.fota.held = ["other.zip"]
    p = rig.run(0, speed=10)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 1, out
    assert said in out and "Exiting" in out
    with open(rig.code_file) as f:
        assert f.read() == "-1\n"
    assert os.path.exists(rig.package)
    assert not any(c.startswith("AT+QFOTADL") for c in rig.sim.commands())


def test_rate_outside_the_table_is_refused_before_ipr(rig):
    for rate in (4800, 12345):
        p = rig.run(rate)
        assert p.returncode == 1, p
        assert b"is not one of 9600 19200 38400 57600 115200 230400" in p.stdout
    assert not any(c.startswith("AT+IPR") for c in rig.sim.commands())


def test_rate_change_asks_the_modem_and_follows_it(rig):
    p = rig.run(115201)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out
    assert rig.sim.commands()[len(GREETING):] == ["ATI", "AT+CCID", "AT+GSN", "AT+CSQ", "AT+CEREG?",
                                                  "AT+IPR=115200", "+++", "AT"]


def test_a_line_that_cannot_be_reopened_exits_4(rig):
    def take_the_line_away(sim, command):
        os.remove(rig.device)
        return OK

    rig.sim.on("AT+IPR=", take_the_line_away)
    p = rig.run(230400)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 4, out
    assert "\nERROR: Could not open <%s> : " % rig.device in out
    assert rig.sim.commands()[-1] == "AT+IPR=230400"


def test_an_old_package_in_the_modem_is_erased_and_a_silent_update_ends_at_minus_one(rig):
    rig.put_package(b"\x5a" * 10)
    rig.fota.held = ["update.zip"]
    rig.fota.end_code = None
    p = rig.run(0, speed=10)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out
    assert "Wait 15 seconds erase file\n" in out
    cmds = rig.sim.commands()
    assert cmds[len(GREETING):len(GREETING) + 3] == ['AT+QFLST="EUFS:/fota/*"', 'AT+QFdel="EUFS:/fota/update.zip"',
                                                     'AT+QFupl="EUFS:/fota/update.zip",10'], cmds
    assert rig.fota.uploaded == b"\x5a" * 10
    # The modem's OK to AT+QFOTADL=1 is never sent back to it; 140 silent
    # polls follow it.
    assert "\r" + "." * 140 + "\n" in out, out
    assert cmds.count("OK") == 0 and cmds[-1] == "AT+QFOTADL=1", cmds
    assert "\nFOTA_END_CODE=-1\n" in out
    with open(rig.code_file) as f:
        assert f.read() == "-1\n"
    assert os.path.exists(rig.package + ".done")


def test_upload_only_leaves_the_package_and_the_modem_rate(rig):
    rig.put_package(b"\x11" * 1500)
    p = rig.run(99)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out
    assert rig.fota.uploaded == b"\x11" * 1500 and "Finished transfer\n" in out
    assert os.path.exists(rig.package) and not os.path.exists(rig.code_file)
    assert rig.sim.commands()[-1] == 'AT+QFupl="EUFS:/fota/update.zip",1500'
