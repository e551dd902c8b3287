// StoreAndForward: the store-and-forward module.
#include <cstdint>

#include "run.hpp"

uint8_t _fReconfigure = 0;
// The configuration file version and revision the module reads.
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) { return snf::iRunStoreAndForward(argc, argv); }
