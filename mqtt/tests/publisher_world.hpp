// A scripted world around the RBE publisher for its unit tests and fuzz
// target: the publisher's own queue, an MQTT client, a point database with
// pending points, a scan scheduler, an RTU task, the channel and the root,
// all the shared scripted servers answering in-process, with a clock that
// moves only when the publisher sleeps.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "io_world.hpp"
#include "publisher.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "saltrune_test/fake_scan.hpp"

namespace rbetest {

inline constexpr int32_t OWN = 10, CLIENT = 20, DBM = 30, SCAN = 40, TASK = 50, ROOT = 60, CHAN = 70;

struct Published {
    std::string sTopic;
    std::vector<uint8_t> payload;
    uint8_t bRetain;
};

using Pending = saltrune_test::PendingPoint;  // the value as the typed reply carries it

class World : public IoWorld<std::vector<uint8_t>> {
public:
    World() : IoWorld(OWN, ROOT, {1800000000, 250000}) {
        port.bWaitsMoveClock = false;  // only the publisher's sleeps move it
        channelNames = {{"DBM", DBM}, {"SCAN", SCAN}, {"Rtu00005", TASK}};
        client.connInfo.abAddress = {10, 0, 0, 9};
        std::memcpy(client.connInfo.acAdaptor, "Ether1", 6);
        client.queueStat.wCapacity = 0;
        task.sAnyName = "Pump5";
        chan.sSystemName = "North";
        root.uSystemNumber = 7;
    }

    // ---- the client
    int16_t wLinkState = 2;
    uint16_t uSessions = 1;
    uint32_t ulEchoLimit = 60000;
    int16_t wBacklog = 0;
    int iClientDepth = 0;
    std::vector<Published> published;
    saltrune_test::FakeMqttClient client;
    // ---- the point database: pending points by address
    std::map<int32_t, Pending> pending;
    saltrune_test::FakeDbmCore dbm_;
    // ---- the scan scheduler, the RTU task, the channel and the root
    int32_t lState = 0;
    saltrune_test::FakeScan scan;
    saltrune_test::FakeRtuTask task;
    saltrune_test::FakeRoot chan, root;
    std::string& sRtuName = task.sAnyName;
    int iTaskDepth = 0;
    std::vector<Sent> taskWrites;
    // ---- the clock set, the client's queue
    std::vector<timeval> clockSets;
    bool bClientMissing = false;  // the client's name not in the root's table
    int& iRecvErrno = port.iRecvErrno;  // every receive fails so when set
    int iClientErrno = 0;         // the client's queue fails so when set (EIDRM: removed)
    bool bClientSendsFail = false;  // ... only its sends, not its depth query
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

    void vSubData(const std::string& sTopic, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p(sTopic.begin(), sTopic.end());
        p.push_back(0);
        p.insert(p.end(), payload.begin(), payload.end());
        vDeliver(2000, CMD_MQ_SUBDATA, CLIENT, p, 13 + sTopic.size() + payload.size());
    }

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        if (removed.count(iQid)) {
            errno = EIDRM;
            return -1;
        }
        if (iQid == CLIENT && iClientErrno) {
            errno = iClientErrno;
            return -1;
        }
        return IoWorld::iSend(iQid, m, uLen, bWait);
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
    int32_t iFindRoot(const char* sName) override {
        const std::string s(sName);
        if (s.rfind("MqttLegacyClient", 0) == 0 || s.rfind("MQttc", 0) == 0) return bClientMissing ? -1 : CLIENT;
        if (s == "Channel01") return CHAN;
        return -1;
    }
    int iSetClock(const timeval& tv) override {
        clockSets.push_back(tv);
        return IoWorld::iSetClock(tv);
    }

    std::vector<std::string> topics() const {
        std::vector<std::string> v;
        for (const Published& p : published) v.push_back(p.sTopic);
        return v;
    }

protected:
    // A publish the client took.
    virtual void vPublished(const saltrune_test::FakeMqttClient::Publish& p) {
        published.push_back({p.sTopic, p.payload, p.bRetain});
    }

private:
    // A request to another queue, served as the module it is; after a
    // restart it answers from its new queue.
    void vServe(const Sent& s) override {
        const auto re = restarted.find(s.iQid);
        if (re == restarted.end()) return vServeAs(s);
        const size_t before = inbox.size();
        Sent as = s;
        as.iQid = re->second;
        vServeAs(as);
        for (size_t k = before; k < inbox.size(); ++k)
            if (std::memcmp(inbox[k].body.data() + 4, &re->second, 4) == 0)
                std::memcpy(inbox[k].body.data() + 4, &s.iQid, 4);
    }
    // The point database answers its RBE requests through the shared fake
    // (others go unanswered): the test's pending points are the ones it
    // holds marked for the class asked.
    void vServeDbm(const Sent& s) { dbm_.vAnswerPending(port, s, pending, DBM); }

    void vServeAs(const Sent& s) {
        if (s.iQid == CLIENT) {
            client.wState = wLinkState;
            client.connInfo.uSessions = uSessions;
            client.connInfo.ulKeepAliveLimit = ulEchoLimit;
            client.queueStat.wUsed = wBacklog;
            const size_t before = client.publishes.size();
            saltrune_test::vServeSent(port, s, CLIENT, client);
            for (size_t k = before; k < client.publishes.size(); ++k) vPublished(client.publishes[k]);
            return;
        }
        if (s.iQid == DBM) return vServeDbm(s);
        if (s.iQid == SCAN && s.uCmd == CMD_NODE_STAT) {
            scan.anyStatus.iState = lState;
            return saltrune_test::vServeSent(port, s, SCAN, scan);
        }
        if (s.iQid == TASK && s.uCmd == CMD_GET_CFG_NAME) return saltrune_test::vServeSent(port, s, TASK, task);
        if (s.iQid == TASK && s.uCmd == CMD_WRITE_DATA) taskWrites.push_back(s);
        if (s.iQid == CHAN && s.uCmd == CMD_GET_CFG_NAME) return saltrune_test::vServeSent(port, s, CHAN, chan);
        if (s.iQid == ROOT && s.uCmd == CMD_GET_SYS_NUMBER) return saltrune_test::vServeSent(port, s, ROOT, root);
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
