"""The Diagnostic Services menu on a running unit, through tmux: the task,
channel, RTU and slave screens and the ping service."""
import os
import re
import signal
import socket
import struct
import time

from saltrune_test.console_site import MENU, SLAVE_UNIT, diag_console, poller_of_channel
from saltrune_test.harness import wait_until


def read_holding(sock, tid):
    """One Modbus/TCP read of two holding registers at the slave's unit."""
    sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, SLAVE_UNIT, 3, 0, 2))
    data = b""
    while len(data) < 9:
        chunk = sock.recv(256)
        assert chunk, "the slave closed the connection"
        data += chunk
    return data


def test_task_channel_and_rtu_screens(site, tmp_path):
    with diag_console(site, tmp_path, "diag") as c:
        t = c.t
        out = c.opened
        assert " 19) Dial Backup" in out and "20) POD Diags/Control" not in out, out
        # Without pods item 20 just shows the menu again; a number no item
        # or code has is unknown.
        out = c.answer("20", MENU)
        assert "Unknown Option" not in out, out
        c.answer("77", "Unknown Option 77")
        out = c.answer("4", "Press ENTER to continue")
        assert "System RAM (1k-blocks)" in out, out
        c.answer("", MENU)

        out = c.answer("5", "Redisplay (Y/N) ? ")
        m = re.search(r"\s(\d+) PROCESSES", out)
        assert m and int(m.group(1)) >= 6, out
        assert re.search(r"- CHANNL01 (Error|Status|Display|Dump|Ending) +\( ?(All|Some|None)\)", out), out
        c.answer("n", MENU)

        # Channel Diags: level 4 for every RTU of channel 1 puts the scan
        # scheduler at Dump.
        c.answer("8", "Enter Channel (0 to 15) ? ")
        c.answer("1", "Debug Level 0-4 ? ")
        c.answer("4", "Enter RTU Address (-1 for all) ? ")
        c.answer("-1", "[Default=1] ? ")
        out = c.answer("", "Enter Channel (0 to 15) ? ")
        assert "Setting Scan-Rtu -1 to Enable\nDump" in out, out
        c.answer("", MENU)
        out = c.answer("5", "Redisplay (Y/N) ? ")
        c.answer("n", MENU)
        levels = dict(re.findall(r"- (\S+) +(Error|Status|Display|Dump|Ending) ", out))
        assert levels.get("CHN01SCN") == "Dump" and levels.get("CHN02SCN") != "Dump", out

        # Rtu Diags: RTU 5's task to Dump, then back.
        c.answer("10", "Enter Channel (0 to 15) ? ")
        c.answer("1", "Debug Level 0-4 ? ")
        c.answer("4", "Enter RTU Address (-1 for all) ? ")
        c.answer("5", "[Default=1] ? ")
        out = c.answer("1", "Debug Level 0-4 ? ")
        assert "Setting Prot-Rtu 5 to Dump" in out, out
        c.answer("", MENU)
        out = c.answer("7", "(Y/N/D where D is Debug List) ? ")
        assert re.search(r"\n   1 FIELD +Normal +1 ", out), out
        c.answer("D", "Enter a Channel Number (0 to 15) ? ")
        out = c.answer("1", "Press ENTER ")
        assert re.search(r"\n    5 FIEL5 +ON ", out), out
        c.answer("", "(Y/N/D where D is Debug List) ? ")
        c.answer("n", MENU)

        # Rtu Clear: RTU 5's counters start again from 0.
        def count():
            m = re.search(r"\n    5 FIEL5 +\S+ +\w+ +\d\d:\d\d:\d\d +(\d+) ", site.probe("status", 1))
            return int(m.group(1)) if m else None
        assert wait_until(lambda: (count() or 0) >= 8, 60, step=1), site.probe("status", 1)
        before = count()
        c.answer("11", "Enter Channel (0 to 15) ? ")
        c.answer("1", "Clear All Rtus (Y/N) ? ")
        c.answer("n", "Enter Rtu to Clear ? ")
        out = c.answer("5", "Clear All Rtus (Y/N) ? ")
        assert "Clearing Rtu 5 Status Counters" in out, out
        after = count()
        assert after is not None and after < before, (before, after)
        c.answer("", MENU)

        # Rtu Status: an unknown channel, then the table of channel 2.
        c.answer("9", "-1 for all) ? ")
        out = c.answer("16", "Press ENTER")
        assert "Error: Out of range." in out, out
        c.answer("", MENU)
        c.answer("9", "-1 for all) ? ")
        out = c.answer("2", "A=Auto) ? ")
        assert "x012c" in out, out
        c.answer("n", "-1 for all) ? ")
        c.answer("", MENU)

        # A process that does not answer shows question marks.
        pid = poller_of_channel(site.unit.root, 2)
        assert pid, "no RTU task process of channel 2"
        os.kill(pid, signal.SIGSTOP)
        try:
            out = c.answer("5", "Redisplay (Y/N) ? ", timeout=60)
        finally:
            os.kill(pid, signal.SIGCONT)
        assert re.search(r"\d - \?\?\?\?\?\?\?\? ------- \(====\)", out), out
        assert "MBQURY02" not in out, out
        # Rtu Diags above put RTU 5's task at Dump.
        assert re.search(r"- MBQURY01 Dump ", out), out
        c.answer("n", MENU)

        # With pods the menu offers item 20, the pod screens.
        with open(os.path.join(site.unit.config_dir, "AliasNames.txt"), "w") as f:
            f.write("\n  << Channel 1 / POD 1 / PUMPS >>\nRTDB Reg / Alias Name\n<PUMPS::>\n  00001 : *RUN\n")
        try:
            out = c.answer("0", MENU)
            out = c.answer("3", "Monitor Diag's")
            assert "19) Dial Backup           20) POD Diags/Control" in out, out
            c.answer("20", "Which Channel? (0-15) ")
            c.answer("", MENU)
        finally:
            os.remove(os.path.join(site.unit.config_dir, "AliasNames.txt"))
        c.answer("0", MENU)  # back in the main menu
        t.type("99")
        t.wait_dead()




def test_slave_and_ping_screens(site, tmp_path):
    s = site.unit.s
    s.stub("ping")
    s.stub("arping", body='echo "ARPING $*"')
    marker = os.path.join(str(tmp_path), "marker")
    sock = socket.create_connection(("127.0.0.1", site.slave_port), timeout=10)
    try:
        for tid in range(1, 4):
            read_holding(sock, tid)
        with diag_console(site, tmp_path, "diag2") as c:
            t = c.t
            out = c.answer("12", "Task Slot Number (0 to ")
            slaves = dict((name, int(k)) for k, name in re.findall(r"(\d+) - (MBNSL\S*) ", out))
            child = next((k for name, k in slaves.items() if not name.endswith("d")), None)
            daemon = next((k for name, k in slaves.items() if name.endswith("d")), None)
            assert child is not None and daemon is not None, out
            c.answer(str(child), "or 'S'tatus ? ")
            out = c.answer("S", "Press ENTER ")
            m = re.search(r"Poll Received=(\d+)\n +Response Sent=(\d+)", out)
            assert m and int(m.group(1)) >= 3, out
            assert "TCP/IP Info:  LocalIP=127.0.0.1  RemoteIP=127.0.0.1" in out, out
            assert re.search(r"SlaveID=%d +From: Chan=1 +Rtu=5" % SLAVE_UNIT, out), out
            c.answer("", "Task Slot Number (0 to ")
            c.answer(str(daemon), "or 'S'tatus ? ")
            out = c.answer("s", "Press ENTER ")
            assert "daemon is IDLE." in out, out
            c.answer("", "Task Slot Number (0 to ")
            # Level 7 is Dump.
            c.answer(str(child), "or 'S'tatus ? ")
            c.answer("7", "[Default=1] ? ")
            out = c.answer("", "Task Slot Number (0 to ")
            assert re.search(r"Setting MBNSL\S+ to Level Dump\n", out), out
            out = c.answer("", MENU)

            # The system screens: their commands' output on the screen, each
            # pager ended by itself on a short page.
            out = c.answer("1", "Press ENTER to continue")
            assert re.search(r"\nLinux \S+ ", out), out
            out = c.answer("", "Press ENTER to continue")
            assert "key msqid perms" in out, out  # the queue table of the ORVANE boards
            c.answer("", MENU)
            out = c.answer("3", "Press ENTER to continue")
            assert "Local_Time    Up_Time   0.0=IDLE =>  1 min 5 min 15 min  <= 1.00=BUSY" in out, out
            assert "load average" in out, out
            c.answer("", MENU)
            out = c.answer("13", "Press ENTER to continue")
            assert "Kernel IP routing table" in out, out
            c.answer("", MENU)
            c.answer("2", "Socket Statuses (Y/N) ? ")
            out = c.answer("y", "Press ENTER to continue...")
            assert "Active Internet connections" in out and "unix  2" not in out, out
            c.answer("", MENU)

            # A host with a shell tail runs nothing.
            c.answer("14", "1=ARP-Ping ")
            c.answer("0", "(IP-Addr or Name) ")
            c.answer("127.0.0.1;touch %s" % marker, MENU)
            assert not os.path.exists(marker)
            assert not [l for l in s.stub_calls() if l.startswith("ping")], s.stub_calls()
            # A ping runs until CTRL-C, which ends the ping, not the console.
            s.stub("ping", body="sleep 60")
            c.answer("14", "1=ARP-Ping ")
            c.answer("0", "(IP-Addr or Name) ")
            c.answer("127.0.0.1", "Press CTRL-C to stop pinging")
            assert wait_until(lambda: "ping 127.0.0.1" in s.stub_calls(), 10), s.stub_calls()
            start = len(t.screen())
            t.keys("C-c")
            t.wait_for(MENU, after=start)
            assert not t.pane_dead()

            # ARP ping through the root, on eth0 by default.
            c.answer("14", "1=ARP-Ping ")
            c.answer("1", "(IP-Addr or Name) ")
            c.answer("127.0.0.1", "such as eth0, ppp0 : ")
            out = c.answer("", "Press ENTER...")
            assert "Calling -> /usr/sbin/arping -I eth0 -D -c 2 127.0.0.1" in out, out
            assert "ARPING -I eth0 -D -c 2 127.0.0.1" in out, out
            assert "arping -I eth0 -D -c 2 127.0.0.1" in s.stub_calls(), s.stub_calls()
            c.answer("", MENU)
            c.answer("0", MENU)
            t.type("99")
            t.wait_dead()
    finally:
        sock.close()
