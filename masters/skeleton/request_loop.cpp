// The main thread's request loop: configuration, polls, writes,
// pass-through and protocol conversion, answered one at a time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

// Requests come as often as the other modules (and the hosts behind a
// slave) send them.
saltrune::DiagRate g_xNoRtu("master.nortu");
saltrune::DiagRate g_xStray("master.stray");
saltrune::DiagRate g_xUnknown("master.unknown");

constexpr long kTypeQuery = 1923;
constexpr size_t kPassHead = 20;                 // send size of a pass-through reply without bytes
// A pass-through reply is cut at this many bytes, so that head and bytes together stay within
// MSG_TEXT_MAX.
constexpr size_t kPassMax = MSG_TEXT_MAX - kPassHead;
constexpr size_t kTextPiece = 48;
constexpr size_t kHexPiece = 128;
constexpr useconds_t kPiecePause = 30000;
constexpr int32_t kStopFallbackMs = 10000; // the control thread ends the process well before

// Stays -1 until vCopyToScan finds the queue; an id once found is kept, a failed lookup is tried
// again at the next copy.
int32_t g_iScanMSQID = -1;
// A buffer apart from _pMsg, which still holds the request being served while points are marked
// invalid.
ModuleMessage g_qualityMsg;  // failed-poll quality writes (main thread)

// nanosleep writes the time still to go back into t, so a sleep broken by a signal goes on with
// the rest instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void vSleepMs(int32_t lMs) {
    timespec t{lMs / 1000, static_cast<long>(lMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// off counts from abData. The offsets in comments such as "count at 20" count from 12 bytes
// earlier, so that count is read here with off 8.
int32_t lI32At(const ModuleMessage* m, size_t off) {
    saltrune::ByteReader r(m->abData + off, 4);
    return r.i32();
}
void vI32At(ModuleMessage* m, size_t off, int32_t v) {
    saltrune::ByteWriter w(m->abData + off, 4);
    w.i32(v);
}

// Error reply of a poll, write or pass-through: code at 12, the request's
// first payload word moved behind it.
size_t uDeviceError(ModuleMessage* m, int32_t lCode, int32_t lWord0, size_t uSize) {
    m->uCmd |= MSG_REPLY | MSG_ERROR;
    // This store overwrites the word lWord0 came from, so callers read it beforehand and pass it
    // by value.
    vI32At(m, 0, lCode);
    vI32At(m, 4, lWord0);
    return uSize;
}

// Error reply of a configure, a conversion or an unknown command: the code is the whole payload,
// without the request's first word behind it.
size_t uPlainError(ModuleMessage* m, int32_t lCode) {
    m->uCmd |= MSG_REPLY | MSG_ERROR;
    vI32At(m, 0, lCode);
    return uSendLen(4);
}

// Runs one device request from start to end: finds the RTU, refuses a request that comes too late,
// calls the engine, and turns its result into a reply in the buffer that brought the request. Each
// path leaves its send size in s; the sending itself is left to vRequestLoop.
void vServeDevice(const MasterEngine& e, ModuleMessage* m, uint32_t uCmd, size_t uLen, Served& s) {
    _lPThruCmd = 0;
    vDbmGoneForget();
    _uRequestLen = uLen;
    const uint16_t wRtu = m->reader().u16();
    // Kept before the engine runs or an error is written, as both may change the message.
    const int32_t lWord0 = lI32At(m, 0);
    RtuNode* p = pFindRtu(wRtu);
    if (!p) {
        saltrune::vDiagLogRated(g_xNoRtu, DIAG_ERROR, "Cmd failed, RTU %d not configured", wRtu);
        s.uSize = uDeviceError(m, ERR_NOT_FOUND, lWord0, uSendLen(4));
        return;
    }
    // Set ahead of the refusal and the engine call, so that the loop keeps the RTU's pause after a
    // refused or failed request too.
    s.lDelay = p->params.lDelay;
    const uint16_t cat = p->wDiagCategory;
    // Stands before any engine call: a refused request does not reach the device, and its
    // requester gets ERR_BUSY. bRefuseLate uses p unchecked, so the lookup has to come first.
    if (bRefuseLate(p, uCmd, uLen)) {
        s.uSize = uDeviceError(m, ERR_BUSY, lWord0, 20);
        if (p->params.uFlags & RTUF_COPY_SCAN) vCopyToScan(p, s.iTo, s.uSize);
        return;
    }
    int r = 0;
    bool bGood = false;
    switch (uCmd) {
    case CMD_POLL:
        // An engine with its own device lines gets no line here. sPollLine is a format that takes
        // the 16-bit word at payload offset 2 and then the RTU; the built-in text takes the single
        // byte at that offset.
        if (e.log.bOwnDeviceLines) {
        } else if (e.log.sPollLine) {
            uint16_t wPoll;
            std::memcpy(&wPoll, m->abData + 2, 2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), e.log.sPollLine, wPoll, wRtu);
#pragma GCC diagnostic pop
        } else {
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Poll(%d) Command to RTU %d ", m->abData[2], wRtu);
        }
        // The two health calls enclose the engine's poll: the first clears the fault and exchange
        // notes, the poll may set them, the second makes Up or Down of them and r. Writes and
        // pass-throughs have no such pair here and leave the state alone.
        vHealthBegin(p);
        r = e.calls.iPoll ? e.calls.iPoll(p) : RESULT_INVALID;
        vHealthAfterPoll(p, r);
        bGood = bResultGood(r);
        if (bGood) {
            // The second payload word carries the engine's own reply value, or the plain result
            // where it has no lPollReply.
            vI32At(m, 4, e.calls.lPollReply ? e.calls.lPollReply(p, r) : r);
            s.uSize = e.loop.uPollReplySize;
        }
        break;
    case CMD_WRITE_DATA: {
        const int32_t lAddress = lI32At(m, 4);
        const int32_t lCount = lI32At(m, 8);
        if (!e.log.bOwnDeviceLines)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Write data to RTU %d @ %05d, %d points", wRtu,
                       static_cast<int>(lAddress), static_cast<int>(lCount));
        vFindLogArea(p);
        char sText[LOG_TEXT_MAX] = {};
        const bool bLog = bHasLogArea(p);
        if (bLog) {
            // The values as they came: at most what the message carried.
            int32_t alValues[8] = {};
            // Address and count take the payload up to 12, the values follow. With 22 payload
            // bytes there are (22 - 12) / 4 = 2 whole values, so a count of 5 still logs 2. The
            // list stops at 8, and a negative count logs none.
            const size_t uHave = ModuleMessage::uHave(uLen) > 12 ? (ModuleMessage::uHave(uLen) - 12) / 4 : 0;
            const size_t n = std::min<size_t>({uHave, 8, lCount > 0 ? static_cast<size_t>(lCount) : 0});
            for (size_t i = 0; i < n; ++i) alValues[i] = lI32At(m, 12 + 4 * i);
            const std::time_t now = std::time(nullptr);
            std::tm t{};
            localtime_r(&now, &t);
            // The text is made before iWrite, while the message still holds the request's values;
            // the outcome joins it in vWriteCommandLog after the write.
            uLogText(sText, t, lAddress, lCount, alValues, n, e.log.lLogHexFrom);
            // Works on the whole text and changes a to f alone: 0x1af becomes 0x1AF, the x stays
            // small.
            if (e.log.bLogUpperHex)
                for (char& ch : sText)
                    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
        }
        r = e.calls.iWrite ? e.calls.iWrite(p) : RESULT_INVALID;
        // A write is good on RESULT_GOOD alone, where a poll goes by bResultGood.
        bGood = r == RESULT_GOOD;
        if (bLog) vWriteCommandLog(p, sText, bGood);
        if (bGood) s.uSize = 24;
        break;
    }
    case CMD_FREEZE:
    case CMD_PULSE:
        if (!e.log.bOwnDeviceLines)
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY),
                       uCmd == CMD_FREEZE ? "Accumulator freeze to RTU %d " : "Pulse Command to RTU %d ", wRtu);
        // xServeRequest sends a freeze or pulse here only if the engine has the call, so
        // RESULT_INVALID is just the fallback.
        r = uCmd == CMD_FREEZE ? (e.calls.iFreeze ? e.calls.iFreeze(p) : RESULT_INVALID)
                               : (e.calls.iPulse ? e.calls.iPulse(p) : RESULT_INVALID);
        bGood = r == RESULT_GOOD;
        if (bGood) s.uSize = 24;
        break;
    case CMD_PASS_THRU:
        // Set for the time of the pass-through's log line and iPass, and cleared right after, so
        // that no later request runs with it.
        _lPThruCmd = 1;
        if (e.log.sPassLine) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), e.log.sPassLine, wRtu);
#pragma GCC diagnostic pop
        } else {
            vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Pass-thru to RTU %d (%s)", wRtu,
                       e.log.sPassMode ? e.log.sPassMode() : "Generic");
        }
        r = e.calls.iPass ? e.calls.iPass(p) : RESULT_INVALID;
        _lPThruCmd = 0;
        // A negative value is a receive code, not a RESULT_ code, and has to be translated before
        // the error lookup below. What is neither a framing error nor a RECV_ERROR under
        // bPassFailInvalid counts as a time-out.
        if (r < 0) {
            // A reply that failed its check is a framing error.
            if (r == RECV_FRAMING)
                r = RESULT_FRAMING;
            else
                r = r == RECV_ERROR && e.loop.bPassFailInvalid ? RESULT_INVALID : RESULT_TIMEOUT;
        } else {
            bGood = true;
            // A reply of 100 bytes gives a send size of 120; the loop takes the 20 off again to
            // learn how many bytes to log.
            s.uSize = kPassHead + std::min(static_cast<size_t>(r), kPassMax);
            s.bPassLog = true;
        }
        break;
    }
    if (!bGood) {
        // An engine with its own table decides code and text; the others share xMapResult.
        const ResultError x = e.loop.xResultError ? e.loop.xResultError(r) : xMapResult(r);
        // A failed poll is shown by the RTU's down line, once; a failed
        // write or pass-through was asked for by someone and stays a status.
        const uint16_t uLevel = uCmd == CMD_POLL ? DIAG_DISPLAY : DIAG_STATUS;
        // The texts are the constant table of xMapResult, each with one %d.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vVxDiagLog(uRtuDiag(cat, uLevel), x.sLog, wRtu);
#pragma GCC diagnostic pop
        if (r == RESULT_FRAMING && wGarbage > 0)
            vDumpFrame(p, uRtuDiag(cat, DIAG_DUMP), abGarbage, std::min<size_t>(wGarbage, sizeof abGarbage));
        s.uSize = uDeviceError(m, x.iCode, lWord0, e.loop.uErrorReplySize);
    }
    // Failed replies are copied as well. The copy is made here because _pMsg now holds the
    // finished reply and the next request will overwrite it.
    if (p->params.uFlags & RTUF_COPY_SCAN) vCopyToScan(p, s.iTo, s.uSize);
}

void vServeConfigure(const MasterEngine& e, ModuleMessage* m, size_t uLen, Served& s) {
    saltrune::ByteReader r = m->received(uLen);
    const std::string_view sv = r.sCString();
    if (!r.bOk() || sv.empty()) {
        vVxDiagLog(DIAG_ERROR, "Failed to open %s config.", "(no file name)");
        s.uSize = uPlainError(m, ERR_DEVICE);
        return;
    }
    char sPath[MSG_PAYLOAD_ROOM];
    // sv is a view with a length, while iConfigureRtu takes a C string, so the name is copied and
    // ended here.
    std::memcpy(sPath, sv.data(), sv.size());
    sPath[sv.size()] = 0;
    const int rc = iConfigureRtu(e, sPath);
    s.uSize = rc ? uPlainError(m, rc) : uSendLen(4);
}

// The converter works on the message itself; the RTU is looked up merely for its delay. An unknown
// unit falls back to RTU 0, and without that one s.lDelay keeps its initial value. The engine must
// have iConvert, which xServeRequest checks.
void vServeConvert(const MasterEngine& e, ModuleMessage* m, Served& s) {
    saltrune::ByteReader r(m->abData + 8, 2);
    // Read before iConvert, which may rewrite the message.
    const uint16_t wUnit = r.u16();
    const RtuNode* p = pFindRtu(wUnit);
    if (!p) p = pFindRtu(0);
    if (p) s.lDelay = p->params.lDelay;
    const int n = e.calls.iConvert(m);
    // A negative result is an error code with its sign turned, so -5 is answered as 5; zero and
    // above is the size of the reply.
    if (n < 0) {
        s.uSize = uPlainError(m, -n);
        return;
    }
    // The converter expects its own queue in the reply.
    m->iReplyId = s.iTo;
    s.uSize = std::min(static_cast<size_t>(n), MSG_TEXT_MAX);
}

}  // namespace

// Results without a case, RESULT_TIMEOUT among them, are shown as a time-out. They share
// ERR_INVALID with RESULT_INVALID, so the reply's code does not tell the two apart; the log text
// does. A new text needs exactly one %d, as the RTU address is the one argument passed with it.
ResultError xMapResult(int iResult) {
    switch (iResult) {
    case RESULT_DATA: return {ERR_DATA, "Poll response data error from RTU %d"};
    case RESULT_FRAMING: return {ERR_FRAMING, "Poll response framing error from RTU %d"};
    case RESULT_BUSY: return {ERR_BUSY, "RTU %d BUSY"};
    case RESULT_RANGE: return {ERR_NOT_FOUND, "Data Range error response from RTU %d"};
    case RESULT_HARDWARE: return {ERR_DEVICE, "Failure writing to hardware RTU %d"};
    case RESULT_INVALID: return {ERR_INVALID, "Invalid poll request to RTU %d"};
    default: return {ERR_INVALID, "Poll timeout from RTU %d"};
    }
}

void vCopyToScan(const RtuNode* pRtu, int32_t iRequester, size_t uSize) {
    if (!pRtu || !(pRtu->params.uFlags & RTUF_COPY_SCAN) || uSize == 0) return;
    if (g_iScanMSQID < 0) g_iScanMSQID = MSQID_Find_Local(_iParentMSQID, "SCAN");
    // A scan module that made the request gets the reply anyway; without this test it would get it
    // twice.
    if (g_iScanMSQID < 0 || g_iScanMSQID == iRequester) return;
    saltrune::iMsgSend(g_iScanMSQID, _pMsg, uSize, false);
}

// Serves the request in _pMsg, builds the reply in the same buffer and returns its size, its
// receiver and the pause to keep. Nothing is sent to the requester from here.
Served xServeRequest(const MasterEngine& engine, size_t uLen) {
    ModuleMessage* m = _pMsg;
    Served s;
    // A reply that reaches this queue is not a request: it is dropped with the initial Served. The
    // hex dump hangs on the rated log line, so a flood of such messages does not flood the log.
    if (m->uCmd & MSG_REPLY) {
        if (engine.loop.bQuietLoop) return s;
        if (saltrune::vDiagLogRated(g_xStray, DIAG_STATUS, "Discarding Cmd=%x from %d", m->uCmd,
                                    static_cast<int>(m->iReplyId)))
            vVxDiagHex(DIAG_STATUS, &m->uCmd, static_cast<uint16_t>(std::min(uLen, MSG_TEXT_MAX)));
        return s;
    }
    // Kept apart because the error replies set bits in m->uCmd, while the switch and the log line
    // need the command as it came.
    const uint32_t uCmd = m->uCmd;
    s.iTo = saltrune::iMakeReply(m, _iMyMSQID);
    _iRequesterQid = s.iTo;
    // The size of a reply with one payload word; it stands unless a branch below sets its own.
    s.uSize = uSendLen(4);
    switch (uCmd) {
    case CMD_CONFIGURE: vServeConfigure(engine, m, uLen, s); break;
    case CMD_POLL:
    case CMD_WRITE_DATA:
    case CMD_PASS_THRU: vServeDevice(engine, m, uCmd, uLen, s); break;
    case CMD_FREEZE:
    case CMD_PULSE:
        // An engine without the call answers ERR_NOT_SUPPORTED, like an unknown command, and no
        // RTU is looked up.
        if ((uCmd == CMD_FREEZE && engine.calls.iFreeze) || (uCmd == CMD_PULSE && engine.calls.iPulse)) {
            vServeDevice(engine, m, uCmd, uLen, s);
            break;
        }
        goto unknown;
    case CMD_PROT_CONVERT:
        if (engine.calls.iConvert) {
            vServeConvert(engine, m, s);
            break;
        }
        [[fallthrough]];
    default:
    unknown:
        if (!engine.loop.bQuietLoop && saltrune::vDiagLogRated(g_xUnknown, DIAG_STATUS, "ERROR: Unknown Cmd=%x", uCmd))
            vVxDiagHex(DIAG_STATUS, &m->uCmd, static_cast<uint16_t>(std::min(uLen, MSG_TEXT_MAX)));
        // Outside the condition above: a quiet loop drops the log lines, but the requester still
        // gets its error.
        s.uSize = uPlainError(m, ERR_NOT_SUPPORTED);
        break;
    }
    return s;
}

// Text may hold one control byte; the second brings k to 0 and makes the reply binary. "OK" with a
// closing zero leaves k at 1 and is text, while 01 03 02 ends at -1 and is dumped as hex. Line
// feed and carriage return do not count, a tab (9) does.
bool bPassIsText(const uint8_t* p, size_t n) {
    int k = 2;
    for (size_t i = 0; i < n; ++i) {
        const int8_t c = static_cast<int8_t>(p[i]);  // 128 and above count as control bytes
        if (c < 10 || c == 127) --k;
    }
    return k > 0;
}

// Splits the reply over several log lines with a pause between them: 100 bytes of text give pieces
// of 48, 48 and 4 and two pauses, 60 ms in which the main thread serves nothing else.
void vLogPassReply(const uint8_t* p, size_t n) {
    if (!p || n == 0) return;
    const bool bText = bPassIsText(p, n);
    const size_t piece = bText ? kTextPiece : kHexPiece;
    for (size_t off = 0; off < n; off += piece) {
        const size_t k = std::min(piece, n - off);
        if (bText)
            vVxDiagLog(DIAG_DUMP, "%.*s", static_cast<int>(k), reinterpret_cast<const char*>(p + off));
        else
            vVxDiagHex(DIAG_DUMP, p + off, static_cast<uint16_t>(k));
        if (off + k < n) usleep(kPiecePause);
    }
}

namespace {
// Point types known from earlier answers, asked on a bound of their own.
saltrune::dbm::PointTypes g_types(kTypeQuery);
saltrune::Exchange g_typeExchange(DBM_REPLY_LIMIT_MS);
}  // namespace

void vForgetRtdbTypes() { g_types.vForget(); }

// Without an RTU the question goes out for node 0 and is logged under no category. A failure comes
// back as DBM_NO_ANSWER, whatever its reason.
uint16_t wGetRtdbType(RtuNode* pRtu, int32_t iDbmQid, int32_t lAddress) {
    using saltrune::dbm::TypeFail;
    const uint16_t wType = g_types.wPointType(g_typeExchange, iDbmQid, pRtu ? pRtu->lAddress : 0, lAddress);
    if (wType != saltrune::dbm::TYPE_NO_ANSWER) return wType;
    const uint16_t uCat = pRtu ? pRtu->wDiagCategory : 0;
    switch (g_types.eLastFail()) {
        case TypeFail::NoAnswer: vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Point database did not answer"); break;
        case TypeFail::SendFailed:
            bNoteDbmGone(g_typeExchange.iLastErrno());
            // %m prints errno as it stands at the log call, so the exchange's error is put back
            // after bNoteDbmGone, which may have changed it.
            errno = g_typeExchange.iLastErrno();
            vVxDiagLog(uDbmFailLevel(uRtuDiag(uCat, DIAG_ERROR)), "Type query to point database %d failed: %m",
                       static_cast<int>(iDbmQid));
            break;
        default: break;  // the own queue is gone
    }
    return DBM_NO_ANSWER;
}

namespace {
// The three marking functions below send through this one buffer, so they belong on the main
// thread.
void vQualityWrite(int32_t iTo, int32_t lNode, int32_t lStart, int32_t lCount) {
    ModuleMessage* m = &g_qualityMsg;
    const size_t n = saltrune::dbm::uQualityRequest(*m, MT_DBM_WRITE, -1, saltrune::dbm::QualityWrite{lNode, lStart, lCount, 0});
    xDbm().iTell(*m, iTo, n);
}
}  // namespace

// iPollIndex counts from 1. For a poll without a global node, _pMsg must still hold the poll
// request, since the database queue is read from it.
void vMarkPollInvalid(RtuNode* pRtu, int iPollIndex) {
    if (!pRtu || iPollIndex < 1) return;
    PollView rec;
    // The command-log area holds no polled points.
    if (!bPollAt(pRtu, static_cast<size_t>(iPollIndex), rec) || rec.bLogArea) return;
    int32_t iTo;
    int32_t lNode = pRtu->lAddress;
    // -1 means the points lie in the channel's own database under the RTU's address; another value
    // names the node in the global database, whose queue is looked up until it is found.
    if (rec.lGlobalNode != -1) {
        if (_iGdbmMSQID < 0) _iGdbmMSQID = MSQID_Find_Root("DBM");
        if (_iGdbmMSQID < 0) return;
        iTo = _iGdbmMSQID;
        lNode = rec.lGlobalNode;
    } else {
        // The poll request names the channel's database.
        saltrune::ByteReader r = _pMsg->reader();
        saltrune::scan::PollRequest q;
        q.bRead(r);
        iTo = q.iDbmQid;
    }
    vQualityWrite(iTo, lNode, rec.lDbAddress, rec.lCount);
}

void vMarkPointsInvalid(RtuNode* pRtu, int32_t iQid, int32_t lStart, int32_t lCount) {
    if (!pRtu || iQid < 0) return;
    vQualityWrite(iQid, pRtu->lAddress, lStart, lCount);
}

void vMarkNodePointsInvalid(int32_t iQid, int32_t lNode, int32_t lStart, int32_t lCount) {
    if (iQid < 0) return;
    vQualityWrite(iQid, lNode, lStart, lCount);
}

int iMsSincePoll() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s is 2000
    // - 800 = 1200 ms. A clock set back gives a negative sum, which is returned as 0.
    const long long ms = (static_cast<long long>(now.tv_sec) - _PollTime.tv_sec) * 1000LL +
                         (static_cast<long long>(now.tv_usec) - _PollTime.tv_usec) / 1000LL;
    return ms < 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Keeps a write or pass-through from being carried out after its requester has given up. Other
// commands, engines without lExchangeMs and requests without a deadline pass.
bool bRefuseLate(const RtuNode* pRtu, uint32_t uCmd, size_t uLen) {
    if (uCmd != CMD_WRITE_DATA && uCmd != CMD_PASS_THRU) return false;
    if (!pRtu->pEngine || !pRtu->pEngine->calls.lExchangeMs) return false;
    // Where the request's own layout ends: the values of a write (one word
    // each at the least), the bytes of a pass-through.
    // Write: count at 20; pass-through: length at 16.
    saltrune::ByteReader r(_pMsg->abData + (uCmd == CMD_WRITE_DATA ? 8 : 4), 4);
    const uint32_t uCountOrLen = r.u32();
    // The deadline is searched for behind the request's own data: a write of 3 values ends at 12 +
    // 12 = 24, a pass-through of 30 bytes at 38. The count is limited before it is multiplied, so
    // a huge one cannot wrap.
    size_t uLayoutEnd = 12;
    if (uCmd == CMD_WRITE_DATA)
        uLayoutEnd = 12 + 4 * static_cast<size_t>(std::min<uint32_t>(uCountOrLen, MSG_PAYLOAD_ROOM / 4));
    else
        uLayoutEnd = 8 + std::min<size_t>(uCountOrLen, MSG_PAYLOAD_ROOM);
    saltrune::RequestDeadline d;
    if (!saltrune::RequestDeadline::bFind(_pMsg, uLen, uLayoutEnd, d)) return false;
    const int32_t lLeft = d.lLeftMs();
    const int32_t lNeed = pRtu->pEngine->calls.lExchangeMs(pRtu);
    // With 800 ms left and 1000 ms needed the request is refused; with equal values it still goes
    // out.
    if (lLeft >= lNeed) return false;
    vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_STATUS),
               uCmd == CMD_WRITE_DATA ? "Write to RTU %d refused: requester gives up in %d ms, exchange may take %d ms"
                                      : "Pass-thru to RTU %d refused: requester gives up in %d ms, exchange may take %d ms",
               static_cast<int>(pRtu->lAddress), static_cast<int>(lLeft), static_cast<int>(lNeed));
    return true;
}

void vCountPoll(RtuNode* pRtu, int32_t lTriesLeft) {
    if (!pRtu || !pRtu->pCircuit) return;
    const uint32_t uTypes = xRunningEngine().line.uCountedCircuits;
    if (!(uTypes & uCircuitBit(pRtu->lCircuitType))) return;
    CircuitState& c = *pRtu->pCircuit;
    // The tries used are the configured ones less those left: 3 with 1 left counts 2. With all 3
    // left it still counts 1, so a poll adds at least one try.
    const int32_t lCounted = std::max<int32_t>(pRtu->params.lTries - lTriesLeft, 1);
    c.lLastTries = lCounted;
    c.lTries += lCounted;
    c.lLifeTries += lCounted;
    ++c.lPolls;
    ++c.lLifePolls;
}

namespace {

// A stop is in progress: the control thread logs "Exiting" and ends the
// process; this thread only waits for that (bounded, should that thread be gone).
[[noreturn]] void vAwaitStop() {
    const int32_t lStep = xRunningEngine().loop.lStopIdleMs;
    // lStep must be above 0 for the wait to end; steps of 100 ms make 100 rounds.
    for (int32_t lMs = 0; lMs < kStopFallbackMs; lMs += lStep) vSleepMs(lStep);
    // _exit does not flush stdio, so output still buffered would be lost without this call.
    std::fflush(nullptr);
    _exit(0);
}

// Another thread may set the flag at any moment; the acquire load also shows this thread what was
// written before a matching release.
bool bStopping() { return __atomic_load_n(&_fReconfigure, __ATOMIC_ACQUIRE) != 0; }

}  // namespace

// The loop has one message buffer and finishes a request, with its reply, log and pause, before it
// receives the next. The stop flag is tested before a receive and again after it, since a stop may
// begin while the thread waits.
[[noreturn]] void vRequestLoop(const MasterEngine& engine) {
    for (;;) {
        if (bStopping()) vAwaitStop();
        const ssize_t n = saltrune::lMsgRecv(_iMyMSQID, _pMsg, MSG_TEXT_MAX, MT_MAIN_LOOP);
        vDrainAlarmLog();
        if (n < 0) {
            if (saltrune::bQueueGone(errno)) {
                // During a stop a vanished queue is expected, and the control thread is left to
                // end the process.
                if (bStopping()) vAwaitStop();
                saltrune::vEndOnQueueGone();
            }
            continue;
        }
        // A request that arrives during a stop is not served; the next round goes into vAwaitStop.
        if (bStopping()) continue;
        const Served s = xServeRequest(engine, static_cast<size_t>(n));
        // Sent before the bytes are logged, so that the pauses of vLogPassReply do not hold up the
        // requester.
        if (s.uSize && s.iTo != -1) saltrune::iMsgSend(s.iTo, _pMsg, s.uSize, false);
        if (s.bPassLog && !engine.loop.bQuietLoop && s.uSize > kPassHead) vLogPassReply(_pMsg->abData + 8, s.uSize - kPassHead);
        // The pause holds back the next request for whichever RTU, as one thread serves them all.
        if (s.lDelay > 0) vSleepMs(s.lDelay);
    }
}

}  // namespace master
