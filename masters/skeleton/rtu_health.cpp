// An RTU's state as its polls tell it, and the one line per change.
#include "rtu_health.hpp"

#include <cstdio>
#include <cstring>

#include "master.hpp"
#include "saltrune/diag.hpp"

namespace master {

namespace {

// The reason a failed poll gives when nothing on the way noted one.
LinkFault eFromResult(int iResult, int32_t& lDetail) {
    lDetail = 0;
    switch (iResult) {
    case RESULT_TIMEOUT: return LinkFault::NoAnswer;
    case RESULT_FRAMING: return LinkFault::Framing;
    case RESULT_DATA: return LinkFault::BadReply;
    case RESULT_NOT_SENT: return LinkFault::NotSent;
    default: return LinkFault::None;  // the database or the request, not the device
    }
}

size_t uPut(char* s, size_t n, int k) { return k < 0 ? 0 : static_cast<size_t>(k) < n ? static_cast<size_t>(k) : n ? n - 1 : 0; }

}  // namespace

void vHealthBegin(RtuNode* p) {
    p->health.eNoted = LinkFault::None;
    p->health.lNotedDetail = 0;
    p->health.bExchanged = false;
}

void vNoteFault(RtuNode* p, LinkFault e, int32_t lDetail) {
    if (!p) return;
    p->health.eNoted = e;
    p->health.lNotedDetail = lDetail;
}

void vNoteExchange(RtuNode* p) {
    if (p) p->health.bExchanged = true;
}

size_t uRtuWhere(char* s, size_t n, const RtuNode* p) {
    if (!s || n == 0) return 0;
    const int iUnit = static_cast<int>(p->lAddress & 0xFF);
    switch (p->lCircuitType) {
    case CIRCUIT_SERIAL: return uPut(s, n, std::snprintf(s, n, "COM%d unit %d", static_cast<int>(p->serial.port), iUnit));
    case CIRCUIT_TCP: {
        if (p->tcp.addresses.empty()) return uPut(s, n, std::snprintf(s, n, "no TCP address, unit %d", iUnit));
        const size_t i = p->health.wAddrIndex < p->tcp.addresses.size() ? p->health.wAddrIndex : 0;
        const saltrune::CirTcpAddress& a = p->tcp.addresses[i];
        return uPut(s, n, std::snprintf(s, n, "%u.%u.%u.%u:%u unit %d", a.ip[0], a.ip[1], a.ip[2], a.ip[3],
                                        static_cast<unsigned>(a.port & 0xFFFF), iUnit));
    }
    case CIRCUIT_MBPLUS: return uPut(s, n, std::snprintf(s, n, "Modbus Plus unit %d", iUnit));
    default: return uPut(s, n, std::snprintf(s, n, "unit %d", iUnit));
    }
}

size_t uFaultText(char* s, size_t n, LinkFault e, int32_t d) {
    if (!s || n == 0) return 0;
    switch (e) {
    case LinkFault::Refused: return uPut(s, n, std::snprintf(s, n, "connection refused"));
    case LinkFault::ConnectTimeout:
        return uPut(s, n, std::snprintf(s, n, "no connection within %d ms", static_cast<int>(d)));
    case LinkFault::ConnectFailed: return uPut(s, n, std::snprintf(s, n, "connection failed: %s", std::strerror(d)));
    case LinkFault::Closed: return uPut(s, n, std::snprintf(s, n, "connection closed by the device"));
    case LinkFault::SocketError: return uPut(s, n, std::snprintf(s, n, "connection error: %s", std::strerror(d)));
    case LinkFault::NoAnswer:
        return uPut(s, n, std::snprintf(s, n, "no answer within the time-out of %d ms", static_cast<int>(d)));
    case LinkFault::Exception: return uPut(s, n, std::snprintf(s, n, "exception %d", static_cast<int>(d)));
    case LinkFault::Crc: return uPut(s, n, std::snprintf(s, n, d == 1 ? "LRC error" : "CRC error"));
    case LinkFault::Framing: return uPut(s, n, std::snprintf(s, n, "framing error"));
    case LinkFault::BadReply: return uPut(s, n, std::snprintf(s, n, "reply does not fit the request"));
    case LinkFault::PortUnavailable: return uPut(s, n, std::snprintf(s, n, "port cannot be opened: %s", std::strerror(d)));
    case LinkFault::LineError: return uPut(s, n, std::snprintf(s, n, "serial line error: %s", std::strerror(d)));
    case LinkFault::NotSent: return uPut(s, n, std::snprintf(s, n, "request could not be sent"));
    case LinkFault::None: break;
    }
    return uPut(s, n, std::snprintf(s, n, "failed"));
}

void vHealthAfterPoll(RtuNode* p, int iResult) {
    if (!p) return;
    RtuHealth& h = p->health;
    // Where the RTU is, written only for a line that goes out: a good poll
    // of an RTU that is up formats nothing.
    char sWhere[64];
    if (bResultGood(iResult)) {
        // The text ends in "back up", which readers of the log look for.
        if (h.eState == RtuHealth::State::Down) {
            uRtuWhere(sWhere, sizeof sWhere, p);
            vVxDiagLog(DIAG_STATUS, "RTU %d (%s) at %s, down for %u failed poll%s, back up",
                       static_cast<int>(p->lAddress), p->acName, sWhere, h.uFailedWhileDown,
                       h.uFailedWhileDown == 1 ? "" : "s");
        }
        h.eState = RtuHealth::State::Up;
        h.eShown = LinkFault::None;
        h.uFailedWhileDown = 0;
        return;
    }
    // A poll cut short by the module's own stop says nothing of the device.
    if (__atomic_load_n(&_fReconfigure, __ATOMIC_ACQUIRE) != 0) return;
    // The point database ended under the poll: the channel is stopping,
    // and the device may well have answered.
    if (bDbmGone()) return;
    LinkFault e = h.eNoted;
    int32_t d = h.lNotedDetail;
    if (e == LinkFault::None) {
        // Without an attempt on the device, the failure says nothing of it.
        if (!h.bExchanged) return;
        e = eFromResult(iResult, d);
        if (e == LinkFault::None) return;
        if (e == LinkFault::NoAnswer) d = p->params.lTimeout;
    }
    if (h.eState != RtuHealth::State::Down) h.uFailedWhileDown = 0;
    ++h.uFailedWhileDown;
    if (h.eState == RtuHealth::State::Down && h.eShown == e && h.lShownDetail == d) return;
    char sWhy[96];
    uFaultText(sWhy, sizeof sWhy, e, d);
    uRtuWhere(sWhere, sizeof sWhere, p);
    vVxDiagLog(DIAG_ERROR, "RTU %d (%s) at %s down: %s", static_cast<int>(p->lAddress), p->acName, sWhere, sWhy);
    h.eState = RtuHealth::State::Down;
    h.eShown = e;
    h.lShownDetail = d;
}

}  // namespace master
