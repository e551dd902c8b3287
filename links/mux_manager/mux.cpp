// The multiplexer's engine: host reads and the polling pass, shared-port
// reception, reply routing by host type, delivery and the clean-up.
#include "mux.hpp"

#include <algorithm>
#include <cstring>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"

namespace mux {

namespace {

// A CRC-16 run over data and its own appended CRC comes out as 0. Three bytes are the least that
// hold one data byte and the CRC.
bool bCrcOk(const uint8_t* p, size_t n) { return n >= 3 && uVxCrc16(nullptr, p, static_cast<uint16_t>(n), 0xFFFF) == 0; }

// The dump takes a 16-bit length: 70000 is cut to 65535, where a plain cast would give 4464.
uint16_t wHex(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)); }

}  // namespace

// Port 14 is shown as 2, while 12 stays 12. It serves the log texts; ports are opened by their
// real number.
int iShownCom(int iCom) { return iCom > 12 ? iCom - 12 : iCom; }

Mux::Mux(MuxIo& io, const saltrune::MuxManagerConfig& cfg) : io_(io), cfg_(cfg) {}

void Mux::vInitMuxTbls() {
    iCurrent = CURRENT_START;
    if (cfg_.lHostCount > static_cast<int32_t>(saltrune::MuxManagerConfig::HOSTS))
        vVxDiagLog(DIAG_STATUS, "Host count %d above %d: only the first %d hosts are served", cfg_.lHostCount,
                   static_cast<int>(saltrune::MuxManagerConfig::HOSTS), static_cast<int>(saltrune::MuxManagerConfig::HOSTS));
    else if (cfg_.lHostCount < 0)
        vVxDiagLog(DIAG_STATUS, "Host count %d: no hosts are served", cfg_.lHostCount);
    hosts.assign(cfg_.uHostsInUse(), Host{});
    size_t uLargest = cfg_.lBufferSize > 0 ? static_cast<size_t>(cfg_.lBufferSize) : 0;
    uNumGluttons = uNumSpies = 0;
    for (size_t k = 0; k < hosts.size(); ++k) {
        Host& h = hosts[k];
        h.cfg = cfg_.hosts[k];
        // The comment goes into log lines as a string, so it is terminated whatever the
        // configuration held.
        h.cfg.acComment[sizeof h.cfg.acComment - 1] = 0;
        if (h.cfg.lType == HOST_GLUTTON) ++uNumGluttons;
        if (h.cfg.lType == HOST_SPY) ++uNumSpies;
        if (h.cfg.lType == HOST_NONE) {
            vVxDiagLog(DIAG_STATUS, "Unknown Protocol");
            continue;
        }
        // An empty buf is the mark of a host that is not served: wHostRecv, vRouteShared and
        // iDnpTarget skip it. Gluttons and spies have been counted above and get their copies even
        // so.
        if (h.cfg.lBufferLength <= 0) {
            vVxDiagLog(DIAG_STATUS, "%s buffer length %d: the host is not read", h.cfg.acComment, h.cfg.lBufferLength);
            continue;
        }
        const size_t uLen = std::min<size_t>(static_cast<size_t>(h.cfg.lBufferLength), HOST_BUFFER_MAX);
        h.buf.assign(uLen, 0);
        uLargest = std::max(uLargest, uLen);
    }
    // Twice the largest buffer: hosts of 256 and 300 bytes with lBufferSize 0 give 600. The size
    // never drops below 16, even without hosts.
    shared.assign(std::clamp<size_t>(2 * uLargest, 16, SHARED_MAX), 0);
    uFill = 0;
    burstStarts.clear();
}

void Mux::vSetKey(Host& h, int16_t wKey) {
    h.wKey = wKey;
    h.lKeyAt = io_.lNowMs();
}

// Not a plain test: a key past its life is cleared here, together with the DNP3 wants that belong
// to it.
bool Mux::bKeyLive(Host& h) {
    if (h.wKey == KEY_NONE) return false;
    if (io_.lNowMs() - h.lKeyAt <= REPLY_KEY_LIFE_MS) return true;
    vVxDiagLog(DIAG_DISPLAY, "%s reply key %d aged out", h.cfg.acComment, h.wKey);
    h.wKey = KEY_NONE;
    h.dnp.wMastWants = h.dnp.wSlavWants = 0;
    return false;
}

// Reads one burst from host i and gives its length. A burst ends when a pause of lDemark brings
// nothing more, the buffer is full, or a DNP3 frame is complete. If nothing is waiting at first,
// it returns 0 without sleeping.
int Mux::wHostRecv(int i) {
    Host& h = hosts[static_cast<size_t>(i)];
    if (h.cfg.lType == HOST_SPY || h.buf.empty() || h.fd < 0) return 0;
    const bool bDnp = h.cfg.lType == HOST_DNP3;
    size_t uLen = 0;
    for (;;) {
        size_t uGot = 0;
        bool bStop = false;
        while (uLen < h.buf.size() && !bStop) {
            size_t uWant = h.buf.size() - uLen;
            // A DNP3 read is looked at when it holds 10 and 15 bytes.
            if (bDnp && uLen < 10) uWant = std::min<size_t>(uWant, 10 - uLen);
            else if (bDnp && uLen < 15) uWant = std::min<size_t>(uWant, 15 - uLen);
            const int iWait = io_.iWaiting(h.fd);
            if (iWait <= 0) break;
            const size_t r = io_.uRead(h.fd, h.buf.data() + uLen, std::min(uWant, static_cast<size_t>(iWait)));
            if (r == 0) break;
            uLen += r;
            uGot += r;
            if (bDnp && (uLen == 10 || uLen == 15)) {
                DnpFrameInfo x;
                // Ten bytes are enough for a header-only frame and fifteen for an application
                // confirmation, so these go out without the pause. Longer frames are read until
                // the line falls silent.
                wProcessDNP(h.buf.data(), uLen, x);
                bStop = x.wFrameLength != 0;
            }
        }
        if (bStop || uLen == h.buf.size() || uGot == 0) break;
        io_.vSleepMs(cfg_.lDemark);
    }
    // An empty poll leaves buf and uLen alone, because the reply scans compare against the last
    // request.
    if (uLen) h.uLen = uLen;
    return static_cast<int>(uLen);
}

void Mux::vForward(int i, size_t n) {
    Host& h = hosts[static_cast<size_t>(i)];
    vVxDiagLog(DIAG_DISPLAY, "%s Rcv %d bytes on COM%d", h.cfg.acComment, static_cast<int>(n), iShownCom(h.cfg.lPort));
    vVxDiagHex(DIAG_DUMP, h.buf.data(), wHex(n));
    if (iSharedFd >= 0) io_.vWrite(iSharedFd, h.buf.data(), n);
    // Requests are copied to the spy but not to gluttons, which get bytes from the shared line.
    if (uNumSpies) {
        vVxDiagLog(DIAG_DISPLAY, "Spy gets %d bytes", static_cast<int>(n));
        if (iSpyFd >= 0) io_.vWrite(iSpyFd, h.buf.data(), n);
    }
    // Lets the request leave before polling goes on: a fixed 50 ms for a tty, a wait for the
    // transmitter on ports up to 63, and neither on higher ones.
    if (bTty)
        io_.vSleepMs(50);
    else if (cfg_.lPort <= 63 && iSharedFd >= 0)
        io_.vAllSent(iSharedFd);
    if (cfg_.lTxDelay > 0) io_.vSleepMs(cfg_.lTxDelay);
}

void Mux::vSetReplyKey(int i, size_t n) {
    Host& h = hosts[static_cast<size_t>(i)];
    // The key is the byte that a reply should repeat. A request too short to hold it leaves the
    // old key in place. DLE hosts need no key, and DNP3 hosts set theirs in iDnpHostSide.
    switch (h.cfg.lType) {
    case HOST_MODBUS_RTU: vSetKey(h, h.buf[0]); break;
    case HOST_55:
    case HOST_50:
        if (n >= 2) vSetKey(h, h.buf[1]);
        break;
    case HOST_KEY_WINDOW:
        if (h.cfg.lKeyPosition >= 0 && static_cast<size_t>(h.cfg.lKeyPosition) < n)
            vSetKey(h, h.buf[static_cast<size_t>(h.cfg.lKeyPosition)]);
        else
            vSetKey(h, 0);  // a reply is awaited all the same
        break;
    default: break;
    }
}

// Polls the hosts in a ring, starting behind the last one served, and returns after forwarding one
// burst. A host whose outstation still waits for it is polled first again.
int Mux::wHandleTblRecv() {
    const int n = static_cast<int>(hosts.size());
    if (n == 0) return 0;
    int iStart = iCurrent + 1;
    if (iCurrent < 32000 && iCurrent < n && hosts[static_cast<size_t>(iCurrent)].dnp.wSlavWants) {
        const Host& h = hosts[static_cast<size_t>(iCurrent)];
        vVxDiagLog(DIAG_DUMP, "Waiting %d on SlavWants[%d]=%x Mast=%x", h.wKey, iCurrent, h.dnp.wSlavWants,
                   h.dnp.wMastWants);
        iStart = iCurrent;
    }
    if (iStart >= n) iStart = 0;
    // A finished DNP3 exchange starts a new pass at once; bounded, so busy
    // hosts cannot hold the shared side off.
    for (int iRestarts = 0;; ++iRestarts) {
        int iNext = -1;
        for (int k = 0; k < n; ++k) {
            // With three hosts and iStart = 2 the order is 2, 0, 1. After an empty pass iCurrent
            // is 1, so the next call starts at 2 again.
            const int i = (iStart + k) % n;
            iCurrent = i;
            const int iLen = wHostRecv(i);
            Host& h = hosts[static_cast<size_t>(i)];
            if (iLen == 0) {
                if (h.cfg.lType == HOST_DNP3) vDnpAgeSlave(h);
                continue;
            }
            vForward(i, static_cast<size_t>(iLen));
            // Set after forwarding, which may sleep, so the key's life does not include the time
            // spent sending.
            vSetReplyKey(i, static_cast<size_t>(iLen));
            // iDnpHostSide stands before the iRestarts test so that the wants are updated even
            // when no further restart is allowed. Three hosts permit three restarts, four passes
            // at most.
            if (h.cfg.lType == HOST_DNP3 && iDnpHostSide(i, static_cast<size_t>(iLen)) == 1 && iRestarts < n)
                iNext = (i + 1) % n;
            if (iNext < 0) return iLen;
            break;
        }
        if (iNext < 0) return 0;
        iStart = iNext;
    }
}

// Bytes beyond the free room are cut off. The old fill level is recorded as the start of a burst,
// which uBurstEnd later uses.
void Mux::vAppendShared(const uint8_t* p, size_t n) {
    const size_t uRoom = shared.size() - uFill;
    n = std::min(n, uRoom);
    if (n == 0) return;
    burstStarts.push_back(uFill);
    std::memcpy(shared.data() + uFill, p, n);
    uFill += n;
}

// Collects a burst from the shared port in the same way as wHostRecv, appends it to what is left
// over, and routes when something new has come. Leftover partial frames are therefore not scanned
// again until more bytes arrive.
int Mux::wRecvShare() {
    const size_t uBefore = uFill;
    size_t uNew = 0;
    while (iSharedFd >= 0) {
        size_t uGot = 0;
        if (bTty) {
            // The tty hands a byte back after at most 0.1 s of silence.
            while (uFill < shared.size() && io_.uRead(iSharedFd, shared.data() + uFill, 1) == 1) {
                ++uFill;
                ++uGot;
            }
        } else {
            while (uFill < shared.size()) {
                const int iWait = io_.iWaiting(iSharedFd);
                if (iWait <= 0) break;
                const size_t r = io_.uRead(iSharedFd, shared.data() + uFill,
                                           std::min(shared.size() - uFill, static_cast<size_t>(iWait)));
                if (r == 0) break;
                uFill += r;
                uGot += r;
            }
        }
        uNew += uGot;
        if (uGot == 0 || uFill >= shared.size()) break;
        io_.vSleepMs(cfg_.lDemark);
    }
    if (uNew == 0) {
        lE = E_NONE;
        // A full buffer could take in nothing more, so its oldest third is dropped: 200 of 600
        // bytes.
        if (uFill >= shared.size()) wStripAndXmit(HOST_NONE, 0, uFill / 3, NO_HOST);
        return static_cast<int>(uFill);
    }
    burstStarts.push_back(uBefore);
    vVxDiagLog(DIAG_DISPLAY, "Shared Port(%d) %d new bytes of %d", cfg_.lPort, static_cast<int>(uNew),
               static_cast<int>(uFill));
    vVxDiagHex(DIAG_DUMP, shared.data() + uBefore, wHex(uNew));
    vRouteShared();
    return static_cast<int>(uFill);
}

// Offers the buffered bytes to the hosts in table order. During a pass lE holds the lowest offset
// at which a frame was found or may still be arriving; what lies before it is dropped and the rest
// scanned again.
void Mux::vRouteShared() {
    for (;;) {
        lE = E_NONE;
        bool bDnpDone = false;
        for (size_t k = 0; k < hosts.size(); ++k) {
            const int i = static_cast<int>(k);
            Host& h = hosts[k];
            const int32_t t = h.cfg.lType;
            if (t == HOST_DLE_SUM || t == HOST_DLE_CRC) {
                if (!h.buf.empty()) vScanDle(i, t == HOST_DLE_CRC);
                continue;
            }
            if (uFill == 0) continue;
            // A glutton ends the pass for hosts behind it in the table: the whole buffer is
            // stripped, and vCopies hands it to the glutton ports.
            if (t == HOST_GLUTTON) {
                wStripAndXmit(HOST_NONE, 0, uFill, NO_HOST);
                continue;
            }
            if (h.buf.empty() || !bKeyLive(h)) continue;
            switch (t) {
            case HOST_MODBUS_RTU: vScanModbus(i); break;
            case HOST_55:
            case HOST_50: vScan5x(i); break;
            case HOST_KEY_WINDOW: vScanKeyWindow(i); break;
            case HOST_DNP3:
                // Every DNP3 frame goes to the host it is addressed to: one
                // routing run for all of them.
                if (!bDnpDone) vScanDnp();
                bDnpDone = true;
                break;
            default: break;
            }
        }
        // With 20 bytes held and lE = 6, the first six go and 14 stay. An lE of 0 means that a
        // frame may start at the very front, so nothing is dropped.
        if (lE > 0 && lE < 30000 && uFill >= static_cast<size_t>(lE))
            wStripAndXmit(HOST_NONE, 0, static_cast<size_t>(lE), NO_HOST);
        if (uFill >= shared.size()) wStripAndXmit(HOST_NONE, 0, uFill / 3, NO_HOST);
        if (uFill >= 3 && lE >= 1 && lE <= 29999) continue;
        return;
    }
}

// With bursts at 0, 12 and 20 and 30 bytes held, offset 5 gives 12, offset 12 gives 20, and offset
// 25 gives 30.
size_t Mux::uBurstEnd(size_t uFrom) const {
    size_t uEnd = uFill;
    for (size_t b : burstStarts)
        if (b > uFrom && b < uEnd) uEnd = b;
    return uEnd;
}

// The run must lie within uFill, or the unsigned length passed to memmove wraps round.
void Mux::vRemove(size_t uStart, size_t uLen) {
    std::memmove(shared.data() + uStart, shared.data() + uStart + uLen, uFill - uStart - uLen);
    uFill -= uLen;
    // Burst starts have to follow the bytes. With starts 0, 12 and 20 in 30 bytes, removing 8 at
    // 12 keeps 0, moves 20 to 12 and keeps the old 12, as bytes still follow it; the duplicate is
    // then merged, leaving 0 and 12.
    std::vector<size_t> kept;
    for (size_t b : burstStarts) {
        if (b < uStart) kept.push_back(b);
        else if (b >= uStart + uLen) kept.push_back(b - uLen);
        else if (b == uStart && uStart + uLen < uFill + uLen) kept.push_back(uStart);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    while (!kept.empty() && kept.back() >= uFill) kept.pop_back();
    burstStarts.swap(kept);
}

void Mux::vCopies(const uint8_t* p, size_t n) {
    if (uNumGluttons) {
        vVxDiagLog(DIAG_DISPLAY, "%d Gluttons get %d bytes", static_cast<int>(uNumGluttons), static_cast<int>(n));
        for (const Host& g : hosts)
            if (g.cfg.lType == HOST_GLUTTON && g.fd >= 0) io_.vWrite(g.fd, p, n);
    }
    if (uNumSpies) {
        vVxDiagLog(DIAG_DISPLAY, "Spy gets %d bytes", static_cast<int>(n));
        if (iSpyFd >= 0) io_.vWrite(iSpyFd, p, n);
    }
}

// Takes a run out of the shared buffer, delivers it if iHost is a host of type lType, and copies
// it to gluttons and spies. With NO_HOST the run is discarded, but the copies are still made.
// Returns the bytes left; a run past the end is shortened.
int Mux::wStripAndXmit(int32_t lType, size_t uStart, size_t uLen, int iHost) {
    if (uStart >= uFill) return static_cast<int>(uFill);
    uLen = std::min(uLen, uFill - uStart);
    if (uLen == 0) return static_cast<int>(uFill);
    const uint8_t* run = shared.data() + uStart;
    Host* h = nullptr;
    if (iHost >= 0 && static_cast<size_t>(iHost) < hosts.size() && hosts[static_cast<size_t>(iHost)].cfg.lType == lType)
        h = &hosts[static_cast<size_t>(iHost)];
    if (!h) {
        vVxDiagLog(DIAG_DISPLAY, "NOTE: Discarding %d bytes to %d", static_cast<int>(uLen), iHost);
        vVxDiagHex(DIAG_DUMP, run, wHex(uLen));
    } else {
        const bool bAlways = lType == HOST_DLE_SUM || lType == HOST_DLE_CRC || lType == HOST_DNP3;
        // Apart from DLE and DNP3 hosts, a host that already has new bytes waiting does not get
        // the reply.
        const int iWait = bAlways || h->fd < 0 ? 0 : io_.iWaiting(h->fd);
        if (iWait <= 0) {
            vVxDiagLog(DIAG_DISPLAY, "Sending %d (%s) to COM%d", static_cast<int>(uLen), h->cfg.acComment,
                       iShownCom(h->cfg.lPort));
            if (h->fd >= 0) io_.vWrite(h->fd, run, uLen);
        } else {
            vVxDiagLog(DIAG_DISPLAY, "%s COM%d not empty (%d), dropped %d bytes", h->cfg.acComment,
                       iShownCom(h->cfg.lPort), iWait, static_cast<int>(uLen));
        }
    }
    vCopies(run, uLen);
    // The key is spent even when the reply was dropped. A DNP3 exchange can take several frames,
    // so its key depends on the wants.
    if (h && lType != HOST_DNP3) h->wKey = KEY_NONE;
    // Comes last because run points into the shared buffer and the bytes behind it now move down.
    vRemove(uStart, uLen);
    return static_cast<int>(uFill);
}

void Mux::vScanDle(int i, bool bCrc) {
    const Host& h = hosts[static_cast<size_t>(i)];
    const int32_t t = h.cfg.lType;
    // The shortest frame, with a length byte of 0, is 11 bytes, or 12 with a CRC. The loop bound
    // is signed because uFill may be smaller than the tail.
    const long lTail = bCrc ? 11 : 10;
    size_t s = 0;
    while (static_cast<long>(s) < static_cast<long>(uFill) - lTail) {
        const uint8_t* b = shared.data();
        if (b[s] == 0x10 && b[s + 1] == 0x02) {
            // A length byte of 4 gives L = 12: 10 03 stands at s + 12 and the check starts at s +
            // 14, so the frame has 15 bytes with a sum and 16 with a CRC.
            const size_t L = static_cast<size_t>(b[s + 2]) + 8;
            const size_t uLast = bCrc ? s + L + 3 : s + L + 2;
            if (uLast < uFill && b[s + L] == 0x10 && b[s + L + 1] == 0x03) {
                lE = std::min<int32_t>(lE, static_cast<int32_t>(s));
                bool bOk;
                size_t uRun;
                if (bCrc) {
                    uRun = L + 4;
                    bOk = bCrcOk(b + s, uRun);
                } else {
                    uRun = L + 3;
                    uint8_t uSum = 0;
                    for (size_t k = s; k <= s + L + 1; ++k) uSum = static_cast<uint8_t>(uSum + b[k]);
                    // The sum covers everything from 10 02 to 10 03, and the check byte is one
                    // less: a sum of 0x25 needs 0x24.
                    bOk = static_cast<uint8_t>(uSum - 1) == b[s + L + 2];
                }
                if (bOk) {
                    wStripAndXmit(t, s, uRun, i);
                    // s stays where it is, as the bytes behind the removed frame now start there.
                    continue;
                }
            } else if (static_cast<int32_t>(s) < lE && s + h.buf.size() >= uFill) {
                // An unfinished frame is held back while it could still fit the host's buffer:
                // with 64 bytes of buffer and 100 held, a start at 40 is kept and one at 30 is
                // not.
                lE = static_cast<int32_t>(s);
            }
        }
        ++s;
    }
}

void Mux::vScanModbus(int i) {
    const Host& h = hosts[static_cast<size_t>(i)];
    if (h.uLen < 2 || uFill < 3) return;
    const uint8_t* b = shared.data();
    // Searches from the end, so the latest matching reply wins. The first s is uFill - 3, which
    // keeps b[s + 2] inside the data.
    for (size_t s = uFill - 2; s-- > 0;) {
        // Address and function must be those of the last request; the mask lets an exception
        // reply, with its top bit set, match as well.
        if (b[s] != h.buf[0] || (b[s + 1] & 0x7F) != h.buf[1]) continue;
        const uint8_t f = b[s + 1];
        size_t uLen;
        // The length follows from the function: 5 for an exception, the byte count plus 5 for
        // reads, so ten registers give 20 + 5 = 25, and 8 for writes. Other functions are tried
        // with the rest of the buffer, up to 255 bytes.
        if (f & 0x80) uLen = 5;
        else if (f >= 1 && f <= 4) uLen = static_cast<size_t>(b[s + 2]) + 5;
        else if (f == 5 || f == 6 || f == 15 || f == 16) uLen = 8;
        else uLen = std::min<size_t>(uFill - s, 255);
        if (s + uLen > uFill) {
            if (static_cast<int32_t>(s) < lE && s + h.buf.size() >= uFill) lE = static_cast<int32_t>(s);
            continue;
        }
        lE = std::min<int32_t>(lE, static_cast<int32_t>(s));
        if (bCrcOk(b + s, uLen)) {
            wStripAndXmit(HOST_MODBUS_RTU, s, uLen, i);
            return;
        }
    }
}

void Mux::vScan5x(int i) {
    const Host& h = hosts[static_cast<size_t>(i)];
    if (h.uLen < 4 || uFill < 4) return;
    const uint8_t* b = shared.data();
    const bool b55 = h.cfg.lType == HOST_55;
    for (size_t s = uFill - 3; s-- > 0;) {
        // HOST_55 needs exactly 0x55, whereas HOST_50 tests two bits, so 0x50, 0x5A and 0xF0 all
        // pass.
        const bool bStart = b55 ? b[s] == 0x55 : (b[s] & 0x50) == 0x50;
        if (!bStart || b[s + 1] != h.buf[1] || (b[s + 3] & 0x7F) != h.buf[3]) continue;
        const size_t uLen = b[s + 2];
        if (static_cast<int32_t>(s) < lE && s + h.buf.size() >= uFill) lE = static_cast<int32_t>(s);
        // The third byte is the length of the whole frame with its CRC, so it can be checked once
        // that many bytes are in.
        if (uLen >= 4 && s + uLen <= uFill && bCrcOk(b + s, uLen)) {
            lE = std::min<int32_t>(lE, static_cast<int32_t>(s));
            wStripAndXmit(h.cfg.lType, s, uLen, i);
            return;
        }
    }
}

void Mux::vScanKeyWindow(int i) {
    const Host& h = hosts[static_cast<size_t>(i)];
    if (h.cfg.lKeyPosition < 0) return;
    const size_t kp = static_cast<size_t>(h.cfg.lKeyPosition);
    const uint8_t* b = shared.data();
    // Takes the first offset whose key byte lies within the host's range; the key of the request
    // is not compared. With lKeyPosition 2 and a range of 10 to 20, a 15 in the third byte puts
    // the reply's start at offset 0.
    for (size_t s = 0; s + kp < uFill; ++s) {
        const int v = b[s + kp];
        if (v < h.cfg.lKeyMin || v > h.cfg.lKeyMax) continue;
        lE = std::min<int32_t>(lE, static_cast<int32_t>(s));
        // The reply ends where the next frame on the line began.
        const size_t uLen = std::min(uBurstEnd(s) - s, h.buf.size());
        wStripAndXmit(HOST_KEY_WINDOW, s, uLen, i);
        return;  // the key is spent
    }
}

}  // namespace mux
