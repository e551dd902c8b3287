// DnpPoller: the DNP3 master of one channel.
#include <cstdint>

#include "dnp_poller.hpp"
#include "master.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

int main(int argc, char** argv) { master::vMasterMain(argc, argv, master::dnp::kDnpEngine); }
