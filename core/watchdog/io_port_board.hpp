// The optional I/O-port board: three 8-bit ports at base, base + 1 and
// base + 2. The pulser only sees this interface, so a board with another
// access method is a new backend, not new code in the pulser.
#pragma once

#include <cstdint>
#include <memory>

inline constexpr unsigned IO_PORT_COUNT = 3;
inline constexpr uint16_t IO_PORT_DEFAULT_BASE = 0x378;

class IoPortBoard {
public:
    virtual ~IoPortBoard() = default;
    // Port base + uIndex (0 to 2); 0 or -1.
    virtual int iWrite(unsigned uIndex, uint8_t bValue) = 0;
    virtual int iRead(unsigned uIndex, uint8_t* pbValue) = 0;
};

// Access through the kernel's port device (/dev/port under the unit root):
// granted when it opens for reading and writing; null otherwise.
std::unique_ptr<IoPortBoard> pOpenPortDevice(uint16_t uBase);
