"""Simulated field devices for the RTUs of a unit description: one pymodbus
server per device, a Modbus/TCP server for each TCP address and a Modbus
RTU server on the device end of each COM port's pty pair, with one unit
per RTU address. When animated, the first holding registers of every unit
change once a second, as a running pump and a filling tank would."""
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
_PEERS = os.path.join(HERE, "..", "masters", "modbus", "tests", "process")
if _PEERS not in sys.path:
    sys.path.insert(0, _PEERS)
from field_peers import Farm  # noqa: E402

KEPT = 32  # registers and coils carried over a device restart


def sites_of(desc):
    """Device sites of a description: name -> (kind, where, RTU addresses);
    kind "tcp" with (host, port), or "rtu" with the COM number."""
    sites = {}
    for ch in desc["channels"]:
        for rtu in ch["rtus"]:
            if rtu["protocol"] == "modbus-tcp":
                host, port = rtu["device"].rsplit(":", 1)
                name, kind, where = "tcp:" + rtu["device"], "tcp", (host, int(port))
            else:
                name, kind, where = "com%d" % rtu["com"], "rtu", rtu["com"]
            sites.setdefault(name, (kind, where, []))[2].append(rtu["address"])
    return sites


class FieldDevices:
    """com_paths: COM number -> path of the device end of its line."""

    def __init__(self, desc, com_paths, animate=True):
        self.sites = sites_of(desc)
        self.com_paths = com_paths
        self.farms = {}
        self.kept = {}
        self._lock = threading.Lock()
        for name in self.sites:
            self.start(name)
        self._stop = threading.Event()
        self._tick = 0
        self._thread = None
        if animate:
            self._thread = threading.Thread(target=self._animate, daemon=True)
            self._thread.start()

    def site_of(self, unit):
        for name, (_, _, units) in self.sites.items():
            if unit in units:
                return name
        raise KeyError(unit)

    def start(self, name):
        """Starts a site's server, with the values it had when stopped."""
        kind, where, units = self.sites[name]
        if kind == "tcp":
            host, port = where
            if host != "127.0.0.1":
                raise ValueError(f"simulated devices listen on 127.0.0.1 only, not {host}")
            spec = {name: ("tcp", port)}
        else:
            spec = {name: ("rtu", self.com_paths[where])}
        farm = Farm(spec, units)
        # First start: distinct values that show which unit answered.
        kept = self.kept.pop(name, None) or {u: ([0, 0] + [100 * u + k for k in range(2, KEPT)], [0] * KEPT)
                                              for u in units}
        for unit, (hr, co) in kept.items():
            farm.set_hr(unit, 0, hr)
            farm.set_coils(unit, 0, co)
        with self._lock:
            self.farms[name] = farm

    def stop(self, name):
        """Stops a site's server: its devices go silent."""
        with self._lock:
            farm = self.farms.pop(name)
        self.kept[name] = {u: (farm.hr(u, 0, KEPT), farm.coils(u, 0, KEPT)) for u in farm.unit_ids}
        farm.close()

    def _farm(self, unit):
        with self._lock:
            return self.farms[self.site_of(unit)]

    def set_hr(self, unit, addr, values):
        self._farm(unit).set_hr(unit, addr, values)

    def hr(self, unit, addr, count):
        return self._farm(unit).hr(unit, addr, count)

    def set_coils(self, unit, addr, bits):
        self._farm(unit).set_coils(unit, addr, bits)

    def coils(self, unit, addr, count):
        return self._farm(unit).coils(unit, addr, count)

    def _animate(self):
        # Register 0 counts seconds, register 1 rises and falls between 0 and
        # 1000, coil 0 changes every five seconds; the rest stays as written.
        while not self._stop.wait(1.0):
            self._tick += 1
            t = self._tick
            wave = (t * 37) % 2000
            with self._lock:
                farms = list(self.farms.values())
            for farm in farms:
                for unit in farm.unit_ids:
                    farm.set_hr(unit, 0, [t & 0xFFFF, wave if wave <= 1000 else 2000 - wave])
                    farm.set_coils(unit, 0, [(t // 5) % 2])

    def close(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        with self._lock:
            farms, self.farms = list(self.farms.values()), {}
        for farm in farms:
            farm.close()
