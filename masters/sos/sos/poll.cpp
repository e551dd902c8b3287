// Polls of the SOS master: the command table's passes around the Modbus
// engine's request and reply, the OMNI formats, and the tries loop.
#include <cstring>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"
#include "sos.hpp"

namespace master::sos {

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return uRtuDiag(p->wDiagCategory, uLevel); }


// The mask drops the flag bits outside the format number before the OMNI bits are tested.
bool bOmniFormat(uint8_t bFormat) { return (bFormat & rc::POLL_FORMAT_MASK & rc::POLL_FORMAT_OMNI) != 0; }

}  // namespace

// Splits a Modicon number into function and zero-based start: 40101 gives function 3, start 100;
// 30005 gives function 4, start 4. On false the outputs are set but must not be used.
bool bSosPollTarget(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart) {
    // Offset addressing as the Modbus master has it.
    if (bFormat & rc::POLL_FORMAT_OFFSET) {
        bFunction = (bFormat & rc::POLL_FORMAT_MASK) == 0 ? 1 : 3;
        // Below 40001 the unsigned subtraction wraps to a huge number, which the range test on the
        // next line refuses.
        uStart = static_cast<uint16_t>(uRegister - 40001u);
        return uRegister >= 40001u && uRegister - 40001u <= 0xFFFFu;
    }
    switch (uRegister / 10000) {
        // Register 0 stands for function 7, which carries no address on the wire.
        case 0: bFunction = uRegister == 0 ? 7 : 1; break;
        case 1: bFunction = 2; break;
        case 3: bFunction = 4; break;
        default: bFunction = 3; break;
    }
    if (uRegister > 40000) {
        // The highest number accepted is 105536, which gives start 65535.
        uStart = static_cast<uint16_t>(uRegister - 40001u);
        // A register address past 65535 does not exist on the wire.
        return uRegister - 40001u <= 0xFFFFu;
    }
    // For register 0 the start wraps to 65535, without effect as function 7 has no start field.
    // Other multiples of 10000 up to 40000 name no register and are refused.
    uStart = static_cast<uint16_t>(uRegister % 10000 - 1);
    return uRegister == 0 || uRegister % 10000 != 0;
}

// The OMNI formats: one report segment is a request of its own; every other
// runs the whole upload here.
bool bOwnRequest(RtuNode* pRtu, int iIndex, const rc::ModbusPollRecord& rec, int& iLen, int& iResult) {
    // False leaves the record to the engine's normal request building.
    if (!bOmniFormat(rec.bFormat)) return false;
    if ((rec.bFormat & rc::POLL_FORMAT_MASK) == rc::POLL_FORMAT_OMNI_SEGMENT) {
        uint8_t bFunction = 0;
        uint16_t uStart = 0;
        if (!bSosPollTarget(rec.uRegister, rec.bFormat, bFunction, uStart)) {
            vVxDiagLog(uCat(pRtu, DIAG_STATUS), "Scan %d register %u is out of the device's range", iIndex,
                       rec.uRegister);
            iResult = -2;
            return true;
        }
        vVxDiagLog(uCat(pRtu, DIAG_DISPLAY), "Reading 1Segment from %d", static_cast<int>(rec.uRegister));
        // For this format iCount is the segment number, not a count of registers.
        const auto uSeg = static_cast<uint16_t>(rec.iCount);
        const uint8_t ab[6] = {static_cast<uint8_t>(pRtu->lAddress), saltrune::modbus::FC_FLOW_REPORT,
                               static_cast<uint8_t>(uStart >> 8), static_cast<uint8_t>(uStart),
                               static_cast<uint8_t>(uSeg >> 8), static_cast<uint8_t>(uSeg)};
        std::memcpy(_pBfr, ab, sizeof ab);
        // The length covers the head alone; no CRC has been added here.
        iLen = 6;
        iResult = iIndex;
        return true;
    }
    SosState& st = xSos(pRtu);
    if (!st.pOmniFile)
        vCreateOmniFile(pRtu, static_cast<uint16_t>(rec.iCount),
                        static_cast<uint16_t>(rec.bFormat | rec.bFormatHigh << 8));
    // wReadReport returns only negative codes. ModPoll sorts them after its tries loop.
    iResult = wReadReport(pRtu, rec);
    // No report file stays open between polls.
    if (st.pOmniFile) std::fclose(st.pOmniFile);
    st.pOmniFile = nullptr;
    return true;
}

// One report segment: its 128 text bytes as one STRING-256 point.
int iOwnValues(RtuNode*, const rc::ModbusPollRecord& rec, const uint8_t* b, int iLen, std::vector<uint8_t>& abValues,
               uint32_t& uWidth) {
    if ((rec.bFormat & rc::POLL_FORMAT_MASK) != rc::POLL_FORMAT_OMNI_SEGMENT) return -1;
    // At least 134 bytes are needed: the 6-byte head and the full text.
    if (b[1] != saltrune::modbus::FC_FLOW_REPORT || iLen < static_cast<int>(6 + OMNI_SEGMENT)) return -1;
    // The upper 128 bytes stay zero, so the text is ended even when the segment is full.
    abValues.assign(256, 0);
    std::memcpy(abValues.data(), b + 6, OMNI_SEGMENT);
    uWidth = 256;
    return 1;
}

// Runs one poll: the command table may skip it, otherwise request and reply are repeated up to
// lTries times. The result is kept in bLastResult for later skipped polls.
int ModPoll(RtuNode* pRtu) {
    SosState& st = xSos(pRtu);
    HeaderKeep keep;
    std::memcpy(&_iDbmMSQID, _pMsg->abData + 4, 4);
    uint16_t wPoll;
    std::memcpy(&wPoll, _pMsg->abData + 2, 2);
    // Step and trigger values belong to one poll, so they are cleared before bPrePollSkips runs.
    st.vClearStep();
    st.vForgetTrigger();

    if (bPrePollSkips(pRtu, wPoll)) {
        keep.vRestore();
        // A skipped poll repeats the last result, with 1 reported as 0. Before the first finished
        // poll it reports 2.
        const int r = st.bLastResult == 1 ? 0 : st.bLastResult;
        vVxDiagLog(DIAG_DISPLAY, "Poll Done");
        return r;
    }
    int iResult = RESULT_TIMEOUT;
    // A try count of zero or less still gives one try.
    int32_t lLeft = pRtu->params.lTries > 0 ? pRtu->params.lTries : 1;
    while (lLeft > 0) {
        --lLeft;
        const int iIndex = master::iSendPoll(pRtu);
        // A negative index ends the loop without a repeat. OMNI uploads do their own repeats per
        // segment.
        if (iIndex < 0) {
            iResult = iIndex;
            break;
        }
        iResult = master::iRecv(pRtu, iIndex);
        if (iResult == 0 || iResult == 1) break;
        // An invalid reply is not tried again and is reported as a timeout.
        if (iResult == RESULT_INVALID) {
            iResult = RESULT_TIMEOUT;
            break;
        }
        // The delay is in milliseconds and falls only between tries, not after the last one.
        if (lLeft > 0 && pRtu->params.lDelay > 0) usleep(static_cast<useconds_t>(pRtu->params.lDelay) * 1000);
    }
    keep.vRestore();
    // Both OMNI codes are negative, so they must be tested before the general failure branch,
    // which would clear the status points.
    if (iResult == OMNI_DONE) {
        vVxDiagLog(DIAG_DISPLAY, "Cmd65 finished");
        iResult = RESULT_GOOD;
    } else if (iResult == OMNI_NO_FILE) {
        // No report file to upload into: the checksum point says -1, the
        // poll is not reported as done.
        iResult = RESULT_INVALID;
    } else if (iResult < 0) {
        if (st.pOmniFile) {
            std::fclose(st.pOmniFile);
            st.pOmniFile = nullptr;
            saltrune::vDiagLogEach(DIAG_STATUS, "WARN: Closed OMNI File in Transmit failure");
        }
        vClearStatusPoints(pRtu, wPoll);
        keep.vRestore();
        vVxDiagLog(DIAG_DISPLAY, "Poll transmit timeout trying RTU %d", pRtu->lAddress);
    }
    // Clamped to the int8_t field: -300 is stored as -128, while the caller still gets the full
    // value.
    st.bLastResult = static_cast<int8_t>(iResult < -128 ? -128 : iResult > 127 ? 127 : iResult);
    // lLeft is the number of unused tries: with three allowed and success on the second, it is 1.
    vCountPoll(pRtu, lLeft);
    vVxDiagLog(DIAG_DISPLAY, "Poll Done");
    return iResult;
}

}  // namespace master::sos
