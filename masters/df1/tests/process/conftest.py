"""Rig of the DF1 masters' process tests: a channel compiled from a UFF
file with the real compiler, the channel's point database and the master,
with the test acting as channel launcher and scan scheduler (the Modbus
rig's Unit), and the scripted DF1 slave on the far end of a pty pair."""
import os
import shutil
import struct

import pytest

from saltrune_test import modbus as rig
from saltrune_test import uff_builder as ub
from saltrune_test.harness import program_path

from saltrune_test.df1_slave import Df1Slave
from saltrune_test.part_words import RECORDS as PART_RECORDS, check_bit_writes
from saltrune_test.fixtures import scratch  # noqa: F401

RTU = 5
OWN = 1
COM = 1
WORDS_POLL = 1     # N7:0..9 -> 40001..40010
BITS_POLL = 2      # B3:0..1 -> 101..132
THOUSAND_POLL = 3  # B9:0..62, 1000 bits -> 1001..2000
LOG_AT = 48001
WORDS_AT, BITS_AT, THOUSAND_AT = 40001, 101, 1001
# Booleans packed into words by records that cover part of a word: per
# record, N file 12 + i from element 1, poll 5 + i, database at 3001 + 100 i.
PART_FILES = [12 + i for i in range(len(PART_RECORDS))]
PART_POLLS = [5 + i for i in range(len(PART_RECORDS))]
PART_AT = [3001 + 100 * i for i in range(len(PART_RECORDS))]


def part_polls():
    return b"".join(ub.df1_poll("0.%d.1.0" % f, 2, 0, (n + 15) // 16, n, at)
                    for (n, _), f, at in zip(PART_RECORDS, PART_FILES, PART_AT))


def part_rtdb():
    return [(n, 0, at) for (n, _), at in zip(PART_RECORDS, PART_AT)]


def check_part_word_writes(unit, table, polls, form_of, masked):
    """Every single-bit write into the part-word records (polls: their
    poll indices), read back from the PLC's data table."""
    def poll(index):
        r = unit.poll(RTU, index)
        assert rig.is_good(r), (r, unit.log_tail())

    def write(at, value):
        r = unit.write(RTU, at, [value])
        assert rig.is_good(r), (at, r, unit.log_tail())

    def place(file_no, index, at):
        return index, at, lambda words: table.set_words(file_no, 0, words), lambda n: table.words(file_no)[:n]
    check_bit_writes([place(*p) for p in zip(PART_FILES, polls, PART_AT)], poll, write, form_of, masked)


def channel_uff(duplex="full", check="bcc", tries=2, com=COM):
    link = 0 if duplex == "full" else 1
    polls = (ub.df1_poll("0.7.0.0", 2, 0, 10, 10, WORDS_AT)
             + ub.df1_poll("0.3.0.0", 2, 2, 32, 32, BITS_AT)
             + ub.df1_poll("0.9.0.0", 2, 2, 1000, 1000, THOUSAND_AT)
             + ub.df1_poll("", 2, 255, 1, 3, LOG_AT)
             + part_polls())
    return ub.build([
        ("system", ub.system_obj()),
        ("port%02d" % com, ub.port_obj(baud=19200)),
        ("cir0100", ub.dh232_circuit_obj(port=com, station=OWN, rx_ms=300, max_msg=3, poll_ms=400, max_poll=3,
                                         checksum=1 if check == "crc" else 0, link=link)),
        ("mastchan01", ub.mastchan_obj(timeout=1000, entries=[(RTU, 1)])),
        ("os0100000005", ub.rtu_obj(name="SLC5", address=RTU, protocol=63, retries=tries - 1, polls=polls)),
        ("rt0100000005", ub.rtdb_obj([(10, 4, WORDS_AT), (32, 0, BITS_AT), (1000, 0, THOUSAND_AT),
                                      (3, 8, LOG_AT)] + part_rtdb())),
    ])


CUSTOMER = "Df1Test\nDF1_NEWPOLLTBL=1\nDF1_DUPLEX_CTRL=1\n"


def compile_channel(workdir, **kw):
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, "customer"), "w") as f:
        f.write(CUSTOMER)
    return rig.compile_uff(workdir, channel_uff(**kw), ("DBM.1.cfg", "Df1Poller%05d.1.cfg" % RTU))


@pytest.fixture(scope="session")
def programs():
    for var in ("DF1_POLLER", "CSP_POLLER", "POINT_DATABASE", "UFF_COMPILER"):
        program_path(var)


@pytest.fixture(scope="session")
def channels(programs):
    """Compiled channel trees by (duplex, check), made once each."""
    folder = rig.scratch_dir()
    made = {}

    def get(duplex="full", check="bcc"):
        key = (duplex, check)
        if key not in made:
            made[key] = compile_channel(os.path.join(folder, "%s-%s" % key), duplex=duplex, check=check)
        return made[key]
    yield get
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def line():
    folder = rig.scratch_dir()
    pty = rig.PtyPair(folder)
    yield pty
    pty.close()
    shutil.rmtree(folder, ignore_errors=True)


class Df1Unit(rig.Unit):
    def __init__(self, scratch, channel_dir, program_var="DF1_POLLER", service="Df1Poller", logname="DF1QRY01"):
        super().__init__(scratch, channel_dir, program_var=program_var, service=service, logname=logname)

    def log_lines(self):
        return self.master.log()


@pytest.fixture
def make_unit(scratch, channels, line):
    """unit(duplex, check, mode, model) -> (unit, slave): the slave on the
    line, the master configured with RTU 5."""
    slaves = []

    def make(duplex="full", check="bcc", mode="normal", model="slc503", link=True):
        slave = Df1Slave(line.device_end, duplex=duplex, check=check, station=RTU, model=model, mode=mode)
        slave.start()
        slaves.append(slave)
        if link:
            line.link_as_com(scratch, COM)
        unit = Df1Unit(scratch, channels(duplex, check))
        unit.configure_all(rtus=(RTU,))
        return unit, slave
    yield make
    for s in slaves:
        s.stop()


def poll_body(index, qid):
    return struct.pack("<HHi", RTU, index, qid)
