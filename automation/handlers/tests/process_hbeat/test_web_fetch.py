"""A web archive request row in ReportProc: the four programs it starts
(recording stand-ins for the fetch client and the processing program)
and the argument vectors they get, texts with shell characters arriving
as parts of one argument, and a point text naming another program."""
import os
import stat

from rig import Rig, row

TEXT, DATE, REQUEST = 300, 400, 410


def stand_in(s, name, record):
    path = s.path("/usr/saltrune/bin/" + name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n{ printf '%%s' %s; for a in \"$@\"; do printf ' [%%s]' \"$a\"; done; echo; } >> %s\n"
                % (name, record))
    os.chmod(path, stat.S_IRWXU)


def runs(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return f.read().splitlines()


def test_request_runs_four_programs_with_argument_vectors(scratch):
    s = scratch
    record = s.path("/tmp/runs")
    os.makedirs(os.path.dirname(record), exist_ok=True)
    for name in ("wget", "ZaruduArchive"):
        stand_in(s, name, record)
    rig = Rig(s, [row(65, data=TEXT, trgr=REQUEST, trval=DATE)])
    texts = ['wget "http://10.1.1.5/', "arch;rm -rf /;$(touch pwned)", "?at=", "-O/tmp/zw/", "daily.csv",
             "hourly.csv", "archive2", "ZaruduArchive", "unused"]
    for k, t in enumerate(texts):
        rig.texts[TEXT + k] = t
    for k, v in enumerate((2024, 3, 5, 13, 0, 0)):
        rig.ints[DATE + k] = v
    rig.ints[REQUEST] = 1
    D = "2024/03/05%2013:00:00"
    assert rig.pump(lambda: len(runs(record)) >= 4, timeout=40), rig.m.log()[-60:]
    assert runs(record) == [
        "wget [http://10.1.1.5/arch;rm -rf /;$(touch pwned)?at=%s] [-O/tmp/zw/hourly.csv]" % D,
        "ZaruduArchive [/tmp/zw/hourly.csv]",
        "wget [http://10.1.1.5/archive2?at=%s] [-O/tmp/zw/daily.csv]" % D,
        "ZaruduArchive [/tmp/zw/daily.csv]",
    ]
    assert not os.path.exists(s.path("/pwned")) and not os.path.exists(s.path("/usr/saltrune/bin/pwned"))
    assert ("dbm", 2, REQUEST, [0]) in rig.writes
    assert rig.ints[REQUEST] == 0

    # T0 naming the shell: neither fetch runs; the processing lines still do.
    os.remove(record)
    rig.texts[TEXT] = '/bin/sh -c "touch %s;' % s.path("/shell-ran")
    rig.ints[REQUEST] = 1
    assert rig.pump(lambda: len(runs(record)) >= 2 and rig.ints[REQUEST] == 0, timeout=20), rig.m.log()[-60:]
    rig.pump(lambda: False, timeout=2)
    assert runs(record) == ["ZaruduArchive [/tmp/zw/hourly.csv]", "ZaruduArchive [/tmp/zw/daily.csv]"]
    assert not os.path.exists(s.path("/shell-ran"))
    rig.stop()


MINUTE = 420


def test_daily_row_fetches_once_in_its_minute_after_midnight(scratch):
    """The module's clock starts just before midnight: the four programs
    run once in minute 00:01 with the new day's date, and not again in the
    rest of that minute or the next."""
    s = scratch
    record = s.path("/tmp/runs")
    os.makedirs(os.path.dirname(record), exist_ok=True)
    for name in ("wget", "ZaruduArchive"):
        stand_in(s, name, record)
    rig = Rig(s, [row(64, data=TEXT, trval=MINUTE)], start_at="2024-03-05 23:59:20")
    texts = ['wget "http://10.1.1.5/', "archive1", "?at=", "-O/tmp/zw/", "daily.csv", "hourly.csv", "archive2",
             "ZaruduArchive", "unused"]
    for k, t in enumerate(texts):
        rig.texts[TEXT + k] = t
    rig.ints[MINUTE] = 1
    # 23:59:20 to 00:01 is 100 s of the module's clock: 25 s here.
    assert rig.pump(lambda: len(runs(record)) >= 4, timeout=60), rig.m.log()[-40:]
    assert runs(record)[0] == "wget [http://10.1.1.5/archive1?at=2024/03/06%2000:00:15] [-O/tmp/zw/hourly.csv]"
    # The rest of 00:01 and all of 00:02 (at most 120 s of its clock).
    rig.pump(lambda: False, timeout=30)
    assert len(runs(record)) == 4, runs(record)
    rig.stop()
