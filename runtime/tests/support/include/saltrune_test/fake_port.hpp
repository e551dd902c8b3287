// The message port of every module test: queues in memory behind the
// runtime's MsgPort. Each queue is open, removed (sends fail as the
// system's do, EIDRM, and its status is unreadable) or never opened; a
// server per queue answers what is sent to it, in place or as a peer that
// looks at the request and delivers what it likes; a queue may hold its
// requests until the test lets them go. Answers and deliveries wait in an
// inbox taken by message type as msgrcv takes it (0: any; below 0: the
// lowest type up to the bound). A clock moves when a wait is asked for and
// finds nothing, and when the module sleeps; an answer of a slow queue
// arrives later on it. Every send is recorded, with every wait and sleep.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <sys/time.h>
#include <vector>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune_test {

class FakePort : public saltrune::MsgPort {
public:
    using Bytes = std::vector<uint8_t>;

    // One send as it went in.
    struct Sent {
        int iQid;
        long lType;
        uint32_t uCmd;
        int32_t iReplyId;
        size_t uLen;    // the send length
        Bytes payload;  // as its sender counted it (uSent)
        Bytes whole;    // what the queue carries behind the head (uHave)
        bool bWait;
        // Payload word i (0 past the end).
        int32_t lWord(size_t i) const {
            int32_t v = 0;
            if (payload.size() >= 4 * (i + 1)) std::memcpy(&v, payload.data() + 4 * i, 4);
            return v;
        }
    };
    // A message waiting to be received: the bytes after the type word.
    static constexpr int ANY_QUEUE = INT_MIN;  // taken by a receive on any queue
    struct Msg {
        long lType;
        Bytes body;  // command word on
        int iQid = ANY_QUEUE;
        int64_t lAtMs = 0;  // when it arrives on the clock
    };
    struct Wait {
        int iQid;
        long lType;
        int iMs;
    };

    // Answers the request in place and returns the answer's length after
    // the type word, or nothing for no answer.
    using Server = std::function<std::optional<size_t>(ModuleMessage& m, size_t uLen)>;
    // Sees the request as it went in; answers through vReply or vDeliver.
    using Peer = std::function<void(const Sent&)>;

    explicit FakePort(int iOwn = 1) : iOwn_(iOwn) {}

    // ---- the queues: opened (again) with a server of either kind, or none
    // (requests taken, never answered); what else was set of them stays.
    void vOpen(int iQid, Server s = {}) {
        Queue& q = queues_[iQid];
        q.bAlive = true;
        q.server = std::move(s);
        q.peer = {};
    }
    void vPeer(int iQid, Peer p) {
        Queue& q = queues_[iQid];
        q.bAlive = true;
        q.server = {};
        q.peer = std::move(p);
    }
    void vRemove(int iQid) { queues_[iQid].bAlive = false; }
    // The queue as if never opened.
    void vForget(int iQid) { queues_.erase(iQid); }
    bool bRemoved(int iQid) const {
        const auto it = queues_.find(iQid);
        return it != queues_.end() && !it->second.bAlive;
    }
    // Sends to a queue never opened fail (EINVAL) instead of being taken.
    void vRefuseUnknown(bool b = true) { bRefuseUnknown_ = b; }
    // Sends to the queue that fail with EAGAIN (a full queue) before the next goes in.
    void vFullFor(int iQid, int n) { queues_[iQid].iFull = n; }
    // What the queue's status gives as waiting (the own queue counts its inbox).
    void vSetPending(int iQid, int32_t n) {
        queues_[iQid].lPending = n;
        queues_[iQid].bCounted = true;
    }
    // The status of a queue given no count is unreadable, as a removed one's.
    void vCountsOnly(bool b = true) { bCountsOnly_ = b; }
    void vClearPending() {
        for (auto& [q, x] : queues_) x.lPending = 0, x.bCounted = false;
    }
    // Requests to the queue are taken and held, unanswered, until released.
    void vHold(int iQid, bool b = true) { queues_[iQid].bHold = b; }
    // The held requests answered now, in order; how many.
    size_t uRelease(int iQid) {
        auto it = queues_.find(iQid);
        if (it == queues_.end()) return 0;
        std::deque<Sent> held = std::move(it->second.held);
        it->second.held.clear();
        for (const Sent& s : held) vServe(iQid, s);
        return held.size();
    }
    size_t uHeld(int iQid) const {
        const auto it = queues_.find(iQid);
        return it == queues_.end() ? 0 : it->second.held.size();
    }
    // The queue's answers arrive iMs after the request on the clock.
    void vSlow(int iQid, int iMs) { queues_[iQid].iDelayMs = iMs; }
    // Requests that reached the queue.
    int iReceived(int iQid) const {
        const auto it = got_.find(iQid);
        return it == got_.end() ? 0 : it->second;
    }

    // Sends that fail first, every queue: with iFailErrno, then with EAGAIN.
    int iFailSends = 0;
    int iFailErrno = EIDRM;
    int iFullSends = 0;
    // Every receive fails with it when set.
    int iRecvErrno = 0;
    // Called with every send that went in, before its queue's server.
    std::function<void(const Sent&)> onSend;

    // ---- the inbox
    std::deque<Msg> inbox;
    // A message as a server sends it: command word, its queue, the payload;
    // uSendLen(payload) bytes unless uLen gives the length after the type word.
    void vDeliver(long lType, uint32_t uCmd, int32_t iFrom, const Bytes& payload, size_t uLen = 0,
                  int iQid = ANY_QUEUE) {
        Bytes b(MSG_HEAD_LEN + payload.size() + 4, 0);
        std::memcpy(b.data(), &uCmd, 4);
        std::memcpy(b.data() + 4, &iFrom, 4);
        if (!payload.empty()) std::memcpy(b.data() + MSG_HEAD_LEN, payload.data(), payload.size());
        if (uLen) b.resize(uLen, 0);
        inbox.push_back({lType, std::move(b), iQid, lClockMs_ + iDelayNow_});
    }
    // The reply to s from iFrom, of its type, when s named the own queue
    // for it (a reply to another queue never comes here).
    void vReply(const Sent& s, int32_t iFrom, uint32_t uCmd, const Bytes& payload, size_t uLen = 0) {
        if (s.iReplyId == iOwn_) vDeliver(s.lType, uCmd, iFrom, payload, uLen);
    }
    // Exactly these bytes after the type word.
    void vRaw(long lType, Bytes body, int iQid = ANY_QUEUE) {
        inbox.push_back({lType, std::move(body), iQid, lClockMs_});
    }

    // ---- what happened
    std::vector<Sent> sent;
    int iSendsTried = 0;      // the failed sends too
    std::vector<Wait> waits;  // every receive, with its bound
    std::vector<int> sleeps;
    std::vector<long> dropped;
    std::vector<Sent> sentTo(int iQid) const {
        return select([&](const Sent& s) { return s.iQid == iQid; });
    }
    std::vector<Sent> sentTo(int iQid, uint32_t uCmd) const {
        return select([&](const Sent& s) { return s.iQid == iQid && s.uCmd == uCmd; });
    }
    std::vector<Sent> of(uint32_t uCmd) const {
        return select([&](const Sent& s) { return s.uCmd == uCmd; });
    }
    // The bounds of the receives, in order.
    std::vector<int> bounds() const {
        std::vector<int> v;
        for (const Wait& w : waits) v.push_back(w.iMs);
        return v;
    }

    // ---- the clock: milliseconds since the test began, a wall clock
    // moving with it, and the time the module spent in sleeps and waits.
    int64_t lNowMs() const { return lClockMs_; }
    timeval now{0, 0};
    uint64_t ulSleptMs = 0;
    // Waits that find nothing move the clock by their bound.
    bool bWaitsMoveClock = true;
    void vAdvanceMs(int64_t lMs) {
        if (lMs <= 0) return;
        lClockMs_ += lMs;
        ulSleptMs += static_cast<uint64_t>(lMs);
        const int64_t us = now.tv_usec + lMs * 1000;
        now.tv_sec += static_cast<time_t>(us / 1000000);
        now.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }

    // ---- MsgPort
    int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool bWait) override {
        ++iSendsTried;
        if (iFailSends > 0) {
            --iFailSends;
            errno = iFailErrno;
            return -1;
        }
        if (iFullSends > 0) {
            --iFullSends;
            errno = EAGAIN;
            return -1;
        }
        auto it = queues_.find(iQid);
        const bool bKnown = it != queues_.end();
        if ((bKnown && !it->second.bAlive) || (!bKnown && bRefuseUnknown_ && iQid != iOwn_)) {
            errno = bKnown ? EIDRM : EINVAL;
            return -1;
        }
        if (bKnown && it->second.iFull > 0) {
            --it->second.iFull;
            errno = EAGAIN;
            return -1;
        }
        const size_t uAll = std::min(uLen, MSG_TEXT_MAX);
        const size_t uHave = ModuleMessage::uHave(uLen);
        sent.push_back({iQid, m->lType, m->uCmd, m->iReplyId, uLen,
                        Bytes(m->abData, m->abData + ModuleMessage::uSent(uLen)),
                        Bytes(m->abData, m->abData + uHave), bWait});
        ++got_[iQid];
        const Sent s = sent.back();
        if (iQid == iOwn_) {
            Bytes b(uAll, 0);
            if (uAll) std::memcpy(b.data(), &m->uCmd, std::min(uAll, MSG_HEAD_LEN));
            if (uHave) std::memcpy(b.data() + MSG_HEAD_LEN, m->abData, uHave);
            vRaw(m->lType, std::move(b));
        }
        if (onSend) onSend(s);
        it = queues_.find(iQid);
        if (it == queues_.end()) return 0;
        if (it->second.bHold) {
            it->second.held.push_back(s);
            return 0;
        }
        vServe(iQid, s);
        return 0;
    }
    ssize_t lRecvWithin(int iQid, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool) override {
        waits.push_back({iQid, lType, iMs});
        if (iRecvErrno) {
            errno = iRecvErrno;
            return -1;
        }
        const int64_t lBound = lClockMs_ + std::max(iMs, 0);
        auto pick = inbox.end();
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            if (it->iQid != ANY_QUEUE && it->iQid != iQid) continue;
            if (it->lAtMs > lBound || !bTypeFits(it->lType, lType)) continue;
            if (pick == inbox.end() || bBefore(*it, *pick, lType)) pick = it;
        }
        if (pick == inbox.end()) {
            if (bWaitsMoveClock) vAdvanceMs(iMs);
            errno = ETIMEDOUT;
            return -1;
        }
        if (pick->lAtMs > lClockMs_) vAdvanceMs(pick->lAtMs - lClockMs_);
        const size_t n = std::min({uLimit, pick->body.size(), MSG_TEXT_MAX});
        m->lType = pick->lType;
        std::memset(&m->uCmd, 0, MSG_HEAD_LEN);
        if (n) std::memcpy(&m->uCmd, pick->body.data(), n);
        inbox.erase(pick);
        return static_cast<ssize_t>(n);
    }
    void vDrop(int iQid, long lType) override {
        dropped.push_back(lType);
        std::erase_if(inbox, [&](const Msg& x) {
            return x.lType == lType && x.lAtMs <= lClockMs_ && (x.iQid == ANY_QUEUE || x.iQid == iQid);
        });
    }
    void vSleepMs(int iMs) override {
        sleeps.push_back(iMs);
        vAdvanceMs(iMs);
    }
    int iOwnQid() const override { return iOwn_; }
    // The exchange's bounds run on this port's clock.
    int64_t lNowNs() const override { return lClockMs_ * 1000000; }
    int32_t lPending(int iQid, int32_t* plCount) override {
        const auto it = queues_.find(iQid);
        const bool bKnown = it != queues_.end();
        if ((bKnown && !it->second.bAlive) || (!bKnown && bRefuseUnknown_ && iQid != iOwn_)) return -8;
        if (bCountsOnly_ && (!bKnown || !it->second.bCounted)) return -8;
        int32_t n = bKnown ? it->second.lPending : 0;
        if (iQid == iOwn_) n += static_cast<int32_t>(inbox.size());
        if (plCount) *plCount = n;
        return 0;
    }

    // A receive of the module's own queue as the publishers' io asks for
    // it: a no-wait receive that finds nothing fails with ENOMSG.
    ssize_t lTake(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) {
        const ssize_t n = lRecvWithin(iOwn_, &m, uLimit, lType, bNoWait ? 0 : iWaitMs, true);
        if (n < 0 && bNoWait && errno == ETIMEDOUT) errno = ENOMSG;
        return n;
    }

private:
    struct Queue {
        bool bAlive = true;
        Server server;
        Peer peer;
        int iFull = 0;
        int32_t lPending = 0;
        bool bCounted = false;
        bool bHold = false;
        int iDelayMs = 0;
        std::deque<Sent> held;
    };

    static bool bTypeFits(long lHave, long lWant) {
        return lWant == 0 || (lWant > 0 ? lHave == lWant : lHave <= -lWant);
    }
    // Which of two fitting messages a receive takes first.
    bool bBefore(const Msg& a, const Msg& b, long lWant) const {
        const bool bHereA = a.lAtMs <= lClockMs_, bHereB = b.lAtMs <= lClockMs_;
        if (bHereA != bHereB) return bHereA;
        if (!bHereA) return a.lAtMs < b.lAtMs;
        return lWant < 0 && a.lType < b.lType;
    }
    template <class Pred>
    std::vector<Sent> select(Pred p) const {
        std::vector<Sent> v;
        for (const Sent& s : sent)
            if (p(s)) v.push_back(s);
        return v;
    }
    void vServe(int iQid, const Sent& s) {
        auto it = queues_.find(iQid);
        if (it == queues_.end()) return;
        iDelayNow_ = it->second.iDelayMs;
        if (it->second.peer) {
            Peer p = it->second.peer;  // a peer may open queues meanwhile
            p(s);
        } else if (it->second.server) {
            ModuleMessage a{};
            a.lType = s.lType;
            a.uCmd = s.uCmd;
            a.iReplyId = s.iReplyId;
            if (!s.whole.empty()) std::memcpy(a.abData, s.whole.data(), s.whole.size());
            Server f = it->second.server;
            if (const std::optional<size_t> n = f(a, s.uLen)) {
                const size_t k = std::min(*n, MSG_TEXT_MAX);
                Bytes b(k, 0);
                if (k) std::memcpy(b.data(), &a.uCmd, k);
                inbox.push_back({a.lType, std::move(b), ANY_QUEUE, lClockMs_ + iDelayNow_});
            }
        }
        iDelayNow_ = 0;
    }

    int iOwn_;
    bool bRefuseUnknown_ = false;
    bool bCountsOnly_ = false;
    int64_t lClockMs_ = 0;
    int iDelayNow_ = 0;  // the delay of the queue being served
    std::map<int, Queue> queues_;
    std::map<int, int> got_;
};

}  // namespace saltrune_test

// ---- for the scripted servers (fake_scan.hpp and its neighbours)
namespace saltrune_test {

// How a scripted server meets a request: answers it as its server does,
// refuses it (an error reply with a code), or takes it and says nothing.
enum class Script : uint8_t { Answer, Refuse, Silent };

// What a scripted server does with each command: one script for all,
// another for a command where set; a refusal carries its code.
class Scripts {
public:
    explicit Scripts(int32_t iCode) : all_{Script::Answer, iCode} {}
    void vAll(Script s, int32_t iCode) { all_ = {s, iCode}; }
    void vAll(Script s) { all_.first = s; }
    void vFor(uint32_t uCmd, Script s, int32_t iCode) { by_[uCmd] = {s, iCode}; }
    void vFor(uint32_t uCmd, Script s) { by_[uCmd] = {s, all_.second}; }
    void vClear() { by_.clear(), all_.first = Script::Answer; }
    std::pair<Script, int32_t> of(uint32_t uCmd) const {
        const auto it = by_.find(uCmd);
        return it == by_.end() ? all_ : it->second;
    }

private:
    std::pair<Script, int32_t> all_;
    std::map<uint32_t, std::pair<Script, int32_t>> by_;
};

// The refusal or the silence the script holds for m's command: true when
// it holds one, n then the send length (0: no answer).
inline bool bScripted(const Scripts& s, ModuleMessage& m, int32_t iOwnQid, size_t& n) {
    const auto [e, iCode] = s.of(m.uCmd);
    if (e == Script::Answer) return false;
    n = e == Script::Silent ? 0 : saltrune::uMakeError(&m, iOwnQid, iCode);
    return true;
}

// A request as a server received it (n bytes after the type word), in the
// port's record form.
inline FakePort::Sent xReceived(int iQid, const ModuleMessage& m, size_t n) {
    return {iQid, m.lType, m.uCmd, m.iReplyId, n,
            FakePort::Bytes(m.abData, m.abData + ModuleMessage::uSent(n)),
            FakePort::Bytes(m.abData, m.abData + ModuleMessage::uHave(n)), false};
}

// A request the port recorded, answered into a by a scripted server's
// uAnswer as the server of iFrom: the answer's send length, 0 for none.
template <class Answer>
size_t uAnswerSent(const FakePort::Sent& s, int iFrom, ModuleMessage& a, Answer&& fAnswer) {
    a = ModuleMessage{};
    a.lType = s.lType;
    a.uCmd = s.uCmd;
    a.iReplyId = s.iReplyId;
    if (!s.whole.empty()) std::memcpy(a.abData, s.whole.data(), std::min(s.whole.size(), sizeof a.abData));
    return fAnswer(a, s.uLen, iFrom);
}
// That answer (n bytes after the type word) into the inbox, when s named
// the own queue for it.
inline void vDeliverAnswer(FakePort& port, const FakePort::Sent& s, int iFrom, const ModuleMessage& a, size_t n) {
    if (n == 0) return;
    port.vReply(s, iFrom, a.uCmd, FakePort::Bytes(a.abData, a.abData + ModuleMessage::uSent(n)), n);
}

// A recorded request served by a scripted server (one with uAnswer) as
// the server of iFrom, its answer delivered.
template <class Fake>
void vServeSent(FakePort& port, const FakePort::Sent& s, int iFrom, Fake& fake) {
    ModuleMessage a;
    const size_t n =
        uAnswerSent(s, iFrom, a, [&fake](ModuleMessage& m, size_t k, int q) { return fake.uAnswer(m, k, q); });
    vDeliverAnswer(port, s, iFrom, a, n);
}

// A server that answers in place (the send length, 0 for none) as the
// server of iQid: a request that names no reply queue gets no answer.
template <class Answer>
void vServeInPlace(FakePort& port, int iQid, Answer&& fAnswer) {
    port.vOpen(iQid, [iQid, f = std::forward<Answer>(fAnswer)](ModuleMessage& m, size_t uLen) mutable
                         -> std::optional<size_t> {
        const bool bReply = m.iReplyId != -1;
        const size_t n = f(m, uLen, iQid);
        if (!bReply || n == 0) return std::nullopt;
        return n;
    });
}

// What every scripted server keeps: the requests it took, the script of its
// refusals (iRefusal their code unless it names another) and silences, and
// its serving on a fake port through the server's own uAnswer.
template <class Server, int32_t iRefusal>
class ScriptedServer {
public:
    using Sent = FakePort::Sent;
    using Bytes = FakePort::Bytes;

    // Every request taken, answered or not.
    std::vector<Sent> asked;
    Scripts script{iRefusal};

    // The requests of one command.
    std::vector<Sent> of(uint32_t uCmd) const {
        std::vector<Sent> v;
        for (const Sent& s : asked)
            if (s.uCmd == uCmd) v.push_back(s);
        return v;
    }

    void vServeOn(FakePort& port, int iQid) {
        vServeInPlace(port, iQid,
                      [this](ModuleMessage& m, size_t n, int q) { return static_cast<Server*>(this)->uAnswer(m, n, q); });
    }
};

}  // namespace saltrune_test
