// Listen-only RTUs: a thread hears the first RTU's serial line, keeps the
// newest frame per filter with its age, and the poll step takes a fresh
// one through a two-flag hand-over.
//
// The hand-over matches a stored frame whose length is the frame size the
// receiver expects from the RTU (3 bytes and its poll records' data), the
// only length a stored frame can have; the protocol turns the taken frame
// into the reply its parser reads.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

#include "prot.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/serial/serial.hpp"

namespace prot {

namespace {

constexpr int kFirstCharMs = 20;
constexpr int kHandOverMs = 2000;   // longest wait for the other side's flag
constexpr size_t kSpyStack = 16 * 1024;

void vSleepMs(int iMs) {
    timespec t{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The port of the first RTU, shared or opened as the serial send does.
bool bSpyPort(RtuNode* p) {
    if (p->iHandle >= 0) return true;
    for (RtuNode* q = master::pFirstRtu(); q; q = q->next())
        if (q != p && q->iHandle >= 0 && q->lCircuitType == master::CIRCUIT_SERIAL && q->serial.port == p->serial.port) {
            p->iHandle = q->iHandle;
            return true;
        }
    const int fd = iVxOpenCom(p->serial.port);
    if (fd < 0) {
        vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_ERROR), "Failed to open com port %d: %m", p->serial.port);
        return false;
    }
    SerialSettings s = p->serial.settings;
    iVxObnConfig(fd, &s);
    if (s.mode == 0) {
        iVxRts(fd, 1);
        iVxDtr(fd, 1);
    }
    p->iHandle = fd;
    return true;
}

// The configured RTU whose address a frame's first byte gives, compared as
// a signed byte (addresses above 127 never match).
RtuNode* pRtuOfByte(uint8_t b) {
    const int8_t i = static_cast<int8_t>(b);
    const bool bLow = _pProtocol && _pProtocol->bSpyLowByte;
    for (RtuNode* q = master::pFirstRtu(); q; q = q->next())
        if (i >= 0 && (bLow ? (q->lAddress & 0xFF) : q->lAddress) == i) return q;
    return nullptr;
}

}  // namespace

size_t uSpyFrameSize(const RtuNode* p) {
    if (_pProtocol && _pProtocol->uSpyFrameSize) return _pProtocol->uSpyFrameSize(p);
    size_t n = 3;
    ProtPollRecord rec;
    for (size_t i = 0; bPollRecord(p, i, rec); ++i) {
        switch (rec.wKind) {
        case 1: n += rec.wPoints / 8; break;
        case 4:
        case 5: n += rec.wPoints * 2u; break;
        case 6:
        case 7: n += rec.wPoints * 3u; break;
        case 8:
        case 9:
        case 10: n += rec.wPoints * 4u; break;
        default: vVxDiagLog(DIAG_STATUS, "Unknown DTYPE %d", rec.wKind); break;
        }
    }
    return n;
}

bool bReadSpySection(ProtControlBlock& c, const uint8_t* p, size_t n) {
    saltrune::ByteReader r(p, n);
    SpyHeader h;
    if (!h.bRead(r) || h.uFilterBytes / SpyFilter::SIZE > r.uLeft() / SpyFilter::SIZE) {
        vVxDiagLog(DIAG_ERROR, "Spy section of %zu bytes does not hold its filters", n);
        return false;
    }
    c.wSpyTtl = h.wTtl;
    c.wSpyDemark = h.wDemark;
    SpyResponseRecord** pp = &c.pSpy;
    for (uint32_t i = 0; i < h.uFilterBytes / SpyFilter::SIZE; ++i) {
        auto* s = new (std::nothrow) SpyResponseRecord;
        if (!s) return false;
        s->filter.bRead(r);
        *pp = s;
        pp = &s->pNext;
    }
    if (&c == _pProtCtl) {
        if (saltrune::iStartThread(vSpyOmronResponses, kSpyStack, &c) != 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to start Spy SquareD thread.");
            saltrune::iQueueRemove(_iMyMSQID);
            _exit(1);
        }
        vVxDiagLog(DIAG_STATUS, "Started Spy Background process");
    }
    return true;
}

int iSpyMsgCom(ProtControlBlock& c, uint8_t* pOut) {
    RtuNode* p = master::pFirstRtu();
    if (!p || !bSpyPort(p)) return -1;
    const master::LineIo& io = master::xLineIo(p);
    size_t uCount = 0, uExpect = 0;
    for (;;) {
        const int w = io.iWait(p->iHandle, uCount == 0 ? kFirstCharMs : c.wSpyDemark);
        if (w < 0) {
            vVxDiagLog(DIAG_DISPLAY, "Invalid 1");
            return 1;
        }
        if (w == 0) return -2;
        uint8_t ch = 0;
        const ssize_t k = io.lRead(p->iHandle, &ch, 1);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) return -1;
        if (uCount == 0) {
            const RtuNode* q = pRtuOfByte(ch);
            if (!q) continue;
            uExpect = uSpyFrameSize(q);
            if (uExpect > SPY_FRAME_MAX || uExpect < 5) continue;  // no buffer holds it
        }
        pOut[uCount++] = ch;
        while (uCount == uExpect) {
            vVxDiagLog(DIAG_DISPLAY, "Checking %d bytes ", static_cast<int>(uCount));
            vVxDiagHex(DIAG_DUMP, pOut, static_cast<uint16_t>(uCount));
            if (uVxCrc16(nullptr, pOut, static_cast<uint16_t>(uCount), 0) == 0) return static_cast<int>(uCount);
            vVxDiagLog(DIAG_DISPLAY, "Discarding %02X", pOut[0]);
            std::memmove(pOut, pOut + 1, --uCount);
            // The slid frame starts at another RTU's byte or at none.
            while (uCount > 0 && !pRtuOfByte(pOut[0])) std::memmove(pOut, pOut + 1, --uCount);
            if (uCount == 0) break;
            uExpect = uSpyFrameSize(pRtuOfByte(pOut[0]));
            if (uExpect > SPY_FRAME_MAX || uExpect < 5) {
                uCount = 0;
                break;
            }
        }
    }
}

void vSpyStore(ProtControlBlock& c, const uint8_t* f, size_t n) {
    if (n < 5 || n > SPY_FRAME_MAX) return;
    for (SpyResponseRecord* s = c.pSpy; s; s = s->pNext) {
        if (s->filter.bRtu != f[0] || s->filter.bCheckOffset >= n || f[s->filter.bCheckOffset] != s->filter.bCheckValue)
            continue;
        std::memcpy(s->abFrame, f, n);
        s->wLength = static_cast<uint16_t>(n);
        s->uAge = static_cast<uint32_t>(c.wSpyTtl) + 1;
        return;
    }
}

void vSpyAge(ProtControlBlock& c) {
    for (SpyResponseRecord* s = c.pSpy; s; s = s->pNext)
        if (s->uAge > 0) --s->uAge;
}

void* vSpyOmronResponses(void* pArg) {
    auto& c = *static_cast<ProtControlBlock*>(pArg);
    auto* pFrame = new (std::nothrow) uint8_t[SPY_FRAME_MAX];
    if (!pFrame) {
        saltrune::iQueueRemove(_iMyMSQID);
        vVxDiagLog(DIAG_FATAL, "Could not obtain Spy buffer: %m");
        _exit(1);  // a failure: the launcher restarts the module
    }
    vVxDiagLog(DIAG_STATUS, "Waiting for RTU Configs");
    while (!master::pFirstRtu()) vSleepMs(333);
    vSleepMs(1000);
    vVxDiagLog(DIAG_STATUS, "RTUs started for Spying");
    time_t tLast = time(nullptr);
    for (;;) {
        if (c.bSpyRequest) {
            c.bSpyAck = 1;
            for (int i = 0; c.bSpyAck && i < kHandOverMs / 10; ++i) vSleepMs(10);
            c.bSpyAck = 0;
        }
        const time_t now = time(nullptr);
        if (now != tLast) {
            tLast = now;
            vSpyAge(c);
        }
        const RtuNode* p = master::pFirstRtu();
        if (p->lCircuitType != master::CIRCUIT_SERIAL) {
            vSleepMs(100);  // nothing to hear on
            continue;
        }
        const int n = iSpyMsgCom(c, pFrame);
        if (n >= 5)
            vSpyStore(c, pFrame, static_cast<size_t>(n));
        else if (n == -1 || n == 1)
            vSleepMs(100);  // a line that fails is not read in a busy loop
    }
}

int iProtPollSpy(ProtControlBlock& c, RtuNode* p, int iPollIndex) {
    ProtPollRecord rec;
    if (_pProtocol && _pProtocol->bSpyCode) {
        if (!_pProtocol->bSpyCode(p, static_cast<size_t>(iPollIndex), &rec.wFunction)) return STEP_INVALID;
    } else if (!bPollRecord(p, static_cast<size_t>(iPollIndex), rec)) {
        return STEP_INVALID;
    }
    const size_t uWant = uSpyFrameSize(p);
    for (SpyResponseRecord* s = c.pSpy; s; s = s->pNext) {
        const SpyFilter& f = s->filter;
        if ((rec.wFunction >> 8) != 0 || f.bFunction != (rec.wFunction & 0xFF)) continue;
        if (static_cast<int8_t>(f.bRtu) != static_cast<int8_t>(p->lAddress & 0xFF)) continue;
        if (f.bCheckOffset >= s->wLength || s->abFrame[f.bCheckOffset] != f.bCheckValue) continue;
        if (s->wLength != uWant) continue;
        if (s->uAge == 0) {
            vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Stale data");
            return STEP_DATA;
        }
        c.bSpyRequest = 1;
        int i = 0;
        for (; !c.bSpyAck && i < kHandOverMs / 10; ++i) vSleepMs(10);
        const bool bParked = c.bSpyAck != 0 || &c != _pProtCtl;  // tests hand over without a thread
        gettimeofday(&c.sendTime, nullptr);
        c.sendTime.tv_sec -= timezone;
        int r = STEP_TIMEOUT;
        if (bParked) {
            std::memcpy(c.abRecv, s->abFrame, s->wLength);
            c.lReplyLen = s->wLength;
            const int32_t n = _pProtocol && _pProtocol->lSpyImage
                                  ? _pProtocol->lSpyImage(c, p, rec, c.abRecv, s->wLength)
                                  : 0;
            c.lReplyLen = n;
            r = n > 0 ? STEP_GOOD : STEP_DATA;
            vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Received %d bytes of data", s->wLength);
            master::vDumpFrame(p, master::uRtuDiag(p->wDiagCategory, DIAG_DUMP), c.abRecv, s->wLength);
        }
        c.bSpyRequest = 0;
        c.bSpyAck = 0;
        return r;
    }
    // Nothing heard that this poll could take: a failed try.
    return STEP_TIMEOUT;
}

}  // namespace prot
