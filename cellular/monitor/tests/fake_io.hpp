// A MonitorIo for tests: the modem as rules (a sent text's prefix and the
// reply it queues), a clock that moves only when the code sleeps, and the
// point-database sends and program runs recorded.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon::test {

struct SentMessage {
    int32_t iQueue;
    long lType;
    uint32_t uCmd;
    int32_t iReplyId;
    std::vector<uint8_t> payload;  // as its send length counts it
};

class FakeIo : public MonitorIo {
public:
    bool bOpen = true;
    std::vector<std::pair<std::string, std::string>> rules;  // sent prefix -> reply
    std::string sWritten;
    std::deque<std::string> pending;  // replies, each handed out in reads of up to uChunk
    size_t uChunk = 64;
    int iReads = 0;
    int iFlushes = 0;
    long lNowUs = 0;
    std::vector<long> sleeps;
    int32_t aDbm[100] = {};
    bool bRoot = true;
    int iSendResult = 0;
    std::vector<SentMessage> sent;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> shells;

    void vOn(std::string sPrefix, std::string sReply) { rules.emplace_back(std::move(sPrefix), std::move(sReply)); }

    bool bPortOpen() const override { return bOpen; }
    void vFlush() override {
        ++iFlushes;
        pending.clear();
    }
    int iWrite(const char* p, size_t n) override {
        const std::string s(p, n);
        sWritten += s;
        for (const auto& r : rules)
            if (s.compare(0, r.first.size(), r.first) == 0) {
                pending.push_back(r.second);
                break;
            }
        return static_cast<int>(n);
    }
    ssize_t lRead(char* p, size_t n) override {
        ++iReads;
        if (pending.empty()) return 0;
        std::string& f = pending.front();
        const size_t k = std::min({n, uChunk, f.size()});
        std::memcpy(p, f.data(), k);
        f.erase(0, k);
        if (f.empty()) pending.pop_front();
        return static_cast<ssize_t>(k);
    }
    void vSleepUs(long us) override {
        sleeps.push_back(us);
        lNowUs += us;
    }
    int iGetClock(timeval* tv) override {
        tv->tv_sec = 1700000000 + lNowUs / 1000000;
        tv->tv_usec = lNowUs % 1000000;
        return 0;
    }
    int iSetClock(const timeval&) override { return 0; }
    int32_t iDbmQueue(int ch) const override { return ch >= 0 && ch < 100 ? aDbm[ch] : 0; }
    bool bRootKnown() const override { return bRoot; }
    int iSendNoWait(int32_t q, const ModuleMessage& m, size_t uLen) override {
        const size_t n = ModuleMessage::uSent(uLen);
        sent.push_back({q, m.lType, m.uCmd, m.iReplyId, std::vector<uint8_t>(m.abData, m.abData + n)});
        return iSendResult;
    }
    ssize_t lExchange(int32_t, ModuleMessage&, size_t) override { return -1; }
    int32_t iOwnQueue() const override { return 77; }
    int iRunProgram(const std::vector<std::string>& argv) override {
        runs.push_back(argv);
        return 0;
    }
    int iRunShell(const std::string& s) override {
        shells.push_back(s);
        return 0;
    }
};

// Little-endian int32 words of a payload.
inline std::vector<int32_t> vWords(const std::vector<uint8_t>& p) {
    std::vector<int32_t> w(p.size() / 4);
    std::memcpy(w.data(), p.data(), w.size() * 4);
    return w;
}

}  // namespace saltrune::cellmon::test
