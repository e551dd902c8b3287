// CspPoller: the PCCC master of one channel over DF1 lines, DH+ and CSP on TCP.
#include <cstdint>

#include "df1_poller.hpp"
#include "master.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
// Version 1 reads the compiler's RtuConfigFile revision 1.
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) {
    df1p::g_program = df1p::Program::Csp;
    master::vMasterMain(argc, argv, df1p::kCspEngine);
}
