// BacnetPoller: the BACnet/IP master of one channel.
#include <cstdint>

#include "bacnet_poller.hpp"
#include "master.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revisions up to 2.
const char* _sVersion = "$Revision: 1.02 $";

int main(int argc, char** argv) { master::vMasterMain(argc, argv, master::bac::kBacnetEngine); }
