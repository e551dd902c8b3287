#include "handlers/generic_data.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "handlers/row_checks.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

constexpr uint16_t CRC_START = 0xFFFF;

// Where an action's new trigger goes.
enum Dest : uint8_t { NOWHERE = 0, DEVICE = 1, POINT = 2, POINT_TRVAL = 4 };

// A REAL32 trigger counts by its whole part; a value no int32 holds is
// held at the nearest end (NaN as 0), never converted past its range.
int32_t lTruncate(float f) {
    if (std::isnan(f)) return 0;
    const double d = std::trunc(static_cast<double>(f));
    if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

int32_t lWord(const uint8_t* p) { return ByteReader(p, 4).i32(); }

void vPutWords(uint8_t* p, int32_t a, int32_t b) {
    ByteWriter w(p, 8);
    w.i32(a);
    w.i32(b);
}

// One value as CMD_WRITE_DATA, nobody waiting for the answer. An address
// below 1 is no register: nothing goes out. The database keeps the bytes
// as they come, so a REAL32 point is given the value as a REAL32.
void vTellWrite(AutomationContext& ctx, int32_t lQid, uint16_t wRtu, int32_t lAddress, int32_t lValue,
                bool bReal = false) {
    if (lAddress < 1) return;
    ModuleMessage m{};
    dbm::WriteRequest rq(m, MT_GENERIC, -1, wRtu);
    rq.bBlock(lAddress);
    if (bReal) {
        const float f = static_cast<float>(lValue);
        uint32_t u;
        std::memcpy(&u, &f, sizeof u);
        rq.bValue(u);
    } else {
        rq.bValue(lValue);
    }
    const size_t uSend = rq.uFinish();
    if (iSendBounded(ctx, lQid, m, uSend) != 0)
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: GenericData write of %d @ %d to %d not sent %m Row=%d", lValue, lAddress, lQid,
                                 ctx.uRowNum);
}

void vLogTrigger(AutomationContext& ctx, int32_t lTrig, int32_t lSecond) {
    vVxDiagLog(ctx.uRowCode(DIAG_DUMP), "Trigger=%u.%03d Row=%d", static_cast<unsigned>(lTrig), lSecond, ctx.uRowNum);
}

// The block's signature from the point database; false when no answer
// came (nothing is known of the block then).
bool bReadSignature(AutomationContext& ctx, AutomationRow& row, RtuEntry& e, int32_t& lTrig) {
    ModuleMessage& m = ctx.msg();
    const uint16_t wRtu = static_cast<uint16_t>(row.lRtu);
    const dbm::DbmReadRequest q{wRtu, row.lData, row.lParam2};
    const size_t uSend = dbm::uReadRequest(m, MT_GENERIC, ctx.port().iOwnQid(), q, false);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = true;
    // Another row's block read shares the message type: its answer is not ours.
    const auto bOurs = [&q](const ModuleMessage& a, ssize_t lLen) {
        if (!dbm::bAnswerTo(a, CMD_READ_DATA)) return false;
        if (bRefused(a)) return true;
        ByteReader r = a.received(static_cast<size_t>(lLen));
        dbm::DbmReadRequest echo;
        if (!echo.bRead(r)) return true;  // too short to tell: taken as it came
        return echo.iRtu == q.iRtu && echo.iAddress == q.iAddress;
    };
    const ssize_t n = ctx.xExchange.lAskMatching(m, e.dbm.iKnown(), uSend, MSG_TEXT_MAX, bOurs, o);
    if (n < 0) {
        errno = ctx.xExchange.iLastErrno();
        ++ctx.uFailedRequests;
        if (n == ASK_NO_ANSWER)
            saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                     "ERROR: GenericData no answer within %d ms for %d/%d to %d Row=%d",
                                     ctx.xExchange.lWaitMs(), wRtu, row.lData, e.dbm.iKnown(), ctx.uRowNum);
        else
            saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                     "ERROR: GenericData block read failed for %d/%d to %d %m Row=%d", wRtu, row.lData,
                                     e.dbm.iKnown(), ctx.uRowNum);
        return false;
    }
    // Anything shorter than a refusal keeps the trigger register's value.
    if (n > 15)
        lTrig = static_cast<int32_t>(uAnswerSignature(m, static_cast<size_t>(n)));
    else
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: GenericData short block answer of %zd bytes for %d/%d Row=%d", n, wRtu,
                                 row.lData, ctx.uRowNum);
    return true;
}

void vSignatureMode(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t lTrig,
                    int32_t lSecond) {
    if (!bReadSignature(ctx, row, e, lTrig)) return;
    st.alValue[0] = lTrig;
    st.alValue[2] = lTrig;
    const int32_t lSig = lTrig ^ lSecond;
    if (lSig == st.lTrigger) return;
    vLogTrigger(ctx, lTrig, lSecond);
    ctx.sGenerateReport(row, e);
    st.lTrigger = lSig;
    vTellWrite(ctx, e.dbm.iKnown(), static_cast<uint16_t>(row.lRtu), row.lTrigReg, lTrig);
}

// Whether the mode fires on this pass (and what it remembers when it does).
bool bFires(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t lTrig, int32_t lSecond) {
    const int32_t lMode = row.lMode;
    if (lMode >= 0 && lMode <= 3) {
        // The count is not judged: a refusal compares with zeros, a
        // missing answer with the last values read.
        uint8_t ab[8];
        vPutWords(ab, st.alValue[3], st.alValue[4]);
        lGetMultiple(ctx, static_cast<uint16_t>(row.lTrigVal), 2, static_cast<uint16_t>(row.lRtu), ab, e.dbm.iKnown());
        st.alValue[3] = lWord(ab);
        st.alValue[4] = lWord(ab + 4);
    } else if (lMode >= 4 && lMode <= 7) {
        st.alValue[3] = row.lTrigVal;
    }
    const int32_t lCmp = st.alValue[3];
    switch (lMode) {
        case 0:
        case 4: return lTrig != lCmp;
        case 1:
        case 5: return lTrig == lCmp;
        case 2:
        case 6: return lTrig >= lCmp;
        case 3:
        case 7: return lTrig <= lCmp;
        case 8:
            if (lTrig == st.lTrigger) return false;
            st.lTrigger = lTrig;
            return true;
        case 9:
            if ((lTrig ^ lSecond) == st.lTrigger) return false;
            st.lTrigger = lTrig ^ lSecond;
            return true;
        case 10: return true;
        case 16:
        case 17:
        case 18: {
            const int64_t lNow = static_cast<int64_t>(ctx.fnNow());
            const int64_t lPeriod = (lMode == 16 ? 60 : lMode == 17 ? 3600 : 86400) * static_cast<int64_t>(row.lTrigVal);
            const int64_t lDue = static_cast<uint32_t>(st.alValue[4]);
            // 0 after start-up: the first pass is due. A clock set back by
            // more than a period since the report makes it due now, not
            // after the time it jumped; a smaller step only delays it.
            if (lNow < lDue && !(lPeriod > 0 && lDue - lNow > 2 * lPeriod)) return false;
            const int64_t lNext = std::clamp<int64_t>(lNow + lPeriod, 0, 0xFFFFFFFFll);
            st.alValue[4] = static_cast<int32_t>(static_cast<uint32_t>(lNext));
            return true;
        }
        default: return false;
    }
}

void vAction(AutomationContext& ctx, AutomationRow& row, RowState& st, RtuEntry& e, int32_t lTrig, int32_t lSecond,
             bool bRealTrigger) {
    int32_t lLimit = row.lTimeWrap;
    bool bLimit = true;
    if (row.lTimeWrap >= LIMIT_REGISTER_FROM) {
        vLogTrigger(ctx, lTrig, lSecond);
        uint8_t ab[4] = {};
        bLimit = lGetMultiple(ctx, static_cast<uint16_t>(row.lTimeWrap), 1, static_cast<uint16_t>(row.lRtu), ab,
                              e.dbm.iKnown()) == 1;
        lLimit = lWord(ab);
    }
    if (row.lMode > 3) st.alValue[3] = lLimit;

    const int32_t lAdj = row.lAdjust;
    int32_t lNew = lTrig;
    uint8_t uDest = NOWHERE;
    if (lAdj < 0) {
        uDest = DEVICE | POINT;
    } else if (lAdj <= 5) {
        uDest = lAdj <= 2 ? DEVICE | POINT : POINT;
        switch (lAdj % 3) {
            case 0:
                // Without the limit the counter cannot be stepped right: it stays.
                if (!bLimit) {
                    saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                             "GenericData Did not get the limit at STATE_%02d Row=%d", st.lState,
                                             ctx.uRowNum);
                    return;
                }
                lNew = static_cast<int64_t>(lTrig) + 1 > lLimit ? row.lParam1 : lTrig + 1;
                break;
            case 1: lNew = 0; break;
            default: lNew = lTrig > 0 ? lTrig - 1 : 0; break;
        }
    } else if (lAdj == 10) {
        uDest = POINT_TRVAL;
    } else if (lAdj < 100) {
        uDest = POINT;
    }
    const uint16_t wRtu = static_cast<uint16_t>(row.lRtu);
    // The RTU task takes value words and writes them to the device as its
    // register map says; only the database stores them by point type.
    if (uDest & DEVICE) vTellWrite(ctx, e.prot.iKnown(), wRtu, row.lTrigReg, lNew);
    if (uDest & POINT) vTellWrite(ctx, e.dbm.iKnown(), wRtu, row.lTrigReg, lNew, bRealTrigger);
    if (uDest & POINT_TRVAL) vTellWrite(ctx, e.dbm.iKnown(), wRtu, row.lTrigVal, lNew);
}

}  // namespace

uint32_t uBlockSignature(std::span<const uint8_t> values) {
    // A block comes in one message: never more than its payload.
    uint8_t abBack[MSG_PAYLOAD_ROOM];
    const size_t n = std::min(values.size(), sizeof abBack);
    const uint16_t uLow = uVxCrc16(nullptr, values.data(), static_cast<uint16_t>(n), CRC_START);
    std::reverse_copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), abBack);
    const uint16_t uHigh = uVxCrc16(nullptr, abBack, static_cast<uint16_t>(n), CRC_START);
    return (static_cast<uint32_t>(uHigh) << 16) | uLow;
}

uint32_t uAnswerSignature(const ModuleMessage& m, size_t uLen) {
    const size_t uPayload = ModuleMessage::uSent(uLen);
    if (bRefused(m) || uPayload <= dbm::DbmReadRequest::SIZE) return uBlockSignature({});
    return uBlockSignature({m.abData + dbm::DbmReadRequest::SIZE, uPayload - dbm::DbmReadRequest::SIZE});
}

void vGeneric_Data(AutomationContext& ctx) {
    AutomationRow& row = *ctx.pRow;
    RowState& st = *ctx.pState;
    RtuEntry* e = pRowChecks(ctx, "GenDat", CheckOrder::BusyFirst);
    if (!e) return;
    if (st.lState != 0) {
        if (st.lState > 3 || st.lState < 0) st.lState = 0;
        return;
    }

    int32_t lTrig = 0;
    int32_t lSecond = 0;
    bool bReal = false;
    if (row.lTrigReg > 0) {
        const uint16_t wReg = static_cast<uint16_t>(row.lTrigReg);
        const uint16_t wRtu = static_cast<uint16_t>(row.lRtu);
        int32_t lRaw = 0;
        if (lGetDataTyped(ctx, wReg, wRtu, lRaw, e->dbm.iKnown()) == static_cast<int32_t>(dbm::PT_REAL32)) {
            float f;
            std::memcpy(&f, &lRaw, sizeof f);
            lTrig = lSecond = lTruncate(f);
            bReal = true;
        } else {
            uint8_t ab[8] = {};
            if (lGetMultiple(ctx, wReg, 2, wRtu, ab, e->dbm.iKnown()) != 2) {
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "GenericData Did not get two values at STATE_%02d Row=%d",
                           st.lState, ctx.uRowNum);
                return;
            }
            lTrig = lWord(ab);
            lSecond = lWord(ab + 4);
        }
    }
    st.alValue[0] = lTrig;
    st.alValue[1] = lSecond;

    if (row.lMode == 30) {
        vSignatureMode(ctx, row, st, *e, lTrig, lSecond);
        return;
    }
    if (!bFires(ctx, row, st, *e, lTrig, lSecond)) return;
    vLogTrigger(ctx, lTrig, lSecond);
    ctx.sGenerateReport(row, *e);
    vAction(ctx, row, st, *e, lTrig, lSecond, bReal);
}

}  // namespace saltrune::automation
