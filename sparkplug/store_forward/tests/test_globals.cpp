// The globals every program linking the runtime library defines.
#include <cstdint>

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";
