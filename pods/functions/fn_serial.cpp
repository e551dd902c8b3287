// Pod functions: serial ports. Texts out and in over the board path or a
// terminal device, and the modem lines of a port, through the pod serial
// library; the control blocks are registers of the running RTU.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>

#include "fn_rtu_control.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "pod_serial.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/tty_lines.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

// Four handlers serve six function codes, each taking its input from the shared _xStack and
// leaving its answer in slot 0. For the text functions slot 0 is an enable flag and the operand
// slot addresses a register block, which bReadBlock fetches through run.pMsg before a port is
// touched. The modem-line functions take the port itself from slot 0 and need no block. Every path
// returns PodEnd::Store, so the return value does not tell a failure from a success.
constexpr uint8_t FN_ASYNC_OUT = 22, FN_ASYNC_IN = 23, FN_DB9_READ = 56, FN_DB9_WRITE = 57, FN_TTYS_IN = 61,
                  FN_TTYS_OUT = 62;
// "Db9 Read"'s and "Db9 Write"'s answer for a port that is not available.
constexpr int32_t DB9_NOT_AVAILABLE = 128;

bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }
// Without an RTU the category part is 0 and the level stands alone.
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

// The block's words; false (logged) when they could not be read.
bool bReadBlock(PodRun& run, int32_t* plOut, int32_t lCount) {
    // The run's one buffer serves each read, so the words must be in plOut before the caller reads
    // again.
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = rtu_ctl::lPodReadRaw(run, _xStack.alStack[SLOT_OPERAND], lCount, m);
    if (n == POD_READ_SEND) {
        switch (run.bFunctionCode) {
        case FN_ASYNC_OUT: saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_ASYNCOUT(%d) Error msgsnd(): %m",
                                                    run.uRow); break;
        case FN_TTYS_OUT: saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_TTYS_OUT(%d) Error msgsnd(): %m",
                                                   run.uRow); break;
        case FN_ASYNC_IN: saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_ASYNCIN(%d) Error msgsnd(): %m",
                                                   run.uRow); break;
        default: saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_TTYS_IN(%d) Error msgsnd(): %m", run.uRow); break;
        }
        return false;
    }
    // An answer that bRawWords turns down is logged with 0, a failed read with the message's first
    // word.
    if (n < 0 || !rtu_ctl::bRawWords(m, n, plOut, static_cast<size_t>(lCount))) {
        // The word count tells the direction here: 4 for the output block, 5 for the input block.
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS,
                                 lCount == 4 ? "POD_TTYS_OUT(%d) Error msgrcv(%d): %m" : "POD_TTYS_IN(%d) Error msgrcv(%d): %m",
                                 run.uRow, n < 0 ? m.iWord0() : 0);
        return false;
    }
    return true;
}

// Block words: port, length, register holding the text, and a value handed on to the library call.
// A wrong operand type, a zero flag or a failed read leaves slot 0 as it was.
PodEnd eTextOut(PodRun& run) {
    const bool bTerm = run.bFunctionCode == FN_TTYS_OUT;
    if (_xStack.fLastType != PT_SINT32 || _xStack.alStack[0] == 0) return PodEnd::Store;
    int32_t cfg[4] = {};
    if (!bReadBlock(run, cfg, 4))
        return PodEnd::Store;
    const ssize_t n = lPodReadTyped(run, cfg[2], 1);
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_TTYS_OUT(%d) Error msgsnd(): %m", run.uRow);
        return PodEnd::Store;
    }
    if (n < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_TTYS_OUT(%d) Error msgrcv(%d): %m", run.uRow,
                                 run.pMsg->iWord0());
        return PodEnd::Store;
    }
    // One byte longer than the most that is copied, and zeroed, so the text stays terminated even
    // at full SER_TEXT length.
    char sText[SER_TEXT + 1] = {};
    uint32_t uType = PT_NULL;
    ByteReader r = run.pMsg->received(static_cast<size_t>(n));
    // The answer repeats the request header ahead of the typed items.
    r.bSkip(DbmReadRequest::SIZE);
    eWalkReadTyped(r, [&](const TypedItem& it) {
        uType = it.uType();
        if (uType == PT_STRING32 || uType == PT_STRING256)
            std::memcpy(sText, it.value.data(), std::min(it.value.size(), SER_TEXT));
        return false;
    });
    // Stays 2, with an empty sText, when the register holds no string; the output call is still
    // made. For strings the block's length is forced into 2 to 255: 0 gives 2, 300 gives 255.
    int32_t lLen = 2;
    if (uType == PT_STRING32 || uType == PT_STRING256)
        lLen = std::clamp<int32_t>(cfg[1], 2, 255);
    else
        vVxDiagLog(DIAG_STATUS, "POD_TTYS_OUT(%d) String type=%d?", run.uRow, static_cast<int>(uType));
    if (bPaced(run))
        vVxDiagLog(DIAG_STATUS, "Calling ttysout/asyncout Prt=%d Len=%d String=%s", cfg[0] & ~SER_TERMINAL, lLen, sText);
    PodSerialOut c;
    c.lPort = cfg[0];
    c.lLength = lLen;
    if (bTerm)
        VIR_ttysout(c, sText, cfg[3]);
    else
        VIR_asyncout(c, sText, cfg[3]);
    // The library's result replaces the enable flag in slot 0.
    vPutInt(0, c.lResult);
    return PodEnd::Store;
}

PodEnd eTextIn(PodRun& run) {
    const bool bTerm = run.bFunctionCode == FN_TTYS_IN;
    PodStack& s = _xStack;
    if (s.fLastType != PT_SINT32) {
        char t[TEXT_SIZE];
        // The block is not read yet: the operand is the best port we know.
        std::snprintf(t, sizeof t, "ERROR: SrcValue Not an Integer Port=%d", s.alStack[SLOT_OPERAND]);
        vPutText(0, t);
        return PodEnd::Store;
    }
    const bool bEnabled = s.alStack[0] != 0;
    // Slot 0 counts as text from here on, so the flag had to be taken first. When disabled, or
    // when the block cannot be read, the type changes but no new text is put.
    s.fLastType = PT_STRING256;
    s.abLastType[0] = PT_STRING256;
    if (!bEnabled) return PodEnd::Store;
    int32_t cfg[5] = {};
    if (!bReadBlock(run, cfg, 5))
        return PodEnd::Store;
    PodSerialIn c{cfg[0], std::clamp<int32_t>(cfg[1], 2, 255), cfg[2], cfg[3], cfg[4]};
    char b[SER_TEXT] = {};
    if (bTerm)
        VIR_ttysin(c, b);
    else
        VIR_asyncin(c, b);
    // Stored even when nothing came in: b starts zeroed, so the pod then gets an empty text.
    vPutText(0, b);
    const size_t n = std::strlen(b);
    if (n) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Async/Tty-In Received(%d)", static_cast<int>(n));
        vVxDiagLog(DIAG_DUMP, "Async/Tty-In <%s>", b);
    }
    return PodEnd::Store;
}

// The port of slot 0 for the modem-line functions, and its handle; false
// when it is not available.
bool bDb9Port(int32_t& lPort, int& h) {
    lPort = _xStack.alStack[0];
    // lPort is corrected for the caller too, which picks the terminal or board path from it: 0
    // becomes 1 (board), 200 becomes 129 (terminal), 158 stays.
    if (lPort <= 0) lPort = 1;
    if (lPort > 158) lPort = 129;  // terminal port 1
    h = wVirOpenAsync(static_cast<int16_t>(lPort));
    // Only handles 1 to 127 count as open.
    return h > 0 && h <= 127;
}

PodEnd eDb9Read(PodRun&) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    int32_t lPort = 0;
    int h = 0;
    if (!bDb9Port(lPort, h)) {
        vPutInt(0, DB9_NOT_AVAILABLE);
        return PodEnd::Store;
    }
    int32_t lBits = 0;
    if (lPort & SER_TERMINAL) {
        // Same line order as the board table below, so a bit means the same on both paths: 0 CTS,
        // 1 carrier, 2 ring, 3 DSR. CTS and DSR up give 1 + 8 = 9.
        const int masks[4] = {TIOCM_CTS, TIOCM_CAR, TIOCM_RNG, TIOCM_DSR};
        for (int k = 0; k < 4; ++k)
            if (wTtysRead(masks[k], h) != 0) lBits |= 1 << k;
    } else {
        int (*const lines[4])(int) = {iVxCts, iVxDcd, iVxRi, iVxDsr};
        for (int k = 0; k < 4; ++k)
            if (lines[k](h) != 0) lBits |= 1 << k;
    }
    // At most 15, so it cannot be mistaken for DB9_NOT_AVAILABLE.
    vPutInt(0, lBits);
    return PodEnd::Store;
}

PodEnd eDb9Write(PodRun&) {
    if (_xStack.fLastType != PT_SINT32) return PodEnd::Store;
    int32_t lPort = 0;
    int h = 0;
    if (!bDb9Port(lPort, h)) {
        vPutInt(0, DB9_NOT_AVAILABLE);
        return PodEnd::Store;
    }
    // Bit 0 drives RTS and bit 1 DTR, and both are set on each call: 2 drops RTS and raises DTR.
    // Higher bits are ignored.
    const int32_t lSet = _xStack.alStack[SLOT_OPERAND];
    if (lPort & SER_TERMINAL) {
        wTtysWrite(TIOCM_RTS, h, lSet & 1);
        wTtysWrite(TIOCM_DTR, h, (lSet >> 1) & 1);
    } else {
        iVxRts(h, lSet & 1);
        iVxDtr(h, (lSet >> 1) & 1);
    }
    vPutInt(0, 0);
    return PodEnd::Store;
}

}  // namespace

// The table is indexed by function code, so t needs at least 63 entries. The shared text handlers
// look at run.bFunctionCode again to choose between terminal and board calls.
void vAddSerialFunctions(PodFunction* t) {
    t[FN_ASYNC_OUT] = eTextOut;
    t[FN_TTYS_OUT] = eTextOut;
    t[FN_ASYNC_IN] = eTextIn;
    t[FN_TTYS_IN] = eTextIn;
    t[FN_DB9_READ] = eDb9Read;
    t[FN_DB9_WRITE] = eDb9Write;
}

}  // namespace saltrune::pod
