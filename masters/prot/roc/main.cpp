// RocPoller: the Fisher ROC Plus master of one channel.
#include <cstdint>

#include "roc.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads RtuConfigFiles up to revision 4.
const char* _sVersion = "$Revision: 1.4 $";

int main(int argc, char** argv) { prot::vProtMainEngine(argc, argv, roc::kRocProtocol, roc::xRocEngine()); }
