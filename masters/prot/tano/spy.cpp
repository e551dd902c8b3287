// TANO listen-only RTUs: a thread hears the replies another master provokes
// on the first RTU's serial line, keeps the newest one per spy record with
// its freshness, and hands it to the poll step through the two flags.
#include <pthread.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/serial/serial.hpp"
#include "tano.hpp"

namespace tano {

namespace {

// A detached thread gathers bytes from the line into one static buffer until a frame passes its
// CRC, then files a copy under the spy record whose RTU and poll record match the header. Between
// frames it ages the records and looks for a hand-over request. The poll step reads a record in
// iProtPollSpy: it raises bSpyRequest, waits until bSpyAck shows the thread parked, copies, and
// drops the request. Those two flags are what keeps the copy and the thread's next store apart, so
// a change to either side has to keep their order.
constexpr size_t kSpyBuffer = 512;
constexpr size_t kStoredMax = 277;  // a spy record's room
constexpr int kHandOverMs = 2000;   // the poll step's longest wait for the thread

// nanosleep writes the time left back into t, so a signal does not shorten the pause. 333 ms
// becomes 0 s and 333000000 ns.
void vSleepMs(int iMs) {
    timespec t{iMs / 1000, static_cast<long>(iMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The spy receiver's state between its calls.
struct SpyRx {
    size_t uHeld = 0;
    // Whole frame length; it stays at FRAME_MIN until the length byte has arrived.
    size_t uExpect = FRAME_MIN;
};
// Outlives a call because iSpyMsgCom returns on silence with a frame half received. It describes
// the contents of buf, so successive calls must be given the same buffer.
SpyRx g_rx;

// Compares the low address byte alone, as the frame has one byte for it: an lAddress of 261
// answers to 5. Nodes without pState are passed over.
RtuNode* pRtuByAddress(uint8_t b) {
    int32_t k = 0;
    for (RtuNode* p = master::pFirstRtu(); p && k < master::_cRtu; p = p->next(), ++k)
        if (p->pState && static_cast<uint8_t>(p->lAddress & 0xFF) == b) return p;
    return nullptr;
}

// Needs four bytes in f. Bit 7 is set on the record's function before comparing, so function 9
// accepts 0x89 but not the 0x09 of the other master's request, which is heard on the same line.
bool bHeaderKnown(const uint8_t* f) {
    RtuNode* p = pRtuByAddress(f[1]);
    if (!p) return false;
    for (const TanoPollRecord& r : xTano(p).table)
        if (r.wGroup == f[2] && static_cast<uint8_t>((r.wMsgType | 0x80) & 0xFF) == f[3]) return true;
    return false;
}

// The first RTU's line, opened (or shared) for listening only.
int iSpyPort(RtuNode* p) {
    if (p->iHandle >= 0) return p->iHandle;
    // Another serial RTU may already have this port open; both nodes then hold the same
    // descriptor.
    for (RtuNode* q = master::pFirstRtu(); q; q = q->next())
        if (q != p && q->lCircuitType == master::CIRCUIT_SERIAL && q->iHandle >= 0 && q->serial.port == p->serial.port) {
            p->iHandle = q->iHandle;
            return p->iHandle;
        }
    const int fd = iVxOpenCom(p->serial.port);
    if (fd < 0) {
        vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_FATAL), "Failed to open com port %d: %m",
                   p->serial.port);
        return -1;
    }
    iVxObnConfig(fd, &p->serial.settings);
    if (p->serial.settings.mode == 0) {
        iVxRts(fd, 0);
        iVxDtr(fd, 1);
    }
    // A negative value means no semaphore set is attached yet. semget runs without IPC_CREAT, so
    // it finds an existing set of two or fails; failure is logged and the port is used all the
    // same.
    if (p->pCircuit && p->pCircuit->lSemOrCountdown < 0) {
        const int s = p->serial.key != 0 ? semget(static_cast<key_t>(p->serial.key), 2, 0666) : -1;
        if (s < 0) vVxDiagLog(DIAG_ERROR, "Could not get COM%d resource", p->serial.port);
        p->pCircuit->lSemOrCountdown = s;
    }
    vVxDiagLog(DIAG_STATUS, "SPY Opened Serial port %d", p->serial.port);
    p->iHandle = fd;
    return fd;
}

// The search starts behind the first byte, so the start byte that led nowhere is given up and a
// later header moves to the front.
void vResync(uint8_t* buf) {
    const std::vector<Peer> peers = xPeers();
    g_rx.uHeld = wSearch4SpyHeader(peers, g_rx.uHeld, buf, &g_rx.uExpect);
}

void* vSpyQuantumResponses(void* pv) {
    auto& c = *static_cast<ProtControlBlock*>(pv);
    static uint8_t buf[kSpyBuffer];
    vVxDiagLog(DIAG_STATUS, "Waiting for RTU Configs");
    while (master::_cRtu < 1) vSleepMs(333);
    vSleepMs(1000);
    vVxDiagLog(DIAG_STATUS, "RTUs started for Spying");
    time_t tLast = std::time(nullptr);
    for (unsigned uPass = 1;; ++uPass) {
        // Requests are looked at here and not while a frame is being received, so the poll step's
        // wait includes the rest of the current pass.
        if (c.bSpyRequest) {
            // Parked while the poll step copies; it drops its request when done
            // (or when it gave up waiting), so this wait ends either way.
            c.bSpyAck = 1;
            while (c.bSpyRequest) vSleepMs(10);
            c.bSpyAck = 0;
        }
        const time_t now = std::time(nullptr);
        // One tick for each change of the clock's second seen, however many seconds a pass took.
        if (now != tLast) {
            tLast = now;
            tano::vSpyAge(c);
        }
        RtuNode* pFirst = master::pFirstRtu();
        if (pFirst && pFirst->lCircuitType == master::CIRCUIT_SERIAL) {
            const int n = tano::iSpyMsgCom(c, buf);
            // Frames are at least 7 bytes long; smaller results are iSpyMsgCom's status codes.
            if (n > 6) {
                vVxDiagLog(DIAG_DISPLAY, "SPY Saving %d bytes", n);
                tano::bSpyStore(c, buf, static_cast<size_t>(n));
                std::memset(buf, 0xFF, static_cast<size_t>(n));
            }
        }
        if (uPass % 102 == 0) vVxDiagLog(DIAG_STATUS, "...SPY LOOP-%d END...", 102);
        vSleepMs(50);
    }
    return nullptr;
}

}  // namespace

bool bReadSpy(ProtControlBlock& c, const uint8_t* p, size_t n) {
    saltrune::ByteReader r(p, n);
    r.u32();
    // The section comes in two layouts, with three or two 16-bit values before the byte count.
    // Three are tried first. With two, the count is read two bytes late and mixes in the first
    // record, so a result above 512 sends the reader back here for the shorter layout.
    const size_t uAt = r.uPos();
    const uint16_t a = r.u16(), b = r.u16(), d = r.u16();
    uint32_t uBytes = r.u32();
    uint16_t wTtl = b, wDemark = d;
    if (r.bOk() && uBytes > kSpyBuffer) {
        vVxDiagLog(DIAG_STATUS, "ChannelSpy object with two properties (0x%x)", uBytes);
        r.bSeek(uAt);
        wTtl = r.u16();
        wDemark = r.u16();
        uBytes = r.u32();
    }
    (void)a;
    if (!r.bOk() || uBytes > kSpyBuffer || uBytes > r.uLeft()) {
        vVxDiagLog(DIAG_ERROR, "Spy section of %zu bytes holds no records (%u announced)", n, uBytes);
        return false;
    }
    // Appending through the link pointer keeps the section's order, which decides the record
    // bSpyStore picks.
    prot::SpyResponseRecord** pp = &c.pSpy;
    size_t k = 0;
    // Four bytes a record: 12 bytes give three, and a remainder is ignored.
    for (; k < uBytes / 4; ++k) {
        auto* s = new prot::SpyResponseRecord;
        s->filter.bRead(r);
        *pp = s;
        pp = &s->pNext;
    }
    c.wSpyTtl = wTtl;
    c.wSpyDemark = wDemark;
    c.bSpyRequest = 0;
    c.bSpyAck = 0;
    vVxDiagLog(DIAG_STATUS, "%d Spy Records, TTL=%d Demark=%d", static_cast<int>(k), wTtl, wDemark);
    if (&c != prot::_pProtCtl) return true;  // a block of a test: records only, no thread
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int e = pthread_create(&t, &attr, vSpyQuantumResponses, &c);
    pthread_attr_destroy(&attr);
    // A failed start ends the process, so a false result means a bad section and nothing else.
    if (e != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start Spy TANO-100 thread.");
        saltrune::iQueueRemove(_iMyMSQID);
        std::exit(1);
    }
    vVxDiagLog(DIAG_STATUS, "Started Spy Background process");
    return true;
}

void vSpyAge(ProtControlBlock& c) {
    for (prot::SpyResponseRecord* s = c.pSpy; s; s = s->pNext)
        if (s->uAge > 0) --s->uAge;
}

bool bSpyStore(ProtControlBlock& c, const uint8_t* f, size_t n) {
    if (n < FRAME_MIN || n > kStoredMax) return false;
    for (prot::SpyResponseRecord* s = c.pSpy; s; s = s->pNext) {
        if (s->filter.bRtu != f[1]) continue;
        RtuNode* p = pRtuByAddress(f[1]);
        if (!p) continue;
        const auto& t = xTano(p).table;
        // bFunction is a one-based position in the RTU's poll table, not a function code; 0 names
        // no record.
        const size_t idx = s->filter.bFunction;
        if (idx == 0 || idx > t.size()) continue;
        const TanoPollRecord& r = t[idx - 1];
        if (r.wGroup != f[2] || static_cast<uint8_t>((r.wMsgType | 0x80) & 0xFF) != f[3]) continue;
        std::memcpy(s->abFrame, f, n);
        s->wLength = static_cast<uint16_t>(n);
        // The extra one covers the second already running: a TTL of 2 stores 3, which reaches 0 at
        // the third tick, between two and three seconds later.
        s->uAge = static_cast<uint32_t>(c.wSpyTtl) + 1;
        return true;
    }
    return false;
}

// Returns 0 with the frame in abRecv, STEP_DATA for a stale one, and 2 when no record fits or the
// thread did not park in time.
int iProtPollSpy(ProtControlBlock& c, RtuNode* p, int iIndex) {
    int r = 2;
    for (prot::SpyResponseRecord* s = c.pSpy; s; s = s->pNext) {
        if (s->filter.bRtu != static_cast<uint8_t>(p->lAddress & 0xFF) || s->filter.bFunction != iIndex + 1) continue;
        vVxDiagLog(DIAG_DISPLAY, "PollSpy Matches %d, %d bytes", iIndex, s->wLength);
        if (s->wLength <= FRAME_MIN) continue;
        vVxDiagLog(DIAG_DISPLAY, "SPY POLL ActLen=%d", s->wLength);
        if (s->uAge == 0) {
            vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Stale data");
            return prot::STEP_DATA;
        }
        vVxDiagLog(DIAG_DISPLAY, "Poll Wait Arbitrate");
        // An acknowledgement left from the previous hand-over would pass for the answer to this
        // request, so it has to fall first.
        int iWaited = 0;
        while (c.bSpyAck && iWaited < kHandOverMs) {  // the last hand-over's end
            vSleepMs(10);
            iWaited += 10;
        }
        c.bSpyRequest = 1;
        iWaited = 0;
        while (!c.bSpyAck && iWaited < kHandOverMs) {
            vSleepMs(10);
            iWaited += 10;
        }
        if (!c.bSpyAck) {
            c.bSpyRequest = 0;
            return 2;
        }
        vVxDiagLog(DIAG_DISPLAY, "Poll not Wait Arbitrate");
        gettimeofday(&c.sendTime, nullptr);
        // timezone is seconds west of UTC, so this turns the stamp into local standard time: one
        // hour east it is -3600 and adds an hour.
        c.sendTime.tv_sec -= timezone;
        // The length is read again now that the thread is parked, since a newer frame may have
        // replaced the one checked above.
        const size_t n = std::min<size_t>(s->wLength, AREA - 1);
        std::memcpy(c.abRecv, s->abFrame, n);
        c.lReplyLen = static_cast<int32_t>(n);
        c.bSpyRequest = 0;
        r = 0;
        break;
    }
    if (r == 0) {
        vVxDiagLog(master::uRtuDiag(p->wDiagCategory, DIAG_DISPLAY), "Transfer %d bytes of data", c.lReplyLen);
        vVxDiagHex(master::uRtuDiag(p->wDiagCategory, DIAG_DUMP), c.abRecv, static_cast<uint16_t>(c.lReplyLen));
    }
    return r;
}

// Returns a good frame's length, 0 after a bad CRC, 1 without an RTU or on a failed wait, -1 for a
// port or read error and -2 on silence.
int iSpyMsgCom(ProtControlBlock& c, uint8_t* buf) {
    RtuNode* p = master::pFirstRtu();
    if (!p) return 1;
    const int fd = iSpyPort(p);
    if (fd < 0) {
        vSleepMs(1000);  // a port that will not open is tried again later
        return -1;
    }
    const master::LineIo& io = master::xLineIo(p);
    bool bFirst = true;
    for (;;) {
        const int w = io.iWait(fd, bFirst ? 20 : std::max<int>(c.wSpyDemark, 1));
        bFirst = false;
        if (w == 0) return -2;
        if (w < 0) {
            vVxDiagLog(DIAG_DISPLAY, "Invalid 1");
            return 1;
        }
        uint8_t b = 0;
        const ssize_t k = io.lRead(fd, &b, 1);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (k <= 0) return -1;
        if (g_rx.uHeld == 0 && b != START) continue;
        buf[g_rx.uHeld++] = b;
        if (g_rx.uHeld == 4) {
            if (bHeaderKnown(buf))
                g_rx.uExpect = FRAME_MIN;
            else
                vResync(buf);
            continue;
        }
        if (g_rx.uHeld == 5) {
            // A length byte of 4 announces 11 bytes; the largest, 255, gives 262 and still fits a
            // record.
            g_rx.uExpect = static_cast<size_t>(b) + FRAME_MIN;
            vVxDiagLog(DIAG_DISPLAY, "Got 5, Expect=%d [%x.%x.%x.%x]", static_cast<int>(g_rx.uExpect), buf[0], buf[1],
                       buf[2], buf[3]);
        }
        // Shrinks the held bytes before the next one could land behind the buffer.
        if (g_rx.uHeld >= kSpyBuffer || g_rx.uExpect > kStoredMax) {
            vResync(buf);
            continue;
        }
        if (g_rx.uHeld < 5 || g_rx.uHeld < g_rx.uExpect) continue;
        const size_t E = g_rx.uExpect;
        const uint16_t uCrc = uTanoCrc(buf, E - 2);
        const uint16_t uGot = static_cast<uint16_t>(buf[E - 2] | (buf[E - 1] << 8));
        if (uCrc == uGot) {
            vVxDiagLog(DIAG_STATUS, "Spy Recv-%d CRC=0x%04x", static_cast<int>(E), uCrc);
            g_rx = SpyRx{};
            return static_cast<int>(E);
        }
        vVxDiagLog(DIAG_STATUS, "Spy Rcv-%d BadCRC=%x/%x", static_cast<int>(E), uCrc, uGot);
        // A genuine frame may have begun inside the bad one, so the held bytes are searched again
        // instead of thrown away.
        vResync(buf);
        vVxDiagLog(DIAG_DISPLAY, "Now Expect %d", static_cast<int>(g_rx.uExpect));
        return 0;
    }
}

}  // namespace tano
