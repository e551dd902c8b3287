"""One listener for the device simulators: a loopback TCP or UDP socket,
its accept or datagram loop on a thread, a thread per connection, and a
close that stops them all and closes every socket it opened.

A simulator subclasses DeviceServer and gives serve_connection (TCP: one
accepted connection, closed afterwards) or serve_datagram (UDP: one
datagram; what it returns, when not None, goes back to the sender).

Hooks several simulators share: ports= binds several listening sockets
served by the one loop (a device with more than one port); spare=True
opens a second UDP socket (`other`) that answers instead of the bound one
while answer_from_spare() says so (a device answering from a foreign
port); on_accept(conn) runs before the connection thread starts;
serve_forever() runs the loop in the calling thread (a command line);
sock= adopts a socket bound elsewhere (a unix one) instead of binding.
"""

import select
import socket
import threading

LOOPBACK = "127.0.0.1"


class DeviceServer:
    # How often the loops look at the stop flag.
    POLL = 0.2

    def __init__(self, port=0, udp=False, backlog=8, host=LOOPBACK, start=True, ports=None, spare=False, sock=None):
        self.udp = udp
        self.socks = []
        self.other = None
        try:
            if sock is not None:
                self.socks.append(sock)
                if not udp:
                    sock.listen(backlog)
                sock.settimeout(self.POLL)
            for p in ([] if sock is not None else [port] if ports is None else ports):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
                self.socks.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, p))
                if not udp:
                    s.listen(backlog)
                s.settimeout(self.POLL)
            if spare:
                self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.other.bind((host, 0))
        except OSError:
            self._close_sockets()
            raise
        self.sock = self.socks[0]
        self.ports = [s.getsockname()[1] if s.family == socket.AF_INET else None for s in self.socks]
        self.port = self.ports[0]
        self.stopping = threading.Event()
        self.connections = 0
        self.accepts = []       # the index in ports of each accepted connection's port
        self._lock = threading.Lock()
        self.clients = set()    # open connections, shut down by close()
        self._threads = []
        self.thread = None
        if start:
            self.start()

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        return self

    def serve_forever(self):
        if self.udp:
            self._datagrams()
        else:
            self._accept()

    # ---- what a simulator gives

    def serve_connection(self, conn, peer):
        raise NotImplementedError

    def serve_datagram(self, data, peer):
        raise NotImplementedError

    def on_accept(self, conn):
        pass

    def answer_from_spare(self):
        return False

    # ---- the loops

    def _ready(self):
        """The bound sockets with something to read, [] after a poll without."""
        if len(self.socks) == 1:
            return self.socks
        r, _, _ = select.select(self.socks, [], [], self.POLL)
        return r

    def _accept(self):
        while not self.stopping.is_set():
            try:
                ready = self._ready()
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    conn, peer = s.accept()
                except (socket.timeout, BlockingIOError):
                    continue
                except OSError:
                    return
                self.accepts.append(self.socks.index(s))
                if not self._admit(conn, peer):
                    return

    def _admit(self, conn, peer):
        """Starts the thread of one accepted connection; False once stopping."""
        try:
            self.on_accept(conn)
        except OSError:
            conn.close()
            return True
        with self._lock:
            if self.stopping.is_set():
                conn.close()
                return False
            self.connections += 1
            self.clients.add(conn)
            t = threading.Thread(target=self._connection, args=(conn, peer), daemon=True)
            self._threads.append(t)
        t.start()
        return True

    def _connection(self, conn, peer):
        try:
            self.serve_connection(conn, peer)
        except OSError:
            pass
        finally:
            with self._lock:
                self.clients.discard(conn)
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
                    (self.other if self.other is not None and self.answer_from_spare() else self.sock).sendto(out, peer)
                except OSError:
                    return

    # ---- stop and clean-up

    def _close_sockets(self):
        for s in self.socks + ([self.other] if self.other is not None else []):
            try:
                s.close()
            except OSError:
                pass

    def close(self, timeout=2.0):
        self.stopping.set()
        with self._lock:
            conns = list(self.clients)
            threads = list(self._threads)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join(timeout)
        self._close_sockets()
        for t in threads:
            if t is not threading.current_thread():
                t.join(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
