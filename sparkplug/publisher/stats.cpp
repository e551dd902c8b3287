// CMD_MOD_STAT: the control thread answers with the bridge's statistics,
// which the main loop fetches from the bridge on its behalf; each side waits
// for the other a bounded time only.
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

namespace spb = saltrune::spb;

// Claims the request by moving PENDING to IN_WORK; in any other state it does nothing. Polling can
// take 20 x 100 ms = 2 s, longer than the control thread's 101 x 10 ms, so the answer may come
// after that thread has given up.
void SparkplugPublisher::vFetchStats() {
    uint8_t pending = STATS_PENDING;
    if (!_bStats.compare_exchange_strong(pending, STATS_IN_WORK)) return;
    spb::PUBSTATS got;
    bool bGot = false;
    const int32_t q = _iBridgeQid.load();
    if (q >= 0) {
        ModuleMessage& m = *_pMsg;
        const size_t n = spb::uBuildStatusRequest(m, _iMyMSQID);
        if (io.iSend(q, m, n, false) != 0) {
            saltrune::vDiagLogEach(DIAG_ERROR, "Failed request COMM STATISTICS to SparkplugBridge @%d", q);
            // Forgetting the queue id makes later requests skip the send until a new id is stored.
            _iBridgeQid.store(-1);
        } else {
            for (int i = 0; i < STATS_POLLS && !bGot; ++i) {
                const ssize_t k = io.lRecv(m, MSG_TEXT_MAX, MT_SPB_REQUEST, true, 0);
                if (k < 0) {
                    io.vSleepMs(STATS_POLL_MS);
                    continue;
                }
                m.vClearBehind(static_cast<size_t>(k));
                // A message that is too short or does not parse uses up one poll without a pause,
                // and the next receive follows directly.
                bGot = static_cast<size_t>(k) >= STATS_REPLY_MIN && spb::bParseStatusReply(m, static_cast<size_t>(k), got);
            }
        }
    }
    if (!bGot) {
        // bBridgeRunning only looks at the recorded pid, so ended children are reaped before it is
        // asked.
        vReap();
        if (!bBridgeRunning()) saltrune::vDiagLogEach(DIAG_STATUS, "SparkplugBridge is not running.");
        saltrune::vDiagLogEach(DIAG_STATUS, "Failed recv COMM STATISTICS from SparkplugBridge");
    }
    {
        const std::lock_guard<std::mutex> hold(statsLock);
        // A failed fetch clears the old figures, so they are not reported as current.
        stats = bGot ? got : spb::PUBSTATS{};
        bStatsValid = bGot;
    }
    // Set after a failure as well, so that a waiting control thread can answer now and not run out
    // its polls. It comes after the copy, since the reader takes READY as leave to read stats.
    _bStats.store(STATS_READY);
}

void SparkplugPublisher::vAwaitStatsTaken() {
    // Only while the control thread still waits for them; once it has
    // answered on its own there is nobody to wait for.
    for (int i = 0; i < 2 * HANDOVER_POLLS && _bStats.load() == STATS_READY && _bControlWaiting.load(); ++i)
        io.vSleepMs(HANDOVER_POLL_MS);
    // Waits at most 2 x 101 x 10 ms = 2020 ms. The exchange then retires statistics nobody took
    // and leaves the state alone if the control thread has already moved it on.
    uint8_t ready = STATS_READY;
    _bStats.compare_exchange_strong(ready, STATS_FINISHED);
}

// Without a connection the payload is all zeros; with one but no statistics (p null) only state,
// broker, port and write count are filled. When p points at stats, the caller must hold statsLock.
size_t SparkplugPublisher::uWriteModStat(ModuleMessage* m, const spb::PUBSTATS* p) const {
    std::memset(m->abData, 0, MOD_STAT_PAYLOAD);
    if (!_fConnected.load()) return uSendLen(MOD_STAT_PAYLOAD);
    // The MQTT client's status layout, which the tools read for every client.
    saltrune::MqttClientStatus c;
    c.lState = 2;
    const uint32_t idx = static_cast<uint32_t>(iBrokerInUse());
    // The address bytes carry the broker's index, lowest byte first: index 1 gives 1, 0, 0, 0.
    c.abAddress = {static_cast<uint8_t>(idx), static_cast<uint8_t>(idx >> 8), static_cast<uint8_t>(idx >> 16),
                   static_cast<uint8_t>(idx >> 24)};
    c.lPort = cfg.rec.wPort;
    c.lSessions = static_cast<int32_t>(_uConfigWrites.load());
    if (p) {
        c.ulRecvBytes = p->ulTotalRecv;
        c.ulSentBytes = p->ulTotalXmit;
        c.ulRecvPackets = p->ulRecvPubs;
        c.ulSentPackets = p->ulQoS0Msgs;
        c.ulPubQos0 = p->ulQoS0Msgs;
        c.ulPubQos1 = p->ulQoS1Msgs;
        c.ulPubQos2 = p->ulQoS2Msgs;
        c.ulLastSend = p->ulLastXmit;
        c.ulLastRecv = p->ulLastRecv;
        std::strncpy(c.acLastRecvTopic, p->sLastRxTopic.c_str(), sizeof c.acLastRecvTopic - 1);
        std::strncpy(c.acLastPubTopic, p->sLastTxTopic.c_str(), sizeof c.acLastPubTopic - 1);
    }
    saltrune::ByteWriter w(m->abData, MOD_STAT_PAYLOAD);
    c.bWrite(w);
    return uSendLen(MOD_STAT_PAYLOAD);
}

void SparkplugPublisher::vRequestStats() {
    // Must come before PENDING: otherwise the main loop could finish the fetch, see nobody waiting
    // and discard the result.
    _bControlWaiting.store(true);
    uint8_t idle = STATS_IDLE;
    _bStats.compare_exchange_strong(idle, STATS_PENDING);
}

size_t SparkplugPublisher::uFinishModStat(ModuleMessage* m) {
    if (bStatsReady()) {
        size_t n;
        {
            const std::lock_guard<std::mutex> hold(statsLock);
            n = uWriteModStat(m, bStatsValid ? &stats : nullptr);
        }
        _bControlWaiting.store(false);
        _bStats.store(STATS_FINISHED);
        return n;
    }
    _bControlWaiting.store(false);
    vVxDiagLog(DIAG_STATUS, _fConnected.load() ? "SparkplugBridge seems connected" : "SparkplugBridge not connected");
    // Withdraws a request the main loop has not begun. If it is already IN_WORK the exchange
    // fails, and vAwaitStatsTaken finishes it, as the waiting flag is now false.
    uint8_t pending = STATS_PENDING;
    _bStats.compare_exchange_strong(pending, STATS_FINISHED);
    std::memset(m->abData, 0, MOD_STAT_FALLBACK_PAYLOAD);
    m->vSetWord0(2);
    return uSendLen(MOD_STAT_FALLBACK_PAYLOAD);
}

size_t SparkplugPublisher::uModStat(ModuleMessage* m) {
    if (!_fConnected.load()) {
        // At once, and the main loop checks the connection on its next tick.
        uint8_t idle = STATS_IDLE;
        // Only an idle hand-over is changed, so a fetch in progress is not disturbed.
        _bStats.compare_exchange_strong(idle, STATS_FINISHED);
        return uWriteModStat(m, nullptr);
    }
    vRequestStats();
    // Blocks the control thread for about 1.01 s at most; uFinishModStat then sends either the
    // statistics or the short fallback.
    for (int i = 0; i < HANDOVER_POLLS && !bStatsReady(); ++i) io.vSleepMs(HANDOVER_POLL_MS);
    return uFinishModStat(m);
}

}  // namespace spbpub
