#include "data_moves.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "kernel.hpp"
#include "lib_exchange.hpp"
#include "link_modbus.hpp"
#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "shell.hpp"
#include "std_blocks.hpp"

namespace saltrune::plc {

namespace {

MsgPort& xPort() { return xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort(); }

// The module's message buffer; a test without one gets a buffer of its own.
ModuleMessage& xMsg() {
    static ModuleMessage xOwn{};
    return _pMsg ? *_pMsg : xOwn;
}

// Main thread only: the values of one move and the PLC range in Modbus form.
uint8_t g_abValues[DM_VALUE_ROOM];
uint8_t g_abWork[DM_WORK_BUFFER];

int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
void vSet(ArgWord* pFrame, int i, int32_t v) { pFrame[i] = static_cast<uint32_t>(v); }

// valid_add on the running kernel's map, with the reference and count
// checked to fit its 16-bit fields first.
int32_t lCheckRange(int32_t lFirst, int32_t lCount, uint8_t* pWidth) {
    Kernel* k = pCurrentKernel();
    if (!k || lFirst < 0 || lFirst > 0xFFFF || lCount < 1 || lCount > 0xFFFF) return VALID_REFUSED;
    return valid_add(k->io, static_cast<uint16_t>(lFirst), static_cast<uint16_t>(lCount), 0, pWidth);
}

int32_t lRtuTask(int32_t lChannel, int32_t lRtu) {
    const int32_t q = lFindRtuTask(lChannel, lRtu, true);
    if (q < 0) vMyDiagLog(0, 1, "Invalid Channel-%d Rtu-%d", lChannel, lRtu);
    return q;
}

int32_t lDbm(int32_t lChannel) {
    const int32_t q = lFindDbm(lChannel);
    if (q < 0) vMyDiagLog(0, 1, "Invalid DBM Channel-%d", lChannel);
    return q;
}

// One CMD_WRITE_DATA of one block (iCount values of uValueBytes in all),
// then the end block.
void vComposeWrite(ModuleMessage& m, long lType, int32_t lRtu, int32_t lAddress, int32_t lCount, const uint8_t* pValue,
                   size_t uValueBytes) {
    // Only what the largest write sends: a move of 1000 points composes 1000 of them.
    std::memset(&m, 0, sizeof(long) + DM_RTU_LONG_SEND);
    dbm::WriteRequest w(m, lType, -1, lRtu);
    if (lCount == 0) {
        w.bEmptyBlock(lAddress);  // the block itself ends the list
        return;
    }
    w.bBlock(lAddress);
    w.bPoints(pValue, uValueBytes, lCount);
    w.uFinish();
}

void vDiscarded(const ModuleMessage& d) {
    vMyDiagLog(0, 1, "Discarding MsgCmd(0x%x) from Que 0x%x", d.uCmd, static_cast<unsigned>(d.iReplyId));
}

// The database's answer to a move's read; a read whose wait ran out may
// still be answered, and that answer is cleared before the next read. A
// run's read checks a cut answer for its points too.
ServerRules xReadRules(bool bRun) {
    ServerRules r;
    r.bOnlyServer = true;
    r.vPassedOver = vDiscarded;
    r.bFilterRefusals = bRun;
    return r;
}

// A failed send of a read: -3.
int32_t lReadNotSent(const ModuleMessage& m, int32_t lDbmQ) {
    vVxDiagLog(DIAG_STATUS, "ERROR msgsnd() to-0x%x %m", static_cast<unsigned>(lDbmQ));
    vMyDiagHex(0, 0, reinterpret_cast<const uint8_t*>(&m.uCmd), static_cast<int>(DM_READ_SEND - 4));
    return -3;
}

// No answer or a refusal: -4.
int32_t lReadRefused(const DataMoveRequest& r, const ModuleMessage& m, ssize_t n, int32_t lAsk) {
    vVxDiagLog(DIAG_DISPLAY, "ERROR: %d from DBM Cmd=%x", n < 0 ? 0 : m.iWord0(), n < 0 ? 0u : m.uCmd);
    vVxDiagLog(DIAG_DISPLAY, "Requested %d @ %05d from Chan%02d, Rtu%03d", lAsk, r.lSrcAddress, r.lSrcChannel,
               r.lSrcRtu);
    return -4;
}

int32_t lReadShort(const DataMoveRequest& r, ssize_t n, int32_t lAsk) {
    vVxDiagLog(DIAG_DISPLAY, "Short answer (%zd bytes) to %d @ %05d from Chan%02d, Rtu%03d", n, lAsk, r.lSrcAddress,
               r.lSrcChannel, r.lSrcRtu);
    return -4;
}

// Whether a is the answer to the read q, not a late one to other points.
// A run the database cut (error 9, its points kept) has the code where the
// RTU stood; any other refusal ends the read.
bool bAnswersRead(const ModuleMessage& a, ssize_t k, const dbm::DbmReadRequest& q, bool bCutToo) {
    ByteReader echo = a.received(static_cast<size_t>(k));
    const int32_t lRtu = echo.i32(), lAddress = echo.i32();
    if (!echo.bOk()) return true;
    const bool bRefusedAnswer = saltrune::bRefused(a);
    if (bCutToo && bRefusedAnswer && lRtu != ERR_TRUNCATED) return true;
    const bool bCut = bCutToo && bRefusedAnswer;
    return lAddress == q.iAddress && (bCut || lRtu == q.iRtu);
}

// The text of a point into g_abValues: 0, -3 or -4.
int32_t lReadText(const DataMoveRequest& r, int32_t lDbmQ) {
    static const ServerRules rules = xReadRules(false);
    MsgPort& port = xPort();
    ModuleMessage& m = xMsg();
    const int32_t lAsk = r.lCount < 1 ? 1 : r.lCount;
    const dbm::DbmReadRequest q{r.lSrcRtu, r.lSrcAddress, lAsk};
    std::memset(&m, 0, sizeof(long) + DM_READ_SEND);
    dbm::uReadRequest(m, MT_DM_READ, port.iOwnQid(), q, false);
    vNoteActivity(__LINE__, "DataMove Chan%02d Rtu%d @%d Cnt=%d", r.lSrcChannel, r.lSrcRtu, r.lSrcAddress, lAsk);
    const ssize_t n = lLibAsk(rules, m, lDbmQ, DM_READ_SEND, LIB_REPLY_MAX, [&](const ModuleMessage& a, ssize_t k) {
        if (bAnswersRead(a, k, q, false)) return true;
        vDiscarded(a);
        return false;
    });
    if (n == ASK_SEND_FAILED) return lReadNotSent(m, lDbmQ);
    if (bNoAnswer(m, n)) return lReadRefused(r, m, n, lAsk);
    std::memset(g_abValues, 0, sizeof g_abValues);
    if (lTakeReadReply(m, static_cast<size_t>(n), lAsk, true, g_abValues, sizeof g_abValues) < 0)
        return lReadShort(r, n, lAsk);
    return 0;
}

// The source run into g_abValues, its values' bytes in address order as a
// raw read carries them: 0, -3 or -4. Typed reads, so that each point's
// quality is seen: a point not written since its database started (a
// channel that restarted holds zeros no device sent) or marked bad with its
// RTU moves nothing. The database cuts a run at a change of storage kind
// and at a reply's room, so a long run takes several reads.
int32_t lReadPoints(const DataMoveRequest& r, int32_t lDbmQ) {
    static const ServerRules rules = xReadRules(true);
    MsgPort& port = xPort();
    ModuleMessage& m = xMsg();
    const int32_t lAsk = r.lCount < 1 ? 1 : r.lCount;
    const size_t uWant = std::min(4 * static_cast<size_t>(lAsk), sizeof g_abValues);
    size_t uHave = 0;
    int32_t lBad = -1;  // the first point without quality
    std::memset(g_abValues, 0, sizeof g_abValues);
    for (int32_t lDone = 0; lDone < lAsk;) {
        const dbm::DbmReadRequest q{r.lSrcRtu, r.lSrcAddress + lDone, lAsk - lDone};
        std::memset(&m, 0, sizeof(long) + DM_READ_SEND);
        dbm::uReadRequest(m, MT_DM_READ, port.iOwnQid(), q, true);
        vNoteActivity(__LINE__, "DataMove Chan%02d Rtu%d @%d Cnt=%d", r.lSrcChannel, r.lSrcRtu, q.iAddress, q.iCount);
        const ssize_t n = lLibAsk(rules, m, lDbmQ, DM_READ_SEND, LIB_REPLY_MAX, [&](const ModuleMessage& a, ssize_t k) {
            if (bAnswersRead(a, k, q, true)) return true;
            vDiscarded(a);
            return false;
        });
        if (n == ASK_SEND_FAILED) return lReadNotSent(m, lDbmQ);
        const bool bCut = n >= 0 && saltrune::bRefused(m) && m.iWord0() == ERR_TRUNCATED;
        if (!bCut && bNoAnswer(m, n)) return lReadRefused(r, m, n, lAsk);
        int32_t k = 0;
        const int iGot = dbm::iTypedAnswer(
            m, n, q,
            [&](const dbm::TypedItem& it) {
                if (!(it.uDescriptor & dbm::DESC_QUALITY) && lBad < 0) lBad = q.iAddress + k;
                const size_t c = std::min(it.value.size(), uWant - uHave);
                if (c) std::memcpy(g_abValues + uHave, it.value.data(), c);
                uHave += c;
                ++k;
                return true;
            },
            true);
        if (iGot <= 0) return lReadShort(r, n, lAsk);
        if (lBad >= 0) break;  // the move is refused: the rest need not be read
        lDone += iGot;
    }
    if (lBad >= 0) {
        vDiagLogEach(DIAG_STATUS, "Point @ %05d of Chan%02d, Rtu%03d not good: %d @ %05d not moved", lBad,
                     r.lSrcChannel, r.lSrcRtu, lAsk, r.lSrcAddress);
        return -4;
    }
    return 0;
}

// The source PLC variables (or the request's text) into g_abValues.
void vTakeVariables(const DataMoveRequest& r, bool bText, uint8_t uWidth) {
    std::memset(g_abValues, 0, sizeof g_abValues);
    if (bText) {
        if (r.pText) std::memcpy(g_abValues, r.pText, strnlen(r.pText, DM_TEXT_MAX));
        return;
    }
    std::memset(g_abWork, 0, sizeof g_abWork);
    Kernel* k = pCurrentKernel();
    if (!k) return;
    get_add_value(k->io, std::span<uint8_t>(g_abWork, sizeof g_abWork), static_cast<uint16_t>(r.lSrcAddress),
                  static_cast<uint16_t>(r.lCount));
    uModbusToValues(g_abWork, uWidth, r.lCount, g_abValues);
}

// One message a point (or the text, or the empty block) to lQueue: the
// failed sends.
int iSendWrites(const DataMoveRequest& r, long lType, int32_t lQueue, bool bToRtu) {
    ModuleMessage& m = xMsg();
    int iFailed = 0;
    if (r.lCount == DM_TEXT_LONG || r.lCount == DM_TEXT_SHORT) {
        const bool bLong = r.lCount == DM_TEXT_LONG;
        vComposeWrite(m, lType, r.lDstRtu, r.lDstAddress, 1, g_abValues, bLong ? DM_LONG_TEXT : DM_SHORT_TEXT);
        const size_t uSize = bToRtu ? (bLong ? DM_RTU_LONG_SEND : DM_RTU_SHORT_SEND)
                                    : (bLong ? DM_DBM_LONG_SEND : DM_DBM_SHORT_SEND);
        return iLibSend(lQueue, m, uSize, true) != 0 ? 1 : 0;
    }
    if (r.lCount == 0) {
        vComposeWrite(m, lType, r.lDstRtu, r.lDstAddress, 0, nullptr, 0);
        return iLibSend(lQueue, m, bToRtu ? DM_RTU_NONE_SEND : DM_DBM_NONE_SEND, true) != 0 ? 1 : 0;
    }
    for (int32_t i = 0; i < r.lCount; ++i) {
        vComposeWrite(m, lType, r.lDstRtu, r.lDstAddress + i, 1, g_abValues + 4 * i, 4);
        if (iLibSend(lQueue, m, DM_POINT_SEND, true) != 0) ++iFailed;
    }
    return iFailed;
}

int32_t lWriteDestination(DataMoveRequest& r, bool bDstText, uint8_t uWidth) {
    if (r.lDstKind == DM_DST_PLC) {
        if (bDstText) {
            if (!r.pText) return 0;
            const size_t n = strnlen(reinterpret_cast<const char*>(g_abValues), DM_TEXT_MAX);
            std::memcpy(r.pText, g_abValues, n);
            r.pText[n] = '\0';
            return 0;
        }
        Kernel* k = pCurrentKernel();
        if (!k) return VALID_REFUSED;
        std::memset(g_abWork, 0, sizeof g_abWork);
        const size_t n = uValuesToModbus(g_abValues, uWidth, r.lCount, g_abWork);
        set_add_value(k->io, std::span<const uint8_t>(g_abWork, n), static_cast<uint16_t>(r.lDstAddress),
                      static_cast<uint16_t>(r.lCount));
        return 0;
    }
    const bool bToRtu = r.lDstKind == DM_DST_RTU;
    const int32_t lQueue = bToRtu ? lFindRtuTask(r.lDstChannel, r.lDstRtu, true) : lFindDbm(r.lDstChannel);
    int32_t lWaiting = 0;
    if (lQueueDepth(lQueue, &lWaiting) != 0) return -1;
    if (lWaiting >= (bToRtu ? DM_RTU_GUARD : DM_DBM_GUARD)) return -7;
    const int iFailed = iSendWrites(r, bToRtu ? MT_DM_WRITE_RTU : MT_DM_WRITE_DBM, lQueue, bToRtu);
    if (iFailed > 0) {
        // The result stays 0; a point that found no room in time is lost, so it is said.
        char name[MSQID_NAME_SIZE];
        if (bToRtu)
            std::snprintf(name, sizeof name, "Rtu%02d%05d", static_cast<int>(r.lDstChannel),
                          static_cast<int>(r.lDstRtu));
        else
            std::snprintf(name, sizeof name, "DBM%02d", static_cast<int>(r.lDstChannel));
        vVxDiagLog(DIAG_STATUS, "%d ERRORs msgsnd(%s) to 0x%x %m", iFailed, name, static_cast<unsigned>(lQueue));
    }
    return 0;
}

int32_t lRangeError(int32_t lCount) {
    vVxDiagLog(DIAG_STATUS, "RANGE ERROR: NumAdr=%d", lCount);
    return -3;
}

}  // namespace

void big_endian32(const uint8_t* pSource, uint8_t* pDestination, size_t uBytes) {
    for (size_t i = 0; i + 4 <= uBytes; i += 4) {
        const uint8_t b0 = pSource[i], b1 = pSource[i + 1], b2 = pSource[i + 2], b3 = pSource[i + 3];
        pDestination[i] = b1;
        pDestination[i + 1] = b0;
        pDestination[i + 2] = b3;
        pDestination[i + 3] = b2;
    }
}

int32_t lTakeReadReply(const ModuleMessage& m, size_t uLen, int32_t lCount, bool bText, uint8_t* pOut,
                       size_t uOutMax) {
    // The payload as its sender counted it, not the board's padding behind.
    ByteReader rd(m.abData, ModuleMessage::uSent(uLen));
    dbm::DbmReadRequest head;
    if (!head.bRead(rd)) return -1;
    if (bText) {
        const size_t n = std::min(rd.uLeft(), uOutMax);
        rd.bBytes(pOut, n);
        return static_cast<int32_t>(n);
    }
    // Only points the answer says it carries, and only within its length.
    if (lCount < 1 || head.iCount < lCount) return -1;
    const size_t uWant = 4 * static_cast<size_t>(lCount);
    if (uWant > uOutMax || rd.uLeft() < uWant) return -1;
    rd.bBytes(pOut, uWant);
    return static_cast<int32_t>(uWant);
}

size_t uModbusToValues(const uint8_t* pIn, uint8_t uWidth, int32_t lCount, uint8_t* pOut) {
    if (lCount < 1) return 0;
    const size_t n = static_cast<size_t>(lCount);
    if (uWidth == 32) {
        big_endian32(pIn, pOut, 4 * n);
        return 4 * n;
    }
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        if (uWidth == 1) v = (pIn[i / 8] >> (i % 8)) & 1u;  // lowest bit first
        else if (uWidth == 8) v = pIn[i];
        else v = (uint32_t{pIn[2 * i]} << 8) | pIn[2 * i + 1];
        std::memcpy(pOut + 4 * i, &v, 4);
    }
    return 4 * n;
}

size_t uValuesToModbus(const uint8_t* pIn, uint8_t uWidth, int32_t lCount, uint8_t* pOut) {
    if (lCount < 1) return 0;
    const size_t n = static_cast<size_t>(lCount);
    if (uWidth == 32) {
        big_endian32(pIn, pOut, 4 * n);
        return 4 * n;
    }
    if (uWidth == 1) std::memset(pOut, 0, (n + 7) / 8);
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        std::memcpy(&v, pIn + 4 * i, 4);
        if (uWidth == 1) {
            if (v) pOut[i / 8] = static_cast<uint8_t>(pOut[i / 8] | (1u << (i % 8)));
        } else if (uWidth == 8) {
            pOut[i] = static_cast<uint8_t>(v);
        } else {
            pOut[2 * i] = static_cast<uint8_t>(v >> 8);
            pOut[2 * i + 1] = static_cast<uint8_t>(v);
        }
    }
    return uWidth == 1 ? (n + 7) / 8 : uWidth == 8 ? n : 2 * n;
}

void data_moves(DataMoveRequest* pRequest) {
    if (!pRequest) return;
    DataMoveRequest& r = *pRequest;
    int32_t lRes = 0;
    uint8_t uSrcWidth = 32, uDstWidth = 32;
    bool bSrcText = false, bDstText = false;
    int32_t lSrcDbm = -1;

    // 1. the source
    if (r.lSrcKind == DM_SRC_PLC) {
        bSrcText = r.lCount == DM_TEXT_LONG || r.lCount == DM_TEXT_SHORT;
        // One 32-bit value a variable must fit the values behind the head.
        if (!bSrcText && r.lCount > DM_MAX_POINTS) {
            r.lResult = lRangeError(r.lCount);
            return;
        }
        if (!bSrcText) lRes = lCheckRange(r.lSrcAddress, r.lCount, &uSrcWidth);
    } else if (r.lSrcKind == DM_SRC_DBM) {
        bSrcText = r.lCount == DM_TEXT_READ;
        if (lRtuTask(r.lSrcChannel, r.lSrcRtu) < 0) lRes = -1;
        lSrcDbm = lDbm(r.lSrcChannel);
        if (lSrcDbm < 0) lRes = -2;
        if (!bSrcText && (r.lCount < 0 || r.lCount > DM_MAX_POINTS)) {
            r.lResult = lRangeError(r.lCount);
            return;
        }
        // A text read can only land in a PLC text: a point write of it has no form.
        if (bSrcText && r.lDstKind != DM_DST_PLC) {
            r.lResult = lRangeError(r.lCount);
            return;
        }
    } else {
        lRes = VALID_REFUSED;
    }

    // 2. the destination
    if (lRes == 0) {
        if (r.lDstKind == DM_DST_PLC) {
            bDstText = r.lCount < 1;
            if (!bDstText) lRes = lCheckRange(r.lDstAddress, r.lCount, &uDstWidth);
        } else if (r.lDstKind == DM_DST_RTU || r.lDstKind == DM_DST_DBM) {
            if (r.lDstRtu != 0) {
                if (lRtuTask(r.lDstChannel, r.lDstRtu) < 0) lRes = -1;
                if (lDbm(r.lDstChannel) < 0) lRes = -2;
            }
        } else {
            lRes = VALID_REFUSED;
        }
    }

    // 3. reading the source
    if (lRes == 0) {
        if (r.lSrcKind == DM_SRC_DBM) lRes = bSrcText ? lReadText(r, lSrcDbm) : lReadPoints(r, lSrcDbm);
        else vTakeVariables(r, bSrcText, uSrcWidth);
    }

    // 4. writing the destination
    if (lRes == 0) lRes = lWriteDestination(r, bDstText, uDstWidth);
    r.lResult = lRes;
}

// ---- entries ----

namespace {

void vMove(ArgWord* pFrame, int iResult, DataMoveRequest& r) {
    data_moves(&r);
    vSet(pFrame, iResult, r.lResult);
}

// DBM to DBM or to an RTU's device: source channel, RTU, address, count,
// destination channel, RTU, address.
void vPointMove(ArgWord* pFrame, int32_t lDstKind) {
    DataMoveRequest r;
    r.lSrcKind = DM_SRC_DBM;
    r.lSrcChannel = lArg(pFrame, 0);
    r.lSrcRtu = lArg(pFrame, 1);
    r.lSrcAddress = lArg(pFrame, 2);
    r.lCount = lArg(pFrame, 3);
    r.lDstKind = lDstKind;
    r.lDstChannel = lArg(pFrame, 4);
    r.lDstRtu = lArg(pFrame, 5);
    r.lDstAddress = lArg(pFrame, 6);
    vMove(pFrame, 7, r);
}

// PLC variables to a DBM or an RTU's device: PLC address, count, channel,
// RTU, address. Without a text argument a count below 1 has nothing to move.
void vVariableMove(ArgWord* pFrame, int32_t lDstKind, const char* sName) {
    DataMoveRequest r;
    r.lSrcKind = DM_SRC_PLC;
    r.lSrcAddress = lArg(pFrame, 0);
    r.lCount = lArg(pFrame, 1);
    r.lDstKind = lDstKind;
    r.lDstChannel = lArg(pFrame, 2);
    r.lDstRtu = lArg(pFrame, 3);
    r.lDstAddress = lArg(pFrame, 4);
    if (r.lCount < 1) {
        vVxDiagLog(DIAG_STATUS, "%s count %d refused", sName, r.lCount);
        return vSet(pFrame, 5, VALID_REFUSED);
    }
    vMove(pFrame, 5, r);
}

void vTextWrite(ArgWord* pFrame, int32_t lCode) {
    DataMoveRequest r;
    r.lSrcKind = DM_SRC_PLC;
    r.pText = reinterpret_cast<char*>(pFrame[0]);
    r.lCount = lCode;
    r.lDstKind = DM_DST_DBM;
    r.lDstChannel = lArg(pFrame, 1);
    r.lDstRtu = lArg(pFrame, 2);
    r.lDstAddress = lArg(pFrame, 3);
    vMove(pFrame, 4, r);
}

}  // namespace

void USP_mbwrite(ArgWord* pFrame) { vPointMove(pFrame, DM_DST_RTU); }
void USP_dmov(ArgWord* pFrame) { vPointMove(pFrame, DM_DST_DBM); }

void USP_kalread(ArgWord* pFrame) {
    DataMoveRequest r;
    r.lSrcKind = DM_SRC_DBM;
    r.lSrcChannel = lArg(pFrame, 0);
    r.lSrcRtu = lArg(pFrame, 1);
    r.lSrcAddress = lArg(pFrame, 2);
    r.lCount = lArg(pFrame, 3);
    r.lDstKind = DM_DST_PLC;
    r.lDstAddress = lArg(pFrame, 4);
    if (r.lCount < 1) {
        vVxDiagLog(DIAG_STATUS, "KALREAD count %d refused", r.lCount);
        return vSet(pFrame, 5, VALID_REFUSED);
    }
    vMove(pFrame, 5, r);
}

void USP_kalwrite(ArgWord* pFrame) { vVariableMove(pFrame, DM_DST_RTU, "KALWRITE"); }
void USP_kalmov(ArgWord* pFrame) { vVariableMove(pFrame, DM_DST_DBM, "KALMOV"); }
void USP_txtwritl(ArgWord* pFrame) { vTextWrite(pFrame, DM_TEXT_LONG); }
void USP_txtwrits(ArgWord* pFrame) { vTextWrite(pFrame, DM_TEXT_SHORT); }

void USP_txtreadl(ArgWord* pFrame) {
    // The result word points at the kernel's 255-character result text.
    char* sOut = reinterpret_cast<char*>(pFrame[3]);
    char abText[DM_TEXT_MAX + 1] = {};
    DataMoveRequest r;
    r.lSrcKind = DM_SRC_DBM;
    r.lSrcChannel = lArg(pFrame, 0);
    r.lSrcRtu = lArg(pFrame, 1);
    r.lSrcAddress = lArg(pFrame, 2);
    r.lCount = DM_TEXT_READ;
    r.lDstKind = DM_DST_PLC;
    r.pText = abText;
    data_moves(&r);
    if (!sOut) return;
    if (r.lResult != 0) std::snprintf(sOut, DM_TEXT_MAX + 1, "%d ERROR", r.lResult);
    else std::memcpy(sOut, abText, std::strlen(abText) + 1);
}

void USP_sendpoll(ArgWord* pFrame) {
    const int32_t lChannel = lArg(pFrame, 0), lRtu = lArg(pFrame, 1), lPoll = lArg(pFrame, 2);
    ModuleMessage& m = xMsg();
    std::memset(&m, 0, sizeof(long) + DM_POLL_SEND);
    const int32_t lDbmQ = lDbm(lChannel);
    if (lDbmQ < 0) return vSet(pFrame, 3, -3);
    // Sent with the four bytes of padding the scheduler's own poll lacks.
    scan::uPollRequest(m, MT_DM_POLL, -1, {static_cast<uint16_t>(lRtu), static_cast<uint16_t>(lPoll), lDbmQ});
    const int32_t lTask = lRtuTask(lChannel, lRtu);
    if (lTask < 0) return vSet(pFrame, 3, -2);
    if (iLibSend(lTask, m, DM_POLL_SEND, true) != 0) {
        char name[MSQID_NAME_SIZE];
        std::snprintf(name, sizeof name, "Rtu%02d%05d", static_cast<int>(lChannel), static_cast<int>(lRtu));
        vVxDiagLog(DIAG_STATUS, "Could not SendPoll(%s) to Ch-%d Rtu%d Poll%d [%d]... %m", name, lChannel, lRtu, lPoll,
                   lTask);
        return vSet(pFrame, 3, -1);
    }
    vSet(pFrame, 3, 0);
}

UspRoutine uspdef_mbwrite(char* pName) {
    std::strcpy(pName, "MBWRITE");
    return &USP_mbwrite;
}
UspRoutine uspdef_dmov(char* pName) {
    std::strcpy(pName, "DMOV");
    return &USP_dmov;
}
UspRoutine uspdef_kalread(char* pName) {
    std::strcpy(pName, "KALREAD");
    return &USP_kalread;
}
UspRoutine uspdef_kalwrite(char* pName) {
    std::strcpy(pName, "KALWRITE");
    return &USP_kalwrite;
}
UspRoutine uspdef_kalmov(char* pName) {
    std::strcpy(pName, "KALMOV");
    return &USP_kalmov;
}
UspRoutine uspdef_txtwritl(char* pName) {
    std::strcpy(pName, "TXTWRITL");
    return &USP_txtwritl;
}
UspRoutine uspdef_txtwrits(char* pName) {
    std::strcpy(pName, "TXTWRITS");
    return &USP_txtwrits;
}
UspRoutine uspdef_txtreadl(char* pName) {
    std::strcpy(pName, "TXTREADL");
    return &USP_txtreadl;
}
UspRoutine uspdef_sendpoll(char* pName) {
    std::strcpy(pName, "SENDPOLL");
    return &USP_sendpoll;
}

}  // namespace saltrune::plc
