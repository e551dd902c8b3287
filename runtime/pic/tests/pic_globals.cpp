// Every program of the system defines the reconfigure flag the runtime library reads.
#include <cstdint>

uint8_t _fReconfigure = 0;
