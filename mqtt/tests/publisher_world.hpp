// A scripted world around the RBE publisher for its unit tests and fuzz
// target: the publisher's own queue, an MQTT client, a point database with
// pending points, a scan scheduler, an RTU task and the root, all answered
// in-process, with a clock that moves only when the publisher sleeps.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "publisher.hpp"
#include "saltrune/dbm_records.hpp"
#include "saltrune/mqtt_client_msgs.hpp"
#include "saltrune_test/fake_dbm.hpp"

namespace rbetest {

inline constexpr int32_t OWN = 10, CLIENT = 20, DBM = 30, SCAN = 40, TASK = 50, ROOT = 60, CHAN = 70;

struct Sent {
    int32_t iQid;
    long lType;
    uint32_t uCmd;
    int32_t iReply;
    std::vector<uint8_t> payload;  // as counted by the sender
};

struct Published {
    std::string sTopic;
    std::vector<uint8_t> payload;
    uint8_t bRetain;
};

struct Pending {
    uint32_t uType;
    std::vector<uint8_t> value;  // as the typed reply carries it
};

class World : public rbepub::PublisherIo {
public:
    // ---- the client
    int16_t wLinkState = 2;
    uint16_t uSessions = 1;
    uint32_t ulEchoLimit = 60000;
    int16_t wBacklog = 0;
    int iClientDepth = 0;
    std::vector<Published> published;
    // ---- the point database: pending points by address
    std::map<int32_t, Pending> pending;
    saltrune_test::FakeDbmCore dbm_;
    // ---- the scan scheduler and the RTU task
    int32_t lState = 0;
    std::string sRtuName = "Pump5";
    int iTaskDepth = 0;
    std::vector<Sent> taskWrites;
    // ---- everything sent, the clock, files, programs
    std::vector<Sent> sent;
    std::deque<std::pair<long, std::vector<uint8_t>>> inbox;  // bytes after the type word
    timeval now{1800000000, 250000};
    uint64_t ulSleptMs = 0;
    std::vector<timeval> clockSets;
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, mode_t> modes;
    std::vector<std::vector<std::string>> programs;
    int iUtfSegments = 0, iUtfReleases = 0;
    int32_t iUtfSegmentId = 4242;  // -1: no segment can be had
    int iEnded = -1000;
    bool bClientMissing = false;  // the client's name not in the root's table
    int iRecvErrno = 0;           // every receive fails so when set
    int iClientErrno = 0;         // the client's queue fails so when set (EIDRM: removed)
    bool bClientSendsFail = false;  // ... only its sends, not its depth query
    std::map<std::string, int32_t> channelNames{{"DBM", DBM}, {"SCAN", SCAN}, {"Rtu00005", TASK}};
    // A channel restart: the old queues removed, the modules back on new
    // ones (new id -> the module it is), their names answering the new ids.
    std::map<int32_t, int32_t> restarted;
    std::map<int32_t, bool> removed;
    int iRestarts = 0;
    void vRestartChannel() {
        for (const int32_t role : {DBM, SCAN, TASK}) removed[iCurrent(role)] = true;
        ++iRestarts;
        for (const int32_t role : {DBM, SCAN, TASK}) restarted[iCurrent(role)] = role;
        channelNames = {{"DBM", iCurrent(DBM)}, {"SCAN", iCurrent(SCAN)}, {"Rtu00005", iCurrent(TASK)}};
    }
    int32_t iCurrent(int32_t role) const { return iRestarts ? role + 100 * iRestarts : role; }

    // A message into the publisher's own queue.
    void vDeliver(long lType, uint32_t uCmd, int32_t iReply, const std::vector<uint8_t>& payload, size_t uLen = 0) {
        std::vector<uint8_t> b(8 + payload.size() + 4, 0);
        std::memcpy(b.data(), &uCmd, 4);
        std::memcpy(b.data() + 4, &iReply, 4);
        if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
        if (uLen) b.resize(uLen, 0);
        inbox.emplace_back(lType, std::move(b));
    }
    void vSubData(const std::string& sTopic, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p(sTopic.begin(), sTopic.end());
        p.push_back(0);
        p.insert(p.end(), payload.begin(), payload.end());
        vDeliver(2000, CMD_MQ_SUBDATA, CLIENT, p, 13 + sTopic.size() + payload.size());
    }

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool) override {
        if (removed.count(iQid)) {
            errno = EIDRM;
            return -1;
        }
        Sent s{iQid, m.lType, m.uCmd, m.iReplyId, {}};
        const size_t n = ModuleMessage::uSent(uLen);
        s.payload.assign(m.abData, m.abData + n);
        if (iQid == CLIENT && iClientErrno) {
            errno = iClientErrno;
            return -1;
        }
        sent.push_back(s);
        if (iQid == OWN) {
            std::vector<uint8_t> b(uLen);
            std::memcpy(b.data(), &m.uCmd, uLen < 8 ? uLen : 8);
            if (uLen > 8) std::memcpy(b.data() + 8, m.abData, uLen - 8);
            inbox.emplace_back(m.lType, std::move(b));
            return 0;
        }
        const auto re = restarted.find(iQid);
        if (re == restarted.end()) {
            vServe(s);
            return 0;
        }
        // Served as the module it is, answering from its new queue.
        const size_t before = inbox.size();
        Sent as = s;
        as.iQid = re->second;
        vServe(as);
        for (size_t k = before; k < inbox.size(); ++k)
            if (std::memcmp(inbox[k].second.data() + 4, &re->second, 4) == 0)
                std::memcpy(inbox[k].second.data() + 4, &iQid, 4);
        return 0;
    }

    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int) override {
        if (iRecvErrno) {
            errno = iRecvErrno;
            return -1;
        }
        auto pick = inbox.end();
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            const bool match = lType == 0 || (lType > 0 && it->first == lType) ||
                               (lType < 0 && it->first <= -lType && (pick == inbox.end() || it->first < pick->first));
            if (!match) continue;
            if (lType >= 0) {
                pick = it;
                break;
            }
            pick = it;
        }
        if (pick == inbox.end()) {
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

    int iQueueDepth(int32_t iQid) override {
        if (iQid == CLIENT && iClientErrno && !bClientSendsFail) {
            errno = iClientErrno;
            return -1;
        }
        if (iQid == CLIENT) return iClientDepth;
        if (removed.count(iQid)) {
            errno = EIDRM;
            return -1;
        }
        if (iQid == TASK || restarted.count(iQid)) return restarted.count(iQid) && restarted.at(iQid) != TASK ? 0 : iTaskDepth;
        if (iQid == OWN) return static_cast<int>(inbox.size());
        return 0;
    }
    int32_t iRootQid() override { return ROOT; }
    int32_t iFindRoot(const char* sName) override {
        const std::string s(sName);
        if (s.rfind("MqttLegacyClient", 0) == 0 || s.rfind("MQttc", 0) == 0) return bClientMissing ? -1 : CLIENT;
        if (s == "Channel01") return CHAN;
        return -1;
    }
    int32_t iFindChannel(int iChannel, const char* sName) override {
        if (iChannel != 1) return -1;
        auto it = channelNames.find(sName);
        return it == channelNames.end() ? -1 : it->second;
    }
    timeval tvNow() override { return now; }
    int iSetClock(const timeval& tv) override {
        clockSets.push_back(tv);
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
    bool bReadText(const std::string& sPath, std::string& sOut, size_t) override {
        auto it = files.find(sPath);
        if (it == files.end()) return false;
        sOut.assign(it->second.begin(), it->second.end());
        return true;
    }
    int iRunProgram(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        return 0;
    }
    int32_t iUtfSegment(size_t) override {
        ++iUtfSegments;
        return iUtfSegmentId;
    }
    void vReleaseUtfSegment() override { ++iUtfReleases; }
    void vEnd(int iStatus) override { iEnded = iStatus; }

    // Requests of one command sent to one queue.
    std::vector<Sent> sentTo(int32_t iQid, uint32_t uCmd) const {
        std::vector<Sent> v;
        for (const Sent& s : sent)
            if (s.iQid == iQid && s.uCmd == uCmd) v.push_back(s);
        return v;
    }
    std::vector<std::string> topics() const {
        std::vector<std::string> v;
        for (const Published& p : published) v.push_back(p.sTopic);
        return v;
    }

private:
    void vReply(const Sent& s, int32_t iFrom, uint32_t uCmd, const std::vector<uint8_t>& payload) {
        if (s.iReply != OWN) return;
        vDeliver(s.lType, uCmd | MSG_REPLY, iFrom, payload);
    }
    static std::vector<uint8_t> vWords(std::initializer_list<int32_t> w) {
        std::vector<uint8_t> b;
        for (int32_t v : w)
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
        return b;
    }

    // The point database answers its RBE requests through the shared fake
    // (others go unanswered): the test's pending points are the ones it
    // holds marked for the class asked.
    void vServeDbm(const Sent& s) {
        if (s.uCmd != CMD_CTRL_RBE && s.uCmd != CMD_CHECK_RBE && s.uCmd != CMD_READ_RBE_TYPED) return;
        for (auto& [a, p] : dbm_.rbePoints())
            if (!pending.count(a)) p.uMarks = 0;
        for (const auto& [a, p] : pending) dbm_.vSetRbePoint(a, p.uType, p.value);
        ModuleMessage m;
        const size_t uSend = dbm_.uAnswerRecorded(m, s.lType, s.uCmd, s.iReply, s.payload, DBM);
        const int32_t cls = saltrune_test::FakeDbmCore::iRbeClass(s.payload);
        if (cls >= 0)
            for (const auto& [a, p] : dbm_.rbePoints()) {
                if (dbm_.bMarked(a, cls))
                    pending[a] = {p.uType, p.abValue};
                else
                    pending.erase(a);
            }
        vReply(s, DBM, m.uCmd, std::vector<uint8_t>(m.abData, m.abData + ModuleMessage::uSent(uSend)));
    }

    void vServe(const Sent& s) {
        saltrune::ByteReader r(s.payload);
        if (s.iQid == CLIENT) {
            switch (s.uCmd) {
                case CMD_MQ_CONN_INFO: {
                    saltrune::MqttConnInfo c;
                    c.wState = wLinkState;
                    c.abAddress = {10, 0, 0, 9};
                    std::memcpy(c.acAdaptor, "Ether1", 6);
                    c.uSessions = uSessions;
                    c.ulKeepAliveLimit = ulEchoLimit;
                    std::vector<uint8_t> p(40, 0);
                    saltrune::ByteWriter w(p.data(), p.size());
                    c.bWrite(w);
                    return vReply(s, CLIENT, s.uCmd, p);
                }
                case CMD_MQ_QUE_STAT:
                    return vReply(s, CLIENT, s.uCmd, vWords({wBacklog}));
                case CMD_MQ_PUBLISH: {
                    saltrune::MqttPublishRequest h;
                    h.bRead(r);
                    const std::string_view t = r.sCString();
                    std::vector<uint8_t> p(h.uLength);
                    r.bBytes(p.data(), p.size());
                    published.push_back({std::string(t), p, h.bRetain});
                    return vReply(s, CLIENT, s.uCmd, vWords({0}));
                }
                default:
                    return vReply(s, CLIENT, s.uCmd, vWords({0x30}));
            }
        }
        if (s.iQid == DBM) return vServeDbm(s);
        if (s.iQid == SCAN && s.uCmd == CMD_NODE_STAT)
            return vReply(s, SCAN, s.uCmd, vWords({r.i32(), lState, 0, 0, 0, 0, 0, 0, 0}));
        if (s.iQid == TASK) {
            if (s.uCmd == CMD_GET_CFG_NAME) {
                std::vector<uint8_t> p(sRtuName.begin(), sRtuName.end());
                p.push_back(0);
                return vReply(s, TASK, s.uCmd, p);
            }
            if (s.uCmd == CMD_WRITE_DATA) taskWrites.push_back(s);
            return;
        }
        if (s.iQid == CHAN && s.uCmd == CMD_GET_CFG_NAME) {
            const char name[] = "North";
            return vReply(s, CHAN, s.uCmd, std::vector<uint8_t>(name, name + sizeof name));
        }
        if (s.iQid == ROOT && s.uCmd == CMD_GET_SYS_NUMBER) return vReply(s, ROOT, s.uCmd, vWords({7}));
    }
};

// A configuration body (after the module header).
inline std::vector<uint8_t> vConfigBody(uint32_t uForm, uint32_t uFlags, uint32_t uPacing = 20,
                                        std::vector<RbeRtuPair> rtus = {{1, 5}}, const char* sState = nullptr) {
    saltrune::MqttRbeConfig c;
    c.head.uSystemNumber = 7;
    std::memcpy(c.head.acSystemName, "GW7", 3);
    c.head.uPacingMs = uPacing;
    std::memcpy(c.head.acHcpId, "HCP1", 4);
    c.head.uTopicType = uForm;
    c.head.uFlags = uFlags;
    c.rtus = std::move(rtus);
    if (sState) {
        c.bStateHost = true;
        std::strncpy(c.acStateHost, sState, sizeof c.acStateHost - 1);
    }
    std::vector<uint8_t> f = c.vFile();
    return std::vector<uint8_t>(f.begin() + 4, f.end());
}

}  // namespace rbetest
