// WebPoster as a whole unit sees it: a module started by the root launcher
// that takes CMD_FILE_READY on any message type but control, writes each
// path as a line to /tmp/saltrune/webposter.paths and answers on the
// request's type; while /tmp/saltrune/webposter.fail exists the answer
// carries the error flag and the number in that file (1 when it holds
// none). Module control is served from the same loop.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "saltrune/commands.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/sys_path.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.0 $";

namespace {

[[noreturn]] void vStop(ModuleMessage* m) {
    vVxDiagLog(DIAG_STATUS, "Exiting");
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(0);
}

// The fail file's number, or 0 while there is no fail file.
int32_t lFailCode() {
    std::FILE* fp = std::fopen(saltrune::sSysPath("/tmp/saltrune/webposter.fail").c_str(), "r");
    if (!fp) return 0;
    long l = 1;
    if (std::fscanf(fp, "%ld", &l) != 1 || l == 0) l = 1;
    std::fclose(fp);
    return static_cast<int32_t>(l);
}

size_t uFileReady(ModuleMessage* m, size_t uLen) {
    // The path's NUL within what the sender counted.
    saltrune::ByteReader r(m->abData, ModuleMessage::uSent(uLen));
    const std::string_view sPath = r.sCString();
    if (!r.bOk() || sPath.empty()) {
        vVxDiagLog(DIAG_ERROR, "CMD_FILE_READY without a path (%zu bytes)", uLen);
        return saltrune::uMakeError(m, _iMyMSQID, 7);
    }
    const std::string sLine = std::string(sPath) + "\n";
    if (std::FILE* fp = std::fopen(saltrune::sSysPath("/tmp/saltrune/webposter.paths").c_str(), "a")) {
        std::fputs(sLine.c_str(), fp);
        std::fclose(fp);
    }
    const int32_t lFail = lFailCode();
    vVxDiagLog(DIAG_DISPLAY, "File ready %s%s", std::string(sPath).c_str(), lFail ? " refused" : "");
    if (lFail) return saltrune::uMakeError(m, _iMyMSQID, lFail);
    saltrune::iMakeReply(m, _iMyMSQID);
    m->vSetWord0(0);
    return uSendLen(4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 0;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    (void)saltrune::vReadModuleConfig(fp, 64 * 1024);
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.stop = vStop;
        return h;
    }());
    ModuleMessage* m = _pMsg;
    vVxDiagLog(DIAG_STATUS, "WebPoster double ready on %d", _iMyMSQID);
    for (;;) {
        const ssize_t n = saltrune::lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, 0);
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) vStop(m);
            continue;
        }
        // Replies that reach this queue belong to nobody here.
        if (m->uCmd & MSG_REPLY) continue;
        const size_t uLen = static_cast<size_t>(n);
        const int32_t iTo = m->iReplyId;
        size_t uSend = 0;
        if (m->lType == MT_CONTROL) {
            uSend = svc.uServe(m, uLen, _iMyMSQID);
        } else if (m->uCmd == CMD_FILE_READY) {
            uSend = uFileReady(m, uLen);
        } else {
            vVxDiagLog(DIAG_ERROR, "Unknown request 0x%x on type %ld", m->uCmd, m->lType);
            uSend = saltrune::uMakeError(m, _iMyMSQID, 1);
        }
        if (uSend && iTo != -1 && saltrune::iMsgSend(iTo, m, uSend, false) != 0)
            vVxDiagLog(DIAG_ERROR, "Answer to %d not sent: %m", iTo);
    }
}
