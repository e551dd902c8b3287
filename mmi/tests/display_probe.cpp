// A test driver for the shared displays on a running unit that no menu of
// the console reaches yet (the node table, the walk of the channels'
// processes), and a plain reader of the others for tests that count polls:
// it starts as the console does (own queue and segment, vInitGlobals) and
// prints one display.
//   mmi_display_probe channels | rtdbs | processes | rtus N | status N | extended N
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_state.hpp"
#include "displays.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/msqid.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.3 $";

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    vVxDiagInit("MMIPROBE");
    _pDiagMask = _abDiagMask;
    _pMsg = MSQID_Get_Buffer();
    if (!_pMsg) return 1;
    iCreateConsoleIpc();
    vInitGlobals();
    const int ch = argc > 2 ? std::atoi(argv[2]) : 1;
    int n = -1;
    if (std::strcmp(argv[1], "channels") == 0) vDisplayChannels();
    else if (std::strcmp(argv[1], "rtdbs") == 0) vDisplayRtdbs();
    else if (std::strcmp(argv[1], "rtus") == 0) n = wDisplayRtus(ch);
    else if (std::strcmp(argv[1], "status") == 0) n = wDisplayRtuStatus(ch);
    else if (std::strcmp(argv[1], "extended") == 0) n = wDisplayRtuExtended(ch);
    else if (std::strcmp(argv[1], "processes") == 0) {
        const int32_t lRoot = _lMSQCOUNT;
        vInitChannels();
        const int32_t lOnce = _lMSQCOUNT;
        vInitChannels();
        std::printf("root %d once %d twice %d", lRoot, lOnce, _lMSQCOUNT);
    }
    std::printf("\n[result %d]\n", n);
    CleanShutdown();
}
