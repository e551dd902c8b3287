// ModbusPoller: the Modbus RTU, ASCII, TCP and Plus master of one channel
// (also started as the generic pass-through master).
#include <cstdint>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revision 1.
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) { master::vMasterMain(argc, argv, master::kModbusEngine); }
