"""PlcEngine's own boards on the simulated PC/104 bus: boolean inputs and
the ADC read each cycle, a serial DAC written, a locked input kept at its
forced value; every board faked without the Harl board; retained memory
found again after a restart of the module."""
import os
import struct
import threading
import time

import pytest

from saltrune_test import pc104
from saltrune_test import plc_link as pl
from saltrune_test import pulser as wd
from saltrune_test.harness import (CMD_TERMINATE, MSG_REPLY, MT_CONTROL, TERMINATE_MAGIC, IpcError, Msg, Queue,
                                   program_path, send_to, wait_until)
from saltrune_test.plc_engine import LINUX_3, MOLTRAZE, SystemCommandRoot, identify_until_up
from saltrune_test.plc_image import PlcImage

B, A = pl.BOOLEAN, pl.ANALOG


def params(board_type, base=0, rng=0):
    return struct.pack("<5H", board_type, 0, 0, base, rng)


def io_app():
    """DI0, DI1 (channels 0, 17) on a 32-input board at 0x300; AI1 through
    (0, 0) (4000, 1000) and AI2 raw on the ADC at 0x310; AO1 on channel 0
    of the serial DAC pair at 0x320, copied from AI2 every cycle."""
    img = PlcImage("BRDS", cycle_ms=20)
    img.boolean("DI0", group="input", key=b"I0", channel=0)
    img.boolean("DI1", group="input", key=b"I0", channel=17)
    img.analog("AI1", group="input", key=b"A1", channel=0, conversion=1)
    img.analog("AI2", group="input", key=b"A1", channel=1)
    img.analog("AO1", group="output", key=b"D1", channel=0)
    img.conversion_table(1, [(0.0, 0.0), (4000.0, 1000.0)])
    img.board(98, 1, 0, b"I0", 2, first=1, params=params(0, 0x300))
    img.board(98, 2, 0, b"A1", 2, first=1, params=params(2, 0x310))
    img.board(98, 2, 1, b"D1", 1, first=3, params=params(44, 0x320, 2))
    img.program("MAIN", kind="begin").emit("MOVI_O", "AO1", "AI2").emit("END")
    return img


def retained_app():
    img = PlcImage("KEEP", cycle_ms=20)
    for i in range(16):
        img.analog("R%d" % (i + 1), group="output", key=b"RM", channel=i)
    img.board(98, 2, 1, b"RM", 16, first=1, params=params(133, 3))
    img.program("MAIN", kind="begin").emit("END")
    return img


def watchdog_app():
    """WD0..WD7: the watchdog module's output values (channels 0..7), WM0
    the mask bit of output 0 (channel 8)."""
    img = PlcImage("WDOG", cycle_ms=20)
    for i in range(8):
        img.boolean("WD%d" % i, group="output", key=b"WD", channel=i)
    img.boolean("WM0", group="output", key=b"WD", channel=8)
    img.board(98, 1, 1, b"WD", 9, first=1, params=params(50))
    img.program("MAIN", kind="begin").emit("END")
    return img


class DogStandIn:
    """A queue the root names "Watchdog": records every CMD_WRITE_DATA word
    and answers it as the watchdog module does."""

    def __init__(self, scratch):
        self.queue = Queue()
        scratch.queues.append(self.queue)
        self.id = self.queue.id
        self.words = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                m = self.queue.recv_blocking(0)
            except IpcError:
                return
            if m.cmd != wd.CMD_WRITE_DATA:
                continue
            self.words.append(m.word())
            try:
                send_to(m.reply_id, Msg(m.mtype, wd.CMD_WRITE_DATA | MSG_REPLY, self.id, struct.pack("<i", m.word()), 16))
            except IpcError:
                pass


def drive(client, number, value):
    assert client.service(pl.write_boolean(number, value, mode=3)).status == 0


def read(client, items):
    a = client.service(pl.read_objects(items))
    assert a.status == 0
    return [o.value for o in pl.parse_objects(a.data)]


@pytest.fixture
def unit(module_plc, pty, scratch, monkeypatch):
    """The module on the simulated bus with a root; start(channel_word)
    gives the module and its link client."""
    monkeypatch.setenv(pc104.ENV, "sim")
    state = {"bus": pc104.Bus(scratch.root), "clients": []}
    root = SystemCommandRoot(scratch)

    def start(channel_word=LINUX_3 | 1, link=True, watchdog=None):
        if watchdog is not None:
            root.names["Watchdog"] = watchdog
        m = module_plc(channel_word, link=link)
        client = pl.LinkClient(pty.device_end, slave=1, timeout=2.0)
        state["clients"].append(client)
        identify_until_up(client)
        return m, client

    start.bus = state["bus"]
    start.root = root
    yield start
    for c in state["clients"]:
        c.close()
    state["bus"].close()


def download_and_run(client, image):
    assert client.download(image) == 0
    assert client.service(pl.link_application(1)).status == 0
    assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"


def test_inputs_adc_and_serial_dac_on_the_bus_and_a_locked_input(unit):
    bus = unit.bus
    inputs = bus.add(pc104.PlcInputs(0x300, active=0x00020000))
    bus.add(pc104.Adc8414(0x310, samples=[4000 * 4, 2000 * 4]))
    dac = bus.add(pc104.SerialDac(0x320))
    m, client = unit()
    img = io_app()
    download_and_run(client, img.build())
    di0, di1, ai1, ai2 = img.number("DI0"), img.number("DI1"), img.number("AI1"), img.number("AI2")
    # The 32-input board's set-up; the inverted ports: DI1 on, DI0 off.
    assert bus.writes_to(0x303, 0x307)[:3] == [(0x303, 0x9B), (0x307, 0x92), (0x306, 0xCF)]
    assert wait_until(lambda: read(client, [(B, di0), (B, di1)]) == [0, 1], 3.0), m.log()
    # Range 0 scales by 1/4: AI1 4000 through the table gives 1000; AI2 raw 2000.
    assert wait_until(lambda: read(client, [(A, ai1), (A, ai2)]) == [1000, 2000], 3.0), m.log()
    # AO1 = 2000, range 2, x 4/5: 1600 in channel 0's bits 12..23.
    assert wait_until(lambda: dac.values == (1600, 0), 3.0), (dac.image, m.log())
    # Locked, the input keeps the value written while the port changes.
    assert client.service(pl.lock_io(pl.obj_id(B, di1))).status == 0
    assert client.service(pl.write_boolean(di1, False)).status == 0
    inputs.active = 0x00020001
    assert wait_until(lambda: read(client, [(B, di0)]) == [1], 3.0)
    assert read(client, [(B, di1)]) == [0]
    assert client.service(pl.unlock_io(pl.obj_id(B, di1))).status == 0
    assert wait_until(lambda: read(client, [(B, di1)]) == [1], 3.0)
    assert m.proc.poll() is None


def test_without_the_harl_board_every_board_opens_faked_and_inputs_read_one(unit):
    bus = unit.bus
    bus.add(pc104.PlcInputs(0x300, active=0))
    m, client = unit(LINUX_3 | MOLTRAZE | 1)
    img = io_app()
    download_and_run(client, img.build())
    assert wait_until(lambda: read(client, [(B, img.number("DI0")), (B, img.number("DI1"))]) == [1, 1], 3.0)
    assert m.wait_log("Fake Open PC-104 area"), m.log()
    assert bus.writes == [] and bus.reads == []


def test_retained_memory_comes_back_after_a_restart(unit, scratch, pty):
    m, client = unit()
    img = retained_app()
    download_and_run(client, img.build())
    assert pl.SessionAnswer.parse(client.session(20)).status == 0
    # Written and driven (mode 3), as the workbench sets an output.
    for i in range(16):
        assert client.service(pl.write_analog(img.number("R%d" % (i + 1)), 1000 + i, mode=3)).status == 0
    path = scratch.path("/ls01000000")
    want = bytes(128) + struct.pack("<16i", *range(1000, 1016))
    assert wait_until(lambda: os.path.exists(path) and open(path, "rb").read() == want, 5.0), m.log()
    # The module again: the application from its file, the 16 values from theirs.
    client.close()
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit(10.0) == 0
    m2, again = unit(link=False)
    assert wait_until(lambda: again.identify().running, 10.0)
    numbers = [(A, img.number("R%d" % (i + 1))) for i in range(16)]
    assert read(again, numbers) == list(range(1000, 1016)), m2.log()


def test_watchdog_port_sends_one_request_per_change(unit, scratch):
    dog = DogStandIn(scratch)
    m, client = unit(watchdog=dog.id)
    img = watchdog_app()
    download_and_run(client, img.build())
    # The start drives the outputs once: nothing was sent before, so 0 goes.
    assert wait_until(lambda: dog.words == [0], 3.0), (dog.words, m.log())
    drive(client, img.number("WD0"), True)
    drive(client, img.number("WD0"), True)   # the same bits: nothing sent
    drive(client, img.number("WM0"), True)
    drive(client, img.number("WD3"), False)  # already off: nothing sent
    assert wait_until(lambda: len(dog.words) >= 3, 3.0), dog.words
    time.sleep(0.3)
    assert dog.words == [0, 0x0001, 0x0101]


def test_watchdog_pulser_takes_the_output_over(unit, scratch):
    port = wd.make_port_file(scratch)
    pulser = wd.start_pulser(scratch, program_path("WATCHDOG_PULSER"), period=1)
    m, client = unit(watchdog=pulser.qid)
    img = watchdog_app()
    download_and_run(client, img.build())
    # Output 0 set with its mask bit: the pulser's blink no longer reaches it.
    drive(client, img.number("WD0"), True)
    drive(client, img.number("WM0"), True)
    assert wait_until(lambda: wd.port_byte(port, wd.DEFAULT_BASE) & 1 == 1, 3.0), pulser.log()
    seen = set()
    end = time.monotonic() + 2.5
    while time.monotonic() < end:
        seen.add(wd.port_byte(port, wd.DEFAULT_BASE) & 1)
        time.sleep(0.05)
    assert seen == {1}, (seen, pulser.log())
    assert m.proc.poll() is None and pulser.proc.poll() is None


def test_analog_module_thread_on_the_bus(unit):
    """A 16-channel input module and the 2-channel output module on the
    multi-function board at 0x300: the thread's readings reach the
    variables, the outputs go out on every pass."""
    mio = unit.bus.add(pc104.MultiIo(0x300))
    mio.analog = [100] * 16
    mio.analog[0] = 4095
    m, client = unit()
    img = PlcImage("OXAP", cycle_ms=20)
    img.analog("AI1", group="input", key=b"MI", channel=0)
    img.analog("AI2", group="input", key=b"MI", channel=1)
    img.analog("AO1", group="output", key=b"MO", channel=0)
    img.analog("AO2", group="output", key=b"MO", channel=1)
    img.analog("V1", init=1000)
    img.board(98, 2, 0, b"MI", 2, first=1, params=params(37, 0x300))
    img.board(98, 2, 1, b"MO", 2, first=3, params=params(39, 0x300, 2))
    img.program("MAIN", kind="begin").emit("MOVI_O", "AO1", "V1").emit("END")
    download_and_run(client, img.build())
    ai1 = img.number("AI1")
    # The first reading of 4095 gives 32767 at once: 4095 through range 0;
    # the module's channels are selected in turn.
    assert wait_until(lambda: read(client, [(A, ai1)]) == [4095], 5.0), m.log()
    assert wait_until(lambda: set(range(16)) <= set(mio.selects), 5.0), mio.selects[-20:]
    # Range 2: 1000 / 2 + 2048 = 2548 on the first channel, high bits clear.
    assert wait_until(lambda: (2548 & 0xFF, 2548 >> 8) in mio.outputs, 5.0), mio.outputs[-4:]
    # The second channel's high byte carries 0xF0.
    assert any(hi & 0xF0 == 0xF0 for _, hi in mio.outputs), mio.outputs[-4:]
    assert m.proc.poll() is None
