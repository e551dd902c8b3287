// Series 5 commands from host writes: the request (and, for digital and
// analog outputs, the execute frame prepared with it), the tries, and the
// select-before-operate sequence.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "series5.hpp"

namespace valmet {

namespace {

// Turns the host write held in _pMsg into a Series 5 request and runs its exchange with the RTU.
// Each try in Series5Cmd has iSendCmd read the message afresh and build the frames into the RTU's
// State, then waits for the reply. If a second frame was prepared, an accepted select is followed
// by that frame and another wait. The frames stay in State without their check, because the _pBfr
// they are sent from is reused between sends.
constexpr int REFUSED = -6;  // iSendCmd: the write fits no request; nothing sent
constexpr size_t VALUES_MAX = 8;

uint16_t uCode(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

const char* sWhy(Refused e) {
    switch (e) {
    case Refused::Range: return "no Series 5 output at that address";
    case Refused::Count: return "more or fewer values than one request carries";
    case Refused::Value: return "value out of range for the output";
    case Refused::NoTripCode: return "the RTU has no trip code";
    default: return "";
    }
}

// Frame n (0 the request, 1 the execute frame) with its check into _pBfr.
size_t uFrame(const RtuNode* p, const State& st, bool bSecond) {
    // Both frames share bTxLen, so the builder must make the execute frame as long as the request.
    // _pBfr needs up to two more bytes for the check.
    std::memcpy(_pBfr, bSecond ? st.abSecond : st.abTx, st.bTxLen);
    return uAppendCheck(_pBfr, st.bTxLen, p->params.uFlags);
}

}  // namespace

int iSendCmd(RtuNode* p) {
    State& st = xState(p);
    // The address lies at payload byte 4, the count at 8 and the values from 12 on.
    saltrune::ByteReader r(_pMsg->abData + 4, MSG_PAYLOAD_ROOM - 4);
    WriteRequest w;
    w.lAddress = r.i32();
    w.lCount = r.i32();
    int32_t al[VALUES_MAX] = {};
    // The sign is tested before the cast, since -1 as size_t would be huge and pass as 8. A count
    // of 3 reads 3 values, 20 reads 8, and 0 or less reads none; lCount keeps the host's figure.
    const size_t n = w.lCount > 0 ? std::min<size_t>(static_cast<size_t>(w.lCount), VALUES_MAX) : 0;
    for (size_t i = 0; i < n; ++i) al[i] = r.i32();
    // Points at a local array, so it holds only until this function returns.
    w.plValues = al;
    // Counts above what is read here are refused by the builder.
    w.nValues = w.lCount > static_cast<int32_t>(VALUES_MAX) ? VALUES_MAX : n;
    const Refused e = eBuildCommand(st, static_cast<uint8_t>(p->lAddress), w, p->pPolls,
                                    p->params.lPollBytes > 0 ? static_cast<size_t>(p->params.lPollBytes) : 0);
    if (e != Refused::None) {
        vVxDiagLog(uCode(p, DIAG_STATUS), "Write to RTU %d @ %d, %d points refused: %s", p->lAddress,
                   static_cast<int>(w.lAddress), static_cast<int>(w.lCount), sWhy(e));
        return REFUSED;
    }
    vVxDiagLog(DIAG_DISPLAY, "Send %s to RTU-%d", sOpName(st.abTx[1] & FUNCTION_MASK), p->lAddress);
    return iSendMsg(p, static_cast<int>(uFrame(p, st, false)));
}

// Makes at least one try, so the first value of iLast is replaced before it can be returned. A
// refused write or a request that can't be sent ends the command at once; a bad reply, or an
// execute frame that fails, uses up a try.
int Series5Cmd(RtuNode* p) {
    State& st = xState(p);
    const int32_t lTries = p->params.lTries > 0 ? p->params.lTries : 1;
    int iLast = master::RESULT_INVALID;
    for (int32_t t = 0; t < lTries; ++t) {
        if (t > 0 && p->params.lDelay > 0) usleep(static_cast<useconds_t>(p->params.lDelay) * 1000);
        const int s = iSendCmd(p);
        // Must come before the test for s < 0, as REFUSED is negative too. Another try would build
        // the same refused request.
        if (s == REFUSED) return master::RESULT_RANGE;
        if (s < 0) {
            vVxDiagLog(uCode(p, DIAG_STATUS), "Command transmit timeout");
            return s;
        }
        const uint8_t f = st.abTx[1] & FUNCTION_MASK;
        const int r = iRecv(p, -1);
        if (r != master::RESULT_GOOD) {
            vVxDiagLog(DIAG_DISPLAY, "Cmd=%d NOT successful, RETRY?", f);
            iLast = r;
            continue;
        }
        vVxDiagLog(DIAG_DISPLAY, "Decoding Cmd=%d", f);
        if (!st.bSecond) return master::RESULT_GOOD;
        // Select accepted: the operate frame prepared with it. Every AO
        // group is executed, not only the first.
        const bool bDo = f == FN_DO_SELECT;
        // The group is the distance from the first AO select: FN_AO_SELECT + 2 gives group 2.
        const int g = bDo ? 0 : f - FN_AO_SELECT;
        if (bDo)
            vVxDiagLog(uCode(p, DIAG_DISPLAY), "Send DO-Operate");
        else
            vVxDiagLog(uCode(p, DIAG_DISPLAY), "Send AO-Operate%d", g);
        usleep(1);
        if (iSendMsg(p, static_cast<int>(uFrame(p, st, true))) < 0) {
            iLast = master::RESULT_NOT_SENT;
            // The next try starts again with the select; an execute frame is not repeated on its
            // own.
            continue;
        }
        const int r2 = iRecv(p, -1);
        if (r2 == master::RESULT_GOOD) {
            if (bDo)
                vVxDiagLog(DIAG_DISPLAY, "Operate Good");
            else
                vVxDiagLog(DIAG_DISPLAY, "AO-Operate%d Good", g);
            return master::RESULT_GOOD;
        }
        if (bDo)
            vVxDiagLog(DIAG_DISPLAY, "Operate Failed");
        else
            vVxDiagLog(DIAG_DISPLAY, "AO-Operate%d Failed", g);
        iLast = r2;
    }
    return iLast;
}

}  // namespace valmet
