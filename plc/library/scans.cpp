/*
 * Lets a PLC program ask a channel's scan scheduler for polls, set an RTU's status, count changed
 * database points and copy ranges of its own variable map. The entries read their arguments from
 * the front of the frame and write the result into the slot after the last one, while the block
 * keeps its result in instance data for a separate read call. Requests are built in one shared
 * message buffer, and an answer is read back from that same buffer, so whatever is needed from a
 * request must be saved before asking. Both kinds of scan request go through one send-and-wait
 * helper; the map copy sends no message.
 */
#include "scans.hpp"

#include <cstdio>
#include <cstring>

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
#include "saltrune/msqid.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "shell.hpp"
#include "std_blocks.hpp"

namespace saltrune::plc {

namespace {

constexpr uint16_t RTUSCAN_LINE = 3101, HISCAN_LINE = 3102, LINUXRBE_LINE = 3104;

// Keeps the low 32 bits of the frame word and reads them as signed, so 0xFFFFFFFF arrives as -1.
int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
// Goes through uint32_t so that a negative result does not spread its sign into the upper part of
// a wider frame word: -7 is stored as 0xFFFFFFF9.
void vSet(ArgWord* pFrame, int i, int32_t v) { pFrame[i] = static_cast<uint32_t>(v); }

// The module's buffer; a library call outside a started module (a test's
// kernel) still has one to build in.
ModuleMessage& xMsg() {
    static ModuleMessage xOwn{};
    return _pMsg ? *_pMsg : xOwn;
}

// The port the library's exchanges use.
MsgPort& xPort() { return xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort(); }
// The queue the answers come to.
int32_t iOwnQueue() { return xPort().iOwnQid(); }

// A zeroed request buffer: the queue carries the bytes behind a form's words.
ModuleMessage& xZeroed() {
    ModuleMessage& m = xMsg();
    // Clears only the type, the head and 16 bytes behind it, not the whole buffer; a request with
    // a longer payload would need a larger count here.
    std::memset(&m, 0, sizeof(long) + MSG_HEAD_LEN + 16);
    return m;
}

// A negative n means nothing arrived, so the buffer is not read and 0 stands in for the code in
// the log lines.
int32_t lWord0(const ModuleMessage& m, ssize_t n) { return n < 0 ? 0 : m.received(static_cast<size_t>(n)).i32(); }

// The request's type is this entry's own: what waits on it is a late
// answer to an earlier call, which must not pass for this call's answer.
// The scheduler's answer alone is taken, others dropped with a line on the
// debug channel.
ServerRules xScanRules() {
    ServerRules r;
    r.bOnlyServer = true;
    r.ask.bDropFirst = true;
    r.vPassedOver = [](const ModuleMessage& d) {
        vMyDiagLog(1, 1, "Discarding MsgCmd(0x%x) from Que 0x%x", d.uCmd, static_cast<unsigned>(d.iReplyId));
    };
    return r;
}

// The send of a scan request and its answer: 0 good, 2 refused or no
// answer, -7 not sent.
int16_t wScan(int32_t iScan, ModuleMessage& m, size_t uSend, const char* sGood) {
    static const ServerRules rules = xScanRules();
    // Saved now because the answer overwrites m, and the error line below must name the command
    // that was asked.
    const uint32_t uCmd = m.uCmd;
    // A missing scheduler counts as not sent here; a caller wanting another code must test the
    // queue first, as USP_hiscan does.
    if (iScan < 0) return SCAN_NOT_SENT;
    const ssize_t n = lLibAsk(rules, m, iScan, uSend);
    if (n == ASK_SEND_FAILED) return SCAN_NOT_SENT;
    if (bNoAnswer(m, n)) {
        vMyDiagLog(1, 1, "ERROR msgrcv()=%d  cmd=%d Code=%d", iLogLen(n), static_cast<int>(uCmd),
                   static_cast<int>(lWord0(m, n)));
        return SCAN_REFUSED;
    }
    vMyDiagLog(0, 1, "%s = %d", sGood, static_cast<int>(lWord0(m, n)));
    return SCAN_OK;
}

int16_t wRtuScan(int32_t lChannel, int32_t lRtu) {
    // An RTU no task serves is not scanned: the channel is not asked.
    if (lFindRtuTask(lChannel, lRtu, false) < 0) return SCAN_REFUSED;
    // Not tested here: wScan turns a negative queue into -7, so an unknown RTU gives 2 and a
    // missing scheduler gives -7.
    const int32_t iScan = lFindScan(lChannel);
    ModuleMessage& m = xZeroed();
    scan::uScanRequest(m, MT_RTUSCAN, CMD_SCAN_RTU, iOwnQueue(), lRtu);
    vNoteActivity(RTUSCAN_LINE, "RtuScan Chan=%d Rtu=%d", lChannel, lRtu);
    return wScan(iScan, m, RTUSCAN_SEND, "CMD_SCAN_RTU");
}

}  // namespace

int32_t lOsValResult(int32_t lValue) { return lValue == 0 ? 0 : lValue == 1 ? 7 : 2; }

int32_t lCountRbeItems(std::span<const uint8_t> payload, int32_t lAddress, int32_t lCount) {
    ByteReader r(payload);
    r.u32();  // the RTU
    // A payload too short for the RTU word holds no items and counts as 0.
    if (!r.bOk()) return 0;
    // Summed in 64 bits, since an address near the top of the int32 range plus the count would
    // overflow.
    const int64_t lLimit = int64_t{lAddress} + lCount;
    int32_t lChanged = 0;
    dbm::eWalkTypedItems(r, [&](const dbm::TypedItem& it) {
        const int64_t a = it.uAddress();
        // An item exactly at the limit is neither counted nor ends the walk. With address 100 and
        // count 10 the limit is 110: items 100, 109, 110 and 111 give a count of 2, and the walk
        // stops at 111.
        if (a > lLimit) return false;
        if (a < lLimit) ++lChanged;
        return true;
    });
    return lChanged;
}

// ---- user functions ----

void USP_hiscan(ArgWord* pFrame) {
    const int32_t lChannel = lArg(pFrame, 0);
    const int32_t iScan = lFindScan(lChannel);
    // Tested before wScan, which would report the same case as -7.
    if (iScan < 0) return vSet(pFrame, 1, SCAN_REFUSED);
    ModuleMessage& m = xZeroed();
    scan::uScanRequest(m, MT_HISCAN, CMD_SCAN_ALL, iOwnQueue());  // sent without its word
    vNoteActivity(HISCAN_LINE, "HiScan Chan=%d", lChannel);
    // A refused or lost answer still means the request went out.
    const int16_t w = wScan(iScan, m, HISCAN_SEND, "CMD_SCAN_ALL");
    vSet(pFrame, 1, w == SCAN_NOT_SENT ? SCAN_NOT_SENT : SCAN_OK);
}

// Sends two messages in order: the poll result to the scheduler, then the raw value to the RTU's
// own task. Only the first decides the result; once it is out the entry returns 0, even when no
// task is found.
void USP_setosval(ArgWord* pFrame) {
    const int32_t lChannel = lArg(pFrame, 0);
    const int32_t lRtu = lArg(pFrame, 1);
    const int32_t lValue = lArg(pFrame, 2);
    const int32_t iScan = MyMSQID_Find_Channel(static_cast<int>(lChannel), "SCAN");
    if (iScan < 0) {
        vVxDiagLog(DIAG_DISPLAY, "CHN%02dSCN does not exist", static_cast<int>(lChannel));
        return vSet(pFrame, 3, SETOSVAL_NO_SCAN);
    }
    ModuleMessage& m = xZeroed();
    scan::uRecordPollRequest(m, MT_SETOSVAL, lRtu, lOsValResult(lValue));
    if (iLibSend(iScan, m, SETOSVAL_SCAN_SEND, false) != 0) {
        vVxDiagLog(DIAG_DISPLAY, "Error in request to CHN%02dSCN", static_cast<int>(lChannel));
        return vSet(pFrame, 3, SETOSVAL_SEND_FAILED);
    }
    char sTask[MSQID_NAME_SIZE];
    // The task is looked up by a zero-padded name: RTU 12 becomes "Rtu00012".
    std::snprintf(sTask, sizeof sTask, "Rtu%05d", static_cast<int>(lRtu));
    const int32_t iTask = MyMSQID_Find_Channel(static_cast<int>(lChannel), sTask);
    if (iTask < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Rtu %d not found on Chan=%d", lRtu, lChannel);
    } else {
        // On the control thread's type: the task's main loop would take the
        // command as unknown and clear nothing.
        ModuleMessage& c = xZeroed();
        ByteWriter cw = wStartRequest(c, MT_RTU_CONTROL, CMD_CLEAR_STATS, -1);
        scan::RtuStateSet{lRtu, lValue}.bWrite(cw);
        iLibSend(iTask, c, SETOSVAL_RTU_SEND, false);
        vVxDiagLog(DIAG_STATUS, "Setting RTU %d status to %d", lRtu, lValue);
    }
    vSet(pFrame, 3, 0);
}

void USP_linuxrbe(ArgWord* pFrame) {
    const int32_t lChannel = lArg(pFrame, 0);
    const int32_t lRtu = lArg(pFrame, 1);
    const int32_t lAddress = lArg(pFrame, 2);
    const int32_t lCount = lArg(pFrame, 3);
    const int32_t iDbm = lFindDbm(lChannel);
    if (iDbm < 0) {
        vVxDiagLog(DIAG_DISPLAY, "DBM%02d does not exist", static_cast<int>(lChannel));
        return vSet(pFrame, 4, RBE_NO_DBM);
    }
    ModuleMessage& m = xMsg();
    const size_t uSend = dbm::uReadRbeRequest(m, MT_LINUXRBE, iOwnQueue(),
                                              dbm::RbeReadRequest{lRtu, LINUXRBE_CLASS, lAddress, lCount});
    (void)uSend;  // the same 28 bytes
    vNoteActivity(LINUXRBE_LINE, "LinuxRBE Chan=%d Rtu=%d @%d-%d", lChannel, lRtu, lAddress, lCount);
    static const ServerRules rules = [] {
        ServerRules r;
        r.bOnlyServer = true;
        r.ask.bDropFirst = true;
        r.uLogCode = DIAG_DISPLAY;
        r.sOtherQueue = "LinuxRBE Discarding Cmd-0x%x) from %d";
        return r;
    }();
    // The answer replaces the request in m, and n is its length or a negative failure.
    const ssize_t n = lLibAsk(rules, m, iDbm, LINUXRBE_SEND);
    if (n == ASK_SEND_FAILED) {
        vVxDiagLog(DIAG_DISPLAY, "Error in request to DBM%02d", static_cast<int>(lChannel));
        return vSet(pFrame, 4, RBE_SEND_FAILED);
    }
    if (bNoAnswer(m, n)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "%d byte ERROR from DBM Code=%d", iLogLen(n), lWord0(m, n));
        return vSet(pFrame, 4, RBE_RECV_FAILED);
    }
    // Only the n bytes that arrived are walked, so leftovers in the shared buffer are not counted.
    // A result of 0 or more is a count, a negative one an error.
    vSet(pFrame, 4, lCountRbeItems(m.receivedSpan(static_cast<size_t>(n)), lAddress, lCount));
}

void USP_kalcopy(ArgWord* pFrame) {
    const int32_t lSource = lArg(pFrame, 0);
    const int32_t lDest = lArg(pFrame, 1);
    const int32_t lCount = lArg(pFrame, 2);
    // Only the upper bound is tested here; a count of 0 or less passes and is refused below as a
    // source error, -9.
    if (lCount > KALCOPY_MAX) return vSet(pFrame, 3, KALCOPY_COUNT);
    Kernel* k = pCurrentKernel();
    // A count below 1 or a reference outside 16 bits names no range of the map.
    auto bRange = [](int32_t lFirst, int32_t n) { return n >= 1 && lFirst >= 0 && lFirst + n - 1 <= 0xFFFF; };
    uint8_t uSrcWidth = 0, uDstWidth = 0;
    if (!k || !bRange(lSource, lCount) ||
        valid_add(k->io, uint16_t(lSource), uint16_t(lCount), 0, &uSrcWidth) != VALID_OK)
        return vSet(pFrame, 3, KALCOPY_SOURCE);
    if (!bRange(lDest, lCount) || valid_add(k->io, uint16_t(lDest), uint16_t(lCount), 0, &uDstWidth) != VALID_OK ||
        uDstWidth != uSrcWidth)
        return vSet(pFrame, 3, KALCOPY_DESTINATION);
    uint8_t abBuf[KALCOPY_BUFFER] = {};
    // The whole source is read before anything is written, so overlapping ranges copy correctly,
    // such as 3 points from 100 to 101.
    const size_t n = get_add_value(k->io, abBuf, uint16_t(lSource), uint16_t(lCount));
    if (n > 0) set_add_value(k->io, std::span<const uint8_t>(abBuf, n), uint16_t(lDest), uint16_t(lCount));
    vSet(pFrame, 3, 0);
}

// Each of these definers writes the entry's name and returns its routine; pName must have room for
// the name and its terminating zero, 9 bytes for the longest.
UspRoutine uspdef_hiscan(char* pName) {
    std::strcpy(pName, "HISCAN");
    return &USP_hiscan;
}
UspRoutine uspdef_setosval(char* pName) {
    std::strcpy(pName, "SETOSVAL");
    return &USP_setosval;
}
UspRoutine uspdef_linuxrbe(char* pName) {
    std::strcpy(pName, "LINUXRBE");
    return &USP_linuxrbe;
}
UspRoutine uspdef_kalcopy(char* pName) {
    std::strcpy(pName, "KALCOPY");
    return &USP_kalcopy;
}

// ---- the block ----

uint32_t FBINIT_rtuscan(uint16_t) { return RTUSCAN_INSTANCE; }

// Runs the scan and leaves the int16 result in the first two bytes of the instance data, where
// FBREAD_rtuscan picks it up. Without data or arguments nothing is sent.
void FBACT_rtuscan(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const ArgWord* pFrame = static_cast<const ArgWord*>(pArgs);
    const int16_t w = wRtuScan(lArg(pFrame, 0), lArg(pFrame, 1));
    std::memcpy(pData, &w, sizeof w);
}

void FBREAD_rtuscan(uint16_t, uint8_t* pData, uint16_t, ArgWord* pResult) {
    if (!pData || !pResult) return;
    int16_t w = 0;
    // Copied bytewise, as a plain byte pointer promises no alignment for an int16.
    std::memcpy(&w, pData, sizeof w);
    *pResult = static_cast<uint32_t>(int32_t{w});
}

// Hands over all three parts of the block: init and read through the pointers, the action as the
// return value.
FblAction fbldef_rtuscan(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "RTUSCAN");
    *pInit = &FBINIT_rtuscan;
    *pRead = &FBREAD_rtuscan;
    return &FBACT_rtuscan;
}

}  // namespace saltrune::plc
