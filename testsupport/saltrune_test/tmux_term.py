"""A terminal for tests of the menu programs, driven through tmux the way a
person types: a pane of its own tmux server (its socket in a folder of the
test), keys sent with send-keys, the screen read with capture-pane.

    with TmuxTerm(folder, ["sh", "/path/console.sh"]) as t:
        t.wait_for("Make selection:")
        t.type("4")
        t.wait_for("Unknown Option")
"""
import os
import shlex
import subprocess
import time


class TmuxError(Exception):
    pass


class TmuxTerm:
    def __init__(self, folder, argv, width=120, height=50, history=5000):
        self.socket = os.path.join(folder, "tmux.sock")
        self.session = "t"
        # The pane stays after its program ends, so its last screen can be
        # read: set before the program starts, which may end at once.
        self._tmux("start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                   "set-option", "-g", "history-limit", str(history), ";",
                   "new-session", "-d", "-s", self.session, "-x", str(width), "-y", str(height),
                   " ".join(shlex.quote(a) for a in argv))

    def _tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True, text=True, timeout=10)
        if check and r.returncode != 0:
            raise TmuxError("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def keys(self, *keys):
        """send-keys as tmux names them ("Enter", "C-c", "BSpace")."""
        self._tmux("send-keys", "-t", self.session, *keys)

    def type(self, text, enter=True):
        """Types the text literally, then Enter."""
        if text:
            self._tmux("send-keys", "-t", self.session, "-l", "--", text)
        if enter:
            self.keys("Enter")

    def screen(self):
        """The pane's text with its scroll-back, trailing blanks cut."""
        out = self._tmux("capture-pane", "-p", "-J", "-S", "-", "-t", self.session, check=False)
        return "\n".join(l.rstrip() for l in out.splitlines())

    def wait_for(self, text, timeout=15.0, after=0):
        """Waits until text shows at or after character offset after of the
        screen; returns the screen. Raises with the screen when it does not."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if s.find(text, after) >= 0:
                return s
            if time.monotonic() > deadline:
                raise TmuxError("%r not on the screen within %.0f s:\n%s" % (text, timeout, s[-3000:]))
            time.sleep(0.05)

    def count(self, text):
        return self.screen().count(text)

    def wait_count(self, text, n, timeout=15.0):
        """Waits until text shows n times (a redrawn screen, a new prompt)."""
        deadline = time.monotonic() + timeout
        while self.count(text) < n:
            if time.monotonic() > deadline:
                raise TmuxError("%r not %d times within %.0f s:\n%s" % (text, n, timeout, self.screen()[-3000:]))
            time.sleep(0.05)
        return self.screen()

    def pane_pid(self):
        return int(self._tmux("display-message", "-p", "-t", self.session, "#{pane_pid}").strip())

    def pane_dead(self):
        return self._tmux("display-message", "-p", "-t", self.session, "#{pane_dead}", check=False).strip() == "1"

    def wait_dead(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while not self.pane_dead():
            if time.monotonic() > deadline:
                raise TmuxError("the pane's program did not end:\n" + self.screen()[-3000:])
            time.sleep(0.05)

    def close(self):
        self._tmux("kill-server", check=False)
        try:
            os.remove(self.socket)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
