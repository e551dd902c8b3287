"""One listener for the device simulators: a loopback TCP or UDP socket,
its accept or datagram loop on a thread, a thread per connection, and a
close that stops them all and closes every socket it opened.

A simulator subclasses DeviceServer and gives serve_connection (TCP: one
accepted connection, closed afterwards) or serve_datagram (UDP: one
datagram; what it returns, when not None, goes back to the sender).
"""

import socket
import threading

LOOPBACK = "127.0.0.1"


class DeviceServer:
    # How often the loops look at the stop flag.
    POLL = 0.2

    def __init__(self, port=0, udp=False, backlog=8, host=LOOPBACK, start=True):
        self.udp = udp
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((host, port))
            if not udp:
                self.sock.listen(backlog)
            self.sock.settimeout(self.POLL)
        except OSError:
            self.sock.close()
            raise
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.connections = 0
        self._lock = threading.Lock()
        self._open = set()
        self._threads = []
        self.thread = None
        if start:
            self.start()

    def start(self):
        self.thread = threading.Thread(target=self._datagrams if self.udp else self._accept, daemon=True)
        self.thread.start()
        return self

    # ---- what a simulator gives

    def serve_connection(self, conn, peer):
        raise NotImplementedError

    def serve_datagram(self, data, peer):
        raise NotImplementedError

    # ---- the loops

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                if self.stopping.is_set():
                    conn.close()
                    return
                self.connections += 1
                self._open.add(conn)
                t = threading.Thread(target=self._connection, args=(conn, peer), daemon=True)
                self._threads.append(t)
            t.start()

    def _connection(self, conn, peer):
        try:
            self.serve_connection(conn, peer)
        except OSError:
            pass
        finally:
            with self._lock:
                self._open.discard(conn)
            conn.close()

    def _datagrams(self):
        while not self.stopping.is_set():
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            out = self.serve_datagram(data, peer)
            if out:
                try:
                    self.sock.sendto(out, peer)
                except OSError:
                    return

    # ---- stop and clean-up

    def close(self, timeout=2.0):
        self.stopping.set()
        with self._lock:
            conns = list(self._open)
            threads = list(self._threads)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join(timeout)
        self.sock.close()
        for t in threads:
            if t is not threading.current_thread():
                t.join(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
