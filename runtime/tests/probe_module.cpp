// A minimal module for the process tests: it starts like every module,
// reads nothing but the header of its file, runs the library's control
// thread and answers type-2000 requests with their first payload word.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 2.5 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    // PROBE_NO_CONFIG: register only, as the masters do.
    const bool bNoConfig = std::getenv("PROBE_NO_CONFIG") != nullptr;
    Module_Starter(argc, argv, bNoConfig ? nullptr : &fp);
    vVxDiagLog(DIAG_STATUS, "Probe running, queue %d", _iMyMSQID);

    if (saltrune::iStartThread(CheckMessages) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    // PROBE_FIND=name: look the name up at the root, as modules do at start.
    if (const char* name = std::getenv("PROBE_FIND"))
        vVxDiagLog(DIAG_STATUS, "Found %s at %d", name, MSQID_Find_Root(name));

    while (!_fReconfigure) {
        ssize_t n = saltrune::lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, MT_MAIN_LOOP);
        saltrune::vDrainSignalLog();
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) break;
            continue;
        }
        if (_fReconfigure) break;
        if ((_pMsg->uCmd & MSG_REPLY) || _pMsg->iReplyId == -1 || _pMsg->lType != MT_REQUEST) continue;
        const int32_t w = _pMsg->iWord0();
        const int iTo = saltrune::iMakeReply(_pMsg, _iMyMSQID);
        _pMsg->vSetWord0(w);
        saltrune::iMsgSend(iTo, _pMsg, uSendLen(4));
    }
    if (fp) std::fclose(fp);
    // A stop in progress belongs to the control thread, which ends the process.
    while (_fReconfigure) pause();
    vVxDiagLog(DIAG_STATUS, "Exiting");
    return 0;
}
