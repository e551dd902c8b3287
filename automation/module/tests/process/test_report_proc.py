"""ReportProc as a module of a scratch root: its control answers, the row
categories of its log, the identity values it prints and a row it cannot
use, all on one start (the start-up waits run four times faster)."""
import fcntl
import os
import signal
import socket
import struct
import subprocess
import threading
import time

from saltrune_test.harness import Msg, NameServer, Queue, alive, send_to, word
from saltrune_test.commands import (CMD_GET_CFG_NAME, CMD_MQ_QUE_STAT, CMD_GET_DIAG, CMD_SET_DIAG, CMD_TERMINATE,
                                    MSG_REPLY, MT_CONTROL, TERMINATE_MAGIC)

SPEED = 4
SET_HOST = ("import os, socket, sys; socket.sethostname('North Gate 1'); "
            "os.execv(sys.argv[1], sys.argv[1:])")


def unit_address():
    """eth0, else eth1, else ppp0, as the module prints it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for name in ("eth0", "eth1", "ppp0"):
            try:
                r = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()))  # SIOCGIFADDR
            except OSError:
                continue
            return "%03d.%03d.%03d.%03d" % tuple(r[20:24])
        return "000.000.000.000"
    finally:
        s.close()


def ask(s, qid, cmd, payload=b"", timeout=5.0):
    q = s.parent
    send_to(qid, Msg(MT_CONTROL, cmd, q.id, payload))
    return q.recv(MT_CONTROL, timeout)


def test_module_start_control_and_stop(scratch):
    s = scratch
    s.root_server({})
    # Identity files.
    s.write_config("Saltrune.0.cfg", 1, 1, b"Plant North".ljust(32, b"\0") + struct.pack("<I", 4321))
    os.makedirs(s.path("/usr/saltrune/bin"), exist_ok=True)
    with open(s.path("/usr/saltrune/bin/.serial"), "w") as f:
        f.write("SN-77 extra\n")
    # Row 1 on channel 16 (never looked up), row 2 silent (report 1000).
    cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
    subprocess.run([os.environ["REPORT_PROC_CFG"], cfg, "100", "2", "9", "16,1,0,0", "17,2,0,1000"], check=True)

    # A host name with blanks, in a host-name namespace of the module's own.
    m = s.start("unshare", args=["--uts", "/usr/bin/python3", "-c", SET_HOST, os.environ["REPORT_PROC"],
                                 str(s.parent.id), "ReportProc", "5", "REPTPROC"], env=s.env(speed=SPEED))
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()
    qid = m.qid

    # Row 2's lines only, switched on before the row set-up.
    r = ask(s, qid, CMD_SET_DIAG, bytes([5, 2, 2, 0]))
    assert r is not None and r.cmd == CMD_SET_DIAG | MSG_REPLY, m.log()
    assert m.wait_log("ERROR: Could not use Chan=16 Rtu=1 Type=0", 15), m.log()
    assert m.wait_log("Row=2 Chan=17 Rtu=2 Type=0 Rpt=1000", 5), m.log()
    assert not any("Row=1 " in l for l in m.log())
    assert not any("Could not use Chan=17" in l for l in m.log())

    ident = "<<<< _sGateNumb:Name=4321:(North_Gate_1) _sEth0=%s _sSerial=SN-77 >>>>" % unit_address()
    assert m.wait_log(ident, 1), (ident, m.log())

    r = ask(s, qid, CMD_GET_CFG_NAME)
    assert r is not None and r.text() == "ReportProcess"
    assert r.length == 16 + len("ReportProcess")
    r = ask(s, qid, CMD_GET_DIAG)
    assert r.word() & 0xFFFF == 5 and r.word() & (1 << 30) and not r.word() & (1 << 31)
    ask(s, qid, CMD_SET_DIAG, bytes([5, 3, 2, 0]))
    r = ask(s, qid, CMD_GET_DIAG)
    assert struct.unpack("<I", struct.pack("<i", r.word()))[0] == 5 | (1 << 31)

    # A wrong guard: error -99, the module lives on.
    r = ask(s, qid, CMD_TERMINATE, word(0x1234))
    assert r is not None and r.refused and r.word() == -99
    assert m.wait_log("BAD Magic Number 0x1234", 2), m.log()
    time.sleep(0.5)
    assert alive(m.proc.pid)

    # The right guard: gone within 6 s, its queue too.
    t0 = time.monotonic()
    send_to(qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    m.proc.wait(timeout=6)
    assert time.monotonic() - t0 < 6
    assert m.proc.returncode == 0, m.log()
    assert m.wait_log("Exiting", 1), m.log()
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True).stdout
    assert not any(line.split()[1:2] == [str(qid)] for line in out.splitlines() if line.strip()), out


def mqtt_site(s):
    """Channel 1 with its point database and RTU 5's task, and the MQTT
    client at the root: their queues (dbm, rtu, client)."""
    dbm, rtu, client = Queue(), Queue(), Queue()
    s.queues += [dbm, rtu, client]
    chan = NameServer({"DBM": dbm.id, "Rtu00005": rtu.id}, launcher=True)
    root = NameServer({"Channel01": chan.id, "MqttLegacyClient": client.id}, launcher=True)
    s.servers += [chan, root]
    s.write_core_msqid(root.id)
    return dbm, rtu, client


def test_output_checks_of_an_mqtt_slot_each_pass(scratch):
    """A row whose report goes to the MQTT client: every pass asks the
    client for its queue depth and decides the slot's state from the answer
    or its absence; the stop halts the loop."""
    s = scratch
    dbm, rtu, client = mqtt_site(s)
    tool = os.environ["REPORT_PROC_CFG"]
    subprocess.run([tool, "--report", s.path("/usr/saltrune/config/preport001"), "Flow", "0", "MqttLegacyClient"],
                   check=True)
    cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
    subprocess.run([tool, cfg, "100", "1", "5", "1,5,0,1"], check=True)
    m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="5", logname="REPTPROC",
                env=s.env(speed=SPEED))
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()

    def depth_request():
        r = client.recv(2046, timeout=20)
        assert r is not None, m.log()
        assert r.cmd == CMD_MQ_QUE_STAT and r.reply_id == m.qid and r.length == 12
        return r

    def answer(depth):
        send_to(m.qid, Msg(2046, CMD_MQ_QUE_STAT | MSG_REPLY, client.id, struct.pack("<hh", depth, 0)))

    depth_request()
    answer(20)
    assert m.wait_log("ERROR: Waiting for MqttLegacyClient(%d) Que-Buffer to empty from 20" % client.id, 5), m.log()
    depth_request()  # left unanswered: the bounded wait gives up
    assert m.wait_log("ERROR: MqttLegacyClient did not reply", 10), m.log()
    depth_request()
    answer(12)
    assert m.wait_log("WARN: MqttLegacyClient Que-Buffer at 12", 5), m.log()

    # The client keeps answering, so the loop comes to its stop check
    # before the control thread ends the process.
    done = threading.Event()

    def keep_answering():
        while not done.is_set():
            if client.recv(2046, timeout=0.2) is not None:
                answer(0)

    t = threading.Thread(target=keep_answering, daemon=True)
    t.start()
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_log("ReportProcess is halted XmlMaster(0)", 5), m.log()
    done.set()
    m.proc.wait(timeout=6)
    assert m.proc.returncode == 0


SUB_KEY = 32751  # the private queue of the MQTT client slot 1
CMD_MQ_SUBSCRIBE = 0x2036


def queues_by_key():
    from saltrune_test.harness import ipc_table
    return {r["key"]: r for r in ipc_table("msg")}


def stop_by_terminate(s, m):
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))


def stop_by_signal(sig):
    return lambda s, m: m.proc.send_signal(sig)


def stop_by_queue_removal(s, m):
    from saltrune_test.harness import queue_remove
    queue_remove(m.qid)


# How the module is stopped, and whether the MQTT client answers its queue
# depth requests meanwhile (a silent one holds the loop in its bounded wait
# when the stop comes).
STOPS = [
    ("terminate, the loop at its stop check", stop_by_terminate, True),
    ("terminate, the loop waiting on the client", stop_by_terminate, False),
    ("SIGTERM", stop_by_signal(signal.SIGTERM), False),
    ("SIGQUIT", stop_by_signal(signal.SIGQUIT), False),
    ("own queue removed", stop_by_queue_removal, False),
]


def test_private_queue_is_owner_and_group_only_and_goes_at_every_stop(scratch):
    """The mailbox of a subscription report: made afresh for owner and group
    (a queue an earlier run left under its key, open to everyone, replaced),
    and gone with the module however it is stopped."""
    s = scratch
    dbm, rtu, client = mqtt_site(s)
    tool = os.environ["REPORT_PROC_CFG"]
    subprocess.run([tool, "--report", s.path("/usr/saltrune/config/preport001"), "site/flow", "20",
                    "MqttLegacyClient"], check=True)
    cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
    subprocess.run([tool, cfg, "100", "1", "5", "1,5,205,1"], check=True)

    for name, stop, answering in STOPS:
        import sysv_ipc
        left = sysv_ipc.MessageQueue(SUB_KEY, sysv_ipc.IPC_CREAT, mode=0o666)
        left.send(b"x" * 12, type=5)
        m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="5", logname="REPTPROC",
                    env=s.env(speed=SPEED))
        assert s.register(m) is not None, (name, m.log())
        assert s.configure(m, cfg) is not None, (name, m.log())

        sub = client.recv(2046, timeout=30)
        assert sub is not None and sub.cmd == CMD_MQ_SUBSCRIBE, (name, m.log())
        row = queues_by_key().get(SUB_KEY)
        assert row is not None and row["msqid"] == sub.reply_id, (name, row, sub.reply_id)
        # /proc/sysvipc gives the mode in octal digits.
        assert row["msqid"] != left.id and int(str(row["perms"]), 8) & 0o777 == 0o660, (name, row)
        assert row["qnum"] == 0, (name, row)
        send_to(sub.reply_id, Msg(2046, CMD_MQ_SUBSCRIBE | MSG_REPLY, client.id, b""))

        done = threading.Event()

        def keep_answering():
            while not done.is_set():
                r = client.recv(2046, timeout=0.2)
                if r is not None and answering:
                    send_to(m.qid, Msg(2046, CMD_MQ_QUE_STAT | MSG_REPLY, client.id, struct.pack("<hh", 0, 0)))

        t = threading.Thread(target=keep_answering, daemon=True)
        t.start()
        time.sleep(1.0)  # into the loop
        stop(s, m)
        try:
            m.proc.wait(timeout=10)
        finally:
            done.set()
            t.join()
        assert m.proc.returncode == 0, (name, m.proc.returncode, m.log())
        left_now = queues_by_key()
        assert SUB_KEY not in left_now, (name, left_now.get(SUB_KEY), m.log())
        assert not any(r["msqid"] == m.qid for r in left_now.values()), name
