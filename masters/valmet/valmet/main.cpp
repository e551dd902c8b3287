// ValmetPoller: the Valmet Series 5 master of one channel.
#include <cstdint>

#include "master.hpp"
#include "saltrune/module.hpp"
#include "series5.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads RtuConfigFiles up to revision 3.
const char* _sVersion = "$Revision: 1.3 $";

int main(int argc, char** argv) { master::vMasterMain(argc, argv, valmet::kSeries5Engine); }
