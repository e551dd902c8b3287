// A test MsgPort for the automation requests: every send recorded with its
// length, answers queued by the test (or made by onSend), waits that find
// nothing end at once with ETIMEDOUT and record the bound they were given.
#pragma once

#include <set>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "saltrune/dbm_exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"

namespace rtu_test {

using Bytes = std::vector<uint8_t>;

inline constexpr int kOwnQid = 77;

inline Bytes words(std::initializer_list<int32_t> a) {
    Bytes b;
    for (int32_t v : a) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(u >> (8 * k)));
    }
    return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RtuTestPort : public saltrune::MsgPort {
public:
    struct Sent {
        int iQid;
        long lType;
        uint32_t uCmd;
        int32_t iReplyId;
        size_t uLen;    // as the sender gave it
        Bytes payload;  // the payload the sender counted (uLen - 12)
        bool bWait;
    };
    struct Queued {
        int iQid;
        long lType;
        Bytes body;  // command word on, as received
    };
    std::vector<Sent> sent;
    std::deque<Queued> queued;
    std::vector<int> waits;  // the bound of each receive
    int iFailSends = 0;      // sends that fail (EIDRM) first
    int iFullSends = 0;      // sends that find the queue full (EAGAIN) first
    std::function<void(const Sent&)> onSend;

    // An answer as a server sends it: uSendLen(payload) bytes, so the
    // receiver sees the payload and the four bytes behind it.
    void vAnswer(long lType, uint32_t uCmd, int32_t iServer, const Bytes& payload, int iQid = kOwnQid) {
        vRaw(lType, words({static_cast<int32_t>(uCmd), iServer}) + payload + Bytes(4, 0xEE), iQid);
    }
    // Exactly these bytes after the type word.
    void vRaw(long lType, const Bytes& body, int iQid = kOwnQid) { queued.push_back({iQid, lType, body}); }

    int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool bWait) override {
        if (iFailSends > 0) {
            --iFailSends;
            errno = EIDRM;
            return -1;
        }
        if (iFullSends > 0) {
            --iFullSends;
            errno = EAGAIN;
            return -1;
        }
        const size_t n = ModuleMessage::uSent(uLen);
        sent.push_back({iQid, m->lType, m->uCmd, m->iReplyId, uLen, Bytes(m->abData, m->abData + n), bWait});
        if (onSend) onSend(sent.back());
        return 0;
    }
    ssize_t lRecvWithin(int iQid, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool) override {
        waits.push_back(iMs);
        for (auto it = queued.begin(); it != queued.end(); ++it) {
            if (it->lType != lType || it->iQid != iQid) continue;
            const size_t n = std::min(uLimit, it->body.size());
            m->lType = lType;
            if (n > 0) std::memcpy(&m->uCmd, it->body.data(), n);
            queued.erase(it);
            return static_cast<ssize_t>(n);
        }
        errno = ETIMEDOUT;
        return -1;
    }
    void vDrop(int iQid, long lType) override {
        std::erase_if(queued, [&](const Queued& q) { return q.lType == lType && q.iQid == iQid; });
    }
    void vSleepMs(int) override {}
    int iOwnQid() const override { return kOwnQid; }
    int32_t lPending(int iQid, int32_t* plCount) override {
        if (gone.count(iQid)) return -8;  // status unreadable: removed
        if (plCount) *plCount = 0;
        return 0;
    }
    std::set<int> gone;  // queues removed (a channel restart)
};

}  // namespace rtu_test
