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

#include "saltrune/clients/dbm_records.hpp"
#include "io_world.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "store_forward.hpp"

namespace snftest {

inline constexpr int32_t OWN = 10, ROOT = 20, CHAN = 30, DBM = 40, SCAN = 50, TASK = 60, WATCHED = 70, SPB = 80,
                         JSON = 90;

using rbetest::Sent;
using Point = saltrune_test::PendingPoint;  // the value as the typed reply carries it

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

class World : public rbetest::IoWorld<std::string>, public snf::SnfExtraIo {
public:
    World() : IoWorld(OWN, ROOT, {1796860800 + 10 * 3600, 250000}) {  // 2026-12-10 10:00:00.250 UTC
        rootNames = {{"Channel01", CHAN}};
        channelNames = {{"DBM", DBM}, {"SCAN", SCAN}, {"Rtu00005", TASK}};
        sChannelName = "North Field";
        sRtuName = "Pump 5";
    }

    // ---- names: the channel's and the RTU task's
    saltrune_test::FakeRoot chan;
    saltrune_test::FakeRtuTask task;
    std::string& sChannelName = chan.sSystemName;
    std::string& sRtuName = task.sAnyName;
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
    // ---- folders, the TCP table
    std::set<std::string> dirs;
    std::vector<saltrune::TcpEntry> tcp;
    bool bTcpReadable = true;
    bool bMkdirFails = false;

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        if (iQid < 0 || iQid == 999) {
            // Recorded, then refused: a queue that does not exist.
            sent.push_back({iQid, m.lType, m.uCmd, m.iReplyId, uLen,
                            std::vector<uint8_t>(m.abData, m.abData + ModuleMessage::uSent(uLen)), {}, bWait});
            errno = EINVAL;
            return -1;
        }
        return IoWorld::iSend(iQid, m, uLen, bWait);
    }

    int iCopyFile(const std::string&, const std::string&) override { return -1; }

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
    void vPoint(int32_t addr, uint32_t type, std::vector<uint8_t> value, bool bGood = true) {
        pending[addr] = Point{type, std::move(value), bGood};
    }

private:
    std::map<int, std::string> handles;
    int iLastHandle = 0;

    void vReply(const Sent& s, int32_t iFrom, uint32_t uCmd, const std::vector<uint8_t>& payload) {
        port.vReply(s, iFrom, uCmd, payload);
    }

    // The point database answers its RBE requests through the shared fake
    // (others go unanswered): the test's pending points are the ones it
    // holds marked for the class asked, a good one with its quality bit.
    void vServeDbm(const Sent& s) {
        dbm_.vRbeReplyCap(uReplyCap);
        dbm_.vAnswerPending(port, s, pending, DBM, true);
    }

    void vServe(const Sent& s) override {
        switch (s.iQid) {
        case CHAN:
            if (s.uCmd == CMD_GET_CFG_NAME) saltrune_test::vServeSent(port, s, CHAN, chan);
            return;
        case TASK:
            if (s.uCmd == CMD_GET_CFG_NAME) saltrune_test::vServeSent(port, s, TASK, task);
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
