"""The compiler's front end run as a program: command line, prompts, option
files, the container checks and the end of the run."""
import os
import shutil
import subprocess
import time

import pytest

from saltrune_test import uff_builder as ub

FINISHED = b"\x07Finished. Press any key...."
NO_MATCH = 2  # the exit code of a run that compiled nothing


def objects(n, size=1):
    return [("zz%05d" % (i + 1), bytes([i & 0xFF]) * size) for i in range(n)]


def small_uff(**kw):
    return ub.build(objects(3), **kw)


def known_uff():
    """Three objects the compiler knows, that decode without a word."""
    return ub.build([("system", ub.system_obj()), ("port01", ub.port_obj()), ("routes", b"\0")])


def warnings(names):
    """The standard error of a run whose objects of these names are unknown."""
    return b"".join(b"WARNING: UFF object %s matches no known object name; skipped\n" % n.encode()
                    for n in names)


def out(r):
    return r.stdout.decode("latin-1")


@pytest.mark.parametrize("image, code", [
    (ub.build([]), 100),                              # the header alone
    (small_uff()[:128], 100),                         # whatever the header says
    (small_uff(length_delta=2), 101),
    (small_uff(length_delta=-2), 101),
    (small_uff(length_delta=1), 0),
    (small_uff(length_delta=-1), 0),
    (small_uff(count=2), 102),
    (ub.build(objects(2)), 102),
    (small_uff(), 0),
    (ub.build([("zz1", b"a"), ("", b"b"), ("zz3", b"c")]), 103),
    (ub.build([("zz1", b"a"), ("zz2", b"b", 0), ("zz3", b"c")]), 103),
], ids=["header-only", "cut-to-128", "long+2", "short-2", "long+1", "short-1", "count-2",
        "two-objects", "three-objects", "empty-name", "offset-0"])
def test_container_checks(run_compiler, image, code):
    r = run_compiler("-f", "t.uff", "-N", files={"t.uff": image})
    assert r.returncode == code, out(r) + r.stderr.decode("latin-1")
    assert b"ERROR-" not in r.stdout, "no -a: the report stays silent"


def test_object_count_limits(run_compiler):
    big = ub.build(objects(10000))
    r = run_compiler("-f", "big.uff", "-N", files={"big.uff": big})
    assert r.returncode == 0, r.stderr.decode("latin-1")
    over = ub.build(objects(3), count=10001)
    r = run_compiler("-f", "over.uff", "-N", "-a", "0", files={"over.uff": over})
    assert r.returncode == 102
    assert "ERROR-102: Bad Number of Objects 10001\n\r" in out(r)


def test_size_messages_at_report_level(run_compiler):
    r = run_compiler("-f", "t.uff", "-a", "0", files={"t.uff": ub.build([])})
    assert r.returncode == 100
    assert "ERROR-100: UFF size(128) too small\n\r" in out(r)
    img = small_uff(length_delta=2)
    r = run_compiler("-f", "t.uff", "-a", "0", files={"t.uff": img})
    assert r.returncode == 101
    assert "ERROR-101: UFF size(%d/%d) indicators don't match\n\r" % (len(img), len(img) + 2) in out(r)


def test_identification_and_file_order(run_compiler):
    a = ub.build(objects(3), source="a-source.xml", build_no=77)
    b = ub.build(objects(4), machine=b"M" * 20)
    r = run_compiler("-f", "*.uff", "-a", "0", "-N", stdin=b"k", files={"b.uff": b, "a.uff": a, "c.txt": "x"})
    assert r.returncode == 0
    text = out(r)
    assert text.index("Opening a.uff...") < text.index("Opening b.uff...")
    assert "Opening c.txt" not in text
    assert "\n\rUffVer=3 " in text
    assert " (a-source.xml)   26/12/16 12:00:0" in text
    assert "\n\rCfgVer=[1] BuildNumber=77" in text
    assert " Machine=/%s/ " % ("M" * 16) in text   # at most 16 characters
    assert "\n\rNumber of Object Entries=3 : Size=%d" % len(a) in text
    assert "\n\rNumber of Object Entries=4 : Size=%d" % len(b) in text
    # The filler objects are no known objects: each is named, and counted apart.
    assert text.endswith(FINISHED.decode("latin-1") + " [0 errors, 7 warnings]\n\r==========================\n\r")
    assert r.stderr == warnings(n for n, _ in objects(3) + objects(4))


@pytest.mark.parametrize("traced", [False, True], ids=["lines", "one-terminal-check"])
def test_warnings_on_a_terminal_end_in_cr_lf(compiler, workdir, traced):
    # Standard error on a raw terminal: every warning line ends CR LF, in
    # object order; whether it is a terminal is asked once, not per line.
    import pty
    import select
    import tty
    if traced and not shutil.which("strace"):
        pytest.skip("no strace")
    names = ["zz%05d" % (i + 1) for i in range(40)]
    (workdir / "a.uff").write_bytes(ub.build([(n, b"x") for n in names]))
    master, slave = pty.openpty()
    tty.setraw(slave)  # the bytes as written, no LF to CR LF of the line discipline
    trace = workdir / "ioctl.txt"
    cmd = [compiler, "-f", "a.uff", "-a", "0", "-N"]
    if traced:
        cmd = ["strace", "-f", "-e", "trace=ioctl", "-o", str(trace), *cmd]
    env = dict(os.environ, SALTRUNE_ROOT=str(workdir / "sysroot"))
    p = subprocess.Popen(cmd, cwd=workdir, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=slave, start_new_session=True)
    os.close(slave)
    shown = b""
    try:
        p.stdin.write(b"k")
        p.stdin.close()
        deadline = time.monotonic() + 60
        while p.poll() is None or select.select([master], [], [], 0)[0]:
            assert time.monotonic() < deadline, "no end; shown: %r" % shown[-400:]
            if select.select([master], [], [], 0.2)[0]:
                try:
                    shown += os.read(master, 65536)
                except OSError:  # every writer has closed the terminal
                    break
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    assert shown == warnings(names).replace(b"\n", b"\r\n")
    if traced:
        checks = [line for line in trace.read_text().splitlines() if "ioctl(2, TCGETS" in line]
        assert len(checks) == 1, checks


def test_no_match_finishes_yet_fails(run_compiler, workdir):
    r = run_compiler("-f", "nothing*.uff", "-a", "0", stdin=b"k")
    assert r.returncode == NO_MATCH
    assert FINISHED.decode() + " [1 errors]" in out(r)
    assert "Opening" not in out(r)
    assert (workdir / "UffCompiler.dbg").exists()
    assert (workdir / "findfirst").read_text() == ""


@pytest.mark.parametrize("pattern, args", [
    ("NOPE.UFF", ["-N"]),              # silent run: the report would hide it
    ("NOPE.UFF", ["-N", "-a", "0"]),
    ("*.nope", []),
    ("ORLO.UF?", ["-a", "1"]),         # a near miss of the file that is there
])
def test_no_match_is_an_error_on_stderr(run_compiler, workdir, pattern, args):
    r = run_compiler("-f", pattern, *args, stdin=b"k", files={"ORLO.UFF.bak": small_uff()})
    assert r.returncode == NO_MATCH, out(r)
    assert r.stderr == b"ERROR: No UFF file matches %s\n" % pattern.encode()
    assert b"ERROR" not in r.stdout
    assert not os.path.exists(workdir / "Saltrune.0.cfg") and not os.path.exists(workdir / "Saltrune")


def _unreadable(workdir, name, kind):
    if kind == "directory":
        (workdir / name).mkdir()
        return "Cannot read %s: Is a directory" % name
    if kind == "fifo":
        os.mkfifo(workdir / name)  # no writer: opening it would wait for ever
        return "Cannot read %s: not a regular file" % name
    os.symlink("gone.uff", workdir / name)  # listed, yet nothing to open
    return "Cannot open %s: No such file or directory" % name


@pytest.mark.parametrize("kind", ["directory", "fifo", "dangling-link"])
@pytest.mark.parametrize("with_good_file", [False, True])
def test_unreadable_listed_file(run_compiler, workdir, kind, with_good_file):
    # Each file that cannot be read is an error of its own; a run in which
    # none could be read compiled nothing and fails like a missing file.
    files = {"a.uff": small_uff()} if with_good_file else {}
    line = _unreadable(workdir, "b.uff", kind)
    r = run_compiler("-f", "*.uff", "-N", "-a", "0", stdin=b"k", files=files)
    assert r.returncode == (0 if with_good_file else NO_MATCH), out(r)
    assert r.stderr == (warnings(n for n, _ in objects(3)) if with_good_file else b"") + b"ERROR: %s\n" % line.encode()
    assert ("Opening a.uff..." in out(r)) == with_good_file
    assert FINISHED.decode() + (" [1 errors, 3 warnings]" if with_good_file else " [1 errors]") in out(r)
    assert os.path.exists(workdir / "Saltrune.0.cfg") == with_good_file


def test_a_match_has_a_quiet_stderr(run_compiler, workdir):
    r = run_compiler("-f", "ORLO.UFF", "-N", files={"ORLO.UFF": known_uff()})
    assert r.returncode == 0
    assert r.stderr == b""


def test_without_a_only_the_option_lines_show(run_compiler):
    files = {"ORLO.UFF": small_uff(), "watchdog": "10 0x300\n", "customer": "ACME\nPPP_PERSIST=1 DARK_BOOT=0\n"}
    r = run_compiler("-f", "ORLO.UFF", "-N", files=files)
    assert r.returncode == 0
    text = out(r)
    assert "\n\n\rUffCompiler\n\r" in text and "Revision    $Revision: 1.0 $\n\r" in text
    assert "\n\rWatchdog Timer set to 10 seconds\n\r" in text
    assert "\n\rCustomer: ACME\n\r" in text
    assert "\n\rPPP_PERSIST=1" in text
    assert "DARK_BOOT" not in text
    for hidden in ("Opening", "UffVer", "@@", "Finished"):
        assert hidden not in text


def test_option_files_change_the_lines(run_compiler, workdir):
    r = run_compiler("-f", "ORLO.UFF", "-N", files={"ORLO.UFF": small_uff()})
    assert "Watchdog Timer" not in out(r) and "Customer:" not in out(r)
    r = run_compiler("-f", "ORLO.UFF", "-N", files={"watchdog": "-1\n", "customer": "Drummel RTU_CMD_STATS=1"})
    assert "\n\rWatchdog Timer set to -1 seconds\n\r" in out(r)
    assert "\n\rCustomer: Drummel\n\r" in out(r)
    assert "\n\rRTU_CMD_STATS=1" in out(r)


def test_two_files_read_the_option_files_twice(run_compiler, workdir):
    files = {"a.uff": small_uff(), "b.uff": small_uff(), "watchdog": "4 0\n"}
    r = run_compiler("-f", "?.uff", "-N", files=files)
    assert r.returncode == 0
    assert out(r).count("Watchdog Timer set to 4 seconds") == 2
    # Both builds end their report with the option keys in the one log.
    log = (workdir / "UffCompiler.dbg").read_text(errors="replace")
    assert log.count("\nDF1_NOPRETEST=1") == 2


def test_abbreviation_level_decides_the_final_wait(compiler, workdir):
    with open(workdir / "ORLO.UFF", "wb") as f:
        f.write(small_uff())
    env = dict(os.environ, SALTRUNE_ROOT=str(workdir / "sysroot"))

    def start(*args):
        return subprocess.Popen([compiler, "-f", "ORLO.UFF", "-N", *args], cwd=workdir, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    # Level 15 (no -a): no key is awaited even though the input stays open.
    p = start()
    try:
        assert p.wait(timeout=60) == 0
    finally:
        p.kill()
        p.communicate()
    # Level 16: silent, yet the run waits for a key.
    p = start("-a", "16")
    try:
        time.sleep(1.0)
        assert p.poll() is None, "exited without a key"
        o, _ = p.communicate(b"k", timeout=60)
        assert p.returncode == 0
        assert FINISHED not in o
    finally:
        p.kill()
        p.communicate()


@pytest.mark.parametrize("args, message", [
    (["-q"], "Unknown Parameter -q\n"),
    (["plain"], "No Leading minus sign!\n\r"),
    (["-f"], None),
    (["-a"], None),
])
def test_bad_arguments_go_on(run_compiler, args, message):
    r = run_compiler("-N", *args, files={"ORLO.UFF": small_uff()})
    assert r.returncode == 0
    if message:
        assert message not in out(r), "the parser's messages are silenced"


def test_failed_listing_exits_one(run_compiler, workdir):
    (workdir / "findfirst").mkdir()
    r = run_compiler("-f", "*.uff", "-a", "0")
    assert r.returncode == 1
    assert "Finished" not in out(r)
    assert r.stderr == b"ERROR: Cannot list the files of *.uff: Is a directory\n"


@pytest.mark.parametrize("pattern", ["x;touch pwned", "$(touch pwned)", "`touch pwned`", "*.uff; touch pwned"])
def test_pattern_is_no_command(run_compiler, workdir, pattern):
    r = run_compiler("-f", pattern, "-a", "0", files={"a.uff": small_uff()})
    assert r.returncode == NO_MATCH
    assert not (workdir / "pwned").exists()
    assert "Opening" not in out(r)


def test_missing_input_never_hangs(compiler, workdir):
    env = dict(os.environ, SALTRUNE_ROOT=str(workdir / "sysroot"))
    r = subprocess.run([compiler, "-f", "none", "-a", "0"], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    assert r.returncode == NO_MATCH
    assert FINISHED in r.stdout


USAGE = ("\n\nUseage\nUffCompiler                   -> Program will prompt you\n",
         "UffCompiler -f '*.UFF'        -> Read *.UFF files\n",
         "UffCompiler -f SAMPLE.UFF -N  -> No Bootloader files created\n",
         "UffCompiler -f SAMPLE.UFF -a 0 > text -> the whole report to a text file\n")
QUESTIONS = ("Enter UFF file name without UFF extension (wildcards ok) \n",
             "\nPause after each Object Entry? y/n \n",
             "\nCreate Individual Download Files? y/n \n",
             "\nAbbreviated Report? (Mostly Network Info) y/n \n")


@pytest.mark.parametrize("keys, opened, pause, full_report", [
    (b"\r\bn\r\r\r", "ORLO.UFF", False, True),     # the default N of the last question: full report
    (b"\r\bn\r\r\x1b", "ORLO.UFF", False, True),   # Escape keeps the default too
    (b"\r\bn\r\ry\r", "ORLO.UFF", False, False),   # y replaces the N: abbreviated
    (b"\rn\r\r\r", "ORLO.UFF", False, True),        # n typed over the default y: no pause
    (b"\ry\r\r\r" + b"\r" * 3, "ORLO.UFF", True, True),
    (b"\b\b\b\b\r\x1b\x1b\x1b" + b"\r" * 3, "ORLO.UFF", True, True),  # cleared answers are the defaults
    (b"SAMPLE\rn\r\r\r", "SAMPLE.UFF", False, True),  # the name without its extension, as asked
    (b"sample.uff\rn\r\r\r", "sample.uff", False, True),
    (b"*\rn\r\r\r", "ORLO.UFF", False, True),       # a wildcard gets the extension too
], ids=["defaults", "escape-keeps-N", "y-abbreviates", "n-over-y", "y-pauses", "cleared", "no-extension",
        "with-extension", "wildcard"])
def test_prompted_run(run_compiler, workdir, keys, opened, pause, full_report):
    files = {opened: small_uff()}
    if opened != "ORLO.UFF":
        files["ORLO.UFF"] = small_uff()  # the default's file is there and left alone
    files["SAMPLE"] = "not a UFF file"
    r = run_compiler(stdin=keys, files=files)
    assert r.returncode == 0, r.stderr.decode("latin-1")
    text = out(r).replace("\r", "")
    for line in USAGE + QUESTIONS:
        assert line.replace("\r", "") in text
    assert "ORLO.UFF\n" not in text, "the usage names a file that ships"
    assert text.count("Opening ") == 1 and "Opening %s..." % opened in text
    assert ("@@zz00001@@" in text) == full_report
    assert text.count("Press Any Key.  Q to quit") == (3 if pause else 0)
    assert FINISHED.decode() in text
    assert (workdir / "Saltrune").is_dir(), "a prompted run builds under ./Saltrune"


def test_prompted_defaults_pause_after_objects(run_compiler):
    # Ended input answers every question and every pause with Enter.
    r = run_compiler(stdin=b"", files={"ORLO.UFF": small_uff()})
    assert r.returncode == 0
    assert out(r).count("Press Any Key.  Q to quit") == 3


def _pty_run(compiler, workdir, steps, timeout=30):
    """Runs the prompted compiler on a pseudo-terminal, as an operator at a
    Linux console would: steps are (text to wait for, keys to type then).
    Returns (exit code, everything shown)."""
    import pty
    import select
    master, slave = pty.openpty()
    env = dict(os.environ, SALTRUNE_ROOT=str(workdir / "sysroot"), TERM="linux")
    p = subprocess.Popen([compiler], cwd=workdir, env=env, stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
    os.close(slave)
    shown = b""

    def read_until(text):
        nonlocal shown
        deadline = time.monotonic() + timeout
        while text not in shown:
            left = deadline - time.monotonic()
            assert left > 0, "no %r on the terminal; shown: %r" % (text, shown[-400:])
            if select.select([master], [], [], min(left, 0.5))[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:  # the program has closed the terminal
                    assert text in shown, "no %r on the terminal; shown: %r" % (text, shown[-400:])

    try:
        for wait_for, keys in steps:
            read_until(wait_for)
            os.write(master, keys)
        code = p.wait(timeout=timeout)
        try:
            while select.select([master], [], [], 0.2)[0]:
                shown += os.read(master, 4096)
        except OSError:
            pass
        return code, shown.decode("latin-1")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)


@pytest.mark.parametrize("erase", [b"\x7f", b"\x08"], ids=["DEL", "BS"])
def test_backspace_keys_erase_at_the_prompts(compiler, workdir, erase):
    # The default ORLO erased and a.uff typed; the pause's y erased and n typed.
    (workdir / "a.uff").write_bytes(small_uff())
    steps = [(b"Enter UFF file name", erase * 6 + b"a.uff\r"),
             (b"Pause after each Object Entry?", erase + b"n\r"),
             (b"Create Individual Download Files?", b"\r"),
             (b"Abbreviated Report?", b"\r"),
             (FINISHED, b"k")]
    code, shown = _pty_run(compiler, workdir, steps)
    assert code == 0, shown[-2000:]
    assert "Opening a.uff..." in shown
    assert "Press Any Key.  Q to quit" not in shown, "pause answered n"
    assert "\x7f" not in shown, "DEL never reaches the field"
    assert (workdir / "Saltrune" / "Saltrune.0.cfg").is_file()


def _sample_unit(workdir):
    """The demo's sample unit in workdir, on a system whose /etc/inittab the
    prompted run (which writes the boot files) edits for the console."""
    from saltrune_test import uffgen
    from saltrune_test.unit import INITTAB
    shutil.copyfile(uffgen.SAMPLE_UFF, workdir / "SAMPLE.UFF")
    etc = workdir / "sysroot" / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    (etc / "inittab").write_text(INITTAB)


def test_typed_answers_replace_the_defaults_on_a_terminal(compiler, workdir):
    # An operator at the console compiles the demo's sample unit: the name
    # as the prompt asks for it, n over the pause's y, y over the report's N.
    _sample_unit(workdir)
    steps = [(b"Enter UFF file name", b"SAMPLE\r"),
             (b"Pause after each Object Entry?", b"n\r"),
             (b"Create Individual Download Files?", b"\r"),
             (b"Abbreviated Report?", b"y\r"),
             (FINISHED, b"k")]
    code, shown = _pty_run(compiler, workdir, steps)
    assert code == 0, shown[-2000:]
    assert "ORLOSAMPLE" not in shown, "the typed name replaces the default"
    assert "Opening SAMPLE.UFF..." in shown
    assert "Press Any Key.  Q to quit" not in shown, "pause answered n"
    assert "@@mastchan01@@" not in shown, "abbreviated report"
    assert FINISHED.decode() + " [0 errors]" in shown
    assert (workdir / "Saltrune" / "Saltrune.0.cfg").is_file()
    assert (workdir / "Saltrune" / "Channel01" / "DBM.1.cfg").is_file()


def test_the_clock_leaves_the_closing_line_whole_on_a_terminal(compiler, workdir):
    # The idle clock runs while the prompted run waits for its last key; it
    # is drawn beside the closing line, never over it.
    import re
    import shlex
    from saltrune_test.tmux_term import TmuxTerm
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    _sample_unit(workdir)
    cmd = "cd %s && SALTRUNE_ROOT=%s %s" % (shlex.quote(str(workdir)), shlex.quote(str(workdir / "sysroot")),
                                          shlex.quote(compiler))
    with TmuxTerm(str(workdir), ["sh", "-c", cmd], width=80, height=30) as t:
        t.wait_for("Enter UFF file name")
        t.type("SAMPLE")
        t.wait_for("Pause after each Object Entry?")
        t.type("n")
        t.wait_for("Create Individual Download Files?")
        t.type("")
        t.wait_for("Abbreviated Report?")
        t.type("y")
        t.wait_for("Finished. Press any key.... [0 errors]", timeout=30)
        clock = re.compile(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d")
        # Two ticks of the clock at least: the second one is drawn over the first.
        deadline = time.monotonic() + 10
        seen = set()
        while len(seen) < 2 and time.monotonic() < deadline:
            last = [l for l in t.screen().splitlines() if l.strip()][-1]
            seen.update(clock.findall(last))
            time.sleep(0.2)
        assert len(seen) >= 2, t.screen()[-600:]
        last = [l for l in t.screen().splitlines() if l.strip()][-1]
        assert re.fullmatch(r"Finished\. Press any key\.\.\.\. \[0 errors\] +" + clock.pattern, last), last
        t.type("")
        t.wait_dead()
    assert (workdir / "Saltrune" / "Saltrune.0.cfg").is_file()
