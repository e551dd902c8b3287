// The scan scheduler's polls and the hosts' writes: the poll cycle with its
// tries, the result register and the failed poll's quality mark; a write
// as one WriteProperty of the first poll record that holds its address.
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "bacnet_poller.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace master::bac {

namespace {

// Turns the request in _pMsg into the text arguments Arg0 onward, runs a BACnet transaction on
// them and hands a result code back to the engine. ConPoll and ConCmd are the entry points;
// iSendPoll and iSendCmd build the arguments and start the transaction, and for a poll iRecv then
// stores the answer. A poll must come first on each RTU: it leaves the point database's queue in
// RtuState, and a write is refused until that is known. The argument buffers and _pMsg are shared,
// so one request must finish before the next starts.
constexpr int32_t kResultRegisterFloor = 40000;
constexpr size_t kArgText = ARG_SIZE - 1;

// Kept apart from _pMsg, so that building a register write does not overwrite the request being
// served.
ModuleMessage g_reg;  // result-register writes

// nanosleep puts the unslept rest back into t, so a signal only interrupts the wait and the loop
// finishes it. 90 ms becomes 0 s and 90000000 ns.
void vSleepMs(int32_t lMs) {
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The offset counts bytes from the start of abData, and its meaning depends on the request: at 4 a
// poll carries the database queue, a write the point address. A write has its count at 8 and its
// value from 12.
int32_t lWordAt(size_t off) {
    saltrune::ByteReader r(_pMsg->abData + off, 4);
    return r.i32();
}

// The index in the request counts from 1, while poll records count from 0; callers subtract 1.
uint16_t wPollIndex() {
    saltrune::ByteReader r(_pMsg->abData + 2, 2);
    return r.u16();
}

void vArg(char* a, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vArg(char* a, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(a, ARG_SIZE, fmt, ap);
    va_end(ap);
}

// -1 into a result register after a failed transaction; its answer awaited (bounded).
void vResultRegisterFailed(RtuNode* pRtu, uint32_t uRegister, int iPoll) {
    vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_DISPLAY), "Poll ResultReg(%d) Set to %d, Poll Record %d",
               static_cast<int>(uRegister), -1, iPoll);
    ModuleMessage* m = &g_reg;
    // The block names the register and has to precede its value. The queue is the one ConPoll took
    // from this same request.
    saltrune::dbm::WriteRequest w(*m, MT_DBM_WRITE, _iMyMSQID, pRtu->lAddress);
    w.bBlock(static_cast<int32_t>(uRegister));
    w.bValue(-1);
    lDbmAsk(m, xState(pRtu).lDbQueue, w.uFinish(), 32);
}

// The write's value as the argument text of its tag; false when the point
// type has no tag here.
bool bWriteArgs(int32_t lType, char* sTag, char* sValue, const RtuNode* pRtu) {
    // The four bytes are read as signed and reinterpreted by type: for types 5 and 9 all bits set
    // prints as 4294967295, not -1. For type 10 they are the float's own bits, so 1069547520
    // (0x3FC00000) is written as 1.5.
    const int32_t lValue = lWordAt(12);
    switch (lType) {
    case 1: vArg(sTag, "%d", bacnet::TAG_ENUMERATED); vArg(sValue, "%d", lValue); return true;
    case 4:
    case 8: vArg(sTag, "%d", bacnet::TAG_SIGNED); vArg(sValue, "%d", lValue); return true;
    case 5:
    case 9: vArg(sTag, "%d", bacnet::TAG_UNSIGNED); vArg(sValue, "%u", static_cast<uint32_t>(lValue)); return true;
    case 10: {
        float f;
        std::memcpy(&f, &lValue, 4);
        // Nine significant digits give the float back exactly.
        vArg(sTag, "%d", bacnet::TAG_REAL);
        vArg(sValue, "%.9g", static_cast<double>(f));
        return true;
    }
    case 11:
    case 12: {
        // The text of the value field, as far as the request carries it.
        const size_t uSlot = lType == 11 ? 32 : 256;
        // The value starts at byte 12; the test keeps the unsigned subtraction from wrapping on a
        // shorter request. With 20 bytes present, 8 remain for the text, even though type 11
        // allows 32.
        const size_t uHave = ModuleMessage::uHave(_uRequestLen) > 12 ? ModuleMessage::uHave(_uRequestLen) - 12 : 0;
        const size_t uField = std::min(uSlot, uHave);
        const char* s = reinterpret_cast<const char*>(_pMsg->abData + 12);
        const void* z = std::memchr(s, 0, uField);
        // Text that fills its field has no terminator, so the field's length counts instead, and
        // the print below is bounded by n. Only type 12 can exceed the 63 characters an argument
        // holds.
        size_t n = z ? static_cast<size_t>(static_cast<const char*>(z) - s) : uField;
        if (n > kArgText) {
            vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_STATUS), "String of %zu characters cut to %zu for RTU %d", n,
                       kArgText, static_cast<int>(pRtu->lAddress));
            n = kArgText;
        }
        vArg(sTag, "%d", bacnet::TAG_CHARACTER_STRING);
        vArg(sValue, "%.*s", static_cast<int>(n), s);
        return true;
    }
    default: return false;
    }
}

}  // namespace

int iSendPoll(RtuNode* pRtu) {
    gettimeofday(&_PollTime, nullptr);
    // Index 0 wraps to 65535 and so fails the range test like any other index that is too high.
    // Index 3 becomes 2, whose record starts at byte 44 and needs more than 44 poll bytes.
    const uint16_t wIndex = static_cast<uint16_t>(wPollIndex() - 1);
    cfg::PollRecord rec;
    if (static_cast<size_t>(wIndex) * cfg::PollRecord::SIZE >= static_cast<size_t>(pRtu->params.lPollBytes) ||
        !bPollRecord(pRtu, wIndex, rec)) {
        vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_DISPLAY), "Scan %d not a Poll", wIndex);
        return NOT_A_POLL;
    }
    cfg::Extension ext;
    bRtuExtension(pRtu, ext);
    vArg(Arg0, "%s", cfg::PROGRAM);
    vArg(Arg1, "%u", ext.uDeviceId);
    vArg(Arg2, "%u", rec.wObjectType);
    vArg(Arg3, "%u", rec.wIndex);
    vArg(Arg4, "%u", rec.wProperty);
    vVxDiagLog(DIAG_DISPLAY, "Device=%d, Obj=%d, Indx=%d, Proprty=%d", static_cast<int>(ext.uDeviceId), rec.wObjectType,
               rec.wIndex, rec.wProperty);
    // On success this is the 0-based record index that iRecv takes; it is never negative, so it
    // can't be confused with NOT_A_POLL or TXN_FAILED.
    return BACnetPoll(5, BACnetArgs, pRtu) == 0 ? wIndex : TXN_FAILED;
}

int ConPoll(RtuNode* pRtu) {
    const uint16_t cat = pRtu->wDiagCategory;
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Poll Command to RTU %d ", static_cast<int>(pRtu->lAddress));
    xState(pRtu).lDbQueue = lWordAt(4);
    const HeaderKeep keep;
    const int iPoll = wPollIndex();
    int32_t lTriesLeft = pRtu->params.lTries;
    int iResult = RESULT_INVALID;  // no tries: nothing is asked
    bool bInside = true;
    // Another pass happens only when iRecv returns something other than 0 or 1. A bad index or a
    // failed transaction ends the loop at once.
    while (lTriesLeft > 0) {
        --lTriesLeft;
        const int r = iSendPoll(pRtu);
        if (r == NOT_A_POLL) {
            bInside = false;
            iResult = RESULT_INVALID;
            break;
        }
        vNoteExchange(pRtu);  // the request went to the device: its silence is its own
        if (r == TXN_FAILED) {
            cfg::PollRecord rec;
            // Only registers above 40000 are written: 40001 gets the -1, 40000 and 0 do not.
            if (bPollRecord(pRtu, static_cast<size_t>(iPoll - 1), rec) &&
                rec.uResultRegister() > static_cast<uint32_t>(kResultRegisterFloor))
                vResultRegisterFailed(pRtu, rec.uResultRegister(), iPoll);
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", static_cast<int>(pRtu->lAddress));
            iResult = RESULT_NOT_SENT;
            break;
        }
        const int k = iRecv(pRtu, r);
        // iSendPoll reads the index from _pMsg again on each try, so the header is put back before
        // the next pass.
        keep.vRestore();
        if (k == 0 || k == 1) {
            iResult = k;
            break;
        }
        iResult = RESULT_INVALID;
    }
    keep.vRestore();
    // An index outside the table has no point to mark. With no tries configured bInside stays
    // true, so the point is marked although nothing was asked.
    if (!bResultGood(iResult) && bInside) {
        cfg::PollRecord rec;
        if (bPollRecord(pRtu, static_cast<size_t>(iPoll - 1), rec))
            vMarkPointsInvalid(pRtu, xState(pRtu).lDbQueue, static_cast<int32_t>(rec.uPointAddress), 1);
    }
    // With three tries configured, an answer on the first passes 2 here.
    if (pRtu->lCircuitType == CIRCUIT_SERIAL) vCountPoll(pRtu, lTriesLeft);
    return iResult;
}

int iSendCmd(RtuNode* pRtu) {
    const int32_t lAddress = lWordAt(4);
    const uint16_t cat = pRtu->wDiagCategory;
    size_t uFound = SIZE_MAX;
    cfg::PollRecord rec;
    // The first match wins: if two records hold the same address, only the earlier one's object is
    // written. After the break rec still holds that record, and the arguments below come from it.
    for (size_t i = 0; i < uPollCount(pRtu); ++i)
        if (bPollRecord(pRtu, i, rec) && rec.uPointAddress == static_cast<uint32_t>(lAddress)) {
            uFound = i;
            break;
        }
    if (uFound == SIZE_MAX) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Write to RTU %d @ %d: no poll record holds the address",
                   static_cast<int>(pRtu->lAddress), static_cast<int>(lAddress));
        return RESULT_INVALID;
    }
    const int32_t iQid = xState(pRtu).lDbQueue;
    // -1 is the state's initial value and lasts until ConPoll has run once for this RTU.
    if (iQid < 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Write to RTU %d @ %d before its first poll: no point database known",
                   static_cast<int>(pRtu->lAddress), static_cast<int>(lAddress));
        return RESULT_INVALID;
    }
    // The type is asked from the point database, and it decides the tag and how the value bytes
    // are read.
    const int32_t lType = lGetRtdbType(iQid, lAddress, pRtu->lAddress);
    if (lType < 0) return RESULT_INVALID;
    cfg::Extension ext;
    bRtuExtension(pRtu, ext);
    vArg(Arg0, "%s", cfg::PROGRAM);
    vArg(Arg1, "%u", ext.uDeviceId);
    vArg(Arg2, "%u", rec.wObjectType);
    vArg(Arg3, "%u", rec.wIndex);
    vArg(Arg4, "%u", rec.wProperty);
    vArg(Arg5, "%d", 4);
    vArg(Arg6, "%d", -1);
    if (!bWriteArgs(lType, Arg7, Arg8, pRtu)) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Write to RTU %d @ %d: point type %d has no BACnet value here",
                   static_cast<int>(pRtu->lAddress), static_cast<int>(lAddress), static_cast<int>(lType));
        return RESULT_INVALID;
    }
    return BACnetWrite(9, BACnetArgs, pRtu) == 0 ? RESULT_GOOD : TXN_FAILED;
}

// Serves freezes as well as writes. lTries only gates the request here: any positive number gives
// a single attempt, unlike the loop in ConPoll. The point count is logged, but one value is
// written.
int ConCmd(RtuNode* pRtu) {
    const uint16_t cat = pRtu->wDiagCategory;
    vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Write data to RTU %d @ %05d, %d points from MSQID=%d",
               static_cast<int>(pRtu->lAddress), static_cast<int>(lWordAt(4)), static_cast<int>(lWordAt(8)),
               static_cast<int>(_iRequesterQid));
    const HeaderKeep keep;
    if (pRtu->params.lTries <= 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Write to RTU %d: no tries configured", static_cast<int>(pRtu->lAddress));
        return RESULT_INVALID;
    }
    const int r = iSendCmd(pRtu);
    keep.vRestore();
    if (r == RESULT_GOOD) {
        vVxDiagLog(DIAG_DISPLAY, "Return SUCCESS for MultiSP");
        vSleepMs(90);
        return RESULT_GOOD;
    }
    // Only a failed transaction gets this line; a write refused before it was sent returns
    // RESULT_INVALID and has already logged its own reason in most cases.
    if (r == TXN_FAILED) vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "Command transmit timeout");
    saltrune::vDiagLogEach(DIAG_STATUS, "Error in SET_CMD/FRZ_CMD %d", r);
    return r;
}

int ConPass(RtuNode* pRtu) {
    // Nothing carries raw bytes to a BACnet device: refused, not faked.
    vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_STATUS), "Pass-thru to RTU %d refused: BACnet/IP has no pass-through",
               static_cast<int>(pRtu->lAddress));
    return RECV_ERROR;
}

}  // namespace master::bac
