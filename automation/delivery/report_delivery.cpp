#include "report_delivery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

std::string sFixedText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Moves sFrom over sTo; across file systems by copy and remove.
bool bMoveOver(const std::string& sFrom, const std::string& sTo) {
    if (std::rename(sFrom.c_str(), sTo.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    std::FILE* in = std::fopen(sFrom.c_str(), "rb");
    if (!in) return false;
    std::FILE* out = std::fopen(sTo.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    char buf[8192];
    bool bOk = true;
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        if (std::fwrite(buf, 1, n, out) != n) bOk = false;
    if (std::ferror(in)) bOk = false;
    std::fclose(in);
    if (std::fclose(out) != 0) bOk = false;
    std::remove(sFrom.c_str());
    return bOk;
}

// The line in the diagnostic log and the error file for a request that
// failed: an error answer's code, or wHandleMsgQ's negative result.
void vFailedHandOver(AutomationContext& ctx, const char* sWho, int32_t lCode) {
    saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                             "ERROR: %s returned error %d Row=%d", sWho, lCode, ctx.uRowNum);
    char line[96];
    std::snprintf(line, sizeof line, "ERROR: %s returned error %d\n", sWho, lCode);
    vAppendDeliveryError(line, ERRFILE_ANSWER_MAX);
}

// The outcome of a request sent by wHandleMsgQ: the answer's code when it
// failed, nothing when it went through.
bool bHandOverFailed(AutomationContext& ctx, int32_t lResult, int32_t& lCode) {
    if (lResult < 0) {
        // No answer to test: the result is the number (a send failure's flag
        // would only show the request's own first word).
        lCode = lResult;
        return true;
    }
    const ModuleMessage& m = ctx.msg();
    if (!bRefused(m)) return false;
    ByteReader r = m.received(static_cast<size_t>(lResult));
    lCode = r.i32();
    if (!r.bOk()) lCode = 0;
    return true;
}

// The answer of a request is the one that names its command and comes from
// the queue asked: a late answer of an earlier request (another slot's
// hand-over, or one whose wait ran out) must not pass for this one.
ssize_t lAskAnswer(AutomationContext& ctx, ModuleMessage& m, int32_t lQid, size_t uSend, const AskOptions& o) {
    const uint32_t uCmd = m.uCmd;
    return ctx.xExchange.lAskMatching(m, lQid, uSend, MSG_TEXT_MAX,
                                      [&](const ModuleMessage& a, ssize_t) {
                                          if ((a.uCmd & ~(MSG_REPLY | MSG_ERROR)) == uCmd && a.iReplyId == lQid)
                                              return true;
                                          vVxDiagLog(ctx.uRowCode(DIAG_DUMP),
                                                     "Late answer 0x%x from %d dropped waiting for 0x%x from %d Row=%d",
                                                     a.uCmd, a.iReplyId, uCmd, lQid, ctx.uRowNum);
                                          return false;
                                      },
                                      o);
}

}  // namespace

int32_t wHandleMsgQ(AutomationContext& ctx, int32_t lQid, uint32_t uCmd, size_t uPayloadLen) {
    if (lQid == -1) return -1;
    ModuleMessage& m = ctx.msg();
    // The caller wrote the type and the payload.
    wStartRequest(m, m.lType, uCmd, ctx.port().iOwnQid());
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = lAskAnswer(ctx, m, lQid, uPayloadLen + DELIVERY_SEND_BASE, o);
    if (n == ASK_SEND_FAILED) {
        m.uCmd |= MSG_ERROR;
        ++ctx.uFailedRequests;
        return -2;
    }
    if (n < 0) {
        ++ctx.uFailedRequests;
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "Zombie=%d? %x Row=%d", 0, lQid, ctx.uRowNum);
        return -3;
    }
    if (n == 0) return -2;
    return static_cast<int32_t>(n);
}

void vAppendDeliveryError(const std::string& sLine, long lMax) {
    const std::string sFile = sSysPath(DELIVERY_ERROR_FILE);
    std::FILE* fp = std::fopen(sFile.c_str(), "a");
    if (!fp) return;
    std::fputs(sLine.c_str(), fp);
    std::fflush(fp);
    struct stat st {};
    const bool bBig = fstat(fileno(fp), &st) == 0 && st.st_size > lMax;
    std::fclose(fp);
    if (bBig) std::remove(sFile.c_str());
}

std::vector<std::string> vScriptArgs(const std::string& sProgram, const ReportRun& run) {
    return {sProgram,
            run.sPath,
            sFixedText(run.rec.head.acHeader, sizeof run.rec.head.acHeader),
            std::to_string(run.entry.wChan),
            std::to_string(run.entry.wRtu),
            std::to_string(run.row.lTrigVal),
            std::to_string(run.row.lTimeWrap),
            std::to_string(run.row.lRun),
            std::to_string(run.row.lParam1)};
}

void DeliveryHooks::vSleepMicros(uint64_t uUs) {
    timespec t{static_cast<time_t>(uUs / 1000000), static_cast<long>(uUs % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void DeliveryHooks::vDeliverBy(ReportRun& run, const DeliveryRules& rules) {
    rules_ = rules;
    vDeliver(run);
    rules_ = DeliveryRules{};
}

void DeliveryHooks::vDeliver(ReportRun& run) {
    AutomationContext& ctx = run.ctx;
    const uint32_t uSlot = run.rec.uOutputSlot;
    const uint16_t wMode = run.rec.head.wOutputMode;
    if ((wMode == 0 || wMode == REPORT_TEXT_MODE_FIRST) && uSlot == 5) vConvertBinary(run);

    bool bPace = true;
    if (bMqttSlot(uSlot))
        bPace = bPublishMqtt(run);
    else if (uSlot == 4)
        vFileReady(run, "WebPoster");
    else if (uSlot == 5)
        vFileReady(run, "SparkplugPublisher0");
    else if (uSlot >= static_cast<uint32_t>(SLOT_SCRIPT_BASE))
        vRunScript(run);

    // Pace is in ms; the product is taken wide, a large setting must not wrap.
    if (bPace && rules_.lPauseUs >= 0) fnSleepUs(static_cast<uint64_t>(rules_.lPauseUs));
    else if (bPace && ctx.uPace > 999) fnSleepUs(static_cast<uint64_t>(ctx.uPace) * 1000 + 1);
}

void DeliveryHooks::vConvertBinary(ReportRun& run) {
    AutomationContext& ctx = run.ctx;
    const std::string sBin = sSysPath(CONVERT_FILE);
    const std::string sProgram = sSysPath(std::string(DELIVERY_BIN) + "/hex2bin");
    const int rc = iRunProgramRedirected({sProgram, "--tohex"}, run.sPath, sBin);
    // Only a finished conversion replaces the report: a missing or failed
    // converter would leave an empty or partial file in its place.
    if (rc != 0) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: hex2bin failed (%d), %s sent as written Row=%d", rc, run.sPath.c_str(),
                                 ctx.uRowNum);
        std::remove(sBin.c_str());
        return;
    }
    if (!bMoveOver(sBin, run.sPath))
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS), "ERROR: moving %s over %s: %m Row=%d",
                                 sBin.c_str(), run.sPath.c_str(), ctx.uRowNum);
}

bool DeliveryHooks::bPublishMqtt(ReportRun& run) {
    AutomationContext& ctx = run.ctx;
    const std::string sProc = sFixedText(run.rec.head.acPublisher, sizeof run.rec.head.acPublisher);
    const int32_t lQueue = run.rec.lOutputQueue;
    ModuleMessage& m = ctx.msg();

    // How many publishes wait in the client; the client takes only this size.
    uMqttStateRequest(m, MT_DELIVERY, CMD_MQ_QUE_STAT, ctx.port().iOwnQid());  // sent as the client takes it
    AskOptions o;
    o.eFull = FullQueue::Retry;
    const ssize_t n = lAskAnswer(ctx, m, lQueue, DEPTH_REQUEST_SEND, o);
    if (n == ASK_SEND_FAILED) {
        ++ctx.uFailedRequests;
        errno = ctx.xExchange.iLastErrno();
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: Sending to %s @%d: %m Row=%d", sProc.c_str(), lQueue, ctx.uRowNum);
        return false;
    }
    MqttQueueStat stat;
    ByteReader r = n >= 0 ? m.received(static_cast<size_t>(n)) : ByteReader(nullptr, 0);
    if (n < 0 || !stat.bRead(r)) {
        ++ctx.uFailedRequests;
        errno = n < 0 ? ctx.xExchange.iLastErrno() : EBADMSG;
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: Receiving from %s: %m Row=%d", sProc.c_str(), ctx.uRowNum);
        vFailedHandOver(ctx, "MqttLegacyClient", n < 0 ? -3 : -2);  // a lost depth answer is a failed delivery too
        return false;
    }
    // A refused depth request carries a code, not a depth: the publish
    // request that follows reports the client's state.
    if (!bRefused(m)) {
        const int iDepth = static_cast<uint16_t>(stat.wUsed) & DEPTH_MASK;
        const int iMax = static_cast<uint16_t>(stat.wCapacity);
        if (iDepth > rules_.iDepthMax) {
            vVxDiagLog(ctx.uRowCode(DIAG_STATUS),
                       rules_.bPendingLineEnd ? "ERROR: %s has too many pending %d Max=%d Row=%d\n"
                                              : "ERROR: %s has too many pending %d Max=%d Row=%d",
                       sProc.c_str(), iDepth, iMax, ctx.uRowNum);
            char line[96];
            std::snprintf(line, sizeof line, "ERROR: MqttLegacyClient has too many pending %d Max=%d\n", iDepth, iMax);
            vAppendDeliveryError(line, ERRFILE_PENDING_MAX);
            return false;
        }
    }

    m.lType = MT_DELIVERY;
    const size_t uSend = uBuildMqttPublishFile(m, run.sPath, 1, 0, 0);
    int32_t lCode = 0;
    const int32_t lResult = uSend ? wHandleMsgQ(ctx, lQueue, CMD_MQ_PUBLISH, uSend - MSG_LEN_BASE) : -2;
    if (bHandOverFailed(ctx, lResult, lCode)) vFailedHandOver(ctx, "MqttLegacyClient", lCode);
    return true;
}

void DeliveryHooks::vFileReady(ReportRun& run, const char* sWho) {
    AutomationContext& ctx = run.ctx;
    if (run.rec.uOutputSlot == 5) {
        const size_t at = run.sPath.find('@');
        if (at != std::string::npos) {
            const long lReg = std::strtol(run.sPath.c_str() + at + 1, nullptr, 10);
            vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "SparkplugBridge Associated Report TagName REG=%d Row=%d",
                       static_cast<int>(lReg), ctx.uRowNum);
        }
    }
    ModuleMessage& m = ctx.msg();
    m.lType = MT_DELIVERY;
    ByteWriter w = m.writer();
    int32_t lCode = 0;
    int32_t lResult = -2;
    if (w.sCString(run.sPath))
        // The receiver's length counts twelve bytes more than the path.
        lResult = wHandleMsgQ(ctx, run.rec.lOutputQueue, CMD_FILE_READY, run.sPath.size() + 1 + 12);
    if (bHandOverFailed(ctx, lResult, lCode))
        vFailedHandOver(ctx, sWho, lCode);
    else
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "%s %s Row=%d", sWho, run.sPath.c_str(), ctx.uRowNum);
}

void DeliveryHooks::vRunScript(ReportRun& run) {
    AutomationContext& ctx = run.ctx;
    const std::string sName = sFixedText(run.rec.head.acPublisher, sizeof run.rec.head.acPublisher);
    // The slot came from the name; a name that could leave the folder is not run.
    if (sName.empty() || sName.find('/') != std::string::npos || sName == "." || sName == "..") {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS), "ERROR: no process script for %s Row=%d",
                                 sName.c_str(), ctx.uRowNum);
        return;
    }
    const std::string sProgram = sSysPath(std::string(DELIVERY_BIN) + "/" + sName);
    const std::vector<std::string> argv = rules_.fnScriptArgs ? rules_.fnScriptArgs(sProgram, run) : vScriptArgs(sProgram, run);
    std::string sShown;
    for (const std::string& a : argv) {
        if (!sShown.empty()) sShown += ' ';
        sShown += a;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ScriptCmd-> %s Row=%d", sShown.c_str(), ctx.uRowNum);
    // Its exit status is the script's own business.
    (void)iRunProgram(argv);
}

}  // namespace saltrune::automation
