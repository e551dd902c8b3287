"""The firmware-update dialogue of a Quectel modem, on a ModemSim.

AT+QFLST lists the packages the modem holds, AT+QFDEL removes one,
AT+QFUPL answers CONNECT (or ERROR) and then takes the announced number
of octets as binary data before its "+QFUPL: <size>,<checksum>" line,
and AT+QFOTADL answers OK and, a little later, the end report
'+QIND: "FOTA","END",<code>'. What arrived is kept: the upload's octets
and the sizes of the reads they came in, with their times, so a test can
see the chunks the sender wrote.
"""

import threading
import time

from saltrune_test.modem_sim import ERROR, OK


def xor_checksum(data):
    """The XOR of the data's little-endian 16-bit words (an odd last octet
    pairs with a zero high octet)."""
    s = 0
    for i in range(0, len(data), 2):
        s ^= data[i] | ((data[i + 1] << 8) if i + 1 < len(data) else 0)
    return s


class FotaModem:
    def __init__(self, sim, held=(), refuse=False, end_code="0", end_delay=0.3):
        self.sim = sim
        self.held = list(held)        # package names in EUFS:/fota
        self.refuse = refuse          # AT+QFUPL answers ERROR
        self.end_code = end_code      # text after ,"END", (None: no end report)
        self.end_delay = end_delay
        self.expected = 0
        self.uploaded = bytearray()
        self.arrivals = []            # (monotonic time, octets) per read
        self._timers = []
        sim.on("AT+QFLST", self._list)
        sim.on("AT+QFDEL", self._delete)
        sim.on("AT+QFUPL", self._upload)
        sim.on("AT+QFOTADL", self._update)

    def _list(self, sim, command):
        return "".join('\r\n+QFLST: "EUFS:/fota/%s",1024' % n for n in self.held) + OK

    def _delete(self, sim, command):
        self.held = [n for n in self.held if n not in command]
        return OK

    def _upload(self, sim, command):
        if self.refuse:
            return ERROR
        self.expected = int(command.rsplit(",", 1)[1])
        self.uploaded = bytearray()
        sim.sink = self._take
        return "\r\nCONNECT\r\n"

    def _take(self, data):
        need = self.expected - len(self.uploaded)
        part, rest = data[:need], data[need:]
        self.uploaded += part
        self.arrivals.append((time.monotonic(), len(part)))
        if len(self.uploaded) >= self.expected:
            self.sim.sink = None
            self.sim.write("\r\n+QFUPL: %d,%x\r\n\r\nOK\r\n" % (self.expected, xor_checksum(self.uploaded)))
        return rest

    def _update(self, sim, command):
        if self.end_code is not None:
            t = threading.Timer(self.end_delay,
                                lambda: sim.write('\r\n+QIND: "FOTA","END",%s\r\n' % self.end_code))
            t.daemon = True
            t.start()
            self._timers.append(t)
        return OK

    def bursts(self, gap=0.1):
        """Octets per write of the sender: reads closer than gap seconds
        are one write (the sender pauses for its reply window between)."""
        out = []
        last = None
        for t, n in self.arrivals:
            if last is not None and t - last < gap:
                out[-1] += n
            else:
                out.append(n)
            last = t
        return out

    def close(self):
        for t in self._timers:
            t.cancel()
