// PodMaster: the internal master of a channel.
#include <cstdint>

#include "pod_master.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) { saltrune::pod::vPodMain(argc, argv); }
