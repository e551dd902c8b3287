"""A TCP relay between the master and node-snap7's server: the S7 session
(TPKT frames, version byte 3) goes through as it is; any other frame is a
pass-through request, kept for the test and answered with the test's
scripted pieces instead of reaching the server."""

import select
import socket
import threading
import time


class PassProxy:
    def __init__(self, listen_port, target_port, host="127.0.0.1"):
        self.target = (host, target_port)
        self.srv = socket.create_server((host, listen_port))
        self.script = []   # (pause before, bytes) pieces of the next answer
        self.seen = []     # pass-through requests as they arrived
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def answer(self, pieces):
        self.script = list(pieces)

    def _serve(self):
        self.srv.settimeout(0.2)
        while not self.stop.is_set():
            try:
                client, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            server = socket.create_connection(self.target, timeout=5)
            self._relay(client, server)

    def _relay(self, client, server):
        try:
            while not self.stop.is_set():
                ready, _, _ = select.select([client, server], [], [], 0.2)
                for s in ready:
                    data = s.recv(4096)
                    if not data:
                        return
                    if s is server:
                        client.sendall(data)
                    elif data[0] == 3:
                        server.sendall(data)
                    else:
                        self.seen.append(data)
                        for pause, piece in self.script:
                            time.sleep(pause)
                            client.sendall(piece)
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def close(self):
        self.stop.set()
        self.srv.close()
        self.thread.join(5)
