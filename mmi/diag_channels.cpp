// The channel, RTU and slave screens of the Diagnostic Services menu.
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
#include "saltrune/wire.hpp"

namespace {

// The prompts of these screens share this one buffer, vWaitEnter included, so an entry has to be
// tested or copied before the next prompt is shown. A numeric prompt is followed by bNoEntry on
// it, because the returned number alone does not tell an empty entry from a typed one.
char g_sBuf[257];

void vWaitEnter() { wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1); }

// Lies below -1, which stands for all channels, so the two answers of iAskChannel cannot be mixed
// up.
constexpr int NO_CHANNEL = -2;

// The channel prompt of screens 8 to 11: the channel, or NO_CHANNEL back to
// the menu (empty, out of range, no channel process: the last two told).
int iAskChannel(bool bAll) {
    const int iTop = iChannelCount() - 1;
    if (bAll)
        std::printf("\nEnter Channel (0 to %d, -1 for all) ? ", iTop);
    else
        std::printf("\nEnter Channel (0 to %d) ? ", iTop);
    const int16_t w = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
    if (bNoEntry(g_sBuf)) return NO_CHANNEL;
    // -1 passes here only for screens that offer all channels; for the others it falls into the
    // range test below and is refused as negative.
    if (bAll && w == -1) return -1;
    if (w < 0 || w > iTop) {
        std::printf("\nError: Out of range.  Press ENTER");
        vWaitEnter();
        return NO_CHANNEL;
    }
    // A slot holding -1 has no channel process. After this test a caller can use the returned
    // number as an index into _alChans without checking it again.
    if (_alChans[w] == -1) {
        std::printf("\nError: Invalid Channel %d.  Press ENTER", w);
        vWaitEnter();
        return NO_CHANNEL;
    }
    return w;
}

constexpr const char* LEVEL_PROMPT =
    "\n\nValid Debug Level:\n0 - Fatal Errors    (Ending)\n1 - General Errors  (Error)\n2 - Status Messages "
    "(Status)\n3 - Data Display    (Display)\n4 - Data Dump       (Dump)\n\n";

// The level prompt of screens 8 and 10: the level to send (2 to 6), or -1
// on an empty entry.
int iAskLevel() {
    std::printf("%sDebug Level 0-4 ? ", LEVEL_PROMPT);
    // The typed 0 to 4 is clamped and then shifted by 2 into the range the tasks take: 0 gives 2,
    // 4 gives 6, a typed 9 becomes 4 and gives 6, and -3 becomes 0 and gives 2. The -1 for an
    // empty entry therefore never collides with a level.
    int16_t w = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
    if (bNoEntry(g_sBuf)) return -1;
    if (w < 0) w = 0;
    if (w > 4) w = 4;
    return w + 2;
}

// The RTU and enable prompts: false on an empty RTU entry.
bool bAskRtuMode(int* piRtu, int* piMode) {
    std::printf("\n\nEnter RTU Address (-1 for all) ? ");
    const int16_t wRtu = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
    if (bNoEntry(g_sBuf)) return false;
    std::printf("\nEnter 0=Disable : 1=Enable [Default=1] ? ");
    int16_t wOn = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
    if (bNoEntry(g_sBuf)) wOn = 1;
    // The mode carries two facts: bit 0 set means disable, bit 1 set means one single RTU. All
    // RTUs give 0 or 1, one RTU gives 2 or 3, so disabling RTU 5 yields 3. Both results are stored
    // only after the last prompt, so a false return leaves the caller's values alone.
    const bool bOn = wOn != 0;
    *piRtu = wRtu;
    *piMode = wRtu == -1 ? (bOn ? 0 : 1) : (bOn ? 2 : 3);
    return true;
}

// Builds the request in the shared message and sends it at once with its four payload bytes.
// Nothing else may use _pMsg between filling the payload and sending it. The slave screen passes
// RTU 0, the RTU screens the typed address or -1.
int16_t wSetDiag(int32_t lQueue, int iLevel, int iMode, int iRtu) {
    _pMsg->lType = MT_CONSOLE_NODE;
    vPutDiagPayload(iLevel, iMode, static_cast<int16_t>(iRtu));
    return wHandleMsgQ(lQueue, CMD_SET_DIAG, 4);
}

// The first RTU task pair of the address (any for -1), or null.
const RtuIdPair* pFindRtu(int iRtu) {
    // The first match wins, and -1 takes the first pair of the table whatever its address. With an
    // empty table even -1 gives null, so callers must test the result.
    for (int i = 0; i < _lNumRtuIDs; ++i)
        if (iRtu == -1 || _alRtuMSQID[i].lAddress == iRtu) return &_alRtuMSQID[i];
    return nullptr;
}

// Asks a slot's queue for its log name; false without a usable answer.
bool bLogName(int32_t lQueue, std::string* ps) {
    char s[CONSOLE_NAME_SIZE];
    // *ps is written only on success. vSlaveDiags relies on this: it presets the listed name and
    // keeps it when the second query brings no answer.
    if (!bAskDiagName(lQueue, s, sizeof s)) return false;
    *ps = s;
    return true;
}

// The level and category words of a CMD_GET_DIAG answer, or false.
bool bLevelWords(int32_t lQueue, const char** ppLevel, const char** ppCats) {
    // The level comes from byte 0 and the category from byte 3 of the answer. The two pointers are
    // set only when the answer is good, so callers preset them with the dashes and equal signs
    // they want shown otherwise.
    _pMsg->lType = MT_CONSOLE_NODE;
    std::memset(_pMsg->abData, 0, 4);
    const int16_t n = wHandleMsgQ(lQueue, CMD_GET_DIAG, 4);
    if (n < 1 || bReplyError()) return false;
    _pMsg->vClearBehind(static_cast<size_t>(n));
    *ppLevel = pTaskLevelWord(_pMsg->abData[0]);
    *ppCats = pCategoryWord(_pMsg->abData[3]);
    return true;
}

// Matches the name parts anywhere in the log name and with exact case, so a prefix or a trailing
// number does not hide a slave.
bool bIsSlaveName(const std::string& s) {
    return s.find("MBCSLV") != std::string::npos || s.find("MBNSL") != std::string::npos ||
           s.find("DNPOUTS") != std::string::npos;
}

}  // namespace

// Reads the record in its stored order, so the reads must not be rearranged. The first eight bytes
// are skipped. On false the record may be partly filled and must not be shown; vSlaveDiags prints
// the reply length in that case.
bool bParseSlaveStats(const uint8_t* pPayload, size_t uHave, SlaveStats* p) {
    saltrune::ByteReader r(pPayload, uHave);
    *p = SlaveStats{};
    r.bSeek(8);
    p->lPolls = r.i32();
    p->lResponses = r.i32();
    p->lLastPoll = r.i32();
    p->lAttachCount = r.i32();
    // The count comes from the reply and bounds the loop over the fixed array below, so it is
    // checked before its first use. The last bOk then covers the attachments and address bytes
    // read after this point.
    if (!r.bOk() || p->lAttachCount < 0 || p->lAttachCount > SlaveStats::MAX_ATTACH) return false;
    for (int i = 0; i < p->lAttachCount; ++i) p->aAttach[i].bRead(r);
    p->lCircuit = r.i32();
    for (uint8_t& b : p->abFirst) b = r.u8();
    for (uint8_t& b : p->abSecond) b = r.u8();
    return r.bOk();
}

std::string sSlaveStatsText(const SlaveStats& s) {
    std::string o;
    char line[160];
    // The cast through uint32_t keeps a time with its top bit set positive; widened directly it
    // would become a date before 1970.
    const time_t t = static_cast<time_t>(static_cast<uint32_t>(s.lLastPoll));
    // ctime_r ends its text with a newline, which is why the format below has none after the time.
    // The preset keeps the line break if the conversion fails without writing.
    char sWhen[32] = "\n";
    ctime_r(&t, sWhen);
    std::snprintf(line, sizeof line, "\n\n  Poll Received=%d\n  Response Sent=%d\n  Last Poll   @ %s  Numb Attachments=%d\n",
                  s.lPolls, s.lResponses, sWhen, s.lAttachCount);
    o += line;
    // The array limit is tested here as well, since a caller can pass a record that did not come
    // through bParseSlaveStats.
    for (int i = 0; i < s.lAttachCount && i < SlaveStats::MAX_ATTACH; ++i) {
        // Channel and RTU are shown as signed 16-bit numbers, so a stored 65535 appears as -1.
        std::snprintf(line, sizeof line, "\n  SlaveID=%-3d  From: Chan=%-2d Rtu=%-3d", s.aAttach[i].lSlaveAddr,
                      static_cast<int16_t>(s.aAttach[i].wChannel), static_cast<int16_t>(s.aAttach[i].wRtu));
        o += line;
    }
    // The circuit value decides how the same two fields are read: for 3 as the four parts of a
    // local and a remote IP address, otherwise as two 32-bit numbers, the COM port and the baud
    // rate. The copies by memcpy avoid reading an int through a byte pointer.
    if (s.lCircuit == 3) {
        const uint8_t* a = s.abFirst;
        const uint8_t* b = s.abSecond;
        std::snprintf(line, sizeof line, "\n\n  TCP/IP Info:  LocalIP=%d.%d.%d.%d  RemoteIP=%d.%d.%d.%d", a[0], a[1], a[2],
                      a[3], b[0], b[1], b[2], b[3]);
    } else {
        int32_t lPort, lBaud;
        std::memcpy(&lPort, s.abFirst, 4);
        std::memcpy(&lBaud, s.abSecond, 4);
        std::snprintf(line, sizeof line, "\n  Serial Port COM%d @ %d baud", lPort, lBaud);
    }
    o += line;
    return o;
}

void vChannelStatus() {
    vInitChannels();
    for (;;) {
        Banner("Channel Status");
        vDisplayChannels();
        std::printf("\nRedislay (Y/N/D where D is Debug List) ? ");
        wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        const char c = g_sBuf[0];
        if (c == 'Y' || c == 'y') continue;
        // Anything but Y or D leaves the screen, an empty entry included. After the D list the
        // loop draws the channels again.
        if (c != 'D' && c != 'd') return;
        const int iTop = iChannelCount() - 1;
        std::printf("\n\nEnter a Channel Number (0 to %d) ? ", iTop);
        const int16_t w = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
        if (bNoEntry(g_sBuf) || w < 0 || w > iTop) {
            std::printf("\nInvalid Channel Number.  Press ENTER ");
            vWaitEnter();
            return;
        }
        if (_alChans[w] == -1)
            std::printf("\nCould not find selected channel");
        else
            wDisplayRtus(w);
        std::printf("\nPress ENTER ");
        vWaitEnter();
    }
}

// Sets the debug level of a channel's scan task. Each pass collects channel, level, RTU and mode,
// then sends one request to the scan queue. An empty entry at the channel, level or RTU prompt
// leaves before anything is sent; at the enable prompt it means enable.
void vChannelDiags() {
    vInitChannels();
    for (;;) {
        Banner("Channel Diags");
        vDisplayChannels();
        const int ch = iAskChannel(false);
        if (ch == NO_CHANNEL) return;
        const int iLevel = iAskLevel();
        if (iLevel < 0) return;
        wDisplayRtus(ch);
        int iRtu = 0, iMode = 0;
        if (!bAskRtuMode(&iRtu, &iMode)) return;
        // Bit 0 of the mode is the disable flag for one RTU and for all, so 1 and 3 show Disable,
        // 0 and 2 Enable.
        std::printf("\nSetting Scan-Rtu %d to %s ", iRtu, (iMode & 1) ? "Disable" : "Enable");
        std::printf("\n%s", sSetLevelWord(iLevel).c_str());
        wSetDiag(lChannelScanQueue(ch), iLevel, iMode, iRtu);
    }
}

// The outer loop picks a channel and the inner one redisplays it until the operator leaves it. A
// delay of 0 means manual prompts, any other value automatic refresh. The delay is reset with each
// channel prompt, so automatic mode does not carry over to the next channel.
void vRtuStatus() {
    vInitChannels();
    for (;;) {
        int iDelay = 0;
        Banner("Rtu Status");
        vDisplayChannels();
        const int ch = iAskChannel(true);
        if (ch == NO_CHANNEL) return;
        if (ch == -1) {
            // Goes through the channels with a process, one ENTER for each, and then returns to
            // the channel prompt without entering the redisplay loop.
            for (int k = 0; k < iChannelCount(); ++k) {
                if (_alChans[k] == -1) continue;
                std::printf("\n  << Channel %d >>\n", k);
                wDisplayRtuStatus(k);
                std::printf("\nPress ENTER...");
                vWaitEnter();
            }
            continue;
        }
        for (bool bStay = true; bStay;) {
            wDisplayRtuStatus(ch);
            char c;
            if (iDelay == 0) {
                std::printf("\n\nRedisplay (Y/N/E/A where E is Extended Info, A=Auto) ? ");
                wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
                c = g_sBuf[0];
            } else {
                std::printf("\n\nY/N/E/Q E=Extened Info, Q=Quit ? ");
                // The refresh: a wait for the operator bounded by the delay.
                wGetAlphaEntry(g_sBuf, 63, iDelay, 0);
                c = g_sBuf[0];
                if (c == 'Q' || c == 'q') {
                    // Q is turned into an answer that the switch does not list, so it ends the
                    // inner loop through the default case.
                    c = 'n';
                } else {
                    Banner("RTU Status");
                    std::printf("  \\\\== Channel %2d ==//\n", ch);
                    // With a delay of 5 and no key pressed, the entry is empty after the wait and
                    // counts as Y, which draws the status again. In manual mode an empty entry
                    // stays 0 and goes back to the channel prompt.
                    if (c == 0) c = 'y';
                }
            }
            switch (c) {
            case 'A':
            case 'a': {
                std::printf("\nEnter Delay (1 to 60) seconds ");
                int16_t w = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
                // The lower limit is 1 because a delay of 0 would switch back to manual prompts.
                if (w < 1) w = 1;
                if (w > 60) w = 60;
                iDelay = w;
                Banner("RTU Status");
                std::printf("   \\\\== Channel %02d ==//\n", ch);
                break;
            }
            case 'E':
            case 'e':
                wDisplayRtuExtended(ch);
                std::printf("\nPress ENTER...");
                vWaitEnter();
                bStay = false;
                break;
            case 'Y':
            case 'y': break;
            default: bStay = false; break;
            }
        }
    }
}

void vRtuDiags() {
    vInitChannels();
    for (;;) {
        Banner("Rtu Diags");
        vDisplayChannels();
        const int ch = iAskChannel(false);
        if (ch == NO_CHANNEL) return;
        // Stays on the chosen channel so that several RTUs can be set in a row. An unknown RTU
        // breaks out to the channel prompt, while an empty level or RTU entry leaves the screen.
        for (;;) {
            const int iLevel = iAskLevel();
            if (iLevel < 0) return;
            wDisplayRtuStatus(ch);
            int iRtu = 0, iMode = 0;
            if (!bAskRtuMode(&iRtu, &iMode)) return;
            std::printf("\nSetting Prot-Rtu %d to %s ", iRtu, sSetLevelWord(iLevel).c_str());
            const RtuIdPair* p = pFindRtu(iRtu);
            if (!p) {
                std::printf("\n\nUnknown RTU %d.  Press ENTER ", iRtu);
                vWaitEnter();
                break;
            }
            // The request goes to the queue found for the RTU, not to the channel's scan queue
            // that vChannelDiags uses. For -1 that is the first queue of the table, with -1 still
            // sent as the address.
            wSetDiag(p->lMsqid, iLevel, iMode, iRtu);
        }
    }
}

void vRtuClear() {
    vInitChannels();
    for (;;) {
        Banner("Rtu Clear");
        vDisplayChannels();
        const int ch = iAskChannel(false);
        if (ch == NO_CHANNEL) return;
        const int32_t lScan = lChannelScanQueue(ch);
        for (bool bAgain = false; !bAgain;) {
            std::printf("\n\nClear All Rtus (Y/N) ? ");
            wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
            if (!g_sBuf[0]) return;
            if (g_sBuf[0] == 'Y' || g_sBuf[0] == 'y') {
                std::printf("\nClearing All-Rtu Status Counters");
                _pMsg->lType = MT_CONSOLE_NODE;
                // The clear-all request has no payload, hence the length 0. The screen is left
                // after it, while clearing a single RTU asks again for the same channel.
                wHandleMsgQ(lScan, CMD_CLEAR_ALL, 0);
                return;
            }
            wDisplayRtuStatus(ch);
            std::printf("\nEnter Rtu to Clear ? ");
            const int16_t wRtu = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
            if (bNoEntry(g_sBuf)) return;
            std::printf("\nClearing Rtu %d Status Counters\n", wRtu);
            bool bKnown = false;
            for (int i = 0; i < _lNumRtuIDs; ++i) bKnown = bKnown || _alRtuMSQID[i].lAddress == wRtu;
            if (!bKnown) {
                std::printf("\n\nUnknown RTU %d.  Press ENTER ", wRtu);
                vWaitEnter();
                // The continue goes to the loop condition, which this flag ends, so an unknown RTU
                // leads back to the channel prompt.
                bAgain = true;
                continue;
            }
            _pMsg->lType = MT_CONSOLE_NODE;
            // The payload carries the address as four bytes, so the 16-bit entry is widened before
            // it is copied; copying four bytes straight from wRtu would read past it.
            const int32_t lRtu = wRtu;
            std::memcpy(_pMsg->abData, &lRtu, 4);
            wHandleMsgQ(lScan, CMD_CLEAR_STATS, 4);
        }
    }
}

// Each pass asks the queues again and rebuilds _alRtuMsq and _asMSQNAMES, so slot numbers hold
// only for the list just shown.
void vSlaveDiags() {
    for (;;) {
        Banner("Slave Status/Diagnostics");
        int iSlaves = 0;
        for (int i = 0; i < _lMSQCOUNT && iSlaves < CONSOLE_RTU_MAX; ++i) {
            if (_alMSQIDS[i] == -1) continue;
            std::string sName;
            if (!bLogName(_alMSQIDS[i], &sName) || !bIsSlaveName(sName)) continue;
            // Slots are numbered without gaps: if the first slave sits at index 7 of _alMSQIDS, it
            // is still slot 0. The stored queue, not the index, is what later requests use.
            const int k = iSlaves++;
            _alRtuMsq[k] = _alMSQIDS[i];
            std::snprintf(_asMSQNAMES[k], CONSOLE_NAME_SIZE, "%s", sName.c_str());
            if (k % 2 == 0) std::printf("\n");
            std::printf("   %2d - %-8.8s ", k, sName.c_str());
            const char *pLevel = "-------", *pCats = "====";
            bLevelWords(_alRtuMsq[k], &pLevel, &pCats);
            std::printf("%-7s ", pLevel);
            std::printf("(%4s)", pCats);
        }
        if (iSlaves == 0) {
            std::printf("\nNo Slave Services discovered");
            // The text has no newline and the menu follows at once, so it is flushed and held for
            // half a second.
            std::fflush(stdout);
            usleep(500000);
            return;
        }
        std::printf("\n\nTask Slot Number (0 to %d) ? ", iSlaves - 1);
        const int16_t wSlot = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
        if (bNoEntry(g_sBuf) || wSlot < 0 || wSlot >= iSlaves) return;
        const int32_t lQueue = _alRtuMsq[wSlot];
        std::string sName = _asMSQNAMES[wSlot];
        bLogName(lQueue, &sName);
        const char *pLevel = "-------", *pCats = "====";
        bLevelWords(lQueue, &pLevel, &pCats);
        std::printf("\n   Task %-8.8s", sName.c_str());
        std::printf("%7s ", pLevel);
        std::printf("(%4s)", pCats);
        std::printf("%sDebug Level 0-4 or 'S'tatus ? ", LEVEL_PROMPT);
        const int16_t wLen = wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
        if (g_sBuf[0] == 'S' || g_sBuf[0] == 's') {
            std::printf("\n\nSlave Status");
            _pMsg->lType = MT_CONSOLE_NODE;
            std::memset(_pMsg->abData, 0, 4);
            // The reply is sorted by length: below 1 there is no answer and the list is drawn
            // again, an error answer shows its number, a reply as long as a four-byte request
            // means an idle server, and anything else is parsed as statistics.
            const int16_t n = wHandleMsgQ(lQueue, CMD_MOD_STAT, 4);
            if (n < 1) continue;
            if (bReplyError()) {
                std::printf("\nError %d from Slave.  Press ENTER ", lReplyWord(0));
            } else if (static_cast<size_t>(n) == uSendLen(4)) {
                std::printf("\n\nServer %s daemon is IDLE.  Press ENTER ", sName.c_str());
            } else {
                SlaveStats s;
                if (bParseSlaveStats(_pMsg->abData, ModuleMessage::uHave(static_cast<size_t>(n)), &s))
                    std::printf("%s", sSlaveStatsText(s).c_str());
                else
                    std::printf("\n\nShort statistics from %s (%d bytes)", sName.c_str(), n);
                std::printf("\n\nPress ENTER ");
            }
            vWaitEnter();
            continue;
        }
        if (wLen <= 0) return;
        const int32_t lNum = lNumericValue(g_sBuf, std::strlen(g_sBuf));
        // Numbers from 5 up are cut to 6 before the shift is applied, so a huge entry cannot
        // overflow; 3 gives 5, and a negative number is raised to 2 below.
        int iLevel = lNum >= 5 ? 6 : static_cast<int>(lNum) + 2;
        if (iLevel < 2) iLevel = 2;
        std::printf("\nEnter 0=Disable : 1=Enable [Default=1] ? ");
        int16_t wOn = wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
        if (bNoEntry(g_sBuf)) wOn = 1;
        // The slave gets a plain 0 for enable or 1 for disable; the single-RTU bit of bAskRtuMode
        // is not used here.
        wSetDiag(lQueue, iLevel, wOn == 0 ? 1 : 0, 0);
        std::printf("\nSetting %s to Level %s\n", sName.c_str(), sSetLevelWord(iLevel).c_str());
    }
}
