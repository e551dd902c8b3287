// The bridge process: start-up, the paced main loop, its own queue, the
// MQTT callbacks and the shutdown.
#include <cerrno>
#include <cstring>
#include <string>

#include "bridge.hpp"
#include "history.hpp"
#include "inbound.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/tag_names.hpp"

namespace spbridge {

namespace spb = saltrune::spb;

namespace {

constexpr size_t CONFIG_MAX_BYTES = 1 << 20;
// The pass counter normally never gets this far: vMainLoop holds it at 5 or 6 once the births have
// been repeated, so the bridge runs until a stop is requested.
constexpr int MAX_PASSES = 1000;
constexpr int TAG_FILE_MIN = 8;  // a tag file of this size or less names nothing

// Runs on SIGUSR1 from bTakeSignals. The bound uNumRtus leaves out the spare entry that iStartUp
// adds at the end of b.rtus.
void vRtuDump(Bridge& b) {
    for (size_t i = 0; i < b.uNumRtus; ++i) {
        const RTU_LIST& r = b.rtus[i];
        vVxDiagLog(b, LOG_DETAIL, r.sRtuName, static_cast<int32_t>(r.ulLastCsvTime), static_cast<int32_t>(i));
        vVxDiagLog(b, LOG_DETAIL, r.sCsvFile.empty() ? "(no history file)" : r.sCsvFile,
                   static_cast<int32_t>(r.lRtuAlive), r.pCsvFile ? 1 : 0);
    }
}

// The tag text of one RTU; false when the file is missing.
void vLoadTags(Bridge& b, RTU_LIST& r) {
    const std::string path = saltrune::sTagFilePath(r.uChan, r.uRtu);
    std::string text;
    if (!b.io.bReadFile(path, text, CONFIG_MAX_BYTES)) {
        // A missing file is not fatal: the RTU goes on with the placeholder text and an empty tag
        // table. bOnlyTagnames belongs to the whole bridge, so one missing file switches it off
        // for the other RTUs too.
        r.pabTagNames = NO_TAG_TEXT;
        r.tags.vSetText({});
        b.bOnlyTagnames = false;
        vVxDiagLog(b, LOG_ERROR, "ERROR could not open Tags.cfg file", r.uChan, r.uRtu);
        vVxDiagHex(b, LOG_ERROR, path.data(), static_cast<int>(path.size()));
        vPrintf(b, "ERROR: could not open %s\n", path.c_str());
        return;
    }
    vVxDiagLog(b, LOG_STATUS, "TagName file read [ bytes : OnlyTagNames ]", static_cast<int32_t>(text.size() + 1),
               b.bOnlyTagnames ? 1 : 0);
    // Tested after the log line, which therefore still shows the flag as it was before this file.
    // A text of 8 bytes clears the flag, one of 9 keeps it.
    if (text.size() <= TAG_FILE_MIN) b.bOnlyTagnames = false;
    // The copy has to come before the move in the next line, which leaves text without a defined
    // content.
    r.pabTagNames = text;
    r.tags.vSetText(std::move(text));
}

// Start-up end after the queue exists: everything released, exit status.
int iAbort(Bridge& b, int iStatus) {
    b.io.vRemoveOwnQueue();
    if (b.bMqttCreated) b.io.vMqttDestroy();
    b.bMqttCreated = false;
    return iStatus;
}

}  // namespace

// Returns the counter stored by the previous start and stores its successor at once, so the next
// start gets another number even if this one ends badly. A stored 255 is returned as 255 and
// followed by 0; a missing file or one without a leading number gives 0 and stores 1. A failed
// write is only logged, and the next start may then repeat the number.
uint64_t ullNextBdSeq(Bridge& b) {
    const std::string path = spb::sBdSeqPath(b.sConfigPath);
    std::string text;
    uint64_t v = 0;
    if (b.io.bReadFile(path, text, 64)) {
        char* end = nullptr;
        const unsigned long long x = std::strtoull(text.c_str(), &end, 10);
        if (end != text.c_str()) v = x % 256;
    }
    const std::string next = std::to_string((v + 1) % 256) + "\n";
    if (b.io.iWriteFile(path, next, 0600) != 0)
        vVxDiagLog(b, LOG_ERROR, "Could not store the connection counter " + path, static_cast<int32_t>(v), errno);
    return v;
}

// Counts calls, not seconds: vMainLoop calls it once per device turn and once per inner turn.
// Starting at 3, the fourth call takes the count to -1 and requests the stop. A negative count
// means no wait is running, so the timeout can fire once only unless the count is set again.
void vHostStateCountdown(Bridge& b) {
    if (b.iHostWait < 0) return;
    if (--b.iHostWait < 0) {
        vVxDiagLog(b, LOG_STATUS, "TIMEOUT for STATE/HostID", b.cfg.iKeepAlive, 0);
        vRequestStop(b);
    }
}

// The result is the bridge's stop flag, not whether a signal came in: it is also true when a stop
// was requested earlier for another reason. SIGPIPE and SIGINT set bNoPause as well, which makes
// iShutdown skip its final three seconds.
bool bTakeSignals(Bridge& b) {
    const unsigned s = b.io.uTakeSignals();
    if (s & SIG_CHLD) vVxDiagLog(b, LOG_DUMP, "Detected SIGCHLD", 0, 0);
    if (s & SIG_USR1) vRtuDump(b);
    if (s & SIG_PIPE) {
        vVxDiagLog(b, LOG_STATUS, "Detected SIGPIPE", 0, 0);
        b.bNoPause = true;
        vRequestStop(b);
    }
    if (s & SIG_INT) {
        vVxDiagLog(b, LOG_STATUS, "Detected SIGINT", 0, 0);
        b.bNoPause = true;
        vRequestStop(b);
    }
    return b.bStop;
}

// A result of 0 or more is an exit status and iBridgeMain returns it directly, so these paths must
// release what they created. -1 means go on to vMainLoop and iShutdown, which then do the release.
// Later steps depend on earlier ones: the configuration fills the RTU list, the queue id goes into
// the hello, and the will needs the connection counter.
int iStartUp(Bridge& b, int argc, char** argv) {
    if (argc < 2 || !argv[1]) {
        long off = 0;
        int dst = 0;
        b.io.vTimeZone(off, dst);
        vPrintf(b,
                "Usage: SparkplugBridge ConfigName.txt  e.g. SparkplugBridge /tmp/SparkplugBridge.txt\n"
                "\tTimeOffset=%ld, DaySavTim=%d\n",
                off, dst);
        return 1;
    }
    b.sConfigPath = argv[1];
    off_t size = 0;
    bool bRegular = false;
    if (!b.io.bStat(b.sConfigPath, size, bRegular)) {
        // Kept at once, because later calls may overwrite errno before the message is built.
        const int e = errno;
        vPrintf(b, "ERROR: Could not open %s creating it?: %s", b.sConfigPath.c_str(), std::strerror(e));
        if (b.io.iWriteFile(b.sConfigPath, spb::sDefaultConfigText(), 0600) != 0)
            vPrintf(b, "\nERROR: Could not write %s: %s\n", b.sConfigPath.c_str(), std::strerror(errno));
        return 2;
    }
    std::string text;
    if (!bRegular || !b.io.bReadFile(b.sConfigPath, text, CONFIG_MAX_BYTES)) {
        // Present but not readable: left as it is.
        vPrintf(b, "ERROR: Could not read %s: %s\n", b.sConfigPath.c_str(), std::strerror(errno));
        return 2;
    }
    // A file too short to be a configuration is overwritten with the defaults, and the start still
    // ends with status 3, so the defaults are not used until the next start.
    if (text.size() < spb::CONFIG_MIN_BYTES) {
        vPrintf(b, "ERROR: File %s is way too small (%d bytes), writing defaults\n", b.sConfigPath.c_str(),
                static_cast<int>(text.size()));
        if (b.io.iWriteFile(b.sConfigPath, spb::sDefaultConfigText(), 0600) != 0)
            vPrintf(b, "ERROR: Could not write %s: %s\n", b.sConfigPath.c_str(), std::strerror(errno));
        return 3;
    }

    b.cfg = spb::cfgParseBridgeConfig(text);
    if (b.cfg.iNumRtus > spb::MAX_RTUS)
        vPrintf(b, "ERROR: NUM_RTUS=%d, only the first %d are served\n", b.cfg.iNumRtus, spb::MAX_RTUS);
    b.uNumRtus = b.cfg.rtus.size();
    b.rtus.clear();
    // One entry more than there are RTUs. The history cursor in vMainLoop runs from 0 to uNumRtus
    // inclusive, so b.rtus[h] needs this spare entry, also when no RTU is configured.
    b.rtus.resize(b.uNumRtus + 1);
    const time_t now = b.io.tNow();
    long off = 0;
    int dst = 0;
    b.io.vTimeZone(off, dst);
    for (size_t i = 0; i < b.uNumRtus; ++i) {
        RTU_LIST& r = b.rtus[i];
        const spb::BridgeRtuSetting& s = b.cfg.rtus[i];
        // Starts the history two days back (172800 seconds). A clock still near the epoch is taken
        // as it is: 1000 - 172800 would be negative and wrap to a huge unsigned time.
        r.ulLastCsvTime = static_cast<uint32_t>(now > 9999999 ? now - 172800 : now);
        vVxDiagLog(b, LOG_STATUS, "TIMEZONE/Daylight", static_cast<int32_t>(off), dst);
        r.iDbmMSQID = s.iDbmMsqid;
        r.iProtMSQID = s.iProtMsqid;
        r.iScanMSQID = s.iScanMsqid;
        r.uChan = static_cast<uint16_t>(s.iChan);
        r.uRtu = static_cast<uint16_t>(s.iRtu);
        r.sRtuName = s.sRtuName;
        r.sChanName = s.sChanName;
    }
    vLoadCsvTimes(b);

    b.iHostWait = b.cfg.iHostStateWait();
    // Must be set before the tag files are loaded, since vLoadTags may clear it.
    b.bOnlyTagnames = b.cfg.iOnlyTagnames != 0;

    MqttConnectParams p;
    p.sClientId = b.cfg.sClientId;
    p.bLogin = !b.cfg.bNoLogin();
    if (p.bLogin) {
        p.sUser = b.cfg.sAccount;
        p.sPassword = b.cfg.sPassword;
    }
    p.sHost = b.cfg.sHost;
    p.iPort = b.cfg.iPort;
    p.iKeepAlive = b.cfg.iKeepAlive;
    if (!b.io.bMqttCreate(p)) {
        vErrPrintf(b, "Error: Out of memory.\n");
        return 1;
    }
    b.bMqttCreated = true;
    b.iOwnQid = b.io.iCreateOwnQueue();
    if (b.iOwnQid < 0) {
        vPrintf(b, "ERROR: Could not create the own queue: %s\n", std::strerror(errno));
        return iAbort(b, 1);
    }
    // A parent id of 0 means nobody waits for a hello. The message carries the id of the own
    // queue, so it cannot be sent before that queue exists.
    if (b.cfg.iMsqidParent != 0) {
        const size_t len = spb::uBuildHello(*b.pLogMsg, b.iOwnQid);
        b.io.iSend(b.cfg.iMsqidParent, *b.pLogMsg, len, true);
    }

    for (size_t i = 0; i < b.uNumRtus; ++i) vLoadTags(b, b.rtus[i]);

    // The will is handed over with the connect, so its death certificate has to be built first,
    // with this session's counter. The broker publishes it if the connection is lost without a
    // proper disconnect.
    b.ullBdSeq = ullNextBdSeq(b);
    p.sWillTopic = b.sNodeTopic("NDEATH");
    p.abWill = abDeathCertificate(b.ullBdSeq);
    p.iWillQos = 1;
    p.bWillRetain = false;
    const int rc = b.io.iMqttConnect(p);
    if (rc != 0) {
        vVxDiagLog(b, LOG_ERROR, "Unable to connect to MQtt", b.cfg.iPort, b.cfg.iKeepAlive);
        return iAbort(b, 1);
    }
    // A stop at this point still returns -1: vMainLoop then does no pass and iShutdown cleans up.
    if (bTakeSignals(b)) return -1;
    // A host answers the first births at once: the commands must already be
    // subscribed then, or they are lost.
    if (!bAwaitSubscriptions(b) && !b.bStop)
        vVxDiagLog(b, LOG_ERROR, "Broker did not acknowledge the subscriptions before the births", b.iSubAcksDue,
                   b.bConnackSeen ? 1 : 0);
    if (bTakeSignals(b)) return -1;
    publish_births(b);
    b.io.vSleepMs(1500);
    return -1;
}

// Each iMqttLoop call lets the callbacks run: vOnConnect sets bConnackSeen and subscribes,
// vOnSubscribe counts the acknowledgements down. Both conditions are needed, because a count of 0
// alone could also mean that nothing has been subscribed yet. Only the naps count towards the
// limit, not the time spent in the network call. On false the caller logs and publishes the births
// anyway, unless a stop was requested.
bool bAwaitSubscriptions(Bridge& b) {
    for (int waited = 0;; waited += SUBSCRIBE_NAP_MS) {
        if (b.io.iMqttLoop(b) != 0) return false;
        if (b.bConnackSeen && b.iSubAcksDue == 0) return true;
        if (waited >= SUBSCRIBE_WAIT_MS || bTakeSignals(b)) return false;
        b.io.vSleepMs(SUBSCRIBE_NAP_MS);
    }
}

void vDispatch(Bridge& b, ModuleMessage& m, size_t uLen) {
    // Replies and errors are dropped before the switch, so an answer arriving in this queue is
    // never handled as a request.
    if (uLen < spb::SPB_MIN_MESSAGE || (m.uCmd & (MSG_REPLY | MSG_ERROR))) return;
    switch (m.uCmd) {
        case CMD_SPB_SHUTDOWN:
            vVxDiagLog(b, LOG_STATUS, "SparkplugBridge told to shut down", 0, 0);
            vRequestStop(b);
            return;
        case CMD_SPB_HISTORIC: {
            std::string path;
            if (!spb::bParsePath(m, uLen, path, spb::SPB_PATH_MAX)) {
                vVxDiagLog(b, LOG_ERROR, "ERROR: bad HISTORY File name", static_cast<int32_t>(uLen), 0);
                return;
            }
            for (size_t i = 0; i < b.uNumRtus; ++i) {
                char key[32];
                // Channel 3, RTU 12 gives "/SNF03_00012/". The widths are minimums, and the
                // slashes on both sides keep a longer number from matching by a part of it. The
                // first RTU whose key is in the path takes the file.
                std::snprintf(key, sizeof key, "/SNF%02d_%05d/", b.rtus[i].uChan, b.rtus[i].uRtu);
                if (path.find(key) == std::string::npos) continue;
                if (bOpenHistoryFile(b, i, path)) {
                    vVxDiagLog(b, LOG_STATUS, "??? Second CSV Publish for RTU ??? " + path, b.rtus[i].uRtu, 0);
                    b.io.vSleepMs(100);
                }
                return;
            }
            return;
        }
        case CMD_SPB_STATUS: {
            // Taken out first, because the reply is built in the same message buffer as the
            // request. A negative id means there is nowhere to answer.
            const int32_t to = m.iReplyId;
            if (to < 0) return;
            const size_t len = spb::uBuildStatusReply(m, b.iOwnQid, b.stats);
            b.io.iSend(to, m, len, true);
            return;
        }
        case CMD_SPB_HISTORICAL: {
            spb::SpbHistorical h;
            if (!spb::bParseHistorical(m, uLen, h)) {
                vVxDiagLog(b, LOG_ERROR, "ERROR: short History request", static_cast<int32_t>(uLen), 0);
                return;
            }
            vVxDiagLog(b, LOG_STATUS, "History Chan/Rtu", h.wChan, h.wRtu);
            for (size_t i = 0; i < b.uNumRtus; ++i) {
                RTU_LIST& r = b.rtus[i];
                if (r.uChan != h.wChan || r.uRtu != h.wRtu) continue;
                if (r.pCsvFile) {
                    vVxDiagLog(b, LOG_STATUS, "Skipping CSV already in progress", h.wChan, h.wRtu);
                    // An open history file is not replaced; the search goes on in case a later
                    // entry has the same channel and RTU.
                    continue;
                }
                const int res = wLookForCSVs(b, i, h.wDays);
                r.fUseMSec = res >= 3 ? 1 : 0;
                // The log has two number fields, so channel and RTU share one: channel 2, RTU 15
                // shows as 200015.
                if (res != 0)
                    vVxDiagLog(b, LOG_STATUS, "Historical File for Chan/Rtu MaxDays", h.wChan * 100000 + h.wRtu,
                               h.wDays);
                else
                    vVxDiagLog(b, LOG_ERROR, "ERROR: Could not open *.csv for Chan/Rtu Loop", h.wChan, h.wRtu);
                vVxDiagLog(b, LOG_STATUS, "??? Second CSV Publish for RTU ??? " + r.sCsvFile, r.uRtu, 0);
                b.io.vSleepMs(100);
                return;
            }
            return;
        }
        case CMD_FILE_READY: {
            std::string path;
            if (!spb::bParsePath(m, uLen, path, spb::SPB_FILE_PATH_MAX)) {
                vVxDiagLog(b, LOG_ERROR, "ERROR: bad measurement file name", static_cast<int32_t>(uLen), 0);
                return;
            }
            for (size_t i = 0; i < b.uNumRtus; ++i) {
                char key[32];
                std::snprintf(key, sizeof key, "_MDR%02d_%05d_", b.rtus[i].uChan, b.rtus[i].uRtu);
                if (path.find(key) != std::string::npos) {
                    publish_record_message(b, i, path);
                    return;
                }
                vVxDiagLog(b, LOG_ERROR, "ERROR: No _MDRcc_rrrrr_ in Topic", b.rtus[i].uChan, b.rtus[i].uRtu);
            }
            return;
        }
        default: return;
    }
}

// Each outer turn offers one device a publish. The inner loop then sets the pace and serves
// history, the network, signals and the queue, with at most one queue message per inner turn.
// Commands and callbacks only set flags such as bStop and bNextServer, so the flags are tested
// after each step that may change them.
void vMainLoop(Bridge& b) {
    const int L = b.cfg.iInnerLoops();
    const size_t N = b.uNumRtus;
    b.iPass = b.bStop ? PASS_STOP : 0;
    b.uDevCursor = 0;
    b.uHistCursor = 0;
    ModuleMessage& q = *b.pMsg;
    while (b.iPass < MAX_PASSES && !b.bStop) {
        b.bPublished = false;
        if (N > 0) b.bPublished = publish_ddata_message(b, b.uDevCursor);
        vHostStateCountdown(b);
        if (b.bStop) break;
        bool bWrapped = false;
        // With no RTUs this is true on each turn, so the loop still reaches the paced part instead
        // of spinning.
        if (++b.uDevCursor >= N) {
            b.uDevCursor = 0;
            bWrapped = true;
        }
        // Devices with nothing to publish are passed over without a pause. With three quiet RTUs,
        // the first two turns end here and the third wraps and goes on. These short turns do not
        // advance iPass.
        if (!bWrapped && !b.bPublished) continue;

        for (int j = 0; j < L && !b.bStop; ++j) {
            const size_t h = b.uHistCursor;
            b.uLastHist = h;
            // With two RTUs the cursor goes 0, 1, 2, 0, where 2 is the spare entry. It is kept
            // between rounds, so each entry gets its turn even when L is smaller than the list.
            b.uHistCursor = (h + 1) % (N + 1);
            RTU_LIST& r = b.rtus[h];
            // The order of the tests matters: the delay grows only while a file is open, but also
            // while the RTU is not alive. Counting from 0, the 82nd visit is the first to pass.
            if (r.pCsvFile && r.ulCsvDelay++ > 80 && r.lRtuAlive) {
                // Keeps the delay far above 80, so the following visits pass without waiting
                // again.
                r.ulCsvDelay = 99999;
                // Counting from 0, two visits only add to the counter and the third publishes and
                // resets it.
                if (r.bCsvDlyCnt++ > 1) {
                    r.bCsvDlyCnt = 0;
                    publish_arch_message(b);
                }
                b.io.vSleepMs(45);
                // Together with the loop's own step, a history turn uses up three inner turns:
                // with L = 10, j takes 0, 3, 6 and 9.
                j += 2;
            } else {
                b.io.vSleepMs(90);
            }
            vHostStateCountdown(b);
            if (b.bStop) break;
            b.io.iMqttLoop(b);
            if (bTakeSignals(b)) {
                vVxDiagLog(b, LOG_STATUS, "Caught SIGINT, Shutting down", 0, 0);
                break;
            }
            if (b.bNextServer) {
                b.bNoPause = true;
                vRequestStop(b);
                break;
            }
            if (b.bStop) break;
            const ssize_t n = b.io.lRecv(q, MSG_TEXT_MAX, MT_SPB_REQUEST, true, 0);
            if (n >= 0) vDispatch(b, q, static_cast<size_t>(n));
        }
        if (b.bStop || b.iPass == PASS_STOP) break;
        // The births are repeated once, at the end of the third paced round at the earliest. If
        // the entry visited last has a history file name, iPass goes back to 1 and the next round
        // checks again. After the births iPass becomes 3, then changes between 5 and 6, so this
        // branch is not reached again.
        if (b.iPass == 2) {
            if (!b.rtus[b.uLastHist].sCsvFile.empty()) {
                b.iPass = 1;
            } else {
                vPrintf(b, "Republishing BIRTH Certificates\n");
                publish_births(b);
            }
        } else if (b.iPass > 2) {
            b.iPass = 5;
        }
        ++b.iPass;
    }
}

// The note about the shutdown goes out first, with the queue id it had while running; then queue,
// history files and MQTT client are released. The pause at the end is left out after a signal or a
// change of server.
int iShutdown(Bridge& b) {
    vPrintf(b, "\n\nSparkplugBridge is shutting down!!!!!\n");
    char line[80];
    std::snprintf(line, sizeof line, "SparkplugBridge down. IPC_ID=%d\n", b.iOwnQid);
    b.io.iWriteFile(saltrune::sSysPath("/tmp/saltrune/PelRbeDown.txt"), line, 0644);
    b.io.vRemoveOwnQueue();
    for (auto& r : b.rtus) {
        if (r.pCsvFile) std::fclose(r.pCsvFile);
        r.pCsvFile = nullptr;
    }
    if (b.bMqttCreated) b.io.vMqttDestroy();
    b.bMqttCreated = false;
    if (!b.bNoPause) b.io.vSleepMs(3000);
    return 0;
}

void vOnConnect(Bridge& b, int iResult) {
    // Set for a refused connection too: it says that the broker answered, while bConnected says
    // that it accepted.
    b.bConnackSeen = true;
    if (iResult != 0) {
        vErrPrintf(b, "MQTT Connect failed(%d) %c\n", iResult, 7);
        vVxDiagLog(b, LOG_ERROR, "MQtt Connect Failed to " + b.cfg.sHost, iResult, 0);
        return;
    }
    b.bConnected = true;
    const std::string g = b.cfg.sGroup;
    const std::string n = b.cfg.sNode;
    // Subscribing belongs in this callback because the broker has accepted the connection by now.
    // Each command group has its own switch in the configuration, and an empty state topic means
    // no host state is subscribed.
    if (b.cfg.iUseNodeCmds) iSubscribe(b, "spBv1.0/" + g + "/NCMD/" + n + "/#", true);
    if (b.cfg.iUseDeviceCmds) iSubscribe(b, "spBv1.0/" + g + "/DCMD/" + n + "/#", true);
    if (b.cfg.iUseDeviceFile) iSubscribe(b, "spBv1.0/" + g + "/DFILE/" + n + "/#", true);
    if (!b.cfg.sStateTopic.empty()) iSubscribe(b, b.cfg.sStateTopic, false);
}

void vOnSubscribe(Bridge& b, int iMid, std::span<const int> grantedQos) {
    // The guard keeps an unexpected acknowledgement from taking the count below 0, where
    // bAwaitSubscriptions, which waits for exactly 0, would not finish before its limit.
    if (b.iSubAcksDue > 0) --b.iSubAcksDue;
    std::string s = "Subscribed (mid: " + std::to_string(iMid) + "): ";
    for (size_t i = 0; i < grantedQos.size(); ++i) s += (i ? ", " : "") + std::to_string(grantedQos[i]);
    s += "\n";
    b.io.vOut(s);
    // A fixed amount per acknowledgement, however many levels were granted.
    b.stats.ulTotalRecv += 5;
    b.stats.ulLastRecv = static_cast<uint32_t>(b.io.tNow());
    char t[128];
    // Only the first granted level is kept here; -1 stands for an empty list, which must not be
    // indexed.
    std::snprintf(t, sizeof t, "%s Mid=%d qos=%d", "Subscribe-ACK", iMid, grantedQos.empty() ? -1 : grantedQos[0]);
    b.stats.sLastRxTopic = t;
}

void vOnLog(Bridge& b, std::string_view line) {
    std::string s(line);
    s += "\n";
    b.io.vOut(s);
}

// Gives my_message_callback a topic that is never null and a length that is never negative; the
// payload pointer is passed on unchecked.
void vOnMessage(Bridge& b, const char* sTopic, const uint8_t* payload, int iLen) {
    my_message_callback(b, sTopic ? sTopic : "", payload, iLen < 0 ? 0 : iLen);
}

int iBridgeMain(int argc, char** argv, BridgeIo& io) {
    Bridge b(io);
    const int rc = iStartUp(b, argc, argv);
    if (rc >= 0) return rc;
    vMainLoop(b);
    return iShutdown(b);
}

}  // namespace spbridge
