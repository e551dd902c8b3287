// A point database served from a thread on a private queue: typed and raw
// reads answered from the values and types set, writes recorded (and
// answered as the point database does).
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <tuple>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/msqid.hpp"
#include "hex_bytes.hpp"

namespace modbus_test {

using saltrune::dbm::PointDescriptor;
using saltrune::dbm::PT_SINT32;


class FakeDbm {
public:
    struct Write {
        long lType;
        int32_t iReplyId;
        int32_t lRtu, lAddress, lCount;
        Bytes abValues;
        Bytes abBlocks;  // every block from the first address on, the end block included
        Bytes abRaw;     // the payload as it came (the first block's values from offset 16)
    };

    FakeDbm() : iQid(msgget(IPC_PRIVATE, IPC_CREAT | 0600)), thread_([this] { vRun(); }) {}
    ~FakeDbm() {
        msgctl(iQid, IPC_RMID, nullptr);
        thread_.join();
    }

    void vSetType(int32_t a, uint32_t t) {
        std::lock_guard<std::mutex> g(mu_);
        types_[a] = t;
    }
    void vSetValue(int32_t a, int32_t v) {
        std::lock_guard<std::mutex> g(mu_);
        values_[a] = v;
    }
    void vRefuseWrites(bool b = true) { refuse_ = b; }
    // Answers only after ms (0: at once).
    void vDelayAnswers(int ms) { delayMs_ = ms; }
    // Takes every message and answers none.
    void vSilent() { silent_ = true; }
    std::vector<Write> aWrites() {
        std::lock_guard<std::mutex> g(mu_);
        return writes_;
    }
    int iMessages() {
        std::lock_guard<std::mutex> g(mu_);
        return messages_;
    }
    // Messages sent without a reply are taken by the thread later: a marker
    // behind them is seen only once they have been counted.
    bool bSynced() {
        ModuleMessage m{};
        m.lType = kSyncType;
        m.iReplyId = -1;
        std::unique_lock<std::mutex> g(mu_);
        const int want = ++syncsSent_;
        g.unlock();
        if (saltrune::iMsgSend(iQid, &m, 16, false) < 0) return false;
        g.lock();
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return syncsSeen_ >= want; });
    }
    // Waits (bounded) until n writes have been taken.
    bool bWaitWrites(size_t n) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return writes_.size() >= n; });
    }

    const int iQid;

private:
    void vRun() {
        ModuleMessage m;
        for (;;) {
            const ssize_t n = saltrune::lMsgRecv(iQid, &m, MSG_TEXT_MAX, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            int32_t w[3];
            std::memcpy(w, m.abData, sizeof w);
            std::unique_lock<std::mutex> g(mu_);
            if (m.lType == kSyncType) {
                ++syncsSeen_;
                cv_.notify_all();
                continue;
            }
            ++messages_;
            if (silent_) continue;
            const int32_t iTo = m.iReplyId;
            size_t uSend = 16;
            m.iReplyId = iQid;
            m.uCmd |= MSG_REPLY;
            if ((m.uCmd & ~MSG_REPLY) == CMD_READ_TYPED) {
                // One slot per point: descriptor (type, address), then its value.
                const int32_t k = w[2] < 1 ? 1 : w[2] > 64 ? 64 : w[2];
                for (int32_t i = 0; i < k; ++i) {
                    const int32_t a = w[1] + i;
                    const uint32_t t = types_.count(a) ? types_[a] : uint32_t{PT_SINT32};
                    const uint32_t d = PointDescriptor::uMake(t, static_cast<uint32_t>(a));
                    const int32_t v = values_.count(a) ? values_[a] : 0;
                    std::memcpy(m.abData + 12 + 8 * i, &d, 4);
                    std::memcpy(m.abData + 16 + 8 * i, &v, 4);
                }
                uSend = 24 + 8 * static_cast<size_t>(k);
            } else if ((m.uCmd & ~MSG_REPLY) == CMD_READ_DATA) {
                for (int32_t i = 0; i < w[2]; ++i) {
                    const int32_t v = values_.count(w[1] + i) ? values_[w[1] + i] : 0;
                    std::memcpy(m.abData + 12 + 4 * i, &v, 4);
                }
                uSend = 20 + 4 * static_cast<size_t>(w[2]);
            } else if ((m.uCmd & ~MSG_REPLY) == CMD_WRITE_DATA) {
                const size_t uValues = static_cast<size_t>(n) >= 36 ? static_cast<size_t>(n) - 36 : 0;
                writes_.push_back({m.lType, iTo, w[0], w[1], w[2], Bytes(m.abData + 12, m.abData + 12 + uValues),
                                   abBlocksOf(m, static_cast<size_t>(n)),
                                   Bytes(m.abData, m.abData + std::min(static_cast<size_t>(n) - 8, sizeof m.abData))});
                cv_.notify_all();
                if (refuse_) {
                    m.uCmd |= MSG_ERROR;
                    int32_t e = 2;
                    std::memcpy(m.abData, &e, 4);
                } else {
                    // As the point database answers: whether a value changed,
                    // the points taken, 0.
                    const Bytes abNew(m.abData + 12, m.abData + 12 + uValues);
                    Bytes& abOld = stored_[{m.lType, w[0], w[1]}];
                    const int32_t lChanged = abOld != abNew ? 1 : 0;
                    abOld = abNew;
                    std::memcpy(m.abData, &lChanged, 4);
                    std::memcpy(m.abData + 4, &w[2], 4);
                    std::memset(m.abData + 8, 0, 4);
                    uSend = 28;
                }
            }
            g.unlock();
            if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
            if (iTo != -1) saltrune::iMsgSend(iTo, &m, uSend, false);
        }
    }

    // The blocks of 4-byte points behind the RTU word, up to and with the end block.
    static Bytes abBlocksOf(const ModuleMessage& m, size_t n) {
        const size_t uEnd = n > 8 ? std::min(n - 8, sizeof m.abData) : 0;
        size_t at = 4;
        while (at + 8 <= uEnd) {
            int32_t c;
            std::memcpy(&c, m.abData + at + 4, 4);
            at += 8;
            if (c <= 0) break;
            at += 4 * static_cast<size_t>(c);
        }
        return Bytes(m.abData + 4, m.abData + std::min(at, uEnd));
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int32_t, uint32_t> types_;
    std::map<int32_t, int32_t> values_;
    std::map<std::tuple<long, int32_t, int32_t>, Bytes> stored_;  // what each write block last carried
    std::vector<Write> writes_;
    static constexpr long kSyncType = 7777;
    int messages_ = 0;
    int syncsSent_ = 0, syncsSeen_ = 0;
    std::atomic<bool> refuse_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> delayMs_{0};
    std::thread thread_;
};

}  // namespace modbus_test
