// Polls of the Modbus master: the read request of a poll record (or the
// device write of a trigger record), the checks of the reply and the
// conversion of the reply data into point values for the point database.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/msg.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "skeleton.hpp"

namespace master {

namespace poll {

// The parts of a poll that need neither queues nor a link; the tests
// declare the same signatures.
bool bPollTarget(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart);
int iReadRequest(uint8_t bUnit, uint32_t uRegister, uint8_t bFormat, int iCount, uint8_t* pOut);
int iPutReadRequest(uint8_t bUnit, uint8_t bFunction, uint16_t uStart, uint8_t bFormat, int iCount, uint8_t* pOut);
int iTriggerRequest(uint8_t bUnit, uint32_t uRegister, uint16_t uStart, const int32_t* pValues, int iN,
                    uint8_t* pOut);
int iConvertReply(const uint8_t* pData, size_t uBytes, uint8_t bFormat, int iCount, uint32_t uDestType,
                  std::vector<uint8_t>& abValues, uint32_t& uWidth);
int iExceptionResult(uint8_t bCode);
int iRecvResult(int iLen);
int iBuildPoll(RtuNode* pRtu, int& iLen);
int iTakeReply(RtuNode* pRtu, int iIndex, int iLen);

// How long a point-database answer is waited for (tests shorten it).
int32_t lDbmAnswerMs = DBM_REPLY_LIMIT_MS;

}  // namespace poll

namespace {

using namespace saltrune;

// Lines of every poll while a point database is away, or of every poll of
// 64-bit values: the first, then a count per interval.
DiagRate g_xDbmRefused("modbus.dbmrefused");
DiagRate g_xNoDbm("modbus.nodbm");
DiagRate g_xWide("modbus.wide");
using namespace saltrune::dbm;
using saltrune::rtucfg::ModbusPollRecord;

constexpr long MT_TRIGGER = 1565;       // trigger read and trigger reset
constexpr size_t ACK_LEN = 16;          // the acknowledgement as far as it is read
constexpr int TRIGGER_INDEX = 10000;    // index offset of a trigger that needs no exchange
constexpr int BIT_SPLIT = 1000;         // bits per database message
constexpr size_t DATA_ROOM = 4020;      // value bytes one write message holds (send size 36 + values)
constexpr int FN16_MAX = 123;           // registers of one write-multiple request
constexpr int FN15_MAX = 1968;          // coils of one write-multiple request
constexpr int TRIGGER_MAX = static_cast<int>(DBM_REPLY_DATA_MAX / 4) - 2;  // answer within a 4056-byte buffer
constexpr int NO_ANSWER = -5;           // the point database did not answer in time
// What iBuildPoll gives instead of a record index.
constexpr int BUILD_OK = 0;             // a step of the build went on
constexpr int BUILD_NO_POLL = -1;       // the index names no poll
constexpr int BUILD_FAILED = -2;        // the request cannot be made (or not sent)
constexpr int BUILD_RANGE = -6;         // the item is out of the device's range
constexpr int BUILD_DATABASE = -7;      // the point type could not be had
// What iTriggerRequest gives instead of a request length.
constexpr int TRIGGER_READ_ONLY = -1;   // the register cannot be written
constexpr int TRIGGER_TOO_LONG = -2;    // the values do not fit one request
constexpr int REQUEST_NO_FUNCTION = -1; // iReadRequest: the register has no read function
constexpr int CONVERT_SHORT = -3;       // iConvertReply: fewer bits than the record asks for

// A type query that failed (it logged why) gives a type no point can have.
bool bTypeFailed(uint32_t uType) { return uType == DBM_NO_ANSWER || uType > PT_LAST; }

uint16_t uCode(const RtuNode* pRtu, uint16_t uLevel) { return static_cast<uint16_t>(pRtu->wDiagCategory | uLevel); }

// The CMD_POLL the request loop left in _pMsg.
scan::PollRequest xRequestedPoll() {
    ByteReader r = _pMsg->reader();
    scan::PollRequest q;
    q.bRead(r);
    return q;
}

int iPollCount(const RtuNode* pRtu) {
    if (!pRtu->pPolls || pRtu->params.lPollBytes <= 0) return 0;
    return static_cast<int>(rtucfg::uModbusPollCount(static_cast<size_t>(pRtu->params.lPollBytes)));
}

// Record of a zero-based index; false when the table has none there.
bool bRecordAt(const RtuNode* pRtu, int iIndex, ModbusPollRecord& rec) {
    if (iIndex < 0 || iIndex >= iPollCount(pRtu)) return false;
    return rtucfg::bModbusPollAt(pRtu->pPolls, static_cast<size_t>(pRtu->params.lPollBytes),
                                 static_cast<size_t>(iIndex) + 1, rec);
}

int32_t lGlobalDbm() {
    if (_iGdbmMSQID < 0) _iGdbmMSQID = MSQID_Find_Root("DBM");
    return _iGdbmMSQID;
}

// What a database write of iPutPoints came to.
constexpr int PUT_TAKEN = 0;     // the database took the block
constexpr int PUT_FAILED = -1;   // not sent, refused, or no reply
constexpr int PUT_NO_ANSWER = NO_ANSWER;

// The options of a database exchange of the poll engine: its own bound.
AskOptions xAskWithin(FullQueue eFull) {
    AskOptions o;
    o.lWaitMs = poll::lDbmAnswerMs;
    o.eFull = eFull;
    return o;
}

// One block of a database write: where it goes and what it holds.
struct PointBlock {
    int iQid;
    int32_t lNode;
    int32_t lAddress;
    const uint8_t* pValues;
    int iPoints;
    uint32_t uWidth;
};

// The CMD_WRITE_DATA of one block in _pMsg (with the program's lead blocks
// and appended point); its send length, 0 when it does not fit. The form
// has always carried four zero bytes behind its end block.
size_t uComposeWrite(const PointBlock& blk, const PollExtras* pX) {
    WriteRequest w(*_pMsg, MT_DBM_WRITE, _iMyMSQID, blk.lNode);
    if (pX && pX->uLead) w.bLead(pX->abLead, pX->uLead);
    w.bBlock(blk.lAddress);
    w.bPoints(blk.pValues, static_cast<size_t>(blk.iPoints) * blk.uWidth, blk.iPoints);
    // A value is appended only to a block of 4-byte points.
    if (pX && pX->bAppend && blk.uWidth == 4) w.bValue(pX->uAppend);
    return w.uFinish(4);
}

// One block to the database and the wait for its acknowledgement:
// PUT_TAKEN, PUT_FAILED or PUT_NO_ANSWER. The acknowledgement's first word
// says whether a value changed, never a failure; the poll does not need it.
int iPutPoints(const RtuNode* pRtu, const PointBlock& blk, bool bDump, const PollExtras* pX = nullptr) {
    const size_t uLead = pX ? pX->uLead : 0;
    const bool bAppend = pX && pX->bAppend && blk.uWidth == 4;
    const size_t uBytes = static_cast<size_t>(blk.iPoints) * blk.uWidth;
    if (uBytes + uLead + (bAppend ? 4 : 0) > DATA_ROOM) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Poll data of %d points too large for one database write", blk.iPoints);
        return PUT_FAILED;
    }
    const size_t uSend = uComposeWrite(blk, pX);
    if (uSend == 0) return PUT_FAILED;
    if (bDump) vVxDiagHex(uCode(pRtu, DIAG_DUMP), &_pMsg->uCmd, static_cast<uint16_t>(uSend));
    // The acknowledgement comes by type, so anything else on the queue stays
    // there for the request loop and the control thread.
    const ssize_t n = xDbm().lAsk(*_pMsg, blk.iQid, uSend, ACK_LEN, xAskWithin(FullQueue::Fail));
    if (n == ASK_NO_ANSWER) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Point database did not answer");
        return PUT_NO_ANSWER;
    }
    return xWriteAck(*_pMsg, n).bOk() ? PUT_TAKEN : PUT_FAILED;
}

// Writes the trigger point of a record back to 0; no answer is asked for.
// The reset has always gone out as a 40-byte message.
void vResetTrigger(RtuNode* pRtu, const ModbusPollRecord& rec) {
    const int iN = rec.iCount < 0 ? -rec.iCount : rec.iCount;
    WriteRequest w(*_pTrig, MT_TRIGGER, -1, pRtu->lAddress);
    w.bBlock(static_cast<int32_t>(rec.uDbAddress + static_cast<uint32_t>(iN) - 1U));
    w.bValue(uint32_t{0});
    const size_t uSend = w.uFinish(4);
    if (xDbm().iTell(*_pTrig, _iDbmMSQID, uSend, true) != 0)
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger reset to DBM failed: %m");
}

// What a trigger read came to.
constexpr int TRIGGER_READ = 0;
constexpr int TRIGGER_FAILED = -2;

// Logs why a trigger read's exchange or answer failed; TRIGGER_READ when
// the answer of n bytes holds the iN values.
int iJudgeTrigger(RtuNode* pRtu, ssize_t n, int iN) {
    if (n == ASK_SEND_FAILED) {
        errno = xDbm().iLastErrno();
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Error query DBM RTU-%d: %m", pRtu->lAddress);
        return TRIGGER_FAILED;
    }
    if (n == ASK_NO_ANSWER) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Point database did not answer");
        return TRIGGER_FAILED;
    }
    if (n < 0) {
        errno = xDbm().iLastErrno();
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Error msgrcv() RTU-%d: %m", pRtu->lAddress);
        return TRIGGER_FAILED;
    }
    const Answer a = eJudge(*_pTrig, n, DbmReadRequest::SIZE + 4 * static_cast<size_t>(iN));
    if (a == Answer::Refused || a == Answer::NotReply) {
        const int32_t lError = a == Answer::Refused && n >= 12 ? _pTrig->iWord0() : 0;
        saltrune::vDiagLogRated(g_xDbmRefused, DIAG_STATUS, "Error from DBM(%d)=%d", static_cast<int>(static_cast<uint8_t>(pRtu->lAddress)),
                   lError);
        return TRIGGER_FAILED;
    }
    if (a != Answer::Good) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger answer of %d bytes holds fewer than %d values",
                   static_cast<int>(n), iN);
        return TRIGGER_FAILED;
    }
    return TRIGGER_READ;
}

// Reads the trigger record's iN database values into alValues;
// TRIGGER_READ, or TRIGGER_FAILED (logged).
int iReadTrigger(RtuNode* pRtu, const ModbusPollRecord& rec, int iN, std::vector<int32_t>& alValues) {
    if (_iDbmMSQID == -1) {
        saltrune::vDiagLogRated(g_xNoDbm, DIAG_STATUS, "Trigger Failed.  No DBM");
        return TRIGGER_FAILED;
    }
    if (iN > TRIGGER_MAX) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger of %d points too large for one database read", iN);
        return TRIGGER_FAILED;
    }
    if (!xVariant(pRtu).bQuietPollLines)
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Reading Trigger @ %d", static_cast<int>(rec.uDbAddress));
    const DbmReadRequest q{pRtu->lAddress, static_cast<int32_t>(rec.uDbAddress), iN};
    const size_t uSend = uReadRequest(*_pTrig, MT_TRIGGER, _iMyMSQID, q, false);
    // Taken by type and cut to what the values need, so that nothing else
    // on the queue is disturbed and the buffer is never overrun.
    const size_t uLimit = MSG_HEAD_LEN + 16 + 4 * static_cast<size_t>(iN);
    const ssize_t n = xDbm().lAsk(*_pTrig, _iDbmMSQID, uSend, uLimit, xAskWithin(FullQueue::Block));
    if (const int r = iJudgeTrigger(pRtu, n, iN); r != TRIGGER_READ) return r;
    ByteReader r = _pTrig->received(static_cast<size_t>(n));
    DbmReadRequest echo;
    echo.bRead(r);
    alValues.resize(static_cast<size_t>(iN));
    for (int32_t& l : alValues) l = r.i32();
    return TRIGGER_READ;
}

// Bits of a register pair or single register into the value array, 4 bytes a point.
void vPutBit(std::vector<uint8_t>& v, size_t i, bool b) { v[i * 4] = b ? 1 : 0; }

void vPut32(std::vector<uint8_t>& v, size_t i, uint32_t x) {
    for (int k = 0; k < 4; ++k) v[i * 4 + k] = static_cast<uint8_t>(x >> (8 * k));
}
void vPut64(std::vector<uint8_t>& v, size_t i, uint64_t x) {
    for (int k = 0; k < 8; ++k) v[i * 8 + k] = static_cast<uint8_t>(x >> (8 * k));
}

uint32_t uBE16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t uLE16(const uint8_t* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }

}  // namespace

namespace poll {

// Function and start address of a record; false when its register has no
// read function.
bool bPollTarget(uint32_t uRegister, uint8_t bFormat, uint8_t& bFunction, uint16_t& uStart) {
    const uint8_t bFmt = bFormat & rtucfg::POLL_FORMAT_MASK;
    if (bFormat & rtucfg::POLL_FORMAT_OFFSET) {
        bFunction = bFmt == 0 ? 1 : 3;
        uStart = static_cast<uint16_t>(uRegister - 40001u);
        return uRegister >= 40001u && uRegister - 40001u <= 0xFFFFu;
    }
    switch (uRegister / 10000) {
        case 0: bFunction = uRegister == 0 ? 7 : 1; break;
        case 1: bFunction = 2; break;
        case 3: bFunction = 4; break;
        case 2:
        case 4:
        case 5:
        case 6: bFunction = 3; break;
        default: return false;
    }
    uStart = uRegister > 40000 ? static_cast<uint16_t>(uRegister - 40001u)
                               : static_cast<uint16_t>(uRegister % 10000 - 1);
    // Register 0 of a range has no protocol address; nor has anything past 65535.
    if (uRegister > 40000) return uRegister - 40001u <= 0xFFFFu;
    return uRegister == 0 || uRegister % 10000 != 0;
}

// Whether a record's register has a read function at all (its range aside).
bool bHasFunction(uint32_t uRegister, uint8_t bFormat) {
    if (bFormat & rtucfg::POLL_FORMAT_OFFSET) return true;
    return uRegister / 10000 <= 6;
}

// The read request (unit, function, start, quantity) at pOut: 6 bytes, 2 for
// function 7, or REQUEST_NO_FUNCTION.
int iReadRequest(uint8_t bUnit, uint32_t uRegister, uint8_t bFormat, int iCount, uint8_t* pOut) {
    uint8_t bFunction = 0;
    uint16_t uStart = 0;
    if (!bPollTarget(uRegister, bFormat, bFunction, uStart)) return REQUEST_NO_FUNCTION;
    return iPutReadRequest(bUnit, bFunction, uStart, bFormat, iCount, pOut);
}

// The read request of a function and start address: 6 bytes, 2 for function 7.
int iPutReadRequest(uint8_t bUnit, uint8_t bFunction, uint16_t uStart, uint8_t bFormat, int iCount, uint8_t* pOut) {
    const uint8_t bFmt = bFormat & rtucfg::POLL_FORMAT_MASK;
    int iQty = iCount < 0 ? -iCount : iCount;
    if (bFmt >= 9 && bFmt <= 12) iQty *= 2;
    pOut[0] = bUnit;
    pOut[1] = bFunction;
    if (bFunction == 7) return 2;
    pOut[2] = static_cast<uint8_t>(uStart >> 8);
    pOut[3] = static_cast<uint8_t>(uStart);
    pOut[4] = static_cast<uint8_t>(iQty >> 8);
    pOut[5] = static_cast<uint8_t>(iQty);
    return 6;
}

// The device write of a trigger record's N database values: function 16 for
// registers above 40000, 15 for coils. The request length, -1 for a read-only
// register, -2 when N does not fit one request.
int iTriggerRequest(uint8_t bUnit, uint32_t uRegister, uint16_t uStart, const int32_t* pValues, int iN,
                    uint8_t* pOut) {
    if (uRegister >= 10000 && uRegister <= 40000) return TRIGGER_READ_ONLY;
    const bool bRegs = uRegister > 40000;
    if (iN < 1 || iN > (bRegs ? FN16_MAX : FN15_MAX)) return TRIGGER_TOO_LONG;
    pOut[0] = bUnit;
    pOut[1] = bRegs ? 16 : 15;
    pOut[2] = static_cast<uint8_t>(uStart >> 8);
    pOut[3] = static_cast<uint8_t>(uStart);
    pOut[4] = static_cast<uint8_t>(iN >> 8);
    pOut[5] = static_cast<uint8_t>(iN);
    if (bRegs) {
        pOut[6] = static_cast<uint8_t>(2 * iN);
        for (int i = 0; i < iN; ++i) {
            pOut[7 + 2 * i] = static_cast<uint8_t>(pValues[i] >> 8);
            pOut[8 + 2 * i] = static_cast<uint8_t>(pValues[i]);
        }
        return 7 + 2 * iN;
    }
    const int iBytes = (iN + 7) / 8;
    pOut[6] = static_cast<uint8_t>(iBytes);
    std::memset(pOut + 7, 0, static_cast<size_t>(iBytes));
    for (int i = 0; i < iN; ++i)
        if (pValues[i] != 0) pOut[7 + i / 8] = static_cast<uint8_t>(pOut[7 + i / 8] | (1u << (i % 8)));
    return 7 + iBytes;
}

// Reply data (uBytes from the reply's data position) of a record with
// iCount items into point values: abValues holds the points, uWidth bytes
// each (4, 8 or 32). uDestType is the PointDataType the values go to (only
// formats 5 to 12 and the 64-bit forms look at it). The point count, or CONVERT_SHORT
// when the reply carries fewer bits than the record asks for.
int iConvertReply(const uint8_t* pData, size_t uBytes, uint8_t bFormat, int iCount, uint32_t uDestType,
                  std::vector<uint8_t>& abValues, uint32_t& uWidth) {
    const uint8_t bFmt = bFormat & rtucfg::POLL_FORMAT_MASK;
    const size_t N = uBytes;
    const bool b16 = uDestType <= PT_UINT16;
    const bool b64 = bIs64Bit(uDestType);
    uWidth = 4;
    abValues.clear();
    switch (bFmt) {
        case 0:
        case 15:
        case 16: {
            const size_t uBits = static_cast<size_t>(iCount < 0 ? 0 : iCount) * (bFmt == 0 ? 1 : 16);
            if (uBits > N * 8) return CONVERT_SHORT;
            abValues.assign(uBits * 4, 0);
            for (size_t i = 0; i < uBits; ++i) {
                size_t uByte = i / 8;
                const unsigned uBit = static_cast<unsigned>(i % 8);
                if (bFmt == 15) uByte ^= 1;  // low byte of each register first
                const uint8_t b = pData[uByte];
                vPutBit(abValues, i, bFmt == 16 ? (b >> (7 - uBit)) & 1 : (b >> uBit) & 1);
            }
            return static_cast<int>(uBits);
        }
        case 3:
        case 4: {
            const size_t n = N / 2;
            abValues.assign(n * 4, 0);
            for (size_t i = 0; i < n; ++i) vPut32(abValues, i, bFmt == 4 ? uBE16(pData + 2 * i) : uLE16(pData + 2 * i));
            return static_cast<int>(n);
        }
        case 1:
        case 2:
        case 13:
        case 14:
        case 17:
        case 18: {
            const size_t uChars = (bFmt <= 2) ? 8 : (bFmt <= 14) ? 16 : 32;
            const bool bSwap = bFmt == 2 || bFmt == 14 || bFmt == 18;
            const size_t n = N / uChars;
            uWidth = 32;
            abValues.assign(n * 32, 0);
            for (size_t i = 0; i < n; ++i) {
                uint8_t* q = abValues.data() + i * 32;
                std::memcpy(q, pData + i * uChars, uChars);
                if (bSwap)
                    for (size_t k = 0; k + 1 < uChars; k += 2) std::swap(q[k], q[k + 1]);
            }
            return static_cast<int>(n);
        }
        case 5:
        case 6:
        case 9:
        case 10: {
            const bool bHighFirst = bFmt == 6 || bFmt == 10;
            if (b16) {
                const size_t n = N / 2;
                abValues.assign(n * 4, 0);
                for (size_t i = 0; i < n; ++i)
                    vPut32(abValues, i, bHighFirst ? uBE16(pData + 2 * i) : uLE16(pData + 2 * i));
                return static_cast<int>(n);
            }
            if (b64) {
                // Words least significant first, as the 32-bit form has them.
                const size_t n = N / 8;
                uWidth = 8;
                abValues.assign(n * 8, 0);
                for (size_t i = 0; i < n; ++i) {
                    uint64_t x = 0;
                    for (int w = 3; w >= 0; --w) {
                        const uint8_t* q = pData + i * 8 + 2 * w;
                        x = x << 16 | (bHighFirst ? uBE16(q) : uLE16(q));
                    }
                    vPut64(abValues, i, x);
                }
                return static_cast<int>(n);
            }
            const size_t n = N / 4;
            abValues.assign(n * 4, 0);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* q = pData + 4 * i;
                const uint32_t x = bHighFirst ? (uBE16(q + 2) << 16 | uBE16(q)) : (uLE16(q + 2) << 16 | uLE16(q));
                vPut32(abValues, i, x);
            }
            return static_cast<int>(n);
        }
        default: {
            // 7, 8, 11, 12 and every format without a form of its own.
            const bool bHighFirst = bFmt == 8 || bFmt == 12;
            if (b64) {
                const size_t n = N / 8;
                uWidth = 8;
                abValues.assign(n * 8, 0);
                for (size_t i = 0; i < n; ++i) {
                    uint64_t x = 0;
                    for (int w = 0; w < 4; ++w) {
                        const uint8_t* q = pData + i * 8 + 2 * w;
                        x = x << 16 | (bHighFirst ? uBE16(q) : uLE16(q));
                    }
                    vPut64(abValues, i, x);
                }
                return static_cast<int>(n);
            }
            if (b16) {
                const size_t n = (N / 4) * 2;
                abValues.assign(n * 4, 0);
                for (size_t i = 0; i < n / 2; ++i) {
                    const uint8_t* q = pData + 4 * i;
                    vPut32(abValues, 2 * i, bHighFirst ? uBE16(q + 2) : uLE16(q + 2));
                    vPut32(abValues, 2 * i + 1, bHighFirst ? uBE16(q) : uLE16(q));
                }
                return static_cast<int>(n);
            }
            const size_t n = N / 4;
            abValues.assign(n * 4, 0);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* q = pData + 4 * i;
                const uint32_t x = bHighFirst ? (uBE16(q) << 16 | uBE16(q + 2)) : (uLE16(q) << 16 | uLE16(q + 2));
                vPut32(abValues, i, x);
            }
            return static_cast<int>(n);
        }
    }
}

// Result of an exception reply's code.
int iExceptionResult(uint8_t bCode) { return iExceptionToResult(bCode); }

// Result of a receive that gave no frame (length below 1).
int iRecvResult(int iLen) { return iRecvFailure(iLen); }

// Whether a read reply's byte count is one the poll of the record can get:
// the bits asked for in whole bytes, or two bytes per register asked for;
// 32-bit registers may come as four bytes each, and 64-bit points as eight
// (four for the pair formats, which ask two registers a point).
bool bByteCountFits(uint8_t bFunction, uint8_t bFormat, int iCount, size_t uBytes, bool b64) {
    const uint8_t bFmt = bFormat & rtucfg::POLL_FORMAT_MASK;
    size_t uQty = static_cast<size_t>(iCount < 0 ? -iCount : iCount);
    if (bFmt >= 9 && bFmt <= 12) uQty *= 2;
    if (bFunction == 1 || bFunction == 2) return uBytes == (uQty + 7) / 8;
    if (uBytes == 2 * uQty) return true;
    if (bFmt >= 5 && bFmt <= 8) return uBytes == 4 * uQty || (b64 && uBytes == 8 * uQty);
    if (bFmt >= 9 && bFmt <= 12) return b64 && uBytes == 4 * uQty;
    return false;
}

// The poll record of the request in _pMsg and its zero-based index; -1
// (logged) when the index names no poll.
int iRequestedRecord(const RtuNode* pRtu, ModbusPollRecord& rec) {
    const int iIndex = static_cast<int>(xRequestedPoll().uPollIndex) - 1;
    if (!bRecordAt(pRtu, iIndex, rec) || rec.bLogArea()) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return BUILD_NO_POLL;
    }
    return iIndex;
}

// Function and start address of the record; BUILD_OK, or the build's
// failure (logged).
int iRecordTarget(RtuNode* pRtu, int iIndex, const ModbusPollRecord& rec, uint8_t& bFunction,
                  uint16_t& uStart) {
    const ModbusVariant& v = xVariant(pRtu);
    const uint8_t bFmt = rec.bFormat & rtucfg::POLL_FORMAT_MASK;
    if (!v.bPollTarget && !bHasFunction(rec.uRegister, rec.bFormat)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Scan %d register %u has no read function", iIndex, rec.uRegister);
        return BUILD_FAILED;
    }
    const int iItems = rec.iCount < 0 ? -rec.iCount : rec.iCount;
    const int iSpan = (rec.iCount >= 0 && bFmt >= 9 && bFmt <= 12) ? 2 * iItems : iItems;
    const bool bTarget = v.bPollTarget ? v.bPollTarget(rec.uRegister, rec.bFormat, bFunction, uStart)
                                       : bPollTarget(rec.uRegister, rec.bFormat, bFunction, uStart);
    if (!bTarget ||
        (bFunction != 7 && static_cast<int>(uStart) + (iSpan > 0 ? iSpan - 1 : 0) > 0xFFFF)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Scan %d register %u is out of the device's range", iIndex,
                   rec.uRegister);
        return BUILD_RANGE;
    }
    if ((rec.bFormat & rtucfg::POLL_FORMAT_OFFSET) && !v.bQuietPollLines) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), bFmt == 0 ? "Case-%d _1BIT @ %d/%d" : "Case-%d DEFAULT @ %d/%d", bFmt,
                   static_cast<int>(rec.uRegister), uStart);
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "OffsetCmd[%d] @ %d Format=0x%x ", bFunction, uStart,
                   static_cast<unsigned>(rec.bFormat | rec.bFormatHigh << 8));
    }
    return BUILD_OK;
}

// A register read learns whether its points are 64 bits wide (_f64BitData);
// BUILD_OK, or BUILD_DATABASE when the type could not be had.
int iNoteWidePoints(RtuNode* pRtu, const ModbusPollRecord& rec, uint8_t bFunction) {
    if ((bFunction != 3 && bFunction != 4) || _iDbmMSQID < 0) return BUILD_OK;
    const uint16_t uType = wGetRtdbType(pRtu, _iDbmMSQID, static_cast<int32_t>(rec.uDbAddress));
    if (bTypeFailed(uType)) return BUILD_DATABASE;
    if (bIs64Bit(uType)) _f64BitData = uType;
    return BUILD_OK;
}

// The device write of a trigger record at _pBfr: the index with iLen the
// request length, the index plus TRIGGER_INDEX when the trigger is not
// set, or the build's failure (logged).
int iBuildTrigger(RtuNode* pRtu, int iIndex, const ModbusPollRecord& rec, uint16_t uStart, int& iLen) {
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    const int iN = -rec.iCount;
    std::vector<int32_t> alValues;
    if (const int r = iReadTrigger(pRtu, rec, iN, alValues); r != TRIGGER_READ) return BUILD_FAILED;
    if (alValues.back() == 0) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Non-Trigger @ %d",
                   static_cast<int>(rec.uDbAddress + static_cast<uint32_t>(iN) - 1U));
        return iIndex + TRIGGER_INDEX;
    }
    const int n = iTriggerRequest(bUnit, rec.uRegister, uStart, alValues.data(), iN, _pBfr);
    if (n == TRIGGER_READ_ONLY) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERR: Attempt trigger(%d) to read-only register @%d", bUnit,
                   static_cast<int>(rec.uRegister));
        return BUILD_RANGE;
    }
    if (n < 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger of %d values exceeds one request", iN);
        return BUILD_FAILED;
    }
    iLen = n;
    return iIndex;
}

// Builds the request of the poll index in _pMsg at _pBfr. The zero-based
// record index with iLen the request length; the index plus TRIGGER_INDEX
// when a trigger needs no exchange; BUILD_NO_POLL when the index names no
// poll; BUILD_FAILED, BUILD_RANGE or BUILD_DATABASE when the request
// cannot be made.
int iBuildPoll(RtuNode* pRtu, int& iLen) {
    iLen = 0;
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    _pBfr[0] = bUnit;
    _f64BitData = 0;
    ModbusPollRecord rec;
    const int iIndex = iRequestedRecord(pRtu, rec);
    if (iIndex < 0) return iIndex;
    const ModbusVariant& v = xVariant(pRtu);
    if (v.bOwnRequest) {
        int iOwn = 0;
        if (v.bOwnRequest(pRtu, iIndex, rec, iLen, iOwn)) return iOwn;
    }
    uint8_t bFunction = 0;
    uint16_t uStart = 0;
    if (const int r = iRecordTarget(pRtu, iIndex, rec, bFunction, uStart); r != BUILD_OK) return r;
    if (const int r = iNoteWidePoints(pRtu, rec, bFunction); r != BUILD_OK) return r;
    if (rec.iCount < 0) return iBuildTrigger(pRtu, iIndex, rec, uStart, iLen);
    iLen = iPutReadRequest(bUnit, bFunction, uStart, rec.bFormat, rec.iCount, _pBfr);
    if (v.vPatchRequest) v.vPatchRequest(pRtu, iIndex, _pBfr, iLen);
    return iIndex;
}

}  // namespace poll

namespace {

// ---------------------------------------------------------------- replies
// The steps of taking a reply: the frame, its checks, the decoding of its
// data into point values, the write of the values to the database.

// Whether the frame of iLen bytes at _pBfr goes on to its data; false with
// iResult the poll's result when it ends the poll (logged).
bool bFrameTaken(RtuNode* pRtu, int iIndex, int iLen, int& iResult) {
    if (iLen < 1) {
        iResult = poll::iRecvResult(iLen);
        return false;
    }
    if (iLen > static_cast<int>(FRAME_SIZE)) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Len(%d) received", iLen);
        iResult = RESULT_DATA;
        return false;
    }
    const uint8_t* b = _pBfr;
    const ModbusVariant& v = xVariant(pRtu);
    if (v.iCheckReply) {
        iResult = v.iCheckReply(pRtu, iIndex, b, iLen);
        if (iResult != RESULT_GOOD) return false;
    }
    if (iLen == 5 && saltrune::modbus::bIsException(b[1])) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Exception Response(%d), Len(%d)", b[2], iLen);
        vVxDiagHex(uCode(pRtu, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
        if (b[2] == 12) vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Failure writing to Hardware");
        vNoteFault(pRtu, LinkFault::Exception, b[2]);
        iResult = v.bExceptionIsData ? RESULT_DATA : poll::iExceptionResult(b[2]);
        return false;
    }
    if (iLen < 5 || saltrune::modbus::bIsException(b[1])) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Len(%d) received", iLen);
        vVxDiagHex(uCode(pRtu, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
        iResult = RESULT_DATA;
        return false;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    const long lMs = (now.tv_sec - _PollTime.tv_sec) * 1000 + (now.tv_usec - _PollTime.tv_usec) / 1000;
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", iLen, static_cast<int>(lMs));
    vVxDiagHex(uCode(pRtu, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
    iResult = RESULT_GOOD;
    return true;
}

// The reply to a trigger's device write: the trigger is reset.
int iTakeTriggerReply(RtuNode* pRtu, const ModbusPollRecord& rec, int iLen) {
    const uint8_t* b = _pBfr;
    if (iLen == 8 && (b[1] == 15 || b[1] == 16)) {
        vResetTrigger(pRtu, rec);
        return RESULT_GOOD;
    }
    vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Not a valid Trigger Cmd response %d Len=%d", b[1], iLen);
    return RESULT_DATA;
}

// The data of a read reply: the byte count at 2, the data from 3, two
// check bytes behind; function 7's status byte stands alone.
struct ReplyData {
    const uint8_t* pData = nullptr;
    size_t uBytes = 0;
    uint8_t abStatus[1] = {};
};

// The reply's data; false with iResult (logged) when the frame holds none
// that fits the record.
bool bReplyData(RtuNode* pRtu, const ModbusPollRecord& rec, int iLen, ReplyData& d, int& iResult) {
    const uint8_t* b = _pBfr;
    iResult = RESULT_DATA;
    if (b[1] == 7) {
        d.abStatus[0] = b[2];
        d.pData = d.abStatus;
        d.uBytes = 1;
        return true;
    }
    if (b[1] < 1 || b[1] > 4) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Function %d is no poll reply", b[1]);
        return false;
    }
    d.pData = b + 3;
    d.uBytes = b[2];
    if (3 + d.uBytes + 2 > static_cast<size_t>(iLen)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Byte count %u beyond reply of %d bytes",
                   static_cast<unsigned>(d.uBytes), iLen);
        return false;
    }
    // More or fewer bytes than the request asked for would land on points
    // this record does not name, or leave some of its own unwritten.
    if (xVariant(pRtu).bFitCheck && !poll::bByteCountFits(b[1], rec.bFormat, rec.iCount, d.uBytes, _f64BitData != 0)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Byte count %u does not fit the poll of %d items",
                   static_cast<unsigned>(d.uBytes), static_cast<int>(rec.iCount));
        return false;
    }
    return true;
}

// Where a record's values go: the RTU's database, or under another node
// number the root's "DBM".
struct Destination {
    int iQid = -1;
    int32_t lNode = 0;
    int32_t lAddress = 0;
};

bool bDestination(const RtuNode* pRtu, const ModbusPollRecord& rec, Destination& d) {
    const int32_t lNode = static_cast<int32_t>(rec.uRunTime);
    d.iQid = _iDbmMSQID;
    d.lNode = lNode != -1 ? lNode : pRtu->lAddress;
    d.lAddress = static_cast<int32_t>(rec.uDbAddress);
    if (lNode == -1) return true;
    d.iQid = lGlobalDbm();
    if (d.iQid >= 0) return true;
    saltrune::vDiagLogRated(g_xNoDbm, DIAG_ERROR, "Failed to find dest. DBM");
    return false;
}

// The point values of a record's reply data.
struct PointValues {
    std::vector<uint8_t> abValues;
    uint32_t uWidth = 4;
    int iPoints = 0;
    bool bBits = false;  // one point per bit (a bit format)
};

// The PointDataType a format's values are converted for; false (logged by
// the query) when the type could not be had.
bool bDestType(RtuNode* pRtu, const Destination& d, uint8_t bFmt, uint32_t& uType) {
    uType = PT_UINT32;
    if (bFmt >= 5 && bFmt <= 12) {
        uType = wGetRtdbType(pRtu, d.iQid, d.lAddress);
        if (bTypeFailed(uType)) return false;
        if (!xVariant(pRtu).bSplit32 && uType <= PT_UINT16) uType = PT_UINT32;
    }
    if (_f64BitData) uType = static_cast<uint32_t>(_f64BitData);
    return true;
}

// The data's lines: the byte order of the formats that name none, and text.
void vValueLines(bool bOwn, uint8_t bFmt, const ReplyData& d, const PointValues& pv) {
    const bool bText = pv.uWidth == 32;
    const bool bOther = !bOwn && !pv.bBits && !bText && !(bFmt >= 3 && bFmt <= 6) && !(bFmt >= 9 && bFmt <= 10);
    if (bOther) {
        if (pv.uWidth == 8)
            saltrune::vDiagLogRated(g_xWide, DIAG_STATUS, "%d 64bit BigEndian Data Bytes", static_cast<int>(d.uBytes));
        else
            vVxDiagLog(DIAG_DISPLAY, "%d Big Endian Bytes", static_cast<int>(d.uBytes));
    }
    if (bText) vVxDiagLog(DIAG_DISPLAY, "%d STR32, lMsgSize=%d", pv.iPoints, 24 + pv.iPoints * 32 + 8);
}

// The reply data of a record into point values; RESULT_GOOD, or the poll's
// result (logged).
int iDecode(RtuNode* pRtu, const ModbusPollRecord& rec, const Destination& dest, const ReplyData& d,
            PointValues& pv) {
    const uint8_t bFormat = static_cast<uint8_t>(rec.bFormat & xVariant(pRtu).bDataFormatMask);
    const uint8_t bFmt = bFormat & rtucfg::POLL_FORMAT_MASK;
    uint32_t uType = PT_UINT32;
    if (!bDestType(pRtu, dest, bFmt, uType)) return RESULT_INVALID;
    pv.iPoints = poll::iConvertReply(d.pData, d.uBytes, bFormat, rec.iCount, uType, pv.abValues, pv.uWidth);
    if (pv.iPoints < 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Reply of %u bytes is short of %d items",
                   static_cast<unsigned>(d.uBytes), static_cast<int>(rec.iCount));
        return RESULT_DATA;
    }
    pv.bBits = bFmt == 0 || bFmt == 15 || bFmt == 16;
    return RESULT_GOOD;
}

// The point values into the database: bits beyond BIT_SPLIT in a first
// message of their own. The poll's result.
int iStore(RtuNode* pRtu, int iIndex, int iLen, uint8_t bFmt, const Destination& dest, const PointValues& pv) {
    const ModbusVariant& v = xVariant(pRtu);
    int iFirst = 0;
    if (pv.bBits && pv.iPoints > BIT_SPLIT) {
        if (pv.iPoints > 2 * BIT_SPLIT) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Poll of %d bits too large for the database", pv.iPoints);
            return RESULT_DATA;
        }
        const PointBlock head{dest.iQid, dest.lNode, dest.lAddress, pv.abValues.data(), BIT_SPLIT, 4};
        if (const int r = iPutPoints(pRtu, head, false); r != PUT_TAKEN) {
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Extended data put failed");
            return r == PUT_NO_ANSWER ? RESULT_INVALID : RESULT_DATA;
        }
        iFirst = BIT_SPLIT;
    }
    PollExtras x;
    if (v.vPollExtras) v.vPollExtras(pRtu, iIndex, bFmt, iLen, x);
    const PointBlock rest{dest.iQid, dest.lNode, dest.lAddress + iFirst,
                          pv.abValues.data() + static_cast<size_t>(iFirst) * pv.uWidth, pv.iPoints - iFirst,
                          pv.uWidth};
    const int r = iPutPoints(pRtu, rest, bFmt == 8, v.vPollExtras ? &x : nullptr);
    return r == PUT_TAKEN ? RESULT_GOOD : RESULT_INVALID;
}

}  // namespace

namespace poll {

// The reply of length iLen (as the receiver gave it) at _pBfr for the
// record of iIndex (-1: a write command; TRIGGER_INDEX and above: a
// trigger without exchange). The poll's result.
int iTakeReply(RtuNode* pRtu, int iIndex, int iLen) {
    HeaderKeep keep;
    ModbusPollRecord rec;
    const bool bTriggerOnly = iIndex >= TRIGGER_INDEX;
    if (iIndex >= 0 && !bRecordAt(pRtu, bTriggerOnly ? iIndex - TRIGGER_INDEX : iIndex, rec)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Scan %d not a Poll", iIndex);
        return RESULT_TIMEOUT;
    }
    if (bTriggerOnly) {
        vResetTrigger(pRtu, rec);
        return RESULT_GOOD;
    }
    int iResult = RESULT_GOOD;
    if (!bFrameTaken(pRtu, iIndex, iLen, iResult) || iIndex < 0) return iResult;
    const ModbusVariant& v = xVariant(pRtu);
    if (rec.iCount < 0 && rec.iCount >= v.iTriggerReplyMin) return iTakeTriggerReply(pRtu, rec, iLen);

    PointValues pv;
    const int iOwn = v.iOwnValues ? v.iOwnValues(pRtu, rec, _pBfr, iLen, pv.abValues, pv.uWidth) : -1;
    const bool bOwn = iOwn >= 0;  // converted by the program
    ReplyData d;
    if (!bOwn && !bReplyData(pRtu, rec, iLen, d, iResult)) return iResult;
    Destination dest;
    if (!bDestination(pRtu, rec, dest)) return RESULT_INVALID;
    if (bOwn) {
        pv.iPoints = iOwn;
    } else if (const int r = iDecode(pRtu, rec, dest, d, pv); r != RESULT_GOOD) {
        return r;
    }
    const uint8_t bFmt = static_cast<uint8_t>(rec.bFormat & v.bDataFormatMask) & rtucfg::POLL_FORMAT_MASK;
    vValueLines(bOwn, bFmt, d, pv);
    return iStore(pRtu, iIndex, iLen, bFmt, dest, pv);
}

}  // namespace poll

int iExceptionToResult(uint8_t bCode) {
    namespace mb = saltrune::modbus;
    switch (bCode) {
        case mb::EXC_ILLEGAL_ADDRESS: return RESULT_RANGE;
        case mb::EXC_DEVICE_FAILURE: return RESULT_TIMEOUT;
        case mb::EXC_DEVICE_BUSY: return RESULT_BUSY;
        case mb::EXC_HARDWARE_WRITE: return RESULT_HARDWARE;
        default: return RESULT_DATA;
    }
}

int iSendPoll(RtuNode* pRtu) {
    int iLen = 0;
    const int iIndex = poll::iBuildPoll(pRtu, iLen);
    if (iIndex < 0 || iIndex >= TRIGGER_INDEX) return iIndex;
    pRtu->bLastFunction = _pBfr[1];
    const int iFramed = iFrameRequest(pRtu, iLen);
    if (iFramed <= 0 || iSendMsg(pRtu, iFramed) < 0) return BUILD_FAILED;
    return iIndex;
}

int iRecv(RtuNode* pRtu, int iIndex) {
    if (iIndex >= TRIGGER_INDEX) return poll::iTakeReply(pRtu, iIndex, 0);
    HeaderKeep keep;
    const int iLen = iRecvMsg(pRtu);
    return poll::iTakeReply(pRtu, iIndex, iLen);
}

int ModPoll(RtuNode* pRtu) {
    const saltrune::scan::PollRequest q = xRequestedPoll();
    _iDbmMSQID = q.iDbmQid;
    const uint16_t uPoll = q.uPollIndex;
    int iResult = RESULT_GOOD;
    // No tries at all still asks the device once.
    int32_t lLeft = pRtu->params.lTries > 0 ? pRtu->params.lTries : 1;
    while (lLeft > 0) {
        --lLeft;
        const int iIndex = iSendPoll(pRtu);
        if (iIndex < 0) {
            // Range and database failures have logged their own line.
            if (iIndex != BUILD_RANGE && iIndex != BUILD_DATABASE)
                vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", pRtu->lAddress);
            // A poll index that names no record ends as a time-out.
            iResult = iIndex == BUILD_NO_POLL    ? RESULT_TIMEOUT
                      : iIndex == BUILD_RANGE    ? RESULT_RANGE
                      : iIndex == BUILD_DATABASE ? RESULT_INVALID
                                                 : RESULT_NOT_SENT;
            break;
        }
        iResult = iRecv(pRtu, iIndex);
        if (bResultGood(iResult)) break;
        // A database that fails (or a request not sent) is not mended by
        // asking the device again.
        if (iResult < 0) break;
        if (lLeft > 0 && pRtu->params.lDelay > 0) usleep(static_cast<useconds_t>(pRtu->params.lDelay) * 1000);
    }
    if (!bResultGood(iResult) && uPoll >= 1 && uPoll <= iPollCount(pRtu)) vMarkPollInvalid(pRtu, uPoll);
    vCountPoll(pRtu, lLeft);
    return iResult;
}

}  // namespace master
