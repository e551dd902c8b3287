// ConsoleMmi: the technicians' menus on a serial line or a telnet login.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "console_state.hpp"
#include "menu.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.3 $";

int main(int argc, char** argv) {
    vVxDiagInit("DIAGMENU");
    // Without a third argument the level is 4. atoi turns text that is no number into 0, and
    // uDiagClamp bounds the result.
    vVxDiagSet(static_cast<uint16_t>(uDiagClamp(argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 4)));
    vVxDiagLog(DIAG_STATUS, "Diagnostic Menu Started for PID=%d", static_cast<int>(getpid()));
    _pDiagMask = _abDiagMask;
    bReadConsoleSettings();
    // Waits out a running reconfigure before the module starter and the console's IPC come up.
    vWaitForReconfigure();
    SAModule_Starter(argc, argv);
    iCreateConsoleIpc();
    // The buffer must outlive every menu, so it is freed only after MainMenu returns.
    _pMsg2 = static_cast<char*>(std::calloc(1, CONSOLE_MSG2_SIZE));
    char* pScratch = static_cast<char*>(std::calloc(1, 1025));
    if (int fd = saltrune::iOpenServiceLog(argv[4]); fd >= 0) close(fd);
    vReadCustomer("customer");
    MainMenu();
    std::free(pScratch);
    std::free(_pMsg2);
    CleanShutdown();
}
