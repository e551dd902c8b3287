/*
 * Drives four operator screens for a channel's point database: a status list, a debug-level
 * setting, a dump of point values and an override that writes them. The dump and the override
 * follow one path: channel prompt, RTU prompt with the look-up of the database's queue, a walk
 * over the node's runs, then a block read or written. Requests other than the override's
 * current-value read are composed in _pMsg and answered in that same buffer, so an answer has to
 * be used before the next request is built. Replies typed at a prompt land in g_sBuf. UTF-STRING
 * text travels through the shared segment, not in the message.
 */
#include "rtdb_screens.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "console_state.hpp"
#include "diagnostics.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "rtdb_forms.hpp"
#include "saltrune/clients/dbm_requests.hpp"

using saltrune::dbm::PointBlockInfo;
using namespace saltrune::dbm;

namespace {

// Holds the last reply typed at a prompt; the next prompt, even a plain wait for ENTER, overwrites
// it. The longest entry asked for is 255 characters, in bAskValue.
char g_sBuf[257];

void vWaitEnter() { wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1); }

// A numeric entry as an int32 (addresses reach 99999); false when empty.
bool bAskNumber(int32_t* pl, int iMax = 63) {
    // The number is converted from the text again, because an int16 result would turn 99999 into
    // -31073.
    wGetNumericEntry(g_sBuf, iMax, _lEntryTime, 1);
    // An empty entry leaves *pl as it was, so a caller can preset a default, as the diagnostics do
    // with lOn = 1.
    if (bNoEntry(g_sBuf)) return false;
    *pl = lNumericValue(g_sBuf, std::strlen(g_sBuf));
    return true;
}

// The channel's point database from its launcher; -1 when not found.
int32_t lFindDbm(int iChannel, int32_t lPayloadLen) {
    _pMsg->lType = MT_CONSOLE_NAME;
    // The callers announce 6 or 8 payload bytes while the name with its terminator fills only 4;
    // clearing 8 keeps leftovers of the last message out of the rest.
    std::memset(_pMsg->abData, 0, 8);
    std::memcpy(_pMsg->abData, "DBM", 4);
    const int16_t n = wHandleMsgQ(_alChans[iChannel], CMD_FIND_NAME, lPayloadLen);
    if (n < 1 || bReplyError()) return -1;
    const int32_t q = lReplyWord(0);
    // A queue id of 0 is folded into -1, so the callers' test for less than 1 covers each failure.
    return q > 0 ? q : -1;
}

// Searches the list as the globals hold it now. Both callers run wDisplayRtuStatus for the channel
// first, so that the list belongs to that channel.
bool bListedRtu(int32_t lRtu) {
    for (int i = 0; i < _lNumRtuIDs; ++i)
        if (_alRtuMSQID[i].lAddress == lRtu) return true;
    return false;
}

// The DBM error line of the dump and the override.
void vDbmError() {
    // The code is the first word of the refused answer, so call this only while that answer is
    // still in _pMsg.
    const int32_t c = lReplyWord(0);
    std::printf("\n\nERROR %d from DBM. %s  press ENTER ", c, c == ERR_TRUNCATED ? "Too many points!" : " ");
    vWaitEnter();
}

// A caller has to check both the result and bReplyError: a refused request returns a positive
// length but leaves *pb unfilled. An answer too short to parse is turned into HANDLE_NO_REPLY, so
// a half-read block is not passed on as a good one.
int16_t wGetInfo(int32_t lDbm, int32_t lRtu, int32_t lAddr, PointBlockInfo* pb) {
    _pMsg->lType = MT_CONSOLE_NODE;
    const size_t uLen = uGetInfoRequest(*_pMsg, MT_CONSOLE_NODE, _iMyMSQID, lRtu, lAddr);
    const int16_t n = wHandleMsgQ(lDbm, CMD_GET_INFO, static_cast<int32_t>(uLen - MSG_LEN_BASE));
    if (n < 1 || bReplyError()) return n;
    saltrune::ByteReader r = _pMsg->received(static_cast<size_t>(n));
    if (!pb->bRead(r)) return HANDLE_NO_REPLY;
    return n;
}

// bTyped picks both the request's form and its command, which keeps the two in step. lCount is not
// always a count: for a UTF-STRING point the callers pass _iShmHandle, and the text is then read
// from the segment.
int16_t wRead(int32_t lDbm, int32_t lRtu, int32_t lAddr, int32_t lCount, bool bTyped) {
    _pMsg->lType = MT_CONSOLE_NODE;
    const DbmReadRequest q{lRtu, lAddr, lCount};
    const size_t uLen = uReadRequest(*_pMsg, MT_CONSOLE_NODE, _iMyMSQID, q, bTyped);
    return wHandleMsgQ(lDbm, bTyped ? CMD_READ_TYPED : CMD_READ_DATA, static_cast<int32_t>(uLen - MSG_LEN_BASE));
}

// The callers treat null as no segment attached and check for it before reading.
const uint8_t* pSeg() { return static_cast<const uint8_t*>(_pShmAttach); }

// Done and Broken both lead on to the address prompt, but after Broken the ranges noted in the
// RunWalk may be incomplete. Back makes the dump ask for the RTU again and ends the override.
enum class Walk { Done, Broken, Back };
// How a block of the dump is read.
enum class Kind { Typed, Events, Utf };

// The run listing of a node; Back when a failed answer sends the screen back.
Walk eRunWalk(int32_t lDbm, int32_t lRtu, rtdb::RunWalk& w) {
    for (;;) {
        // The test is for more than 20 counted steps, so the prompt comes after the 21st. vSkipTo
        // sets the count back to 0, and bHeading then prints the column heading again on the new
        // page.
        if (w.bPageFull()) {
            std::printf("\nPress ESC to break out of list or Skip to Start Address ");
            wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
            if (g_sBuf[0] == 27) return Walk::Broken;
            w.vSkipTo(lNumericValue(g_sBuf, std::strlen(g_sBuf)));
        }
        if (w.bHeading()) std::printf("\n  Data Type    Count  Address\n  ----------   -----  -------");
        PointBlockInfo b;
        const int16_t n = wGetInfo(lDbm, lRtu, w.lAsk(), &b);
        if (n < 1) {
            // No next address without a valid answer: the walk ends here.
            std::printf("\n\nERROR: Searching for Seed Address. Press Enter ");
            vWaitEnter();
            return Walk::Back;
        }
        // A refused answer left b unfilled, so this test has to come before bStep uses it.
        if (bReplyError()) {
            std::printf("\nERROR: %d from DBM.  Press ENTER ", lReplyWord(0));
            vWaitEnter();
            return Walk::Back;
        }
        std::string sLine;
        const bool bMore = w.bStep(b, &sLine);
        // Printed before bMore is looked at, so a line that comes with the last answer still
        // shows.
        std::printf("%s", sLine.c_str());
        if (!bMore) return Walk::Done;
    }
}

// Channel prompt of the dump and the override: the channel, or -1.
int iAskDumpChannel(const char* sTitle) {
    vInitChannels();
    Banner(sTitle);
    vDisplayChannels();
    std::printf("\n\nEnter Channel Number ? ");
    int32_t ch = 0;
    if (!bAskNumber(&ch)) return -1;
    // The range has to be checked before ch indexes _alChans below; with 16 channels, 0 to 15
    // pass.
    if (ch < 0 || ch >= iChannelCount()) {
        std::printf("\nChannel Range Error. Press ENTER ");
        vWaitEnter();
        return -1;
    }
    // An entry of -1 marks a channel that has no queue to ask.
    if (_alChans[ch] == -1) {
        std::printf("\nChannel Not Found. Press ENTER ");
        vWaitEnter();
        return -1;
    }
    return ch;
}

// RTU prompt and look-up: false back to the menu.
bool bAskDumpRtu(int iChannel, int32_t* plRtu, int32_t* plDbm) {
    wDisplayRtuStatus(iChannel);
    std::printf("\nEnter Rtu Address ");
    if (!bAskNumber(plRtu)) return false;
    if (!bListedRtu(*plRtu)) {
        std::printf("\n\nERROR: RTU %d not found in %d.  Press Enter ", *plRtu, _lNumRtuIDs);
        vWaitEnter();
        return false;
    }
    *plDbm = lFindDbm(iChannel, 6);
    if (*plDbm < 1) {
        std::printf("\n\nERROR: DBM-%d not found.  Press Enter ", iChannel);
        vWaitEnter();
        return false;
    }
    return true;
}

std::string sLocalTime() {
    const time_t t = time(nullptr);
    tm l{};
    localtime_r(&t, &l);
    char b[64];
    // tm_mon counts from 0 and tm_year from 1900, so 0 and 124 print as 1 and 2024.
    std::snprintf(b, sizeof b, "    %d/%d/%d %d:%02d:%02d", l.tm_mon + 1, l.tm_mday, l.tm_year + 1900, l.tm_hour,
                  l.tm_min, l.tm_sec);
    return b;
}

// One display of the dump; false back to the RTU prompt.
bool bShowBlock(int32_t lDbm, int32_t lRtu, int32_t lStart, int32_t lCount, Kind eKind, int iMode, bool bAuto) {
    const bool bUtf = eKind == Kind::Utf;
    const bool bEvents = eKind == Kind::Events;
    // Three ways to read: a UTF-STRING point sends the segment's id in place of the count, events
    // send a real count, and both use the plain read. Everything else uses the typed read, whose
    // answer carries the point types.
    const int16_t n = wRead(lDbm, lRtu, lStart, bUtf ? _iShmHandle : lCount, !(bUtf || bEvents));
    if (n >= 1 && bReplyError()) {
        vDbmError();
        return false;
    }
    if (n < 1) {
        std::printf("\n\nERROR: Getting typed data.  Press ENTER ");
        vWaitEnter();
        return false;
    }
    saltrune::ByteReader r = _pMsg->received(static_cast<size_t>(n));
    // The answer opens with an echo of the request. Reading it moves r on to the data, so uLeft
    // below is the data's length and pData starts DbmReadRequest::SIZE bytes into the payload. The
    // count shown is the one the answer announces, not the one asked for.
    DbmReadRequest echo;
    echo.bRead(r);
    const uint8_t* pData = _pMsg->abData + DbmReadRequest::SIZE;
    const size_t uData = r.uLeft();
    if (bUtf) {
        std::printf("%s", pSeg() ? rtdb::sSegmentText(pSeg(), CONSOLE_SHM_SIZE).c_str() : "\n");
    } else if (bEvents) {
        std::printf("%s", rtdb::sEventWords(lStart, pData, uData, echo.iCount, iMode).c_str());
    } else {
        uint32_t t = 0;
        // The heading names the first point's type only, and is left out when the answer holds no
        // point.
        if (rtdb::bFirstType(pData, uData, &t)) {
            std::printf("\n\nData type is %s%s", rtdb::pLongTypeName(t), rtdb::pModeWord(iMode));
            if (bAuto) std::printf("%s", sLocalTime().c_str());
        }
        // Without a segment its length is passed as 0, so the null pointer comes with nothing to
        // read.
        std::printf("%s", rtdb::sTypedPoints(pData, uData, echo.iCount, iMode, pSeg(), pSeg() ? CONSOLE_SHM_SIZE : 0).c_str());
    }
    return true;
}

// The display loop of one block; returns to the RTU prompt.
void vDumpBlock(int32_t lDbm, int32_t lRtu, int32_t lStart, int32_t lCount, Kind eKind) {
    int iMode = rtdb::MODE_HEX;
    bool bAuto = false;
    int iDelay = 1;
    for (;;) {
        // The block is read again on each pass, so a change of mode also shows fresh values.
        if (!bShowBlock(lDbm, lRtu, lStart, lCount, eKind, iMode, bAuto)) return;
        std::printf("\nRedisplay (Y/N/F/H/B/O/A where F=Formatted, H=Hex, B=Bin %s) ? ",
                    bAuto ? "O=Online, Q=Quit" : "O=Online A=Auto");
        if (bAuto) {
            // In automatic mode the prompt doubles as the timer: it waits iDelay seconds, and no
            // entry means it is time to refresh.
            wGetAlphaEntry(g_sBuf, 63, iDelay, 0);
            if (bNoEntry(g_sBuf)) continue;  // the delay ran out: refresh
            // A typed reply ends the automatic refresh, even one that only changes the mode; Q and
            // N match no case and leave the display.
            bAuto = false;
        } else {
            wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        }
        switch (g_sBuf[0]) {
        case 'Y': case 'y': case '1': break;
        case 'F': case 'f': iMode = rtdb::MODE_FORMATTED; break;
        case 'B': case 'b': iMode = rtdb::MODE_BINARY; break;
        case 'O': case 'o': iMode = rtdb::MODE_ONLINE; break;
        case 'H': case 'h': iMode = rtdb::MODE_HEX; break;
        case 'A': case 'a': {
            std::printf("Enter Number of Seconds between updates (1 to 60) ");
            int32_t d = 1;
            if (!bAskNumber(&d)) d = 1;
            // Keeps the delay within the range the prompt names: 0 becomes 1 and 90 becomes 60.
            iDelay = d < 1 ? 1 : d > 60 ? 60 : d;
            bAuto = true;
            break;
        }
        default: return;
        }
    }
}

// The one-point read of the override on the second buffer, bounded like
// every other request; the value bytes into pOut (at most 256).
bool bCurrentValue(int32_t lDbm, int32_t lRtu, int32_t lAddr, uint8_t* pOut, size_t* puLen) {
    // A message type of its own, so that the wait below picks out answers to this read from others
    // on the console's queue.
    constexpr long MT_OVERRIDE_READ = 2077;
    if (!_pMsg2) return false;
    ModuleMessage& m = *reinterpret_cast<ModuleMessage*>(_pMsg2);
    saltrune::MsgPort& port = xConsolePort();
    // Discards answers of this type still waiting from an earlier read; otherwise a late one could
    // be shown as the value of the present point.
    port.vDrop(port.iOwnQid(), MT_OVERRIDE_READ);
    const size_t uLen = uReadRequest(m, MT_OVERRIDE_READ, _iMyMSQID, DataTypeQuery(lRtu, lAddr), false, uSendLen(16));
    *puLen = 0;
    // A full queue is waited out no longer than an answer would be (the
    // alarm ends the send; the handlers have no SA_RESTART).
    alarm(static_cast<unsigned>(HANDLE_WAIT_MS / 1000));
    saltrune::Exchange& x = xConsoleExchange();
    const int iSent = x.iTell(m, lDbm, uLen, true);
    // Cancels the alarm once the send has ended; left running, it would go off during the wait for
    // the answer.
    alarm(0);
    _lSigAlarm = 0;
    if (iSent != 0) {
        std::printf("\nMSG_ERROR no answer for %d", lAddr);
        return false;
    }
    const ssize_t n = x.lAwait(m, 1024, MT_OVERRIDE_READ, HANDLE_WAIT_MS);
    if (n < 0) {
        std::printf("\nMSG_ERROR no answer for %d", lAddr);
        return false;
    }
    saltrune::ByteReader r = m.received(static_cast<size_t>(n));
    DbmReadRequest echo;
    echo.bRead(r);
    if (saltrune::bRefused(m)) {
        std::printf("\nMSG_ERROR %x %x %x", echo.iRtu, echo.iAddress, echo.iCount);
        return true;  // the prompt still comes, with no current value
    }
    *puLen = std::min<size_t>(r.uLeft(), 256);
    r.bBytes(pOut, *puLen);
    return true;
}

// The answer for one point; false when the operator left it empty.
bool bAskValue(uint32_t uType, const std::string& sPrompt, uint8_t* pOut) {
    for (;;) {
        std::printf("%s", sPrompt.c_str());
        if (rtdb::bOverrideTextEntry(uType))
            wGetAlphaEntry(g_sBuf, 255, _lEntryTime, 1);
        else
            wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
        if (bNoEntry(g_sBuf)) return false;
        // A rejected entry is asked for again, so only an empty one gives up. The request has not
        // been sent at that stage, so giving up changes no point.
        if (rtdb::bOverrideValue(uType, g_sBuf, pOut)) return true;
        std::printf("\nNot a value of this point: %s", g_sBuf);
    }
}

// n is the result of wHandleMsgQ. Only from 1 upwards does _pMsg hold an answer whose error code
// can be shown; below that the general message is used. *pbAgain turns true on success alone,
// which makes the override walk the node again.
void vWriteResult(int16_t n, int32_t lCount, int32_t lStart, bool* pbAgain) {
    *pbAgain = false;
    if (n >= 1 && !bReplyError()) {
        std::printf("\nSet %d Values @ %d.  Press ENTER", lCount, lStart);
        vWaitEnter();
        *pbAgain = true;
        return;
    }
    if (n >= 1)
        vDbmError();
    else {
        std::printf("\n\nERROR: Setting typed data.  Press ENTER ");
        vWaitEnter();
    }
}

// The UTF-STRING byte editor of the override.
void vOverrideUtf(int32_t lDbm, int32_t lRtu, int32_t lAddr) {
    uint8_t* seg = static_cast<uint8_t*>(_pShmAttach);
    // Passing the segment's id as the count has the present text put into the segment, where the
    // prompts below take the old bytes from.
    const int16_t n = wRead(lDbm, lRtu, lAddr, _iShmHandle, false);
    if (n >= 1 && bReplyError()) return vDbmError();
    if (n < 1 || !seg) {
        std::printf("\n\nERROR: Getting typed data.  Press ENTER ");
        return vWaitEnter();
    }
    std::printf("%s", rtdb::sSegmentText(seg, CONSOLE_SHM_SIZE).c_str());
    uint16_t uCur = 0;
    std::memcpy(&uCur, seg, 2);
    // The count stands in the first two bytes and is limited to the 4054 text bytes behind it.
    // uCur only feeds the prompt; how many bytes are written is what the operator enters.
    if (uCur > rtdb::UTF_TEXT_MAX) uCur = rtdb::UTF_TEXT_MAX;
    std::printf("How Many bytes to Change [%d] ", uCur);
    int32_t lBytes = 0;
    // A typed 0 goes on: no byte is asked for, and after the confirmation an empty text is
    // written.
    if (!bAskNumber(&lBytes) || lBytes < 0) return;
    // This limit covers both ab and the segment: the last index, 4053, reaches offset 4055, the
    // final byte of the segment's 4056.
    if (lBytes > static_cast<int32_t>(rtdb::UTF_TEXT_MAX)) {
        std::printf("\nERROR: %d bytes do not fit, at most %d.  Press ENTER ", lBytes, static_cast<int>(rtdb::UTF_TEXT_MAX));
        return vWaitEnter();
    }
    // New bytes are collected here and not in the segment, so the prompts keep showing the old
    // text and an abandoned edit leaves the segment as it was read.
    static uint8_t ab[rtdb::UTF_TEXT_MAX];
    std::printf("\nEnter a leading 'x' for HEX Entry");
    for (int32_t i = 0; i < lBytes; ++i) {
        std::printf("Enter Byte-%d [x%02X] ", i, seg[2 + i]);
        int64_t v = 0;
        for (;;) {
            wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
            if (bNoEntry(g_sBuf)) return;
            if (rtdb::bEntryNumber(g_sBuf, &v)) break;
            std::printf("\nNot a byte: %sEnter Byte-%d [x%02X] ", g_sBuf, i, seg[2 + i]);
        }
        ab[i] = static_cast<uint8_t>(v);
    }
    std::printf("\n...You entered %d bytes...\n%s\n", lBytes, rtdb::sSegmentBytes(ab, static_cast<size_t>(lBytes)).c_str());
    std::printf("\nDo you want to write this data? (y/n) ");
    wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
    if (g_sBuf[0] != 'y' && g_sBuf[0] != 'Y') return;
    const uint16_t u = static_cast<uint16_t>(lBytes);
    // The segment has to be filled before the request goes out, since the request itself carries
    // only the address and the segment's id.
    std::memcpy(seg, &u, 2);
    std::memcpy(seg + 2, ab, static_cast<size_t>(lBytes));
    _pMsg->lType = MT_CONSOLE_NODE;
    WriteRequest wr(*_pMsg, MT_CONSOLE_NODE, _iMyMSQID, lRtu);
    wr.bBlock(lAddr);
    wr.bValue(_iShmHandle);
    const size_t uLen = wr.uFinish();
    const int16_t k = wHandleMsgQ(lDbm, CMD_WRITE_DATA, static_cast<int32_t>(uLen - MSG_LEN_BASE));
    bool bAgain = false;
    // Only a failure is reported; after a good write the screen returns without a message.
    if (k < 1 || bReplyError()) vWriteResult(k, 1, lAddr, &bAgain);
}

// The override after the walk; true when the screen starts again.
bool bOverrideBlock(int32_t lDbm, int32_t lRtu, const rtdb::RunWalk& w) {
    std::printf("\n\nEnter Starting Point Address ");
    int32_t lStart = 0;
    if (!bAskNumber(&lStart)) return false;
    PointBlockInfo b;
    const int16_t n = wGetInfo(lDbm, lRtu, lStart, &b);
    if (n < 1 || bReplyError()) {
        std::printf("\n\nERROR: Searching for Seed Address. Press Enter ");
        vWaitEnter();
        return false;
    }
    // The type found at the start address decides the prompt, the entry check and the value width
    // for each point of the block.
    const uint32_t t = static_cast<uint32_t>(b.iType);
    // A UTF-STRING point takes its text through the segment, also when the
    // walk was broken off before its range was known.
    if (w.bInUtf(lStart) || t == PT_UTF_STRING) {
        vOverrideUtf(lDbm, lRtu, lStart);
        return false;
    }
    std::printf("\n\nEnter Point Count (1 to 125) ");
    int32_t lCount = 0;
    if (!bAskNumber(&lCount) || lCount < 1) return false;
    // The second test keeps lStart + i within an int32. With a count of 10 the highest start
    // accepted is 2147483637. The count is at least 1 here, so the subtraction cannot overflow.
    if (!rtdb::bOverrideFits(t, lCount) || lStart > INT32_MAX - lCount) {
        std::printf("\nERROR: %d values of %d bytes do not fit one request (%d bytes).  Press ENTER ", lCount,
                    static_cast<int>(rtdb::uOverrideWidth(t)), static_cast<int>(DBM_PAYLOAD_MAX));
        vWaitEnter();
        return false;
    }
    _pMsg->lType = MT_CONSOLE_NODE;
    WriteRequest wr(*_pMsg, MT_CONSOLE_NODE, _iMyMSQID, lRtu);
    wr.bBlock(lStart);
    const size_t uWidth = rtdb::uOverrideWidth(t);
    // One prompt per point, while the values gather in a single request that is sent after the
    // loop. An empty entry or a failed read at any point therefore writes none of them.
    for (int32_t i = 0; i < lCount; ++i) {
        // When the database refuses the read, uCur stays 0 and the prompt is built without a
        // current value.
        uint8_t cur[256] = {};
        size_t uCur = 0;
        if (!bCurrentValue(lDbm, lRtu, lStart + i, cur, &uCur)) return false;
        uint8_t v[256];
        if (!bAskValue(t, rtdb::sOverridePrompt(t, lStart + i, cur, uCur), v)) return false;
        // The request is composed in _pMsg while the reads use _pMsg2.
        wr.bPoint(v, uWidth);
    }
    const size_t uLen = wr.uFinish();
    // A length of 0 means there is no request to send, so the override ends without writing.
    if (uLen == 0) return false;
    const int16_t k = wHandleMsgQ(lDbm, CMD_WRITE_DATA, static_cast<int32_t>(uLen - MSG_LEN_BASE));
    bool bAgain = false;
    vWriteResult(k, lCount, lStart, &bAgain);
    return bAgain;
}

}  // namespace

// Each Y reads and prints the list again; any other reply, an empty one included, returns.
void vRtdbStatus() {
    Banner("RTDB Status");
    for (;;) {
        vDisplayRtdbs();
        std::printf("\n\nRedisplay (Y/N) ? ");
        wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        if (g_sBuf[0] != 'Y' && g_sBuf[0] != 'y') return;
    }
}

// The outer loop picks a channel and its database, the inner one repeats the level settings for
// it. An unknown RTU leads back to the channel prompt, while an empty channel, level or RTU entry
// leaves the screen.
void vRtdbDiags() {
    vInitChannels();
    for (;;) {
        Banner("RTDB Diags");
        vDisplayChannels();
        const int iTop = iChannelCount() - 1;
        std::printf("\nEnter Channel (0 to %d) ? ", iTop);
        int32_t ch = 0;
        if (!bAskNumber(&ch)) return;
        if (ch < 0 || ch > iTop) {
            std::printf("\nError: Out of range.  Press ENTER");
            return vWaitEnter();
        }
        if (_alChans[ch] == -1) {
            std::printf("\nError: Invalid Channel %d.  Press ENTER", ch);
            return vWaitEnter();
        }
        // Only this channel's database: a queue found for another channel
        // would set the wrong database's diagnostics.
        const int32_t lDbm = lFindDbm(ch, 8);
        if (lDbm < 1) {
            std::printf("\n\nERROR: DBM-%d not found.  Press Enter ", ch);
            return vWaitEnter();
        }
        for (;;) {
            std::printf("\n\nValid Debug Level:\n0 - Fatal Errors    (Ending)\n1 - General Errors  (Error)\n2 - Status "
                        "Messages (Status)\n3 - Data Display    (Display)\n4 - Data Dump       (Dump)\n\nDebug Level 0-4 ? ");
            int32_t lLevel = 0;
            if (!bAskNumber(&lLevel)) return;
            // The entry is limited to 0 to 4 and then raised by 2, so 0 is sent as 2, 4 as 6, and
            // a typed 9 also as 6.
            lLevel = (lLevel < 0 ? 0 : lLevel > 4 ? 4 : lLevel) + 2;
            // Prints the RTU list and also refreshes the globals that the check below searches.
            const int16_t wListed = wDisplayRtuStatus(ch);
            std::printf("\n\nEnter RTU Address (-1 for all) ? ");
            int32_t lRtu = 0;
            if (!bAskNumber(&lRtu)) return;
            std::printf("\nEnter 0=Disable : 1=Enable [Default=1] ? ");
            int32_t lOn = 1;
            if (!bAskNumber(&lOn)) lOn = 1;
            // Bit 0 means disable and bit 1 means a single RTU. Address -1 gives 0 or 1, while RTU
            // 5 gives 2 when enabled and 3 when disabled.
            const int iMode = lRtu == -1 ? (lOn ? 0 : 1) : (lOn ? 2 : 3);
            std::printf("\nSetting RTDB-Rtu %d to %s \n%s", lRtu, (iMode & 1) ? "Disable" : "Enable",
                        sSetLevelWord(lLevel).c_str());
            // Address -1 skips the look-up but still needs a list with at least one RTU in it.
            if (wListed < 1 || _lNumRtuIDs < 1 || (lRtu != -1 && !bListedRtu(lRtu))) {
                std::printf("\n\nUnknown RTU %d.  Press ENTER ", lRtu);
                vWaitEnter();
                break;
            }
            _pMsg->lType = MT_CONSOLE_NODE;
            vPutDiagPayload(lLevel, iMode, static_cast<int16_t>(lRtu));
            wHandleMsgQ(lDbm, CMD_SET_DIAG, 0);
            std::printf("\nPress ENTER ");
            vWaitEnter();
        }
    }
}

// The channel is asked for once, then each block starts again at the RTU prompt. Only an empty RTU
// entry, an unlisted RTU or a database that is not found leaves the loop.
void vRtdbDump() {
    const int iChannel = iAskDumpChannel("RTDB Dump");
    if (iChannel < 0) return;
    for (;;) {
        int32_t lRtu = 0, lDbm = -1;
        if (!bAskDumpRtu(iChannel, &lRtu, &lDbm)) return;
        rtdb::RunWalk w(true);
        if (eRunWalk(lDbm, lRtu, w) == Walk::Back) continue;
        std::printf("\n\nEnter Starting Point Address ");
        int32_t lStart = 0;
        if (!bAskNumber(&lStart)) continue;
        // The walk knows only the first run of each kind (and none after an
        // ESC): a UTF-STRING point must be read through the segment, never
        // with a count that the database would take for a segment id.
        Kind eKind = w.bInUtf(lStart) ? Kind::Utf : w.bInEvents(lStart) ? Kind::Events : Kind::Typed;
        PointBlockInfo b;
        // The database is asked only when the walk's ranges did not settle the kind; a failed or
        // refused look-up leaves it at Typed.
        if (eKind == Kind::Typed && wGetInfo(lDbm, lRtu, lStart, &b) > 0 && !bReplyError())
            eKind = b.iType == PT_UTF_STRING ? Kind::Utf : b.iType == PT_EVENTS ? Kind::Events : Kind::Typed;
        int32_t lCount = 0;
        // A UTF-STRING block needs no count, because bShowBlock sends the segment's id in that
        // place.
        if (eKind != Kind::Utf) {
            std::printf("\n\nEnter Point Count (1 to 125 or only 16 STRING-256) ");
            if (!bAskNumber(&lCount)) continue;
            if (lCount > rtdb::DUMP_COUNT_MAX) {
                std::printf("\nERROR: Too many registers requested %d", lCount);
                continue;
            }
            if (lCount < 1) continue;
        }
        vDumpBlock(lDbm, lRtu, lStart, lCount, eKind);
    }
}

// Channel and RTU are asked for once. A successful write through the message repeats the walk for
// the same RTU, so the next block can be chosen at once; a UTF-STRING edit, an error or an empty
// entry ends the screen.
void vRtdbOverride() {
    const int iChannel = iAskDumpChannel("RTDB Overide!!! ");
    if (iChannel < 0) return;
    int32_t lRtu = 0, lDbm = -1;
    if (!bAskDumpRtu(iChannel, &lRtu, &lDbm)) return;
    for (;;) {
        rtdb::RunWalk w(false);
        if (eRunWalk(lDbm, lRtu, w) == Walk::Back) return;
        if (!bOverrideBlock(lDbm, lRtu, w)) return;
    }
}
