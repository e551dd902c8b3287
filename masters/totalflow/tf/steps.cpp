// The request steps for one RTU: poll with its skip test, tries, parse,
// skip adjust and statistics; two-phase register writes with the search for
// the enclosing poll and the local save; freeze, pulse and pass-through.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"
#include "totalflow.hpp"

namespace totalflow {

using namespace saltrune::dbm;

namespace {

// Carries out the requests made of one RTU: polls, register writes, freezes, pulses and
// pass-throughs. A poll goes through its skip test into tries of iPollTry, and its outcome becomes
// parsed points or a bad-quality mark. Writes, freezes and pulses share iProtSendCmd, which sends
// a request, waits for its confirm and sends the payload; the caller then waits for the payload's
// own confirm. The phase in the RTU's state tells the receiver which answer to expect, and goes
// back to Poll when the tries are over. Messages to the point database are built in the shared
// c.pWork, so each must be sent before the next is begun.
constexpr long MT_LOCAL_SAVE = 1876;
constexpr size_t kPassMax = 256;
constexpr size_t kPassSendMax = 4036;

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// nanosleep writes the time still left back into t, so a signal delays nothing and does not
// shorten the pause.
void vSleepUs(long lUs) {
    timespec t{lUs / 1000000L, (lUs % 1000000L) * 1000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// An unset or negative count still gives one try, so the loops that use it run at least once.
int iTries(const RtuNode* p) { return p->params.lTries > 0 ? p->params.lTries : 1; }

// The paired op codes lie 255 apart (5 and 260, 8 and 263) and share one selector. The selector
// later decides both the reply form and the parser: 5 to 8 mean record form. An op code not listed
// leaves the selector as it was.
void vSelector(TotalflowContext& c, uint16_t wOp) {
    switch (wOp) {
    case 0: case 255: c.wReplySelector = 0; break;
    case 5: case 260: c.wReplySelector = 5; break;
    case 6: case 261: c.wReplySelector = 6; break;
    case 7: case 262: c.wReplySelector = 7; break;
    // Their requests are record form: the record-form receiver and parser serve them.
    case 8: case 263: c.wReplySelector = 8; break;
    case OPCODE_LOG: c.wReplySelector = OPCODE_LOG; break;
    default: break;
    }
}

// Only the low three bits choose the comparison. Bit 8 is dropped here because ProtPoll has
// already used it to choose where val comes from. Tests 4 to 7 never skip.
bool bSkipTest(int test, int32_t reg, int32_t val) {
    switch (test & 7) {
    case 0: return reg == val;
    case 1: return reg > val;
    case 2: return reg < val;
    case 3: return reg != val;
    default: return false;
    }
}

// Gives the value to write back to the skip register after a good poll. Cases 1 to 6 count up and
// return to 0 past their top: with adjust 2, 198 becomes 199 and 199 becomes 0. Case 7 counts down
// and stays at 0. An unknown adjust is logged and leaves the value unchanged.
int32_t lAdjust(TotalflowContext&, RtuNode* p, int adjust, int32_t v, uint16_t wReg) {
    auto wrap = [v](int32_t top) { return v + 1 > top ? 0 : v + 1; };
    switch (adjust) {
    case 1: case 3: return wrap(449);
    case 2: return wrap(199);
    case 4: return wrap(23);
    case 5: return wrap(34);
    case 6: return wrap(11);
    case 7: return v > 0 ? v - 1 : 0;
    default:
        vVxDiagLog(uCat(p, DIAG_STATUS), "Unknown SKIP Adjust[%d] for %d-@%d", adjust, static_cast<int>(v), wReg);
        return v;
    }
}

// Writes one value to one register through the point database. It overwrites c.pWork, so nothing
// unsent may still be held there.
void vSendSingle(TotalflowContext& c, RtuNode* p, long lType, int32_t lAddr, int32_t lValue) {
    ModuleMessage* m = c.pWork;
    saltrune::dbm::WriteRequest w(*m, lType, -1, p->lAddress);
    w.bBlock(lAddr);
    w.bValue(lValue);
    c.pDb->vSend(c, m, w.uFinish());
}

// One exchange: request, reply and its parse. 0, or the try's failure.
int iPollTry(TotalflowContext& c, RtuNode* p, size_t i) {
    int r = iProtSendPoll(c, p, i);
    if (r != 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", p->lAddress);
        vSleepUs(1);
        // A port that would not open keeps its own code, so that ProtPoll can report it; other
        // send failures become ST_FRAMING.
        return r == ST_NO_PORT ? ST_NO_PORT : ST_FRAMING;
    }
    master::vNoteExchange(p);  // sent: a silence from here is the device's
    r = (p->params.uFlags & FLAG_LISTEN_ONLY) ? iProtPollSpy(c, p, i) : iProtRecv(c, p, static_cast<int>(i));
    // The register form's header alone is 24 bytes, so a reply of that length or less has no data
    // to parse. The count is cleared so that a failed try leaves no length behind.
    if (r != 0 || c.lRecvCount <= 24) {
        c.lRecvCount = 0;
        return ST_FRAMING;
    }
    const bool bRecord = c.wReplySelector >= 5 && c.wReplySelector <= 8;
    // The same selector range as in iProtRecv, so the parser matches the form the frame was
    // checked against.
    c.lPollResult = bRecord ? wParseAbbReply(c, p, i, c.abRecv, c.lRecvCount) : wParseReply(c, p, i, c.abRecv, c.lRecvCount);
    return master::bResultGood(c.lPollResult) ? ST_GOOD : c.lPollResult;
}

}  // namespace

// Returns ST_GOOD for a parsed reply and also for a poll its skip test held back. Otherwise it
// returns ST_NO_PORT or ST_DATA as they are, and ST_FRAMING for other failures. The record number
// in the message counts from 1.
int ProtPoll(TotalflowContext& c, RtuNode* p, ModuleMessage* m) {
    saltrune::ByteReader rq(m->abData, 8);
    rq.u16();
    const uint16_t wIndex = rq.u16();
    const int32_t lQid = rq.i32();
    TotalflowPollRecord rec;
    // Zero is turned away before the subtraction, which would otherwise make it a huge index.
    if (wIndex == 0 || !bPollRecord(p, wIndex - 1u, rec)) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Scan %d not a Poll", static_cast<int>(wIndex) - 1);
        return ST_INVALID;
    }
    const size_t i = wIndex - 1u;
    vSelector(c, rec.wOpCode);
    vSetStation(c, p);
    c.lDbQid = lQid;
    master::_iDbmMSQID = lQid;  // the command log writes there
    xTf(p).phase = WritePhase::Poll;

    int32_t lReg = 0;
    // wSkipTest packs two fields: the adjust in the high byte, the test in the low one. In 0x0709
    // the adjust is 7 (count down) and the test is 9: 9 & 7 = 1 asks for greater than, and bit 8
    // makes wSkipValue the number of a register to compare with.
    bool bAdjust = rec.wSkipRegister != 0 && (rec.wSkipTest >> 8) != 0;
    if (rec.wSkipRegister != 0) {
        if (c.pDb->iRead(c, p, rec.wSkipRegister, 1, &lReg, 1) != 1) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "WARNING: SkipReg-%d not available", rec.wSkipRegister);
            // An unreadable skip register does not stop the poll, but there is then no value to
            // count on from, so the adjust is cancelled.
            bAdjust = false;
        } else {
            const int test = rec.wSkipTest & 0xFF;
            int32_t lVal = rec.wSkipValue;
            if (test & 8) {
                int32_t v = 0;
                if (c.pDb->iRead(c, p, rec.wSkipValue, 1, &v, 1) == 1) lVal = v;
            }
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Skip Reg=%d Val=%d Test=x%x", static_cast<int>(lReg),
                       static_cast<int>(lVal), test);
            if (bSkipTest(test, lReg, lVal)) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "Skipping POLL-%d", wIndex);
                // A skipped poll leaves before anything is sent, counted, adjusted or marked bad.
                return ST_GOOD;
            }
        }
    }
    char sName[64];
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "*** Poll Index %d <%s> to RTU %d ", wIndex,
               c.wReplySelector <= 4 ? psCmdName(p, rec.acParams, sName) : psDsidName(rec, sName), p->lAddress);
    const int iAll = iTries(p);
    int iLeft = iAll, r = ST_FRAMING;
    while (iLeft > 0) {
        r = iPollTry(c, p, i);
        --iLeft;
        if (r == ST_GOOD) break;
    }
    // Parser and receiver codes are folded into ST_FRAMING, apart from the two that callers can
    // tell apart. c.lPollResult is then set to the same code.
    if (r != ST_GOOD && r != ST_NO_PORT && r != ST_DATA) r = ST_FRAMING;
    if (r != ST_GOOD) c.lPollResult = r;
    if (r == ST_GOOD && bAdjust) {
        // Counts on from the value read before the poll, and only once the poll has succeeded, so
        // a failed poll meets the same skip value next time.
        const int32_t v = lAdjust(c, p, rec.wSkipTest >> 8, lReg, rec.wSkipRegister);
        vSendSingle(c, p, MT_REQUEST, rec.wSkipRegister, v);
    }
    master::vCountPoll(p, iLeft);
    if (r != ST_GOOD) wMarkPollAsBad(c, p, i);
    return r;
}

// Marks the points of the failed record, and of the records directly after it whose op code is
// above 253, which belong to the same poll. With op codes 0, 255, 255, 5 and a start at the first,
// three records are marked and the 5 ends the loop.
int wMarkPollAsBad(TotalflowContext& c, RtuNode* p, size_t iRecord) {
    TotalflowPollRecord rec;
    for (size_t k = iRecord; bPollRecord(p, k, rec); ++k) {
        // The starting record is exempt from the test; otherwise an ordinary op code there would
        // end the loop before anything was marked.
        if (k != iRecord && rec.wOpCode <= 253) break;
        ModuleMessage* m = c.pWork;
        const saltrune::dbm::QualityWrite q{p->lAddress, rec.wFloatAddress, rec.wCount, 0};
        // The mark has always counted the quality word in its length.
        c.pDb->vSend(c, m, saltrune::dbm::uQualityRequest(*m, MT_PARSE, -1, q, uSendLen(q.SIZE)));
    }
    return 0;
}

// ------------------------------------------------------------- writes

int16_t wLocateElementInPoll(TotalflowContext& c, const TotalflowPollRecord& rec, uint8_t abAddr[ELEMENT_ADDR_SIZE],
                             int32_t lPoint) {
    // Walks the poll's elements in order, moving the register and the matching point address
    // together until that address is lPoint. With int address 100, base register 5 and 16-bit
    // elements, point 102 is found after two steps, at register 7. The result also replaces the
    // register in abAddr, low byte first, so a caller that still needs the base must fetch it
    // again.
    int32_t reg = abAddr[2] | (abAddr[3] << 8);
    int32_t cur[4] = {rec.wFloatAddress, rec.wIntAddress, rec.wStringAddress, rec.wDouble};
    enum { R32, INT, STR, DBL };
    // A zero count in the first entry means a structure, with one definition per element.
    // Otherwise it is an array, and entry 0 describes every element.
    const bool bStruct = xDefEntry(c, 0).bCount == 0;
    size_t e = 0;
    for (int k = 0; k < 999; ++k) {
        const ParseDefEntry d = xDefEntry(c, e);
        const int t = d.bType;
        int area = -1, pts = 1;
        // Takes the first area in the list whose address is set, and with it how many points one
        // element fills there. A text element fills 1 string point, 16 ints or 8 floats. With no
        // area set, the element uses a register but no point.
        auto pick = [&](std::initializer_list<std::pair<int, int>> opts) {
            for (auto [a, n] : opts)
                if (cur[a] != 0) {
                    area = a;
                    pts = n;
                    return;
                }
        };
        if ((t == 2 || t == 3) && d.bSize > 1) pick({{STR, 1}, {INT, 16}, {R32, 8}});
        else if (t == 2 || t == 3 || t == 4 || t == 5 || t == 8 || t == 9) pick({{INT, 1}, {R32, 1}});
        else if (t == 6 || t == 7) pick({{INT, 3}, {R32, 3}});
        else if (t == 10) pick({{R32, 1}});
        else if (t == 15) pick({{DBL, 1}, {R32, 2}});
        if (area >= 0) {
            if (cur[area] == lPoint) break;
            cur[area] += pts;
        }
        if (bStruct) {
            ++e;
            const ParseDefEntry n = xDefEntry(c, e);
            // Count 0, type 3, size 0 closes a structure's definitions. Without this test the walk
            // would read on past the last one.
            if (n.bCount == 0 && n.bType == 3 && n.bSize == 0) {
                saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Did not locate Rtdb-%d in Slot/Array=%d/%d after %d elements",
                           static_cast<int>(lPoint), abAddr[0], abAddr[1], k + 1);
                break;
            }
        }
        ++reg;
    }
    abAddr[2] = static_cast<uint8_t>(reg);
    abAddr[3] = static_cast<uint8_t>(reg >> 8);
    return static_cast<int16_t>(reg);
}

namespace {

// The values in the payload block by the entry's type; the bytes of the request consumed.
size_t uEncode(TotalflowContext& c, RtuNode* p, ParseDefEntry d, bool bStruct, saltrune::ByteReader& r,
               saltrune::ByteWriter& w) {
    // Request and payload have different widths. Most integers take 4 bytes of the request and
    // leave as 1, 2 or 4; a text takes a full 32-byte slot however much of it is sent. With a text
    // length of 24 the last 8 bytes of the slot are passed over, so the next value still starts at
    // its own slot.
    const size_t uText = uTextLen(p);
    const size_t uBefore = r.uPos();
    auto text = [&](size_t n) {
        uint8_t slot[32] = {};
        r.bBytes(slot, 32);
        for (size_t k = 0; k < n; ++k) w.u8(k < 32 ? slot[k] : 0);
    };
    switch (d.bType) {
    case PT_SINT8:
    case PT_UINT8:
        if (d.bSize == 1) w.u8(static_cast<uint8_t>(r.u32()));
        else text(uText);
        break;
    case PT_UINT24:
        // Three request values become one 4-byte element: two single bytes and a 16-bit word, so
        // 12 bytes are consumed.
        if (bStruct) {
            w.u8(static_cast<uint8_t>(r.u32()));
            w.u8(static_cast<uint8_t>(r.u32()));
            w.u16(static_cast<uint16_t>(r.u32()));
        }
        break;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: w.u32(r.u32()); break;
    case PT_STRING32: text(uText); break;
    case PT_STRING256: break;
    case PT_REAL64: w.u64(r.u64()); break;
    default: w.u16(static_cast<uint16_t>(r.u32())); break;
    }
    (void)c;
    return r.uPos() - uBefore;
}

// A type still untyped in the definition is asked once of the point database.
void vResolveType(TotalflowContext& c, RtuNode* p, size_t e, int32_t lFirst) {
    // Each definition takes three bytes, the type being the second: entry 2 has its type at index
    // 7. The answer is stored in place, so the database is not asked again, and an entry copied
    // out earlier must be fetched again. Texts are stored as type 3 with size 24 or 65, the form
    // wLocateElementInPoll takes for text.
    if (c._abParseDef[3 * e + 1] != 0) return;
    const uint16_t t = c.pDb->wType(c, p, lFirst);
    c._abParseDef[3 * e + 1] = static_cast<uint8_t>(t);
    if (t == PT_STRING32) c._abParseDef[3 * e + 1] = 3, c._abParseDef[3 * e + 2] = 24;
    if (t == PT_STRING256) c._abParseDef[3 * e + 1] = 3, c._abParseDef[3 * e + 2] = 65;
}

}  // namespace

int iProtSendCmd(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec, int32_t lBase, int32_t lFirst,
                 int32_t lCount, const uint8_t* pValues, size_t uValueBytes) {
    // Sends the write request, waits for its confirm, then sends the payload. A return of 0 means
    // the payload has gone out, not that the device took it: the caller must call iProtRecv for
    // that. Failure of the first phase returns -1 and no payload follows.
    TotalflowRtu& t = xTf(p);
    const bool bSpy = (p->params.uFlags & FLAG_LISTEN_ONLY) != 0;
    t.phase = WritePhase::Request;
    const size_t n = uBuildWriteRequest(c, p, 0);
    vVxDiagLog(DIAG_DISPLAY, "Write Reqst(%s).Msg=%d", "****", static_cast<int>(n));
    vVxDiagHex(DIAG_DUMP, c.abFrame, static_cast<uint16_t>(n));
    vSleepUs(5000);
    c.lRecvCount = 25;
    if (!bSpy) iSendMsg(c, p, c.abFrame, n);
    const int rc = iProtRecv(c, p, -1);
    if (rc != 0) {
        vSleepUs(10);
        vVxDiagLog(DIAG_DISPLAY, "Faking CONFIRM but iProtRecv()=%d", rc);
        return -1;
    }
    vVxDiagLog(DIAG_DISPLAY, "GOT CONFIRM. Sending Payload");
    // Set before the return, so that the caller's iProtRecv applies the looser confirm rule for a
    // payload.
    t.phase = WritePhase::Payload;

    uint8_t abAddr[ELEMENT_ADDR_SIZE];
    wGetParmsFromString(c, p, rec, abAddr);
    wGetParseDefs(c, p, abAddr);
    uint8_t abStation[STATION_ID_SIZE];
    vStationId(p, abStation);
    // The payload's header is seeded with the write code, whereas the receiver checks replies with
    // the read code.
    vSuperHeader(c.abFrame, abStation, 0xFF, wSecureSeed(t.station.acWriteCode));
    uint8_t data[FRAME_MAX];
    // Leaves room in the frame for the 16 bytes in front of the block and 6 more, so the finished
    // block still fits within FRAME_MAX.
    saltrune::ByteWriter w(data, FRAME_MAX - 16 - 6);
    // The poll's first register plus the distance of the first point into the poll: with base
    // register 10, lBase 1000 and lFirst 1003, it is 13.
    const uint16_t wReg = static_cast<uint16_t>((abAddr[2] | (abAddr[3] << 8)) + (lFirst - lBase));
    w.u8(0);
    w.u8(2);
    w.u8(abAddr[0]);
    w.u8(abAddr[1]);
    w.u16(wReg);
    w.u16(static_cast<uint16_t>(lCount));
    w.u16(static_cast<uint16_t>(lFirst));
    const int iDef = wGetParseDefs(c, p, abAddr);
    saltrune::ByteReader vals(pValues, uValueBytes);
    if (iDef == DEF_ARRAY) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Writing to Array w/ vectors %d.%d.%d/%d", abAddr[0], abAddr[1], wReg,
                   static_cast<int>(lCount));
        if (xDefEntry(c, 0).bCount == 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "WHY IS THIS A STRUCTURE?");
        } else {
            // Array elements share definition 0. The loop also stops when the request's values run
            // out, so a count larger than the data reads nothing beyond it.
            for (int32_t k = 0; k < lCount && vals.uLeft() > 0; ++k) {
                vResolveType(c, p, 0, lFirst);
                uEncode(c, p, xDefEntry(c, 0), false, vals, w);
            }
        }
    } else {
        const int16_t wAt = wLocateElementInPoll(c, rec, abAddr, lFirst);
        vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: Disallowing writing to STRUCTURE=%d w/ vectors %d.%d.%d/%d", wAt,
                   abAddr[0], abAddr[1], wReg, static_cast<int>(lCount));
        // wLocateElementInPoll has replaced the register in abAddr, so the poll's base is fetched
        // anew. The difference is the index of the first definition: located at 23 with base 20
        // gives entry 3.
        TotalflowPollRecord r0 = rec;
        uint8_t abBase[ELEMENT_ADDR_SIZE];
        wGetParmsFromString(c, p, r0, abBase);
        int e = wAt - static_cast<int>(abBase[2] | (abBase[3] << 8));
        if (e < 0) e = 0;
        for (int32_t k = 0; k < lCount && vals.uLeft() > 0; ++k) {
            const ParseDefEntry d = xDefEntry(c, static_cast<size_t>(e));
            if (d.bCount != 0) {
                vVxDiagLog(uCat(p, DIAG_STATUS), "WHY IS THIS An ARRAY?");
                break;
            }
            vResolveType(c, p, static_cast<size_t>(e), lFirst);
            uEncode(c, p, xDefEntry(c, static_cast<size_t>(e)), true, vals, w);
            // Steps to the next element's definition and stops at the closing entry, so values
            // beyond the end of the structure are not encoded.
            const ParseDefEntry nx = xDefEntry(c, static_cast<size_t>(++e));
            if (nx.bCount == 0 && nx.bType == 3 && nx.bSize == 0) {
                vVxDiagLog(DIAG_DISPLAY, "Encountered end of Structure Definition Array");
                break;
            }
        }
    }
    saltrune::ByteWriter fw(c.abFrame, FRAME_MAX);
    // The header written earlier by vSuperHeader stays at the start of c.abFrame; the block goes
    // in behind it.
    fw.bSeek(16);
    bPutBlock(fw, data, static_cast<uint16_t>(w.uPos()));
    const size_t uLen = fw.uPos();
    c.lFrameLen = static_cast<int32_t>(uLen);
    vVxDiagHex(DIAG_DUMP, c.abFrame, static_cast<uint16_t>(uLen));
    vSleepUs(50000);
    c.lRecvCount = 25;
    if (bSpy) return 0;
    vVxDiagLog(DIAG_DISPLAY, "Just before iSendMsg(%d)", static_cast<int>(uLen));
    const int r = iSendMsg(c, p, c.abFrame, uLen);
    vVxDiagLog(DIAG_DISPLAY, "Finished call to iSendMsg(%d)", static_cast<int>(uLen));
    return r;
}

namespace {

// A write no poll encloses goes straight into the point database.
int iLocalSave(TotalflowContext& c, RtuNode* p, int32_t lFirst, int32_t lCount, const uint8_t* pValues, size_t uBytes) {
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "No Encapsulating Poll, Saving %d @-%d", static_cast<int>(lCount),
               static_cast<int>(lFirst));
    // The queue id comes with a poll request, so until there is one the type cannot be asked and
    // the write fails.
    if (c.lDbQid < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "No MsgSnd() of Get_Data_Type for Rtu=%d @Reg=%d: no point database yet",
                   p->lAddress, static_cast<int>(lFirst));
        return -1;
    }
    const uint16_t t = c.pDb->wType(c, p, lFirst);
    if (t == master::DBM_NO_ANSWER) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Get_Data_Type(%d) for Rtu=%d @Reg=%d", -1, p->lAddress,
                   static_cast<int>(lFirst));
        return -1;
    }
    // The width of one value in the request depends on the point's type, and both the count and
    // the byte length below are worked out from it.
    size_t uSlot = 4;
    if (t == PT_STRING32) uSlot = 32;
    else if (t == PT_STRING256) uSlot = 256;
    else if (t == PT_REAL64 || t == PT_LONG64 || t == PT_ULONG64) uSlot = 8;
    ModuleMessage* m = c.pWork;
    // No more values than the request carried and the message can take.
    size_t n = lCount > 0 ? static_cast<size_t>(lCount) : 0;
    // Whole values only: 20 bytes of 8-byte values give 2, and the last 4 bytes are left out. The
    // next line keeps 20 bytes of the message for what precedes the points.
    if (n > uBytes / uSlot) n = uBytes / uSlot;
    if (n > (MSG_PAYLOAD_MAX - 20) / uSlot) n = (MSG_PAYLOAD_MAX - 20) / uSlot;
    saltrune::dbm::WriteRequest w(*m, MT_LOCAL_SAVE, -1, p->lAddress);
    w.bBlock(lFirst);
    w.bPoints(pValues, n * uSlot, static_cast<int32_t>(n));
    c.pDb->vSend(c, m, w.uFinish());
    return 0;
}

}  // namespace

// Looks for a poll whose point range encloses the whole write and sends the values to the device
// through it; without one the write goes to iLocalSave. The first enclosing record wins.
int ProtCmd(TotalflowContext& c, RtuNode* p, ModuleMessage* m, size_t uLen) {
    vSetStation(c, p);
    saltrune::ByteReader rq = m->received(uLen);
    rq.i32();
    const int32_t lFirst = rq.i32();
    const int32_t lCount = rq.i32();
    // A message too short for its three leading numbers shows only in bOk, so nothing read from it
    // is used before this test.
    if (!rq.bOk() || lCount < 0) return ST_INVALID;
    // The values as they arrived, copied: the steps reuse the message buffer.
    uint8_t* abValues = c.abWriteValues;
    const size_t uBytes = rq.uLeft() < sizeof c.abWriteValues ? rq.uLeft() : sizeof c.abWriteValues;
    rq.bBytes(abValues, uBytes);

    TotalflowPollRecord rec;
    // Starts at the number of records, one past the last index, which stands for no poll found.
    size_t iFound = uPollRecords(p);
    int32_t lBase = 0;
    uint8_t abAddr[ELEMENT_ADDR_SIZE];
    for (size_t i = 0; bPollRecord(p, i, rec); ++i) {
        const int n = wGetParmsFromString(c, p, rec, abAddr);
        vVxDiagLog(DIAG_DISPLAY, "wLoop=%d pBytes0=%d", n, abAddr[0]);
        wGetParseDefs(c, p, abAddr);
        // A structure gets a range of 0, so only a write of no values can match it; writes that
        // carry values fall to another poll or to iLocalSave.
        const int32_t S = xDefEntry(c, 0).bCount != 0 ? rec.wCount : 0;
        vVxDiagLog(DIAG_DISPLAY, "RIS=%d/%d/%d", S, S, S);
        for (const int32_t A : {int32_t{rec.wFloatAddress}, int32_t{rec.wDouble}, int32_t{rec.wIntAddress},
                                int32_t{rec.wStringAddress}}) {
            // An address of 0 means the area is unused. With A = 100 and S = 10, five values from
            // 105 end at 110 and fit, six do not. The sums are 64-bit, so a large lFirst cannot
            // overflow into a match.
            if (A != 0 && A <= lFirst && static_cast<int64_t>(lFirst) + lCount <= static_cast<int64_t>(A) + S) {
                iFound = i;
                lBase = A;
                break;
            }
        }
        // The break above leaves only the loop over the four addresses; this one ends the search
        // through the records.
        if (iFound == i) break;
    }
    if (iFound >= uPollRecords(p)) return iLocalSave(c, p, lFirst, lCount, abValues, uBytes);
    bPollRecord(p, iFound, rec);
    char sName[64];
    uint32_t uFirstValue = 0;
    std::memcpy(&uFirstValue, abValues, uBytes >= 4 ? 4 : 0);
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol Match <%s> Offset %d/%d Data 0x%x",
               psCmdName(p, rec.acParams, sName), static_cast<int>(lFirst - lBase), static_cast<int>(lBase),
               uFirstValue);
    int r = -1;
    // Each try repeats both phases from the request on, because an unconfirmed payload cannot be
    // continued.
    for (int k = iTries(p); k > 0; --k) {
        xTf(p).phase = WritePhase::Request;
        r = iProtSendCmd(c, p, rec, lBase, lFirst, lCount, abValues, uBytes);
        if (r == 0) {
            // The payload counts only once the device has confirmed it.
            const int a = iProtRecv(c, p, -1);
            vVxDiagLog(DIAG_DISPLAY, "After ProtRecv=%d/%d", a, k - 1);
            if (a == 0) break;
            r = a == ST_TIMEOUT ? ST_TIMEOUT : ST_DATA;
        } else {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            vSleepUs(1);
        }
    }
    // Without this a later reception could be judged as a write's answer and end at its header.
    xTf(p).phase = WritePhase::Poll;
    return r == 0 ? ST_GOOD : r == -1 ? ST_TIMEOUT : r;
}

namespace {

// A freeze or pulse: a register-form write through a zeroed record.
int iCommand(TotalflowContext& c, RtuNode* p, size_t uByte) {
    // Builds a record that exists in no poll table and sends it as a write of no values, so the
    // payload is only its 10-byte head. The parameters start at raw[4]: uByte 6 sets acParams[2],
    // uByte 4 sets acParams[0], and raw[10] lands in acParams[6].
    vSetStation(c, p);
    TotalflowPollRecord rec;
    rec.wOpCode = 255;
    uint8_t raw[POLL_SIZE] = {};
    raw[uByte] = 1;
    raw[10] = 0xFF;
    std::memcpy(rec.acParams, raw + 4, sizeof rec.acParams);
    int r = -1;
    for (int k = iTries(p); k > 0; --k) {
        r = iProtSendCmd(c, p, rec, 0, 0, 0, nullptr, 0);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            continue;
        }
        // As in ProtCmd, the send alone proves nothing; a try succeeds only when the payload's
        // confirm has been received.
        r = iProtRecv(c, p, -1);
        if (r == 0) break;  // the first good answer ends it
    }
    xTf(p).phase = WritePhase::Poll;
    return r == 0 ? ST_GOOD : r == -1 ? ST_TIMEOUT : r;
}

}  // namespace

int ProtFreeze(TotalflowContext& c, RtuNode* p) { return iCommand(c, p, 6); }

int ProtPulse(TotalflowContext& c, RtuNode* p, ModuleMessage* m) {
    saltrune::ByteReader r(m->abData + 4, 20);
    const int32_t pnt = r.i32(), num = r.i32(), cnt = r.i32(), on = r.i32(), off = r.i32();
    // A negative count is refused before anything is sent.
    if (cnt < 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Cannot send a TRIP pulse in SquareD Protocol");
        return ST_DATA;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Pnt=%d Num=%d iCnt=%d On=%d Off=%d", pnt, num, cnt, on, off);
    return iCommand(c, p, 4);
}

// Sends the caller's raw bytes and puts the raw answer in their place in the same message. Returns
// the answer's length or a negative RECV_ code; c.lPassLen stays 0 on failure. The data starts at
// abData + 8, behind two 32-bit words.
int ProtPass(TotalflowContext& c, RtuNode* p, ModuleMessage* m, size_t uLen) {
    saltrune::ByteReader rq = m->received(uLen);
    rq.u32();
    uint32_t n = rq.u32();
    // No more than the request holds.
    if (n > rq.uLeft()) n = static_cast<uint32_t>(rq.uLeft());
    if (n > kPassSendMax) n = kPassSendMax;
    c.lPassLen = 0;
    const int s = iSendMsg(c, p, m->abData + 8, n);
    if (s != 0) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Passthru transmit timeout thru RTU %d", p->lAddress);
        return master::RECV_ERROR;
    }
    // The answer overwrites the request, at most kPassMax bytes. On a TCP circuit the link's
    // function returns RECV_ERROR, so the request goes out but no answer is collected.
    const int r = xTfLink(p).iRecvPass(p, m->abData + 8, kPassMax);
    if (r < 0) return r;
    const size_t k = static_cast<size_t>(r);
    // The second word held the request's length and now takes the answer's, so whoever reads the
    // message finds the count in the same place.
    saltrune::ByteWriter w(m->abData + 4, 4);
    w.u32(static_cast<uint32_t>(k));
    c.lPassLen = static_cast<int32_t>(k);
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes", static_cast<int>(k));
    vVxDiagHex(uCat(p, DIAG_DUMP), m->abData + 8, static_cast<uint16_t>(k));
    return static_cast<int>(k);
}

}  // namespace totalflow
