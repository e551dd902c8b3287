/*
 * Moves bytes between the serial ports and the gateway's buffers, and converts Modbus TCP to and
 * from RTU or ASCII on driver ports. bOpenPorts must run first, since the rest uses the
 * descriptors it stores. Towards the line, uSerialRequest converts a request and remembers its
 * first eight bytes, and vWriteAll sends to every port. Towards the network, iGetTtysMsg or
 * iGetCommMsg returns one message from one port, a Modbus answer with the remembered header put
 * before it. Both leave the port resources taken until the caller runs vGiveAll.
 */
#include "serial.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "ports.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/modbus_ascii.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/wire.hpp"

namespace udpgw {

namespace {

// A device that answers garbage, or a line that takes nothing, at every message.
saltrune::DiagRate g_xWrite("udpgw.comwrite");
saltrune::DiagRate g_xCrc("udpgw.crc");

int iShown(int c) { return tserv::iShownCom(c); }

void vSleep(long ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// The flag makes further calls do nothing until vGiveAll clears it, so each take is matched by one
// give.
void vTakeAll(SerialSide& s) {
    if (s.fHaveSemaphore) return;
    for (auto& p : s.ports)
        if (tserv::wMyHandleRes(p.claim.lResourceKey, -1) != 0)
            vVxDiagLog(DIAG_DISPLAY, "Could not semop(%d) %m", iShown(p.claim.lPort));
    s.fHaveSemaphore = true;
}

void vLogMessage(int iCom, uint8_t* p, size_t n, size_t uRoom) {
    vVxDiagLog(DIAG_DISPLAY, "COM%d Received %d", iShown(iCom), static_cast<int>(n));
    if (n < uRoom && saltrune::fIsAllAscii(p, n)) vVxDiagLog(DIAG_DUMP, "%s", reinterpret_cast<char*>(p));
    else vVxDiagHex(DIAG_DUMP, p, static_cast<uint16_t>(n));
}

// 1 readable, 0 nothing within ms, -1 failed, -2 exception.
int iWaitSocket(int iSock, int ms) {
    // An error or urgent data is tested before readability and counts as an exception; an
    // interrupted wait counts as a quiet one.
    pollfd pf{iSock, POLLIN | POLLPRI, 0};
    const int r = poll(&pf, 1, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (pf.revents & (POLLERR | POLLPRI)) return -2;
    return 1;
}

}  // namespace

int lStartComm(GwPort& p) {
    const int fd = saltrune::iOpenTtyPort(saltrune::sTtyPath(p.claim.lPort), p.claim.settings);
    if (fd >= 0 && ::write(fd, "$", 1) < 0) {
    }
    return fd;
}

bool bOpenPorts(SerialSide& s) {
    const bool bTty = s.uFlags & FLAG_TTY;
    for (size_t k = 0; k < s.ports.size(); ++k) {
        GwPort& p = s.ports[k];
        vVxDiagLog(DIAG_DISPLAY, "fread=%d Index=%d Key=%d Element=%d\n", 1, p.claim.lPort, p.claim.lResourceKey,
                   static_cast<int>(saltrune::SerialPortClaim::SIZE));
        if (bTty) {
            // TTY ports above 12 lose 12, so port 14 is opened as 2. The claim itself is changed,
            // and later log lines show the new number.
            if (p.claim.lPort > 12) p.claim.lPort -= 12;
            p.iFd = lStartComm(p);
        } else {
            p.iFd = iVxOpenCom(p.claim.lPort);
        }
        if (p.iFd < 0) {
            vVxDiagLog(DIAG_FATAL, "Failed to open com port(%d): %m", p.claim.lPort);
            return false;
        }
        p.claim.lDescriptor = p.iFd;
        if (!bTty) {
            if (p.claim.settings.mode == 1) {
                if (p.claim.lPort == 3 && (s.uFlags & FLAG_COM3_HALF))
                    vVxDiagLog(DIAG_STATUS, "Leaving COM3 in HALF DUPLEX");
                else
                    p.claim.settings.mode = 3;
            }
            // A copy, so that falling back to mode 1 below leaves mode 3 in the claim.
            SerialSettings st = p.claim.settings;
            if (iVxObnConfig(p.iFd, &st) != 0 && st.mode == 3) {
                st.mode = 1;  // a driver without mode 3 keys RTS as in mode 1
                iVxObnConfig(p.iFd, &st);
            }
        }
        if (tserv::iAttachResource(p.claim.lResourceKey) != 0)
            vVxDiagLog(DIAG_STATUS, "Could not get Port[%d] Resource %m", p.claim.lPort);
        if (!bTty && p.claim.settings.mode == 0) {
            const int c = iShown(p.claim.lPort);
            vVxDiagLog(DIAG_DISPLAY, "Setting manual handshake on COM%d", c);
            if (iVxRts(p.iFd, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise RTS on COM%d", c);
            if (iVxDtr(p.iFd, 1) < 0) vVxDiagLog(DIAG_STATUS, "Could not Raise DTR on COM%d", c);
        }
    }
    return true;
}

void vGiveAll(SerialSide& s) {
    if (!s.fHaveSemaphore) return;
    for (auto& p : s.ports)
        if (tserv::wMyHandleRes(p.claim.lResourceKey, 1) != 0)
            vVxDiagLog(DIAG_DISPLAY, "Could not semop(%d) %m", iShown(p.claim.lPort));
    s.fHaveSemaphore = false;
}

// Takes and gives each port's resource around its own write, so vGiveAll must have run since the
// last read. A failed write is logged and the next port still gets its data.
void vWriteAll(SerialSide& s, const uint8_t* d, size_t n) {
    for (auto& p : s.ports) {
        if (tserv::wMyHandleRes(p.claim.lResourceKey, -1) != 0)
            vVxDiagLog(DIAG_DISPLAY, "Could not semop(%d) %m", p.claim.lResourceKey);
        vVxDiagLog(DIAG_DISPLAY, "Writing to COM%d (h=%d)", iShown(p.claim.lPort), p.iFd);
        if (::write(p.iFd, d, n) < 1) saltrune::vDiagLogRated(g_xWrite, DIAG_STATUS, "Problem writing to COM%d", iShown(p.claim.lPort));
        tserv::wMyHandleRes(p.claim.lResourceKey, 1);
    }
}

size_t uSerialRequest(SerialSide& s, const uint8_t* p, size_t n, uint8_t* pOut, size_t uCap) {
    // Answers are converted on driver ports only, so only there does the line speak RTU or ASCII.
    if (!(s.uFlags & (FLAG_MB_ASCII | FLAG_MB_RTU)) || (s.uFlags & FLAG_TTY)) return 0;
    saltrune::ByteReader r(p, n);
    r.u16be();  // transaction identifier
    const uint16_t proto = r.u16be();
    const size_t len = r.u16be();
    // Unit and function at least, a PDU of at most 253 bytes, nothing behind it.
    if (!r.bOk() || proto != 0 || len < 2 || len > 254 || len != r.uLeft()) return 0;
    // A read of two registers, 00 01 00 00 00 06 01 03 00 00 00 02, has len 6 and leaves the last
    // six bytes here. RTU adds the CRC for 8 bytes; ASCII gives 1 + 12 + 2 + 2 = 17 characters.
    const std::span<const uint8_t> adu = r.sView(len);  // unit identifier and PDU
    saltrune::ByteWriter w(pOut, uCap);
    if (s.uFlags & FLAG_MB_ASCII) {
        uint8_t hex[2 * 255];
        const uint8_t lrc = saltrune::uLrcChk(adu.data(), adu.size());
        size_t k = saltrune::uStuffHex(hex, adu.data(), adu.size());
        k += saltrune::uStuffHex(hex + k, &lrc, 1);
        w.u8(':');
        w.bBytes(hex, k);
        w.bBytes("\r\n", 2);
    } else {
        uint8_t crc[2];
        uVxCrc16(crc, adu.data(), static_cast<uint16_t>(adu.size()), 0xFFFF);
        w.bBytes(adu.data(), adu.size());
        w.bBytes(crc, 2);
    }
    if (!w.bOk()) return 0;
    // Saved only once the conversion has worked. The answer reuses bytes 0 to 5 as its header, and
    // RTU reception looks for the unit and function in bytes 6 and 7; a len of at least 2 ensures
    // that all eight are there.
    std::memcpy(s.abTcpHeader, p, 8);
    s.bHaveHeader = true;
    return w.uPos();
}

int iGetTtysMsg(SerialSide& s, int iSock, size_t uSize, uint8_t* pDst) {
    vTakeAll(s);
    GwPort* from = nullptr;
    ssize_t got = 0;
    int err = 0;
    // Each round counts as 50 ms: a uDemark of 120 gives at most three rounds (0, 50, 100), and 0
    // gives one.
    for (uint32_t waited = 0; waited < (s.uDemark ? s.uDemark : 1) && !from; waited += 50) {
        for (auto& p : s.ports) {
            got = ::read(p.iFd, pDst, uSize);
            if (got < 0) err = errno;
            if (got > 0) {
                from = &p;
                break;
            }
        }
        if (from) break;
        if (s.uFlags & FLAG_FRAMED_CLOCK) return 0;
        if (s.uFlags & FLAG_SLEEP_WAIT) {
            vSleep(50);
        } else {
            // A datagram waiting on the socket ends the serial wait early, so the receive half is
            // not held up.
            const int w = iWaitSocket(iSock, 50);
            if (w == 1) return 0;
            if (w < 0) return w;
        }
    }
    if (!from) return 0;
    size_t n = static_cast<size_t>(got);
    // The message ends when a read after a pause of uDemark ms brings nothing, or when the buffer
    // is full.
    while (n < uSize) {
        vSleep(s.uDemark);
        const ssize_t r = ::read(from->iFd, pDst + n, uSize - n);
        if (r <= 0) {
            if (r < 0) err = errno;
            break;
        }
        n += static_cast<size_t>(r);
    }
    if (n == 0 && err) vVxDiagLog(DIAG_DISPLAY, "ERROR(%d) Receive on COM%d", err, iShown(from->claim.lPort));
    vLogMessage(from->claim.lPort, pDst, n, uSize + 1);
    return static_cast<int>(n);
}

int iConvertAscii(const SerialSide& s, uint8_t* f, size_t n, uint8_t* pDst) {
    if (n <= 13 || f[n - 2] != '\r') return 0;
    const size_t k = saltrune::uUnHex(f, n - 2);
    if (k < 2 || f[k - 1] != saltrune::uLrcChk(f, k - 1)) return 0;
    std::memcpy(pDst, s.abTcpHeader, 6);
    std::memcpy(pDst + 6, f, k - 1);
    // Byte 5 is the low half of the length. The high half in byte 4 comes from the request and is
    // 0, as uSerialRequest accepts no length above 254.
    pDst[5] = static_cast<uint8_t>(k - 1);
    return static_cast<int>(k - 1 + 6);
}

int iConvertRtu(const SerialSide& s, const uint8_t* f, size_t n, uint8_t* pDst) {
    // CRC-16 run over a message with its own CRC behind it gives 0, so one call checks both CRC
    // bytes.
    if (n < 4 || uVxCrc16(nullptr, f, static_cast<uint16_t>(n), 0xFFFF) != 0) {
        saltrune::vDiagLogRated(g_xCrc, DIAG_STATUS, "CRC Error");
        return 0;
    }
    std::memcpy(pDst, s.abTcpHeader, 6);
    std::memcpy(pDst + 6, f, n - 2);
    // An answer with two registers is unit, function, count 4, four data bytes and the CRC: n is
    // 9, the length byte 7 and the result 13.
    pDst[5] = static_cast<uint8_t>(n - 2);
    return static_cast<int>(n - 2 + 6);
}

int iGetCommMsg(SerialSide& s, int, size_t uSize, uint8_t* pDst) {
    vTakeAll(s);
    const bool bAscii = s.uFlags & FLAG_MB_ASCII;
    const bool bRtu = !bAscii && (s.uFlags & FLAG_MB_RTU);
    const bool bModbus = bAscii || bRtu;
    GwPort* from = nullptr;
    int waiting = 0;
    for (auto& p : s.ports) {
        waiting = iVxRxBst(p.iFd);
        if (waiting > 0) {
            from = &p;
            break;
        }
    }
    if (!from) return 0;
    uint8_t* buf = bModbus ? s.modbus.data() : pDst;
    const size_t cap = bModbus ? s.modbus.size() - 2 : uSize;
    size_t n = 0;
    size_t expect = 0;
    bool bStarted = !bAscii;
    bool bDone = false;
    while (waiting > 0 && n < cap && !bDone) {
        const int c = iVxGetc(from->iFd);
        if (c < 0) break;
        const uint8_t b = static_cast<uint8_t>(c);
        if (!bModbus) {
            buf[n++] = b;
        } else if (bAscii) {
            if (!bStarted) {
                if (b == ':') {
                    bStarted = true;
                    buf[n++] = b;
                }
            } else if (n >= 518) {
                n = 0;
                bDone = true;
            } else if (b == '\r') {
                buf[n++] = b;
            } else if (b == '\n') {
                buf[n++] = b;
                bDone = true;
            } else if (b < '0' || b > 'F') {
                // A byte outside '0' to 'F' voids what was collected, and the search for a colon
                // begins again.
                n = 0;
                bStarted = false;
            } else {
                buf[n++] = b;
            }
        } else {
            if (n == 0) {
                if (b == s.abTcpHeader[6]) buf[n++] = b;
            } else if (n == 1) {
                // An exception answer has the top bit of the function code set, so that bit is
                // masked off before comparing: 0x83 matches a request with 3.
                if ((b & 0x7F) == s.abTcpHeader[7]) {
                    buf[n++] = b;
                } else {
                    n = 0;
                    // The byte that failed as function code may itself be the unit identifier that
                    // starts the real answer.
                    if (b == s.abTcpHeader[6]) buf[n++] = b;
                }
            } else {
                if (n == 2) {
                    const uint8_t fn = buf[1] & 0x7F;
                    // The total length follows from the function and the third byte, the one now
                    // in b. An exception has 5 bytes, a write answer 8, and a read answer its byte
                    // count plus 5 for unit, function, count and CRC, so a count of 4 gives 9. For
                    // other codes 255 is only a bound, and a pause can end the message sooner.
                    if (buf[1] & 0x80) expect = 5;
                    else if (fn >= 1 && fn <= 4) expect = b + 5u;
                    else if (fn == 5 || fn == 6 || fn == 15 || fn == 16) expect = 8;
                    else expect = 255;
                }
                buf[n++] = b;
                if (n >= expect) bDone = true;
            }
        }
        // The last byte counted has been read, so uDemark ms are allowed for more before asking
        // again; if there is still none, the message is over.
        if (waiting == 1) vSleep(s.uDemark);
        waiting = iVxRxBst(from->iFd);
    }
    if (n == 0) return 0;
    vLogMessage(from->claim.lPort, buf, n, cap + 1);
    if (bAscii) return iConvertAscii(s, buf, n, pDst);
    if (bRtu) return iConvertRtu(s, buf, n, pDst);
    return static_cast<int>(n);
}

}  // namespace udpgw
