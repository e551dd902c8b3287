/*
 * Carries out one request to the root and builds the reply in the same buffer. tServeRequest drops
 * what must not be answered, clears the payload bytes that did not arrive and picks a helper by
 * command; the helper's result is the length the request loop sends. Because the reply overwrites
 * the request, the sender and any command text are copied out first. A reconfiguration is only
 * flagged here and run by the loop.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "supervisor.hpp"

MsqidTable* _pMSQIDTbl = nullptr;

namespace saltrune::core {

namespace {

// Bad requests come as often as their sender repeats them.
saltrune::DiagRate g_xClock("root.clock");
saltrune::DiagRate g_xSysCmd("root.syscmd");

constexpr size_t kClockDigits = 12;

// The NUL-terminated text at payload offset uOff; false when it does not end
// inside what arrived.
bool bPayloadText(const ModuleMessage* m, size_t uLen, size_t uOff, std::string& s) {
    ByteReader r = m->received(uLen);
    r.bSkip(uOff);
    const std::string_view v = r.sCString();
    if (!r.bOk()) return false;
    s.assign(v);
    return true;
}

// Puts a text, NUL-terminated, at payload offset 0; returns its length.
size_t uPutText(ModuleMessage* m, const std::string& s) {
    // A longer text is cut to leave room for the NUL, which the returned length does not count.
    const size_t len = std::min(s.size(), MSG_PAYLOAD_MAX - 1);
    std::memcpy(m->abData, s.data(), len);
    m->abData[len] = 0;
    return len;
}

size_t uReplyWord(ModuleMessage* m, int32_t v) {
    iMakeReply(m, _iMyMSQID);
    m->vSetWord0(v);
    return uSendLen(4);
}

size_t uEcho(ModuleMessage* m) {
    iMakeReply(m, _iMyMSQID);
    return uSendLen(4);
}

size_t uSetClock(ModuleMessage* m, size_t uLen, int32_t iFrom, const ShellRunner& run) {
    std::string cmd;
    if (bClockCommand(m, uLen, cmd)) {
        vVxDiagLog(DIAG_DISPLAY, "Clock to %s for %d", cmd.c_str(), iFrom);
        run(cmd);
        // date sets only the system clock; hwclock then copies it to the hardware clock, so it has
        // to run second.
        run("hwclock -w");
    } else {
        saltrune::vDiagLogRated(g_xClock, DIAG_ERROR, "Clock request from %d is not twelve digits MMDDhhmmYYYY; clock unchanged", iFrom);
    }
    return uEcho(m);
}

size_t uSysCmd(ModuleMessage* m, size_t uLen, int32_t iFrom, const ShellRunner& run) {
    std::string cmd;
    if (!bPayloadText(m, uLen, 0, cmd)) {
        saltrune::vDiagLogRated(g_xSysCmd, DIAG_ERROR, "SysCmd from %d without an ended command text; nothing run", iFrom);
        return uMakeError(m, _iMyMSQID, ERR_INVALID);
    }
    vVxDiagLog(DIAG_DISPLAY, "SysCmd[%s] for %d", cmd.c_str(), iFrom);
    // An empty text is valid: nothing runs and the request is echoed, unlike an unended one, which
    // gets ERR_INVALID.
    if (!cmd.empty()) run(cmd);
    return uEcho(m);
}

// Module control: the log name it was started with, the system's name as
// its configuration name; no stop of its own on this code path.
size_t uControl(ModuleMessage* m, size_t uLen, const CoreState& st) {
    ControlHooks h;
    h.modStat = [](ModuleMessage* p) {
        vVxDiagLog(DIAG_DUMP, "Module status of 0 being returned.");
        p->vSetWord0(0);
        return uSendLen(4);
    };
    // The hooks hold references to st, which is enough because the service is used up before this
    // function returns.
    h.diagName = [&st] { return st.sLogName.c_str(); };
    h.cfgName = [&st](ModuleMessage* p) { return 16 + uPutText(p, st.sSystemName); };
    h.bTerminate = false;
    return ControlService(std::move(h)).uServe(m, uLen, _iMyMSQID);
}

}  // namespace

bool bClockCommand(const ModuleMessage* m, size_t uLen, std::string& sCmd) {
    if (ModuleMessage::uHave(uLen) < kClockDigits) return false;
    for (size_t k = 0; k < kClockDigits; ++k) {
        // Only digits get through, so the shell sees nothing else from the payload; the finished
        // command is 5 + 12 + 4 = 21 characters.
        if (!std::isdigit(m->abData[k])) return false;
    }
    sCmd = "date ";
    sCmd.append(reinterpret_cast<const char*>(m->abData), kClockDigits);
    sCmd += "    ";
    return true;
}

Served tServeRequest(ModuleMessage* m, size_t uLen, CoreState& st, const ShellRunner& run) {
    // Answering a reply could set two processes answering each other without end. The empty Served
    // also means that a dropped CMD_RECONFIGURE or CMD_REGISTER has no effect.
    if (m->iReplyId == -1 || (m->uCmd & MSG_REPLY)) return {};
    // What did not arrive reads as zeros, never as the last message's bytes.
    const size_t have = ModuleMessage::uHave(uLen);
    std::memset(m->abData + have, 0, MSG_PAYLOAD_ROOM - have);

    const uint32_t cmd = m->uCmd;  // the whole word: extra bits make it unknown
    const int32_t iFrom = m->iReplyId;
    Served s;
    switch (cmd) {
        case CMD_MOD_STAT:
        case CMD_SET_DIAG:
        case CMD_GET_DIAG:
        case CMD_GET_DIAG_NAME:
        case CMD_GET_CFG_NAME:
            s.uLen = uControl(m, uLen, st);
            break;
        case CMD_FIND_NAME:
            s.uLen = uAnswerFindName(m, uLen, _iMyMSQID, _pMSQIDTbl);
            break;
        case CMD_REGISTER:
            iTakeRegistration(m, uLen, _pMSQIDTbl);
            break;
        case CMD_LIST_CHILD:
            s.uLen = uAnswerListChild(m, _iMyMSQID, _pMSQIDTbl);
            break;
        case CMD_RECONFIGURE: {
            const uint32_t guard = static_cast<uint32_t>(m->iWord0());
            // A payload of under four bytes was zero-filled above, so have >= 4 makes sure the
            // whole guard arrived. No reply is built in this case, because vReconfigure still
            // reads the command text behind the guard.
            if (guard == RECONFIG_MAGIC && have >= 4) {
                s.bReconfigure = true;
                break;
            }
            vVxDiagLog(DIAG_FATAL, "BAD Magic Number 0x%x", guard);
            s.uLen = uMakeError(m, _iMyMSQID, ERR_BAD_MAGIC);
            break;
        }
        case CMD_GET_SYS_NUMBER:
            // Clearing the top bit keeps the number non-negative as int32_t: 0x80000005 goes out
            // as 5.
            s.uLen = uReplyWord(m, static_cast<int32_t>(st.uSystemNumber & 0x7FFFFFFFu));
            break;
        case CMD_SET_CLOCK:
            s.uLen = uSetClock(m, uLen, iFrom, run);
            break;
        case CMD_SYS_CMD:
            s.uLen = uSysCmd(m, uLen, iFrom, run);
            break;
        default:
            s.uLen = uMakeError(m, _iMyMSQID, ERR_NOT_SUPPORTED);
            break;
    }
    return s;
}

}  // namespace saltrune::core
