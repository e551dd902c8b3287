"""A terminal server compiled from a UFF file by UffCompiler, its password
from the compiler's setting, run by TtyServerd: writer and reader of the
file checked together."""

import os
import struct
import subprocess

from saltrune_test import uff_builder as ub
from saltrune_test.harness import free_port, program_path
from tserv_rig import recv_exact, sees_eof

PROMPT = b"\nKestrow Terminal Server for 1 ports\nYou have 60 seconds to Enter Password "


def compile_unit(scratch, tcp_port, ttl=30):
    work = scratch.path("/compile")
    os.makedirs(work, exist_ok=True)
    uff = ub.build([
        ("system", ub.system_obj(number=3, name="LINKS", password="login-secret")),
        ("port01", ub.port_obj(baud=19200)),
        ("ttyserver01", ub.ttyserver_obj(tcp_port, service=0, ttl=ttl)),
        ("tsport01", ub.tsport_obj((1,), bufsize=256, demark=20, timeout=1500)),
    ])
    with open(os.path.join(work, "ORLO.UFF"), "wb") as f:
        f.write(uff)
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(work, "sysroot"), SALTRUNE_TSERV_PASSWORD="Tide-7")
    r = subprocess.run([program_path("UFF_COMPILER"), "-f", "ORLO.UFF", "-N"], cwd=work, env=env,
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    names = [n for n in os.listdir(work) if n.startswith("TtyServer01d.")]
    assert names, os.listdir(work)
    with open(os.path.join(work, names[0]), "rb") as f:
        return names[0], f.read()


def test_compiled_server_prompts_with_the_compilers_password_and_carries_data(rig, scratch):
    tcp_port = free_port()
    name, data = compile_unit(scratch, tcp_port)
    key = struct.unpack_from("<i", data, 48)[0]
    res = rig.resource(key)
    line = rig.line(1)
    rig.port = tcp_port
    rig.daemon = scratch.start(program_path("TTY_SERVERD"), service="TtyServer01d", logname="TTYSV01d", level="6")
    assert scratch.register(rig.daemon) is not None
    path = scratch.write_config(name, 1, 1, data[4:])
    assert scratch.configure(rig.daemon, path) is not None, rig.log_text()
    assert rig.wait_log("TCP daemon listening on port %d" % tcp_port), rig.log_text()

    with rig.connect() as s:
        assert recv_exact(s, len(PROMPT)) == PROMPT
        s.sendall(b"login-secret\r")
        assert sees_eof(s, timeout=10), "the unit's login password is not the server's"
    with rig.connect() as s:
        assert recv_exact(s, len(PROMPT)) == PROMPT
        s.sendall(b"Tide-7\r\n")
        s.sendall(b"hello")
        assert line.read_for(b"hello").endswith(b"hello"), rig.log_text()
        assert res.value() == 0
        line.write(b"there")
        assert recv_exact(s, 5) == b"there"
    assert "Tide-7" not in rig.log_text() and "login-secret" not in rig.log_text()
