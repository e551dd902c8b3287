import pytest

from saltrune_test.fixtures import pty, scratch_fixture  # noqa: F401
from saltrune_test.harness import own_ipc_namespace, program_path
from saltrune_test.plc_engine import LINUX_3, old_debug_file, plc_config

scratch = scratch_fixture(log_lines=80)


@pytest.fixture(scope="session", autouse=True)
def engine():
    path = program_path("PLC_ENGINE")
    if not own_ipc_namespace():
        pytest.skip("PlcEngine's process tests run in an IPC namespace of their own (CTest entry)")
    return path


@pytest.fixture
def module_plc(scratch, pty, engine):
    """PlcEngine started, registered and configured; call with the channel
    word. The link's client on the pty's other end."""

    def start(channel_word, port=78, link=True, segment=0):
        if link:
            pty.link_as_com(scratch, port)
        dbg = old_debug_file(scratch)
        # Without bit 31 the unit has the older driver: the stand-in answers
        # the free space of its receive buffer as that one does.
        env = scratch.env() if channel_word & LINUX_3 else scratch.env(SALTRUNE_OBN_RX_FIGURE="free")
        m = scratch.start(scratch.install("PlcEngine", engine), service="Kalvet", level="4", logname="KALVET", env=env)
        assert scratch.register(m) is not None, m.log()
        cfg = scratch.write_config("Kalvet%02d.1.cfg" % (channel_word & 0xFF), 1, 1, plc_config(channel_word, port=port, segment=segment))
        assert scratch.configure(m, cfg) is not None, m.log()
        m.dbg = dbg
        return m

    yield start
