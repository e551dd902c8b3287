// FinsPoller: the Omron FINS master of one channel.
#include <cstdint>

#include "fins.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads RtuConfigFiles up to revision 3.
const char* _sVersion = "$Revision: 1.3 $";

int main(int argc, char** argv) { prot::vProtMain(argc, argv, fins::kFinsProtocol); }
