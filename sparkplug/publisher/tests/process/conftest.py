"""Fixtures of the Sparkplug publisher's process tests: the real module in a
scratch root with the test as its root, channel process, scan scheduler and
RTU task; brokers on 127.0.0.1 and 127.0.0.2 sharing one port; the bridge
double (or the real SparkplugBridge) found on the unit's PATH."""
import os

import pytest

from saltrune_test import spb_publisher as sp
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(os.path.dirname(HERE), "bridge_double.py")


@pytest.fixture
def brokers():
    port = sp.port_free_on(["127.0.0.1", "127.0.0.2"])
    made = []
    try:
        made.append(sp.AddrBroker("127.0.0.1", port))
        made.append(sp.AddrBroker("127.0.0.2", port))
        yield made
    finally:
        for b in made:
            print("---- broker %s:%d log\n%s" % (b.address, b.port, b.log()[-4000:]))
            b.close()


logged_scratch = scratch_fixture(log_lines=200, name="logged_scratch")


@pytest.fixture
def scratch(logged_scratch):
    """The logged scratch root, its bridge double's journal shown first."""
    yield logged_scratch
    journal = logged_scratch.path(sp.JOURNAL)
    if os.path.exists(journal):
        print("---- bridge double journal\n" + open(journal).read())


@pytest.fixture
def site(scratch):
    st = sp.SpbSite(scratch, program_path("SPARKPLUG_PUBLISHER"))
    yield st
    st.close()


@pytest.fixture
def double(scratch):
    """The double installed as the unit's SparkplugBridge."""
    return scratch.install("SparkplugBridge", DOUBLE)
