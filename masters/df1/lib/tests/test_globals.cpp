// What a module program defines and the runtime refers to.
#include <cstdint>

uint8_t _fReconfigure = 0;
