// A message port of queues in memory for tests of requesters: each queue is
// alive or gone, a server per queue answers what is sent to it (or stays
// silent), and a queue removed makes sends fail as the system's do (EIDRM)
// and its status unreadable. Answers wait on the own queue until taken.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "saltrune/dbm_exchange.hpp"
#include "saltrune/message.hpp"

namespace saltrune_test {

class FakePort : public saltrune::MsgPort {
public:
    // Answers the request in place and returns the answer's length after
    // the type word, or nothing for no answer.
    using Server = std::function<std::optional<size_t>(ModuleMessage& m, size_t uLen)>;

    explicit FakePort(int iOwn = 1) : iOwn_(iOwn) {}

    void vOpen(int iQid, Server s = {}) { queues_[iQid] = Queue{true, std::move(s), 0}; }
    void vRemove(int iQid) { queues_[iQid].bAlive = false; }
    // Sends that fail with EAGAIN (a full queue) before the next goes in.
    void vFullFor(int iQid, int n) { queues_[iQid].iFull = n; }
    // Requests that reached each queue.
    int iReceived(int iQid) const {
        const auto it = got_.find(iQid);
        return it == got_.end() ? 0 : it->second;
    }

    int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool) override {
        auto it = queues_.find(iQid);
        if (it == queues_.end() || !it->second.bAlive) {
            errno = it == queues_.end() ? EINVAL : EIDRM;
            return -1;
        }
        if (it->second.iFull > 0) {
            --it->second.iFull;
            errno = EAGAIN;
            return -1;
        }
        ++got_[iQid];
        if (!it->second.server) return 0;
        ModuleMessage a;
        std::memcpy(&a, m, sizeof(long) + std::min(uLen, MSG_TEXT_MAX));
        if (const std::optional<size_t> n = it->second.server(a, uLen)) own_.push_back({a, *n});
        return 0;
    }
    ssize_t lRecvWithin(int, ModuleMessage* m, size_t uLimit, long lType, int, bool) override {
        for (auto it = own_.begin(); it != own_.end(); ++it) {
            if (lType != 0 && it->m.lType != lType) continue;
            const size_t n = std::min(uLimit, it->uLen);
            std::memcpy(m, &it->m, sizeof(long) + n);
            own_.erase(it);
            return static_cast<ssize_t>(n);
        }
        errno = ETIMEDOUT;
        return -1;
    }
    void vDrop(int, long lType) override {
        own_.erase(std::remove_if(own_.begin(), own_.end(), [&](const Held& h) { return h.m.lType == lType; }),
                   own_.end());
    }
    void vSleepMs(int) override {}
    int iOwnQid() const override { return iOwn_; }
    int32_t lPending(int iQid, int32_t* plCount) override {
        const auto it = queues_.find(iQid);
        if (it == queues_.end() || !it->second.bAlive) return -8;
        *plCount = 0;
        return 0;
    }

private:
    struct Queue {
        bool bAlive = false;
        Server server;
        int iFull = 0;
    };
    struct Held {
        ModuleMessage m;
        size_t uLen;
    };
    int iOwn_;
    std::map<int, Queue> queues_;
    std::map<int, int> got_;
    std::deque<Held> own_;
};

}  // namespace saltrune_test
