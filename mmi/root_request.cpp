/*
 * Passes one shell line to the root and waits for the answer in _pMsg, overwriting what it held.
 * The root's queue id is kept once found. While it is -1, each call looks it up again.
 */
#include "root_request.hpp"

#include <cstdio>
#include <cstring>

#include "console_state.hpp"
#include "request.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/msqid.hpp"

int iRootShell(const std::string& sLine, int iWaitMs) {
    if (_lRootMSQID == -1) _lRootMSQID = MSQID_Get_Root();
    if (_lRootMSQID == -1) return -1;
    ModuleMessage& m = *_pMsg;
    // The extra byte is for the closing NUL, so a line of exactly sizeof abData is refused.
    if (sLine.size() + 1 > sizeof m.abData) {
        std::printf("\nERROR: command too long for the root\n");
        return -1;
    }
    const size_t uSend = saltrune::root::uSysCmdRequest(m, MT_CONSOLE_NAME, _iMyMSQID, sLine);
    saltrune::Exchange x(iWaitMs, &xConsolePort());
    saltrune::AskOptions o;
    o.bDropFirst = true;
    const ssize_t n = x.lAsk(m, _lRootMSQID, uSend, 40, o);
    if (n == saltrune::ASK_SEND_FAILED) {
        std::printf("\nERROR: could not send to the root\n");
        return -1;
    }
    if (n < 0) {
        std::printf("\nERROR: no answer from the root\n");
        return -1;
    }
    return static_cast<int>(n);
}
