// SrtpPoller: the GE SRTP master of one channel.
#include <cstdint>

#include "srtp.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads RtuConfigFiles up to revision 25.
const char* _sVersion = "$Revision: 1.25 $";

int main(int argc, char** argv) { prot::vProtMainWith(argc, argv, srtp::kSrtpProtocol, srtp::vAdjustEngine); }
