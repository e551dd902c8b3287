/*
 * Runs the system services menu: restart requests, the clock, channel and RTU commands and a
 * calculator, with further items handed to bSystemMoreItem. vSystemMenu reads a selection, calls
 * the item and keeps its continuation value; the menu ends when that value is 0 or less. The
 * prompts share g_sEntry, so a test for an empty entry must follow its prompt directly. Channel
 * commands go to the channel's scan queue, most of them through _pMsg, whose type and payload must
 * be set just before the send because the RTU displays reuse it.
 */
#include "system.hpp"
#include "system_more.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "calculator.hpp"
#include "console_state.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "root_request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace {

constexpr int ENTRY_MAX = 63;
// Sets the index range shown until a scan table has been listed: 0 to 255.
constexpr uint16_t DEFAULT_SCAN_COUNT = 256;

char g_sEntry[513];

// The result is an int16, so an entry that can be longer, such as the clock's, has to be taken
// from g_sEntry.
int16_t wNum() { return wGetNumericEntry(g_sEntry, ENTRY_MAX, _lEntryTime, 1); }
int16_t wText() { return wGetAlphaEntry(g_sEntry, ENTRY_MAX, _lEntryTime, 1); }
bool bYes(char c) { return c == 'Y' || c == 'y' || c == '1'; }

void vPause(int iMs) {
    // Text without a line end would otherwise stay in the output buffer until the pause is over.
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(iMs) * 1000);
}

void vWaitEnter() {
    std::fflush(stdout);
    wText();
}

// The request file the watchdog pulser takes on its next tick.
void vWriteRequestFile(const char* sPath, const char* sWord) {
    const std::string s = saltrune::sSysPath(sPath);
    if (FILE* fp = std::fopen(s.c_str(), "w")) {
        std::fprintf(fp, "%s\n", sWord);
        std::fclose(fp);
    } else {
        std::printf("\nERROR: could not write %s %m", sPath);
    }
}

void vModemFlags(bool& bModem, bool& bQuectel) {
    bModem = bQuectel = false;
    // This file is opened only to see whether it is there; without it both flags stay false. The
    // second file has to open as well before bModem is set.
    FILE* fp = std::fopen(saltrune::sSysPath("/etc/cmux.conf").c_str(), "r");
    if (!fp) return;
    std::fclose(fp);
    fp = std::fopen(saltrune::sSysPath("/etc/cellmodem.conf").c_str(), "r");
    if (!fp) {
        std::printf("ERROR opening /etc/cellmodem.conf %m");
        return;
    }
    bModem = true;
    char line[508];
    while (std::fgets(line, sizeof line, fp))
        if (std::strstr(line, "QUECTEL")) {
            bQuectel = true;
            break;
        }
    std::fclose(fp);
}

void vBootReconfigure() {
    Banner("Boot/Reconfigure/SafeStop Moltraze");
    std::printf("\n\n\r WARNING! Restarting unit will terminate all polling!\nNon Auto-Start Channels must be "
                "individually restarted!\nEnter 'Y' or 'N' to reboot, 'R' to reconfigure or 'S' for "
                "Safe-Stop.\n\nRestart Unit (Y/N/R/S) ? ");
    std::fflush(stdout);
    if (wText() <= 0) return;
    const char c = g_sEntry[0];
    if (c == '1' || c == 'Y' || c == 'y') {
        std::printf("\n\nSending reset file to /home/saltrune/");
        vWriteRequestFile("/home/saltrune/reset", "reset");
        // Leaves time for the request file to be picked up before the menu is drawn again.
        vPause(3000);
    } else if (c == '2' || c == 'R' || c == 'r') {
        std::printf("\n\nSending reconfigure file to /home/saltrune/");
        vWriteRequestFile("/home/saltrune/reconfigure", "recon");
        vPause(2000);
        vWaitForReconfigure();
    } else if (c == 'S' || c == 's') {
        std::printf("Really HALT the Moltraze-400 without RESTART (y/n) ? ");
        std::fflush(stdout);
        wText();
        // Only a Y halts the unit; the 1 that passes for yes at other prompts does not count here.
        // A reply left over from the previous prompt starts with S and so cannot confirm.
        if (g_sEntry[0] == 'Y' || g_sEntry[0] == 'y') {
            std::printf("\n\nSending stop file to /home/saltrune/");
            // Safe-Stop uses the same file as the restart; the word inside, stop or reset, tells
            // the two apart.
            vWriteRequestFile("/home/saltrune/reset", "stop");
            vPause(2000);
            vWaitForReconfigure();
        } else {
            std::printf("\nAborted Safe-Stop");
            vPause(1000);
        }
    } else {
        std::printf("\n\nNo action taken... press ENTER ");
        vWaitEnter();
    }
}

// Continuation value: 0 ends the menu.
int16_t wSetClock() {
    std::printf("\nSet Date & Time? (Y/N) ");
    std::fflush(stdout);
    const int16_t n = wText();
    if (n <= 0 || !bYes(g_sEntry[0])) {
        std::printf("\n\nNo action.  Press ENTER...");
        vWaitEnter();
        // An empty entry ends the menu, while a plain no returns to it.
        return n <= 0 ? 0 : 1;
    }
    std::fflush(stdout);
    saltrune::iRunShell("date");
    std::printf("\nNote: MMDDhhmmYYYY   ....includes leading zeros");
    std::printf("\n(Examp. New Years Eve of 2015 : 123123592015) : ");
    std::printf("\n(Examp. Two seconds til  2016 : 123123592015.58) : ");
    std::fflush(stdout);
    std::memset(g_sEntry, 0, sizeof g_sEntry);
    const int16_t v = wNum();
    // The value alone says nothing for 12 digits (int16); the text decides.
    std::string sKept;
    // Keeps only characters that can belong to a number, which also drops a line end that would
    // spoil the length check in bClockArgument.
    for (const char* p = g_sEntry; *p; ++p)
        if ((*p >= '0' && *p <= '9') || std::strchr("+-.Ee", *p)) sKept += *p;
    // Refuses an entry made up of zeros, signs and the like. Twelve digits whose int16 value
    // happens to be 0 still pass, because sKept then holds a nonzero digit.
    if (v == 0 && sKept.find_first_not_of("0+-.Ee") == std::string::npos) {
        std::printf("\nEntry not accepted!");
        vPause(1500);
        return 1;
    }
    std::string sArg;
    if (!bClockArgument(sKept.c_str(), sArg)) {
        std::printf("\n\nERROR: must enter exactly 12 or 15 characters.  No Action. ");
        vWaitEnter();
        return 1;
    }
    // By now sArg holds only digits and at most one dot, as bClockArgument accepts nothing else.
    iRootShell("date " + saltrune::sShellQuote(sArg));
    vPause(20);
    saltrune::iRunShell("date");
    std::printf("\n\nWrite to Hardware clock (Y/N) ? ");
    std::fflush(stdout);
    if (wText() > 0) {
        if (bYes(g_sEntry[0])) {
            if (iRootShell("hwclock --systohc") > 0) std::printf("\n\nWrote system time to hardware clock");
        } else {
            std::printf("No Action...");
        }
    }
    std::printf("\n\nPress ENTER to continue ");
    vWaitEnter();
    return 1;
}

// The channel prompt: the channel, -1 for an empty entry (the menu ends),
// -2 for one not found (the menu is shown again).
int iChannelPrompt() {
    // With _f99Channels at 0 the last channel offered is 15.
    const int iLast = _f99Channels + 15;
    std::printf("\nChannel 0-%d ", iLast);
    std::fflush(stdout);
    const int16_t ch = wNum();
    // Has to come before the range test: an empty entry could otherwise pass for channel 0.
    if (g_sEntry[0] == 0 || g_sEntry[0] == '\n' || g_sEntry[0] == '\r') return -1;
    if (ch < 0 || ch > iLast || _alChans[ch] == -1) {
        std::printf("\n\nWARNING: Channel-%d not found\n", ch);
        vPause(1500);
        return -2;
    }
    return ch;
}

// Tells an empty entry from a typed 0, which is a valid index, address or choice at the prompts
// that use it.
bool bEmptyEntry() { return g_sEntry[0] == 0 || g_sEntry[0] == '\n' || g_sEntry[0] == '\r'; }

void vRequestWord(long lType, int32_t lWord) {
    _pMsg->lType = lType;
    std::memcpy(_pMsg->abData, &lWord, 4);
}

void vLogChannel(int ch, const char* sText) { vWriteToLog("Channel", ch, sText); }

void vListScanTable(int ch, uint16_t& uCount) {
    char sPath[96];
    // The channel is padded to two digits, so channel 7 reads from Channel07.
    std::snprintf(sPath, sizeof sPath, "/usr/saltrune/config/Channel%02d/SCAN.1.cfg", ch);
    FILE* fp = std::fopen(saltrune::sSysPath(sPath).c_str(), "rb");
    // Without the file uCount keeps its value, and so does the range in the caller's prompt.
    if (!fp) return;
    std::vector<uint8_t> image;
    uint8_t buf[4096];
    size_t n;
    // Reading ends once the image has reached 4194304 bytes, which bounds the memory an oversized
    // file can take.
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0 && image.size() < (1u << 22))
        image.insert(image.end(), buf, buf + n);
    std::fclose(fp);
    std::vector<saltrune::scan::ScanRecord> recs;
    // The whole records before the cut are still listed and counted.
    if (!bScanRecords(image, recs)) std::printf("\nWARNING: %s is cut short", sPath);
    uCount = static_cast<uint16_t>(recs.size());
    std::printf("\n Index RtuAdr  Poll  Rate(Sec)\n");
    for (size_t i = 0; i < recs.size(); ++i)
        std::printf("%6d %6u %5u  %6d\n", static_cast<int>(i), recs[i].uRtu, recs[i].uPollIndex,
                    static_cast<int16_t>(recs[i].uInterval));
}

// Polls one index after another until an empty entry or a failed send. The returned 6 is positive,
// so the menu comes back. uCount outlives a pass, so a table listed once keeps setting the range
// shown.
int16_t wSinglePoll(int ch) {
    uint16_t uCount = DEFAULT_SCAN_COUNT;
    const int32_t lScan = lChannelScanQueue(ch);
    for (;;) {
        wDisplayRtuStatus(ch);
        std::printf("\nDo you want to see the Scan Table? (y/n) ");
        std::fflush(stdout);
        if (wText() > 0 && bYes(g_sEntry[0])) vListScanTable(ch, uCount);
        std::printf("\n  Enter Scan Index (0 to %d)  ", uCount - 1);
        std::fflush(stdout);
        const int16_t idx = wNum();
        if (bEmptyEntry()) return 6;
        // Set after the RTU display, which sends requests of its own through the same buffer.
        vRequestWord(MT_CONSOLE_NAME, idx);
        if (wHandleMsgQ(lScan, CMD_SCAN_ENTRY, 4) < 0) {
            std::printf("\n\nCommand aborted");
            return 6;
        }
        std::printf("\n\n  Channel(%d) sent scan index=%d", ch, idx);
        char s[32];
        std::snprintf(s, sizeof s, "Poll_Index-%d", idx);
        vLogChannel(ch, s);
        vPause(1000);
    }
}

int16_t wRtuScan(int ch, int32_t lScan) {
    std::printf("\n  Enter Rtu to Scan ");
    std::fflush(stdout);
    const int16_t a = wNum();
    if (bEmptyEntry()) return 0;
    const int32_t lAddr = a;
    std::memcpy(_pMsg->abData, &lAddr, 4);
    char s[32];
    std::snprintf(s, sizeof s, "ScanRtu=%d", lAddr);
    vLogChannel(ch, s);
    // The RTU list's requests leave their type; keep it as the item does.
    _pMsg->lType = MT_CONSOLE_NODE;
    std::memcpy(_pMsg->abData, &lAddr, 4);
    // A result of 0 counts as an error here, unlike in the other channel items, which fail only
    // below 0.
    if (wHandleMsgQ(lScan, CMD_SCAN_RTU, 4) > 0)
        std::printf("\nSent Scan RTU %d\n", lAddr);
    else
        std::printf("\nError sending Scan RTU %d", lAddr);
    return 8;
}

int16_t wRtuEnable(int ch, int32_t lScan) {
    std::printf("\n  Enter Rtu to Modify ");
    std::fflush(stdout);
    const int32_t lAddr = wNum();
    if (bEmptyEntry()) return 7;
    std::printf("\n 0=Disable, 1=Enable ? ");
    std::fflush(stdout);
    const int16_t e = wNum();
    if (bEmptyEntry()) return 0;
    char sText[48];
    std::snprintf(sText, sizeof sText, "Rtu%05d...%s", lAddr, e ? "Enabled" : "Disabled");
    // Logged before the send, so the log also holds attempts that were then aborted.
    vLogChannel(ch, sText);
    int r;
    // The two directions take different paths: disabling is a command sent through wHandleMsgQ,
    // enabling is a state message with iState 0 put straight on the scan queue.
    if (!e) {
        vRequestWord(MT_CONSOLE_NODE, lAddr);
        r = wHandleMsgQ(lScan, CMD_STOP_RTU, 4);
    } else {
        saltrune::scan::RtuStateSet st;
        st.iRtu = lAddr;
        st.iState = 0;
        const size_t uLen = saltrune::scan::uSetRtuState(*_pMsg, MT_CONSOLE_NAME, st);
        // Without a scan queue nothing is sent, and the -1 leads to the abort message.
        r = lScan == -1 ? -1 : xConsolePort().iSend(lScan, _pMsg, uLen, true);
    }
    if (r < 0)
        std::printf("\n\nCommand aborted");
    else
        std::printf("\n\n  Channel(%d) sent %s\n", ch, sText);
    return 7;
}

// One of the channel items 3 to 8; the continuation value.
int16_t wChannelItem(int16_t wSel) {
    // Indexed by wSel - 3, so the caller may pass only 3 to 8; item 5 takes the third heading.
    static const char* const asHead[] = {"\n\nChannel Status\n", "\n\nChannel Enable/Disable", "\n\nChannel Scan\n",
                                         "\n\nSingle Rtu Poll\n", "\n\nRtu Enable/Disable\n", "\n\nRtu Scan\n"};
    for (;;) {
        std::printf("%s", asHead[wSel - 3]);
        vDisplayChannels();
        if (wSel == 3) {
            std::printf("\nRedislay (Y/N/L where L is Log of Enables/Disables) ? ");
            std::fflush(stdout);
            wText();
            const char c = g_sEntry[0];
            if (c == 'Y' || c == 'y') continue;
            if (c == 'L' || c == 'l') {
                std::printf("\n\nPress SPACE to advance through log. Q to Quit");
                vPause(1500);
                // Where more is provided by less, LESSSECURE=1 turns off its shell commands, so
                // the viewer does not open a shell from the menu.
                saltrune::iRunShell("LESSSECURE=1 more " +
                                    saltrune::sShellQuote(saltrune::sSysPath("/tmp/mmi_cmd.log")));
                vWaitEnter();
                continue;
            }
            return 3;
        }
        const int ch = iChannelPrompt();
        if (ch == -1) return 0;
        // The item's own number is positive, which is all the menu loop tests, so the menu is
        // shown again.
        if (ch == -2) return wSel;
        const int32_t lScan = lChannelScanQueue(ch);
        switch (wSel) {
            case 4: {
                std::printf("\n  0=Disable 1=Enable ? ");
                std::fflush(stdout);
                const int16_t e = wNum();
                if (bEmptyEntry()) return 0;
                _pMsg->lType = MT_CONSOLE_NAME;
                if (wHandleMsgQ(lScan, e ? CMD_RESTART_STOPPED : CMD_STOP_ALL, 0) < 0) {
                    std::printf("\n\nERROR: Command handler error");
                } else {
                    std::printf("\n\n  Channel(%d) %s sent", ch, e ? "Enable" : "Disable");
                    vLogChannel(ch, e ? "1" : "0");  // the log writes Enabled or Disabled
                }
                return 4;
            }
            case 5: {
                std::printf("\n  Scan Channel-%d (Y/N) ? ", ch);
                std::fflush(stdout);
                if (wText() <= 0) return 0;
                // Starts as a failure, so a reply other than yes is reported as aborted without a
                // send.
                int r = -1;
                if (bYes(g_sEntry[0])) {
                    _pMsg->lType = MT_CONSOLE_NODE;
                    r = wHandleMsgQ(lScan, CMD_SCAN_ALL, 0);
                }
                if (r < 0) {
                    std::printf("\n\nCommand aborted");
                } else {
                    std::printf("\n\n  Channel(%d) sent scan all", ch);
                    vLogChannel(ch, "...Scan_ALL");
                }
                return 5;
            }
            case 6: return wSinglePoll(ch);
            default:
                wDisplayRtus(ch);
                return wSel == 8 ? wRtuScan(ch, lScan) : wRtuEnable(ch, lScan);
        }
    }
}

}  // namespace

// Accepts MMDDhhmmYYYY, alone or followed by a dot and two digits for the seconds. sOut is written
// only on success.
bool bClockArgument(const char* sEntry, std::string& sOut) {
    const size_t n = std::strlen(sEntry);
    if (n != 12 && n != 15) return false;
    for (size_t i = 0; i < n; ++i) {
        const bool bDigit = sEntry[i] >= '0' && sEntry[i] <= '9';
        // Index 12 must be the dot and the others digits. 123123592015.58 passes with 15
        // characters; a plain 12-digit entry never reaches index 12.
        if (i == 12 ? sEntry[i] != '.' : !bDigit) return false;
    }
    sOut.assign(sEntry, n);
    return true;
}

// Fills out with the scan records of a table file. The image is four bytes, a length and that many
// bytes of RTU data, then a second length and the scan records.
bool bScanRecords(const std::vector<uint8_t>& image, std::vector<saltrune::scan::ScanRecord>& out) {
    out.clear();
    saltrune::ByteReader r(image.data(), image.size());
    r.bSkip(4);
    const uint32_t uRtuBytes = r.u32();
    r.bSkip(uRtuBytes);
    const uint32_t uScanBytes = r.u32();
    if (!r.bOk()) return false;
    // The division drops a partial record at the end; the last line then returns false for it.
    for (uint32_t i = 0; i < uScanBytes / saltrune::scan::ScanRecord::SIZE; ++i) {
        saltrune::scan::ScanRecord s;
        // When the image ends early, the records read so far stay in out for the caller to show.
        if (!s.bRead(r)) return false;
        out.push_back(s);
    }
    return uScanBytes % saltrune::scan::ScanRecord::SIZE == 0;
}

void vSystemServ() {
    bool bModem = false, bQuectel = false;
    // Read once on entry, so a change to the modem files shows only when the services are opened
    // again.
    vModemFlags(bModem, bQuectel);
    vInitGlobals();
    vSystemMenu(bModem, bQuectel);
}

void vSystemMenu(bool bModem, bool bQuectel) {
    int16_t wCont = 1;
    while (wCont > 0) {
        Banner("System Services");
        std::printf("\n 1) Boot/Reconfigure     2) Set Clock");
        std::printf("\n 3) Channel Status       4) Channel Enable/Disable");
        std::printf("\n 5) Channel Scan         6) Single Poll");
        std::printf("\n 7) RTU Enable/Disable   8) RTU Scan");
        std::printf("\n 9) RPN Calculator      10) New Master Key");
        std::printf("\n11) Read Handshake Pins 12) Write Handshake Pins");
        std::printf("\n13) Run Custom Utility  14) MQttClient to Next Broker");
        std::printf(bModem ? "\n15) Cell Modem Diags    16) Restart Firewall"
                           : "\n                        16) Restart Firewall");
        std::printf("\n\nMake selection: ");
        std::fflush(stdout);
        std::memset(g_sEntry, 0, sizeof g_sEntry);
        const int16_t wSel = wNum();
        std::printf("\n");
        // An item that sets no value of its own keeps the positive selection, so the menu
        // continues after it.
        wCont = wSel;
        if (wSel <= 0) break;
        switch (wSel) {
            case 1:
                vBootReconfigure();
                wCont = 1;
                break;
            case 2: wCont = wSetClock(); break;
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 8: wCont = wChannelItem(wSel); break;
            case 9:
                Banner("RPN Calculator");
                // The calculator works in g_sEntry, so the selection typed before is gone
                // afterwards.
                vRPN_Calc(g_sEntry, sizeof g_sEntry);
                wCont = 9;
                break;
            default: {
                // False means the number is no known item. wCont then still holds the selection,
                // and the menu is drawn again after the message.
                if (bSystemMoreItem(wSel, bModem, bQuectel, &wCont)) break;
                g_sEntry[std::strcspn(g_sEntry, "\r\n")] = 0;
                std::printf("Unknown Option %s\n", g_sEntry);
                vPause(500);
                break;
            }
        }
    }
}
