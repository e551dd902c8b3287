// Listen-only RTUs take a reply that another master's traffic produced:
// the Prot family's spy thread keeps the newest frame per filter, and a
// poll takes a fresh one through the two-flag hand-over.
//
// A capture is handed over when its length is the frame size the spy
// expects of the RTU (3 bytes and its poll records' data), the only length
// a capture can have.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "saltrune/diag.hpp"
#include "totalflow.hpp"

namespace totalflow {

namespace {

constexpr int kHandOverMs = 2000;

void vSleepMs(int iMs) {
    timespec t{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

size_t uSpyFrameSize(const RtuNode* p) {
    size_t n = 3;
    TotalflowPollRecord rec;
    for (size_t i = 0; bPollRecord(p, i, rec); ++i) {
        switch (rec.wOpCode) {
        case 1: n += rec.wCount / 8u; break;
        case 4: case 5: n += rec.wCount * 2u; break;
        case 6: case 7: n += rec.wCount * 3u; break;
        case 8: case 9: case 10: n += rec.wCount * 4u; break;
        default: vVxDiagLog(DIAG_STATUS, "Unknown DTYPE %d", rec.wOpCode); break;
        }
    }
    return n;
}

int iProtPollSpy(TotalflowContext& c, RtuNode* p, size_t iRecord) {
    TotalflowPollRecord rec;
    prot::ProtControlBlock* s = c.pSpy;
    if (!s || !bPollRecord(p, iRecord, rec)) return ST_INVALID;
    const size_t uWant = uSpyFrameSize(p);
    for (prot::SpyResponseRecord* r = s->pSpy; r; r = r->pNext) {
        const prot::SpyFilter& f = r->filter;
        if (f.bFunction != rec.wOpCode || f.bRtu != static_cast<uint8_t>(p->lAddress)) continue;
        if (f.bCheckOffset >= r->wLength || r->abFrame[f.bCheckOffset] != f.bCheckValue) continue;
        if (r->wLength != uWant) continue;
        if (r->uAge == 0) {
            vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Stale data");
            return ST_DATA;
        }
        // Only the process's block has a spy thread to park (tests hand over without one).
        const bool bThread = s == prot::_pProtCtl;
        s->bSpyRequest = 1;
        for (int i = 0; bThread && !s->bSpyAck && i < kHandOverMs / 10; ++i) vSleepMs(10);
        int iResult = ST_TIMEOUT;
        if (s->bSpyAck || !bThread) {
            gettimeofday(&c.sendTime, nullptr);
            c.sendTime.tv_sec -= timezone;
            const size_t n = r->wLength < FRAME_MAX ? r->wLength : FRAME_MAX;
            std::memcpy(c.abRecv, r->abFrame, n);
            c.lRecvCount = static_cast<int32_t>(n);
            iResult = ST_GOOD;
            vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Received %d bytes of data",
                       static_cast<int>(n));
            vVxDiagHex(master::uRtuDiag(p->wDiagCategory, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(n));
        }
        s->bSpyRequest = 0;
        s->bSpyAck = 0;
        return iResult;
    }
    return ST_TIMEOUT;
}

}  // namespace totalflow
