// S7Poller: the Siemens S7 master of one channel.
#include <cstdint>

#include "master.hpp"
#include "s7_poller.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revisions up to 2.
const char* _sVersion = "$Revision: 1.2 $";

int main(int argc, char** argv) { master::vMasterMain(argc, argv, master::s7p::kS7Engine); }
