"""An OMNI flow computer as the gateway's OMNI rows see it, on a pymodbus
unit: 32-bit registers, each two Modbus holding registers high word
first, in two blocks as the gateway polls them: points 40101 on from
Modbus register 100, points 40201 on from register 200.

- Archive: Max, Curr and Reqst at ARCH_TRG; a number written into Reqst
  presents that record in the nine registers at ARCH_DATA.
- Event (alarm) report: time stamp at EVT_TS; a command written into
  EVT_CMD prepares the report, steps the change marker EVT_MARK and
  clears the command register.
- Miscellaneous report: five trigger registers at MISC_TRG; a report code
  written into MISC_CMD steps MISC_MARK and clears bits 19 to 23 of the
  command register (the others stay as they were).

Every value written is kept in `writes` as (point, value), in order."""

import threading

ARCH_TRG, ARCH_DATA = 40101, 40201
EVT_TS, EVT_CMD, EVT_RUN, EVT_INH, EVT_MARK = 40111, 40113, 40114, 40115, 40211
MISC_TRG, MISC_CMD, MISC_INH, MISC_MARK = 40121, 40126, 40127, 40212
COMMAND_BITS = 0xF80000


def record(n):
    """The nine data registers of archive record n."""
    return [n * 1000 + k for k in range(9)]


BLOCKS = (40101, 40201)


def regs_of(point):
    start = BLOCKS[1] if point >= BLOCKS[1] else BLOCKS[0]
    return start - 40001 + 2 * (point - start)


def point_of(reg):
    start = BLOCKS[1] if reg >= BLOCKS[1] - 40001 else BLOCKS[0]
    return start + (reg - (start - 40001)) // 2


class OmniDevice:
    def __init__(self, farm, unit, size=300):
        from pymodbus.datastore import ModbusSequentialDataBlock

        device = self

        class Block(ModbusSequentialDataBlock):
            def setValues(self, address, values):
                device._written(address, list(values))

        self._set = ModbusSequentialDataBlock.setValues  # without the device's reaction
        self.lock = threading.RLock()
        self.block = Block(0, [0] * size)
        farm.units[unit].store["h"] = self.block
        self.writes = []
        self.acks = 0x1234  # the low bits a command register keeps
        self.takes_requests = True  # False: the archive request register keeps its value

    # -- 32-bit registers
    def get(self, point):
        with self.lock:
            hi, lo = self.block.getValues(regs_of(point), 2)
            v = hi << 16 | lo
            return v - (1 << 32) if v & 0x80000000 else v

    def put(self, point, *values):
        with self.lock:
            for i, v in enumerate(values):
                v &= 0xFFFFFFFF
                self._set(self.block, regs_of(point + i), [v >> 16, v & 0xFFFF])

    def _written(self, address, values):
        with self.lock:
            if (address - 100) % 2 or len(values) % 2:
                self._set(self.block, address, values)
                self.writes.append(("odd", address, values))
                return
            points = [point_of(address + i) for i in range(0, len(values), 2)]
            before = {p: self.get(p) for p in points}
            self._set(self.block, address, values)
            for point in points:
                value = self.get(point)
                self.writes.append((point, value))
                if point == ARCH_TRG + 2 and not self.takes_requests:
                    self.put(point, before[point])
                    continue
                self._react(point, value)

    def _react(self, point, value):
        if point == ARCH_TRG + 2:
            self.put(ARCH_DATA, *record(value))
        elif point == EVT_CMD and value:
            self.put(EVT_MARK, self.get(EVT_MARK) + 1)
            self.put(EVT_CMD, 0)
        elif point == MISC_CMD and value & COMMAND_BITS:
            self.put(MISC_MARK, self.get(MISC_MARK) + 1)
            self.put(MISC_CMD, self.acks)

    def writes_to(self, point):
        with self.lock:
            return [v for p, v in self.writes if p == point]
