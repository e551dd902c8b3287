"""The pod screens against the real pod master: PodMaster as channel 2's
internal master with one alias pod on RTU 1, a real point database as the
channel's "DBM", the root and the launcher answering the look-ups, the
alias listings and the block's password compiled by the compiler, and the
console in tmux on the same scratch root."""
import os
import shlex
import shutil
import struct
import subprocess

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test import uff_builder as ub
from saltrune_test.fixtures import scratch_fixture
from saltrune_test.harness import Queue, own_ipc_namespace, program_path

CHANNEL, RTU, POD = 2, 1, 1001
REGS = 130
PASSWORD = "pw1"


def alias_uff():
    """A unit whose alias table of channel 2, pod 1001 has a block password."""
    return ub.build([
        ("system", ub.system_obj(number=1, name="PODS", login="op", password="pw")),
        ("port01", ub.port_obj(baud=9600)),
        ("cir0200", struct.pack("<hhhh", 21, 0, 0, 0)),
        ("mastchan02", ub.mastchan_obj(name="CHAN2", entries=[(1, 1)])),
        ("os0200000001", ub.rtu_obj(name="IM", address=1, protocol=990, polls=bytes(range(16)))),
        ("vnames02%04d" % POD, ub.vnames_obj("MIXER", PASSWORD, [(REGS, "LEVEL", 1), (REGS + 1, "OUT", 0),
                                                                 (-1, "SLOT1", 0)])),
    ])


def compile_aliases(scratch, build):
    """The alias listings and the passwords' file as the compiler writes
    them, moved into the configuration folder."""
    work = scratch.path("/tmp/uffbuild")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "PODS.UFF"), "wb") as f:
        f.write(alias_uff())
    r = subprocess.run([os.path.join(build, "config/UffCompiler"), "-f", "PODS.UFF", "-N"], cwd=work,
                       env=scratch.env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout.decode(errors="replace")
    for name in ("AliasNames.txt", "AliasRegs.txt", "AliasPass.dat"):
        shutil.move(os.path.join(work, name), scratch.path("/usr/saltrune/config/" + name))

scratch = scratch_fixture(log_lines=60, scope="module")


def rows():
    """Row 1 leaves register 130 + 1 in 131, row 2 register 130 + 9 in slot 1."""
    return [rig.row(REGS, "+ Add", rig.OPER_INTEGER, 1, REGS + 1, 8),
            rig.row(REGS, "+ Add", rig.OPER_INTEGER, 9, -1, 8)]


class PodSite:
    def __init__(self, scratch):
        self.s = scratch
        self.pm = pm = rig.PodMaster(scratch, channel=CHANNEL, internal=True)
        self.module = pm.start_dbm(dbm.config_body([dbm.Node(RTU).rec(dbm.SINT32, REGS, 10)]))
        self.db = rig.Db(self.module, rtu=RTU)
        self.db.put(REGS, [struct.pack("<i", 1)])
        pm.add_rtu(RTU, section=rig.pod_section([rig.pod(rig.ALIAS_BIT | POD, rows())]))
        build = os.environ["SALTRUNE_BUILD_DIR"]
        compile_aliases(scratch, build)
        # The console finds the root through CoreMSQID in its working folder.
        with open(os.path.join(scratch.bindir, "CoreMSQID"), "w") as f:
            f.write("%x\n" % pm.root.id)
        scratch.install("ConsoleMmi", os.path.join(build, "mmi/ConsoleMmi"))
        scratch.install("gwtool", os.environ.get("MMI_GWTOOL") or os.path.join(build, "tools/gwtool/gwtool"))

    def console_script(self, folder, speed=None):
        """The console's start; with speed, on a clock that many times faster."""
        env = self.s.env(speed=speed)
        lines = ["#!/bin/sh"]
        for k in ("SALTRUNE_ROOT", "PATH", "LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_RESET",
                  "FAKETIME_DONT_FAKE_MONOTONIC"):
            if k in env:
                lines.append("export %s=%s" % (k, shlex.quote(env[k])))
        lines.append("cd %s || exit 9" % shlex.quote(self.s.bindir))
        lines.append("exec ConsoleMmi 1 x.txt 4 MMICON01")
        path = os.path.join(folder, "console.sh")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def gwtool(self, *args):
        env = self.s.env()
        env.pop("SALTRUNE_DIAG_STDERR", None)
        r = subprocess.run([os.path.join(self.s.bindir, "gwtool")] + [str(a) for a in args], cwd=self.s.bindir,
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return r.stdout + r.stderr

    def close(self):
        self.db.close()


@pytest.fixture(scope="module")
def site(scratch):
    program_path("POD_MASTER")
    if not own_ipc_namespace():
        pytest.skip("the pod screens' process tests run in an IPC namespace of their own (CTest entry)")
    # The namespace's first queue is 0, which the pod master takes for a valid reply queue.
    zero = Queue()
    s = PodSite(scratch)
    yield s
    s.close()
    zero.remove()
