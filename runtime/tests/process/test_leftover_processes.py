"""Nothing a test run starts outlives it: a process importing saltrune_test
ends and names, when it ends, what it left running (and fails); and
scripts/leftovers.sh finds and ends what carries a run's mark."""

import os
import subprocess
import sys
import textwrap
import uuid

import pytest

from saltrune_test import procs
from saltrune_test.harness import alive, wait_until

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SUPPORT = os.path.join(SOURCE, "testsupport")
LEFTOVERS = os.path.join(SOURCE, "scripts", "leftovers.sh")

# What a run leaves behind: a child, an orphan in a session of its own, a
# child whose environment lost the mark, one that ignores SIGTERM and starts
# its own child just as the run ends. TOKEN names them in this run alone.
TOKEN = "300.%d" % (uuid.uuid4().int % 10**6)
LEFT = {
    "child": "subprocess.Popen(['sleep', TOKEN])",
    "orphan": "subprocess.run('setsid sleep %s & echo $!' % TOKEN, shell=True)",
    "unmarked": "subprocess.Popen(['sleep', TOKEN], env={'PATH': os.environ['PATH']})",
    "stubborn": "subprocess.Popen(['sh', '-c', 'trap \"\" TERM; sleep %s & wait' % TOKEN])",
}


def with_token():
    """Live processes whose command line holds TOKEN."""
    return [p for p in os.listdir("/proc") if p.isdigit() and TOKEN in procs.command_line(int(p))
            and alive(int(p))]


def alone_env():
    """Our environment without our run's mark: the python started becomes
    the owner of a run of its own."""
    env = {k: v for k, v in os.environ.items() if k != procs.MARK}
    env["PYTHONPATH"] = SUPPORT
    return env


def run_alone(code):
    return subprocess.run([sys.executable, "-c", code], env=alone_env(), capture_output=True, timeout=60, text=True)


def pids_named(text):
    return [int(l.split()[0]) for l in text.splitlines() if l.startswith("  ") and l.split()[0].isdigit()]


@pytest.mark.parametrize("kind", sorted(LEFT))
def test_what_a_run_leaves_is_ended_named_and_fails_it(kind):
    code = f"import os, subprocess, saltrune_test\nTOKEN = {TOKEN!r}\n" + LEFT[kind] + "\n"
    r = run_alone(code)
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert "left running at the end" in r.stderr, r.stderr
    assert pids_named(r.stderr) and TOKEN in r.stderr, r.stderr
    assert with_token() == [], r.stderr


def test_a_run_that_ends_its_processes_passes_untouched():
    r = run_alone("import subprocess, saltrune_test\np = subprocess.Popen(['sleep', '300'])\n"
                  "p.kill(); p.wait()\nprint('done')\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, "done\n", "")


def test_a_fixture_failing_after_its_start_leaves_nothing(tmp_path):
    """A process started by a fixture that then fails (a program not built)
    before it hands out: pytest fails, the process is gone."""
    (tmp_path / "test_it.py").write_text(textwrap.dedent("""
        import subprocess
        import pytest
        import saltrune_test

        @pytest.fixture
        def line():
            subprocess.Popen(["socat", "pty,raw,echo=0", "pty,raw,echo=0"])
            pytest.fail("PROGRAM must name a built program")

        def test_x(line):
            pass
    """))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)], env=alone_env(),
                       capture_output=True, timeout=120, text=True)
    assert r.returncode != 0
    assert "socat" in r.stderr, r.stderr
    named = pids_named(r.stderr)
    assert named and not [p for p in named if alive(p)], r.stderr


@pytest.fixture
def marked_run():
    """Processes carrying a run mark of their own; whatever the script
    missed is ended here."""
    mark = "leftovers-" + uuid.uuid4().hex
    started = []

    def start(argv, mark=mark):
        env = dict(os.environ, SALTRUNE_TEST_RUN=mark)
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(p)
        return p

    yield mark, start
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=5)


def test_leftovers_script_names_and_ends_what_carries_the_mark(marked_run):
    mark, start = marked_run
    plain = start(["sleep", "300"])
    stubborn = start(["sh", "-c", "trap '' TERM; exec sleep 301"])
    other = start(["sleep", "302"], mark=mark + "x")  # another run's mark, not ours
    namespaced = None
    if subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode == 0:
        namespaced = start(["unshare", "--pid", "--fork", "sleep", "303"])
    assert wait_until(lambda: all(alive(p.pid) for p in (plain, stubborn, other)), timeout=5)
    r = subprocess.run([LEFTOVERS, mark], capture_output=True, timeout=60, text=True)
    assert r.returncode == 1, r
    named = pids_named(r.stdout)
    want = {plain.pid, stubborn.pid} | ({namespaced.pid} if namespaced else set())
    assert want <= set(named), r.stdout
    assert other.pid not in named and os.getpid() not in named, r.stdout
    for p in (plain, stubborn) + ((namespaced,) if namespaced else ()):
        p.wait(timeout=10)
    assert other.poll() is None
    # The mark from the environment; nothing is left now.
    again = subprocess.run([LEFTOVERS], env=dict(os.environ, SALTRUNE_TEST_RUN=mark), capture_output=True,
                           timeout=60, text=True)
    assert (again.returncode, again.stdout) == (0, ""), again
