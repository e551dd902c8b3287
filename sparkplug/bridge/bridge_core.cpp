// The bridge's shared services: log channel, bounded requests, publishing.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "bridge.hpp"
#include "saltrune/clients/dbm_io_port.hpp"

namespace spbridge {

using saltrune::spb::uBuildHexDump;
using saltrune::spb::uBuildLog;

// Replay files that wLookForCSVs or bOpenHistoryFile left open in an RTU belong to the bridge and
// are closed here.
Bridge::~Bridge() {
    for (auto& r : rtus) {
        if (r.pCsvFile) std::fclose(r.pCsvFile);
        r.pCsvFile = nullptr;
    }
}

std::string Bridge::sNodeTopic(std::string_view kind) const {
    std::string t = "spBv1.0/";
    t.append(cfg.sGroup).append("/").append(kind).append("/").append(cfg.sNode);
    return t;
}

// An index past the RTU list adds an empty name, so the topic then ends in "/".
std::string Bridge::sDeviceTopic(std::string_view kind, size_t rtu) const {
    std::string t = sNodeTopic(kind);
    t.append("/").append(rtu < rtus.size() ? rtus[rtu].sRtuName : std::string());
    return t;
}

namespace {

// A parent that does not take its messages costs one bounded wait; after
// that, log lines go only while there is room, until one goes again.
void vSendToParent(Bridge& b, const ModuleMessage& m, size_t len) {
    if (b.io.iSend(b.cfg.iMsqidParent, m, len, !b.bParentCongested) == 0) {
        b.bParentCongested = false;
        return;
    }
    // Only a timed-out wait sets the mark; after another error the next message waits again. The
    // notice goes through vErr, because vVxDiagLog would send to the same full queue.
    if (!b.bParentCongested && errno == ETIMEDOUT) {
        b.bParentCongested = true;
        b.io.vErr("Parent queue full: log lines dropped until it takes them again\n");
    }
}

}  // namespace

void vVxDiagLog(Bridge& b, int iLevel, std::string_view msg, int32_t v1, int32_t v2) {
    if (b.cfg.iMsqidParent == 0) return;
    ModuleMessage& m = *b.pLogMsg;
    const size_t len = uBuildLog(m, iLevel, saltrune::spb::sLogText(msg, v1, v2));
    vSendToParent(b, m, len);
}

void vVxDiagHex(Bridge& b, int iLevel, const void* p, int iCount) {
    if (b.cfg.iMsqidParent == 0) return;
    const size_t n = iCount < 1 ? 0 : static_cast<size_t>(iCount);
    ModuleMessage& m = *b.pLogMsg;
    // A null pointer or a count below 1 gives an empty dump, and a count of 300 is cut to 255.
    const size_t len = uBuildHexDump(m, iLevel, {static_cast<const uint8_t*>(p), p ? (n > 255 ? 255 : n) : 0});
    vSendToParent(b, m, len);
}

// The first vsnprintf uses up ap, so a second pass needs the copy made before it. A text of 600
// characters does not fit small: s grows to 601 for the terminator, is filled from ap2 and cut
// back to 600. A format error gives an empty string.
__attribute__((format(printf, 1, 0))) static std::string sVFormat(const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string s;
    if (n < 0) {
        va_end(ap2);
        return s;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        s.assign(small, static_cast<size_t>(n));
    } else {
        s.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(s.data(), s.size(), fmt, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

void vPrintf(Bridge& b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = sVFormat(fmt, ap);
    va_end(ap);
    b.io.vOut(s);
}

void vErrPrintf(Bridge& b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = sVFormat(fmt, ap);
    va_end(ap);
    b.io.vErr(s);
}

namespace {
saltrune::AskOptions xAskOptions() {
    saltrune::AskOptions o;
    o.eFull = saltrune::FullQueue::Block;
    o.bTruncate = false;
    // A reply that came after an earlier wait lapsed must not answer this request.
    o.bDropFirst = true;
    return o;
}

// An exchange's result as lExchange gives it.
ssize_t lAskResult(Bridge& b, ssize_t n, int iErrno, int32_t iQid, uint32_t uCmd, const char* sWhat,
                   bool* pbSendFailed) {
    // Callers tell failures apart by errno: EIO for a request that was not sent, ETIMEDOUT for no
    // answer, otherwise the error the exchange kept. oPointType and lWriteRegister end a device
    // command on ETIMEDOUT or EINTR.
    if (n >= 0) return n;
    if (n == saltrune::ASK_SEND_FAILED) {
        if (pbSendFailed) *pbSendFailed = true;
        errno = EIO;
        return -1;
    }
    if (n == saltrune::ASK_NO_ANSWER) {
        std::string msg = std::string(sWhat ? sWhat : "Request") + ": no answer within 6 s from queue";
        vVxDiagLog(b, LOG_ERROR, msg, iQid, static_cast<int32_t>(uCmd));
        // Set after the log call, whose own send can change errno.
        errno = ETIMEDOUT;
        return -1;
    }
    errno = iErrno;
    return -1;
}
}  // namespace

ssize_t lExchange(Bridge& b, int32_t iQid, ModuleMessage& m, size_t uSendLen, long lType, const char* sWhat,
                  bool* pbSendFailed) {
    if (pbSendFailed) *pbSendFailed = false;
    saltrune::dbm::IoPort<BridgeIo> port(b.io, b.iOwnQid);
    // A stop signal ends the wait; any other signal only interrupts it.
    port.onInterrupt = [&b] { return bTakeSignals(b) || b.bStop; };
    // x works through the address of port, so port is declared first and outlives it.
    saltrune::Exchange x(REPLY_WAIT_MS, &port);
    m.lType = lType;
    m.iReplyId = b.iOwnQid;
    // The reply lands in m, over the request; n is its length, or a negative code that lAskResult
    // turns into -1 and errno.
    const ssize_t n = x.lAsk(m, iQid, uSendLen, REPLY_LIMIT, xAskOptions());
    return lAskResult(b, n, x.iLastErrno(), iQid, m.uCmd, sWhat, pbSendFailed);
}

// x_ gets the address of port_, and rbe_ gets x_ and the address of utf_. Members are initialised
// in the order the class declares them, not the order written here, so that declaration must keep
// port_ before x_ and x_ before rbe_.
BridgeRbe::BridgeRbe(Bridge& b)
    : b_(b),
      port_(b.io, b.iOwnQid),
      x_(REPLY_WAIT_MS, &port_),
      utf_(b.io, UTF_SEGMENT_BYTES),
      rbe_(x_, *b.pMsg, xAskOptions(), REPLY_LIMIT) {
    port_.onInterrupt = [&b] { return bTakeSignals(b) || b.bStop; };
    rbe_.vSegments(&utf_);
}

ssize_t BridgeRbe::lResult(const saltrune::dbm::RbeStep& st, int32_t iQid, const char* sWhat, bool* pbSendFailed) {
    if (pbSendFailed) *pbSendFailed = false;
    return lAskResult(b_, st.lLen, x_.iLastErrno(), iQid, rbe_.message().uCmd, sWhat, pbSendFailed);
}

static void vCopyTopic(std::string& dst, const std::string& topic) { dst = topic.substr(0, 127); }

int iPublish(Bridge& b, const std::string& sTopic, std::span<const uint8_t> payload) {
    const int rc = b.io.iMqttPublish(sTopic, payload, 0, false);
    // Counted whether or not the publish succeeded. The caller has to look at rc, as
    // publish_arch_message does before it moves its time file on.
    b.stats.ulQoS0Msgs++;
    b.stats.ulTotalXmit += static_cast<uint32_t>(payload.size());
    b.stats.ulLastXmit = static_cast<uint32_t>(b.io.tNow());
    vCopyTopic(b.stats.sLastTxTopic, sTopic);
    return rc;
}

int iSubscribe(Bridge& b, const std::string& sTopic, bool bSetLast) {
    int mid = 0;
    const int rc = b.io.iMqttSubscribe(sTopic, 0, &mid);
    // A subscription that was not sent brings no acknowledgement, so it must not raise the count.
    if (rc == 0) ++b.iSubAcksDue;
    b.stats.ulQoS0Msgs++;
    b.stats.ulTotalXmit += static_cast<uint32_t>(sTopic.size() + 3);
    if (bSetLast) {
        b.stats.ulLastXmit = static_cast<uint32_t>(b.io.tNow());
        vCopyTopic(b.stats.sLastTxTopic, sTopic);
    }
    return rc;
}

void vRequestStop(Bridge& b) {
    if (b.iOwnQid >= 0) b.io.vRemoveOwnQueue();
    b.iPass = PASS_STOP;
    // The onInterrupt handlers read bStop, so a request whose wait is interrupted ends once this
    // is set.
    b.bStop = true;
}

}  // namespace spbridge
