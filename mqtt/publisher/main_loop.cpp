// The main loop: client supervision, the BIRTH sequence, echo supervision,
// pacing, and one publishing step per pass.
#include <cerrno>

#include "publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace rbepub {

namespace mqrbe = saltrune::mqrbe;

namespace {
constexpr uint32_t IDLE_SLEEP_MS = 20;
// More messages than this waiting in the client's queue end the pass before anything is sent.
constexpr int CLIENT_DEPTH_MAX = 10;
// Limit for the backlog the client itself reports, as opposed to the depth of its message queue.
constexpr int CLIENT_BACKLOG_MAX = 8;
constexpr int SEND_ERROR_REPEATS = 10;
constexpr uint32_t SEND_ERROR_PAUSE_MS = 500;
}  // namespace

// Sends to the client's queue and notes a removed queue on failure. errno is put back afterwards
// because the logging in between can change it and callers still read it.
bool RbePublisher::bClientSend(ModuleMessage& m, size_t uLen) {
    if (io.iSend(iMQPUBmsq, m, uLen, true) == 0) return true;
    const int err = errno;
    bNoteClientGone(err);
    errno = err;
    return false;
}

// True for every error that means the queue is gone, though only the first is logged. From then on
// bPass does nothing but wait for the stop.
bool RbePublisher::bNoteClientGone(int err) {
    if (!saltrune::bQueueGone(err)) return false;
    if (clientGone.bNote(err)) {
        errno = err;
        vVxDiagLog(DIAG_DISPLAY, "%s queue gone (%m), waiting for the stop", b.sLogClient);
    }
    return true;
}

// Runs once per pass while the client is gone. 5000 ms in steps of 100 make 50 passes; if no stop
// has come by then, the process ends with -1. errno is restored for the log, since the passes in
// between may have overwritten it.
void RbePublisher::vAwaitStopWithoutClient() {
    io.vSleepMs(mqtt::ClientGone::STEP_MS);
    if (!clientGone.bStepExpired() || bStopping()) return;
    // Nobody asked for this end: the root starts the client and this module again.
    errno = clientGone.iErrno;
    vVxDiagLog(DIAG_ERROR, "iQueDepth %m");
    vEndProcess(-1);
}

// Must directly follow the failed send, as it starts from errno. A removed queue returns at once;
// any other error is logged ten times, 500 ms apart, which holds the main loop for five seconds.
void RbePublisher::vSendErrorLog() {
    const int err = errno;
    if (bNoteClientGone(err)) return;
    for (int k = 0; k < SEND_ERROR_REPEATS; ++k) {
        // Set anew each round, because the log and the sleep may change it and %m reads it.
        errno = err;
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR(%d): Sending Message to %s : %m", err, b.sLogClient);
        io.vSleepMs(SEND_ERROR_PAUSE_MS);
    }
}

// Runs when a link is new or its session count has changed. BIRTH goes out before the RTUs are
// reset, so their data follows it.
void RbePublisher::vBirthSequence(uint16_t uConnects) {
    // Only a change from a real count forgets the state host's state. A 0 here was set to ask for
    // a BIRTH, and the state stays.
    if (uConnects != _uLastConnects && _uLastConnects != 0) {
        _sLastState = "UNKNOWN";
        _fStateState = 0;
    }
    vVxDiagLog(DIAG_DUMP, "fSendNow=%d wNumConn=%d : %d", bFirstPass ? 1 : 0, _uLastConnects, uConnects);
    _uLastConnects = uConnects;
    bFirstPass = false;
    // The number is raised before use, so after a reset BIRTH carries 1; with the flag set, a
    // count of 41 goes on to 42. The flag spares one BIRTH only.
    if (_fDontResetSeq)
        _fDontResetSeq = 0;
    else
        _ulMqRbeSeq = 0;
    vSaltruneBirthEcho("BIRTH");
    _lEchoTimer = 0;
    for (int ch = 0; ch < CHANNELS_NAMED; ++ch) Set_Rbe_Flags(ch);
    const bool bDelay = (uFlags & mqrbe::ALL_BEFORE_BIRTH) != 0;
    for (RtuInfo& r : rtus) {
        r.lLastStatus = RTU_STATUS_UNKNOWN;
        r.lNextRbe = 0;
        // vRunPublishStep gives such an RTU an extra Send_Rbe once its count is down to 0 with the
        // flag still set.
        if (bDelay) {
            r.bDelayBirth = 1;
            r.uDelayCount = DELAY_BIRTH_VISITS;
        }
        r.bPreventRbe = 0;
    }
}

// Adds a second pacing sleep to the one in bPass while the relax window is open, and closes the
// window once its end has passed. An end over 600 s ahead is cut to 5 s from now.
void RbePublisher::vRelaxTop() {
    if (_lOpcEndDelay == 0) return;
    const uint32_t now = static_cast<uint32_t>(io.tvNow().tv_sec);
    if (now > _lOpcEndDelay) {
        _lOpcEndDelay = 0;
        return;
    }
    saltrune::vDiagLogEach(DIAG_STATUS, "Double RBE Pacing of %d mSec", static_cast<int>(head.uPacingMs));
    // A clock set backwards would hold the window open for that long.
    if (_lOpcEndDelay > now + 600) _lOpcEndDelay = now + 5;
    io.vSleepMs(head.uPacingMs);
}

void RbePublisher::vRelaxEnd() {
    if (_lOpcRelaxRbe && _lOpcEndDelay) {
        io.vSleepMs(head.uPacingMs);
        // The sleep counts as link time too, or the echo check would come late.
        _lEchoTimer += head.uPacingMs;
        if (static_cast<uint32_t>(io.tvNow().tv_sec) > _lOpcEndDelay) _lOpcEndDelay = 0;
    }
    _fUsePacing = 0;
}

// Does one piece of work per pass: a tag name while names are due, otherwise one RTU's data. Names
// go first, so data waits until the last name is out.
void RbePublisher::vRunPublishStep() {
    if (rtus.empty()) {
        _lSendTagNames = 0;
        return;
    }
    if (_lSendTagNames) {
        if (_lNextTagName < 0 || static_cast<size_t>(_lNextTagName) >= rtus.size()) _lNextTagName = 0;
        const RtuInfo& r = rtus[static_cast<size_t>(_lNextTagName)];
        wPublishTagName(_lNextTagName, r.uChannel, r.uRtu);
        if (static_cast<size_t>(++_lNextTagName) >= rtus.size()) {
            _lNextTagName = 0;
            _lSendTagNames = 0;
        }
        return;
    }
    if (_lRbeAfterEcho == RBE_HOLD) return;
    if (_lRtuIndex < 0 || static_cast<size_t>(_lRtuIndex) >= rtus.size()) _lRtuIndex = 0;
    const int i = _lRtuIndex;
    int res = Send_Rbe(i);
    if (bStopping()) return;
    // A cursor above 0 after a 0 result means this RTU has more to send, so it gets a second turn
    // in the same pass.
    if (res == 0 && rtus[static_cast<size_t>(i)].lNextRbe > 0) {
        io.vSleepUs(1);
        res = Send_Rbe(i);
    }
    // Only a non-zero result moves on to the next RTU; with 0 the same one is visited again next
    // pass. The index wraps, so of three RTUs index 2 is followed by 0.
    if (res != 0) {
        RtuInfo& r = rtus[static_cast<size_t>(i)];
        if (res == -1) vVxDiagLog(DIAG_DUMP, "MQ_RBE get error, Channel %d, RTU %d", r.uChannel, r.uRtu);
        if (r.uDelayCount == 0 && r.bDelayBirth) Send_Rbe(i);
        rtus[static_cast<size_t>(i)].lNextRbe = 0;
        _lRtuIndex = (i + 1) % static_cast<int>(rtus.size());
    }
}

// Sends the pending forced record, then takes held requests until one becomes pending, so at most
// one goes out per pass.
void RbePublisher::vForcedRecord() {
    ForcedRecord& f = _auKalCMDBUF;
    if (f.bPending) {
        f.bPending = false;
        if (f.iIndex >= 0 && static_cast<size_t>(f.iIndex) < rtus.size()) vSendForced(f);
    }
    // The next held request, for the next pass.
    while (!f.bPending && !heldUpdates.empty()) {
        // Copied out, so the values survive the pop.
        const auto [q, sTag] = heldUpdates.front();
        heldUpdates.pop_front();
        vForceUpdate(q, sTag);
    }
}

void RbePublisher::vSendForced(ForcedRecord& f) {
    f.iSavedCursor = _lRtuIndex;
    // Send_To_Rbe takes the RTU for the topic from this cursor. It is put back afterwards so the
    // normal round goes on where it was.
    _lRtuIndex = f.iIndex;
    RtuInfo& r = rtus[static_cast<size_t>(f.iIndex)];
    r.bPreventRbe = static_cast<uint8_t>(f.uStatus & 0xFF);
    if (b.bLogForced) vVxDiagLog(DIAG_STATUS, "FrcBirth/Death=%d/%d Ndx=%d", f.uStatus, r.bPreventRbe, f.iIndex);
    StatusRecord rec;
    rec.uUnit = 1;
    rec.uSeq = f.uSeqWord;
    rec.uKind = KIND_STATUS;
    rec.uChannel = f.uChannel;
    rec.uRtu = f.uRtu;
    rec.uLength = 1;
    rec.uStatus = f.uStatus;
    // The length has no effect for a status record; Send_To_Rbe uses it for data only.
    Send_To_Rbe(14, rec);
    _lRtuIndex = f.iSavedCursor;
}

// One pass of the main loop: stop or lost client first, then one host message, the pacing sleep,
// the checks on queue, link and echo, and finally publishing. Returns false once the process has
// ended. bStopping is asked again after each wait, since a stop can arrive meanwhile.
bool RbePublisher::bPass() {
    if (bStopping()) {
        if (!bBuffersFreed) {
            hostQueue.clear();
            heldUpdates.clear();
            bBuffersFreed = true;
        }
        io.vSleepMs(b.uStopIdleMs);
        return !bEnded;
    }
    if (clientGone.bGone) {
        vAwaitStopWithoutClient();
        return !bEnded;
    }
    if (!hostQueue.empty()) {
        HostMessage h = std::move(hostQueue.front());
        hostQueue.pop_front();
        vHandleSysCmd(std::move(h.sTopic), h.payload);
        if (bStopping()) return !bEnded;
    }

    // Read once, so the time slept and the time added to the echo timer agree within the pass.
    const uint32_t uPacing = head.uPacingMs;
    if (_fUsePacing) {
        io.vSleepMs(uPacing);
        if (b.bRelax) vRelaxTop();
    } else {
        io.vSleepMs(IDLE_SLEEP_MS);
    }

    const int depth = io.iQueueDepth(iMQPUBmsq);
    if (depth < 0) {
        if (bNoteClientGone(errno)) return !bEnded;
        vVxDiagLog(DIAG_ERROR, "iQueDepth %m");
        vEndProcess(-1);
        return false;
    }
    if (depth > CLIENT_DEPTH_MAX) {
        if (!bFirstDepth) vVxDiagLog(DIAG_STATUS, "WARNING: Publisher Que Depth @ %d records", depth);
        bFirstDepth = true;
        return !bEnded;
    }
    bFirstDepth = false;

    ModuleMessage& m = *_pMqMsg;
    if (!bClientSend(m, saltrune::uMqttStateRequest(m, MT_CONN_INFO, CMD_MQ_CONN_INFO, _iMyMSQID))) {
        vSendErrorLog();
        return !bEnded;
    }
    ssize_t n = lGeneralMsgRcv(iMQPUBmsq, MT_ANY_UP_TO_3000, "Main(1b)", m, false);
    if (bStopping()) return !bEnded;
    // A shorter answer carries no full record, so the last known broker info stays in force.
    if (n > 15) {
        saltrune::ByteReader r = m.received(static_cast<size_t>(n));
        saltrune::MqttConnInfo info;
        info.bRead(r);
        _xBrokerInfo = info;
        _fMQttConnected.store(info.wState & 0xFF);
        if (info.wState < 2) {
            if (!bFirstPass) vVxDiagLog(DIAG_STATUS, "%s lost link to Broker", b.sLogClient);
            // Makes the next good link start with a BIRTH even if its session count is the same.
            bFirstPass = true;
            _lSendTagNames = static_cast<int32_t>(uFlags & (mqrbe::TAG_NAMES | mqrbe::TAG_GZIP));
            _lNextTagName = 0;
            _lRbeAfterEcho |= 1;
            _sLastState = "UNKNOWN";
            _fStateState = 0;
            return !bEnded;
        }
        if (bFirstPass || info.uSessions != _uLastConnects) vBirthSequence(info.uSessions);
    } else if (bFirstPass || _xBrokerInfo.wState < 2) {
        // Nothing goes out before a link is known and its BIRTH was sent.
        return !bEnded;
    }

    _lEchoTimer += _fUsePacing ? uPacing : IDLE_SLEEP_MS;
    // Cleared only after the line above has used it; the next pass then idles 20 ms unless
    // something is published before.
    if (uPacing > IDLE_SLEEP_MS) _fUsePacing = 0;
    if ((bStateSupervision && _fStateState == 2) ||
        (!bStateSupervision && (uFlags & mqrbe::NO_HEALTH_ECHO) && _fMQttSystemCmd == 0))
        _lEchoTimer = 0;
    // In idle passes of 20 ms a limit of 30000 is exceeded at pass 1501, when the timer reads
    // 30020.
    if (_xBrokerInfo.ulKeepAliveLimit < _lEchoTimer) {
        _sLastState = "UNKNOWN";
        _fStateState = 0;
        _lEchoTimer = 0;
        if (bClientSend(m, saltrune::uMqttNextHostRequest(m, MT_NEXT_HOST, _iMyMSQID, _fMQttSystemCmd))) {
            n = lGeneralMsgRcv(iMQPUBmsq, MT_NEXT_HOST, "HlthEcho", m, false);
            if (n >= 0) vVxDiagLog(DIAG_DISPLAY, "MQ Client will walk table");
        }
    }
    _fMQttSystemCmd = 0;
    if (bStopping()) return !bEnded;

    if (bClientSend(m, saltrune::uMqttStateRequest(m, MT_QUE_STAT, CMD_MQ_QUE_STAT, _iMyMSQID))) {
        n = lGeneralMsgRcv(iMQPUBmsq, MT_ANY_UP_TO_3000, "Main(1)", m, false);
        if (bStopping()) return !bEnded;
        if (n > 13) {
            saltrune::ByteReader r = m.received(static_cast<size_t>(n));
            const int16_t wDepth = r.i16();
            // Too long a backlog skips publishing but not the link check above. A missing or short
            // answer does not hold publishing back.
            if (wDepth > CLIENT_BACKLOG_MAX) {
                if (!bQueTooDeep) vVxDiagLog(DIAG_ERROR, "ERROR: MQ Publisher not Publishing");
                bQueTooDeep = true;
                return !bEnded;
            }
            bQueTooDeep = false;
        }
    }

    vRunPublishStep();
    if (bStopping()) return !bEnded;
    vForcedRecord();

    if (_fUsePacing) {
        io.vSleepMs(uPacing);
        _lEchoTimer += uPacing;
        if (b.bRelax)
            vRelaxEnd();
        else if (uPacing > IDLE_SLEEP_MS)
            _fUsePacing = 0;
    }

    // m still holds the last request's command, which a wait would expect, so it is taken out
    // before this one.
    m.uCmd = 0;
    lGeneralMsgRcv(iMQPUBmsq, MT_REQUEST, "Main(2)", m, true);
    return !bEnded;
}

}  // namespace rbepub
