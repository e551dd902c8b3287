// A scripted world around the store-and-forward module for its unit tests
// and fuzz target: the module's own queue, the root and a channel process,
// a point database with pending points, an RTU task, the watched process
// and the delivery targets, all answered in-process; files and folders in
// memory; a clock that moves only when the module sleeps or waits; local
// time is UTC.
#pragma once

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "saltrune/dbm_records.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "store_forward.hpp"

namespace snftest {

inline constexpr int32_t OWN = 10, ROOT = 20, CHAN = 30, DBM = 40, SCAN = 50, TASK = 60, WATCHED = 70, SPB = 80,
                         JSON = 90;

struct Sent {
    int32_t iQid;
    long lType;
    uint32_t uCmd;
    int32_t iReply;
    std::vector<uint8_t> payload;  // as counted by the sender
};

struct Point {
    uint32_t uType;
    std::vector<uint8_t> value;  // as the typed reply carries it
    bool bGood = true;
};

inline std::vector<uint8_t> vWords(std::initializer_list<int32_t> w) {
    std::vector<uint8_t> b;
    for (int32_t v : w)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    return b;
}
inline std::vector<uint8_t> vLe(uint64_t v, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
    return b;
}

class World : public rbepub::PublisherIo, public snf::SnfExtraIo {
public:
    // ---- names
    std::map<std::string, int32_t> rootNames{{"Channel01", CHAN}};
    std::map<std::string, int32_t> channelNames{{"DBM", DBM}, {"SCAN", SCAN}, {"Rtu00005", TASK}};
    std::string sChannelName = "North Field";
    std::string sRtuName = "Pump 5";
    // ---- the point database: pending points by address
    std::map<int32_t, Point> pending;
    saltrune_test::FakeDbmCore dbm_;
    size_t uReplyCap = 1000;   // items one typed reply holds at most
    // Set: every typed read is answered with these bytes (the fuzz target's).
    std::vector<uint8_t> rawRead;
    bool bRawRead = false;
    bool bDbmSilent = false;
    // ---- the watched process: its CMD_MOD_STAT answer
    std::vector<uint8_t> watchedReply = vWords({0});
    uint32_t uWatchedCmd = CMD_MOD_STAT | MSG_REPLY;
    bool bWatchedSilent = false;
    // ---- everything sent, the clock, files, programs
    std::vector<Sent> sent;
    std::deque<std::pair<long, std::vector<uint8_t>>> inbox;  // bytes after the type word
    timeval now{1796860800 + 10 * 3600, 250000};                // 2026-12-10 10:00:00.250 UTC
    uint64_t ulSleptMs = 0;
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    std::vector<std::vector<std::string>> programs;
    std::vector<saltrune::TcpEntry> tcp;
    bool bTcpReadable = true;
    bool bMkdirFails = false;
    int iUtfSegments = 0;
    int iEnded = -1000;

    // A message into the module's own queue.
    void vDeliver(long lType, uint32_t uCmd, int32_t iReply, const std::vector<uint8_t>& payload, size_t uLen = 0) {
        std::vector<uint8_t> b(8 + payload.size() + 4, 0);
        std::memcpy(b.data(), &uCmd, 4);
        std::memcpy(b.data() + 4, &iReply, 4);
        if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
        if (uLen) b.resize(uLen, 0);
        inbox.emplace_back(lType, std::move(b));
    }

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool) override {
        Sent s{iQid, m.lType, m.uCmd, m.iReplyId, {}};
        s.payload.assign(m.abData, m.abData + ModuleMessage::uSent(uLen));
        sent.push_back(s);
        if (iQid == OWN) {
            std::vector<uint8_t> b(uLen);
            std::memcpy(b.data(), &m.uCmd, uLen < 8 ? uLen : 8);
            if (uLen > 8) std::memcpy(b.data() + 8, m.abData, uLen - 8);
            inbox.emplace_back(m.lType, std::move(b));
            return 0;
        }
        if (iQid < 0 || iQid == 999) {
            errno = EINVAL;
            return -1;
        }
        vServe(s);
        return 0;
    }

    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) override {
        auto pick = inbox.end();
        for (auto it = inbox.begin(); it != inbox.end(); ++it)
            if (lType == 0 || it->first == lType) {
                pick = it;
                break;
            }
        if (pick == inbox.end()) {
            if (!bNoWait) vSleepMs(static_cast<uint32_t>(iWaitMs));
            errno = bNoWait ? ENOMSG : ETIMEDOUT;
            return -1;
        }
        const size_t n = pick->second.size() < uLimit ? pick->second.size() : uLimit;
        m.lType = pick->first;
        std::memset(&m.uCmd, 0, 8);
        std::memcpy(&m.uCmd, pick->second.data(), n < 8 ? n : 8);
        if (n > 8) std::memcpy(m.abData, pick->second.data() + 8, n - 8);
        inbox.erase(pick);
        return static_cast<ssize_t>(n);
    }

    int iQueueDepth(int32_t) override { return 0; }
    int32_t iRootQid() override { return ROOT; }
    int32_t iFindRoot(const char* sName) override {
        auto it = rootNames.find(sName);
        return it == rootNames.end() ? -1 : it->second;
    }
    int32_t iFindChannel(int iChannel, const char* sName) override {
        if (iChannel != 1) return -1;
        auto it = channelNames.find(sName);
        return it == channelNames.end() ? -1 : it->second;
    }
    timeval tvNow() override { return now; }
    int iSetClock(const timeval& tv) override {
        now = tv;
        return 0;
    }
    void vSleepMs(uint32_t uMs) override {
        ulSleptMs += uMs;
        const uint64_t us = static_cast<uint64_t>(now.tv_usec) + uint64_t{uMs} * 1000;
        now.tv_sec += static_cast<time_t>(us / 1000000);
        now.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    void vSleepUs(uint32_t) override {}
    int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes, mode_t, bool) override {
        files[sPath].assign(bytes.begin(), bytes.end());
        return 0;
    }
    int iCopyFile(const std::string&, const std::string&) override { return -1; }
    bool bFileExists(const std::string& sPath) override { return files.count(sPath) != 0; }
    bool bReadText(const std::string& sPath, std::string& sOut, size_t) override {
        auto it = files.find(sPath);
        if (it == files.end()) return false;
        sOut = it->second;
        return true;
    }
    int iRunProgram(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        return 0;
    }
    int32_t iUtfSegment(size_t) override {
        ++iUtfSegments;
        return 4242;
    }
    void vReleaseUtfSegment() override {}
    void vEnd(int iStatus) override { iEnded = iStatus; }

    // ---- SnfExtraIo: appends go to files whose folder exists
    int iOpenAppend(const std::string& sPath) override {
        const size_t slash = sPath.rfind('/');
        if (sPath.empty() || slash == std::string::npos || !dirs.count(sPath.substr(0, slash))) return -1;
        handles[++iLastHandle] = sPath;
        files[sPath];
        return iLastHandle;
    }
    int iAppend(int h, std::string_view s) override {
        auto it = handles.find(h);
        if (it == handles.end()) return -1;
        files[it->second] += s;
        return 0;
    }
    void vClose(int h) override { handles.erase(h); }
    int iMakeDir(const std::string& sPath) override {
        if (bMkdirFails) return -1;
        dirs.insert(sPath);
        return 0;
    }
    std::vector<std::string> vListDir(const std::string& sDir) override {
        std::vector<std::string> v;
        for (const auto& [p, _] : files)
            if (p.size() > sDir.size() + 1 && p.compare(0, sDir.size() + 1, sDir + "/") == 0 &&
                p.find('/', sDir.size() + 1) == std::string::npos)
                v.push_back(p.substr(sDir.size() + 1));
        return v;  // a map: sorted
    }
    int iUnlink(const std::string& sPath) override { return files.erase(sPath) ? 0 : -1; }
    bool bReadTail(const std::string& sPath, size_t uMax, std::string& sOut) override {
        auto it = files.find(sPath);
        if (it == files.end()) return false;
        sOut = it->second.size() > uMax ? it->second.substr(it->second.size() - uMax) : it->second;
        return true;
    }
    bool bTcpTable(std::vector<saltrune::TcpEntry>& out) override {
        out = tcp;
        return bTcpReadable;
    }
    std::tm tmLocal(time_t t) override {
        std::tm d {};
        gmtime_r(&t, &d);
        return d;
    }

    // ---- views
    std::vector<Sent> sentTo(int32_t iQid, uint32_t uCmd) const {
        std::vector<Sent> v;
        for (const Sent& s : sent)
            if (s.iQid == iQid && s.uCmd == uCmd) v.push_back(s);
        return v;
    }
    void vPoint(int32_t addr, uint32_t type, std::vector<uint8_t> value, bool bGood = true) {
        pending[addr] = Point{type, std::move(value), bGood};
    }

private:
    std::map<int, std::string> handles;
    int iLastHandle = 0;

    void vReply(const Sent& s, int32_t iFrom, uint32_t uCmd, const std::vector<uint8_t>& payload) {
        if (s.iReply != OWN) return;
        vDeliver(s.lType, uCmd, iFrom, payload);
    }

    // The point database answers its RBE requests through the shared fake
    // (others go unanswered): the test's pending points are the ones it
    // holds marked for the class asked, a good one with its quality bit.
    void vServeDbm(const Sent& s) {
        if (s.uCmd != CMD_CHECK_RBE && s.uCmd != CMD_READ_RBE_TYPED && s.uCmd != CMD_CTRL_RBE) return;
        dbm_.vRbeReplyCap(uReplyCap);
        for (auto& [a, p] : dbm_.rbePoints())
            if (!pending.count(a)) p.uMarks = 0;
        for (const auto& [a, p] : pending)
            dbm_.vSetRbePoint(a, p.uType, p.value, 0xF, p.bGood ? saltrune::dbm::DESC_QUALITY : 0);
        ModuleMessage m;
        const size_t uSend = dbm_.uAnswerRecorded(m, s.lType, s.uCmd, s.iReply, s.payload, DBM);
        const int32_t cls = saltrune_test::FakeDbmCore::iRbeClass(s.payload);
        if (cls >= 0)
            for (const auto& [a, p] : dbm_.rbePoints()) {
                if (dbm_.bMarked(a, cls))
                    pending[a] = Point{p.uType, p.abValue, (p.uFlags & saltrune::dbm::DESC_QUALITY) != 0};
                else
                    pending.erase(a);
            }
        vReply(s, DBM, m.uCmd, std::vector<uint8_t>(m.abData, m.abData + ModuleMessage::uSent(uSend)));
    }

    void vServe(const Sent& s) {
        saltrune::ByteReader r(s.payload);
        switch (s.iQid) {
        case CHAN:
            if (s.uCmd == CMD_GET_CFG_NAME) {
                std::vector<uint8_t> p(sChannelName.begin(), sChannelName.end());
                p.push_back(0);
                vReply(s, CHAN, s.uCmd | MSG_REPLY, p);
            }
            return;
        case TASK:
            if (s.uCmd == CMD_GET_CFG_NAME) {
                std::vector<uint8_t> p(sRtuName.begin(), sRtuName.end());
                p.push_back(0);
                vReply(s, TASK, s.uCmd | MSG_REPLY, p);
            }
            return;
        case WATCHED:
            if (s.uCmd == CMD_MOD_STAT && !bWatchedSilent) vReply(s, WATCHED, uWatchedCmd, watchedReply);
            return;
        case DBM: {
            if (bDbmSilent) return;
            if (s.uCmd == CMD_READ_RBE_TYPED && bRawRead) {
                pending.clear();
                return vReply(s, DBM, s.uCmd | MSG_REPLY, rawRead);
            }
            return vServeDbm(s);
        }
        default: return;  // delivery targets take their requests silently
        }
    }
};

}  // namespace snftest
