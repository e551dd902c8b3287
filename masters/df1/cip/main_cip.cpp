// CipPoller: the Logix tag master of one channel over EtherNet/IP.
#include <cstdint>

#include "cip.hpp"
#include "master.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revision 1.
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) { master::vMasterMain(argc, argv, cip::kCipEngine); }
