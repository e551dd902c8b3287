// TanoPoller: the TANO Model 100 master of one channel.
#include <cstdint>

#include "tano.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads RtuConfigFiles up to revision 5.
const char* _sVersion = "$Revision: 1.5 $";

int main(int argc, char** argv) { prot::vProtMainWith(argc, argv, tano::kTanoProtocol, tano::vAdjustEngine); }
