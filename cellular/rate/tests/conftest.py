"""A scratch root, a socat pty pair and a scripted modem on its device end
per test; all of it gone at the test's end."""
import os
import shutil
import subprocess

import pytest

from saltrune_test.devices import PtyPair
from saltrune_test.fota_modem import FotaModem
from saltrune_test.harness import Scratch, program_path
from saltrune_test.modem_sim import ModemSim

RUN_LIMIT = 120  # s: a generous bound of one run on a loaded machine


class Rig:
    def __init__(self, tmp_path):
        self.scratch = Scratch()
        self.pair = PtyPair(str(tmp_path))
        self.sim = ModemSim(self.pair.device_end).start()
        self.fota = FotaModem(self.sim)
        # The tool's device: a link of our own, so a test can take it away.
        self.device = str(tmp_path / "modem-line")
        os.symlink(os.path.realpath(self.pair.master_end), self.device)
        self.package = self.scratch.path("/tmp/sdcard1/quectel/update.zip")
        self.code_file = self.scratch.path("/tmp/saltrune/FOTA_CODE.txt")

    def put_package(self, data):
        os.makedirs(os.path.dirname(self.package), exist_ok=True)
        with open(self.package, "wb") as f:
            f.write(data)

    def run(self, rate, args=None, speed=None):
        """One run; with speed, on a clock that many times faster (the long
        waits of the erase and of the update's silent polls)."""
        argv = [program_path("MODEM_RATE")] + (args if args is not None else [self.device, str(rate)])
        return subprocess.run(argv, env=self.scratch.env(speed=speed), capture_output=True, timeout=RUN_LIMIT)

    def close(self):
        self.fota.close()
        self.sim.stop()
        self.pair.close()
        self.scratch.close()


@pytest.fixture
def rig(tmp_path):
    if not shutil.which("socat"):
        pytest.fail("socat is needed for the modem line and was not found")
    r = Rig(tmp_path)
    yield r
    r.close()
