// The main loop: the host-state wait, the commands on the own queue, the
// pacing and the publish cycle with births, states and the RBE round.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json_publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/clients/rbe_update.hpp"

namespace jsonpub {

namespace {
// Turns 0 to 119 are start-up turns: 120 turns of at least 230 ms, so about 28 s pass before the
// first publish cycle. Commands are served during that time.
constexpr uint32_t START_TURNS = 119;
// Lies above START_TURNS, so the start-up phase is not entered again.
constexpr uint32_t START_PARKED = 7654321;

bool bSupportedOpCode(uint16_t w) {
    return w == JSON_OP_BLUEMIX || w == JSON_OP_WONDERWARE || w == JSON_OP_AZURE || w == JSON_OP_KESTROW ||
           w == JSON_OP_AWS;
}
}  // namespace

// The client's queue state as a number from 0 to 2047, or QUE_STAT_BUSY. That 999 is above the
// limits 14, 5 and 29 used in vPublishCycle, so a failed query holds publishing back just as a
// full queue does.
int32_t JsonPublisher::lQueStat() {
    ModuleMessage& m = *_pMqMsg;
    m = ModuleMessage{};
    const size_t uSend = saltrune::uMqttStateRequest(m, MT_QUE_STAT, CMD_MQ_QUE_STAT, _iMyMSQID);
    const ssize_t n = lExchange(_lProcessMSQID, m, uSend, MT_QUE_STAT, "lQueStat()");
    // Tested before the length, so a client that is gone costs neither the log line nor the
    // one-second pause.
    if (clientGone.bGone) return QUE_STAT_BUSY;
    if (n < 13) {
        vVxDiagLog(DIAG_DISPLAY, "lQueStat() failed with msgrcv() %m");
        io.vSleepMs(1000);
        return QUE_STAT_BUSY;
    }
    saltrune::ByteReader r(m.abData, 4);
    // Keeps the low 11 bits: 0x805 gives 5.
    return r.i32() & 0x7FF;
}

// The reply is awaited but its content is not used; bTurn has already restarted its state count
// when it calls this.
void JsonPublisher::vNextHost() {
    ModuleMessage& m = *_pMqMsg;
    m = ModuleMessage{};
    const size_t uSend = saltrune::uMqttStateRequest(m, MT_NEXT_HOST, CMD_MQ_NEXT_HOST, _iMyMSQID);
    lExchange(_lProcessMSQID, m, uSend, MT_NEXT_HOST, "CMD_MQ_NEXT_HOST");
}

void JsonPublisher::vSetRbeFlagsAll() {
    for (int c = 0; c < static_cast<int>(CHANNELS); ++c) Set_Rbe_Flags(c);
}

// Prepares a full resend, which the next publish cycle carries out: _fResendAllData at 1 makes
// vPublishCycle set the flags and send the gateway birth and state again.
void JsonPublisher::vResendAll() {
    vVxDiagLog(DIAG_DISPLAY, "Send All Data Again");
    vSetRbeFlagsAll();
    for (auto& e : _axRtuList) {
        e.wLastStatus = STATUS_UNKNOWN;
        e.fBirthPending = _fSendAllAtOnce ? 0 : 1;
        e.wBirthDelay = _fSendAllAtOnce ? 0 : 1;
    }
    _fResendAllData = 1;
    // Puts the count past the pacing limit so that the cycle is due at once. With 1000 ms the
    // limit is 4 and the count becomes 6.
    uPacingCount = cfg.opts.uPacingMs / 250 + 2;
}

// Called once a turn while the client's queue is gone. It waits one step at a time, so a stop that
// arrives in between is noticed and the process is not ended from here. Status 1 sets this end
// apart from the 0 used when the own queue was removed.
void JsonPublisher::vAwaitStopWithoutClient() {
    io.vSleepMs(mqtt::ClientGone::STEP_MS);
    if (!clientGone.bStepExpired() || bStopping()) return;
    // Nobody asked for this end: the root starts the client and this module again.
    vVxDiagLog(DIAG_ERROR, "ERROR: %s gone without a stop", sClientName().c_str());
    vEndProcess(1);
}

// One pass of the main loop: a step of a history replay, the host-state wait, the received
// messages, then, when pacing allows, a publish cycle. Messages are served before the start-up and
// pacing returns, so writes and commands do not wait for a cycle.
bool JsonPublisher::bTurn() {
    if (bEnded) return false;
    // The stop hook sets the flag, waits and then ends the process; until then the loop idles and
    // starts no new exchange.
    if (bStopping()) {
        io.vSleepMs(50);
        return !bEnded;
    }
    if (clientGone.bGone) {
        vAwaitStopWithoutClient();
        return !bEnded;
    }
    // Sends from an open history file when its RTU is next in line. The index is checked against
    // the table before it is used.
    if (!_axRtuList.empty() && _lNextRtu >= 0 && static_cast<size_t>(_lNextRtu) < _axRtuList.size() &&
        _axRtuList[_lNextRtu].hist.pCsvFile)
        publish_arch_message(_lNextRtu);
    io.vSleepMs(220);

    if (_fNeedState && !_fGotState && _fPrevConnStat == 2) {
        // Counts turns, four to the second. With the limit of 60 the bound is 241, so the 243rd
        // turn in a row without a host state asks the client for the next host.
        const int32_t before = _lWait4StateElapse++;
        if (before > 4 * _lWait4StateLimit + 1) {
            vVxDiagLog(DIAG_DISPLAY, "HOST ONLINE Timeout at %d seconds", _lWait4StateLimit);
            _lWait4StateElapse = 0;
            vNextHost();
        } else if (_lWait4StateElapse % 8 == 0) {
            vVxDiagLog(DIAG_DUMP, "Wait-For-STATE Elapse=%d, Limit=%d", _lWait4StateElapse, 4 * _lWait4StateLimit + 1);
        }
    } else {
        // Leaving the wait for whatever reason clears the count, so a later wait gets its full
        // time.
        _lWait4StateElapse = 0;
    }

    if (_axRtuList.empty()) {
        vVxDiagLog(DIAG_STATUS, "NO RTUs for RBE FOUND!!!!");
        io.vSleepMs(5000);
        return !bEnded;
    }

    // The deliveries met during waits first, then the queue, without waiting.
    ModuleMessage& m = *_pMsg;
    // Kept deliveries were taken from the queue earlier, so serving them first keeps the order of
    // arrival. The message served lies in _pMsg while the requests to the client are built in
    // _pMqMsg, so an exchange started by a handler does not overwrite it.
    while (!kept.empty() && !bEnded) {
        // Moved out and removed before it is served, because a handler that waits for a reply may
        // add to kept or drop its front.
        const std::vector<uint8_t> b = std::move(kept.front());
        kept.pop_front();
        m = ModuleMessage{};
        // The stored bytes start at uCmd, so the type has to be supplied again.
        m.lType = saltrune::MT_MQ_SUBDATA;
        std::memcpy(&m.uCmd, b.data(), b.size() < MSG_HEAD_LEN ? b.size() : MSG_HEAD_LEN);
        if (b.size() > MSG_HEAD_LEN) std::memcpy(m.abData, b.data() + MSG_HEAD_LEN, b.size() - MSG_HEAD_LEN);
        vServe(m, b.size());
    }
    for (;;) {
        // A handler may have ended the process; its queue must not be read after that.
        if (bEnded) return false;
        const ssize_t n = io.lRecv(m, MSG_TEXT_MAX - 1, MT_ANY_UP_TO_3000, true, 0);
        // A failed receive, an empty queue and a message of 15 bytes or less all finish the
        // reading for this turn.
        if (n <= 15) {
            if (n < 0 && errno == EIDRM) {
                vEndProcess(0);
                return false;
            }
            break;
        }
        vServe(m, static_cast<size_t>(n));
    }

    if (uStartTurns <= START_TURNS) {
        ++uStartTurns;
        io.vSleepMs(10);
        return !bEnded;
    }
    uStartTurns = START_PARKED;
    // Without a connection each turn takes a second longer but makes the cycle due, so the
    // client's state is asked again without waiting for the pacing time.
    if (_fPrevConnStat != 2) {
        io.vSleepMs(1000);
        uPacingCount = cfg.opts.uPacingMs / 250 + 2;
    }
    // After a gateway birth the next turns skip the pacing: vPublishCycle sets the count to the
    // number of RTUs less one, so four RTUs give three such turns, 500 ms longer than usual.
    if (_fSentGatewayBirth > 0) {
        --_fSentGatewayBirth;
        io.vSleepMs(500);
        uPacingCount = cfg.opts.uPacingMs / 250 + 2;
    } else {
        _fSentGatewayBirth = 0;
    }
    // Counts the RTUs tried in this turn; vPublishCycle uses it to end its repeats when all data
    // goes at once.
    _uLimitOfRBEs = 0;
    // With 1000 ms the limit is 4: counts 0 to 3 return here and the fifth turn publishes. The
    // cycle sets the count back to 0.
    if (uPacingCount++ < cfg.opts.uPacingMs / 250) return !bEnded;
    vPublishCycle();
    return !bEnded;
}

// Asks the client for its connection, follows changes of it, sends births when a resend is due and
// then goes round the RTUs. Normally it makes one pass; with _fSendAllAtOnce it repeats until
// something went to the client or as many RTUs were tried as there are.
void JsonPublisher::vPublishCycle() {
    const size_t uRtus = _axRtuList.size();
    for (;;) {
        uPacingCount = 0;
        ModuleMessage& m = *_pMqMsg;
        m = ModuleMessage{};
        const size_t uSend = saltrune::uMqttStateRequest(m, MT_CONN_INFO, CMD_MQ_CONN_INFO, _iMyMSQID);
        const ssize_t n = lExchange(_lProcessMSQID, m, uSend, MT_CONN_INFO, "CMD_MQ_CONN_INFO");
        // A failed exchange may have ended the process or found the client gone, and then no state
        // may be changed on the strength of it.
        if (bEnded || clientGone.bGone) return;
        bool bEndCycle = false;
        if (n < 16) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: msgrcv(%d) from %s: %m", 0, sClientName().c_str());
            bEndCycle = true;
        } else {
            saltrune::ByteReader r(m.abData, ModuleMessage::uHave(static_cast<size_t>(n)));
            saltrune::MqttConnInfo c;
            // Read into a local first, so a reply that is too short does not leave _xBrokerInfo
            // half overwritten.
            if (c.bRead(r)) _xBrokerInfo = c;
            else {
                // A short reply: the state word at least.
                saltrune::ByteReader rs(m.abData, 2);
                _xBrokerInfo.wState = rs.i16();
            }
        }
        if (!bEndCycle && _xBrokerInfo.wState != 2) {
            // The first cycle that finds the connection lost resets the sequence number, the RTU
            // position and the host-state wait, and asks for a full resend. Later cycles find
            // _fPrevConnStat at 0 and skip this.
            if (_fPrevConnStat != 0) {
                vVxDiagLog(DIAG_STATUS, "%s Connection CLOSED NeedState=%d", sClientName().c_str(), _fNeedState);
                _fPrevConnStat = 0;
                _uSeqNum = 0;
                _fResendAllData = 1;
                _lNextRtu = 0;
                _fGotState = 0;
                _lWait4StateElapse = 0;
                return;
            }
            if (_xBrokerInfo.wState == 1) {
                vVxDiagLog(DIAG_DISPLAY, "MQtt Client is attempting a connection");
                io.vSleepMs(90);
                _fGotState = 0;
                _lWait4StateElapse = 0;
            }
            bEndCycle = true;
        }
        if (!bEndCycle) {
            // A changed session count reveals a reconnect that happened between two cycles,
            // although the state reads 2 both times. It is treated as a new connection, with a
            // full resend.
            if (_xBrokerInfo.uSessions != _uPrevConnects) {
                _uPrevConnects = _xBrokerInfo.uSessions;
                _fResendAllData = 1;
                _fPrevConnStat = 1;
            }
            if (_fPrevConnStat != 2)
                vVxDiagLog(bConnectedOnce ? DIAG_STATUS : DIAG_DISPLAY, "New Connection for %s %d/%d <%s>",
                           sClientName().c_str(), _fPrevConnStat, _fResendAllData,
                           iGateDataPub >= 0 ? topics[iGateDataPub].acTopic : "No-Birth-Topic");
            _fPrevConnStat = 2;
            bConnectedOnce = true;
            // 1 means a resend is asked for, 2 that the flags are set and the births are due, 0
            // that it is done. If the mailbox check below ends the cycle, the 2 remains and the
            // next cycle sends the births without setting the flags again.
            if (_fResendAllData == 1) {
                _fResendAllData = 2;
                vSetRbeFlagsAll();
                for (auto& e : _axRtuList) e.wLastStatus = STATUS_UNKNOWN;
            }
            const int depth = io.iQueueDepth(_lProcessMSQID);
            if (depth > 3) {
                saltrune::vDiagLogEach(DIAG_DISPLAY, "MQttClient's mailbox is getting full");
                // Offsets the increment at the end of the cycle, so the same RTU is tried next
                // time: 3 becomes 2 here and 3 again there.
                if (_lNextRtu > 0) --_lNextRtu;
                bEndCycle = true;
            } else if (!bSupportedOpCode(cfg.opts.wOpCode)) {
                saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Unsupported JSON Service (%d)", cfg.opts.wOpCode);
                _fResendAllData = 0;
                bEndCycle = true;
            }
        }
        if (!bEndCycle) {
            if (_fResendAllData == 2) {
                if (iGateDataPub >= 0) {
                    _fSentGatewayBirth = static_cast<int16_t>(uRtus ? uRtus - 1 : 0);
                    if (_fSendAllAtOnce) {
                        _fSentGatewayBirth = 0;
                        // With everything sent at once the RTUs do not wait for their turn, so
                        // their pending births and delays are cleared.
                        for (auto& e : _axRtuList) e.wLastStatus = STATUS_UNKNOWN, e.fBirthPending = 0, e.wBirthDelay = 0;
                    }
                    lSendGateBirth();
                    io.vSleepMs(230);
                }
                if (iGateStatePub >= 0) {
                    _fSentGatewayBirth = static_cast<int16_t>(uRtus ? uRtus - 1 : 0);
                    lSendGateState();
                    io.vSleepMs(230);
                }
                _fResendAllData = 0;
            }
            if (bEnded) return;
            // The RBE round, with the client's outgoing queue kept short.
            if (lQueStat() <= 14) {
                for (size_t k = 0; k < uRtus && !bEnded; ++k) {
                    int32_t q = 0;
                    // Gives the client up to ten waits of 500 ms to get below 5 entries. After
                    // that a queue of 5 to 29 is still accepted, and a longer one ends the round.
                    for (int t = 0; t < 10; ++t) {
                        q = lQueStat();
                        if (q < 5) break;
                        io.vSleepMs(500);
                    }
                    if (q > 29) break;
                    ++_uLimitOfRBEs;
                    _fRBE_Sent = lSendRbe();
                    // One RTU with data is enough for a normal cycle; RTUs with nothing to send
                    // are passed over. If RTU 0 has nothing and RTU 1 sends, the round stops at 1
                    // and the increment below makes 2 the next.
                    if (_fRBE_Sent && !_fSendAllAtOnce) break;
                    if (_fRBE_Sent) io.vSleepMs(120);
                    if (++_lNextRtu >= static_cast<int32_t>(uRtus)) _lNextRtu = 0;
                }
            }
            _fResendAllData = 0;
        }
        if (!_fSendAllAtOnce) {
            if (++_lNextRtu >= static_cast<int32_t>(uRtus)) {
                _lNextRtu = 0;
                _fSentToMQtt = 0;
            }
            uPacingCount = 0;
            return;
        }
        // _uLimitOfRBEs grows with each RTU tried, so RTUs without data cannot keep the repeats
        // going once all have had their chance.
        if (_fSentToMQtt || _uLimitOfRBEs >= uRtus || bEnded) {
            uPacingCount = 0;
            return;
        }
    }
}

// Dispatches messages from the own queue and those kept during waits. A reply seen here has no
// wait left to take it, so it is logged and dropped.
void JsonPublisher::vServe(ModuleMessage& m, size_t uLen) {
    if (m.uCmd & MSG_REPLY) {
        saltrune::vDiagLogEach(DIAG_DISPLAY, "Skipping a Reply Message to Cmd=0x%x", m.uCmd);
        return;
    }
    switch (m.uCmd) {
        case CMD_MQ_SUBDATA:
            vSubData(m, uLen);
            return;
        case CMD_SPB_HISTORIC:
            vHistoric(m, uLen);
            return;
        case CMD_SPB_HISTORICAL:
            vHistorical(m, uLen);
            return;
        case CMD_RBE_UPDATE:
            vRbeUpdate(m, uLen);
            return;
        case CMD_WRITE_DATA:
            lProcessWriteCmd(m, uLen);
            return;
        default:
            saltrune::vDiagLogEach(DIAG_ERROR, "ERROR: lCommand=0x%x", m.uCmd);
    }
}

void JsonPublisher::vRbeUpdate(const ModuleMessage& m, size_t uLen) {
    if (ModuleMessage::uSent(uLen) < 2) {
        saltrune::vDiagLogEach(DIAG_ERROR, "RbeUpdate without a command (%d bytes) dropped", static_cast<int>(uLen));
        return;
    }
    // The command is the second data byte, hence the check for two bytes above. Value 2 asks for a
    // full resend; other values are logged.
    const int8_t b = static_cast<int8_t>(m.abData[1]);
    if (b == 2) vResendAll();
    else vVxDiagLog(DIAG_DISPLAY, "System Command %d?", b);
}

// Starts the replay of the file named in the message. Channel and RTU come from the file name, and
// bTurn then sends from the file when that RTU is next in line.
void JsonPublisher::vHistoric(const ModuleMessage& m, size_t uLen) {
    vVxDiagLog(DIAG_STATUS, "CMD_SPB_HISTORIC");
    saltrune::ByteReader r(m.abData, ModuleMessage::uSent(uLen));
    const std::string sFile(r.sCString());
    if (!r.bOk() || sFile.empty()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Error: history path without its end (%d bytes)", static_cast<int>(uLen));
        return;
    }
    const size_t at = sFile.find("/SNF");
    unsigned ch = 0, rtu = 0;
    // Reads at most two digits for the channel and five for the RTU: /SNF03_00012 gives channel 3
    // and RTU 12.
    if (at == std::string::npos || std::sscanf(sFile.c_str() + at, "/SNF%2u_%5u", &ch, &rtu) != 2) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Error: Could not find '/SNF' in %s", sFile.c_str());
        return;
    }
    vVxDiagLog(DIAG_STATUS, "Hist Chan/Rtu=%d/%d", ch, rtu);
    // Only a stored history file: a device or FIFO would never end the replay.
    struct stat st {};
    if (stat(sFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR-a: <%s> is no history file: %m", sFile.c_str());
        return;
    }
    for (size_t i = 0; i < _axRtuList.size(); ++i) {
        JsonRtuEntry& e = _axRtuList[i];
        if (e.uChan != ch || e.uRtu != rtu) continue;
        e.hist.wHistSeqNumb = 0;
        // A replay already running for this RTU is given up for the new file, unlike in
        // vHistorical, which leaves it running.
        if (e.hist.pCsvFile) std::fclose(e.hist.pCsvFile);
        e.hist.pCsvFile = std::fopen(sFile.c_str(), "r");
        e.hist.sCsvFile = sFile;
        // When the open fails the pointer is null, and bTurn takes that as no replay.
        if (e.hist.pCsvFile)
            vVxDiagLog(DIAG_DISPLAY, "Historical File <%s> for Chan%d/Rtu%d/%d", sFile.c_str(), ch, rtu, static_cast<int>(i));
        else
            vVxDiagLog(DIAG_STATUS, "ERROR-a: Could not open <%s> for Chan%d/Rtu%d/%d: %m", sFile.c_str(), ch, rtu,
                       static_cast<int>(i));
        return;
    }
}

// Starts a replay by channel, RTU and days instead of by path; the file is looked up by
// wLookForCSVs.
void JsonPublisher::vHistorical(const ModuleMessage& m, size_t uLen) {
    uint8_t raw[8] = {};
    const size_t n = ModuleMessage::uSent(uLen);
    // A shorter message leaves the rest of raw at zero, so four bytes give channel and RTU with
    // days and extra 0.
    std::memcpy(raw, m.abData, n < sizeof raw ? n : sizeof raw);
    saltrune::ByteReader r(raw, sizeof raw);
    // The initialisers run from left to right, which is the order of the fields in the message.
    const uint16_t ch = r.u16(), rtu = r.u16(), days = r.u16(), extra = r.u16();
    vVxDiagLog(DIAG_STATUS, "CMD_SPB_R2_HISTORY");
    vVxDiagLog(DIAG_STATUS, "History Chan/Rtu=%d/%d", ch, rtu);
    for (size_t i = 0; i < _axRtuList.size(); ++i) {
        JsonRtuEntry& e = _axRtuList[i];
        if (e.uChan != ch || e.uRtu != rtu) continue;
        if (e.hist.pCsvFile) {
            vVxDiagLog(DIAG_STATUS, "Skipping Hist because already in progress");
            continue;
        }
        e.hist.wHistSeqNumb = 0;
        const int16_t res = jsondocs::wLookForCSVs(e.hist, static_cast<int16_t>(days), io.tvNow().tv_sec);
        e.hist.fUseMSec = res >= 3;
        if (e.hist.pCsvFile)
            vVxDiagLog(DIAG_DISPLAY, "Historical File <%d,%d,%d,%d> for Chan%d/Rtu%d/%d", ch, rtu, days, extra, ch, rtu,
                       static_cast<int>(i));
        else
            vVxDiagLog(DIAG_STATUS, "ERROR-b: Could not open <%s> for Chan%d/Rtu%d/%d: %m", e.hist.sCsvFile.c_str(), ch,
                       rtu, static_cast<int>(i));
        return;
    }
}

}  // namespace jsonpub
