"""The stand-alone PlcEngine of the PLC load scripts: started under a
scratch root with its link on /dev/ttyS0, the master's end of a pty pair
at 115200, and the link client on the other end once the kernel answers."""
import os

from saltrune_test import plc_link as pl
from saltrune_test.devices import PtyPair


def standalone_plc(scratch):
    """The pty pair and the started module."""
    line = PtyPair(scratch.root)
    dev = scratch.path("/dev/ttyS0")
    os.makedirs(os.path.dirname(dev), exist_ok=True)
    os.symlink(os.path.realpath(line.master_end), dev)
    module = scratch.start(scratch.install("RuvirAri", os.environ["PLC_ENGINE"]), args=["-s/dev/ttyS0", "-b115200"])
    return line, module


def client_when_up(line):
    """The workbench client once the kernel answers its identify."""
    client = pl.LinkClient(line.device_end, timeout=5.0)
    try:
        client.identify_until_up(15.0)
    except pl.LinkTimeout:
        client.close()
        raise SystemExit("PlcEngine did not answer on its link")
    return client
