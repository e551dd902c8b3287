"""What PlcEngine's process tests and load scripts share: its configuration
body, control requests, the first identify once the link runs, and a root
that runs the module's system commands with the scratch root's recording
stand-ins."""
import struct
import subprocess
import threading

from saltrune_test.harness import MSG_REPLY, IpcError, Msg, NameServer, send_to

DEBUG_FILE = "/tmp/saltrune/plc.dbg"
LINUX_3 = 0x80000000
MOLTRAZE = 0x40000000
CMD_SYS_CMD = 0x2022
MT_PLC_ROOT = 105


def plc_config(channel_word, rtu=1, segment=0, port=78, ports=()):
    """The body after the version header, laid out as the compiler writes it."""
    settings = struct.pack("<Iiiiiiiii", 19200, 1, 8, 0, 0, 0, 0, 0, 0)
    body = struct.pack("<16sIIHHI", b"PUMPSTATION", channel_word, 0, rtu, segment, port) + settings
    body += struct.pack("<I", len(ports))
    for p, baud in ports:
        body += struct.pack("<I", p) + struct.pack("<Iiiiiiiii", baud, 1, 8, 0, 0, 0, 0, 0, 0) + b"\0" * 4
    return body


def control(module, cmd, payload=b"", reply=None, length=None, timeout=3.0):
    return module.request(cmd, payload, 4000, reply, length, timeout)


def identify_until_up(client, deadline=10.0):
    return client.identify_until_up(deadline)


def old_debug_file(scratch):
    path = scratch.path(DEBUG_FILE)
    with open(path, "w") as f:
        f.write("Z" * 20000)
    return path


class SystemCommandRoot(NameServer):
    """The root as the PLC meets it: CMD_SYS_CMD on type 105 runs the text
    in a shell whose PATH has the scratch root's recording stand-ins, and
    answers; look-ups find the names given."""

    def __init__(self, scratch, names=None):
        super().__init__(names or {})
        self.scratch = scratch
        self.commands = []
        # The unit's commands that make the file system writable and back.
        for name in ("rw", "ro"):
            scratch.stub(name)
        scratch.servers.append(self)
        scratch.write_core_msqid(self.id)
        self._commands = threading.Thread(target=self._serve_commands, daemon=True)
        self._commands.start()

    def _serve_commands(self):
        while True:
            try:
                m = self.queue.recv_blocking(MT_PLC_ROOT)
            except IpcError:
                return
            if m.cmd != CMD_SYS_CMD:
                continue
            text = m.payload.split(b"\0", 1)[0].decode(errors="replace")
            self.commands.append(text)
            subprocess.run(text, shell=True, env=self.scratch.env(), cwd=self.scratch.root,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
            try:
                send_to(m.reply_id, Msg(MT_PLC_ROOT, CMD_SYS_CMD | MSG_REPLY, self.id, b"\0" * 4, 256))
            except IpcError:
                pass
