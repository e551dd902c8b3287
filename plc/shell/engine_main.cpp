// PlcEngine: the PLC module, or the stand-alone PLC when its program name
// contains "RuvirAri".
#include <cstring>

#include "shell.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = saltrune::plc::PLC_VERSION;

int main(int argc, char** argv) {
    using namespace saltrune::plc;
    if (argc > 0 && argv[0] && std::strstr(argv[0], STANDALONE_MARK)) vRunStandalone(argc, argv);
    vRunModule(argc, argv);
}
