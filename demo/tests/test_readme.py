"""The shell examples of every README.md of the tree run as written. Every
```sh block is one terminal session, run from a copy of the project's top
folder whose build/ is the build under test:

- each line is one command (a line ending in a backslash goes on), run by
  bash; it must end with status 0, or with the status its comment names
  ("# ... exit 2");
- a command whose comment says "runs until Ctrl-C" starts in the
  background, as in its own terminal; the lines after it run once it says
  "Unit started" (or has ended), or, when its comment says "once it
  shows values", once a status line shows an RTU up; at the block's end
  it gets the terminal's Ctrl-C and must then end with status 0;
- a command whose comment says "keys K1 K2 ...:" is a terminal program:
  it runs in tmux, each key is typed with Enter once its screen has
  settled, and it must then end by itself with status 0.

```shell blocks are shown only: they need hardware, a network, or are the
test suite itself."""
import os
import re
import signal
import subprocess
import time

import pytest

from saltrune_test.tmux_term import TmuxTerm
from saltrune_test.unit import build_tree

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = "README.md"
SKIP_DIRS = {".git", "build", "Testing", "node_modules"}
FENCE = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)
BACKGROUND = "runs until Ctrl-C"
STATUS = re.compile(r"\bexit (\d+)\b")
STEP_TIMEOUT_S = 300
STARTED = ("Unit started", "Nothing started")
SHOWS_VALUES = "once it shows values"
UP_LINE = re.compile(r"^ +\d+s .*RTU [\d/]+ up ", re.M)
KEYS = re.compile(r"\bkeys ((?:\S+ )*?\S+):")
SETTLED_S = 1.0  # a screen unchanged this long waits for its entry


def readmes():
    """Every README.md below the top folder, the top one first, as paths
    relative to it; build trees and installed packages left out."""
    found = []
    for d, subdirs, files in os.walk(TOP):
        subdirs[:] = sorted(s for s in subdirs if s not in SKIP_DIRS and not s.startswith("build"))
        if README in files:
            found.append(os.path.relpath(os.path.join(d, README), TOP))
    return found


def blocks(readme):
    with open(os.path.join(TOP, readme)) as f:
        text = f.read()
    out = []
    for m in FENCE.finditer(text):
        line_no = text.count("\n", 0, m.start()) + 2
        lines, cur = [], ""
        for raw in m.group(1).splitlines():
            cur += raw.rstrip()
            if cur.endswith("\\"):
                cur = cur[:-1] + " "
                continue
            if cur.strip():
                lines.append(cur.strip())
            cur = ""
        out.append((readme, line_no, lines))
    return out


def split_comment(line):
    """(command, comment): the comment is what follows a " #" outside
    quotes."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] == " "):
            return line[:i].strip(), line[i + 1:].strip()
    return line.strip(), ""


@pytest.fixture(scope="module")
def top(tmp_path_factory):
    """The project's top folder as the README's reader has it, with build/
    the build under test."""
    build = build_tree()
    d = tmp_path_factory.mktemp("top")
    for name in os.listdir(TOP):
        if name in ("build", ".git"):
            continue
        os.symlink(os.path.join(TOP, name), d / name)
    os.symlink(build, d / "build")
    return str(d)


READMES = readmes()
BLOCKS = [b for r in READMES for b in blocks(r)]


def test_the_readmes_have_examples():
    assert READMES[0] == README, READMES
    assert len([b for b in BLOCKS if b[0] == README]) >= 3, "no ```sh blocks in the top README"
    for moved in ("config/README.md", "tools/README.md"):
        assert any(b[0] == moved for b in BLOCKS), "no ```sh blocks in " + moved


class Background:
    def __init__(self, cmd, cwd, env):
        self.cmd = cmd
        self.p = subprocess.Popen(["bash", "-c", cmd], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.out = ""
        os.set_blocking(self.p.stdout.fileno(), False)

    def read(self):
        try:
            got = self.p.stdout.read()
        except (BlockingIOError, TypeError):
            got = None
        if got:
            self.out += got
        return self.out

    def wait_started(self, values=False, timeout=STEP_TIMEOUT_S):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            out = self.read()
            if self.p.poll() is not None:
                return
            if (UP_LINE.search(out) if values else any(s in out for s in STARTED)):
                return
            time.sleep(0.2)

    def interrupt(self, timeout=120):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGINT)
        end = time.monotonic() + timeout
        while self.p.poll() is None and time.monotonic() < end:
            self.read()
            time.sleep(0.2)
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait(10)
        self.read()
        return self.p.returncode


def settle(t, timeout=60.0):
    """Waits until the screen shows something and has not changed for
    SETTLED_S."""
    end = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < end:
        now = t.screen()
        if now != last:
            last, since = now, time.monotonic()
        elif now.strip() and time.monotonic() - since >= SETTLED_S:
            return now
        time.sleep(0.1)
    return last


def run_keyed(cmd, keys, top, folder):
    """cmd in tmux with keys typed one by one: (status, its last screen)."""
    status = os.path.join(folder, "status")
    if os.path.exists(status):
        os.remove(status)
    line = "cd %s && unset BUILD_DIR SALTRUNE_ROOT; %s; echo $? > %s" % (top, cmd, status)
    with TmuxTerm(folder, ["bash", "-c", line]) as t:
        for k in keys:
            settle(t)
            t.type(k)
        t.wait_dead(timeout=60)
        screen = t.screen()
    with open(status) as f:
        return int(f.read()), screen


@pytest.mark.parametrize("readme, line_no, lines", BLOCKS, ids=["%s line %d" % (r, n) for r, n, _ in BLOCKS])
def test_readme_block_runs_as_written(top, readme, line_no, lines, tmp_path):
    env = dict(os.environ)
    env.pop("BUILD_DIR", None)
    env.pop("SALTRUNE_ROOT", None)
    background = []
    try:
        for line in lines:
            cmd, comment = split_comment(line)
            if not cmd:
                continue
            if BACKGROUND in comment:
                bg = Background(cmd, top, env)
                bg.wait_started(values=SHOWS_VALUES in comment)
                background.append(bg)
                continue
            m = STATUS.search(comment)
            want = int(m.group(1)) if m else 0
            keyed = KEYS.search(comment)
            if keyed:
                rc, screen = run_keyed(cmd, keyed.group(1).split(), top, str(tmp_path))
                assert rc == want, "%s line %d: %s\nended %d, not %d:\n%s" % (
                    readme, line_no, cmd, rc, want, screen[-3000:])
                continue
            r = subprocess.run(["bash", "-c", cmd], cwd=top, env=env, capture_output=True, text=True,
                               timeout=STEP_TIMEOUT_S, stdin=subprocess.DEVNULL)
            assert r.returncode == want, "%s line %d: %s\nended %d, not %d:\n%s%s\n%s" % (
                readme, line_no, cmd, r.returncode, want, r.stdout[-3000:], r.stderr[-2000:],
                "".join(b.read()[-2000:] for b in background))
        for bg in reversed(background):
            rc = bg.interrupt()
            assert rc == 0, "%s line %d: %s ended %s at Ctrl-C:\n%s" % (readme, line_no, bg.cmd, rc, bg.out[-4000:])
    finally:
        for bg in background:
            if bg.p.poll() is None:
                os.killpg(bg.p.pid, signal.SIGKILL)
                bg.p.wait(10)
