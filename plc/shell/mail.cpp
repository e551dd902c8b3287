// The mail link: whole frames of the workbench link port for link layer 2.
// Bytes gather across polls; a frame is reported once a poll has brought
// nothing new, and only after its address, function code and length fit.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <span>
#include <unistd.h>

#include "os_layer.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/serial/serial.hpp"

namespace saltrune::plc {

namespace {

constexpr uint32_t TRACE_ADDR = 101;     // the address whose checks log louder
constexpr int WRITE_STALL_MS = 100;      // a full line may hold one write this long

MailLink g_link;

uint16_t uCheckLevel() { return g_link.uRtuAddr == TRACE_ADDR ? DIAG_STATUS : DIAG_DUMP; }

void vEmpty() { g_link.wCount = 0; }

// Bytes waiting at the board port; a driver error reads as none.
int32_t lWaiting() {
    const int r = iVxRxBst(g_link.iFd);
    if (r < 0) return 0;
    if (xOsSettings().bLinux3_12) return r;
    return std::clamp<int32_t>(OS_RX_BUFFER - r, 0, OS_RX_BUFFER);
}

enum class ReadFor { Stat, Recv };

// Reads what the line has onto the buffered bytes, until a read brings
// nothing. With a budget above 0 each read after bytes arrived costs 10 of
// it. The bytes read in all.
int32_t lReadLink(ReadFor e, int32_t lBudget) {
    int32_t lTotal = 0;
    for (int k = 0; k < MAIL_READS_MAX; ++k) {
        if (g_link.wCount + static_cast<int>(MAIL_BLOCK) > static_cast<int>(MAIL_BUFFER) - 1)
            g_link.wCount = static_cast<int16_t>(g_link.wCount - MAIL_BLOCK);
        size_t want = 0;
        if (g_link.uPort == 0) {
            want = MAIL_TTY_READ;
        } else {
            const int32_t n = lWaiting();
            if (e == ReadFor::Stat) {
                want = static_cast<size_t>(std::min<int32_t>(n, MAIL_BLOCK));
            } else {
                want = static_cast<size_t>(n);
                if (g_link.wCount + want > MAIL_BUFFER) {
                    const long at = static_cast<long>(MAIL_BUFFER) - static_cast<long>(want);
                    g_link.wCount = static_cast<int16_t>(at < 0 ? 0 : at);
                    want = std::min(want, MAIL_BUFFER);
                }
            }
        }
        ssize_t r = 0;
        if (want > 0 && g_link.iFd >= 0) r = lVxRead(g_link.iFd, g_link.abBuf + g_link.wCount, want);
        if (r <= 0) break;
        g_link.wCount = static_cast<int16_t>(g_link.wCount + r);
        lTotal += static_cast<int32_t>(r);
        if (lBudget > 0) {
            lBudget -= 10;
            if (lBudget < 0) break;
        }
    }
    return lTotal;
}

// The stop flag is up: the control thread ends the process; should it not,
// end it here rather than run the kernel on the tables it has freed.
void vPark() {
    long lParked = 0;
    while (_fReconfigure) {
        if (lParked >= MAIL_PARK_MAX_MS) {
            vVxDiagLog(DIAG_ERROR, "Stop not completed after %ld ms, ending", lParked);
            _exit(0);
        }
        if (xOsHooks().vSleepMs)
            xOsHooks().vSleepMs(MAIL_PARK_NAP_MS);
        else
            vSleepWholeMs(MAIL_PARK_NAP_MS);
        lParked += MAIL_PARK_NAP_MS;
    }
}

// The frame's complete length, or 0 for a function this link does not carry.
// Modbus codes count the CRC from the request's own length rule.
size_t uCompleteLength(std::span<const uint8_t> held, bool& bModbus) {
    const uint8_t f = held[1];
    bModbus = true;
    if (f == modbus::FC_WRITE_COILS) {
        if (held.size() < 6) return SIZE_MAX;  // not even the quantity: never complete
        const size_t n = (static_cast<size_t>(held[4]) << 8) | held[5];
        return ((n + 7) >> 3) + 9;
    }
    const bool bKnown = (f >= modbus::FC_READ_COILS && f <= modbus::FC_WRITE_REGISTER) ||
                        f == modbus::FC_WRITE_REGISTERS || modbus::bIsPlcFunction(f);
    if (!bKnown) return 0;
    bModbus = !modbus::bIsPlcFunction(f);
    const modbus::FrameLen x = modbus::xRequestLength(held, modbus::FORM_PLC);
    if (x.eState != modbus::LenState::Known) return SIZE_MAX;  // the length byte has not come yet
    return x.uBytes + 2;
}

}  // namespace

MailLink& xMailLink() { return g_link; }

void vValidateMail() {
    if (g_link.wCount < 1) return;
    const std::span<const uint8_t> held(g_link.abBuf, static_cast<size_t>(g_link.wCount));
    if (held[0] != g_link.uRtuAddr) {
        saltrune::vDiagLogEach(uCheckLevel(),
                               g_link.uRtuAddr == TRACE_ADDR ? "Wrong Adr %d vs %d" : "Wrong Address %d vs %d", held[0],
                               static_cast<int>(g_link.uRtuAddr));
        vEmpty();
        return;
    }
    if (held.size() < 2) return;  // the function code may still come
    bool bModbus = false;
    const size_t uComplete = uCompleteLength(held, bModbus);
    if (uComplete == 0) {
        saltrune::vDiagLogEach(uCheckLevel(), "Unknown CMD %d ", held[1]);
        vEmpty();
        return;
    }
    const size_t n = held.size();
    if (bModbus) {
        // Write registers: by its byte count, or by its quantity.
        bool bDone = n == uComplete;
        if (!bDone && held[1] == modbus::FC_WRITE_REGISTERS && n >= 6)
            bDone = n == ((static_cast<size_t>(held[4]) << 8) | held[5]) * 2 + 9;
        if (!bDone) vEmpty();
        return;
    }
    if (n < uComplete) return;  // more may come
    if (n == uComplete) {
        if (g_link.uAllowance) --g_link.uAllowance;
        return;
    }
    if (g_link.uRtuAddr == TRACE_ADDR)
        saltrune::vDiagLogEach(DIAG_STATUS, "Incorrect Len %d vs %d", static_cast<int>(n), static_cast<int>(uComplete));
    if (n == MAIL_BLOCK) {
        g_link.wCount = static_cast<int16_t>(uComplete);
        g_link.uAllowance = MAIL_ALLOWANCE;
    } else if (g_link.uAllowance) {
        g_link.wCount = static_cast<int16_t>(uComplete);
        --g_link.uAllowance;
    } else {
        vEmpty();
    }
}

int16_t wMailOpen(int16_t, const char* sName, int16_t wNumber) {
    if (sName && std::strlen(sName) > 127)
        vOsTrace("CALL MailOpen TOOLONGNAME %d", wNumber);
    else
        vOsTrace("CALL MailOpen %s", sName ? sName : "");
    return 0;
}

int16_t wMailSend(int16_t, int16_t, int16_t, int16_t, const uint8_t* pFrame, uint16_t uLen) {
    size_t done = 0;
    while (pFrame && done < uLen && g_link.iFd >= 0) {
        const ssize_t r = ::write(g_link.iFd, pFrame + done, uLen - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) break;
        pollfd p{g_link.iFd, POLLOUT, 0};
        if (::poll(&p, 1, WRITE_STALL_MS) <= 0) break;
    }
    return 0;
}

int16_t wMailStat(int16_t, int16_t* pLen) {
    if (xOsHooks().vPollQueue) xOsHooks().vPollQueue();
    if (_fReconfigure) vPark();
    const int16_t wBefore = g_link.wCount;
    const int32_t lArrived = lReadLink(ReadFor::Stat, 0);
    int16_t wResult = 0;
    if (g_link.wCount > 0 && lArrived == 0) {
        vValidateMail();
        wResult = g_link.wCount > 0 ? wBefore : 0;
    }
    if (pLen) *pLen = wResult;
    return wResult;
}

int16_t wMailRecv(int16_t, int16_t, int16_t wWait, int16_t* pCode, uint8_t* pBuf, uint16_t uMax) {
    if (g_link.wCount == 0) lReadLink(ReadFor::Recv, wWait);
    vValidateMail();
    if (g_link.wCount < 1) return -1;
    const uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(g_link.wCount), uMax);
    if (pBuf) std::memcpy(pBuf, g_link.abBuf, n);
    vEmpty();
    if (pCode) *pCode = MAIL_CODE;
    return static_cast<int16_t>(n);
}

int16_t wMailClos(int16_t) { return 0; }

}  // namespace saltrune::plc
