"""Reply texts of the cellular modem families (3GPP TS 27.007 and the
makers' GPS commands, sentences as NMEA 0183 has them) and a ModemSim that
answers them, for the modem monitor's tests.

Every reply is "\\r\\n<line>\\r\\n" lines ending in "\\r\\nOK\\r\\n".
"""

from .modem_sim import OK, ModemSim


def lines(*texts):
    """Information lines followed by the final OK."""
    return "".join("\r\n%s\r\n" % t for t in texts) + OK


def csq(rssi, ber=99):
    return lines("+CSQ: %d,%d" % (rssi, ber))


def ccid(iccid):
    return lines("+CCID: %s" % iccid)


def cereg(n, stat):
    return lines("+CEREG: %d,%d" % (n, stat))


def nmea_checksum(body):
    """XOR of the characters between '$' and '*'."""
    x = 0
    for c in body.encode("latin-1"):
        x ^= c
    return "%02X" % x


def rmc(talker, hhmmss, valid, lat, ns, lon, ew, ddmmyy):
    """An RMC sentence: time, status, position, speed, course, date."""
    body = "%sRMC,%s,%s,%s,%s,%s,%s,0.0,0.0,%s,,,A" % (talker, hhmmss, "A" if valid else "V", lat, ns, lon,
                                                       ew, ddmmyy)
    return "$%s*%s" % (body, nmea_checksum(body))


def gpsacp(hhmmss, lat, lon, ddmmyy, fix=3):
    """Default family (AT$GPSACP): time, latitude and longitude with their
    letters, hdop, altitude, fix, course, speeds, date, satellites."""
    return lines("$GPSACP: %s.000,%s,%s,1.0,120.0,%d,0.0,0.0,0.0,%s,07" % (hhmmss, lat, lon, fix, ddmmyy))


def ugrmc(hhmmss, lat, ns, lon, ew, ddmmyy, valid=True):
    """SARA-R4 family (AT+UGRMC?): the mode, then the GNSS RMC sentence."""
    return lines("+UGRMC: 1,%s" % rmc("GN", hhmmss + ".00", valid, lat, ns, lon, ew, ddmmyy))


def qgpsgnmea(hhmmss, lat, ns, lon, ew, ddmmyy, valid=True):
    """Quectel family (AT+QGPSGNMEA="RMC"): the GPS RMC sentence."""
    return lines("+QGPSGNMEA: %s" % rmc("GP", hhmmss + ".00", valid, lat, ns, lon, ew, ddmmyy))


class CellModem(ModemSim):
    """A modem that answers echo-off and the signal query; set_csq changes
    the strength it reports."""

    def __init__(self, path, rssi=17, ber=99):
        super().__init__(path, default=OK)
        self.on("ATE0V1", OK)
        self.set_csq(rssi, ber)

    def set_csq(self, rssi, ber=99):
        self.on("AT+CSQ", csq(rssi, ber))
        return self
