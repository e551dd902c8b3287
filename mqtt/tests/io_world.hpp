// What every publisher's test world shares behind the publishers' io: the
// module's own queue and the queues it talks to on the shared test port
// (each send seen by the world's vServe), the channel's and the root's
// names, a clock that moves only when the module sleeps (or waits, where
// the world says so), files in memory (Text: their bytes or their text),
// the programs run and the segments taken.
#pragma once

#include <cerrno>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "publisher_io.hpp"
#include "saltrune_test/fake_port.hpp"

namespace rbetest {

using Sent = saltrune_test::FakePort::Sent;

template <class Text>
class IoWorld : public rbepub::PublisherIo {
public:
    IoWorld(int32_t iOwn, int32_t iRoot, timeval tvStart) : port(iOwn), iRoot_(iRoot) {
        port.now = tvStart;
        port.onSend = [this](const Sent& s) {
            if (s.iQid != port.iOwnQid()) vServe(s);
        };
    }
    IoWorld(const IoWorld&) = delete;
    IoWorld& operator=(const IoWorld&) = delete;

    // ---- the own queue, everything sent and the clock
    saltrune_test::FakePort port;
    std::vector<Sent>& sent = port.sent;
    std::deque<saltrune_test::FakePort::Msg>& inbox = port.inbox;
    timeval& now = port.now;
    uint64_t& ulSleptMs = port.ulSleptMs;
    // ---- names, files, programs, segments, the end
    std::map<std::string, int32_t> rootNames;
    std::map<std::string, int32_t> channelNames;  // channel 1's
    std::map<std::string, Text> files;
    std::map<std::string, mode_t> modes;
    std::vector<std::vector<std::string>> programs;
    int iProgramStatus = 0;
    int iUtfSegments = 0, iUtfReleases = 0;
    int32_t iUtfSegmentId = 4242;  // -1: no segment can be had
    int iEnded = -1000;

    // A message into the module's own queue; uLen (the length after the
    // type word) defaults to the payload's with the head.
    void vDeliver(long lType, uint32_t uCmd, int32_t iReply, const std::vector<uint8_t>& payload, size_t uLen = 0) {
        port.vDeliver(lType, uCmd, iReply, payload, uLen);
    }
    std::vector<Sent> sentTo(int32_t iQid) const { return port.sentTo(iQid); }
    std::vector<Sent> sentTo(int32_t iQid, uint32_t uCmd) const { return port.sentTo(iQid, uCmd); }

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        return port.iSend(iQid, &m, uLen, bWait);
    }
    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) override {
        return port.lTake(m, uLimit, lType, bNoWait, iWaitMs);
    }
    int iQueueDepth(int32_t) override { return 0; }
    int32_t iRootQid() override { return iRoot_; }
    int32_t iFindRoot(const char* sName) override { return iFind(rootNames, sName); }
    int32_t iFindChannel(int iChannel, const char* sName) override {
        return iChannel == 1 ? iFind(channelNames, sName) : -1;
    }
    timeval tvNow() override { return now; }
    int iSetClock(const timeval& tv) override {
        now = tv;
        return 0;
    }
    void vSleepMs(uint32_t uMs) override { port.vAdvanceMs(uMs); }
    void vSleepUs(uint32_t) override {}
    int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes, mode_t mode, bool) override {
        files[sPath].assign(bytes.begin(), bytes.end());
        modes[sPath] = mode;
        return 0;
    }
    int iCopyFile(const std::string& sFrom, const std::string& sTo) override {
        auto it = files.find(sFrom);
        if (it == files.end()) return -1;
        files[sTo] = it->second;
        return 0;
    }
    bool bFileExists(const std::string& sPath) override { return files.count(sPath) != 0; }
    int iRemoveFile(const std::string& sPath) override {
        if (files.erase(sPath) != 0) return 0;
        errno = ENOENT;
        return -1;
    }
    bool bReadText(const std::string& sPath, std::string& sOut, size_t) override {
        auto it = files.find(sPath);
        if (it == files.end()) return false;
        sOut.assign(it->second.begin(), it->second.end());
        return true;
    }
    int iRunProgram(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        return iProgramStatus;
    }
    int32_t iUtfSegment(size_t) override {
        ++iUtfSegments;
        return iUtfSegmentId;
    }
    void vReleaseUtfSegment() override { ++iUtfReleases; }
    void vEnd(int iStatus) override { iEnded = iStatus; }

protected:
    // A request to another queue than the own, as it went in.
    virtual void vServe(const Sent&) {}

private:
    static int32_t iFind(const std::map<std::string, int32_t>& names, const char* sName) {
        auto it = names.find(sName);
        return it == names.end() ? -1 : it->second;
    }
    int32_t iRoot_;
};

}  // namespace rbetest
