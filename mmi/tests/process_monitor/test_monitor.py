"""The monitor, MQTT status and dial-backup screens of the Diagnostic
Services menu on a running unit, through tmux."""
import os
import re
import subprocess
import threading

from saltrune_test.console_site import MENU, diag_console
from saltrune_test.harness import wait_until


def named(name):
    """Process ids whose command name is name."""
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % p) as f:
                if f.read().strip() == name:
                    out.append(int(p))
        except OSError:
            pass
    return out


def feed(fifo, lines, viewer, stop):
    """Writes the lines into the FIFO as the system log would, once the
    viewer reads it (a flushing script's tail reads first and throws away
    what it finds). Written once a reader has the FIFO open."""
    def opened():
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            return None

    fd = wait_until(opened, timeout=30, step=0.02)
    if fd is None:
        return
    try:
        # The viewer's name shows once its standard input is open.
        if wait_until(viewer, timeout=30, step=0.05):
            for line in lines:
                os.write(fd, (line + "\n").encode())
        stop.wait(30)
    finally:
        os.close(fd)


def test_monitor_viewer_ends_only_what_it_started(site, tmp_path):
    dog = os.path.join(site.unit.s.bindir, "dog")
    # A viewer and a tail of somebody else, each in its own process group.
    others = [subprocess.Popen([dog, "-m^|"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               start_new_session=True),
              subprocess.Popen(["tail", "-f", "/dev/null"], stdout=subprocess.DEVNULL, start_new_session=True)]
    try:
        with diag_console(site, tmp_path, "monitor") as c:
            c.answer("99", "Do you want to flush the old log data? (y/n) ")
            c.answer("y", "Press ENTER to continue or X<enter> to Exit ")
            with open(site.unit.s.path("/tmp/dog.sh")) as f:
                script = f.read()
            assert "killall" not in script and 'dog "-m^|" < ' in script, script

            stop = threading.Event()

            def mine():
                return [p for p in named("dog") if p != others[0].pid]

            writer = threading.Thread(target=feed, args=(site.fifo, ["monitor line one", "monitor line two"], mine,
                                                         stop), daemon=True)
            writer.start()
            try:
                c.answer("", "monitor line two", timeout=30)
                assert mine(), "no viewer runs"
                c.answer("", "Press ENTER to continue or X<enter> to Exit ")
                assert wait_until(lambda: not mine(), timeout=10), named("dog")
                assert others[0].poll() is None and others[1].poll() is None, "another group's dog or tail ended"
            finally:
                stop.set()
                writer.join(10)
            c.answer("x", MENU)
            # The hidden code of the settings opens the same screen; 'x'
            # at once leaves without a viewer.
            c.answer("98", "Do you want to flush the old log data? (y/n) ")
            c.answer("n", "Press ENTER to continue or X<enter> to Exit ")
            c.answer("x", MENU)
            with open(site.unit.s.path("/tmp/dog.sh")) as f:
                assert f.read().startswith("#!/bin/sh\necho -e Not Flushing data\n")
    finally:
        for p in others:
            p.kill()
            p.wait(10)


def test_mqtt_status_of_the_client_and_the_publisher(site, tmp_path):
    port = site.broker.port
    with diag_console(site, tmp_path, "mqtt") as c:
        t = c.t

        def shown():
            out = c.answer("17", "Redisplay (Y/N/A where A=Auto)? ")
            good = ("ConnectState    : Connected\nBroker IP Addr  : 127.0.0.1 - %d" % port in out and
                    "Broker Address  : 127.0.0.1" in out)
            if not good:
                c.answer("n", MENU)
            return out if good else None

        out = wait_until(shown, timeout=60, step=1)
        assert out, t.screen()[-3000:]
        assert "<MqttLegacyClient Client>" in out and "<SparkplugPublisher0 Client>" in out, out
        for missing in ("MqttLegacyCleintX0", "MqttLegacyCleintX1", "MQttc0"):
            assert "\n%s was not found..." % missing in out, out
        # Auto refresh with 90 s asked: 60 s; Q leaves.
        c.answer("a", "(1 to 60) ")
        c.answer("90", "Redisplay (Y/N/Q where Q=Quit)? ")
        c.answer("q", MENU)


def test_dial_backup_lists_the_process_and_sets_its_level(site, tmp_path):
    with diag_console(site, tmp_path, "dial") as c:
        t = c.t

        def listed():
            start = len(t.screen().rstrip())
            t.type("19")
            wait_until(lambda: "Task Slot Number" in t.screen()[start:] or
                       "No Dialfallback processes discovered" in t.screen()[start:], timeout=30)
            out = t.screen()[start:]
            if "Task Slot Number (0 to 0) ?" in out:
                return out
            t.wait_for(MENU, after=start)
            return None

        out = wait_until(listed, timeout=60, step=1)
        assert out and re.search(r"\n    0 - DIALFB00 +(Error|Status|Display|Dump|Ending) +\( ?(All|Some|None)\)", out), \
            t.screen()[-2000:]
        c.answer("0", "Debug Level 0-4 ? ")
        c.answer("9", "[Default=1] ? ")
        out = c.answer("", "Task Slot Number (0 to 0) ? ")
        assert "\nSetting DIALFB00 to Level Dump\n" in out, out
        assert re.search(r"0 - DIALFB00 Dump    \( ?All\)", out), out
        c.answer("", MENU)
