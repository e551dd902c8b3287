"""ReportProc hands its reports to the unit's real output modules: the MQTT
client publishes the file to mosquitto, the WebPoster is told the file is
ready, a process script gets its eight arguments; a stopped MQTT client
and a WebPoster that answers with an error are counted failed in the
error file while the other rows go on. One unit start carries every row
(the Sparkplug edge node has a unit of its own: test_sparkplug.py)."""
import ast
import os
import re
import signal
import time

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.mqtt import TopicSub
from saltrune_test.report_unit import ERROR_FILE, RTU, ReportSite, files, running, wait_files
from saltrune_test.unit import build_tree

import pump

TIME = r"\d{8}T\d{6}\.Z000"
HEADER = "Flow Report A"
ROW_VALUES = {"TrVal": 11, "TWrp": 12, "Run": 13, "Parm1": 14}
GATE = "/tmp/saltrune/gate"

# Holds the row loop while the gate file is there (bounded): the test stops
# the MQTT client between the output checks of a pass and its delivery.
PROCESS_SCRIPT_4 = """#!/bin/sh
unset LD_PRELOAD FAKETIME
gate="$SALTRUNE_ROOT/tmp/saltrune/gate"
if [ -e "$gate" ]; then
  : > "$gate.waiting"
  n=0
  while [ -e "$gate" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done
  rm -f "$gate.waiting"
fi
"""

SMALL = [pump.field("u", 2, "UINT"), pump.field("s", 3, "SINT")]

# (report number, template, mode, publisher, fields, more row fields)
ROWS = [
    (31, "ps_${TIME}.txt", "txt", "ProcessScript3", SMALL, ROW_VALUES),
    (32, "web_${TIME}.txt", "txt", "WebPoster", SMALL, {}),
    (35, "gate.txt", "txt", "ProcessScript4", SMALL, {}),
    (36, "rep_${TIME}~~plant~${RTU}~data", "txt", "MqttLegacyClient", pump.FIELDS, {}),
    (37, "after_${TIME}.txt", "txt", "NONE", SMALL, {}),
]


def automation():
    rows, reports = [], []
    for n, name, mode, publisher, fields, more in ROWS:
        rows.append(dict({"Ch": 1, "Rtu": RTU, "Typ": 51, "Rpt": n, "Data": pump.FIRST, "Mod": 10, "Adj": 150},
                         **more))
        reports.append({"number": n, "name": name, "mode": mode, "publisher": publisher, "header": HEADER,
                        "archives": 1000, "fields": fields})
    return {"pace_ms": 1000, "rows": rows, "reports": reports,
            "web_poster": {"timeout_ms": 3000, "urls": ["http://127.0.0.1:9/"]}}


@pytest.fixture(scope="module")
def site():
    s = ReportSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True,
                   scripts={"ProcessScript4": PROCESS_SCRIPT_4})
    yield from running(s)


def text_of(site, path):
    try:
        with open(site.path(path), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def error_lines(site, since=""):
    """Lines of the error file added after the text since (all of them
    when the file was removed for its size and begun again)."""
    now = text_of(site, ERROR_FILE)
    return (now[len(since):] if now.startswith(since) else now).splitlines()


def test_process_script_gets_path_header_and_row_values_as_eight_arguments(site):
    args_file = "/tmp/saltrune/ProcessScript3.args"
    assert wait_until(lambda: text_of(site, args_file), 40, step=0.2), site.log()
    calls = parse_args(text_of(site, args_file))
    assert calls, text_of(site, args_file)
    for argv in calls[:2]:
        assert len(argv) == 8, argv
        path, rest = argv[0], argv[1:]
        assert os.path.dirname(path) == site.path("/tmp/saltrune/Reports") and re.fullmatch(r"ps_%s\.txt" % TIME,
                                                                                  os.path.basename(path)), argv
        assert rest == [HEADER, "1", str(RTU)] + [str(ROW_VALUES[k]) for k in ("TrVal", "TWrp", "Run", "Parm1")]


def parse_args(text):
    """The stand-in's record: per call its argument count, then each
    argument as a Python literal, one a line."""
    lines, calls = text.splitlines(), []
    k = 0
    while k < len(lines):
        n = int(lines[k])
        calls.append([ast.literal_eval(a) for a in lines[k + 1:k + 1 + n]])
        k += 1 + n
    return calls


def test_mqtt_client_publishes_each_report_byte_for_byte(site):
    sub = TopicSub(site.broker, "plant/PUMP1/data")
    try:
        got = [sub.until("plant/PUMP1/data", timeout=40) for _ in range(2)]
    finally:
        sub.close()
    assert all(got), site.log()
    names = files(site, r"rep_%s~~plant~PUMP1~data" % TIME)
    contents = set()
    for n in names[:-1]:
        with open(site.report(n), "rb") as f:
            contents.add(f.read())
    for _, payload in got:
        assert payload in contents, (payload, contents)


def web_paths(site):
    return text_of(site, "/tmp/saltrune/webposter.paths").splitlines()


def test_web_poster_gets_each_file_and_its_error_answer_is_counted(site):
    assert wait_until(lambda: len(web_paths(site)) >= 2, 40, step=0.2), site.log()
    for p in web_paths(site)[:2]:
        assert re.fullmatch(r"/tmp/saltrune/Reports/web_%s\.txt" % TIME, p.replace(site.unit.root, "")), p
    before = text_of(site, ERROR_FILE)
    fail = site.path("/tmp/saltrune/webposter.fail")
    open(fail, "w").close()
    try:
        ok = wait_until(lambda: any("ERROR: WebPoster returned error" in l for l in error_lines(site, before)), 20,
                        step=0.2)
        assert ok, "\n".join(error_lines(site) + [site.log()])
    finally:
        os.remove(fail)


def test_a_stopped_mqtt_client_fails_the_report_and_the_other_rows_go_on(site):
    sub = TopicSub(site.broker, "plant/PUMP1/data")
    try:
        assert sub.until("plant/PUMP1/data", timeout=40), site.log()
        gate = site.path(GATE)
        open(gate, "w").close()
        assert wait_until(lambda: os.path.exists(gate + ".waiting"), 30, step=0.05), site.log()
        before = text_of(site, ERROR_FILE)
        after = len(files(site, r"after_%s\.txt" % TIME))
        client = site.pid("MqttLegacyClient")
        os.kill(client, signal.SIGSTOP)
        try:
            t0 = time.monotonic()
            os.remove(gate)
            ok = wait_until(lambda: any("MqttLegacyClient" in l for l in error_lines(site, before)), 7, step=0.1)
            took = time.monotonic() - t0
            assert ok and took < 7, "\n".join(["%.1f s; error file:" % took] + error_lines(site) + [site.log()])
            # The rows after it still run.
            wait_files(site, r"after_%s\.txt" % TIME, after + 1, timeout=20)
        finally:
            os.kill(client, signal.SIGCONT)
        # Back: its reports are published again.
        while not sub.got.empty():
            sub.got.get()
        assert sub.until("plant/PUMP1/data", timeout=40) is not None, site.log()
    finally:
        sub.close()
