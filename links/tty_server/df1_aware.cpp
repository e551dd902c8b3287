/*
 * A state machine follows a DF1 exchange, moved on by client messages in uHostStep and by serial
 * answers in vSerialStep. In mode 111 a full exchange runs 0, 4, 5, 6, 7, 8; in mode 112 a client
 * message goes 0, 4, then 5 or 6, and back to 0, while an enquiry waits in state 3. bReleaseStep
 * compares the resource counter with the same uState, so a state's number also sets how many quiet
 * passes the port is kept.
 */
#include "df1_aware.hpp"

#include <cstring>

#include "saltrune/diag.hpp"

namespace tserv {

namespace {
bool bPair(const uint8_t* p, size_t n, size_t i, uint8_t a, uint8_t b) { return n > i + 1 && p[i] == a && p[i + 1] == b; }
// Restarts the count that bReleaseStep raises, but leaves 0 alone, since 0 means that nothing is
// held.
void vBackToOne(uint8_t& uHeld) {
    if (uHeld > 1) uHeld = 1;
}
}  // namespace

uint16_t uDf1Mode(uint32_t t) {
    // The thousands must be present: 2111 gives 111, while a plain 111 selects no mode.
    if (t <= 1000) return 0;
    const uint32_t r = t % 1000;
    return (r == 111 || r == 112) ? static_cast<uint16_t>(r) : 0;
}

size_t Df1Arbiter::uHostStep(uint8_t* p, size_t n, uint8_t& uHeld) {
    const int s = uState;
    if (uMode == 111) {
        if (s == 5) {
            if (bPair(p, n, 0, DLE, ENQ)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-ENQ! from S_ACK");
                uState = 6;
            }
        } else if (s == 7) {
            if (bPair(p, n, 0, DLE, ACK)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-ACK! from S_STX");
                uState = DF1_DONE;
                // The acknowledgement may carry the next message behind it; the exchange then
                // restarts at 4 and the port is kept.
                if (n >= 9 && bPair(p, n, 2, DLE, SOH)) {
                    vVxDiagLog(DIAG_DISPLAY, "DLE-SOH from M_ACK");
                    vBackToOne(uHeld);
                    uState = 4;
                } else if (uHeld != 0) {
                    // 99 is above every state number set here, so the next bReleaseStep releases
                    // at once instead of counting up past 8.
                    uHeld = HELD_LOST;
                }
            }
        } else if (s == 0) {
            if (bPair(p, n, 0, DLE, SOH)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-SOH! from Idle");
                uState = 4;
            } else if (n >= 9 && bPair(p, n, 4, DLE, SOH)) {
                vVxDiagLog(DIAG_DISPLAY, "!! DLE-SOH!! from Idle (%d bytes)", static_cast<int>(n - 4));
                // Closes the gap over the first 4 bytes, so only the returned length is valid: 20
                // bytes in become 16 out.
                std::memmove(p, p + 4, n - 4);
                n -= 4;
                uState = 4;
            }
        } else {
            // In the remaining states a message start, in front or 4 bytes in, restarts the
            // exchange at 4; anything else falls back to idle.
            if (bPair(p, n, 0, DLE, SOH)) {
                vVxDiagLog(DIAG_DISPLAY, "DEFAULT! from %d", s);
                uState = 4;
            } else if (n < 9) {
                vVxDiagLog(DIAG_DISPLAY, "DF1_DEFAULT! from %d", s);
                uState = 0;
            } else if (bPair(p, n, 4, DLE, SOH)) {
                vVxDiagLog(DIAG_DISPLAY, "!! DLE-SOH!! from %d", s);
                uState = 4;
            } else {
                vVxDiagLog(DIAG_DISPLAY, "__DF1_DEFAULT__ from %d", s);
                uState = 0;
            }
        }
        return n;
    }
    if (uMode != 112) return n;
    if (s == 0) {
        if (bPair(p, n, 0, DLE, STX)) {
            vVxDiagLog(DIAG_DISPLAY, "DLE-STX! from Idle");
            uState = 4;
        } else if (n == 4 && p[1] == ENQ) {
            vVxDiagLog(DIAG_DISPLAY, "Master ENQuiry packet (%d)", uHeld);
            uState = 3;
        } else if (n >= 9 && bPair(p, n, 2, DLE, STX)) {
            vVxDiagLog(DIAG_DISPLAY, "!! DLE-STX!! from Idle (%d bytes)", static_cast<int>(n));
            uState = 4;
        }
    } else if (s == 3) {
        if (n == 2 && bPair(p, n, 0, DLE, ACK)) {
            vVxDiagLog(DIAG_DISPLAY, "ACK host to slave, wait for CmdEcho");
            // The state stays 3, as the echo is still due; only the count restarts.
            vBackToOne(uHeld);
        } else if (n >= 13 && p[1] == ACK) {
            // Behind an acknowledgement the echo sits two bytes later: SOH at 3 and STX at 6
            // correspond to 1 and 4 below.
            if (p[3] == SOH && p[6] == STX) {
                vVxDiagLog(DIAG_DISPLAY, "ACK and CmdEcho to slave");
                uWriteFromPeer = 2;
                vBackToOne(uHeld);
            } else {
                vVxDiagLog(DIAG_DISPLAY, "Not ACK and CmdEcho, resume IDLE");
                uWriteFromPeer = 0;
                uState = 0;
            }
        } else if (n >= 13) {
            if (p[1] == SOH && p[4] == STX) {
                vVxDiagLog(DIAG_DISPLAY, "ACK and CmdEcho to slave");
                uWriteFromPeer = 2;
                vBackToOne(uHeld);
            } else {
                vVxDiagLog(DIAG_DISPLAY, "Not CmdEcho, resume IDLE");
                uWriteFromPeer = 0;
                uState = 0;
            }
        }
    } else if (s == 5 || s == 6) {
        if (bPair(p, n, 0, DLE, ACK)) {
            vVxDiagLog(DIAG_DISPLAY, "DLE-ACK! from S_ACK/S_STX");
            uState = 0;
            if (n >= 9 && bPair(p, n, 2, DLE, STX)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-STX! from M_ACK");
                uState = 4;
            }
        }
    } else {
        if (bPair(p, n, 0, DLE, NAK)) {
            vVxDiagLog(DIAG_DISPLAY, "DEFAULT NAK! from %d", s);
            uState = 0;
            // Only the STX is tested, at 3, where it stands when a DLE follows the two bytes of
            // the NAK.
            if (n >= 7 && p[3] == STX) {
                vVxDiagLog(DIAG_DISPLAY, "DEFAULT STX! from NAK");
                uState = 4;
            }
        } else if (bPair(p, n, 0, DLE, STX)) {
            vVxDiagLog(DIAG_DISPLAY, "DEFAULT STX! from %d", s);
            uState = 4;
        } else if (n < 7) {
            vVxDiagLog(DIAG_DISPLAY, "DF1_DEFAULT! from %d", s);
            uState = 0;
        } else if (bPair(p, n, 2, DLE, STX)) {
            vVxDiagLog(DIAG_DISPLAY, "!! DLE-STX!! from %d", s);
            uState = 4;
        } else {
            vVxDiagLog(DIAG_DISPLAY, "__DF1_DEFAULT__ from %d", s);
            uState = 0;
        }
    }
    return n;
}

void Df1Arbiter::vSerialStep(const uint8_t* p, size_t m) {
    // One byte cannot hold a pair, so it leaves the state as it is instead of resetting it below.
    if (m <= 1 || uMode == 0) return;
    const int s = uState;
    if (uMode == 111) {
        if (s == 4) {
            if (bPair(p, m, 0, DLE, ACK)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-ACK! from M_SOH");
                uState = 5;
            }
        } else if (s == 6) {
            if (bPair(p, m, 0, DLE, STX)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-STX! from M_ENQ");
                uState = 7;
            }
        } else {
            vVxDiagLog(DIAG_DISPLAY, "??DEFAULT from DF1 %d", s);
            uState = 0;
        }
        return;
    }
    if (s == 3) {
        if (bPair(p, m, 0, DLE, EOT) || bPair(p, m, 0, DLE, ACK)) {
            uState = 0;
        } else if (bPair(p, m, 0, DLE, STX) && m >= 13) {
            // A write command keeps state 3, because the client's acknowledgement and echo are
            // still to come; another command ends the wait.
            if (p[4] == 0x08 && p[5] == 0x00) {
                vVxDiagLog(DIAG_DISPLAY, "PLC2 Write Command started");
                uWriteFromPeer = 1;
            } else {
                vVxDiagLog(DIAG_DISPLAY, "Got STX, but not PLC2cmd-08");
                uState = 0;
            }
        } else {
            vVxDiagLog(DIAG_DISPLAY, "Unknown Slave packet %x/%x", p[0], p[1]);
        }
    } else if (s == 4) {
        if (bPair(p, m, 0, DLE, ACK)) {
            vVxDiagLog(DIAG_DISPLAY, "DLE-ACK! from M_STX");
            uState = 5;
            // An answer right behind the acknowledgement gives 6 instead of 5. uHostStep treats
            // both alike, but 6 keeps the port one quiet pass longer.
            if (m >= 7 && bPair(p, m, 2, DLE, STX)) {
                vVxDiagLog(DIAG_DISPLAY, "DLE-ACK! from S_ACK");
                uState = 6;
            }
        } else if (bPair(p, m, 0, DLE, NAK)) {
            vVxDiagLog(DIAG_DISPLAY, "DLE-NAK! from M_STX");
            uState = 0;
        }
    } else {
        vVxDiagLog(DIAG_DISPLAY, "??DEFAULT from DF1 %d", s);
        uState = 0;
    }
}

bool Df1Arbiter::bReleaseStep(uint8_t& uHeld) {
    if (uHeld == 0) return false;
    const uint8_t uOld = uHeld;
    // Saturates: a wrap to 0 would read as no resource held while all are.
    if (uHeld < 254) uHeld = static_cast<uint8_t>(uHeld + 1);
    // The value before the increment is compared. In state 4 a counter of 1 survives four passes
    // and is released on the fifth, when 5 exceeds 4; in state 0 the first pass releases.
    if (uOld > uState) {
        uHeld = 0;
        uState = 0;
        return true;
    }
    return false;
}

}  // namespace tserv
