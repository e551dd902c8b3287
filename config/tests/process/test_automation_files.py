"""The automation files of a whole compile: processing rows, report
definitions, a custom report, user scripts and meters, read back from the
tree the real compiler writes under a scratch SALTRUNE_ROOT."""
import os
import stat
import struct

from saltrune_test import uff_builder as ub


def text(s, width):
    b = s.encode()
    return b + b"\0" * (width - len(b))


def processes_obj(chan, rtu):
    return struct.pack("<I", 2500) + text("/var/rpt", 64) + text("GRP1", 16) + struct.pack("<HHH", 1, chan, rtu)


def rows_obj(first, n):
    out = b""
    for i in range(n):
        out += struct.pack("<15i", *[first + i + 100 * w for w in range(15)]) + text("T", 16) + struct.pack("<i", 7)
    return struct.pack("<I", len(out)) + out


def preport_obj(mode, fields):
    head = text("Daily", 128) + struct.pack("<H", mode) + text("pub", 32) + text("hdr", 128) + struct.pack("<H", 2)
    table = b"".join(struct.pack("<IHHH", off, 1, 3, 0) + text(name, 32) + text("psi", 12) + bytes(48) +
                     struct.pack("<i", addr) for off, name, addr in fields)
    return head + struct.pack("<HH", len(table), 0) + table


def css_obj(title, password, lines):
    table = b"".join(struct.pack("<B", mode) + text(label, 20) + text(fmt, 2) + struct.pack("<HHI", ch, rtu, addr) +
                     text(end, 2) for mode, label, fmt, ch, rtu, addr, end in lines)
    return text(title, 32) + text(password, 16) + struct.pack("<I", len(table)) + table


def bash_obj(name, lines):
    body = b"".join(text(l, 81) for l in lines)
    return text(name, 32) + struct.pack("<I", len(body)) + body


def meter_obj(load, chan):
    return text(load, 32) + struct.pack("<HHH", 0, 1, 0) + text("2.0", 32) + struct.pack("<5H", 1, chan, 3, 100, 0)


def automation_uff():
    return ub.build([
        ("system", ub.system_obj(number=7, name="North Pump 3", login="op", password="pw")),
        ("port01", ub.port_obj(baud=19200)),
        ("cir0100", struct.pack("<hhhh", 0, 1, -1, 0)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(1, 1)])),
        ("mastchan03", ub.mastchan_obj(name="CHAN3", entries=[(7, 1)])),
        ("os0300000007", ub.rtu_obj(name="SYSSTAT", address=7, protocol=998)),  # the system-status RTU
        ("preport004", preport_obj(4, [(0, "Flow", 40001), (2, "Temp", 40003)])),
        ("processes", processes_obj(11, 12)),
        ("reptproc001", rows_obj(1, 2)),
        ("reptproc011", rows_obj(9, 1)),
        ("meters", text("Cust", 32) + text("Campus", 32) + struct.pack("<HHH", 2, 0, 1)),
        ("meter3", meter_obj("Pump", 1)),
        ("meter8", meter_obj("Fan", 2)),
        ("css.002", css_obj("Main Screen", "top secret", [(0, "+", "F1", 1, 1, 42, ""), (1, "Set Point", "I ", 1, 1, 7, "")])),
        ("bash.005", bash_obj("show it", ["ps~pgrep x", "echo ~~home"])),
        ("bash.006", bash_obj("../evil", ["rm -rf /"])),
    ])


def test_automation_tree(run_compiler, workdir):
    bin_dir = workdir / "sysroot" / "usr" / "saltrune" / "bin"
    os.makedirs(bin_dir)
    (bin_dir / "stale.blnk").write_text("x")
    r = run_compiler("-f", "ORLO.UFF", "-N", "-a", "0", files={"ORLO.UFF": automation_uff()})
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out + r.stderr.decode(errors="replace")

    proc = (workdir / "ReportProc.1.cfg").read_bytes()
    assert proc[:4] == struct.pack("<HH", 1, 1)
    # The system-status RTU replaces the processes object's channel and RTU.
    assert proc[4:90] == processes_obj(11, 12)[:86]
    assert struct.unpack_from("<HH", proc, 90) == (3, 7)
    assert struct.unpack_from("<I", proc, 94)[0] == 240
    assert proc[98:] == rows_obj(1, 2)[4:] + rows_obj(9, 1)[4:]

    rpt = (workdir / "preport004").read_bytes()
    obj = preport_obj(4, [(0, "Flow", 40001), (2, "Temp", 40003)])
    assert rpt == obj

    css = workdir / "css.002"
    assert stat.S_IMODE(css.stat().st_mode) == 0o600
    assert css.read_text() == ("Title=Main_Screen\nPassword=top_secret"
                               "\n{000}=00042=F1 1:1:42 "
                               "\n{001}=*Set_Point=I  1:1:7 \n")
    assert "top secret" not in out and "top_secret" not in out
    assert "Wouldn't you like to know?" in out

    script = workdir / "bash.005"
    assert script.read_text() == "#!/bin/sh\n# Script Name=show_it\nps| grep x\necho ~home\n\n"
    assert stat.S_IMODE(script.stat().st_mode) & 0o755 == 0o755
    link = bin_dir / "show_it.blnk"
    assert os.path.islink(link)
    assert os.readlink(link) == str(workdir / "sysroot" / "usr" / "saltrune" / "config" / "bash.005")
    assert not (bin_dir / "stale.blnk").exists()
    assert sorted(os.listdir(bin_dir)) == ["show_it.blnk"]
    assert not any("evil" in n for n in os.listdir(workdir / "sysroot" / "usr" / "saltrune"))
    assert "ERROR: script 006 is named \"../evil\", which is no plain file name: no link made" in out

    assert (workdir / "meters").read_bytes() == text("Cust", 32) + text("Campus", 32) + struct.pack("<HHH", 2, 0, 1)
    assert (workdir / "meter00").read_bytes() == meter_obj("Pump", 1)
    assert (workdir / "meter01").read_bytes() == meter_obj("Fan", 2)
    assert not (workdir / "meter000").exists()
