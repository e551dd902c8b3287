"""Interfaces for the router in the test's own network namespace (the test
runs under unshare --net --map-root-user): veth pairs on private addresses
whose far ends sit in a second namespace, where the test's peers are."""

import ctypes
import os
import socket
import subprocess
import time

import pytest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, ns=None):
    cmd = ["ip", *args]
    if ns is not None:
        cmd = ["nsenter", "--net=" + ns.path] + cmd
    return subprocess.run(cmd, capture_output=True, text=True, timeout=10)


class PeerNamespace:
    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.proc = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        self.path = "/proc/%d/ns/net" % self.proc.pid
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if os.readlink(self.path) != own:
                    return
            except OSError:
                pass
            time.sleep(0.01)
        self.close()
        pytest.skip("no second network namespace")

    def socket(self, bind=None):
        """A UDP socket made inside this namespace (it stays there)."""
        back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(self.path, os.O_RDONLY)
        try:
            if _libc.setns(there, CLONE_NEWNET) != 0:
                pytest.fail("setns: errno %d" % ctypes.get_errno())
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if bind:
                s.bind(bind)
        finally:
            _libc.setns(back, CLONE_NEWNET)
            os.close(back)
            os.close(there)
        return s

    def close(self):
        self.proc.kill()
        self.proc.wait(5)


def veth(name, peer_name, ns, addr, peer_addr):
    r = ip("link", "add", name, "type", "veth", "peer", "name", peer_name)
    if r.returncode != 0:
        pytest.skip("veth pairs cannot be made here: " + r.stderr.strip())
    for args in (("link", "set", peer_name, "netns", str(ns.proc.pid)), ("addr", "add", addr, "dev", name),
                 ("link", "set", name, "up")):
        r = ip(*args)
        assert r.returncode == 0, r.stderr
    for args in (("addr", "add", peer_addr, "dev", peer_name), ("link", "set", peer_name, "up"),
                 ("link", "set", "lo", "up")):
        r = ip(*args, ns=ns)
        assert r.returncode == 0, r.stderr


def receive_all(sock, want, timeout=5.0):
    """Datagrams until `want` of them came or the time is up."""
    sock.settimeout(0.05)
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        try:
            got.append(sock.recv(4096))
        except socket.timeout:
            pass
    return got
