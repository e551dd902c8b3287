#!/usr/bin/env python3
"""Proves that a change to the compiler leaves what it writes unchanged.

  collect OUT --compiler C [--pytest DIR ...]
      Gathers the UFF set into OUT/uff: demo/SAMPLE.UFF, the fuzz seeds, and
      every UFF file the given process tests hand to the compiler (they run
      with a capturing stand-in for UFF_COMPILER). Then writes the reference
      trees of compiler C into OUT/trees.
  trees OUT --compiler C
      Writes the trees of the UFF set in OUT/uff with compiler C into OUT/trees.
  check REF --compiler C
      Compiles REF/uff with compiler C and compares every file, its mode, the
      exit code and the report with REF/trees. Exit 0 when all agree, 1 on a
      difference, 77 when there is no reference.
  capture ARGS...   (internal) the stand-in compiler of collect.

The listing file "findfirst" carries file dates and is left out. Owners
are compared where the reference lists them (file "owners" of each tree).
Every UFF is compiled three ways: "-N", the full tree with boot files, and
"-c" (individual download files)."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_MAIN = os.path.normpath(os.path.join(_HERE, "..", ".."))
VARIANTS = {"n": ["-N"], "boot": [], "c": ["-c", "-N"]}
SKIP = 77


def _uff_names(directory):
    return sorted(n for n in os.listdir(directory) if n.lower().endswith(".uff"))


def capture(args):
    """Stand-in compiler: keeps a copy of every UFF file in the working
    directory, then runs the real compiler with the same arguments."""
    store = os.environ["TREE_CAPTURE"]
    os.makedirs(store, exist_ok=True)
    for name in _uff_names("."):
        try:
            data = open(name, "rb").read()
        except OSError:
            continue
        digest = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(store, "t_%s.uff" % digest), "wb") as f:
            f.write(data)
    real = os.environ["TREE_REAL_COMPILER"]
    os.execv(real, [real, *args])


def collect(out, compiler, pytest_dirs):
    uffs = os.path.join(out, "uff")
    os.makedirs(uffs, exist_ok=True)
    shutil.copyfile(os.path.join(_MAIN, "demo", "SAMPLE.UFF"), os.path.join(uffs, "SAMPLE.uff"))
    seeds = os.path.join(_HERE, "corpus", "fuzz_uff")
    for name in os.listdir(seeds):
        shutil.copyfile(os.path.join(seeds, name), os.path.join(uffs, "seed_" + name))
    with tempfile.TemporaryDirectory() as tmp:
        wrapper = os.path.join(tmp, "UffCompiler")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s %s capture \"$@\"\n" % (sys.executable, os.path.abspath(__file__)))
        os.chmod(wrapper, 0o755)
        env = dict(os.environ)
        env.update(UFF_COMPILER=wrapper, TREE_CAPTURE=uffs, TREE_REAL_COMPILER=os.path.abspath(compiler))
        support = os.path.join(_MAIN, "testsupport")
        env["PYTHONPATH"] = support + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        for d in pytest_dirs:
            subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", d],
                           env=env, timeout=900)
    # A test may write into the UFF only after a first compile; keep what was seen.
    print("%d UFF files in %s" % (len(_uff_names(uffs)), uffs))
    trees(out, compiler)


def _compile(compiler, uff_path, args, dest):
    """Compiles one UFF in a scratch directory; the tree, the exit code and
    the report (with the scratch path taken out) land in dest."""
    with tempfile.TemporaryDirectory() as tmp:
        wd = os.path.join(tmp, "wd")
        os.makedirs(wd)
        shutil.copyfile(uff_path, os.path.join(wd, "ORLO.UFF"))
        env = dict(os.environ)
        env["SALTRUNE_ROOT"] = os.path.join(wd, "sysroot")
        try:
            r = subprocess.run([compiler, "-f", "ORLO.UFF", *args], cwd=wd, input=b"",
                               capture_output=True, timeout=120, env=env)
            code, report = r.returncode, (r.stdout + b"\n--stderr--\n" + r.stderr)
        except subprocess.TimeoutExpired:
            code, report = "timeout", b""
        os.remove(os.path.join(wd, "ORLO.UFF"))
        shutil.copytree(wd, os.path.join(dest, "tree"), symlinks=True)
        owners = _owners(wd)
    # The copy does not keep owners; they are listed beside it.
    with open(os.path.join(dest, "owners"), "w") as f:
        f.writelines("%d:%d %s\n" % (uid, gid, rel) for rel, (uid, gid) in sorted(owners.items()))
    with open(os.path.join(dest, "exit"), "w") as f:
        f.write("%s\n" % code)
    with open(os.path.join(dest, "report"), "wb") as f:
        f.write(report.replace(os.fsencode(wd), b"<WD>").replace(os.fsencode(tmp), b"<TMP>"))


def trees(out, compiler):
    target = os.path.join(out, "trees")
    shutil.rmtree(target, ignore_errors=True)
    for name in _uff_names(os.path.join(out, "uff")):
        for variant, args in VARIANTS.items():
            _compile(compiler, os.path.join(out, "uff", name), args,
                     os.path.join(target, name, variant))


def _owners(root):
    """relative path -> (uid, gid) for every entry under root."""
    found = {}
    for base, dirs, files in os.walk(root):
        for n in dirs + files:
            if n == "findfirst":
                continue
            p = os.path.join(base, n)
            st = os.lstat(p)
            found[os.path.relpath(p, root)] = (st.st_uid, st.st_gid)
    return found


def _listing(root):
    """relative path -> (mode, bytes or link target) for every entry under root."""
    found = {}
    for base, dirs, files in os.walk(root):
        for n in dirs + files:
            if n == "findfirst":
                continue  # the wildcard listing: file dates, no part of the tree
            p = os.path.join(base, n)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            if os.path.islink(p):
                found[rel] = (st.st_mode, os.readlink(p))
            elif os.path.isdir(p):
                found[rel] = (st.st_mode, None)
            else:
                found[rel] = (st.st_mode, open(p, "rb").read())
    return found


def check(ref, compiler):
    if not ref or not os.path.isdir(os.path.join(ref, "trees")):
        print("no reference trees (set SALTRUNE_TREE_REF or pass REF)")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        os.symlink(os.path.join(os.path.abspath(ref), "uff"), os.path.join(tmp, "uff"))
        trees(tmp, compiler)
        a, b = _listing(os.path.join(ref, "trees")), _listing(os.path.join(tmp, "trees"))
    bad = 0
    for rel in sorted(set(a) | set(b)):
        if rel not in b:
            print("missing now: %s" % rel)
        elif rel not in a:
            if os.path.basename(rel) == "owners":
                continue  # a reference from before owners were listed
            print("new now: %s" % rel)
        elif a[rel] != b[rel]:
            print("differs: %s (mode %o/%o)" % (rel, a[rel][0], b[rel][0]))
        else:
            continue
        bad += 1
    n = len(_uff_names(os.path.join(ref, "uff")))
    print("%d UFF files x %d ways, %d entries compared, %d differ" % (n, len(VARIANTS), len(a), bad))
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "capture":
        capture(argv[2:])
        return 0
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["collect", "trees", "check"])
    p.add_argument("dir", nargs="?", default=os.environ.get("SALTRUNE_TREE_REF", ""))
    p.add_argument("--compiler", required=True)
    p.add_argument("--pytest", action="append", default=[])
    a = p.parse_args(argv[1:])
    compiler = os.path.abspath(a.compiler)
    if a.mode == "collect":
        collect(a.dir, compiler, a.pytest)
        return 0
    if a.mode == "trees":
        trees(a.dir, compiler)
        return 0
    return check(a.dir, compiler)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
