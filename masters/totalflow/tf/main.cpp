// TotalflowPoller: the Totalflow DB2 master of one channel.
#include "saltrune/module.hpp"
#include "totalflow.hpp"

uint8_t _fReconfigure = 0;

int main(int argc, char** argv) { totalflow::vTotalflowMain(argc, argv); }
