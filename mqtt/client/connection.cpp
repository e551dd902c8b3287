// The connection thread: sessions, the pass of its loop, and the codec's
// link and parser hooks.
#include "connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/text_edit.hpp"

namespace mqtt {

namespace {

// How long one chunk of a send may wait, in all, for the socket to take it.
constexpr uint32_t SEND_STALL_MS = 10000;
// The timers' numbers as the unit's log shows them: taken in this order.
constexpr int TIMER_CONNACK = 2;
constexpr int TIMER_RECV = 4;

// Type 0 keeps its link up with pings. Any other type connects only when something is queued and
// hangs up after an idle time.
bool bPersistent(const MqttTca& t) { return t.file.rec.wSessionType == 0; }

}  // namespace

// The hooks keep a pointer to this object, so it must stay at its address. Protocol version,
// account and password are copied here, so the configuration has to be loaded before.
Connection::Connection(MqttTca& tca, ConnIo& io, DeliverySink& sink) : tca_(tca), io_(io), sink_(sink) {
    link_ = MqttLink{this, iLinkSend, iLinkRecv, vLinkSleep, vLinkClose, ulLinkNow};
    // The receive timer follows what is owed (vPaid), not the codec's flag.
    ops_ = MqttParseOps{this, vDeleteAcked, vSubAcked, iMailData, nullptr};
    codec_._fSupportV3_1 = tca.fSupportV3_1;
    codec_._sAccount = tca.sAccount;
    codec_._sPassword = tca.sPassword;
    codec_.pIdCtx = this;
    // Keeps the codec from giving a new packet an id whose acknowledgement is still to come;
    // without a queue no id counts as used.
    codec_.bIdInUse = [](void* ctx, uint16_t id) {
        const Connection* c = static_cast<const Connection*>(ctx);
        return c->tca_.queue && c->tca_.queue->bIdInFlight(id);
    };
}

// Closes the socket without a DISCONNECT; the orderly end is the terminate branch of bPass.
Connection::~Connection() { vClientClose(); }

// The rest of the class uses the queue and the first host unchecked, so nothing may run when this
// returns false.
bool Connection::bStart() {
    if (!tca_.queue || tca_.file.hosts.empty()) return false;
    work_.assign(MQTT_WORK_BUFFER, 0);
    // The framer works on work_ itself, so the buffer must not be resized while packets are still
    // being received.
    framer_ = std::make_unique<MqttFramer>(std::span<uint8_t>(work_), MQTT_MAX_BODY);
    // A copy, because vResolveNextName overwrites the first host's address and the loaded
    // configuration has to stay as read.
    hosts_ = tca_.file.hosts;
    tca_.wState = CONN_DOWN;
    // One before the first host: the first step of the walk makes it 0.
    wHostIndex_ = -1;
    codec_._uMsgID = 0;
    codec_._fAlreadyPubAckWaiting = MQTT_ACK_NONE;
    bRecvTimer_ = tca_.times.ulRecvTimeout != 0;
    vPublishView();
    return true;
}

void Connection::vRun() {
    if (!bStart()) return;
    // A retry period of 30000 ms gives 16000 ms, slept in steps of 100 so that a stop request is
    // noticed soon.
    const uint32_t ulDelay = tca_.times.ulRetryPeriod / 2 + 1000;
    vVxDiagLog(DIAG_DISPLAY, "Delay Connection for %d mSec", static_cast<int>(ulDelay));
    for (uint32_t t = 0; t < ulDelay && !tca_.fTerminate; t += 100) io_.vSleepMs(std::min<uint32_t>(100, ulDelay - t));
    while (bPass()) {
    }
}

// ---------------------------------------------------------------- sessions

void Connection::vClientClose() {
    keepAlive_.vStop();
    connAck_.vStop();
    recv_.vStop();
    ulOwed_ = 0;
    if (framer_) framer_->vReset();
    uRxHead_ = uRxTail_ = 0;  // what the old connection sent dies with it
    if (!session_) return;
    // Copied, since the session is destroyed before the log lines below use the address.
    const MqttHostRecord h = session_->host;
    const auto& a = h.abAddress;
    const int iSock = session_->iSock;
    session_.reset();
    if (io_.iClose(iSock) != 0)
        vVxDiagLog(DIAG_ERROR, "Error (%d) closing TCP socket %d.%d.%d.%d:%d.\n", errno, a[0], a[1], a[2], a[3],
                   h.wPort);
    else
        vVxDiagLog(DIAG_DISPLAY, "Closed TCP socket %d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3], h.wPort);
}

void Connection::vDown() {
    vClientClose();
    tca_.wState = CONN_DOWN;
}

// Tries the hosts in order up to the end of the table, without wrapping round, and returns null
// when none answers. With three hosts and a current index of 1 it tries 1 and 2; an index of 3
// lies past the end and starts at 0. wHostIndex_ changes only on success.
std::unique_ptr<ClientSession> Connection::pClientConnect(bool bFromCurrent) {
    const int16_t n = static_cast<int16_t>(hosts_.size());
    int16_t wStart = bFromCurrent ? wHostIndex_ : 0;
    if (wStart >= n || wStart < 0) wStart = 0;
    const MqttHostRecord& first = hosts_.front();
    const auto& fa = first.abAddress;
    int iSock = io_.iSocket();
    if (iSock < 0) {
        vVxDiagLog(DIAG_ERROR, "Error creating socket for %d.%d.%d.%d:%d\n", fa[0], fa[1], fa[2], fa[3], first.wPort);
        return nullptr;
    }
    for (int16_t i = wStart; i < n; ++i) {
        const MqttHostRecord& h = hosts_[static_cast<size_t>(i)];
        const auto& a = h.abAddress;
        vVxDiagLog(DIAG_DISPLAY, "Connecting to %d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3], h.wPort);
        // The host's delay doubles as its connect time-out, but never goes below the minimum.
        const uint32_t ulTimeout = std::max<uint32_t>(h.lDelay > 0 ? static_cast<uint32_t>(h.lDelay) : 0,
                                                      CONNECT_TIMEOUT_MIN_MS);
        const int r = io_.lTimedConnect(iSock, ulTimeout, h);
        if (r == CONNECT_OK) {
            auto s = std::make_unique<ClientSession>();
            s->iSock = iSock;
            s->host = h;
            s->wIndex = i;
            wHostIndex_ = i;
            return s;
        }
        // Saved at once, because the log and close calls that follow may change errno.
        const int e = errno;
        if (h.lDelay != 0) {
            vVxDiagLog(DIAG_ERROR, "Error (%d) connecting to %d.%d.%d.%d:%d\n", e, a[0], a[1], a[2], a[3], h.wPort);
            vVxDiagLog(DIAG_ERROR, "Delaying for adaptor bringup (%ld ms)\n", static_cast<long>(h.lDelay));
            if (r == CONNECT_TIMEOUT) vVxDiagLog(DIAG_STATUS, "Close/Shutdown Sock(%d)", iSock);
        }
        // A socket whose connect failed is not used again.
        io_.iClose(iSock);
        if (h.lDelay > 0) io_.vSleepMs(static_cast<uint32_t>(h.lDelay) + 1000);
        // The last host has failed and its socket is closed already, so leave before a new one is
        // made.
        if (i + 1 == n) return nullptr;
        iSock = io_.iSocket();
        if (iSock < 0) {
            vVxDiagLog(DIAG_ERROR, "Error creating socket for %d.%d.%d.%d:%d\n", fa[0], fa[1], fa[2], fa[3],
                       first.wPort);
            return nullptr;
        }
        if (h.lDelay != 0 && r == CONNECT_TIMEOUT) vVxDiagLog(DIAG_STATUS, "Created new Socket(%d)", iSock);
    }
    io_.iClose(iSock);
    return nullptr;
}

// The resolved address goes into the first host's place, so the index is set to 0; port, adaptor
// and delay of that host stay. When the name does not resolve, the address from before is tried
// again.
void Connection::vResolveNextName() {
    vVxDiagLog(DIAG_DISPLAY, "V3+ support NumUrl=%d / %d", static_cast<int>(tca_.urls.size()),
               static_cast<int>(lUrlCurrent_));
    if (tca_.urls.empty()) return;
    wHostIndex_ = 0;
    // With three names and a current index of 2, the third is used now and the first one next
    // time.
    const size_t k = static_cast<size_t>(lUrlCurrent_) % tca_.urls.size();
    std::string name = tca_.urls[k];
    saltrune::vRemoveSpaces(name);
    // The next walk tries the next name, also after one that does not
    // resolve: one bad name never keeps the client from the others.
    lUrlCurrent_ = static_cast<int32_t>((k + 1) % tca_.urls.size());
    std::array<uint8_t, 4> a{};
    if (!io_.bResolve(name, a)) {
        // The resolver may leave errno at 0, and %m would then report success.
        errno = errno ? errno : ENOENT;
        vVxDiagLog(DIAG_STATUS, "ERROR: could not find %s : %m", name.c_str());
        return;
    }
    vVxDiagLog(DIAG_STATUS, "URL[%d] <%s> as %d.%d.%d.%d", static_cast<int>(tca_.urls.size()), name.c_str(), a[0],
               a[1], a[2], a[3]);
    hosts_.front().abAddress = a;
}

// One timer with two uses: time until the next ping for a persistent session, idle time until the
// hang-up for the others. A persistent session with a keep-alive of 0 starts no timer and so never
// pings.
void Connection::vStartKeepAlive() {
    if (!bPersistent(tca_))
        keepAlive_.vStart(io_.lNowMs(), tca_.times.ulIdle);
    else if (tca_.times.ulKeepAlive)
        keepAlive_.vStart(io_.lNowMs(), tca_.times.ulKeepAlive);
}

// Counts a request that the broker has to answer. Only the first one starts the receive timer;
// later ones just note their time, which vPaid uses.
void Connection::vOwe() {
    lLastAsk_ = io_.lNowMs();
    if (ulOwed_++ == 0 && bRecvTimer_) recv_.vStart(lLastAsk_, tca_.times.ulRecvTimeout);
}

// Takes one reply off the count and ignores a packet when nothing is owed. While replies remain,
// the timer runs from the latest request and not from now: with requests at 0 and 10 s, a time-out
// of 75 s and one reply at 20 s, it expires at 85 s.
void Connection::vPaid() {
    if (ulOwed_ == 0) return;
    if (--ulOwed_ == 0)
        recv_.vStop();
    else if (bRecvTimer_)
        recv_.vStart(lLastAsk_, tca_.times.ulRecvTimeout);
}

// A DISCONNECT makes sense only after the CONNACK; before that the socket is simply closed.
void Connection::vHangUp() {
    if (session_ && tca_.wState == CONN_UP) bSendDisconnect();
    vDown();
}

// Sleeps a second at a time, so a stop request ends a long wait within about a second.
void Connection::vSleepWhileRunning(uint32_t ulMs) {
    for (uint32_t t = 0; t < ulMs && !tca_.fTerminate; t += 1000) io_.vSleepMs(std::min<uint32_t>(1000, ulMs - t));
}

// Stays here until a host has accepted and the CONNECT is sent, or a stop is requested. On success
// the state is still CONN_CONNECT_SENT; only the CONNACK in vOnPacket makes it CONN_UP.
void Connection::vOpenSession() {
    tca_.wState = CONN_CONNECT_SENT;
    tca_.subs.vResubscribeAll();
    subscribe_.vStop();
    codec_._fAlreadyPubAckWaiting = MQTT_ACK_NONE;
    codec_._fExpectToRecv = 0;
    const bool bLogin = tca_.fSupportV3_1 != 0;
    while (!session_) {
        if (tca_.fTerminate) {
            tca_.wState = CONN_DOWN;
            return;
        }
        // The last link broke on a send or receive, so wait and then go on to the next host
        // instead of hitting the same one again.
        if (bUsedSignal_) {
            tca_.fWalkHostTable = WALK_NEXT;
            bUsedSignal_ = false;
            vSleepWhileRunning(tca_.times.ulRetryPeriod / 2 + 1000);
        }
        // With a login the first call orders a walk, so that the first URL name is resolved before
        // the first connect.
        if (bFirstCall_) {
            bFirstCall_ = false;
            if (bLogin) tca_.fWalkHostTable = WALK_NEXT;
        }
        if (bLogin) {
            // Stuck on one index for five tries: move on.
            if (wHostIndex_ == wLastIndex_) {
                if (++iSameIndexTries_ >= 5) {
                    vVxDiagLog(DIAG_STATUS, "...NEW... Walk table past Ndx=%d", wHostIndex_);
                    tca_.fWalkHostTable = WALK_NEXT;
                    iSameIndexTries_ = 0;
                }
            } else {
                iSameIndexTries_ = 0;
            }
            wLastIndex_ = wHostIndex_;
        }
        // Without a walk order pClientConnect starts again at the first host of the table. With
        // one, the index may step past the end, which pClientConnect turns into 0.
        bool bWalk = false;
        if (tca_.fWalkHostTable == WALK_NEXT) {
            tca_.fWalkHostTable = WALK_NONE;
            ++wHostIndex_;
            bWalk = true;
            if (bLogin) vResolveNextName();
        }
        session_ = pClientConnect(bWalk);
        if (!session_) {
            const uint32_t ulSec = tca_.times.ulRetryPeriod / 1000 + 1;
            vVxDiagLog(DIAG_STATUS, "Delaying %d sec to ReConnection", static_cast<int>(ulSec));
            vSleepWhileRunning(ulSec * 1000);
            continue;
        }
        framer_->vReset();
        const std::string sId = tca_.sClientId();
        if (!tca_.sLargeLogin.empty())
            vVxDiagLog(DIAG_DISPLAY, "LongerLogin=%s", sId.c_str());
        else
            vVxDiagLog(DIAG_DISPLAY, "Normal Login=%s", sId.c_str());
        const MqttClientConfig& c = tca_.file.rec;
        const std::string_view sWillTopic(c.acWillTopic, strnlen(c.acWillTopic, sizeof c.acWillTopic));
        const std::string_view sWillMsg(c.acWillMessage, strnlen(c.acWillMessage, sizeof c.acWillMessage));
        // The CONNECT field holds seconds in 16 bits, so 60000 ms becomes 60. Anything below 1000
        // ms becomes 0, which in MQTT switches the broker's keep-alive check off.
        const uint16_t uKeepAliveSec = static_cast<uint16_t>(std::min<uint32_t>(tca_.times.ulKeepAlive / 1000, 0xFFFF));
        // Built in work_, the buffer the framer also receives into, so it must be sent before the
        // next receive.
        const int n = wBuildConnectMgram(codec_, work_, uKeepAliveSec, sId, sWillTopic, sWillMsg);
        if (n < 0 || wXmit(work_.data(), static_cast<size_t>(n)) != 0) {
            vClientClose();
            vSleepWhileRunning((tca_.times.ulRetryPeriod / 1000 + 1) * 1000);
            continue;
        }
        connAck_.vStart(io_.lNowMs(), tca_.times.ulWalkDelay);
        // The idle time of a non-persistent session counts from the CONNECT. A persistent one
        // starts its pings only after the CONNACK.
        if (!bPersistent(tca_)) vStartKeepAlive();
        // The reply owed here is the CONNACK.
        vOwe();
        vVxDiagLog(DIAG_DUMP, "Started RxTimeout[%d]=%d", TIMER_RECV, static_cast<int>(tca_.times.ulRecvTimeout));
    }
    ++uSessions_;
}

// ---------------------------------------------------------------- sending

int Connection::wClientSend(const uint8_t* p, size_t n) {
    size_t off = 0;
    while (off < n) {
        const size_t left = n - off;
        const size_t chunk = left >= SEND_CHUNK + 1 ? SEND_CHUNK : left;
        bool bStalled = false;
        int32_t lStallFrom = 0;
        for (size_t done = 0; done < chunk;) {
            if (!session_) return -1;
            const int k = io_.iSend(session_->iSock, p + off + done, chunk - done);
            if (k > 0) {
                done += static_cast<size_t>(k);
                continue;
            }
            // A full socket buffer is no failure: wait for room, but a chunk
            // stalls SEND_STALL_MS at most in all, however often the socket
            // says it has room and then takes nothing.
            if (k == 0) {
                const int32_t lNow = io_.lNowMs();
                if (!bStalled) {
                    bStalled = true;
                    lStallFrom = lNow;
                }
                // The unsigned difference stays right when the millisecond clock wraps. After 3000
                // ms of stalling the next wait is 7000 at most; with all 10000 used up, the chunk
                // counts as failed.
                const uint32_t ulUsed = static_cast<uint32_t>(lNow) - static_cast<uint32_t>(lStallFrom);
                if (ulUsed < SEND_STALL_MS && io_.bWaitWritable(session_->iSock, SEND_STALL_MS - ulUsed)) continue;
            }
            if (k == SEND_BROKEN_PIPE) {
                vVxDiagLog(DIAG_STATUS, "Detected SIGPIPE");
                // Tells the next vOpenSession to pause and move on to another host.
                bUsedSignal_ = true;
            }
            vVxDiagLog(DIAG_STATUS, "Send error\n");
            vClientClose();
            return -1;
        }
        off += chunk;
        // The pause falls between chunks and not after the last; the smallest pacing of 33000
        // microseconds gives 33 ms.
        if (off < n) io_.vSleepMs(static_cast<uint32_t>(tca_.times.lPacingUs / 1000));
    }
    return 0;
}

// Goes through the codec's function of the same name, which gets link_ and so comes back to
// wClientSend by way of iLinkSend.
int16_t Connection::wXmit(const uint8_t* p, size_t n) {
    if (!session_) return -1;
    return ::wXmit(codec_, &link_, p, n);
}

// Uses a small buffer of its own, so a reply to a received packet does not write over work_, where
// that packet's body lies.
bool Connection::bSendShort(int (*build)(std::span<uint8_t>, uint16_t), uint16_t id) {
    const int n = build(std::span<uint8_t>(abShort_), id);
    return n > 0 && wXmit(abShort_, static_cast<size_t>(n)) == 0;
}

bool Connection::bSendDisconnect() {
    const int n = wBuildDisconnectMgram(std::span<uint8_t>(abShort_));
    return n > 0 && wXmit(abShort_, static_cast<size_t>(n)) == 0;
}

bool Connection::bSendPing() {
    const int n = wBuildPingReqMgram(std::span<uint8_t>(abShort_));
    return n > 0 && wXmit(abShort_, static_cast<size_t>(n)) == 0;
}

void Connection::vSendSubscriptionChanges() {
    SubscriptionTable::Change c;
    // The search goes on behind the slot just handled. session_ is tested each round because a
    // failed send closes it.
    for (int16_t i = 0; session_ && i < SUB_SLOTS && tca_.subs.bNextChange(i, c); i = static_cast<int16_t>(c.wSlot + 1)) {
        // Asked for as it is matched: without a leading "/", except the
        // filter "/" itself.
        std::string_view f = c.sFilter;
        if (f.size() > 1 && f.front() == '/') f.remove_prefix(1);
        uint16_t id = 0;
        int n = 0;
        if (c.bSubscribe) {
            n = wBuildSubscribeMgram(codec_, work_, f, id);
            tca_.subs.vSubscribeSent(c.wSlot, id);
            // One timer serves all subscriptions, so it runs from the last SUBSCRIBE sent.
            subscribe_.vStart(io_.lNowMs(), SUBSCRIBE_TIMEOUT_MS);
        } else {
            n = wBuildUnsubscribeMgram(codec_, work_, f, id);
            tca_.subs.vUnsubscribeSent(c.wSlot);
        }
        if (n <= 0) continue;
        if (wXmit(work_.data(), static_cast<size_t>(n)) != 0)
            tca_.wState = CONN_DOWN;
        else
            vOwe();
    }
}

// Handles one queue entry a call. False means that nothing was due; a failed send also returns
// true and shows in wState instead.
bool Connection::bSendNextPublish() {
    OutgoingQueue& q = *tca_.queue;
    if (!q.bGetNextMsg(static_cast<int32_t>(tca_.times.ulRetryPeriod), out_)) return false;
    if (out_.eKind == Outgoing::Kind::Release) {
        if (!bSendShort(wBuildPubRecMgram, out_.uMsgID)) {
            tca_.wState = CONN_DOWN;
        } else {
            bActivity_ = true;
            vOwe();  // its PUBCOMP
        }
        return true;
    }
    // The first publish that needs an acknowledgement restarts the keep-alive and marks the wait;
    // later ones leave both alone until vOnPacket clears the mark.
    if (out_.wQos > 0 && codec_._fAlreadyPubAckWaiting == MQTT_ACK_NONE) {
        vStartKeepAlive();
        codec_._fAlreadyPubAckWaiting = MQTT_ACK_PUB;
    }
    MqttPubEntry e;
    e.sTopic = out_.sTopic();
    e.payload = out_.payload;
    e.wQos = out_.wQos;
    e.wRetain = out_.wRetain;
    e.wDuplicate = out_.wDuplicate;
    e.uMsgID = out_.uMsgID;
    size_t uStart = 0;
    const int n = wBuildPublishMgram(codec_, e, work_, uStart);
    if (n < 0) {
        // The queue takes nothing the builder refuses; never leave it stuck.
        vVxDiagLog(DIAG_ERROR, "Publish %d not built, dropped", out_.wHandle);
        q.vDeleteByHandle(out_.wHandle);
        return true;
    }
    // An entry above QoS 0 stays queued under its packet id until vDeleteAcked removes it by that
    // id, so the id has to be recorded before a reply can be read.
    if (out_.wQos > 0) q.vMarkSent(out_.wHandle, e.uMsgID, e.wState);
    // The finished packet begins uStart bytes into work_, not at its start.
    if (wXmit(work_.data() + uStart, static_cast<size_t>(n)) != 0) {
        tca_.wState = CONN_DOWN;
    } else {
        bActivity_ = true;
        if (out_.wQos > 0) vOwe();
    }
    // Nothing acknowledges QoS 0, so the entry goes after this one try, whether or not the send
    // worked.
    if (out_.wQos == 0) q.vDeleteByHandle(out_.wHandle);
    return true;
}

// ---------------------------------------------------------------- receiving

void Connection::vOnPacket(uint8_t uFirst, uint32_t ulBody) {
    uint16_t id = 0;
    const int res = lParse(codec_, ops_, uFirst, std::span<const uint8_t>(work_.data(), ulBody), id);
    if (res < 0) {
        vVxDiagLog(DIAG_STATUS, "Parse error, shut down socket");
        vDown();
        return;
    }
    // Whatever the broker sends shows it answering.
    vPaid();
    codec_._fExpectToRecv = 0;
    auto vAckCame = [&] { codec_._fAlreadyPubAckWaiting = MQTT_ACK_NONE; };
    switch (res) {
        case 4:
            vAckCame();
            // Bits 1 and 2 of the first byte hold the QoS: 0x32 gives 1 and is answered, 0x30
            // gives 0 and is not.
            if (((uFirst >> 1) & 3) != 0 && !bSendShort(wBuildPubAckMgram, id)) tca_.wState = CONN_DOWN;
            break;
        case 6:
            vAckCame();
            tca_.queue->bReleased(id, static_cast<int32_t>(tca_.times.ulRetryPeriod));
            if (!bSendShort(wBuildPubRecMgram, id)) tca_.wState = CONN_DOWN;
            break;
        case 2:
            connAck_.vStop();
            // The only place that sets CONN_UP. bPass holds back subscriptions and publishes until
            // then.
            tca_.wState = CONN_UP;
            vStartKeepAlive();
            // Clean session: the broker has forgotten what was in flight.
            tca_.queue->vNewSession();
            vVxDiagLog(DIAG_DISPLAY, "Setting ConnStat=CONNECTED");
            break;
        default:
            break;
    }
}

// A positive result is the first byte of a complete packet, 0 means that nothing complete is there
// yet, and a negative one that the link is lost.
void Connection::vReceive() {
    uint32_t ulBody = 0;
    const int r = lRecv(codec_, &link_, *framer_, ulBody);
    if (r > 0) {
        bActivity_ = true;
        // Any packet puts off the idle hang-up of a non-persistent session; pings of a persistent
        // one are not put off by mere receiving.
        if (!bPersistent(tca_)) vStartKeepAlive();
        vOnPacket(static_cast<uint8_t>(r), ulBody);
        return;
    }
    if (r < 0) {
        vDown();
        bUsedSignal_ = true;
        vVxDiagLog(DIAG_STATUS, "Socket receive error(%d)!!!!!", r);
        // Writes WALK_NEXT only over WALK_NONE, so an operator's order that another thread has
        // just set is not overwritten here.
        uint8_t expected = WALK_NONE;
        tca_.fWalkHostTable.compare_exchange_strong(expected, WALK_NEXT);
        return;
    }
    // All that arrived has been read: a reply still owed is overdue.
    if (bRecvTimer_ && ulOwed_ && recv_.bExpired(io_.lNowMs())) {
        codec_._fExpectToRecv = 0;
        vVxDiagLog(DIAG_DISPLAY, "Rx Timeout %d msec", static_cast<int>(tca_.times.ulRecvTimeout));
        if (tca_.wState == CONN_UP) vVxDiagLog(DIAG_STATUS, "Connection dead - disconnecting\n");
        vHangUp();
    }
}

void Connection::vTimers() {
    const int32_t now = io_.lNowMs();
    // The host took the connection but not the CONNECT in time, so the next session goes to
    // another host.
    if (tca_.wState == CONN_CONNECT_SENT && connAck_.bExpired(now)) {
        vVxDiagLog(DIAG_STATUS, "Connection ACK Timeout! Evt=%d/%d", TIMER_CONNACK,
                   static_cast<int>(tca_.times.ulWalkDelay));
        vDown();
        tca_.fWalkHostTable = WALK_NEXT;
    }
    if (keepAlive_.bExpired(now)) {
        if (bPersistent(tca_)) {
            codec_._fExpectToRecv = 2;
            if (!bSendPing()) {
                // The failed send closed the session; its keep-alive ends
                // with it and must not ping the next one before CONNACK.
                tca_.wState = CONN_DOWN;
            } else {
                vStartKeepAlive();
                // An unanswered ping counts as an owed reply, which is how a silent link ends in
                // the receive time-out.
                vOwe();
                if (codec_._fAlreadyPubAckWaiting == MQTT_ACK_NONE) codec_._fAlreadyPubAckWaiting = MQTT_ACK_PING;
            }
        } else if (tca_.wState != CONN_DOWN) {
            vVxDiagLog(DIAG_DISPLAY, "Disconnection of NON-PERSIST session");
            bSendDisconnect();
            vDown();
        }
    }
    if (subscribe_.bExpired(now)) tca_.subs.bSubscribeTimedOut();
}

// ---------------------------------------------------------------- the pass

bool Connection::bPass() {
    bActivity_ = false;
    if (tca_.fTerminate) {
        // A clean stop: the broker keeps the will to itself.
        if (session_ && tca_.wState == CONN_UP) bSendDisconnect();
        vDown();
        work_.clear();
        work_.shrink_to_fit();
        // Set last, when the socket is closed and the buffer released.
        tca_.fParked = true;
        return false;
    }
    if (tca_.fWalkHostTable == WALK_OPERATOR) {
        tca_.fWalkHostTable = WALK_NEXT;
        vVxDiagLog(DIAG_DISPLAY, "Delay %d mSec for Walk Host Table", static_cast<int>(tca_.times.ulWalkDelay));
        // The old link is closed before the wait, so the next connect starts from a clean state.
        vHangUp();
        io_.vSleepMs(tca_.times.ulWalkDelay + 10);
    }
    if (!session_) {
        if (bPersistent(tca_)) {
            // Zero lets the first connect happen at once. After that, with a retry period of 30000
            // ms and a session opened at second 100, the next may open from second 131 on.
            if (io_.ulNowSec() > ulNewReconnDelay_ || ulNewReconnDelay_ == 0) {
                vOpenSession();
                ulNewReconnDelay_ = io_.ulNowSec() + tca_.times.ulRetryPeriod / 1000;
            }
        } else if (tca_.queue->wCheckQue() > 0) {
            vOpenSession();
        }
    }
    if (tca_.wState == CONN_UP && session_) vSendSubscriptionChanges();
    // A failed subscription send has taken the connection down: nothing may
    // be taken from the queue for it (a QoS 0 entry would be lost).
    if (tca_.wState == CONN_UP && session_) bSendNextPublish();
    // One packet a pass; what else one read brought waits in the receive
    // buffer for the next pass, which starts at once after this one's activity.
    if (session_) vReceive();
    vTimers();
    vPublishView();
    if (bActivity_) {
        bIdleSkipped_ = false;
        tca_.queue->vDisarmWake();
        return true;
    }
    // A publish queued after the look above wakes the pause; one queued
    // before it is sent now when the connection can take it (once: an entry
    // that cannot be taken must not keep the thread from its pause).
    const bool bQueued = tca_.queue->bArmWake();
    if (bQueued && tca_.wState == CONN_UP && session_ && !bIdleSkipped_) {
        bIdleSkipped_ = true;
        return true;
    }
    bIdleSkipped_ = false;
    // Without a session there is no socket to watch, and -1 says so.
    io_.vIdle(session_ ? session_->iSock : -1,
              tca_.queue->wCheckQue() > 0 ? PASS_BUSY_MS : PASS_IDLE_TICKS * 10 + 1);
    tca_.queue->vDisarmWake();
    return true;
}

// Built afresh and handed over whole through vShow, so other threads read the link's state without
// touching session_. Without a session the address fields keep their defaults.
void Connection::vPublishView() {
    LinkView v;
    v.wHostIndex = wHostIndex_;
    v.uSessions = uSessions_;
    v.lUrlCurrent = lUrlCurrent_;
    if (session_) {
        v.abAddress = session_->host.abAddress;
        v.uPort = session_->host.wPort;
        v.bAdaptor = session_->host.bAdaptor;
        v.bLinked = true;
    }
    v.stats = codec_._xPubStats;
    tca_.vShow(v);
}

// ---------------------------------------------------------------- codec hooks

int Connection::iLinkSend(void* ctx, const uint8_t* p, size_t n) {
    // The codec expects a byte count, and wClientSend sends everything or fails, so the answer is
    // n or -1.
    auto* c = static_cast<Connection*>(ctx);
    return c->wClientSend(p, n) == 0 ? static_cast<int>(n) : -1;
}

// Returns bytes, 0 when nothing has arrived, or -1 when the link is gone. It may give fewer than
// n, so the caller has to ask again for the rest.
int Connection::iLinkRecv(void* ctx, uint8_t* p, size_t n) {
    auto* c = static_cast<Connection*>(ctx);
    if (!c->session_) return -1;
    // The codec reads a packet's header byte by byte: one read fills the
    // buffer with what has arrived (a run of acknowledgements) and the
    // header bytes come from there.
    if (c->uRxHead_ == c->uRxTail_) {
        c->uRxHead_ = c->uRxTail_ = 0;
        // A request as large as the buffer is read straight into the caller's memory. The order of
        // bytes holds, because the buffer is empty at this point.
        if (n >= c->abRx_.size()) {
            const int k = c->io_.iRecv(c->session_->iSock, p, n);
            if (k > 0) return k;
            return k == RECV_NOTHING ? 0 : -1;
        }
        const int k = c->io_.iRecv(c->session_->iSock, c->abRx_.data(), c->abRx_.size());
        if (k <= 0) return k == RECV_NOTHING ? 0 : -1;
        c->uRxTail_ = static_cast<size_t>(k);
    }
    const size_t k = std::min(n, c->uRxTail_ - c->uRxHead_);
    std::memcpy(p, c->abRx_.data() + c->uRxHead_, k);
    c->uRxHead_ += k;
    return static_cast<int>(k);
}

void Connection::vLinkSleep(void* ctx, uint32_t ms) { static_cast<Connection*>(ctx)->io_.vSleepMs(ms); }

// The codec can end the session in the middle of a call. wState stays as it is, so the code that
// made the call has to set it.
void Connection::vLinkClose(void* ctx) { static_cast<Connection*>(ctx)->vClientClose(); }

uint32_t Connection::ulLinkNow(void* ctx) { return static_cast<Connection*>(ctx)->io_.ulNowSec(); }

void Connection::vDeleteAcked(void* ctx, uint16_t id, uint8_t uType) {
    auto* c = static_cast<Connection*>(ctx);
    // The entry is looked up by id and by the state it waits in; every type other than PUBACK is
    // taken as a PUBCOMP.
    c->tca_.queue->bDeleteByID(id, uType == MQTT_PUBACK ? ENTRY_AWAIT_PUBACK : ENTRY_AWAIT_PUBCOMP);
}

void Connection::vSubAcked(void* ctx, uint16_t id) { static_cast<Connection*>(ctx)->tca_.subs.vSubAcked(id); }

// Runs inside lParse. topic and payload are views, so whatever is to outlive the call needs a
// copy.
int Connection::iMailData(void* ctx, std::string_view topic, std::span<const uint8_t> payload) {
    auto* c = static_cast<Connection*>(ctx);
    return c->tca_.subs.wMailData(c->tca_.iOwnQid, topic, payload, c->sink_);
}

}  // namespace mqtt
