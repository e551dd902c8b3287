// The command table of an SOS RTU: conditions that skip a poll, patches of
// the outgoing request from point values, counter points stepped from poll
// to poll, status points written after the poll, and the byte-count check.
// Point-database failures here are silent: the record has no effect.
#include <cmath>
#include <cstring>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"
#include "sos.hpp"

namespace master::sos {

namespace {

using namespace saltrune::dbm;

// lDbmAsk takes an answer by its message type, so reads made under this type are never handed the
// answer to an exchange made under MT_OTHER.
constexpr long MT_BUILD = 61;               // reads while a request is built, and the counter-down read
constexpr long MT_OTHER = MT_DBM_WRITE;     // the other reads and the writes with an answer
constexpr long MT_NO_ANSWER = MT_REQUEST;
constexpr int32_t READ_MAX = 32;   // points one patch reads at most (#Byte of one record)

// The database exchanges of this file, apart from the request in _pMsg.
ModuleMessage g_dbMsg;

// A read's answer: at least its echoed request.
bool bAnswerOk(const ModuleMessage& m, ssize_t n) { return bGood(m, n, DbmReadRequest::SIZE); }

// Turns a point's raw word into an integer by its type. A real is cut toward zero; one that is not
// finite or lies outside the 32-bit range gives 0. Values from 2^31 up pass through unsigned and
// keep their bit pattern: 3000000000.0 comes out as -1294967296.
int32_t lAsInt(uint32_t uType, uint32_t uRaw) {
    if (uType == PT_REAL32) {
        float f;
        std::memcpy(&f, &uRaw, 4);
        if (!std::isfinite(f) || f <= -2147483648.0f || f >= 4294967296.0f) return 0;
        return f < 0 ? static_cast<int32_t>(f) : static_cast<int32_t>(static_cast<uint32_t>(f));
    }
    return static_cast<int32_t>(uRaw);
}

}  // namespace

// A length of 0 or less must stop here, because the cast to size_t would turn a negative one into
// a huge table.
size_t uSosCount(const RtuNode* pRtu) {
    if (!pRtu->pCmds || pRtu->params.lCmdBytes <= 0) return 0;
    return rc::uSosRecordCount(static_cast<size_t>(pRtu->params.lCmdBytes));
}

bool bSosAt(const RtuNode* pRtu, size_t i, rc::ModbusSosRecord& out) {
    return rc::bSosRecordAt(pRtu->pCmds, static_cast<size_t>(pRtu->params.lCmdBytes > 0 ? pRtu->params.lCmdBytes : 0),
                            i, out);
}

// Reads n points with their types. The answer repeats the request, then carries a descriptor word
// and a value word for each point. On false, out may hold the points read before the failure, so
// use it only on true. All exchanges here share g_dbMsg, so values must be taken out before the
// next one.
bool bReadTyped(const RtuNode* pRtu, long lType, int32_t lAddress, int32_t n, std::vector<int64_t>& out) {
    out.clear();
    if (n < 1 || n > READ_MAX || _iDbmMSQID < 0) return false;
    ModuleMessage& m = g_dbMsg;
    const size_t uSend = uReadRequest(m, lType, _iMyMSQID, DbmReadRequest{pRtu->lAddress, lAddress, n}, true);
    const ssize_t k = lDbmAsk(&m, _iDbmMSQID, uSend, MSG_TEXT_MAX);
    if (!bAnswerOk(m, k)) return false;
    saltrune::ByteReader r = m.received(static_cast<size_t>(k));
    r.bSkip(DbmReadRequest::SIZE);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t d = r.u32();
        const uint32_t t = PointDescriptor::uType(d);
        // Only scalar points give a value here.
        if (!r.bOk() || !bIsScalar(t) || t == PT_NULL) return false;
        out.push_back(lAsInt(t, r.u32()));
    }
    return r.bOk();
}

// Reads one point without asking for its type: the answer has no descriptor, and the word is
// passed on as it comes, with no conversion from real.
bool bReadRaw(const RtuNode* pRtu, long lType, int32_t lAddress, int32_t& out) {
    if (_iDbmMSQID < 0) return false;
    ModuleMessage& m = g_dbMsg;
    const size_t uSend = uReadRequest(m, lType, _iMyMSQID, DbmReadRequest{pRtu->lAddress, lAddress, 1}, false);
    const ssize_t k = lDbmAsk(&m, _iDbmMSQID, uSend, MSG_TEXT_MAX);
    if (!bAnswerOk(m, k)) return false;
    saltrune::ByteReader r = m.received(static_cast<size_t>(k));
    r.bSkip(DbmReadRequest::SIZE);
    out = r.i32();
    return r.bOk();
}

// Waits for the database's acknowledgement, so it can hold the caller for as long as lDbmAsk
// waits; vPostPoint does not wait.
bool bWritePoint(const RtuNode* pRtu, int32_t lAddress, int32_t lValue) {
    if (_iDbmMSQID < 0) return false;
    ModuleMessage& m = g_dbMsg;
    WriteRequest w(m, MT_OTHER, _iMyMSQID, pRtu->lAddress);
    w.bBlock(lAddress);
    w.bValue(lValue);
    const ssize_t k = lDbmAsk(&m, _iDbmMSQID, w.uFinish(), MSG_TEXT_MAX);
    return xWriteAck(m, k).bOk();
}

// Sends a value of up to 256 bytes and expects no answer, hence -1 where the other requests name
// the own queue. A template name goes out this way at the full 256 bytes.
void vPostPoint(const RtuNode* pRtu, int32_t lAddress, const void* pValue, size_t uWidth) {
    // Before the first poll the database is not known: nothing is written.
    if (_iDbmMSQID < 0 || uWidth > 256) return;
    ModuleMessage& m = g_dbMsg;
    WriteRequest w(m, MT_NO_ANSWER, -1, pRtu->lAddress);
    w.bBlock(lAddress);
    w.bPoint(pValue, uWidth);
    xDbm().iTell(m, _iDbmMSQID, w.uFinish());
}

// --------------------------------------------------------------- passes

bool bPrePollSkips(RtuNode* pRtu, uint16_t wPoll) {
    SosState& st = xSos(pRtu);
    const size_t n = uSosCount(pRtu);
    for (size_t i = 0; i < n; ++i) {
        rc::ModbusSosRecord s;
        if (!bSosAt(pRtu, i, s) || s.wPoll != wPoll) continue;
        // vPatchRequest works out the expected byte count before it patches, so a patched quantity
        // would no longer match it; a poll with a record here goes without that check.
        if (pRtu->params.uFlags & rc::RTUF_EXACT_LENGTH) st.bSkipLenCheck = true;
        std::vector<int64_t> v;
        if (s.bCountStep()) {
            // Address 0 marks "no step prepared" for vPollExtras. It is cleared first, so a failed
            // read cannot leave an earlier poll's step standing.
            st.wDownAddr = 0;
            if (!bReadTyped(pRtu, MT_BUILD, s.wSavAddr, 1, v)) continue;
            const uint32_t uDown = static_cast<uint32_t>(v[0]) & 0xFFFFu;
            if (uDown == 0) continue;  // the count has run out: nothing stepped this poll
            int32_t lUp = 0;
            if (!bReadRaw(pRtu, MT_OTHER, s.wRtdbSrc, lUp)) continue;
            // Set only once both reads have succeeded. The new values are just kept here, and
            // vPollExtras hands them on. Both points count in their low 16 bits: down 5 and up
            // 0x1000A give 4 and 11.
            st.wDownAddr = s.wSavAddr;
            st.lDownValue = static_cast<int32_t>(uDown) - 1;
            st.wUpAddr = s.wRtdbSrc;
            st.lUpValue = static_cast<int32_t>(static_cast<uint32_t>(lUp) & 0xFFFFu) + 1;
        }
        if (!s.bSkipControl()) continue;
        // The last trigger read is kept in the RTU's state and shared with vPatchRequest, so
        // records with the same trigger address cost one read. If the read fails, the record does
        // not skip the poll.
        if (st.wTrigAddr != s.wTrigAddr) {
            if (!bReadTyped(pRtu, MT_OTHER, s.wTrigAddr, 1, v)) continue;
            st.wTrigAddr = s.wTrigAddr;
            st.wTrigValue = static_cast<uint16_t>(v[0]);
        }
        const bool bEqual = st.wTrigValue == s.wTrigVal;
        // SOS_CTL_SKPUNEQL skips when the values differ, the other skip controls when they match.
        // With a trigger of 3 and a record value of 3, the first polls and the others skip.
        if (s.wControl == rc::SOS_CTL_SKPUNEQL ? !bEqual : bEqual) {
            vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_DISPLAY), "Skip Poll %d", s.wPoll);
            return true;
        }
    }
    return false;
}

// Overwrites bytes of the built request in place, for each record of this poll whose trigger point
// equals its value. iIndex counts from 0, the records' poll numbers from 1.
void vPatchRequest(RtuNode* pRtu, int iIndex, uint8_t* pReq, int iLen) {
    SosState& st = xSos(pRtu);
    const uint16_t wPoll = static_cast<uint16_t>(iIndex + 1);
    // The byte count a read reply must carry, from the request as built.
    if (iLen >= 2) {
        const uint8_t f = pReq[1];
        const uint32_t uQty = iLen >= 6 ? static_cast<uint32_t>(pReq[4]) << 8 | pReq[5] : 0;
        // Bits are rounded up to whole bytes, registers take two each: a quantity of 10 gives 2
        // bytes here and 20 below. Other functions leave the earlier count as it was.
        if (f == 1 || f == 2 || f == 7) st.wExpectBytes = static_cast<uint16_t>((uQty + 7) / 8);
        else if (f == 3 || f == 4) st.wExpectBytes = static_cast<uint16_t>(2 * uQty);
    }
    const size_t n = uSosCount(pRtu);
    for (size_t i = 0; i < n; ++i) {
        rc::ModbusSosRecord s;
        if (!bSosAt(pRtu, i, s) || s.wPoll != wPoll) continue;
        if (s.wControl >= rc::SOS_CTL_SKPUNEQL || s.wTxByte >= iLen) continue;
        if (st.wTrigAddr != s.wTrigAddr) {
            int32_t lRaw = 0;
            if (!bReadRaw(pRtu, MT_BUILD, s.wTrigAddr, lRaw)) continue;
            st.wTrigAddr = s.wTrigAddr;
            st.wTrigValue = static_cast<uint16_t>(lRaw);
        }
        if (st.wTrigValue != s.wTrigVal) continue;
        const bool bBytes = s.wControl == rc::SOS_CTL_SKIPMSB;
        // SOS_CTL_SKIPMSB spends one point on each byte, the other controls one on each pair. A
        // wBytes of 5 reads 5 points or 2, and a wBytes of 1 outside SKIPMSB patches nothing.
        const int32_t lPoints = bBytes ? s.wBytes : s.wBytes / 2;
        std::vector<int64_t> v;
        if (lPoints < 1 || !bReadTyped(pRtu, MT_BUILD, s.wRtdbSrc, lPoints, v)) continue;
        // Kept for vPollExtras, which may append it to the poll's data; with several patching
        // records the last one counts.
        st.lFirstPatched = static_cast<int32_t>(v[0]);
        // TxByte counts from 1; bytes past the request are not patched.
        size_t at = s.wTxByte > 0 ? s.wTxByte - 1u : 0u;
        auto put = [&](uint8_t b) {
            if (at < static_cast<size_t>(iLen)) pReq[at] = b;
            ++at;
        };
        for (int64_t x : v) {
            const auto w = static_cast<uint16_t>(x);
            if (bBytes) {
                // Only the low byte goes out: 0x1234 puts 34.
                put(static_cast<uint8_t>(w));
            } else if (s.wControl == rc::SOS_CTL_MEMCOPY) {
                // Low byte first: 0x1234 goes out as 34 12.
                put(static_cast<uint8_t>(w));
                put(static_cast<uint8_t>(w >> 8));
            } else {
                // High byte first, the Modbus register order: 0x1234 goes out as 12 34.
                put(static_cast<uint8_t>(w >> 8));
                put(static_cast<uint8_t>(w));
            }
        }
    }
}

// Collects what is to be stored beside the poll's own data: the first patched value, the counter
// step prepared by bPrePollSkips, or a status point.
void vPollExtras(RtuNode* pRtu, int iIndex, uint8_t bFormat, int iReplyLen, PollExtras& out) {
    if (iIndex < 0) return;
    SosState& st = xSos(pRtu);
    const uint16_t wPoll = static_cast<uint16_t>(iIndex + 1);
    const bool bReal = bFormat == 6 || bFormat == 8 || bFormat == 10 || bFormat == 12;
    auto append = [&] {
        out.bAppend = true;
        if (bReal) {
            const float f = static_cast<float>(st.lFirstPatched);
            // For these formats the appended word carries the bits of a float: 5 becomes
            // 0x40A00000.
            std::memcpy(&out.uAppend, &f, 4);
        } else {
            out.uAppend = static_cast<uint32_t>(st.lFirstPatched);
        }
    };
    const size_t n = uSosCount(pRtu);
    for (size_t i = 0; i < n; ++i) {
        rc::ModbusSosRecord s;
        if (!bSosAt(pRtu, i, s) || s.wPoll != wPoll) continue;
        if (s.wExtra == rc::SOS_EXTRA_APPEND) {
            append();
        } else if (s.bCountStep()) {
            if (st.wDownAddr == 0) continue;
            if (st.lDownValue != -1) {
                out.bAddBlock(st.wDownAddr, st.lDownValue);
                out.bAddBlock(st.wUpAddr, st.lUpValue);
            }
            append();
        } else if (s.wSavAddr != 0) {
            // A point below 30000 is set to 1, any other receives the reply's length. The break
            // means that records after this one add nothing for the poll.
            out.bAddBlock(s.wSavAddr, s.wSavAddr < 30000 ? 1 : iReplyLen);
            break;
        }
    }
}

// Sets the status points of this poll's records to 0. Each write is an exchange of its own that
// waits for its answer, and a failed one does not stop the rest.
void vClearStatusPoints(RtuNode* pRtu, uint16_t wPoll) {
    const size_t n = uSosCount(pRtu);
    for (size_t i = 0; i < n; ++i) {
        rc::ModbusSosRecord s;
        if (bSosAt(pRtu, i, s) && s.wPoll == wPoll && s.bStatus()) bWritePoint(pRtu, s.wSavAddr, 0);
    }
}

// Returns 0 to accept the reply, or RESULT_DATA when its byte count differs from the one
// vPatchRequest worked out. Exceptions and functions outside 1 to 4 are passed over, as is a reply
// of 3 bytes or fewer. For 10 registers b[2] must be 20.
int iCheckByteCount(RtuNode* pRtu, int, const uint8_t* b, int iLen) {
    const SosState& st = xSos(pRtu);
    if (!(pRtu->params.uFlags & rc::RTUF_EXACT_LENGTH) || st.bSkipLenCheck || iLen <= 3) return 0;
    if (saltrune::modbus::bIsException(b[1]) || b[1] < 1 || b[1] > 4) return 0;
    if (b[2] == st.wExpectBytes) return 0;
    // Taken as exception 3, illegal data value.
    vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_DISPLAY), "Exception Response(%d), Len(%d)", 3, iLen);
    vVxDiagHex(uRtuDiag(pRtu->wDiagCategory, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
    return RESULT_DATA;
}

}  // namespace master::sos
