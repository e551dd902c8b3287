"""Runs a stand-alone command-line tool in a scratch root: a SALTRUNE_ROOT
with /tmp/saltrune and a working directory of its own, no queues."""
import os
import subprocess

from .harness import program_path


class ToolRoot:
    def __init__(self, tmp_path, var):
        """tmp_path: pytest's folder of the test; var: the environment
        variable that names the built tool."""
        self.program = program_path(var)
        self.root = tmp_path / "root"
        self.wd = tmp_path / "wd"
        (self.root / "tmp" / "saltrune").mkdir(parents=True)
        self.wd.mkdir()

    def path(self, p):
        """A fixed path of the unit (/tmp/saltrune/...) inside the root."""
        return self.root / p.lstrip("/")

    def env(self):
        """The environment the tool runs in: this one with SALTRUNE_ROOT."""
        env = dict(os.environ)
        env["SALTRUNE_ROOT"] = str(self.root)
        return env

    def run(self, *args, stdin=b"", timeout=60, check_status=None):
        """The tool's CompletedProcess (bytes output); check_status, when
        given, is the exit status expected."""
        p = subprocess.run([self.program, *[str(a) for a in args]], cwd=self.wd, input=stdin,
                           capture_output=True, timeout=timeout, env=self.env())
        if check_status is not None:
            assert p.returncode == check_status, (p.returncode, p.stdout, p.stderr)
        return p
