// The main loop: one tick every 250 ms; the start phase, the bridge's log
// channel, the relays to the bridge, the console's requests and the count
// that brings the connection checks.
#include <cerrno>
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

namespace spb = saltrune::spb;

namespace {

// A full request (16 bytes or more) and the console's short ones.
constexpr size_t FULL_REQUEST = 16;
constexpr size_t SHORT_REQUEST = 12;

// What the bridge sends is printable on one log line.
std::string sPrintable(std::string s) {
    // The cast keeps bytes from 0x80 up out of the test where char is signed, so UTF-8 text passes
    // unchanged.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = ' ';
    return s;
}

// Takes the low 16 bits and holds them between DIAG_FATAL and DIAG_DUMP, so an odd level from the
// bridge still gets logged. A level of -1 becomes 0xFFFF and ends as DIAG_DUMP.
uint16_t uBridgeLevel(int32_t iLevel) {
    const uint32_t v = static_cast<uint32_t>(iLevel) & 0xFFFF;
    return static_cast<uint16_t>(v < DIAG_FATAL ? DIAG_FATAL : (v > DIAG_DUMP ? DIAG_DUMP : v));
}

}  // namespace

std::string SparkplugPublisher::sMasked(std::string s) const {
    // The bridge has no business sending the password; if it does, the log
    // still never shows it.
    const std::string pw = sOneLine(saltrune::sCharField(cfg.rec.acPassword));
    // An empty search text is found at every position, so without this return the loop below would
    // insert asterisks without end.
    if (pw.empty()) return s;
    // The search goes on behind the eight asterisks just written, so a password made of asterisks
    // cannot match its own mask forever. With "secret", "x=secret" is matched at 2, becomes
    // "x=********" and the search resumes at 10.
    for (size_t at = s.find(pw); at != std::string::npos; at = s.find(pw, at + 8)) s.replace(at, pw.size(), "********");
    return s;
}

void SparkplugPublisher::vLogFromBridge(const ModuleMessage& m, size_t uLen) {
    int32_t iLevel = 0;
    std::string text;
    if (!spb::bParseLog(m, uLen, iLevel, text)) return;
    // The text is passed as an argument to "%s", so a percent sign sent by the bridge is not read
    // as a format.
    vVxDiagLog(uBridgeLevel(iLevel), "%s", sMasked(sPrintable(std::move(text))).c_str());
}

void SparkplugPublisher::vHexFromBridge(const ModuleMessage& m, size_t uLen) {
    int32_t iLevel = 0;
    std::vector<uint8_t> bytes;
    if (!spb::bParseHexDump(m, uLen, iLevel, bytes)) return;
    const std::string pw = sOneLine(saltrune::sCharField(cfg.rec.acPassword));
    if (!pw.empty() && bytes.size() >= pw.size()) {
        // The password is overwritten in place with as many asterisks as it has bytes, so the dump
        // keeps its length and offsets. The loop bound keeps the comparison inside the received
        // bytes.
        for (size_t k = 0; k + pw.size() <= bytes.size(); ++k)
            if (std::memcmp(bytes.data() + k, pw.data(), pw.size()) == 0) std::memset(bytes.data() + k, '*', pw.size());
    }
    vVxDiagHex(uBridgeLevel(iLevel), bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// Accepting the hello is what opens the way to the bridge: until _iBridgeQid is set, vRelay
// answers with an error and a stop goes by signal alone. vStartBridge clears the id, so each new
// bridge has to report again.
void SparkplugPublisher::vHello(const ModuleMessage& m, size_t uLen) {
    int32_t iQid = -1, iValue = 0;
    if (!spb::bParseHello(m, uLen, iQid, iValue)) return;
    // Only the bridge this module started: its queue is keyed by its pid.
    const long key = bio.lQueueKey(iQid);
    if (_iBridgePid <= 0 || key != static_cast<long>(_iBridgePid)) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Hello from queue %d (key %ld) is not from SparkplugBridge PID=%d, ignored", iQid,
                   key, static_cast<int>(_iBridgePid));
        return;
    }
    _iBridgeQid.store(iQid);
    vVxDiagLog(DIAG_STATUS, "SparkplugB got Cmd=0x%x lVal=%d CmdResp=%d MyID=%d", m.uCmd, iValue, iQid, _iMyMSQID);
}

// Passes the request on in the same buffer and then turns that buffer into the acknowledgement.
// The parsed fields serve the log alone; what they hold does not decide whether the request is
// forwarded.
void SparkplugPublisher::vRelay(ModuleMessage& m, size_t uLen) {
    const uint32_t code = m.uCmd;
    std::string path;
    if (code == CMD_SPB_HISTORICAL) {
        spb::SpbHistorical h;
        spb::bParseHistorical(m, uLen, h);
        vVxDiagLog(DIAG_STATUS, "Forward CSV File Info Chn%d/Rtu%d/Days=%d", h.wChan, h.wRtu, h.wDays);
    } else {
        spb::bParsePath(m, uLen, path, spb::SPB_FILE_PATH_MAX);
        vVxDiagLog(DIAG_STATUS, code == CMD_FILE_READY ? "MeasurementPublisher File Name %s" : "Forward CSV File Name %s",
                   sPrintable(path).c_str());
    }
    // Saved now because forwarding overwrites both the type and the reply id, and the
    // acknowledgement needs the sender's own values.
    const int32_t iAnswerTo = m.iReplyId;
    const long lType = m.lType;
    const int32_t iBridge = _iBridgeQid.load();
    int32_t err = 0;
    if (iBridge < 0) {
        err = ERR_NOT_SUPPORTED;
        vVxDiagLog(DIAG_STATUS, "No SparkplugBridge queue yet: 0x%x not forwarded", code);
    } else {
        m.lType = MT_SPB_REQUEST;
        // With -1 as reply id the request asks the bridge for no answer; the requester gets its
        // acknowledgement from this module.
        m.iReplyId = -1;
        if (io.iSend(iBridge, m, uLen, true) != 0) {
            err = ERR_DEVICE;
            vVxDiagLog(DIAG_ERROR, "ERROR: Could not forward 0x%x to SparkplugBridge @%d: %m", code, iBridge);
        }
    }
    // Acknowledged after the relay, so a relay that failed is no success.
    if (iAnswerTo == -1) return;
    m.lType = lType;
    // The reply repeats the request's code with MSG_REPLY, plus MSG_ERROR on failure; the first
    // word carries the error, 0 for success.
    m.uCmd = code | MSG_REPLY | (err ? MSG_ERROR : 0);
    m.iReplyId = _iMyMSQID;
    m.vSetWord0(err);
    if (io.iSend(iAnswerTo, m, uSendLen(4), true) != 0)
        vVxDiagLog(DIAG_ERROR, "ERROR: Acknowledgement of 0x%x to %d lost: %m", code, iAnswerTo);
}

// Does not choose a broker itself: iWriteConfigStrings moved _iNextBroker on when it wrote the
// running bridge's file, so the next start takes the following entry.
void SparkplugPublisher::vNextHost(ModuleMessage& m, size_t uLen) {
    // The next check finds the bridge gone; the restart takes the next broker.
    vInterruptBridge();
    vVxDiagLog(DIAG_STATUS, "Walking the Broker Table");
    if (m.iReplyId == -1) return;
    const int32_t iTo = m.iReplyId;
    // The reply is sent with a length of its own, so bytes behind the received request are cleared
    // lest they carry remains of an earlier message.
    m.vClearBehind(uLen);
    m.uCmd |= MSG_REPLY;
    m.iReplyId = _iMyMSQID;
    io.iSend(iTo, m, uSendLen(4), true);
}

void SparkplugPublisher::vConnInfo(ModuleMessage& m, size_t uLen) {
    vVxDiagLog(DIAG_STATUS, "Walking the Broker Table from Index %d", _iNextBroker.load());
    if (m.iReplyId == -1) return;
    saltrune::MqttConnInfo c;
    // The state is 2 when the last connection check succeeded and 0 otherwise; no new probe is
    // made for this request.
    c.wState = _fConnected.load() ? 2 : 0;
    // A fixed loopback address, not that of the broker.
    c.abAddress = {127, 1, 1, 1};
    c.uPort = cfg.rec.wPort;
    std::memcpy(c.acAdaptor, "Unknown", 8);
    // The broker whose turn comes next, which differs from the one in use when the table has
    // several.
    c.wHostIndex = static_cast<int16_t>(_iNextBroker.load());
    c.uSessions = static_cast<uint16_t>(_uConfigWrites.load());
    c.ulKeepAliveLimit = CONN_INFO_KEEPALIVE_WORD;
    // Cleared before the record is written over it, so payload bytes the writer leaves alone hold
    // zero rather than parts of the request.
    std::memset(m.abData, 0, CONN_INFO_PAYLOAD);
    saltrune::ByteWriter w(m.abData, CONN_INFO_PAYLOAD);
    c.bWrite(w);
    m.uCmd |= MSG_REPLY;
    io.iSend(m.iReplyId, m, uSendLen(CONN_INFO_PAYLOAD), true);
}

// The length decides which codes are looked at: a CMD_MQ_NEXT_HOST of 16 bytes or more falls to
// the default case and is dropped. The result tells vServeQueue whether to go on: true after a
// full request, known or not, false after a shorter one.
bool SparkplugPublisher::bServe(ModuleMessage& m, size_t uLen) {
    if (uLen >= FULL_REQUEST) {
        switch (m.uCmd) {
            case CMD_SPB_LOG: vLogFromBridge(m, uLen); break;
            case CMD_SPB_HEXDUMP: vHexFromBridge(m, uLen); break;
            case CMD_SPB_HELLO: vHello(m, uLen); break;
            case CMD_SPB_HISTORIC:
            case CMD_FILE_READY:
            case CMD_SPB_HISTORICAL: vRelay(m, uLen); break;
            default: break;  // dropped
        }
        return true;
    }
    if (uLen >= SHORT_REQUEST) {
        if (m.uCmd == CMD_MQ_NEXT_HOST)
            vNextHost(m, uLen);
        else if (m.uCmd == CMD_MQ_CONN_INFO)
            vConnInfo(m, uLen);
    }
    return false;
}

// Takes at most MESSAGES_PER_TICK messages, so a bridge that logs heavily cannot keep the tick
// from its checks. A failed receive or a short request ends the round earlier.
void SparkplugPublisher::vServeQueue() {
    ModuleMessage& m = *_pMsg;
    for (size_t k = 0; k < MESSAGES_PER_TICK; ++k) {
        const ssize_t n = io.lRecv(m, MSG_TEXT_MAX, MT_ANY_UP_TO_3000, true, 0);
        if (n < 0) {
            // Without its own queue the module can receive nothing more, so it stops the bridge
            // and ends; other receive errors just end this round.
            if (saltrune::bQueueGone(errno)) {
                vVxDiagLog(DIAG_STATUS, "Own queue removed, stopping");
                vStopAtEnd();
                vEndProcess(0);
            }
            return;
        }
        m.vClearBehind(static_cast<size_t>(n));
        if (!bServe(m, static_cast<size_t>(n))) return;
    }
}

// Runs a check when the counter has passed six times the connect delay. With a delay of 30 the
// limit is 180 and every 182nd call checks, about 45.5 s at 250 ms a tick, so the check after a
// failure falls behind vBackOff's 30 s deadline.
void SparkplugPublisher::vCountCheck() {
    const uint32_t limit = 6u * cfg.rec.wConnectDelay;
    // The exchange succeeds just when the state is STATS_FINISHED and resets it in the same step,
    // so one answered request brings one early check. limit + 1 satisfies the test below at once.
    uint8_t finished = STATS_FINISHED;
    // A status request just answered: check now.
    if (_bStats.compare_exchange_strong(finished, STATS_IDLE)) uCheckCount = limit + 1;
    if (uCheckCount++ > limit) {
        uCheckCount = 0;
        vConnectionCheck();
    }
}

// Asks by message when the bridge's queue is known and by SIGINT otherwise; it does not wait for
// the bridge to end.
void SparkplugPublisher::vStopAtEnd() {
    const int32_t q = _iBridgeQid.load();
    if (q >= 0) {
        spb::uBuildShutdown(*_pMsg, 0);
        io.iSend(q, *_pMsg, uSendLen(4), true);
    } else {
        vInterruptBridge();
    }
}

// Returns false once the module is to end. Stops are handled before the regular work, so no bridge
// is started and no request served after one was seen.
bool SparkplugPublisher::bTick() {
    if (bEnded) return false;
    // The exchange clears the flag as it reads it, so several SIGPIPEs within one tick give one
    // log line.
    if (pSignalPipe && pSignalPipe->exchange(0)) vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
    if (pSignalStop && pSignalStop->load()) {
        vVxDiagLog(DIAG_DISPLAY, "Stopping on signal %d", pSignalStop->load());
        vStopAtEnd();
        vVxDiagLog(DIAG_DISPLAY, "Exiting");
        vEndProcess(0);
        return false;
    }
    if (bStopping()) {
        // The stopping state lasts over several ticks while the control thread waits before it
        // ends the process; the flag keeps the bridge from being told on each of them.
        if (!bStopSent) {
            bStopSent = true;
            vStopAtEnd();
        }
        io.vSleepMs(TICK_MS);
        return !bEnded;
    }
    // The counter halts at START_TICKS + 1, so it cannot wrap round and bring the start phase
    // back.
    if (uTick <= START_TICKS) ++uTick;
    vReap();
    if (uTick == BRIDGE_START_TICK) vStartBridge(false);
    if (uTick > START_TICKS) {
        vFetchStats();
        vAwaitStatsTaken();
        vServeQueue();
        // vServeQueue may have ended the module on finding its queue removed; the checks below
        // could otherwise start a bridge again.
        if (bEnded) return false;
    }
    if (uTick >= START_TICKS) vCountCheck();
    if (uTick > START_TICKS && ++uQueueCheck >= QUEUE_CHECK_TICKS) {
        uQueueCheck = 0;
        vFollowChannelQueues();
    }
    // The pause comes on top of the work done above, so a tick lasts at least TICK_MS and the
    // tick-based intervals are lower bounds.
    io.vSleepMs(TICK_MS);
    return !bEnded;
}

}  // namespace spbpub
