// SosPoller: the SOS Modbus master of one channel, with the OMNI
// flow-computer report upload and template download.
#include <cstdint>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "sos.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revision 1.
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) {
    vVxDiagLog(DIAG_STATUS, "Call Module_Starter()");
    master::vMasterMain(argc, argv, master::sos::kSosEngine);
}
