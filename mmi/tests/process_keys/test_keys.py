"""Items 10 to 16 of the system services and a hidden selection on a
running unit, typed into the console through tmux."""
import os
import struct

from saltrune_test.commands import CMD_READ_DATA, CMD_WRITE_DATA
from saltrune_test.console_site import MASTER_KEY, MENU, NEW_KEY, Console, assert_gone, console_pid, tmux_console
from saltrune_test.harness import wait_until

SYS_MENU = " 9) RPN Calculator      10) New Master Key"
PASSWORD = "pw-secret"


def test_system_items_on_a_running_unit(site, tmp_path):
    s = site.unit.s
    b1, b2 = site.brokers
    with tmux_console(site, tmp_path, "keys") as t:
        c = Console(t)
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        c.answer("1", "15) Cell Modem Diags    16) Restart Firewall")
        # The shell-command code is off until the settings file enables it.
        c.answer("419", "Unknown Option 419")

        # The client walks on to its second broker.
        assert b1.wait(r"^New client connected from .* as console-keys ", timeout=30), b1.log()
        since = b2.mark()
        t.wait_count(SYS_MENU, 2)
        out = c.answer("14", "Are you certain you want to force it to the next broker? (y/n)")
        assert "0 ==> MqttLegacyClient" in out and "Could not find MqttLegacyClientX0" in out, out
        c.answer("y", "Currently connected to Broker @ 127.0.0.1 : %d!" % site.broker_port, timeout=30)
        t.wait_for("Forced Client to next Broker!")
        assert b2.wait(r"^New client connected from .* as console-keys ", since, timeout=30), b2.log(since)

        # The modem in the "#" dialect, then in "+" once it names a SARA-R4.
        t.wait_count(SYS_MENU, 3)
        c.answer("15", "Repeat? (y/n)", timeout=30)
        screen = t.screen()
        for cmd in ("AT+GMM", "AT#CCID", "AT#CGSN", "AT$GPSACP", "AT+CSQ"):
            assert "TX-> " in screen and cmd in screen, (cmd, screen)
        assert "RX->   LE910-SVG  OK" in screen, screen
        assert site.modem.commands() == ["AT+GMM", "AT+CNUM", "AT#CCID", "AT+CGDCONT?", "AT#MEIDESN?", "AT#CIMI",
                                         "AT#CGSN", "AT+CREG?", "AT$GPSACP", "AT+CSQ"], site.modem.commands()
        site.modem.on("AT+GMM", "\r\nSARA-R410M-02B\r\nOK\r\n")
        t.type("y")
        t.wait_count("Repeat? (y/n)", 2, timeout=30)
        assert site.modem.commands()[10:] == ["AT+GMM", "AT+CNUM", "AT+CCID", "AT+CGDCONT?", "AT#MEIDESN?",
                                              "AT+CIMI", "AT+CGSN", "AT+CREG?", "AT+CEREG?", "AT+UGRMC?",
                                              "AT+CSQ"], site.modem.commands()
        c.dialogue([("n", "Enter AT Command (Enter to Exit"), ("AT+CSQ", "Received[19]->   +CSQ: 17,99  OK")])
        t.type("")

        # The master key: shown masked, the terminal client's requests.
        t.wait_count(SYS_MENU, 4)
        c.dialogue([("10", "Which AES Configuration Instance gets a new MasterKey (00 to 16)?"),
                    ("05", "to use Vantrel/UFF Master Key? (y/n)")])
        screen = t.screen()
        assert "Vantrel-MastKey=(%s)  UnitId=(UNIT7)" % ("*" * len(MASTER_KEY)) in screen, screen
        assert "IP Addr= 10.1.2.3" in screen and "IP Addr= 192.168.7.9" in screen, screen
        out = c.answer("n", "Enter Transaction ID")
        assert "Reset Idle Timer to 300 seconds" in out, out
        c.dialogue([("TX42", "Enter Password to send to CCS"), (PASSWORD, "Is this correct? (y/n)"),
                    ("y", "Master Key => [%s]" % ("*" * len(NEW_KEY)))])
        screen = t.screen()
        for secret in (MASTER_KEY, NEW_KEY, PASSWORD):
            assert secret not in screen, secret
        reqs = {m.cmd: m for m in site.double.requests}
        assert reqs[CMD_READ_DATA].length == 28
        assert struct.unpack_from("<3i", reqs[CMD_READ_DATA].payload) == (123, 32, 2)
        key = reqs[CMD_WRITE_DATA]
        assert key.length == 100
        assert struct.unpack_from("<3i", key.payload) == (123, 32, 2)
        assert key.text(12) == "TX42" and key.text(44) == PASSWORD

        # Handshake pins of board port 17: read, then forced.
        t.wait_count(SYS_MENU, 5)
        port = [("5", "E=Kestrow driver  L=Linux driver")]
        c.dialogue([("11", "Enter Serial Port Index 1 to 20 (console=0)")] + port + [("E", "Com-17 DCD=HI  CTS=LOW")])
        t.type("1")
        t.wait_count(SYS_MENU, 6)
        c.dialogue([("12", "Enter Serial Port Index 1 to 20 (console=0)")] + port +
                   [("e", "RTS: 0=Low 1=High ?"), ("1", "DTR: 0=Low 1=High ?"), ("0", "Set COM(17) to 0")])
        with open(s.path("/dev/obncomm17.lines")) as f:
            lines = f.read().split()
        assert "RTS=1" in lines and "DTR=0" in lines and "DCD=1" in lines, lines

        # The firewall restarted through the root.
        t.wait_count(SYS_MENU, 7)
        c.answer("16", "Really restart the Firewall (y/n)?")
        t.type("y")
        assert wait_until(lambda: len([c for c in s.stub_calls() if c.startswith("S41firewall.sh")]) >= 2, 20), \
            s.stub_calls()
        assert all(c == "S41firewall.sh restart" for c in s.stub_calls() if c.startswith("S41firewall.sh"))
        t.wait_count(SYS_MENU, 8)
        c.log_off()
        assert_gone(pid)


def test_shell_command_once_the_settings_file_enables_it(site, tmp_path):
    """A console started with SHELL_ENABLE=1 in its settings file runs the
    command and logs it with its process id."""
    s = site.unit.s
    conf = s.path("/etc/ConsoleMmi.conf")
    marker = s.path("/tmp/shell-ran")
    with open(conf, "w") as f:
        f.write("SHELL_ENABLE=1\nSHELL_CODE=437\n")
    os.chmod(conf, 0o600)
    try:
        with tmux_console(site, tmp_path, "keys-shell") as t:
            c = Console(t)
            t.wait_for(MENU)
            pid = console_pid(site.unit.root)
            c.answer("1", SYS_MENU)
            c.answer("419", "Unknown Option 419")  # the default code is not the one in force
            t.wait_count(SYS_MENU, 2)
            c.answer("437", "Enter 'system command' to attempt from this MMI")
            t.type("echo ran > %s" % marker)
            t.wait_count(SYS_MENU, 3)
            assert wait_until(lambda: os.path.exists(marker), 10)
            with open(s.path("/tmp/mmi_cmd.log")) as f:
                assert "Shell-%d: echo ran > %s" % (pid, marker) in f.read()
            c.log_off()
            assert_gone(pid)
    finally:
        os.remove(conf)
