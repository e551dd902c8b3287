// TotalflowPoller: the Totalflow DB2 master of one channel.
#include "saltrune/module.hpp"
#include "totalflow.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads RtuConfigFiles up to revision 21.
const char* _sVersion = "$Revision: 1.21 $";

int main(int argc, char** argv) { totalflow::vTotalflowMain(argc, argv); }
