// The ROC request steps: the poll with its skip register, the write with
// its search for the record and area that hold the written address, and
// freeze and pulse, which ROC Plus has no request for.
#include <algorithm>
#include <cstring>

#include "roc.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace roc {

namespace {

// Joins the node's own diagnostic category with a level, so each log line in these steps follows
// the setting of the node it concerns.
uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }
// A configured count of zero or less is read as one try, so the send loops below run at least
// once.
int32_t lTries(const RtuNode* p) { return p->params.lTries > 0 ? p->params.lTries : 1; }

// Sends one value back to the register that steered the poll. It takes the node and the queue from
// c, so ProtPoll must have set lPollNode and lPollQid first.
void vSkipWriteBack(ProtControlBlock& c, uint16_t wReg, int32_t V) {
    ModuleMessage m{};
    saltrune::dbm::WriteRequest q(m, MT_REQUEST, -1, c.lPollNode);
    q.bBlock(wReg);
    q.bValue(V);
    // Sent as it always was: the payload alone, without the four bytes the
    // usual length counts for the board's type word.
    master::xDbm().iTell(m, c.lPollQid, MSG_HEAD_LEN + ModuleMessage::uSent(q.uFinish()));
}

// Registers one point-parameter entry gives each area of a record.
void vCountEntry(uint8_t t, uint8_t b, const PollRecord& r, uint16_t* R, uint16_t* I, uint16_t* S, uint16_t* D) {
    // The areas a record has decide where an entry is counted: a float area comes first, then an
    // integer area, and a string area alone comes last. Exactly the counters of configured areas
    // matter, since bFindWriteRecord passes over an area whose address is 0.
    if (r.wFloatAddress) {
        // A size above 1 marks text. It counts as one point in the string area if the record has
        // one, else one in the integer area, else one in the float area.
        if (t == 2 || t == 3) {
            if (b > 1)
                ++*(r.wStringAddress ? S : r.wIntAddress ? I : R);
            else
                ++*(r.wIntAddress ? I : R);
        } else if (t >= 4 && t <= 9) {
            // These types take two places in an integer area but a single one in the float area.
            if (r.wIntAddress)
                *I += 2;
            else
                ++*R;
        } else if (t == 10) {
            ++*R;
        } else if (t == 15) {
            // With a double area the entry is one point there; without it the same value fills two
            // float places.
            if (r.wDouble)
                ++*D;
            else
                *R += 2;
        }
    } else if (r.wIntAddress) {
        // Without a string area the text is spread over integer registers, two characters in each:
        // a size of 10 adds 5.
        if (t >= 2 && t <= 5) {
            if (b > 1) {
                if (r.wStringAddress)
                    ++*S;
                else
                    *I += b / 2;
            } else {
                ++*I;
            }
        } else if (t >= 6 && t <= 10) {
            *I += 2;
        } else if (t == 15) {
            *I += 4;
        } else {
            // The type is logged and adds nothing, so the integer area is counted shorter by that
            // entry.
            saltrune::vDiagLogEach(DIAG_STATUS, "Unknown Write Search area DTYPE=%d", t);
        }
    } else if (r.wStringAddress) {
        // With a string area alone, each entry counts as one point whatever its type or size.
        ++*S;
    }
}

}  // namespace

// V is the register's value and T the limit. The low three bits choose the comparison and codes 4
// to 7 never skip. Bit 8 is masked off here because ProtPoll has already used it to choose T: a
// test of 9 means "skip if V > T" with T read from a register.
bool bSkipPoll(uint8_t bTest, int32_t V, int32_t T) {
    switch (bTest & 7) {
    case 0: return V == T;
    case 1: return V > T;
    case 2: return V < T;
    case 3: return V != T;
    default: return false;
    }
}

// Works out the value the skip register gets after a good poll. Codes 1 to 6 count up and start
// again at 0 past their limit.
int32_t lSkipAdjust(uint8_t bCode, int32_t V, bool* pbKnown) {
    *pbKnown = true;
    // The limit itself is still a valid value: with 449, a V of 448 gives 449 and a V of 449 gives
    // 0.
    auto wrap = [&](int32_t lMax) { return V + 1 > lMax ? 0 : V + 1; };
    switch (bCode) {
    case 1: case 3: return wrap(449);
    case 2: return wrap(199);
    case 4: return wrap(23);
    case 5: return wrap(34);
    case 6: return wrap(11);
    // Counts down and stays at 0, also for a negative V.
    case 7: return V >= 1 ? V - 1 : 0;
    // V comes back unchanged and the flag tells the caller to log the code.
    default: *pbKnown = false; return V;
    }
}

// Marks the points of a failed poll invalid in the database. The record is found again by its
// opcode and float address, not by its index, and the OP_MORE_BOTH records straight after it are
// marked too, as they extend the same poll.
int wMarkPollAsBad(ProtControlBlock& c, RtuNode* p, const PollRecord& rec) {
    auto vSend = [&](int32_t lStart, int32_t lCount) {
        master::vMarkNodePointsInvalid(c.lPollQid, c.lPollNode, lStart, lCount);
    };
    const size_t n = uRecords(p);
    PollRecord x;
    size_t i = 0;
    for (; i < n; ++i)
        if (bRecord(p, i, x) && x.wOpCode == rec.wOpCode && x.wFloatAddress == rec.wFloatAddress) break;
    // The result is 0 here as well, so a caller cannot tell from it whether anything was marked.
    if (i >= n) return 0;
    vSend(x.wFloatAddress, x.wCount);
    while (++i < n && bRecord(p, i, x) && x.wOpCode == OP_MORE_BOTH) vSend(x.wFloatAddress, x.wCount);
    return 0;
}

// Runs one poll: decides by the skip register whether to poll at all, exchanges with retries,
// parses the reply, moves the skip register on and does the counting. The result is that of the
// exchange; what the parser returned is left in c.lPollResult.
int ProtPoll(ProtControlBlock& c, RtuNode* p, ModuleMessage* m) {
    saltrune::ByteReader rq(m->abData, 8);
    rq.u16();
    // The request counts records from 1, so an index of 0 becomes -1 and is refused below.
    const int iIndex = static_cast<int>(rq.u16()) - 1;
    const int32_t lReqQid = rq.i32();
    PollRecord rec;
    if (iIndex < 0 || !bRecord(p, static_cast<size_t>(iIndex), rec)) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return prot::STEP_INVALID;
    }
    // Set before the first register read, since vSkipWriteBack and wMarkPollAsBad also address the
    // database through these two fields.
    c.lPollNode = p->lAddress;
    c.lPollQid = lReqQid;
    {
        int32_t V = 0;
        // V is kept for the whole step: it decides the skip now and is the base of the adjustment
        // after the reply.
        const bool bHaveV = prot::wReadTriggerValue(c.lPollQid, _iMyMSQID, c.lPollNode, rec.wSkipRegister, &V) == 0;
        if (!bHaveV) {
            // A register that cannot be read does not hold the poll back. The warning is left out
            // for register 0, which stands for no register in this step.
            if (rec.wSkipRegister != 0)
                vVxDiagLog(uCat(p, DIAG_STATUS), "WARNING: SkipReg-%d not available", rec.wSkipRegister);
        } else {
            int32_t T = rec.wSkipValue;
            // Bit 8 turns wSkipValue from a constant into the address of a register holding the
            // limit. If that read fails, the configured number itself serves as the limit.
            if (bSkipTest(rec) & 8) {
                int32_t lDb = 0;
                if (prot::wReadTriggerValue(c.lPollQid, _iMyMSQID, c.lPollNode, rec.wSkipValue, &lDb) == 0) T = lDb;
            }
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Skip Reg=%d Val=%d Test=x%x", V, T, bSkipTest(rec));
            // A skipped poll counts as good, yet sends nothing, is not counted by vCountPoll and
            // leaves the skip register as it is.
            if (bSkipPoll(bSkipTest(rec), V, T)) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "Skipping POLL-%d", iIndex + 1);
                return prot::STEP_GOOD;
            }
        }
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "*** Poll Index %d <%s> to RTU %d ", iIndex + 1, psCmdName(rec.wOpCode),
                   p->lAddress);
        const bool bSpy = (p->params.uFlags & prot::FLAG_LISTEN_ONLY) != 0;
        // Goes down only after a failed receive, so vCountPoll can see how the poll went: with 3
        // tries and a good reply on the second it gets 2, and after three failures 0.
        int32_t lLeft = lTries(p);
        int r = prot::STEP_INVALID;
        while (lLeft > 0) {
            master::vNoteExchange(p);  // a try on the device: a refusal or silence is its
            r = iProtSendPoll(c, p, static_cast<size_t>(iIndex));
            // A transmit failure is not retried; its code becomes the result of the step.
            if (r != 0) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", p->lAddress);
                break;
            }
            // A listen-only node has its own receive routine, but the tries are counted the same
            // way.
            r = bSpy ? prot::iProtPollSpy(c, p, iIndex) : prot::iProtRecv(c, p, iIndex);
            if (r == prot::STEP_GOOD) break;
            --lLeft;
        }
        // Bytes left from a failed exchange must not reach the parser; a length of 0 takes the
        // branch below that parses nothing.
        if (r != prot::STEP_GOOD) c.lReplyLen = 0;
        if (c.lReplyLen < 2) {
            c.lPollResult = 0;
        } else {
            c.lPollResult = wParseReply(c, p, rec, c.pCmdBuf, c.lReplyLen);
            // The register moves on only after a parsed reply with result 0 or 1, and only if its
            // old value is known. Otherwise the same skip value stands for the next poll.
            if ((c.lPollResult == 0 || c.lPollResult == 1) && bSkipAdjust(rec) != 0 && bHaveV &&
                rec.wSkipRegister != 0) {
                bool bKnown = true;
                const int32_t lNew = lSkipAdjust(bSkipAdjust(rec), V, &bKnown);
                if (!bKnown)
                    vVxDiagLog(uCat(p, DIAG_STATUS), "Unknown SKIP Adjust[%d] for %d-@%d", bSkipAdjust(rec), V,
                               rec.wSkipRegister);
                // Also runs for an unknown code, in which case V is written back unchanged.
                vSkipWriteBack(c, rec.wSkipRegister, lNew);
            }
        }
        master::vCountPoll(p, lLeft);
        if (r != prot::STEP_GOOD) wMarkPollAsBad(c, p, rec);
        return r;
    }
}

// Finds the first record with an area that holds the whole range from A to A + N - 1. The size of
// an area is not stored but worked out from the opcode and, for 166 and 167, from the parameter
// table. out and wBase are set only on a match.
bool bFindWriteRecord(RtuNode* p, int32_t A, int32_t N, PollRecord& out, uint16_t& wBase) {
    // Summed in 64 bits, because A + N may pass the range of int32_t.
    const int64_t lEnd = static_cast<int64_t>(A) + N;
    PollRecord r;
    for (size_t i = 0; bRecord(p, i, r); ++i) {
        // Counts start at zero for each record. A record whose opcode is not handled below keeps
        // them at zero and cannot match a range of one or more values.
        uint16_t R = 0, I = 0, S = 0, D = 0;
        uint8_t pb[64] = {};
        // The buffer is zeroed first, so parameters missing from the text read as 0. A text with
        // '@' makes this call ask the point database, once for each such record searched.
        const int n = wGetParmsFromString(r, pb, sizeof pb);
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "wLoop=%d pBytes0=%d", n, pb[0]);
        if (r.wOpCode == 7 || r.wOpCode == 8) {
            R = 6;
            I = 6;
        } else if (r.wOpCode == 166 || r.wOpCode == 167) {
            const uint8_t t = pb[0];
            const char* sName = nullptr;
            if (t == 112 || t == 113 || t == 114 || t == 115 || t == 116 || t == 124) {
                // Static because sName points into it after this block has ended.
                static char ac[8];
                std::snprintf(ac, sizeof ac, "%u", t);
                sName = ac;
            } else if (t >= 125 && t <= 135) {
                // Types 125 to 135 share one table.
                sName = "125";
            }
            size_t uBytes = 0;
            const uint8_t* list = sName ? pTable(sName, &uBytes) : nullptr;
            if (list) {
                // The end entry closes each table; it is no parameter.
                const size_t nEntries = uBytes / 3 - 1;
                // A zero third byte means the number of parameters comes from the low byte of the
                // record's count.
                size_t uParms = pb[2] ? pb[2] : (r.wCount & 0xFF);
                const size_t uFirst = pb[3];
                const size_t uFrom = std::min(uFirst, nEntries);
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "BtsFrmStr %d/%d/%d Op=%d DfSz=%d", t, pb[1], static_cast<int>(uParms),
                           r.wOpCode, static_cast<int>(3 * (nEntries - uFrom)));
                // Byte 3k + 1 of the table is the type and 3k + 2 the size. With pb[3] = 2 and 3
                // parameters, entries 2, 3 and 4 are counted; the table's end stops the loop
                // earlier.
                for (size_t k = uFrom; k < nEntries && uParms > 0; ++k, --uParms)
                    vCountEntry(list[3 * k + 1], list[3 * k + 2], r, &R, &I, &S, &D);
            }
        }
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "RIS=%d/%d/%d", R, I, S);
        const struct {
            uint16_t wAt, wPoints;
        } areas[] = {{r.wFloatAddress, R}, {r.wDouble, D}, {r.wIntAddress, I}, {r.wStringAddress, S}};
        // Address 0 means the record lacks that area. An area at 101 with 6 points ends before
        // 107, so a write of 4 values at 103 fits (103 + 4 = 107) and one of 5 does not.
        for (const auto& a : areas)
            if (a.wAt != 0 && a.wAt <= A && static_cast<int64_t>(a.wAt) + a.wPoints >= lEnd) {
                out = r;
                wBase = a.wAt;
                return true;
            }
    }
    return false;
}

// Writes values to the device. A match in the command table comes first, then the search of the
// poll records, then a default write. A transmit failure returns at once, while a bad reply is
// tried again.
int ProtCmd(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    const int32_t A = rq.i32();
    const int32_t N = rq.i32();
    const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
    // Twelve bytes come before the values. Dividing the rest by 4, rather than multiplying N,
    // keeps a huge N from overflowing: 20 bytes carry (20 - 12) / 4 = 2 values, so N = 3 is
    // refused.
    if (N <= 0 || uHave < 12 || static_cast<size_t>(N) > (uHave - 12) / 4) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Write of %d values to RTU %d carries %zu bytes", N, p->lAddress,
                   uHave > 12 ? uHave - 12 : 0);
        return prot::STEP_INVALID;
    }
    saltrune::ByteReader rv(_pMsg->abData + 12, 4);
    // The first value is read for the log lines only.
    const int32_t W = rv.i32();
    // Global, so it is cleared for each command; otherwise the choice made for an earlier one
    // would still hold.
    _iUseTLPs = 0;
    PollRecord rec;
    uint16_t wBase = 0;
    bool bFound = false;
    // Only opcodes 10 and 11 are accepted from the command table. The base is then the address
    // itself, which makes the logged offset 0.
    if (pCreateCmdTable(p, A, &rec) && (rec.wOpCode == 10 || rec.wOpCode == 11)) {
        _iUseTLPs = 1;
        wBase = static_cast<uint16_t>(A);
        bFound = true;
    }
    if (!bFound) bFound = bFindWriteRecord(p, A, N, rec, wBase);
    if (bFound) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol Match <%s> Offset %d/%d Data 0x%x", psCmdName(rec.wOpCode),
                   A - wBase, wBase, W);
    } else {
        // Starts from an empty record, since pCreateCmdTable may have filled rec with one that was
        // not accepted.
        rec = PollRecord{};
        rec.wOpCode = OP_DEFAULT_WRITE;
        rec.wCount = 8192;
        // Addresses above 40000 count from 40001, the others from 1: 40010 is logged as offset 9.
        rec.wFloatAddress = A > 40000 ? 40001 : 1;
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol Dflt <%s> Addr %d Data %d", psCmdName(OP_DEFAULT_WRITE),
                   A - rec.wFloatAddress, W);
        wBase = 0;
    }
    int r = prot::STEP_INVALID;
    for (int32_t i = 0; i < lTries(p); ++i) {
        r = iProtSendCmd(c, p, rec, wBase);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        // Index -1 stands for a command, which has no poll record of its own.
        r = prot::iProtRecv(c, p, -1);
        if (r == prot::STEP_GOOD) break;
    }
    return r;
}

namespace {

// Shared by both steps. The record is empty but for its opcode, and the base is 0, so no poll
// record or address takes part.
int iFreezeOrPulse(ProtControlBlock& c, RtuNode* p) {
    PollRecord rec;
    rec.wOpCode = OP_MORE_BOTH;
    int r = prot::STEP_INVALID;
    for (int32_t i = 0; i < lTries(p); ++i) {
        r = iProtSendCmd(c, p, rec, 0);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        r = prot::iProtRecv(c, p, -1);
    }
    return r;
}

}  // namespace

int ProtFreeze(ProtControlBlock& c, RtuNode* p) { return iFreezeOrPulse(c, p); }

// The request's five numbers are logged, and only the count has an effect: a negative one asks for
// a trip and is refused with STEP_DATA before anything is sent.
int ProtPulse(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader r(_pMsg->abData + 4, 20);
    // The initializers run from left to right, so the order of the names must stay the order of
    // the fields in the message.
    const int32_t lPoint = r.i32(), lNum = r.i32(), lCnt = r.i32(), lOn = r.i32(), lOff = r.i32();
    if (lCnt < 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Cannot send a TRIP pulse in SquareD Protocol");
        return prot::STEP_DATA;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Pnt=%d Num=%d iCnt=%d On=%d Off=%d", lPoint, lNum, lCnt, lOn, lOff);
    return iFreezeOrPulse(c, p);
}

}  // namespace roc
