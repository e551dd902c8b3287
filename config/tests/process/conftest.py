"""Shared fixtures of the compiler's process tests: a scratch working
directory and the compiler under test."""
import os
import subprocess

import pytest

from saltrune_test.fixtures import scratch  # noqa: F401


@pytest.fixture
def compiler():
    path = os.environ.get("UFF_COMPILER", "UffCompiler")
    if os.sep in path and not os.access(path, os.X_OK):
        pytest.skip("compiler not built: %s" % path)
    return path


@pytest.fixture
def workdir(tmp_path):
    wd = tmp_path / "wd"
    wd.mkdir()
    return wd


@pytest.fixture
def run_compiler(compiler, workdir):
    """Runs the compiler in the working directory. files: name -> bytes or
    text written there first. Returns the CompletedProcess (bytes output)."""

    def run(*args, stdin=b"", files=None, timeout=120):
        for name, data in (files or {}).items():
            mode = "wb" if isinstance(data, bytes) else "w"
            with open(workdir / name, mode) as f:
                f.write(data)
        env = dict(os.environ)
        env["SALTRUNE_ROOT"] = str(workdir / "sysroot")  # nothing of the machine is read
        return subprocess.run([compiler, *args], cwd=workdir, input=stdin,
                              capture_output=True, timeout=timeout, env=env)

    return run


