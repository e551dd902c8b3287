"""The modem driver against a scripted co-processor on a pty pair:
identification and configuration packets, transmit chunks, carrier and
received data, the firmware check and the bootloader."""

import os
import select
import subprocess

import pytest

from saltrune_test.devices import PtyPair
from saltrune_test.fake_pic import FakePic, command, reply

BELL = "uart=7 speed=1200 carrier=0x0312 dekey=2 txlsb=1 rxlsb=1 demod=3 idle=40"

# Identification and configuration of a co-processor whose version matches
# and whose mode already is the one asked for.
CONFIGURE = [
    "64 13 05 27",     # query version
    "65 12 02 00 20",  # receiver off
    "65 12 01 00 23",  # identification and transmit flush
    "65 11 00 03 22",  # speed 1200
    "65 11 01 9a ba",  # keying: carrier mode low 0x12, Tx LSB first, soft dekey 2
    "65 11 04 03 26",  # carrier mode high byte
    "65 11 02 07 24",  # receive options: Rx LSB first, demodulator lock 3
    "65 11 03 28 0a",  # idle count 40
    "64 13 08 2a",     # query mode letter
    "65 12 02 02 22",  # receiver on
]

IMAGE = ":020000040000FA\n:0400000001020304F2\n:00000001FF\n"


def h(s):
    return s.replace(" ", "")


class Drive:
    """The driver probe: one command line in, one answer line out."""

    def __init__(self, folder, port):
        self.log_path = os.path.join(folder, "drive.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, SALTRUNE_DIAG_STDERR="1")
        self.proc = subprocess.Popen([os.environ["PIC_DRIVE"]], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     env=env, cwd=folder)
        assert self.ask(f"open {port}") == "open 0"

    def ask(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert r, f"no answer to {line!r} within {timeout} s"
        return self.proc.stdout.readline().strip()

    def logs(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture
def rig(tmp_path):
    """rig(**fake options) -> (drive, fake); the fake starts unless start=False."""
    made = []
    pair = PtyPair(str(tmp_path))

    def make(start=True, bell=BELL, **opts):
        drive = Drive(str(tmp_path), pair.master_end)
        assert drive.ask(f"bell {bell}") == "bell 0"
        fake = FakePic(pair.device_end, **opts)
        made.append((drive, fake))
        if start:
            fake.start()
        return drive, fake

    yield make
    for drive, fake in made:
        drive.close()
        fake.stop()
    pair.close()


def test_identification_and_configuration_packets_are_exact(rig):
    drive, fake = rig()
    assert drive.ask("reset") == "reset 4"
    assert fake.packet_hex() == [h(p) for p in CONFIGURE]
    assert not fake.junk
    assert drive.ask("state") == "state 4 0 0 0 0 0"
    logs = drive.logs()
    assert "Get PIC Version" in logs
    assert "modem.ver = [1.01.307.picx] vs [1.01.307]" in logs
    assert "Comparing Mode 0 to 0" in logs


def test_a_different_mode_restarts_and_identifies_again(rig):
    drive, fake = rig(bell=BELL.replace("uart=7", "uart=3"))
    assert drive.ask("reset") == "reset 4"
    got = fake.packet_hex()
    first = [h(p) for p in CONFIGURE[:-1]]
    assert got[:9] == first
    assert got[9:11] == [h("65 11 08 61 48"), h("65 12 03 01 20")]  # mode 'a', restart
    assert got[11:] == [h(p) for p in CONFIGURE]
    assert fake.restarts == 1 and fake.mode == 0x61
    assert "Comparing Mode 0 to 61" in drive.logs()
    assert "Comparing Mode 61 to 61" in drive.logs()


def _reverse(b):
    return int(f"{b:08b}"[::-1], 2)


@pytest.mark.parametrize("txlsb, invtx, shape", [
    (1, 0, lambda b: b),
    (0, 0, _reverse),                 # bit 7 first: each byte's bits reversed
    (1, 1, lambda b: b ^ 0xFF),       # inverted transmit
])
def test_twenty_bytes_go_out_in_chunks_of_128_and_32_bits(rig, txlsb, invtx, shape):
    bell = BELL.replace("txlsb=1", f"txlsb={txlsb}") + f" invtx={invtx}"
    drive, fake = rig(bell=bell, levels=(8, 0))
    assert drive.ask("reset") == "reset 4"
    msg = bytes(range(0x30, 0x44))
    assert drive.ask(f"write {msg.hex()}") == "write 0 160"
    want = bytes(shape(b) for b in msg)
    assert [c[0] for c in fake.chunks] == [128, 32]
    assert fake.chunks[0][1] == want[:16] and fake.chunks[1][1] == want[16:]
    sent = fake.packet_hex()[len(CONFIGURE):]
    assert sent[:3] == [h("65 12 01 00 23"), h("65 12 02 02 22"), h("65 12 02 02 22")]
    assert sent[3] == command(0x16, 128, *want[:16]).hex()
    assert sent[4] == command(0x16, 32, *want[16:]).hex()
    assert len(sent) == 5
    assert sent[3][:4] == "7416"  # 20-byte packet


def test_the_first_write_ends_when_the_buffer_has_drained_and_the_answer_is_read(rig):
    # One chunk that the co-processor first reports as still held, then empty.
    drive, fake = rig(levels=(8,))
    assert drive.ask("reset") == "reset 4"
    assert drive.ask(f"write {bytes(7).hex()}") == "write 0 56"
    assert drive.ask("state").split()[1:3] == ["4", "0"], "ready once the level report says empty"
    fake.deliver(b"answer")
    assert drive.ask("read 3000") == "read 6 " + b"answer".hex()


def test_write_reports_only_the_bits_that_went_out(rig):
    # The co-processor never reports its buffer after the first chunk.
    drive, fake = rig(stall_after_chunks=1)
    assert drive.ask("reset") == "reset 4"
    assert drive.ask(f"write {bytes(20).hex()}") == "write 0 128"
    assert [c[0] for c in fake.chunks] == [128]


def test_write_to_a_silent_coprocessor_is_refused_and_sends_nothing(rig):
    drive, fake = rig(mute=True)
    assert drive.ask(f"rawwrite {bytes(4).hex()}") == "rawwrite -1"
    assert fake.packet_hex() == [h("64 13 05 27")]  # only the reset's version query
    assert drive.ask("state")[:7] in ("state 0", "state 1")


def test_carrier_and_received_bytes(rig):
    drive, fake = rig()
    assert drive.ask("reset") == "reset 4"
    fake.deliver(b"hello")
    assert drive.ask("read 3000") == "read 5 " + b"hello".hex()
    assert drive.ask("state").split()[3:5] == ["0", "1"]  # carrier gone, latched
    # Bytes without carrier are not kept.
    fake.deliver(b"xyz", carrier=False)
    assert drive.ask("rxflush") == "rxflush 0"
    fake.deliver(b"xyz", carrier=False)
    assert drive.ask("read 500") == "read 0 -"


def test_bad_check_on_the_version_reply_holds_identification(rig):
    drive, fake = rig(corrupt_first=0x13)
    assert drive.ask("reset") == "reset 0"
    assert "Bad LRC" in drive.logs()
    assert drive.ask("reset") == "reset 4"


def _firmware(folder, ver_text):
    if ver_text is not None:
        with open(os.path.join(folder, "modem.ver"), "w") as f:
            f.write(ver_text)
    with open(os.path.join(folder, "1.01.310.picx"), "w") as f:
        f.write(IMAGE)


@pytest.mark.parametrize("device, ver_text, loads", [
    ("1.01.307", "1.01.310.picx\n", True),
    ("1.01.310", "1.01.310.picx\n", False),
    ("1.01.31", "1.01.310.picx\n", True),    # a plain prefix would have matched
    ("1.01.307", None, False),               # no modem.ver: the version names its own image
])
def test_firmware_check(rig, tmp_path, device, ver_text, loads):
    _firmware(str(tmp_path), ver_text)
    drive, fake = rig(version=device, new_version="1.01.310", levels=(0,))
    assert drive.ask("reset", timeout=60) == "reset 4"
    got = fake.packet_hex()
    if loads:
        assert fake.loads == 1
        assert fake.boot_words == IMAGE.split()
        assert got[:3] == [h("64 13 05 27"), h("65 11 09 01 29"), h("65 12 03 01 20")]
        assert got[3:] == [h(p) for p in CONFIGURE]
        logs = drive.logs()
        assert f"modem.ver = [1.01.310.picx] vs [{device}]" in logs
        assert "PIC ChkSum=a Size=6" in logs
        assert "Bootloader->" in logs
        # The new firmware takes 24-byte chunks: 20 bytes go in one.
        assert drive.ask("state").split()[5] == "8"
        assert drive.ask(f"write {bytes(range(20)).hex()}") == "write 0 160"
        assert [c[0] for c in fake.chunks] == [160]
    else:
        assert fake.loads == 0
        assert got == [h(p) for p in CONFIGURE]


def test_a_version_text_that_is_no_file_name_names_no_image(rig, tmp_path):
    drive, fake = rig(version="../x")
    assert drive.ask("reset") == "reset 4"
    assert fake.loads == 0
    assert fake.packet_hex() == [h(p) for p in CONFIGURE]
    assert "PIC version text [../x] names no file" in drive.logs()


def test_bootloader_greeting_in_capitals_is_served_at_once(rig, tmp_path):
    _firmware(str(tmp_path), "1.01.310.picx\n")
    drive, fake = rig(start=False, version="1.01.307", new_version="1.01.310",
                      greet_at_start=0.05, greeting=b"LOAD ME")
    fake.start()
    assert fake.greeted.wait(5)  # the greeting waits on the line
    assert drive.ask("reset", timeout=60) == "reset 4"
    assert fake.loads == 1
    assert fake.boot_words == IMAGE.split()
    # Served before any command; then identified as the new version.
    assert fake.packet_hex() == [h(p) for p in CONFIGURE]
    assert "modem.ver = [1.01.310.picx] vs []" in drive.logs()
