// A minimal module for the process tests: it starts like every module,
// reads nothing but the header of its file, runs the library's control
// thread and answers type-2000 requests with their first payload word.
// Started under a name containing "Poller" (or with PROBE_NO_CONFIG) it acts
// as a master does: registered only, taking every CMD_CONFIGURE in its loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "saltrune/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 2.5 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

// One configuration file per RTU, as the masters take them.
static void vTakeConfiguration(size_t uLen) {
    saltrune::ByteReader r(_pMsg->abData, uLen > MSG_HEAD_LEN ? uLen - MSG_HEAD_LEN : 0);
    const std::string path(r.sCString());
    FILE* f = r.bOk() ? std::fopen(path.c_str(), "rb") : nullptr;
    ModuleConfigHeader h;
    const bool ok = f && saltrune::bReadConfigHeader(f, h) && h.bAccepts(_uVersion, _uRevision);
    if (f) std::fclose(f);
    vVxDiagLog(DIAG_STATUS, "%s %s", ok ? "Configured" : "Refused", path.c_str());
    const int iTo = saltrune::iMakeReply(_pMsg, _iMyMSQID);
    saltrune::iMsgSend(iTo, _pMsg, CONFIG_REPLY_LEN);
}

int main(int argc, char** argv) {
    _pDiagMask = _abDiagMask;
    FILE* fp = nullptr;
    // PROBE_NO_CONFIG: register only, as the masters do.
    const bool bNoConfig = std::getenv("PROBE_NO_CONFIG") != nullptr || std::strstr(argv[0], "Poller") != nullptr;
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
        if ((_pMsg->uCmd & MSG_REPLY) || _pMsg->iReplyId == -1) continue;
        if (_pMsg->lType == MT_CONFIGURE && _pMsg->uCmd == CMD_CONFIGURE) {
            vTakeConfiguration(static_cast<size_t>(n));
            continue;
        }
        if (_pMsg->lType != MT_REQUEST) continue;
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
