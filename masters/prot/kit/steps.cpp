// The request steps of a Prot-family master (poll, write, freeze, pulse,
// pass-through), each a bounded number of tries, and the link tables of
// the circuits beneath them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "prot.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

namespace prot {

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

const char* sName(uint16_t w) {
    return _pProtocol && _pProtocol->sFunctionName ? _pProtocol->sFunctionName(w) : "?";
}

// A configured count of zero or less still gives one try, so the loops below send at least once
// and do not fall through with their initial STEP_INVALID.
int32_t lTries(const RtuNode* p) { return p->params.lTries > 0 ? p->params.lTries : 1; }

// nanosleep writes the unslept remainder back into t, so a signal only splits the pause and does
// not shorten it. For example, 1500 ms becomes 1 s and 500000000 ns; zero or a negative value
// returns at once.
void vSleepMs(int32_t lMs) {
    if (lMs <= 0) return;
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The fixed records of the freeze and pulse requests.
ProtPollRecord xFixed(uint16_t wCount, uint16_t wDbStart) {
    // POLL_CONTINUATION and a global node of -1 are the same for both requests; only the count and
    // the start tell a freeze (0, 1) from a pulse (1, 256).
    ProtPollRecord r;
    r.wFunction = rc::POLL_CONTINUATION;
    r.wDevCount = wCount;
    r.wDbStart = wDbStart;
    r.lGlobalNode = -1;
    return r;
}

// Freeze and pulse change the device: the first good reply ends them.
int iOnce(ProtControlBlock& c, RtuNode* p, const ProtPollRecord& rec) {
    int r = STEP_INVALID;
    for (int32_t i = 0; i < lTries(p); ++i) {
        // A send that fails ends the request at once. Only a try that was sent and got no good
        // reply uses up the loop, and the last receive result is what the caller sees.
        r = _pProtocol->iProtSendCmd(c, p, rec);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        r = iProtRecv(c, p, -1);
        if (r == STEP_GOOD) break;
    }
    return r;
}

}  // namespace

int iMsSinceSend(const ProtControlBlock& c) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long sec = now.tv_sec - timezone - c.sendTime.tv_sec;
    long us = now.tv_usec - c.sendTime.tv_usec;
    if (us < 0) {
        --sec;
        us += 1000000;
    }
    return static_cast<int>(sec * 1000 + us / 1000);
}

int32_t GetGdbmMSQID() {
    const int32_t q = MSQID_Find_Root("DBM");
    if (q < 0) vVxDiagLog(DIAG_ERROR, "Failed to find global dest. DBM");
    return q;
}

void vGetRes(int iSemId) { master::vGetRes(iSemId); }
void vRelRes(int iSemId) { master::vRelRes(iSemId); }

// Works from the poll number in the message: it finds the record, settles where the result goes,
// runs the tries, then parses whatever reply is left in c.pCmdBuf. The number counts from 1, so a
// 0 becomes index -1 and is refused before anything is sent.
int ProtPoll(ProtControlBlock& c, RtuNode* p, ModuleMessage* m) {
    saltrune::ByteReader rq(m->abData, 8);
    rq.u16();
    const int iIndex = static_cast<int>(rq.u16()) - 1;
    const int32_t lReqQid = rq.i32();
    c.lPollResult = 0;
    ProtPollRecord rec;
    if (iIndex < 0 || !bPollRecord(p, static_cast<size_t>(iIndex), rec)) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Scan %d not a Poll", iIndex);
        return STEP_INVALID;
    }
    if (rec.lGlobalNode != -1) {
        // bGdbmAsked limits the queue lookup to one attempt per control block here. After a failed
        // lookup lGdbmQid stays negative, and later global polls carry that value in lPollQid
        // without searching again.
        if (c.lGdbmQid < 0 && !c.bGdbmAsked) {
            c.lGdbmQid = GetGdbmMSQID();
            c.bGdbmAsked = true;
        }
        c.lPollNode = rec.lGlobalNode;
        c.lPollQid = c.lGdbmQid;
    } else {
        c.lPollNode = p->lAddress;
        c.lPollQid = lReqQid;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "*** Poll Index %d FC %s to RTU %d ", iIndex + 1, sName(rec.wFunction),
               p->lAddress);
    const bool bSpy = (p->params.uFlags & FLAG_LISTEN_ONLY) != 0;
    // Counts the tries still left, and falls only after a try that was sent and got no good reply.
    // With 3 tries and a good reply on the second, vCountPoll receives 2; it receives 0 when all
    // of them went unanswered or were answered badly.
    int32_t lLeft = lTries(p);
    int r = STEP_INVALID;
    while (lLeft > 0) {
        master::vNoteExchange(p);  // a try on the device: a refusal or silence is its
        r = _pProtocol->iProtSendPoll(c, p, rec);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "Poll transmit timeout trying RTU %d", p->lAddress);
            break;
        }
        // A listen-only RTU takes its reply from the frames the spy thread has stored, while other
        // RTUs read from their circuit. Both routes leave the result in c.lReplyLen for the parse
        // below.
        r = bSpy ? iProtPollSpy(c, p, iIndex) : iProtRecv(c, p, iIndex);
        if (r == STEP_GOOD) break;
        --lLeft;
    }
    // A receiver can set lReplyLen and still fail, as iRecvMsgCom does for end code 0xDE. Clearing
    // it here, before the parse, keeps the data of a failed poll out of wParseReply, which is
    // called only for two bytes or more.
    if (r != STEP_GOOD) c.lReplyLen = 0;
    c.lPollResult = c.lReplyLen < 2 ? 0 : _pProtocol->wParseReply(c, p, rec, c.pCmdBuf, c.lReplyLen);
    master::vCountPoll(p, lLeft);
    if (r != STEP_GOOD) wMarkPollAsBad(c, p, rec);
    return r;
}

// Takes the first point A and the count N from offset 4 of the request, with the values following
// from offset 12. The write borrows the poll record that covers its points, so that it goes out
// with that record's function, or a default record if none does.
int ProtCmd(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    const int32_t A = rq.i32();
    const int32_t N = rq.i32();
    // The values the request really carries.
    const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
    // The test for 12 bytes must come before the subtraction, which is unsigned and would wrap.
    // Dividing the room instead of multiplying N avoids an overflow: a request of 20 bytes holds
    // (20 - 12) / 4 = 2 values, so N = 3 is refused.
    if (N <= 0 || uHave < 12 || static_cast<size_t>(N) > (uHave - 12) / 4) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Write of %d values to RTU %d carries %zu bytes", N, p->lAddress,
                   uHave > 12 ? uHave - 12 : 0);
        return STEP_INVALID;
    }
    saltrune::ByteReader rv(_pMsg->abData + 12, 4);
    const int32_t lFirst = rv.i32();
    ProtPollRecord rec;
    bool bFound = false;
    // The whole write must fit in one record: start 100 with 10 points takes A = 105, N = 5, but
    // not N = 6. The end is summed in 64 bits because A + N may pass the 32-bit range. bFound is
    // tested before the next record is read, so rec keeps the match.
    for (size_t i = 0; i < uPollRecords(p) && !bFound; ++i)
        bFound = bPollRecord(p, i, rec) && rec.wDbStart <= A &&
                 static_cast<int64_t>(rec.wDbStart) + rec.wPoints >= static_cast<int64_t>(A) + N;
    if (bFound) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol Match FC %s Addr %d Data %d", sName(rec.wFunction),
                   A - rec.wDbStart, lFirst);
    } else {
        // The search leaves the last record it read in rec, so it is cleared before the defaults
        // go in. Point 40010 gets start 40001 and offset 9; point 40000 still belongs to the lower
        // range, which starts at 1.
        rec = ProtPollRecord{};
        rec.wFunction = 13;
        rec.wPoints = 8192;
        rec.wDbStart = A > 40000 ? 40001 : 1;
        rec.wKind = A > 40000 ? 4 : 1;
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "---Protocol Dflt FC %s Addr %d Data %d", sName(rec.wFunction),
                   A - rec.wDbStart, lFirst);
    }
    int r = STEP_INVALID;
    for (int32_t i = 0; i < lTries(p); ++i) {
        r = _pProtocol->iProtSendCmd(c, p, rec);
        if (r != 0) {
            vVxDiagLog(uCat(p, DIAG_STATUS), "Command transmit timeout");
            return r;
        }
        if (rec.wFunction == rc::POLL_CONTINUATION) {
            // No reply comes to such a write; each try is one more send, and
            // the tries bound them.
            master::vGiveBackPort();
            // The pause comes after the port is given back, so that other RTUs on the same line
            // need not wait through it.
            vSleepMs(p->params.lDelay);
            r = STEP_GOOD;
            continue;
        }
        r = iProtRecv(c, p, -1);
        if (r == STEP_GOOD) break;
    }
    return r;
}

int ProtFreeze(ProtControlBlock& c, RtuNode* p) { return iOnce(c, p, xFixed(0, 1)); }

int ProtPulse(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader r(_pMsg->abData + 4, 20);
    // The operands lie one after another in the message, so the order of these reads matters. Only
    // lCnt decides anything here: a negative one is refused before a send.
    const int32_t lPoint = r.i32(), lNum = r.i32(), lCnt = r.i32(), lOn = r.i32(), lOff = r.i32();
    if (lCnt < 0) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Cannot send a TRIP pulse in SquareD Protocol");
        return STEP_DATA;
    }
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Pnt=%d Num=%d iCnt=%d On=%d Off=%d", lPoint, lNum, lCnt, lOn, lOff);
    return iOnce(c, p, xFixed(1, 256));
}

// The length stands at offset 4 and the bytes at offset 8. It is checked against both limits
// before the copy, since it comes from the request itself.
int iSendPass(ProtControlBlock& c, RtuNode* p) {
    saltrune::ByteReader r(_pMsg->abData + 4, 4);
    const uint32_t uLen = r.u32();
    // No more than the request holds, and no more than a frame can take.
    const size_t uHeld = master::uPassBytesHeld();
    if (uLen == 0 || uLen > uHeld || uLen > XMIT_SIZE) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Pass-thru of %u bytes to RTU %d holds %zu", uLen, p->lAddress, uHeld);
        return STEP_INVALID;
    }
    std::memcpy(c.pCmdBuf, _pMsg->abData + 8, uLen);
    // Sending from pCmdBuf and not from abXmit is what makes iSendMsgCom pass the bytes on without
    // the protocol's line framing.
    const int s = iSendMsg(c, p, c.pCmdBuf, uLen);
    if (s != 0) vVxDiagLog(uCat(p, DIAG_STATUS), "Passthru transmit timeout thru RTU %d", p->lAddress);
    return s;
}

int iRecvPass(ProtControlBlock& c, RtuNode* p) { return xProtLink(p).iRecvPass(c, p); }

namespace {

// The reply overwrites the request in the same message, with its bytes from offset 8 and its
// length at offset 4. lPassLen hands the same length to ProtPass.
int iRecvPassCom(ProtControlBlock& c, RtuNode* p) {
    const int n = master::iComRecvPass(p, _pMsg->abData + 8, PASS_REPLY_MAX);
    if (n == master::RECV_NO_REPLY) return STEP_TIMEOUT;
    if (n < 0) return STEP_INVALID;
    saltrune::ByteWriter w(_pMsg->abData + 4, 4);
    w.u32(static_cast<uint32_t>(n));
    c.lPassLen = n;
    vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", n, iMsSinceSend(c));
    master::vDumpFrame(p, uCat(p, DIAG_DUMP), _pMsg->abData + 8, static_cast<size_t>(n));
    return STEP_GOOD;
}

int iSendNet(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) {
    return _pProtocol && _pProtocol->iNetSend ? _pProtocol->iNetSend(c, p, pFrame, n) : STEP_INVALID;
}

int iSendOwn(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) {
    return _pProtocol && _pProtocol->iOwnSend ? _pProtocol->iOwnSend(c, p, pFrame, n) : STEP_DATA;
}

// A protocol without a serial receiver of its own gets the Host Link one.
int iRecvCom(ProtControlBlock& c, RtuNode* p) {
    return _pProtocol && _pProtocol->iSerialRecv ? _pProtocol->iSerialRecv(c, p) : iRecvMsgCom(c, p);
}

int iRecvNone(ProtControlBlock&, RtuNode*) {
    vVxDiagLog(DIAG_ERROR, "RCV Invalid circuit type");
    return STEP_INVALID;
}

int iRecvOwn(ProtControlBlock& c, RtuNode* p) {
    return _pProtocol && _pProtocol->iOwnRecv ? _pProtocol->iOwnRecv(c, p) : iRecvNone(c, p);
}

int iRecvNet(ProtControlBlock& c, RtuNode* p) {
    return _pProtocol && _pProtocol->iNetRecv ? _pProtocol->iNetRecv(c, p) : iRecvNone(c, p);
}

int iRecvPassNone(ProtControlBlock&, RtuNode*) { return STEP_INVALID; }

int iRecvPassOwn(ProtControlBlock& c, RtuNode* p) {
    return _pProtocol && _pProtocol->iOwnPassEnd ? _pProtocol->iOwnPassEnd(c, p) : STEP_INVALID;
}

const ProtLink kSerialLink{iSendMsgCom, iRecvCom, iRecvPassCom};
// A network circuit has no pass-through receiver, so ProtPass ends there with RECV_ERROR even when
// the send succeeded.
const ProtLink kNetLink{iSendNet, iRecvNet, iRecvPassNone};
const ProtLink kOwnLink{iSendOwn, iRecvOwn, iRecvPassOwn};

// The circuits with a table of the family's; any other is the program's own.
struct CircuitLink {
    int32_t lType;
    const ProtLink* pLink;
};
constexpr CircuitLink kCircuitLinks[] = {
    {master::CIRCUIT_SERIAL, &kSerialLink},
    {master::CIRCUIT_TCP, &kNetLink},
};

}  // namespace

// A circuit type absent from the table falls to kOwnLink, whose functions return an error when the
// protocol supplies no hook. The caller therefore gets a usable link for whatever type is
// configured.
const ProtLink& xProtLink(const RtuNode* p) {
    for (const CircuitLink& e : kCircuitLinks)
        if (e.lType == p->lCircuitType) return *e.pLink;
    return kOwnLink;
}

int ProtPass(ProtControlBlock& c, RtuNode* p) {
    c.lPassLen = 0;
    int r = iSendPass(c, p);
    // A result above zero would read as a byte count to the caller, so a positive send error is
    // negated.
    if (r != 0) return r > 0 ? -r : r;
    r = iRecvPass(c, p);
    if (r != STEP_GOOD) return r == STEP_TIMEOUT ? master::RECV_NO_REPLY : master::RECV_ERROR;
    return c.lPassLen;
}

// The time is stamped before the send, so the milliseconds logged at the receive include the
// transmission. The shift by timezone must match the one in iMsSinceSend.
int iSendMsgQuiet(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    c.sendTime.tv_sec = now.tv_sec - timezone;
    c.sendTime.tv_usec = now.tv_usec;
    return xProtLink(p).iSend(c, p, pFrame, n);
}

int iSendMsg(ProtControlBlock& c, RtuNode* p, const uint8_t* pFrame, size_t n) {
    const int r = iSendMsgQuiet(c, p, pFrame, n);
    if (r == 0) {
        // Logged only after a successful send. The dump shows the frame as handed in, before any
        // line framing that iSendMsgCom adds.
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Sending %d bytes", static_cast<int>(n));
        master::vDumpFrame(p, uCat(p, DIAG_DUMP), pFrame, n);
    }
    return r;
}

// The index that callers pass is not used. Only the dump length is clamped to the command buffer;
// c.lReplyLen keeps the value the receiver set.
int iProtRecv(ProtControlBlock& c, RtuNode* p, int) {
    const int r = xProtLink(p).iRecv(c, p);
    if (r == STEP_GOOD) {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Received %d bytes of data in (%dmsec)", c.lReplyLen, iMsSinceSend(c));
        const int32_t n = std::clamp<int32_t>(c.lReplyLen, 0, static_cast<int32_t>(CMD_BUF_SIZE));
        master::vDumpFrame(p, uCat(p, DIAG_DUMP), c.pCmdBuf, static_cast<size_t>(n));
    }
    return r;
}

}  // namespace prot
