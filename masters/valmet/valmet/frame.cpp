// The Series 5 frame envelope: function names, the LRC-8 and CRC-16
// checks, and the classification of a reply before its data is taken.
#include <cstdint>

#include "saltrune/crc16.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

// Names function codes, adds and tests the check behind a frame, and sorts a receive's result into
// a RESULT_ code. The flags choose the check form, one byte of LRC-8 or two of CRC-16, so
// building, testing and classifying a frame must use the same flags. xClassify looks at length and
// function byte only; the check has to be tested before it. The names are indexed by function
// code, so their order matters.
const char* const kNames[] = {
    "None",      "Scan AIs",  "Scan PIs",  "Scan DIs",   "DO Select",  "DO Execute", "None",      "Accm Frz",
    "Accm Rst",  "AccmBoth",  "COS Dump",  "StatusClr",  "Cfg Rqst",   "AI Dband",   "ABE Cnt",   "ABE Read",
    "AO0 Selc",  "AO1 Selc",  "AO2 Selc",  "AO3 Selc",   "AO0 Exec",   "AO1 Exec",   "AO2 Exec",  "AO3 Exec",
    "AO0 Immd",  "AO1 Immd",  "AO2 Immd",  "AO3 Immd",   "AO Scan",    "TimeSync",   "TSCOS Dmp", "None",
    "None",      "None",      "Pulse NoACK", "Pulse w/ACK",
};
static_assert(sizeof kNames / sizeof kNames[0] == 36);

}  // namespace

// Gives "None" from 36 up, never null, so the result can go straight to a %s.
const char* sOpName(unsigned uCode) { return uCode < 36 ? kNames[uCode] : "None"; }

// XOR over all bytes: 05 80 06 gives 83, and with 83 appended the whole frame gives 0, which
// bCheckGood relies on.
uint8_t uValLrc8(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

uint16_t uCrc16(const uint8_t* p, size_t n) { return uVxCrc16(nullptr, p, static_cast<uint16_t>(n), 0); }

// The caller must leave one or two bytes free behind n. The returned length includes the check.
size_t uAppendCheck(uint8_t* p, size_t n, uint32_t uFlags) {
    if (uFlags & rc::FLAG_LRC8) {
        p[n] = uValLrc8(p, n);
        return n + 1;
    }
    uVxCrc16(p + n, p, static_cast<uint16_t>(n), 0);
    return n + 2;
}

bool bCheckGood(const uint8_t* p, size_t n, uint32_t uFlags) {
    // Without this, an empty LRC-8 frame would pass, as the XOR of no bytes is 0.
    if (n <= uCheckBytes(uFlags)) return false;
    return (uFlags & rc::FLAG_LRC8) ? uValLrc8(p, n) == 0 : uCrc16(p, n) == 0;
}

ReplyClass xClassify(const uint8_t* p, int n, uint32_t uFlags) {
    ReplyClass c;
    if (n <= -2) {
        // Other codes from -2 down are negated into the result, so -4 becomes 4; -1 and 0 fall to
        // RESULT_INVALID below.
        c.iResult = n == master::RECV_BAD_HEADER ? master::RESULT_DATA : -n;
        return c;
    }
    if (n <= 0) {
        c.iResult = master::RESULT_INVALID;
        return c;
    }
    // An exception is the short frame in either check form.
    const int iException = static_cast<int>(EXCEPTION_LEN - (2 - uCheckBytes(uFlags)));
    // The length is tested first, so p[1] is not read from a frame of one byte.
    if (n <= 3 || (p[1] & 0x80)) {
        // An exception is 5 bytes with CRC-16 and 4 with LRC-8. The exception bit at another
        // length counts as bad data, and bException stays unset.
        if (n == iException && (p[1] & 0x80)) {
            c.bException = true;
            c.bCode = p[2];
            switch (p[2]) {
            case 2: c.iResult = master::RESULT_RANGE; break;
            case 4: c.iResult = master::RESULT_TIMEOUT; break;
            case 6: c.iResult = master::RESULT_BUSY; break;
            case 12: c.iResult = master::RESULT_HARDWARE; break;
            default: c.iResult = master::RESULT_DATA; break;
            }
        } else {
            c.iResult = master::RESULT_DATA;
        }
    }
    return c;
}

}  // namespace valmet
