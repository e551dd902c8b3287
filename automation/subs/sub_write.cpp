/*
 * Reads varints with a bound and turns decoded values into point writes. A value passes through
 * vBlock, which sends it at once to the RTU task or adds it to the request held in req_. vFlush
 * finishes that request, sends it and drops it, so the next block opens a new one. vTrigger
 * belongs after the last value of a message, because it sends out whatever is still collected.
 */
#include "sub_write.hpp"

#include <algorithm>
#include <cstring>

#include "report/field_format.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"

namespace saltrune::automation {

// Seven bits a byte, lowest group first, until a byte without the top bit: 0x96 0x01 gives 22 + (1
// << 7) = 150. Of a tenth byte only the lowest bit still fits, as it is shifted by 63.
bool bReadVarint(ByteReader& r, uint64_t& uValue) {
    uValue = 0;
    for (int k = 0; k < 10; ++k) {
        if (r.uLeft() == 0) {
            r.bSkip(1);  // fails the reader
            return false;
        }
        const uint8_t b = r.u8();
        uValue |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) return true;
    }
    // Asking for one byte more than is left fails the reader, so a caller cannot go on reading in
    // the middle of an overlong varint.
    r.bSkip(r.uLeft() + 1);
    return false;
}

bool bSkipWireValue(ByteReader& r, int iWire) {
    uint64_t u = 0;
    switch (iWire) {
        case 0:
            return bReadVarint(r, u);
        case 1:
            return r.bSkip(8);
        case 5:
            return r.bSkip(4);
        case 2:
            // The length is compared while still 64 bits wide, so the cast cannot shorten a huge
            // one into something that fits.
            return bReadVarint(r, u) && u <= r.uLeft() && r.bSkip(static_cast<size_t>(u));
        default:
            return false;
    }
}

SubWriter::SubWriter(AutomationContext& ctx, const RtuEntry& e, bool bAtOnce, long lProtType)
    : ctx_(ctx), e_(e), bAtOnce_(bAtOnce), lProtType_(lProtType), pOne_(std::make_unique<ModuleMessage>()) {}

void SubWriter::vStart() {
    if (!req_) req_.emplace(ctx_.msg(), 2000, -1, e_.wRtu);
}

void SubWriter::vSend(int32_t lQid, ModuleMessage& m, size_t uLen) {
    if (uLen == 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: write of RTU %d does not fit a message, dropped Row=%d", e_.wRtu,
                   ctx_.uRowNum);
        return;
    }
    if (iSendBounded(ctx_, lQid, m, uLen) == 0) ++uSent_;
}

void SubWriter::vBlock(int64_t lAddress, const void* p, size_t n, int32_t iPoints) {
    // The last point counts too, not just the first; the sum is made in 64 bits so it cannot wrap
    // before the test.
    if (lAddress < INT32_MIN || lAddress + std::max(iPoints, 1) - 1 > INT32_MAX) {
        if (!bRangeLogged_)
            vVxDiagLog(DIAG_STATUS, "ERROR: point %lld of RTU %d is past the address range, dropped Row=%d",
                       static_cast<long long>(lAddress), e_.wRtu, ctx_.uRowNum);
        bRangeLogged_ = true;
        return;
    }
    // More points than one message carries (a long array): whole points in
    // several blocks, each in a message of its own.
    if (n > SUB_BLOCK_MAX && iPoints > 1 && n % static_cast<size_t>(iPoints) == 0) {
        const size_t uEach = n / static_cast<size_t>(iPoints);
        // At least one point a block. A single point that is still too big does not split again,
        // because iPoints is then 1, so the recursion ends.
        const int32_t iPer = static_cast<int32_t>(std::max<size_t>(1, SUB_BLOCK_MAX / uEach));
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (int32_t k = 0; k < iPoints; k += iPer) {
            const int32_t m = std::min(iPer, iPoints - k);
            vBlock(lAddress + k, b + static_cast<size_t>(k) * uEach, static_cast<size_t>(m) * uEach, m);
        }
        return;
    }
    if (bAtOnce_) {
        dbm::WriteRequest one(*pOne_, lProtType_, -1, e_.wRtu);
        one.bBlock(static_cast<int32_t>(lAddress));
        one.bPoints(p, n, iPoints);
        vSend(e_.prot.iKnown(), *pOne_, one.uFinish());
        return;
    }
    vStart();
    // A block that does not fit goes with the next message.
    if (req_->uRoom() < n + 8) vFlush();
    // After the flush there is no request, so a new one is opened; otherwise this does nothing.
    vStart();
    req_->bBlock(static_cast<int32_t>(lAddress));
    req_->bPoints(p, n, iPoints);
    // A text closes the collected message.
    if (n >= SUB_TEXT_POINT) vFlush();
}

void SubWriter::vZero(int64_t lAddress, uint16_t wFormat) {
    static const uint8_t abZero[SUB_TEXT_POINT] = {};
    switch (wFormat) {
        case FMT_BOOL:
        case FMT_CHAR8:
        case FMT_UINT:
        case FMT_SINT:
        case FMT_REAL32:
        case FMT_UINT16:
        case FMT_SINT16:
            vBlock(lAddress, abZero, 4);
            break;
        case FMT_UINT64:
        case FMT_SINT64:
        case FMT_REAL64:
            vBlock(lAddress, abZero, 8);
            break;
        case FMT_TEXT:
            vBlock(lAddress, abZero, SUB_TEXT_POINT);
            break;
        default:
            break;
    }
}

void SubWriter::vFlush(bool bProt) {
    if (!req_) return;
    if (!req_->bEmpty()) {
        ModuleMessage& m = req_->message();
        if (bProt) m.lType = lProtType_;
        vSend(bProt ? e_.prot.iKnown() : e_.dbm.iKnown(), m, req_->uFinish());
    }
    req_.reset();
}

void SubWriter::vTrigger(const AutomationRow& row, bool bZeroFirst) {
    if (bAtOnce_) vFlush(true);
    if (row.lTrigReg <= 0 || (row.lMode != 1 && row.lMode != 2)) {
        vFlush();
        return;
    }
    const bool bSaved = bAtOnce_;
    // With this off, the trigger words are collected and go to the point database even when the
    // values went to the RTU task.
    bAtOnce_ = false;
    if (row.lMode == 1) {
        vWord(row.lTrigReg, static_cast<uint32_t>(row.lTrigVal));
        vFlush();
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "Writing to TrigReg=%d TrigVal=%d Row=%d", row.lTrigReg, row.lTrigVal,
                   ctx_.uRowNum);
    } else {
        if (bZeroFirst) vWord(row.lTrigReg, 0);
        // Sent before the read below, so the point is asked for after the message's values have
        // been written.
        vFlush();
        // Zeroed first: if the read stores nothing, the trigger gets 0 and not stack bytes.
        uint8_t ab[8] = {};
        lGetMultiple(ctx_, static_cast<uint16_t>(row.lTrigVal), 1, static_cast<uint16_t>(row.lRtu), ab, e_.dbm.iKnown());
        uint32_t u = 0;
        std::memcpy(&u, ab, 4);
        vWord(row.lTrigReg, u);
        vFlush();
        vVxDiagLog(ctx_.uRowCode(DIAG_DISPLAY), "Writing to TrigReg=%d TrigVal=%d/%d Row=%d", row.lTrigReg,
                   row.lTrigVal, static_cast<int>(u), ctx_.uRowNum);
    }
    bAtOnce_ = bSaved;
}

}  // namespace saltrune::automation
