// Pod functions: PC/104 analog boards. Each sets its board up on its first
// call, takes the inputs into a register block and drives the outputs from
// another; the DMM board's busy waits are bounded, so a missing board
// fails the call instead of holding the run.
#include <cerrno>
#include <cstring>
#include <time.h>

#include "fn_pc104.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}

uint16_t uGet(uint32_t uPort) { return ts_get_word(static_cast<uint16_t>(uPort)); }
void vSet(uint32_t uPort, uint16_t w) {
    vSetPortWord(w);
    ts_set_word(static_cast<uint16_t>(uPort));
}
uint8_t uIn(uint32_t uPort) { return Vinportb(static_cast<uint16_t>(uPort)); }
void vOut(uint32_t uPort, uint8_t v) { Voutportb(static_cast<uint16_t>(uPort), v); }

PodEnd eResult(int32_t l) {
    vPutInt(0, l);
    return PodEnd::Store;
}

// ------------------------------------------------------------ TS-ADC16

inline constexpr uint8_t TS_BOARD_ID = 0x3E;
inline constexpr int32_t TS_INPUT_REGS = 22;
inline constexpr int32_t BOARD_OUTPUT_REGS = 5;
inline constexpr int TS_D2A_ATTEMPTS = 5;
constexpr uint16_t kTsRange[4] = {0x40, 0x00, 0xC0, 0x80};

struct TsAdcState {
    int8_t fStartADCtask = 0;  // 1 set up, -1 board not recognised
    uint32_t uIoPort = 0;
    bool uFilter = false;
    uint16_t uRange = 0;
    uint16_t uDifferential = 0xFFFF;
    uint16_t auA2D16Bit[16] = {};
    int32_t alOut[5] = {};  // the outputs last read
};
TsAdcState g_ts;

}  // namespace

uint16_t _uTS_ADCCFG_MASK = 0x016F;

namespace {

PodEnd eTsAdc16(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return eResult(-1);
    if (!bPc104Window(true) || g_ts.fStartADCtask < 0) return eResult(-1);
    TsAdcState& s = g_ts;
    if (s.fStartADCtask == 0) {
        s.fStartADCtask = 1;
        const uint32_t uOp = static_cast<uint32_t>(_xStack.alStack[SLOT_OPERAND]);
        s.uIoPort = uOp & 0x1F0;
        s.uFilter = (uOp & 0x08) != 0;
        s.uDifferential = (uOp & 0x04) ? 0xFEDF : 0xFFFF;
        s.uRange = kTsRange[uOp & 3];
        const uint16_t uId = uGet(s.uIoPort);
        if ((uId & 0xFF) != TS_BOARD_ID) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: TS_ACD16 boardID(0x%x) not 0x3e", uId & 0xFF);
            s.fStartADCtask = -1;
            return eResult(-1);
        }
        _uTS_ADCCFG_MASK = static_cast<uint16_t>((s.uRange | 0x12F) & s.uDifferential);
        vVxDiagLog(DIAG_STATUS, "TS_ADC Board ID=0x%x A2DCFG=%x", uId, _uTS_ADCCFG_MASK);
        vSet(s.uIoPort + 4, 0x004E);
        vSet(s.uIoPort + 6, 0xE200);
        vSet(s.uIoPort + 2, _uTS_ADCCFG_MASK);
        vPodPause(50);
    }
    const uint32_t a = s.uIoPort;
    const int32_t lDigital = uGet(a + 0x18) & 0x1F;
    const uint16_t uQueue = uGet(a + 8);
    const uint32_t uFifoCnt = uQueue >> 6;
    vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "TS_ADC %u Conversions 0x%04x", uFifoCnt, uQueue);
    for (uint32_t k = 0; k < uFifoCnt; ++k) {
        const uint32_t uTag = (uGet(a + 8) >> 1) & 0x1F;
        const uint16_t uLow = uIn(a + 0x1A);
        const uint16_t uSample = static_cast<uint16_t>(uLow | (uIn(a + 0x1B) << 8));
        const uint32_t uA2dIndex = (uTag >> 1) + ((uTag & 1) ? 8 : 0);
        if (uA2dIndex > 15) continue;
        s.auA2D16Bit[uA2dIndex] = uFilterSample(s.auA2D16Bit[uA2dIndex], uSample, s.uFilter);
    }
    if (!(uGet(a + 2) & 0x01)) vSet(a + 2, _uTS_ADCCFG_MASK);

    if (run.row.lResult() > 0) {
        uint32_t au[TS_INPUT_REGS];
        au[0] = static_cast<uint32_t>(lDigital);
        for (int i = 0; i < 16; ++i) au[1 + i] = s.auA2D16Bit[i];
        for (int i = 0; i < 4; ++i) au[17 + i] = uGet(a + 0x10 + 2 * i);
        au[21] = TS_BOARD_ID;
        if (!bSendBoardInputs(run, au, TS_INPUT_REGS)) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_TS_ADC(%u) msgsnd(): %m", run.uRow);
            return eResult(-101);
        }
    }
    int32_t* alOut = s.alOut;
    const int32_t r = lReadBoardOutputs(run, BOARD_OUTPUT_REGS, alOut);
    if (r != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS,
                                 r == -102 ? "POD_TS_ADC(%u) msgsnd(): %m" : "POD_TS_ADC(%u) msgrcv(): %m", run.uRow);
        return eResult(r);
    }
    vPutInt(0, lDigital);
    vSet(a + 0x18, alOut[4] != 0 ? 0x0010 : 0x0000);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint16_t c = static_cast<uint16_t>((k << 14) | 0x3000 | (static_cast<uint32_t>(alOut[k]) & 0x0FFF));
        const uint32_t uWord = a + 0x10 + 2 * k;
        uint16_t uBack = 0;
        int iTry = 0;
        while (iTry < TS_D2A_ATTEMPTS) {
            ++iTry;
            vPodPause(40);
            uGet(uWord);
            for (int i = 0; i < 3; ++i) vSet(a + 0x0E, c);
            for (int i = 0; i < 3; ++i) {
                uGet(uWord);
                vSet(a + 0x0E, c);
            }
            uBack = uGet(a + 0x0E);
            if (uBack == c) break;
        }
        if (k == 3 && iTry == TS_D2A_ATTEMPTS) vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "Required 5 D2A writes %x", c);
        else vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "D2A%u = 0x%x - 0x%x", k, uBack, c);
    }
    uGet(a + 0x10);
    return PodEnd::Store;
}

// ------------------------------------------------------------ DS-ADC16

inline constexpr int32_t DMM_INPUT_REGS = 19;
constexpr uint8_t kDmmRange[4] = {0x01, 0x00, 0x60, 0x40};
// A scan of 16 inputs takes well under a millisecond; past this the board
// is taken for missing and the call fails.
inline constexpr int DMM_BUSY_POLLS = 200;
inline constexpr long DMM_BUSY_PAUSE_US = 250;

struct DmmState {
    bool bSetUp = false;
    uint32_t uIoPort = 0;
    bool uFilter = false;
    uint8_t uRange = 0;
    uint16_t uDifferential = 0;  // 0x100 differential
    uint16_t uFpgaRev = 0;
    uint16_t auA2D16Bit[16] = {};
    int32_t alOut[5] = {};
};
DmmState g_dmm;

uint8_t uDmmChannels() { return g_dmm.uDifferential ? 0x70 : 0xF0; }

// Until the bit of the port clears, within the bound.
bool bDmmIdle(uint32_t uPort) {
    for (int i = 0; i < DMM_BUSY_POLLS; ++i) {
        if (!(uIn(uPort) & 0x80)) return true;
        timespec t{0, DMM_BUSY_PAUSE_US * 1000};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    return false;
}

PodEnd eDsAdc16(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) return eResult(-1);
    if (!bPc104Window(true)) return eResult(-1);
    DmmState& s = g_dmm;
    if (!s.bSetUp) {
        s.bSetUp = true;
        const uint32_t uOp = static_cast<uint32_t>(_xStack.alStack[SLOT_OPERAND]);
        s.uIoPort = uOp & 0x1F0;
        s.uFilter = (uOp & 0x08) != 0;
        s.uRange = kDmmRange[uOp & 3];
        const uint32_t a = s.uIoPort;
        vOut(a + 10, static_cast<uint8_t>(uIn(a + 10) | 0x40));
        s.uFpgaRev = uIn(a + 15);
        vVxDiagLog(DIAG_STATUS, "DMM-16-AT FPGA Rev=0x%x", s.uFpgaRev);
        s.uDifferential = (uIn(a + 8) & 0x20) ? 0 : 0x100;
        s.uFpgaRev = static_cast<uint16_t>(s.uFpgaRev + s.uDifferential);
        vOut(a + 2, uDmmChannels());
        vOut(a + 8, 0);
        vOut(a + 10, 0);
        vOut(a + 9, 0);
        vOut(a + 15, 0x30);
        vOut(a + 12, 0xFF);
        vOut(a + 12, 0xFF);
        vOut(a + 11, s.uRange);
    }
    const uint32_t a = s.uIoPort;
    const int32_t lDigital = uIn(a + 3);
    vOut(a + 10, 0x80);
    vOut(a + 2, uDmmChannels());
    vOut(a + 11, 0);
    vVxDiagLog(DIAG_DUMP, "Setting A/D mode and range");
    if (!bDmmIdle(a + 10)) {
        vVxDiagLog(DIAG_STATUS, "POD_DS_DMM-16at(%u) board busy at 0x%x", run.uRow, a + 10);
        return eResult(-1);
    }
    vOut(a + 10, 0x10);
    vOut(a + 0, 0);
    if (!bDmmIdle(a + 8)) {
        vVxDiagLog(DIAG_STATUS, "POD_DS_DMM-16at(%u) board busy at 0x%x", run.uRow, a + 8);
        return eResult(-1);
    }
    vVxDiagLog(DIAG_DUMP, "Finished Converts");
    uint16_t uSample = 0;
    for (int k = 0; k < 16; ++k) {
        if (!(s.uDifferential && k >= 8)) {
            const uint16_t uLow = uIn(a + 0);
            uSample = static_cast<uint16_t>(uLow | (uIn(a + 1) << 8));
        }
        s.auA2D16Bit[k] = uFilterSample(s.auA2D16Bit[k], uSample, s.uFilter);
    }
    vOut(a + 15, 0xCE);
    uIn(a + 12);
    const uint16_t uLow = uIn(a + 12);
    const uint16_t uCount = static_cast<uint16_t>(uLow | (uIn(a + 12) << 8));
    for (int i = 0; i < 3; ++i) uIn(a + 13);
    for (int i = 0; i < 3; ++i) uIn(a + 14);

    if (run.row.lResult() > 0) {
        uint32_t au[DMM_INPUT_REGS];
        au[0] = static_cast<uint32_t>(lDigital);
        for (int i = 0; i < 16; ++i) au[1 + i] = s.auA2D16Bit[i];
        au[17] = 0xFFFFu - uCount;
        au[18] = s.uFpgaRev;
        if (!bSendBoardInputs(run, au, DMM_INPUT_REGS)) {
            saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_DS_DMM-16at(%u) msgsnd(): %m", run.uRow);
            return eResult(-101);
        }
    }
    int32_t* alOut = s.alOut;
    const int32_t r = lReadBoardOutputs(run, BOARD_OUTPUT_REGS, alOut);
    if (r != 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_DS_DMM-16at(%u) msgsnd(): %m", run.uRow);
        return eResult(r);
    }
    vPutInt(0, lDigital);
    vOut(a + 3, static_cast<uint8_t>(alOut[4]));
    for (uint32_t k = 0; k < 4; ++k) {
        vOut(a + 1, static_cast<uint8_t>(alOut[k]));
        vOut(a + 4 + k, static_cast<uint8_t>(alOut[k] >> 8));
    }
    uIn(a + 4);
    return PodEnd::Store;
}

}  // namespace

void vResetAnalogBoards() {
    g_ts = TsAdcState{};
    g_dmm = DmmState{};
    _uTS_ADCCFG_MASK = 0x016F;
}

void vAddAnalogBoardFunctions(PodFunction* t) {
    t[113] = eTsAdc16;
    t[115] = eDsAdc16;
}

}  // namespace saltrune::pod
