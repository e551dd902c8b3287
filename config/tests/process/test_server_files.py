"""The server and board files of a whole compile, checked byte by byte from
outside: HCP RBE and poll-response servers, the NUSK module and its
servers, the SNET MCP emulation, a client helper, the HART command
definitions, the Modbus Plus and DH+ cards and the serial console with its
getty line in the init-table copy."""
import os
import struct

from saltrune_test import uff_builder as ub



def text(s, n):
    return s.encode().ljust(n, b"\0")[:n]


# The SerialSettings of a 9600 8N1 port without warm-up or warm-down.
SETTINGS_9600 = struct.pack("<Iiiiiiiii", 9600, 1, 8, 0, 0, 0, 0, 0, 0)


NUSK_NINE = struct.pack("<9i", 7, 3, -1, 1, 1500, 2500, 99, 600, 32)


def servers_uff(extra=()):
    nusk = struct.pack("<hhHHHHHHhhIIIII", 4, 2, 5001, 5002, 5003, 5004, 7, 3, -1, 1, 1500, 2500, 99, 600, 32)
    helper = bytes([127, 0, 0, 1]) + struct.pack("<H", 8080) + text("up.sh", 256) + \
        bytes([10, 2, 3, 4]) + struct.pack("<H", 443) + b"down.sh\0"
    hart = struct.pack("<BI", 1, 12) + struct.pack("<BBHH", 7, 0, 1, 100) + struct.pack("<BBHH", 11, 2, 4, 200)
    return ub.build([
        ("system", ub.system_obj(number=9, name="WELL9", password="")),
        ("port02", ub.port_obj(baud=9600)),
        ("port03", ub.port_obj(baud=9600)),
        ("hcp_rbe1", struct.pack("<hHHI", 500, 20001, 60, 250)),
        ("hcp_pr1", struct.pack("<hHHH", 501, 20000, 30, 5)),
        ("hcp_pr2", struct.pack("<hHHH", 501, 20002, 30, 5)),
        ("snetconf", struct.pack("<hhhh", 530, 12, 3, 123)),
        ("snetcomm", struct.pack("<hhh", 520, 3, 9)),
        ("snetmst1", struct.pack("<hhh", 523, 2, 0)),
        ("nusk", nusk),
        ("clnthelp0002", helper),
        ("cmd0003", hart),
        ("modplus", struct.pack("<H", 0xD000)),
        ("sd5136", struct.pack("<HHB", 0x300, 0xCC00, 1)),
        ("serialmmi", struct.pack("<HHHH", 2, 1, 15, 0)),
        *extra,
    ])


def compile_uff(run_compiler, workdir, image, *args):
    os.makedirs(workdir / "sysroot" / "etc", exist_ok=True)
    (workdir / "sysroot" / "etc" / "inittab").write_text(
        "::sysinit:/etc/rc\nT2:2345:respawn:/sbin/getty -L ttyS2 115200 vt100\n::shutdown:/bin/umount -a\n")
    r = run_compiler("-f", "ORLO.UFF", *args, files={"ORLO.UFF": image})
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode == 0, out
    return out


def test_server_files(run_compiler, workdir):
    compile_uff(run_compiler, workdir, servers_uff(), "-N")
    wd = workdir

    # HCP RBE server 1 with its partner: both ports, twice the health echo,
    # the instance as flags, no RTU with report by exception.
    assert (wd / "HcpRbeServer1.1.cfg").read_bytes() == \
        struct.pack("<HH6I", 1, 1, 20001, 250, 20000, 60, 1 | 0x80000000, 0)
    assert not (wd / "HcpRbeServer2.1.cfg").exists()
    dbg = (wd / "UffCompiler.dbg").read_text(errors="replace")
    assert "ERROR: HCP_PR2 has no matching HCP_RBE2\n" in dbg

    assert (wd / "NuskProt.1.cfg").read_bytes() == \
        struct.pack("<HHI", 1, 1, 2) + SETTINGS_9600 + struct.pack("<i", 4) + NUSK_NINE
    for i in range(4):
        want = struct.pack("<HHI", 1, 1, 5001 + i) + NUSK_NINE
        assert (wd / ("NuskTserv%dd.65.cfg" % i)).read_bytes() == want
        assert (wd / ("NuskUserv%d.1.cfg" % i)).read_bytes() == want

    snet = (wd / "SnetMcpServer.1.cfg").read_bytes()
    assert len(snet) == 684
    assert snet[:40] == struct.pack("<HH9i", 1, 1, 530, 12, 3, 123, 520, 3, 9, 9, 2)
    assert snet[80:84] == struct.pack("<i", 1)
    assert snet[84 + 12:84 + 24] == struct.pack("<3i", 523, 2, 0)

    assert (wd / "ClientHelp2.2.cfg").read_bytes() == struct.pack("<HH", 1, 1) + bytes([127, 0, 0, 1]) + \
        struct.pack("<H", 8080) + text("up.sh", 256) + bytes([10, 2, 3, 4]) + struct.pack("<H", 443) + \
        text("down.sh", 256)

    assert (wd / "HartCmds.def").read_bytes() == struct.pack("<IIBI", 1, 3, 1, 12) + \
        struct.pack("<BBHHBBHH", 7, 0, 1, 100, 11, 2, 4, 200)
    assert (wd / "mbplus").read_text() == "#!/bin/sh\nMBPLUSVER=1\nMBPLUSREV=1\nMBPLUSMEMSEG=53248\n"
    assert (wd / "sd5136").read_text() == \
        "#!/bin/sh\nDHPLUSVER=1\nDHPLUSREV=1\nDHPLUSIOADR=768\nDHPLUSMEMSEG=52224\nDHPLUSMEMSIZE=16k\n"

    # Without boot files there is no console file.
    assert not (wd / "SerialMMI.sh").exists()

    launch = (wd / "Launch.conf").read_text()
    for program in ("HcpRbeServer", "NuskProt", "NuskTservd", "NuskUserv", "SnetMcpServer"):
        assert "\n" + program + "\n" in launch, program


def test_console_and_boot_files(run_compiler, workdir):
    compile_uff(run_compiler, workdir, servers_uff())
    i_dir = workdir / "Saltrune" / "init.vexil"
    assert (i_dir / "SerialMMI.sh").read_text() == "#!/bin/bash\n# Serial MMI Ver 1.001\nMMITIMEOUT=15\nISSTDERROR=1\n"
    assert (i_dir / "inittab").read_text() == \
        "::sysinit:/etc/rc\n::shutdown:/bin/umount -a\n# Put a getty on a line ttyS2\\n\n" \
        "T2:2345:respawn:/sbin/getty -L ttyS2 9600 vt100\n"
    assert (i_dir / "inittab-modmmi").is_file()
    assert (i_dir / "mbplus").is_file() and (i_dir / "sd5136").is_file()


def test_nusk_without_its_port(run_compiler, workdir):
    image = ub.build([
        ("system", ub.system_obj(number=9, name="WELL9")),
        ("port01", ub.port_obj(baud=1200)),
        ("nusk", struct.pack("<hhHHHHHHhhIIIII", 4, 6, 1, 2, 3, 4, 7, 3, 0, 0, 1, 2, 3, 4, 5)),
    ])
    compile_uff(run_compiler, workdir, image, "-N")
    assert "ERROR: No COM6 for NUSK found" in (workdir / "UffCompiler.dbg").read_text(errors="replace")
    assert not (workdir / "NuskProt.1.cfg").exists()
    assert (workdir / "NuskTserv0d.65.cfg").exists()
