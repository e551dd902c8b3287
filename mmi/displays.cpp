/*
 * Prints console tables of channels, RTUs and databases by asking other processes over message
 * queues, and fills the shared tables that these views use. A request is built in the one message
 * buffer _pMsg and the reply is read from that same buffer, so whatever is needed later must be
 * copied out before the next request. A channel's launcher queue in _alChans, where -1 marks an
 * unused slot, leads to the SCAN and DBM queues and to the list of children. The RTU tables start
 * with iChildList, which fills and sorts parallel arrays that the row loops then index. Those
 * arrays are global and hold one channel at a time, so each new listing overwrites the last.
 */
#include "displays.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console_state.hpp"
#include "launch_walk.hpp"
#include "request.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/sys_path.hpp"

namespace {

// The four bytes before the name hold the child's queue id, read as reply word 0.
constexpr size_t NAME_OFFSET = 4;  // registered name in a child-list reply

// uIndex counts 32-bit words, not bytes; memcpy avoids any alignment demand on the payload.
void vPutWord(size_t uIndex, int32_t v) { std::memcpy(_pMsg->abData + uIndex * 4, &v, 4); }

void vPutText(const char* s) {
    const size_t n = std::strlen(s);
    std::memcpy(_pMsg->abData, s, n + 1);
}

// The NUL-terminated text at a payload offset of the reply, cut to what
// arrived and to uMax characters.
std::string sReplyText(int16_t n, size_t uOffset, size_t uMax) {
    // A failed or empty receive, n of zero or less, counts as no bytes at all.
    const size_t uHave = ModuleMessage::uHave(static_cast<size_t>(n > 0 ? n : 0));
    // Besides giving an empty text, this keeps the unsigned uHave - uOffset below from wrapping
    // round to a huge length.
    if (uOffset >= uHave) return {};
    const char* p = reinterpret_cast<const char*>(_pMsg->abData + uOffset);
    size_t k = 0;
    while (k < uHave - uOffset && k < uMax && p[k]) ++k;
    // The length is explicit because a text that was cut has no terminator at k.
    return std::string(p, k);
}

// Sends one word as the payload and returns the length of the reply, which then stands in _pMsg.
// Nothing is cleared when n is zero or less, so callers test n before they look at the error state
// or the words.
int16_t wAsk(int32_t lQueue, long lType, uint32_t uCmd, int32_t lWord) {
    _pMsg->lType = lType;
    vPutWord(0, lWord);
    const int16_t n = wHandleMsgQ(lQueue, uCmd, 4);
    if (n > 0) _pMsg->vClearBehind(static_cast<size_t>(n));
    return n;
}

// The length passed is 8 whatever the name; SCAN with its terminator takes 5 of these bytes, DBM
// takes 4.
int16_t wAskName(int32_t lQueue, long lType, uint32_t uCmd, const char* sName) {
    _pMsg->lType = lType;
    vPutText(sName);
    const int16_t n = wHandleMsgQ(lQueue, uCmd, 8);
    if (n > 0) _pMsg->vClearBehind(static_cast<size_t>(n));
    return n;
}

// A channel's SCAN or DBM queue from its launcher; -1 when not had, with
// the channel table's messages when bTell.
int32_t lFindAtChannel(int iChannel, const char* sName, bool bTell) {
    const int16_t n = wAskName(_alChans[iChannel], MT_CONSOLE_NAME, CMD_FIND_NAME, sName);
    if (n < 1) {
        if (bTell) std::printf("\nERROR: could not get MSQID of Chan%d %s", iChannel, sName);
        return -1;
    }
    // Tested only after the length, since without an answer the buffer holds no reply to judge.
    // Word 0 is then the error code, not a queue id.
    if (bReplyError()) {
        if (bTell) std::printf("\nERROR: %d from Chan-%d", lReplyWord(0), iChannel);
        return -1;
    }
    // A message without the reply flag is refused, and this path prints nothing even when bTell is
    // set.
    if (!(_pMsg->uCmd & MSG_REPLY)) return -1;
    return lReplyWord(0);
}

// The scan scheduler's CMD_MOD_STAT: true with state and time.
bool bScanStatus(int iChannel, int32_t lScan, int32_t* plState, time_t* ptTime) {
    // On success word 0 is the state and word 1 the time. The time goes through uint32_t before it
    // is widened, so 0x80000000 becomes 2147483648 and not a negative time. Both outputs stay
    // untouched on failure.
    const int16_t n = wAsk(lScan, MT_CONSOLE_CFG, CMD_MOD_STAT, 0);
    if (n < 1) {
        std::printf("\nERROR: could not get transaction with SCAN-%d", iChannel);
        return false;
    }
    if (bReplyError()) {
        std::printf("\nERROR: %d from Scan-%d", lReplyWord(0), iChannel);
        return false;
    }
    *plState = lReplyWord(0);
    *ptTime = static_cast<time_t>(static_cast<uint32_t>(lReplyWord(1)));
    return true;
}

// A state outside 0 to 7 gives a fixed filler text, so the result can be printed without a check.
const char* pListState(int32_t s) {
    static const char* const a[] = {"PollDone", "WroteData", "Timeout", "BadData",
                                    "FrameErr", "Stopped",   "Polling", "No Polls"};
    return s >= 0 && s < 8 ? a[s] : "?????";
}

// Unlike pListState this returns null for an unknown state, which lets the caller print the number
// itself.
const char* pStatusState(int32_t s) {
    static const char* const a[] = {"PollDone", "New Data", "Timeout", "BadData",
                                    "FrameErr", "Stopped",  "Polling", "No Polls"};
    return s >= 0 && s < 8 ? a[s] : nullptr;
}

// The child at a list index: its queue id and name; false without an
// answer or on an error reply.
bool bChildAt(int iChannel, int iIndex, int32_t* plQid, std::string* psName, bool* pbNoAnswer) {
    const int16_t n = wAsk(_alChans[iChannel], MT_CONSOLE_NODE, CMD_LIST_CHILD, iIndex);
    *pbNoAnswer = n < 1;
    // The length test must come first, as the error state means something only for a reply that
    // arrived. On false the queue id and name are left as the caller set them.
    if (n < 1 || bReplyError()) return false;
    *plQid = lReplyWord(0);
    *psName = sReplyText(n, NAME_OFFSET, CONSOLE_NAME_SIZE);
    return true;
}

// The start of one row of the RTU list and status tables: the address and
// the queue pair; false when the table ends here.
enum class Row { Skip, Print, End };
// i is a position in the sorted arrays; the launcher is asked again with the list index saved
// there, because a listing made without queues keeps only address and index. A queue id of 0 ends
// the table, while a failed request or a name without "Rtu" passes over just this row.
Row eRowStart(int iChannel, int i, int32_t* plQid) {
    std::string sName;
    bool bNoAnswer = false;
    if (!bChildAt(iChannel, _auRtuIndex[i], plQid, &sName, &bNoAnswer)) return Row::Skip;
    if (*plQid == 0) return Row::End;
    if (sName.find("Rtu") == std::string::npos) return Row::Skip;
    std::printf("\n%s ", sRtuAddress(_alRtuAddr[i]).c_str());
    // Collects the pairs in printed order from the count the caller has set to 0. Once the table
    // is full the row is still printed, but its pair is not kept.
    if (_lNumRtuIDs < CONSOLE_RTU_IDS) _alRtuMSQID[_lNumRtuIDs++] = RtuIdPair{*plQid, _alRtuAddr[i]};
    return Row::Print;
}

// Without an answer nothing is printed, not even padding, so the later columns of that row move
// left.
void vRtuName(int32_t lQid, int32_t lAddress) {
    const int16_t n = wAsk(lQid, MT_CONSOLE_NODE, CMD_GET_CFG_NAME, lAddress);
    if (n < 1) return;
    if (bReplyError())
        std::printf("ERROR IN NAME ");
    else
        std::printf("%-16s ", sReplyText(n, 0, 63).c_str());
}

// The text ends in a blank that separates it from the next column: 12 characters with the day of
// the month, 9 without.
std::string sLocalClock(time_t t, bool bDay) {
    tm lt{};
    localtime_r(&t, &lt);
    char s[32];
    if (bDay)
        std::snprintf(s, sizeof s, "%2d %02d:%02d:%02d ", lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    else
        std::snprintf(s, sizeof s, "%02d:%02d:%02d ", lt.tm_hour, lt.tm_min, lt.tm_sec);
    return s;
}

}  // namespace

std::string sRtuAddress(int32_t lAddress) {
    char s[24];
    // Any bit in the second byte selects hex: 258 is 0x0102 and gives "x0102", while 17 gives "
    // 17". Both forms are five characters wide, which keeps the column straight.
    if (lAddress & 0xFF00)
        std::snprintf(s, sizeof s, "x%02x%02x", (lAddress >> 8) & 0xFF, lAddress & 0xFF);
    else
        std::snprintf(s, sizeof s, "%5d", lAddress);
    return s;
}

// Bubble sort by address, ascending, repeated until a pass makes no swap. The index, and the queue
// when bWithMsq is set, move with their address so that one position still describes one RTU. For
// 5, 3, 4 the first pass gives 3, 4, 5 and the second ends the loop.
void vSortRtus(int n, bool bWithMsq) {
    for (bool bSwapped = true; bSwapped;) {
        bSwapped = false;
        for (int i = 0; i + 1 < n; ++i) {
            // Equal addresses must not be swapped: they would set bSwapped on every pass and the
            // loop would never end.
            if (_alRtuAddr[i] <= _alRtuAddr[i + 1]) continue;
            std::swap(_alRtuAddr[i], _alRtuAddr[i + 1]);
            std::swap(_auRtuIndex[i], _auRtuIndex[i + 1]);
            if (bWithMsq) std::swap(_alRtuMsq[i], _alRtuMsq[i + 1]);
            bSwapped = true;
        }
    }
}

// Asks for children from index 0 upward until a request fails, a queue id is 0 or the arrays are
// full. idx counts every child and n only the RTUs, so with a non-RTU child at index 0 the first
// RTU is stored at position 0 with index 1. Pass bWithMsq when the rows will be used to address
// the RTU queues; otherwise _alRtuMsq keeps its old contents.
int iChildList(int iChannel, bool bWithMsq) {
    int n = 0;
    for (int idx = 0; n < CONSOLE_RTU_MAX; ++idx) {
        int32_t lQid = 0;
        std::string sName;
        bool bNoAnswer = false;
        // A failure ends the listing but keeps the RTUs found so far.
        if (!bChildAt(iChannel, idx, &lQid, &sName, &bNoAnswer)) break;
        if (lQid == 0) break;
        const size_t p = sName.find("Rtu");
        if (p == std::string::npos) continue;
        // The address is the number right after "Rtu": "Rtu17" gives 17. Text that does not start
        // with a number there gives 0.
        _alRtuAddr[n] = std::atoi(sName.c_str() + p + 3);
        _auRtuIndex[n] = static_cast<uint16_t>(idx);
        if (bWithMsq) _alRtuMsq[n] = lQid;
        ++n;
    }
    _wNumRtus = static_cast<uint16_t>(n);
    vSortRtus(n, bWithMsq);
    return n;
}

// Channels that are not in use or whose launch file cannot be opened are passed over. The number
// in the path has two digits, so channel 3 reads from Channel03.
void vInitChannels() {
    for (int ch = 0; ch < iChannelCount(); ++ch) {
        if (_alChans[ch] == -1) continue;
        char sPath[64];
        std::snprintf(sPath, sizeof sPath, "/usr/saltrune/config/Channel%02d/Launch.conf", ch);
        FILE* fp = std::fopen(saltrune::sSysPath(sPath).c_str(), "r");
        if (!fp) continue;
        vWalkChannelLaunch(
            fp, iChannelCount(), [ch](const std::string& s) { return MyMSQID_Find_Channel(ch, s.c_str()); },
            [](int32_t id) {
                // Adds behind the ids already in the table, since the count is not reset here; ids
                // beyond CONSOLE_MSQ_MAX are dropped.
                if (_lMSQCOUNT < CONSOLE_MSQ_MAX) _alMSQIDS[_lMSQCOUNT++] = id;
            });
        std::fclose(fp);
    }
}

void vDisplayChannels() {
    std::printf("\nChan Name              Status    Rtus Time\n==== ==============    ========  ==== ==================\n");
    for (int ch = 0; ch < 16; ++ch) {
        if (_alChans[ch] == -1) continue;
        const int32_t lScan = lFindAtChannel(ch, "SCAN", true);
        if (lScan == -1) continue;
        if (ch < CONSOLE_SCANS) _alScans[ch] = lScan;
        const int16_t n = wAsk(_alChans[ch], MT_CONSOLE_CFG, CMD_GET_CFG_NAME, 0);
        // If the name cannot be had, the one stored earlier stays and is printed.
        if (n > 0 && !bReplyError())
            std::snprintf(_asMSQNAMES[ch], CONSOLE_NAME_SIZE, "%s", sReplyText(n, 0, CONSOLE_NAME_SIZE - 1).c_str());
        int32_t lState = 0;
        time_t tWhen = 0;
        // Comes before the first column is printed, so a channel without a status leaves an error
        // message but no half-finished row.
        if (!bScanStatus(ch, lScan, &lState, &tWhen)) continue;
        std::printf("%4d %-16s  ", ch, _asMSQNAMES[ch]);
        static const char* const asState[] = {"Normal    ", "Suspended ", "w/Errors  "};
        if (lState >= 0 && lState < 3) std::printf("%s", asState[lState]);
        // Sends many requests through _pMsg; the state and time survive because bScanStatus has
        // copied them out.
        const int iRtus = iChildList(ch, false);
        char sTime[32] = "\n";
        // The text from ctime_r ends in a newline, which also ends the table row.
        ctime_r(&tWhen, sTime);
        std::printf(" %3d  %s", iRtus, sTime);
    }
}

// Returns the number of rows started, or 0 for a channel out of range or not in use. A queue id of
// 0 met on the way also returns 0, even when rows have already been printed.
int16_t wDisplayRtus(int iChannel) {
    if (iChannel < 0 || iChannel >= CONSOLE_CHAN_SLOTS || _alChans[iChannel] == -1) return 0;
    const int32_t lScan = lFindAtChannel(iChannel, "SCAN", false);
    const int n = iChildList(iChannel, false);
    std::printf("\n\n Addr Name             Dbg? Protocol Status");
    std::printf("\n----- ---------------- ---- -------- ------");
    _lNumRtuIDs = 0;
    int iListed = 0;
    for (int i = 0; i < n; ++i) {
        int32_t lQid = 0;
        const Row r = eRowStart(iChannel, i, &lQid);
        if (r == Row::End) return 0;
        if (r == Row::Skip) continue;
        ++iListed;
        const int32_t a = _alRtuAddr[i];
        vRtuName(lQid, a);
        if (wAsk(lQid, MT_CONSOLE_NODE, CMD_NODE_STAT, a) > 0) {
            if (bReplyError())
                std::printf("ERROR GETTING DEBUG ");
            else
                std::printf("%-4s ", (lReplyWord(0) & 0x80000000) ? "ON" : "OFF");
        }
        const int16_t k = wAsk(lQid, MT_CONSOLE_NODE, CMD_GET_DIAG_NAME, a);
        if (k > 0) {
            if (bReplyError())
                std::printf("ERROR IN PROTOCOL ");
            else
                std::printf("%-8s ", sReplyText(k, 0, 31).c_str());
        }
        // The same command goes to the scan scheduler this time, not to the RTU's own queue, and
        // the poll state is in word 1 of its reply.
        if (wAsk(lScan, MT_CONSOLE_NODE, CMD_NODE_STAT, a) > 0) {
            if (bReplyError())
                std::printf("ERROR GETTING STATUS ");
            else
                std::printf("%-10s ", pListState(lReplyWord(1)));
        }
    }
    return static_cast<int16_t>(iListed);
}

int16_t wDisplayRtuStatus(int iChannel) {
    if (iChannel < 0 || iChannel >= CONSOLE_CHAN_SLOTS || _alChans[iChannel] == -1) return 0;
    const int32_t lScan = lFindAtChannel(iChannel, "SCAN", false);
    const int n = iChildList(iChannel, false);
    std::printf("\n  -----------------RTU----------------   -----POLL-------  -------ERRORS-------");
    std::printf("\n Addr Name             Protocol Status     Time     Count  TimOut BadData Frame");
    std::printf("\n----- ---------------- -------- -------- -------- -------- ------ ------- -----");
    _lNumRtuIDs = 0;
    int iListed = 0;
    for (int i = 0; i < n; ++i) {
        int32_t lQid = 0;
        const Row r = eRowStart(iChannel, i, &lQid);
        if (r == Row::End) return 0;
        if (r == Row::Skip) continue;
        ++iListed;
        const int32_t a = _alRtuAddr[i];
        vRtuName(lQid, a);
        const int16_t k = wAsk(lQid, MT_CONSOLE_NODE, CMD_GET_DIAG_NAME, a);
        if (k > 0) {
            if (bReplyError())
                std::printf("???????? ");
            else
                std::printf("%-8s ", sReplyText(k, 0, 31).c_str());
        }
        if (wAsk(lScan, MT_CONSOLE_NODE, CMD_NODE_STAT, a) > 0) {
            if (bReplyError()) {
                std::printf("ERROR GETTING STATUS ");
                // The row has already been counted, so it is part of the returned number although
                // its poll columns are missing.
                continue;
            }
            const int32_t s = lReplyWord(1);
            // An unknown state shows as its number, for instance ?9?.
            if (const char* p = pStatusState(s))
                std::printf("%-9s", p);
            else
                std::printf("?%d?", s);
            std::printf("%s", sLocalClock(static_cast<time_t>(static_cast<uint32_t>(lReplyWord(2))), false).c_str());
            // Words 3 to 6 are in heading order: poll count, timeouts, bad data and frame errors.
            std::printf("%8d %6d %7d %4d", lReplyWord(3), lReplyWord(4), lReplyWord(5), lReplyWord(6));
        }
    }
    return static_cast<int16_t>(iListed);
}

void vDisplayRtdbs() {
    std::printf("\n\nChan Addrs Unit             Dbg    Time     Wrote To  NumWrite  RBE(0) RBE(1)\n"
                "---- ----- ---------------- --- ----------- --------  --------  ------ ------");
    for (int ch = 0; ch < iChannelCount(); ++ch) {
        if (_alChans[ch] == -1) continue;
        const int32_t lScan = lFindAtChannel(ch, "SCAN", true);
        if (lScan == -1) continue;
        if (ch < CONSOLE_SCANS) _alScans[ch] = lScan;
        const int32_t lDbm = lFindAtChannel(ch, "DBM", true);
        // Asked only while the name is still empty; vDisplayChannels may have filled it before.
        if (!_asMSQNAMES[ch][0]) {
            const int16_t n = wAsk(_alChans[ch], MT_CONSOLE_CFG, CMD_GET_CFG_NAME, 0);
            if (n > 0 && !bReplyError())
                std::snprintf(_asMSQNAMES[ch], CONSOLE_NAME_SIZE, "%s",
                              sReplyText(n, 0, CONSOLE_NAME_SIZE - 1).c_str());
        }
        int32_t lState = 0;
        time_t tWhen = 0;
        if (!bScanStatus(ch, lScan, &lState, &tWhen)) continue;
        // The queues are kept this time, so each RTU can be asked for its name without going
        // through the launcher again.
        const int n = iChildList(ch, true);
        // A missing DBM queue ends the channel only here, after its scan queue and name have been
        // stored.
        if (lDbm == -1) continue;
        for (int i = 0; i < n; ++i) {
            const int32_t a = _alRtuAddr[i];
            const int16_t k = wAsk(_alRtuMsq[i], MT_CONSOLE_NODE, CMD_GET_CFG_NAME, a);
            if (k < 1 || bReplyError()) continue;
            const std::string sName = sReplyText(k, 0, 16);
            if (a & 0xFF00)
                std::printf("\n  %2d x%02x%02x %-16s ", ch, (a >> 8) & 0xFF, a & 0xFF, sName.c_str());
            else
                std::printf("\n  %2d %5d %-16s ", ch, a, sName.c_str());
            // The address and name are already out, so an RTU the database does not answer for
            // keeps a row with just these.
            if (wAsk(lDbm, MT_CONSOLE_NODE, CMD_NODE_STAT, a) < 1 || bReplyError()) continue;
            std::printf("%3s ", (lReplyWord(0) & 0x80000000) ? "ON" : "OFF");
            std::printf("%s", sLocalClock(static_cast<time_t>(static_cast<uint32_t>(lReplyWord(1))), true).c_str());
            std::printf("%8d %9d  %6d %6d", lReplyWord(2), lReplyWord(3), lReplyWord(4), lReplyWord(5));
        }
    }
}

// Returns the length of the child list, not the number of rows printed: RTUs passed over for a
// missing or empty name still count.
int16_t wDisplayRtuExtended(int iChannel) {
    if (iChannel < 0 || iChannel >= CONSOLE_CHAN_SLOTS || _alChans[iChannel] == -1) return 0;
    const int n = iChildList(iChannel, true);
    std::printf("\n                                  Attempts_Per_Poll");
    std::printf("\n  Add Unit            Dbg Circuit Last Clear  Boot  Type   Port");
    std::printf("\n----- --------------  --- ------- ---- -----  ----  -----  ----");
    for (int i = 0; i < n; ++i) {
        const int32_t a = _alRtuAddr[i];
        const int32_t q = _alRtuMsq[i];
        int16_t k = wAsk(q, MT_CONSOLE_NODE, CMD_GET_CFG_NAME, a);
        if (k < 1 || bReplyError()) continue;
        const std::string sName = sReplyText(k, 0, 63);
        if (sName.empty()) continue;
        if (a & 0xFF00)
            std::printf("\nx%02x%02x %-15s ", (a >> 8) & 0xFF, a & 0xFF, sName.c_str());
        else
            std::printf("\n%5d %-15s ", a, sName.c_str());
        k = wAsk(q, MT_CONSOLE_NODE, CMD_NODE_STAT, a);
        if (k < 1 || bReplyError()) continue;
        std::printf("%s", (lReplyWord(0) & 0x80000000) ? " ON " : "OFF ");
        const int32_t lCircuit = lReplyWord(7);
        // A reply of 31 bytes or less is taken as a virtual circuit with fixed figures, unless the
        // circuit is 3. The test must precede the use of the higher words, which so short a reply
        // does not hold.
        if (k <= 31 && lCircuit != 3) {
            std::printf("CONNECT    1   1.0   1.0 VIRTUAL");
            continue;
        }
        // Only circuits 1, 3 and 7 have a layout that is read below.
        if (lCircuit != 1 && lCircuit != 3 && lCircuit != 7) {
            std::printf("CONNECT    1  1.0  1.0 ?????");
            continue;
        }
        std::printf("%s", lReplyWord(1) ? "FAILED  " : "CONNECT ");
        std::printf("%4d ", lReplyWord(2));
        // A poll count of 0 is replaced by 1 to keep the division defined: 15 attempts in 10 polls
        // print 1.5, and 12 attempts with a count of 0 print 12.0.
        const int32_t lClearPolls = lReplyWord(4) ? lReplyWord(4) : 1;
        const int32_t lBootPolls = lReplyWord(6) ? lReplyWord(6) : 1;
        std::printf(" %4.1f ", static_cast<double>(lReplyWord(3)) / lClearPolls);
        std::printf(" %4.1f ", static_cast<double>(lReplyWord(5)) / lBootPolls);
        const int32_t lPort = lReplyWord(8);
        if (lCircuit == 3) {
            // Offset 48 is where word 12 starts; the four address bytes are printed in the order
            // they are stored.
            const uint8_t* ip = _pMsg->abData + 48;
            std::printf("TCP/IP  %d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], lPort);
        } else if (lCircuit == 7) {
            std::printf("PICmodem COM%d ", lPort);
            static const char* const asFormat[] = {"7-No-1", "7-Ev-1", "7-Od-1", "8-No-1", "8-Ev-1", "8-Od-1"};
            // The format is the upper half of word 10: 0x00030000 gives 3, "8-No-1". As a signed
            // 16-bit value 0xFFFF becomes -1 and fails the range test, so no format is printed.
            const int16_t f = static_cast<int16_t>(static_cast<uint32_t>(lReplyWord(10)) >> 16);
            if (f >= 0 && f < 6)
                std::printf("%s", asFormat[f]);
            else if (f == 15 || f == 16 || f == 32)
                std::printf("RawBit");
            // Only the lower half of word 11 is used here, while the direct circuit below prints
            // the whole word.
            std::printf(" %d", lReplyWord(11) & 0xFFFF);
        } else {
            std::printf("DIRECT  COM%d %d ", lPort, lReplyWord(11));
            static const char* const asShake[] = {"NONE", "FULL", "TIMED", "FULL_NOECHO"};
            const int32_t h = lReplyWord(17);
            if (h >= 0 && h < 4) std::printf("%s", asShake[h]);
        }
    }
    return static_cast<int16_t>(n);
}

// The range test comes before the table is read. -1 stands both for a channel not in use and for a
// failed lookup, and no message is printed in either case.
int32_t lChannelScanQueue(int iChannel) {
    if (iChannel < 0 || iChannel >= CONSOLE_CHAN_SLOTS || _alChans[iChannel] == -1) return -1;
    return lFindAtChannel(iChannel, "SCAN", false);
}

// As lChannelScanQueue, but for a name chosen by the caller; the name travels in the fixed 8-byte
// request of wAskName.
int32_t lChannelChildQueue(int iChannel, const char* sName) {
    if (iChannel < 0 || iChannel >= CONSOLE_CHAN_SLOTS || _alChans[iChannel] == -1) return -1;
    return lFindAtChannel(iChannel, sName, false);
}
