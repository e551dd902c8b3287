#include "net_slave.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"

namespace mbtcp {

namespace {

// Waits at most iMs for something to read (data, end or error); bytes
// already taken from the socket count.
bool bWaitReadable(const Link& l, int iMs) {
    if (l.uInHead < l.uInTail) return true;
    pollfd p{l.iSock, POLLIN, 0};
    for (;;) {
        const int rc = poll(&p, 1, iMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) errno = ETIMEDOUT;  // what the closing line reports
        return rc > 0;
    }
}

int iIdleMs(const Link& l) {
    const uint64_t ms = static_cast<uint64_t>(l.uIdleSeconds) * 1000u;
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Up to n bytes without waiting: what the last receive left over, topped up
// by one receive that does not wait when that is not enough. One receive
// takes what has arrived, so a request seldom costs more than one.
size_t uReadNow(Link& l, uint8_t* p, size_t n) {
    if (n == 0) return 0;
    if (l.uInTail - l.uInHead < n) {
        const size_t have = l.uInTail - l.uInHead;
        std::memmove(l.abIn, l.abIn + l.uInHead, have);
        l.uInHead = 0;
        l.uInTail = have;
        for (;;) {
            const ssize_t k = recv(l.iSock, l.abIn + have, sizeof l.abIn - have, MSG_DONTWAIT);
            if (k < 0 && errno == EINTR) continue;
            if (k > 0) l.uInTail += static_cast<size_t>(k);
            if (k == 0) errno = ECONNRESET;  // the peer closed
            break;
        }
    }
    const size_t take = std::min(n, l.uInTail - l.uInHead);
    std::memcpy(p, l.abIn + l.uInHead, take);
    l.uInHead += take;
    return take;
}

void vSleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool bCrcGood(const uint8_t* p, size_t n) { return n >= 2 && uVxCrc16(nullptr, p, static_cast<uint16_t>(n), 0xFFFF) == 0; }

std::vector<uint8_t> vRtuFrame(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> out(bytes);
    uint8_t crc[2];
    uVxCrc16(crc, out.data(), static_cast<uint16_t>(out.size()), 0xFFFF);
    out.push_back(crc[0]);
    out.push_back(crc[1]);
    return out;
}

std::vector<uint8_t> vMbapFrame(const Link& l, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> out(l.abPreamble, l.abPreamble + MBAP_HEAD);
    vSetMbapLength(out.data(), bytes.size());
    out.insert(out.end(), bytes);
    return out;
}

bool bSend(const Link& l, const std::vector<uint8_t>& v) {
    vVxDiagHex(DIAG_DUMP, v.data(), static_cast<uint16_t>(v.size()));
    return bSendAll(l.iSock, v.data(), v.size());
}

const uint8_t kIdentity[] = {17, 5, 0, 0xFF, 1, 2, 0};  // after the address

// Reads what is still missing up to uWant bytes held, with one more try
// after a pause for a request split over TCP segments.
bool bReadRest(Link& l, uint8_t* buf, size_t& uHeld, size_t uWant) {
    uHeld += uReadNow(l, buf + uHeld, uWant - uHeld);
    if (uHeld < uWant) {
        vVxDiagLog(DIAG_DISPLAY, "Wait 50ms for remainder of %d byte Frag-Packet", static_cast<int>(uHeld));
        bWaitReadable(l, FRAG_WAIT_MS);
        uHeld += uReadNow(l, buf + uHeld, uWant - uHeld);
    }
    return uHeld == uWant;
}

// The request could not be taken whole.
int iFailure(const Link& l, const uint8_t* buf, size_t uHeld) {
    vVxDiagLog(DIAG_STATUS, "Failed to Receive Valid Packet after %d bytes", static_cast<int>(uHeld));
    if (!l.bMbap && uHeld > 3 && bCrcGood(buf, uHeld)) {
        vVxDiagHex(DIAG_STATUS, buf, static_cast<uint16_t>(uHeld));
        if (buf[1] != 17 && buf[1] != 20) vVxDiagLog(DIAG_STATUS, "Unexpected Cmd=%d", buf[1]);
        vVxDiagLog(DIAG_DISPLAY, "Sending Error Reply");
        return bSend(l, vRtuFrame({buf[0], static_cast<uint8_t>(buf[1] | 0x80), EXC_ILLEGAL_FUNCTION})) ? 0 : -1;
    }
    return -1;
}

int iRecvMbap(Link& l, const SlaveAttach* pAtts, uint8_t* buf) {
    uint8_t* pre = l.abPreamble;
    if (!bWaitReadable(l, iIdleMs(l))) return -1;
    const size_t got = uReadNow(l, pre, MBAP_HEAD);
    if (got < MBAP_HEAD) {
        if (got > 1) {
            vVxDiagLog(DIAG_STATUS, "Did not get full preamble %d bytes", static_cast<int>(got));
            vVxDiagHex(DIAG_STATUS, pre, static_cast<uint16_t>(got));
        }
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Rcv Preamble <%02x %02x %02x %02x %02x %02x", pre[0], pre[1], pre[2], pre[3], pre[4],
               pre[5]);
    const size_t uLen = static_cast<size_t>(pre[4]) << 8 | pre[5];  // unit and PDU

    if (!bWaitReadable(l, iIdleMs(l))) {
        vVxDiagLog(DIAG_DISPLAY, "No more data? ");
        return -1;
    }
    size_t uHeld = uReadNow(l, buf, 2);
    if (uHeld < 2) return iFailure(l, buf, uHeld);
    const uint8_t f = buf[1];
    // What the rest of the request is declared to be, bounded by the buffer.
    const size_t uRest = uLen >= 2 ? uLen - 2 : 0;

    size_t uMin = 0;
    switch (f) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 15: case 16:
            uMin = 4;
            break;
        case 23:
            uMin = 8;
            break;
        case 91:
            uMin = 10;
            vVxDiagLog(DIAG_STATUS, "Cmd-91 cAdd=%d", buf[0]);
            break;
        case 17: {
            // The rest of a longer request goes, so the next one starts clean.
            uint8_t drop[BUF_SIZE];
            uReadNow(l, drop, std::min(uRest, sizeof drop));
            vVxDiagLog(DIAG_DISPLAY, "Sending Fake Cmd-17 Reply as Micro-84 PLC");
            return bSend(l, vMbapFrame(l, {buf[0], kIdentity[0], kIdentity[1], kIdentity[2], kIdentity[3],
                                           kIdentity[4], kIdentity[5], kIdentity[6]}))
                       ? 0
                       : -1;
        }
        default: {
            uint8_t drop[BUF_SIZE];
            const size_t want = std::min(uRest, sizeof drop);
            if (want > 0 && uReadNow(l, drop, want) == 0) return -1;
            vVxDiagLog(DIAG_DISPLAY, "Invalid Cmd %d", f);
            return bSend(l, vMbapFrame(l, {buf[0], static_cast<uint8_t>(f | 0x80), EXC_ILLEGAL_FUNCTION})) ? 0 : -1;
        }
    }
    if (uLen > BUF_SIZE || uRest < uMin) {
        vVxDiagLog(DIAG_DISPLAY, "Incorrect Length %d versus %d", static_cast<int>(uRest), static_cast<int>(uLen));
        vVxDiagHex(DIAG_DISPLAY, pre, MBAP_HEAD);
        return -1;
    }
    if (!bReadRest(l, buf, uHeld, uLen)) return iFailure(l, buf, uHeld);
    if (iAttGetAdr(pAtts, buf[0]) < 0) {
        vVxDiagLog(DIAG_STATUS, "RTU %d (Cmd=%d) not attached", buf[0], f);
        return 0;
    }
    vVxDiagLog(DIAG_DISPLAY, "Received %d OpenModbus", static_cast<int>(uLen));
    vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(uLen));
    return static_cast<int>(uLen);
}

int iRecvRtu(Link& l, const SlaveAttach* pAtts, uint8_t* buf) {
    if (!bWaitReadable(l, iIdleMs(l))) {
        vVxDiagLog(DIAG_DISPLAY, "No more data? ");
        return -1;
    }
    size_t uHeld = uReadNow(l, buf, 2);
    if (uHeld < 2) return iFailure(l, buf, uHeld);
    const uint8_t f = buf[1];

    size_t uHead = 0;     // header bytes that must come in one read
    size_t uFrame = 0;    // the whole frame, CRC included
    size_t uCountAt = 0;  // index of the byte count that sizes the frame
    size_t uCountAdd = 0;
    const char* sFile = nullptr;
    if (f <= 8) {
        uFrame = 8;
    } else if ((f >= 9 && f <= 14) || (f >= 18 && f <= 20)) {
        vSleepMs(UNKNOWN_PAUSE_MS);
        uHeld += uReadNow(l, buf + 2, BUF_SIZE - 3);
        if (uHeld == 2) return -1;
        if (bCrcGood(buf, uHeld)) {
            vVxDiagLog(DIAG_DISPLAY, "Sending Error reply for Cmd-%d", f);
            return bSend(l, vRtuFrame({buf[0], static_cast<uint8_t>(f | 0x80), EXC_ILLEGAL_FUNCTION})) ? 0 : -1;
        }
        vVxDiagLog(DIAG_DISPLAY, "CRC error for Cmd-%d", f);
        return 0;
    } else if (f == 17) {
        uHeld += uReadNow(l, buf + 2, 2);
        if (uHeld == 2) return -1;
        if (uHeld == 4 && bCrcGood(buf, 4)) {
            vVxDiagLog(DIAG_DISPLAY, "Sending 10 Fake Cmd-17 Reply as Micro-84 PLC");
            return bSend(l, vRtuFrame({buf[0], kIdentity[0], kIdentity[1], kIdentity[2], kIdentity[3], kIdentity[4],
                                       kIdentity[5], kIdentity[6]}))
                       ? 0
                       : -1;
        }
        vVxDiagLog(DIAG_DISPLAY, "CRC error for Cmd-17");
        return 0;
    } else if (f == 15 || f == 16 || f == 21) {
        uHead = 5, uCountAt = 6, uCountAdd = 9;
    } else if (f == 23) {
        // read start, quantity, write start, quantity, then the byte count
        uHead = 9, uCountAt = 10, uCountAdd = 13;
    } else if (f == 22) {
        uHead = 24, uFrame = 28, sFile = "Ready to Get File";
    } else if (f == 24) {
        uHead = 12, uFrame = 16, sFile = "Ready to Put File";
    } else if (f == 25) {
        uHead = 4, uFrame = 8, sFile = "Uploading File";
    } else if (f == 26) {
        uHead = 4, uFrame = 8, sFile = "Directory Listing";
    } else if (f == 27) {
        uHead = 12, uFrame = 16, sFile = "Erase File";
    } else {
        uHead = 3, uCountAt = 4, uCountAdd = 9;  // PLC messages among them
    }
    if (sFile) vVxDiagLog(DIAG_DISPLAY, "%s", sFile);
    if (uHead) {
        uHeld += uReadNow(l, buf + 2, uHead);
        if (uHeld != 2 + uHead) return iFailure(l, buf, uHeld);
    }
    if (uCountAt) uFrame = buf[uCountAt] + uCountAdd;
    if (uFrame > BUF_SIZE) {
        vVxDiagLog(DIAG_DISPLAY, "Frame of %d bytes too long", static_cast<int>(uFrame));
        return iFailure(l, buf, uHeld);
    }
    if (!bReadRest(l, buf, uHeld, uFrame)) return iFailure(l, buf, uHeld);

    const int iLen = static_cast<int>(uFrame);
    if (f >= 24 && f <= 27) {
        if (!bCrcGood(buf, uFrame)) return 0;
        vVxDiagLog(DIAG_DISPLAY, "Recvd %d for ModLoad", iLen);
        vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(uFrame));
        return iLen;
    }
    if (iAttGetAdr(pAtts, buf[0]) < 0) {
        vVxDiagLog(DIAG_STATUS, "RTU %d (Cmd=%d) not attached", buf[0], f);
        return 0;
    }
    if (f > 27) {
        vVxDiagLog(DIAG_DISPLAY, "Received Kalvet message (256 bytes total, relevent displayed w/high level diag)");
        vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(BUF_SIZE));
        return iLen;
    }
    if (!bCrcGood(buf, uFrame)) return 0;
    vVxDiagLog(DIAG_DISPLAY, "Received %d", iLen);
    vVxDiagHex(DIAG_DUMP, buf, static_cast<uint16_t>(uFrame));
    return iLen;
}

}  // namespace

void vSetMbapLength(uint8_t* pHead, size_t n) {
    pHead[4] = static_cast<uint8_t>(n >> 8);
    pHead[5] = static_cast<uint8_t>(n);
}

int iRecvMsg(Link& l, const SlaveAttach* pAtts, uint8_t* buf) {
    return l.bMbap ? iRecvMbap(l, pAtts, buf) : iRecvRtu(l, pAtts, buf);
}

bool bSendAll(int iSock, const uint8_t* p, size_t n) {
    for (size_t done = 0; done < n;) {
        const ssize_t k = send(iSock, p + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

std::vector<uint8_t> vFrameAnswer(const Link& l, const uint8_t* buf, size_t n) {
    n = std::min(n, BUF_SIZE);
    std::vector<uint8_t> out;
    if (n >= 2 && bPlcFunction(buf[1])) {
        out.assign(buf, buf + n);
        out.resize(BUF_SIZE, 0);
    } else if (l.bMbap) {
        out.assign(l.abPreamble, l.abPreamble + MBAP_HEAD);
        vSetMbapLength(out.data(), n);
        out.insert(out.end(), buf, buf + n);
    } else {
        out.assign(buf, buf + n);
        uint8_t crc[2];
        uVxCrc16(crc, buf, static_cast<uint16_t>(n), 0xFFFF);
        out.push_back(crc[0]);
        out.push_back(crc[1]);
    }
    return out;
}

std::vector<uint8_t> vEngineErrorAnswer(const Link& l, uint8_t bAddr, uint8_t bFunction) {
    const uint8_t f = static_cast<uint8_t>(bFunction | 0x80);
    return l.bMbap ? vMbapFrame(l, {bAddr, f, EXC_DEVICE_FAILURE}) : vRtuFrame({bAddr, f, EXC_ILLEGAL_VALUE});
}

int32_t lLocalNow() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return static_cast<int32_t>(now + local.tm_gmtoff);
}

size_t uStatusReply(ModuleMessage* m, int32_t lLevel, const Counters& c, const SlaveAttach* pAtts, uint32_t uLocalIp,
                    uint32_t uPeerIp) {
    int32_t n = 0;
    while (pAtts && pAtts[n].lSlaveAddr != -1 && n < 256) ++n;
    saltrune::ByteWriter w = m->writer();
    w.i32(0);
    w.i32(lLevel);
    w.i32(c.lPollRecv);
    w.i32(c.lRespSent);
    w.i32(c.lLastPoll);
    w.i32(n);
    for (int32_t k = 0; k < n; ++k) pAtts[k].bWrite(w);
    w.i32(LINK_KIND_TCP);
    w.bBytes(&uLocalIp, 4);  // both already in network order
    w.bBytes(&uPeerIp, 4);
    return uSendLen(w.uPos());
}

}  // namespace mbtcp
