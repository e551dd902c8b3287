"""PlcEngine for the PLC load scripts: the stand-alone PLC started under a
scratch root with its link on /dev/ttyS0, the master's end of a pty pair
at 115200, or the module of a channel with its link on a board port; the
link client on the other end once the kernel answers, and an application
downloaded and running."""
import os
import time

from saltrune_test import plc_link as pl
from saltrune_test.devices import PtyPair
from saltrune_test.plc_engine import LINUX_3, plc_config

MODULE_LINK_PORT = 78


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


def module_plc(scratch, channel, level="3"):
    """PlcEngine registered and configured as channel's module, its link on
    board port 78 of a pty pair: (line, module, client); the queue tables
    are filled when this returns (3 s after the start)."""
    line = PtyPair(scratch.path("/tmp"))
    line.link_as_com(scratch, MODULE_LINK_PORT)
    m = scratch.start(scratch.install("PlcEngine", os.environ["PLC_ENGINE"]), service="Kalvet", level=level,
                      logname="KALVET")
    if scratch.register(m) is None:
        raise SystemExit("PlcEngine did not register")
    cfg = scratch.write_config("Kalvet%02d.1.cfg" % channel, 1, 1, plc_config(LINUX_3 | channel, port=MODULE_LINK_PORT))
    if scratch.configure(m, cfg) is None:
        raise SystemExit("PlcEngine took no configuration")
    # One client for every request: a new one would start its sequence
    # numbers again, and the kernel answers a repeated one from its store.
    client = pl.LinkClient(line.device_end, timeout=5.0)
    client.identify_until_up(15.0)
    time.sleep(4.0)
    return line, m, client


def run_application(client, image, deadline=10.0):
    """Downloads and starts the image and waits until it runs."""
    if client.download(image) != 0 or client.service(pl.link_application(1)).status != 0:
        raise SystemExit("the application was not taken")
    end = time.monotonic() + deadline
    while not client.identify().running:
        if time.monotonic() > end:
            raise SystemExit("the application did not start")
        time.sleep(0.1)
