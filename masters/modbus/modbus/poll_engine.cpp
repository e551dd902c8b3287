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
#include "saltrune/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/rtu_config.hpp"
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
using namespace saltrune::dbm;
using saltrune::rtucfg::ModbusPollRecord;

constexpr long MT_DBM_ACK = 2;          // data write and its acknowledgement
constexpr long MT_TRIGGER = 1565;       // trigger read and trigger reset
constexpr size_t ACK_LEN = 16;          // the acknowledgement as far as it is read
constexpr int TRIGGER_INDEX = 10000;    // index offset of a trigger that needs no exchange
constexpr int BIT_SPLIT = 1000;         // bits per database message
constexpr size_t DATA_ROOM = 4020;      // value bytes one write message holds (send size 36 + values)
constexpr int FN16_MAX = 123;           // registers of one write-multiple request
constexpr int FN15_MAX = 1968;          // coils of one write-multiple request
constexpr int TRIGGER_MAX = static_cast<int>(DBM_REPLY_DATA_MAX / 4) - 2;  // answer within a 4056-byte buffer
constexpr int NO_ANSWER = -5;           // the point database did not answer in time
constexpr int BUILD_RANGE = -6;         // iBuildPoll: the item is out of the device's range
constexpr int BUILD_DATABASE = -7;      // iBuildPoll: the point type could not be had

// A type query that failed (it logged why) gives a type no point can have.
bool bTypeFailed(uint32_t uType) { return uType == DBM_NO_ANSWER || uType > PT_LAST; }

// One message of type lType from the own queue, waited for at most
// poll::lDbmAnswerMs; its length, or -1 (errno ETIMEDOUT on expiry).
ssize_t lRecvBounded(ModuleMessage* m, size_t uLimit, long lType) {
    return lDbmAwait(m, uLimit, lType, poll::lDbmAnswerMs);
}

uint16_t uCode(const RtuNode* pRtu, uint16_t uLevel) { return static_cast<uint16_t>(pRtu->wDiagCategory | uLevel); }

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

int32_t lWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void vPutWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }


int32_t lGlobalDbm() {
    if (_iGdbmMSQID < 0) _iGdbmMSQID = MSQID_Find_Root("DBM");
    return _iGdbmMSQID;
}

// One CMD_WRITE_DATA of one block in _pMsg to queue iQid, then the wait for
// its acknowledgement on the own queue: 0 when the database took the block,
// -1 (or NO_ANSWER) otherwise. The acknowledgement is judged by its flags:
// its first word says whether a value changed (1) or not (0), never a failure.
int iPutPoints(const RtuNode* pRtu, int iQid, int32_t lNode, int32_t lAddress, const uint8_t* pValues,
               int iPoints, uint32_t uWidth, bool bDump, const PollExtras* pX = nullptr) {
    const size_t uLead = pX ? pX->uLead : 0;
    // A value is appended only to a block of 4-byte points.
    const bool bAppend = pX && pX->bAppend && uWidth == 4;
    const size_t uBytes = static_cast<size_t>(iPoints) * uWidth;
    if (uBytes + uLead + (bAppend ? 4 : 0) > DATA_ROOM) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Poll data of %d points too large for one database write", iPoints);
        return -1;
    }
    _pMsg->lType = MT_DBM_ACK;
    _pMsg->uCmd = CMD_WRITE_DATA;
    _pMsg->iReplyId = _iMyMSQID;
    uint8_t* p = _pMsg->abData;
    vPutWord(p, lNode);
    if (uLead) std::memcpy(p + 4, pX->abLead, uLead);
    p += uLead;
    vPutWord(p + 4, lAddress);
    vPutWord(p + 8, iPoints + (bAppend ? 1 : 0));
    if (uBytes) std::memcpy(p + 12, pValues, uBytes);
    size_t uData = uBytes;
    if (bAppend) {
        vPutWord(p + 12 + uData, static_cast<int32_t>(pX->uAppend));
        uData += 4;
    }
    vPutWord(p + 12 + uData, 0);
    vPutWord(p + 16 + uData, 0);
    const size_t uSend = 36 + uLead + uData;
    if (bDump) vVxDiagHex(uCode(pRtu, DIAG_DUMP), &_pMsg->uCmd, static_cast<uint16_t>(uSend));
    vDbmDropLate(MT_DBM_ACK);
    if (iMsgSend(iQid, _pMsg, uSend, false) != 0) return -1;
    // The acknowledgement comes by type, so anything else on the queue stays
    // there for the request loop and the control thread.
    const ssize_t n = lRecvBounded(_pMsg, ACK_LEN, MT_DBM_ACK);
    if (n < 0 && errno == ETIMEDOUT) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Point database did not answer");
        return NO_ANSWER;
    }
    if (n < static_cast<ssize_t>(MSG_HEAD_LEN + 4)) return -1;
    if (_pMsg->iReplyId == -1 || !(_pMsg->uCmd & MSG_REPLY) || (_pMsg->uCmd & MSG_ERROR)) return -1;
    return 0;
}

// Writes the trigger point of a record back to 0; no answer is asked for.
void vResetTrigger(RtuNode* pRtu, const ModbusPollRecord& rec) {
    const int iN = rec.iCount < 0 ? -rec.iCount : rec.iCount;
    std::memset(_pTrig, 0, sizeof(long) + MSG_HEAD_LEN + 28);
    _pTrig->lType = MT_TRIGGER;
    _pTrig->uCmd = CMD_WRITE_DATA;
    _pTrig->iReplyId = -1;
    uint8_t* p = _pTrig->abData;
    vPutWord(p, pRtu->lAddress);
    vPutWord(p + 4, static_cast<int32_t>(rec.uDbAddress + static_cast<uint32_t>(iN) - 1U));
    vPutWord(p + 8, 1);
    if (iMsgSend(_iDbmMSQID, _pTrig, 40, true) != 0)
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger reset to DBM failed: %m");
}

// Reads the trigger record's database values into _pTrig; 0, or -2.
int iReadTrigger(RtuNode* pRtu, const ModbusPollRecord& rec, int iN) {
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    if (_iDbmMSQID == -1) {
        vVxDiagLog(DIAG_STATUS, "Trigger Failed.  No DBM");
        return -2;
    }
    if (iN > TRIGGER_MAX) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger of %d points too large for one database read", iN);
        return -2;
    }
    if (!xVariant(pRtu).bQuietPollLines)
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Reading Trigger @ %d", static_cast<int>(rec.uDbAddress));
    std::memset(_pTrig, 0, sizeof(long) + MSG_HEAD_LEN + 12);
    _pTrig->lType = MT_TRIGGER;
    _pTrig->uCmd = CMD_READ_DATA;
    _pTrig->iReplyId = _iMyMSQID;
    vPutWord(_pTrig->abData, pRtu->lAddress);
    vPutWord(_pTrig->abData + 4, static_cast<int32_t>(rec.uDbAddress));
    vPutWord(_pTrig->abData + 8, iN);
    vDbmDropLate(MT_TRIGGER);
    if (iMsgSend(_iDbmMSQID, _pTrig, 24, true) != 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Error query DBM RTU-%d: %m", pRtu->lAddress);
        return -2;
    }
    // Taken by type and cut to what the values need, so that nothing else
    // on the queue is disturbed and the buffer is never overrun.
    const size_t uLimit = MSG_HEAD_LEN + 16 + 4 * static_cast<size_t>(iN);
    const ssize_t n = lRecvBounded(_pTrig, uLimit, MT_TRIGGER);
    if (n < 0 && errno == ETIMEDOUT) {
        vVxDiagLog(uCode(pRtu, DIAG_ERROR), "Point database did not answer");
        return -2;
    }
    if (n < 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Error msgrcv() RTU-%d: %m", pRtu->lAddress);
        return -2;
    }
    if (_pTrig->uCmd & MSG_ERROR) {
        vVxDiagLog(DIAG_STATUS, "Error from DBM(%d)=%d", bUnit, n >= 12 ? lWord(_pTrig->abData) : 0);
        return -2;
    }
    if (static_cast<size_t>(n) < MSG_HEAD_LEN + 12 + 4 * static_cast<size_t>(iN)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger answer of %d bytes holds fewer than %d values",
                   static_cast<int>(n), iN);
        return -2;
    }
    return 0;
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
// function 7, or -1 when the register has no function.
int iReadRequest(uint8_t bUnit, uint32_t uRegister, uint8_t bFormat, int iCount, uint8_t* pOut) {
    uint8_t bFunction = 0;
    uint16_t uStart = 0;
    if (!bPollTarget(uRegister, bFormat, bFunction, uStart)) return -1;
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
    if (uRegister >= 10000 && uRegister <= 40000) return -1;
    const bool bRegs = uRegister > 40000;
    if (iN < 1 || iN > (bRegs ? FN16_MAX : FN15_MAX)) return -2;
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
// formats 5 to 12 and the 64-bit forms look at it). The point count, or -3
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
            if (uBits > N * 8) return -3;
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

// Builds the request of the poll index in _pMsg at _pBfr. The zero-based
// record index with iLen the request length; the index plus 10000 when a
// trigger needs no exchange; -1 when the index names no poll; -2 when the
// request cannot be made.
int iBuildPoll(RtuNode* pRtu, int& iLen) {
    iLen = 0;
    const uint8_t bUnit = static_cast<uint8_t>(pRtu->lAddress);
    _pBfr[0] = bUnit;
    _f64BitData = 0;
    uint16_t uPoll;
    std::memcpy(&uPoll, _pMsg->abData + 2, 2);
    const int iIndex = static_cast<int>(uPoll) - 1;
    ModbusPollRecord rec;
    if (!bRecordAt(pRtu, iIndex, rec) || rec.bLogArea()) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return -1;
    }
    const ModbusVariant& v = xVariant(pRtu);
    if (v.bOwnRequest) {
        int iOwn = 0;
        if (v.bOwnRequest(pRtu, iIndex, rec, iLen, iOwn)) return iOwn;
    }
    const uint8_t bFmt = rec.bFormat & rtucfg::POLL_FORMAT_MASK;
    uint8_t bFunction = 0;
    uint16_t uStart = 0;
    if (!v.bPollTarget && !bHasFunction(rec.uRegister, rec.bFormat)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Scan %d register %u has no read function", iIndex, rec.uRegister);
        return -2;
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
    if ((bFunction == 3 || bFunction == 4) && _iDbmMSQID >= 0) {
        const uint16_t uType = wGetRtdbType(pRtu, _iDbmMSQID, static_cast<int32_t>(rec.uDbAddress));
        if (bTypeFailed(uType)) return BUILD_DATABASE;
        if (bIs64Bit(uType)) _f64BitData = uType;
    }
    if (rec.iCount < 0) {
        const int iN = -rec.iCount;
        if (const int r = iReadTrigger(pRtu, rec, iN); r < 0) return r;
        std::vector<int32_t> alValues(static_cast<size_t>(iN));
        std::memcpy(alValues.data(), _pTrig->abData + 12, 4 * static_cast<size_t>(iN));
        if (alValues.back() == 0) {
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Non-Trigger @ %d",
                       static_cast<int>(rec.uDbAddress + static_cast<uint32_t>(iN) - 1U));
            return iIndex + TRIGGER_INDEX;
        }
        const int n = iTriggerRequest(bUnit, rec.uRegister, uStart, alValues.data(), iN, _pBfr);
        if (n == -1) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "ERR: Attempt trigger(%d) to read-only register @%d", bUnit,
                       static_cast<int>(rec.uRegister));
            return BUILD_RANGE;
        }
        if (n < 0) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Trigger of %d values exceeds one request", iN);
            return -2;
        }
        iLen = n;
        return iIndex;
    }
    iLen = iPutReadRequest(bUnit, bFunction, uStart, rec.bFormat, rec.iCount, _pBfr);
    if (v.vPatchRequest) v.vPatchRequest(pRtu, iIndex, _pBfr, iLen);
    return iIndex;
}

// The reply of length iLen (as the receiver gave it) at _pBfr for the
// record of iIndex (-1: a write command; 10000 and above: a trigger without
// exchange). The poll's result.
int iTakeReply(RtuNode* pRtu, int iIndex, int iLen) {
    HeaderKeep keep;
    ModbusPollRecord rec;
    const bool bTriggerOnly = iIndex >= TRIGGER_INDEX;
    if (iIndex >= 0 && !bRecordAt(pRtu, bTriggerOnly ? iIndex - TRIGGER_INDEX : iIndex, rec)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Scan %d not a Poll", iIndex);
        return 2;
    }
    if (bTriggerOnly) {
        vResetTrigger(pRtu, rec);
        return 0;
    }
    if (iLen < 1) return iRecvResult(iLen);
    if (iLen > static_cast<int>(FRAME_SIZE)) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Len(%d) received", iLen);
        return 3;
    }
    const uint8_t* b = _pBfr;
    const ModbusVariant& v = xVariant(pRtu);
    if (v.iCheckReply)
        if (const int r = v.iCheckReply(pRtu, iIndex, b, iLen); r != 0) return r;
    if (iLen == 5 && saltrune::modbus::bIsException(b[1])) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Exception Response(%d), Len(%d)", b[2], iLen);
        vVxDiagHex(uCode(pRtu, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
        if (b[2] == 12) vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Failure writing to Hardware");
        vNoteFault(pRtu, LinkFault::Exception, b[2]);
        return v.bExceptionIsData ? RESULT_DATA : iExceptionResult(b[2]);
    }
    if (iLen < 5 || saltrune::modbus::bIsException(b[1])) {
        vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Len(%d) received", iLen);
        vVxDiagHex(uCode(pRtu, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
        return 3;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    const long lMs = (now.tv_sec - _PollTime.tv_sec) * 1000 + (now.tv_usec - _PollTime.tv_usec) / 1000;
    vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", iLen, static_cast<int>(lMs));
    vVxDiagHex(uCode(pRtu, DIAG_DUMP), b, static_cast<uint16_t>(iLen));
    if (iIndex < 0) return 0;

    if (rec.iCount < 0 && rec.iCount >= v.iTriggerReplyMin) {
        if (iLen == 8 && (b[1] == 15 || b[1] == 16)) {
            vResetTrigger(pRtu, rec);
            return 0;
        }
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Not a valid Trigger Cmd response %d Len=%d", b[1], iLen);
        return 3;
    }

    std::vector<uint8_t> abValues;
    uint32_t uWidth = 4;
    const int iOwn = v.iOwnValues ? v.iOwnValues(pRtu, rec, b, iLen, abValues, uWidth) : -1;

    // The data: byte count at 2, data from 3, two check bytes behind.
    uint8_t abStatus[1];
    const uint8_t* pData = b + 3;
    size_t uBytes = 0;
    if (iOwn >= 0) {
        // converted by the program
    } else if (b[1] == 7) {
        abStatus[0] = b[2];
        pData = abStatus;
        uBytes = 1;
    } else if (b[1] >= 1 && b[1] <= 4) {
        uBytes = b[2];
        if (3 + uBytes + 2 > static_cast<size_t>(iLen)) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Byte count %u beyond reply of %d bytes",
                       static_cast<unsigned>(uBytes), iLen);
            return 3;
        }
    } else {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Function %d is no poll reply", b[1]);
        return 3;
    }
    // More or fewer bytes than the request asked for would land on points
    // this record does not name, or leave some of its own unwritten.
    if (iOwn < 0 && v.bFitCheck && b[1] != 7 &&
        !bByteCountFits(b[1], rec.bFormat, rec.iCount, uBytes, _f64BitData != 0)) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Byte count %u does not fit the poll of %d items",
                   static_cast<unsigned>(uBytes), static_cast<int>(rec.iCount));
        return RESULT_DATA;
    }

    const int32_t lNode = static_cast<int32_t>(rec.uRunTime);
    int iQid = _iDbmMSQID;
    if (lNode != -1) {
        iQid = lGlobalDbm();
        if (iQid < 0) {
            vVxDiagLog(DIAG_ERROR, "Failed to find dest. DBM");
            return -1;
        }
    }
    const int32_t lTarget = lNode != -1 ? lNode : pRtu->lAddress;
    const int32_t lAddress = static_cast<int32_t>(rec.uDbAddress);
    const uint8_t bFormat = static_cast<uint8_t>(rec.bFormat & v.bDataFormatMask);
    const uint8_t bFmt = bFormat & rtucfg::POLL_FORMAT_MASK;
    uint32_t uType = PT_UINT32;
    if (iOwn < 0 && bFmt >= 5 && bFmt <= 12) {
        uType = wGetRtdbType(pRtu, iQid, lAddress);
        if (bTypeFailed(uType)) return -1;
        if (!v.bSplit32 && uType <= PT_UINT16) uType = PT_UINT32;
    }
    if (_f64BitData) uType = static_cast<uint32_t>(_f64BitData);

    const int iPoints = iOwn >= 0 ? iOwn : iConvertReply(pData, uBytes, bFormat, rec.iCount, uType, abValues, uWidth);
    if (iPoints < 0) {
        vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Reply of %u bytes is short of %d items",
                   static_cast<unsigned>(uBytes), static_cast<int>(rec.iCount));
        return 3;
    }
    const bool bBits = iOwn < 0 && (bFmt == 0 || bFmt == 15 || bFmt == 16);
    const bool bText = uWidth == 32;
    const bool bOther = iOwn < 0 && !bBits && !bText && !(bFmt >= 3 && bFmt <= 6) && !(bFmt >= 9 && bFmt <= 10);
    if (bOther) {
        if (uWidth == 8)
            vVxDiagLog(DIAG_STATUS, "%d 64bit BigEndian Data Bytes", static_cast<int>(uBytes));
        else
            vVxDiagLog(DIAG_DISPLAY, "%d Big Endian Bytes", static_cast<int>(uBytes));
    }
    if (bText)
        vVxDiagLog(DIAG_DISPLAY, "%d STR32, lMsgSize=%d", iPoints, 24 + iPoints * 32 + 8);

    int iFirst = 0;
    if (bBits && iPoints > BIT_SPLIT) {
        if (iPoints > 2 * BIT_SPLIT) {
            vVxDiagLog(uCode(pRtu, DIAG_STATUS), "Poll of %d bits too large for the database", iPoints);
            return 3;
        }
        if (const int r = iPutPoints(pRtu, iQid, lTarget, lAddress, abValues.data(), BIT_SPLIT, 4, false); r != 0) {
            vVxDiagLog(uCode(pRtu, DIAG_DISPLAY), "Extended data put failed");
            return r == NO_ANSWER ? -1 : 3;
        }
        iFirst = BIT_SPLIT;
    }
    PollExtras x;
    if (v.vPollExtras) v.vPollExtras(pRtu, iIndex, bFmt, iLen, x);
    const int r = iPutPoints(pRtu, iQid, lTarget, lAddress + iFirst,
                             abValues.data() + static_cast<size_t>(iFirst) * uWidth, iPoints - iFirst, uWidth, bFmt == 8,
                             v.vPollExtras ? &x : nullptr);
    return r == 0 ? RESULT_GOOD : RESULT_INVALID;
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
    if (iFramed <= 0 || iSendMsg(pRtu, iFramed) < 0) return -2;
    return iIndex;
}

int iRecv(RtuNode* pRtu, int iIndex) {
    if (iIndex >= TRIGGER_INDEX) return poll::iTakeReply(pRtu, iIndex, 0);
    HeaderKeep keep;
    const int iLen = iRecvMsg(pRtu);
    return poll::iTakeReply(pRtu, iIndex, iLen);
}

int ModPoll(RtuNode* pRtu) {
    std::memcpy(&_iDbmMSQID, _pMsg->abData + 4, 4);
    uint16_t uPoll;
    std::memcpy(&uPoll, _pMsg->abData + 2, 2);
    int iResult = 0;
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
            iResult = iIndex == -1 ? 2 : iIndex == BUILD_RANGE ? 6 : iIndex == BUILD_DATABASE ? -1 : -2;
            break;
        }
        iResult = iRecv(pRtu, iIndex);
        if (iResult == 0 || iResult == 1) break;
        // A database that fails is not mended by asking the device again.
        if (iResult < 0) break;
        if (lLeft > 0 && pRtu->params.lDelay > 0) usleep(static_cast<useconds_t>(pRtu->params.lDelay) * 1000);
    }
    if (iResult != 0 && iResult != 1 && uPoll >= 1 && uPoll <= iPollCount(pRtu)) vMarkPollInvalid(pRtu, uPoll);
    vCountPoll(pRtu, lLeft);
    return iResult;
}

}  // namespace master
