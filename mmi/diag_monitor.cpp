/*
 * Drives three console screens: a live view of the process log, the state of the MQTT clients, and
 * the debug level of dial fallback tasks. The log view writes a small shell script, runs it in a
 * process group of its own and ends that group after each pass. The other two find task queues,
 * send requests through the shared _pMsg and turn the replies into text. A reply lies in the same
 * buffer as the request, so it has to be read before the next one is sent. The screens also share
 * one entry buffer, which each prompt overwrites.
 */
#include "diag_monitor.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console_state.hpp"
#include "diagnostics.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/files/server_config_text.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/sys_path.hpp"

namespace {

char g_sEntry[257];
// Null selects MSQID_Find_Root. vSetRootFinder replaces the lookup for vMqttStatus, and passing
// null restores the default.
RootFinder g_pfFindRoot = nullptr;

constexpr const char* DOG_SCRIPT = "/tmp/dog.sh";
// The script returns once the viewer runs in the background; a flushing
// one after its one-second read.
constexpr int VIEWER_START_MS = 15000;

bool bX(const char* s) { return s[0] == 'X' || s[0] == 'x'; }

// A path as one shell word: as written when it needs no quotes.
std::string sShellWord(const std::string& s) {
    // One character outside the plain set has the whole word quoted: /tmp/dog.sh stays as it is,
    // while a path with a blank in it is quoted.
    for (char c : s) {
        const bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                            c == '.' || c == '_' || c == '-';
        if (!bPlain) return saltrune::sShellQuote(s);
    }
    return s;
}

// write may take only part of the text, so the loop goes on from the count already written. An
// interrupted call is repeated; a result of 0 counts as failure, since retrying it could loop
// forever. The descriptor stays open for the caller.
bool bWriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t k = write(fd, s.data() + done, s.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// The script written whole into fd and made executable; false when it
// could not be.
bool bWriteScript(int fd, const std::string& sText) {
    // fchmod is needed because the mode given to open applies only to a newly created file and is
    // reduced by the umask.
    const bool bOk = bWriteAll(fd, sText) && fchmod(fd, 0755) == 0;
    // close stands first in the condition so that it runs even after a failed write. This function
    // uses up the descriptor: callers must not close it again, whatever the result.
    return close(fd) == 0 && bOk;
}

int32_t lFindRoot(const char* sName) { return g_pfFindRoot ? g_pfFindRoot(sName) : MSQID_Find_Root(sName); }

std::string sLocalStamp(uint32_t ulTime) {
    // The time is unsigned, so values past January 2038 stay positive. The month counts from 0 and
    // the year from 1900 in tm, hence the additions below: month 2 and year 124 print as 3 and
    // 2024.
    const time_t t = static_cast<time_t>(ulTime);
    tm x{};
    localtime_r(&t, &x);
    char b[64];
    std::snprintf(b, sizeof b, "%d/%02d/%d  %02d:%02d:%02d", x.tm_mon + 1, x.tm_mday, x.tm_year + 1900, x.tm_hour,
                  x.tm_min, x.tm_sec);
    return b;
}

using saltrune::vAppendf;

// A topic that fills its array has no terminator, so the length search stops at 128 bytes.
std::string sTopic(const char (&ac)[128]) { return std::string(ac, strnlen(ac, sizeof ac)); }

// The bridge's configuration, at most 64 KiB of it; false when unreadable.
bool bReadBridge(std::string* pText) {
    FILE* fp = std::fopen(saltrune::sSysPath(saltrune::spb::BRIDGE_CONFIG_PATH).c_str(), "r");
    if (!fp) return false;
    char b[4096];
    size_t n;
    // The size is tested before each read of up to 4096 bytes, so sixteen full blocks reach the
    // limit exactly and none goes beyond it. When the file cannot be opened, *pText keeps its old
    // content.
    pText->clear();
    while (pText->size() < 65536 && (n = std::fread(b, 1, sizeof b, fp)) > 0) pText->append(b, n);
    std::fclose(fp);
    return true;
}

// A control request of the screens with no payload: the reply's length,
// or 0 without a good answer.
size_t uAsk(int32_t lQueue, uint32_t uCmd, int32_t lLen) {
    // The caller places the lLen payload bytes in _pMsg->abData first. No answer, an empty one and
    // an error answer all give 0, so a caller needs a single test before it reads the reply.
    _pMsg->lType = MT_CONSOLE_NODE;
    const int16_t n = wHandleMsgQ(lQueue, uCmd, lLen);
    if (n < 1 || bReplyError()) return 0;
    _pMsg->vClearBehind(static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

// The level and mask words of a CMD_GET_DIAG answer, "------- (====)"
// without one; the level left-aligned in the list, right-aligned alone.
std::string sDiagWords(int32_t lQueue, bool bLeft) {
    // Level and mask are bytes 0 and 3 of the reply. The widths add up to the 14 characters of the
    // fallback text, which keeps the columns of the list in line.
    if (uAsk(lQueue, CMD_GET_DIAG, 0) == 0) return "------- (====)";
    char b[64];
    const char* pLevel = pTaskLevelWord(_pMsg->abData[0]);
    const char* pMask = pCategoryWord(_pMsg->abData[3]);
    if (bLeft)
        std::snprintf(b, sizeof b, "%-7s (%4s)", pLevel, pMask);
    else
        std::snprintf(b, sizeof b, "%7s (%4s)", pLevel, pMask);
    return b;
}

}  // namespace

void vSetRootFinder(RootFinder pfFind) { g_pfFindRoot = pfFind; }

// Only builds the text, so the result depends on nothing but the arguments. The target name may be
// null; bash is then chosen by bMoltraze alone.
std::string sViewerScript(bool bFlush, bool bMoltraze, const char* pTargetCpu, const std::string& sFifo) {
    const bool bBash = bMoltraze || (pTargetCpu && std::strstr(pTargetCpu, "HARL-3.12"));
    const std::string f = sShellWord(sFifo);
    std::string s = bBash ? "#!/bin/bash\n" : "#!/bin/sh\n";
    if (!bFlush) {
        s += "echo -e Not Flushing data\n";
    } else {
        // What queued up while nobody watched is read away for a second;
        // that reader is ended by its own pid, never by its name.
        s += "\ntail " + f + " &\ntailPID=$!\nsleep 1\nkill -s SIGKILL $tailPID > /dev/null\n"
             "kill -s KILL $tailPID > /dev/null\n";
        if (bBash) s += "\n";
    }
    // The quotes keep the shell from taking the bar as a pipe. Because of the trailing ampersand
    // the FIFO is opened in the background process, so a FIFO without a writer holds up the viewer
    // and not the script.
    s += "dog \"-m^|\" < " + f + " &\n";
    return s;
}

void vMonitorDiag() {
    vVxDiagLog(DIAG_STATUS, "Taking control of Processes Log File by PID=%d", static_cast<int>(getpid()));
    usleep(133000);
    Banner("Monitor Diagnostics");
    std::printf("\n");
    const std::string sScript = saltrune::sSysPath(DOG_SCRIPT);
    // Rewritten on every visit; a link planted at its name is not followed.
    const int fd = open(sScript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) {
        std::printf("\nERROR: could not create /tmp/dog.sh");
        // The entry only holds the message on the screen until the operator answers; its value is
        // not used.
        wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
        return;
    }
    std::printf("\nDo you want to flush the old log data? (y/n) ");
    wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
    // Anything but Y or 1 keeps the old data, an empty entry included.
    const bool bFlush = g_sEntry[0] == 'Y' || g_sEntry[0] == 'y' || g_sEntry[0] == '1';
    const std::string sFifo = saltrune::sSysPath(_fMoltraze400 ? "/tmp/moltraze/MoltrazeFifo" : "/tmp/saltrune/SaltruneFifo");
    // bWriteScript has closed the descriptor even when it fails, so the error path does not close
    // it again.
    if (!bWriteScript(fd, sViewerScript(bFlush, _fMoltraze400 != 0, _pTargetCPU, sFifo))) {
        std::printf("\nERROR: could not create /tmp/dog.sh");
        wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
        return;
    }
    // The viewer and the flushing reader run in a group of their own: each
    // pass ends that group only, so the viewers of other consoles and other
    // users' programs of the same names keep running.
    saltrune::ShellGroup viewer;
    for (bool bLast = false; !bLast;) {
        std::printf("Press ENTER to continue or X<enter> to Exit ");
        wGetAlphaEntry(g_sEntry, 63, 0, 0);
        if (bX(g_sEntry)) break;
        // Pending console text is written out before the viewer starts, or it could appear in the
        // middle of the viewer's output.
        std::fflush(stdout);
        const int rc = saltrune::iRunShellInGroup(sShellWord(sScript) + " ", VIEWER_START_MS, &viewer);
        // A failed start is reported but does not end the pass, so vEndShellGroup below still
        // clears up whatever the script did start.
        if (rc != 0) std::printf("\ni=%d : the viewer script failed\n", rc);
        usleep(1);
        vVxDiagLog(DIAG_STATUS, "Inserting Starting Marker in Log File for PID=%d", static_cast<int>(getpid()));
        wGetAlphaEntry(g_sEntry, 63, 0, 0);
        // X sets a flag instead of breaking out, because the viewer is running at this point and
        // its group must be ended first. At the prompt above, nothing has been started in this
        // pass and a break is enough.
        if (bX(g_sEntry)) bLast = true;
        saltrune::vEndShellGroup(&viewer);
    }
}

// ---------------------------------------------------------------- MQTT

const MqttStatusClient g_aMqttStatusClients[MQTT_STATUS_CLIENTS] = {
    {"MqttLegacyClient", "\nMqttLegacyCleint was not found...", "\nERROR: Could not issue CMD_MOD_STAT to MqttLegacyClient",
     "\n\n    <MqttLegacyClient Client>", "Broker IP Addr  : "},
    {"MqttLegacyClientX0", "\nMqttLegacyCleintX0 was not found...",
     "\nERROR: Could not issue CMD_MOD_STAT to MqttLegacyClientX0", "\n\n    <MqttLegacyClientX0 Client>",
     "Brokder IP Addr : "},
    {"MqttLegacyClientX1", "\nMqttLegacyCleintX1 was not found...",
     "\nERROR: Could not issue CMD_MOD_STAT to MqttLegacyClientX1", "\n\n    <MqttLegacyClientX1 Client>",
     "Brokder IP Addr : "},
    {"SparkplugPublisher0", "\nSparkplugPublisher0 was not found...",
     "\nERROR: Could not issue CMD_MOD_STAT to SparkplugPublisher0", "\n\n    <SparkplugPublisher0 Client>", nullptr},
    {"MQttc0", "\nMQttc0 was not found...", "\nERROR: Could not issue CMD_MOD_STAT to MQttc0", "\n\n    <MQttc0 Client>",
     "Broker IP Addr  : "},
};

const char* pConnectStateName(int32_t lState) {
    switch (lState) {
    case 0: return "Idle";
    case 1: return "Connecting";
    case 2: return "Connected";
    default: return "Unknown";
    }
}

saltrune::MqttClientStatus xMqttStatusOf(const uint8_t* pPayload, size_t uHave) {
    // The reply is copied into a zeroed buffer of full record size: fields beyond a short reply
    // read as 0, and bytes beyond the record are dropped. The reader therefore has a whole record
    // in front of it.
    uint8_t b[saltrune::MqttClientStatus::SIZE] = {};
    std::memcpy(b, pPayload, uHave < sizeof b ? uHave : sizeof b);
    saltrune::MqttClientStatus s;
    saltrune::ByteReader r(b, sizeof b);
    s.bRead(r);
    return s;
}

std::string sMqttStatusText(const MqttStatusClient& c, const saltrune::MqttClientStatus& s, const std::string* pBridge) {
    std::string o = std::string(c.sHeading) + "\n";
    vAppendf(o, "ConnectState    : %s\n", pConnectStateName(s.lState));
    // A client without an address label gets byte 0 of the address printed as a broker index
    // instead of a dotted address. Its host list is added only while it is connected, the bridge
    // text was passed in and the list is not empty; it is cut to 400 characters.
    if (c.sAddress) {
        vAppendf(o, "%s%d.%d.%d.%d - %d\n", c.sAddress, s.abAddress[0], s.abAddress[1], s.abAddress[2], s.abAddress[3], static_cast<int>(s.lPort));
    } else {
        if (s.lState == 2 && pBridge) {
            const std::string sHosts = saltrune::spb::sConfigText(*pBridge, saltrune::spb::KEY_MQTT_HOSTS);
            if (!sHosts.empty()) vAppendf(o, "Broker Address  : %s\n", sHosts.substr(0, 400).c_str());
        }
        vAppendf(o, "Broker IP Index : %d @ %d\n", s.abAddress[0], static_cast<int>(s.lPort));
    }
    vAppendf(o, "Number Connects : %d\n", static_cast<int>(s.lSessions));
    vAppendf(o, "Bytes Received  : %d\n", static_cast<int>(s.ulRecvBytes));
    vAppendf(o, "Bytes Sent      : %d\n", static_cast<int>(s.ulSentBytes));
    vAppendf(o, "Messages Receive: %d\n", static_cast<int>(s.ulRecvPackets));
    vAppendf(o, "Messages Sent   : %d\n", static_cast<int>(s.ulSentPackets));
    vAppendf(o, "QOS-0 Sent      : %d\n", static_cast<int>(s.ulPubQos0));
    vAppendf(o, "QOS-1 Sent      : %d\n", static_cast<int>(s.ulPubQos1));
    vAppendf(o, "QOS-2 Sent      : %d\n", static_cast<int>(s.ulPubQos2));
    vAppendf(o, "Last Send Time  : %s\n", sLocalStamp(s.ulLastSend).c_str());
    vAppendf(o, "Last Recv Time  : %s\n", sLocalStamp(s.ulLastRecv).c_str());
    vAppendf(o, "Last Recv Topic : %s\n", sTopic(s.acLastRecvTopic).c_str());
    vAppendf(o, "Last Sent Topic : %s\n", sTopic(s.acLastPubTopic).c_str());
    return o;
}

void vMqttStatus() {
    int iDelay = 0;
    for (;;) {
        Banner("MQtt Client(s) Status");
        for (const MqttStatusClient& c : g_aMqttStatusClients) {
            const int32_t q = lFindRoot(c.sName);
            // A missing client is reported and the next one is tried, whereas a client that is
            // found but gives no good answer ends the whole screen.
            if (q < 0) {
                std::printf("%s", c.sNotFound);
                continue;
            }
            std::memset(_pMsg->abData, 0, 4);
            const size_t n = uAsk(q, CMD_MOD_STAT, 4);
            // An error answer carries no record: nothing of it is shown.
            if (n == 0) {
                std::printf("%s", c.sFailed);
                std::fflush(stdout);
                return;
            }
            const saltrune::MqttClientStatus s = xMqttStatusOf(_pMsg->abData, ModuleMessage::uHave(n));
            std::string sBridge;
            // The tests come before the read, so the configuration file is opened only for a
            // connected client without an address label. It is read again on each redisplay and so
            // shows later changes.
            const bool bBridge = !c.sAddress && s.lState == 2 && bReadBridge(&sBridge);
            std::printf("%s", sMqttStatusText(c, s, bBridge ? &sBridge : nullptr).c_str());
        }
        if (iDelay == 0) {
            std::printf("\nRedisplay (Y/N/A where A=Auto)? ");
            wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
        } else {
            std::printf("\nRedisplay (Y/N/Q where Q=Quit)? ");
            wGetAlphaEntry(g_sEntry, 63, iDelay, 0);
            if (g_sEntry[0] == 'q' || g_sEntry[0] == 'Q') return;
            // In automatic mode an empty entry, as after a delay that ran out, counts as Y and
            // draws the page again. In manual mode it ends the screen at the last test of the
            // loop.
            if (g_sEntry[0] == 0) g_sEntry[0] = 'y';
        }
        const char a = g_sEntry[0];
        if (a == 'a' || a == 'A') {
            std::printf("\nNumber of seconds do delay between loops (1 to 60) ");
            int iSec = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
            // 0 must not get through, as it stands for manual mode. A typed 0 becomes 1 and 90
            // becomes 60; the new delay first applies after the redraw that follows.
            if (iSec < 1) iSec = 1;
            if (iSec > 60) iSec = 60;
            iDelay = iSec;
            continue;
        }
        if (a != 'y' && a != 'Y') return;
    }
}

// ---------------------------------------------------------------- dial backup

void vDialBackup() {
    // Each pass asks the tasks for their names again, so the slot numbers belong to the list just
    // drawn. After a level is set the loop lists the tasks once more, which shows their current
    // words.
    for (;;) {
        Banner("Dialfallback Passthru");
        int iSlots = 0;
        for (int i = 0; i < _lMSQCOUNT && i < CONSOLE_MSQ_MAX && iSlots < CONSOLE_MSQ_MAX; ++i) {
            char sName[CONSOLE_NAME_SIZE];
            if (!bAskDiagName(_alMSQIDS[i], sName, sizeof sName) || !std::strstr(sName, "DIALFB")) continue;
            // Only matching tasks get a number, so slots run from 0 without gaps and the queue is
            // kept under the slot for the requests below.
            const int k = iSlots++;
            _alRtuMsq[k] = _alMSQIDS[i];
            std::snprintf(_asMSQNAMES[k], CONSOLE_NAME_SIZE, "%s", sName);
            if (k % 2 == 0) std::printf("\n");
            std::printf("   %2d - %-8.8s ", k, sName);
            std::printf("%s", sDiagWords(_alRtuMsq[k], true).c_str());
        }
        if (iSlots == 0) {
            std::printf("\nNo Dialfallback processes discovered");
            std::fflush(stdout);
            usleep(500000);
            return;
        }
        std::printf("\n\nTask Slot Number (0 to %d) ? ", iSlots - 1);
        std::memset(g_sEntry, 0, sizeof g_sEntry);
        const int16_t wSlot = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
        if (bNoEntry(g_sEntry) || wSlot < 0 || wSlot >= iSlots) return;
        const int32_t q = _alRtuMsq[wSlot];
        char sName[CONSOLE_NAME_SIZE] = {};
        // The name is asked for again; without an answer the one from the list is used. The final
        // messages take the listed name in either case.
        if (!bAskDiagName(q, sName, sizeof sName)) std::snprintf(sName, sizeof sName, "%s", _asMSQNAMES[wSlot]);
        std::printf("\n   Task %-8.8s", sName);
        std::printf("%s", sDiagWords(q, false).c_str());
        std::printf("\n\nValid Debug Level:\n0 - Fatal Errors    (Ending)\n1 - General Errors  (Error)\n"
                    "2 - Status Messages (Status)\n3 - Data Display    (Display)\n4 - Data Dump       (Dump)\n\n"
                    "Debug Level 0-4 ? ");
        if (wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1) <= 0) return;
        // Typed levels 0 to 4 are sent as 2 to 6 and the result is clamped: 4 gives 6, 9 gives 11
        // and then 6, -5 gives -3 and then 2. A text without a leading number counts as 0 and
        // gives 2.
        long lLevel = std::strtol(g_sEntry, nullptr, 10) + 2;
        if (lLevel > 6) lLevel = 6;
        if (lLevel < 2) lLevel = 2;
        std::printf("\nEnter 0=Disable : 1=Enable [Default=1] ? ");
        const int16_t n = wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
        char* pEnd = nullptr;
        const long lEnable = n > 0 ? std::strtol(g_sEntry, &pEnd, 10) : 1;
        // Disabling takes a number that was really read and is 0. For "x" strtol leaves pEnd at
        // the start of the entry, so the 0 it returns does not count and the level is enabled, as
        // with an empty entry.
        const bool bDisable = n > 0 && pEnd != g_sEntry && lEnable == 0;
        std::memset(_pMsg->abData, 0, 4);
        vPutDiagPayload(static_cast<int>(lLevel), bDisable ? 1 : 0, 0);
        // The level and mode travel in the payload: it is sent with them.
        if (uAsk(q, CMD_SET_DIAG, 4) == 0)
            std::printf("\nERROR: Could not issue CMD_SET_DIAG to %s\n", _asMSQNAMES[wSlot]);
        else
            std::printf("\nSetting %s to Level %s\n", _asMSQNAMES[wSlot], sSetLevelWord(static_cast<int>(lLevel)).c_str());
    }
}
