// A scripted world for the bridge: a point database and a scan scheduler
// that answer on the bridge's queue, a broker that records what is published,
// files in memory, a clock that only moves when the bridge sleeps.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_scan.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "sparkplug_b.hpp"

namespace spbtest {

namespace dbm = saltrune::dbm;
using saltrune::ByteReader;
using saltrune::ByteWriter;

// iCreateOwnQueue hands this id out. The inbox stands for that queue, so lRecv needs no id.
inline constexpr int32_t OWN_QID = 7001;
inline constexpr int32_t PARENT_QID = 7002;

// A point starts as a 16-bit type with four zero bytes and nothing pending; vSet is what marks a
// change.
struct FakePoint {
    uint32_t uAddr = 0;
    uint32_t uType = dbm::PT_UINT16;
    std::vector<uint8_t> value = std::vector<uint8_t>(4, 0);  // as the item carries it
    bool bPending = false;
};

// One RTU's node in the fake point database (class of the bridge only).
struct FakeNode {
    // vSet keeps the order by sorting. iAnswerRbe depends on it when it names the next pending
    // point, which is simply the first one still pending.
    std::vector<FakePoint> points;  // ascending addresses
    bool bSilent = false;           // never answers
    // The old form: after a full read the next pending descriptor follows
    // the items instead of the end item.
    bool bNextDescriptor = false;
    // With readFrom, one entry per typed read in the order asked, so a test can follow how the
    // bridge pages through the points.
    std::vector<int32_t> readMaxima;  // the maximum of every typed read asked
    std::vector<int32_t> readFrom;    // and the point it was asked from
    // Counts CMD_CHECK_RBE requests, apart from the reads.
    int iChecks = 0;
    saltrune_test::FakeDbmCore core;  // answers the RBE requests

    // The pointer goes into the vector, so it is good only until vSet adds a point.
    FakePoint* pFind(uint32_t a) {
        for (auto& p : points)
            if (p.uAddr == a) return &p;
        return nullptr;
    }
    // Adds the point or updates it, and marks it pending even when the value is the same as
    // before.
    void vSet(uint32_t a, uint32_t type, std::vector<uint8_t> v) {
        FakePoint* p = pFind(a);
        if (!p) {
            points.push_back({a, type, {}, false});
            std::sort(points.begin(), points.end(), [](const FakePoint& x, const FakePoint& y) { return x.uAddr < y.uAddr; });
            // push_back and sort move the elements, so the new one has to be looked up again.
            p = pFind(a);
        }
        p->uType = type;
        p->value = std::move(v);
        p->bPending = true;
    }
    // The word is stored in the machine's byte order: 1 becomes 01 00 00 00 on a little-endian
    // host.
    void vSetWord(uint32_t a, uint32_t type, uint32_t w) {
        std::vector<uint8_t> v(4);
        std::memcpy(v.data(), &w, 4);
        vSet(a, type, v);
    }
};

inline std::vector<uint8_t> vWord(uint32_t w) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &w, 4);
    return v;
}

struct Published {
    std::string sTopic;
    std::vector<uint8_t> bytes;
    int iSubAcked = 0;  // subscriptions the broker had acknowledged by then
};

// One message the parent received, as vTakeLog understood it. For a hex dump sText holds the raw
// bytes and bHex is set.
struct ParentLog {
    int32_t iLevel = 0;
    std::string sText;
    bool bHex = false;
};

// Everything runs in one thread and at once: iSend works out the answer on the spot and puts it in
// the inbox, and the bridge's next lRecv finds it there. A receive that finds nothing can
// therefore report a timeout without waiting. Tests set the public fields beforehand and read the
// recorded ones afterwards.
class FakeIo : public spbridge::BridgeIo {
public:
    // Point databases and scan schedulers (the shared scripted one) by queue id.
    std::map<int32_t, std::map<int32_t, FakeNode>> dbms;  // qid -> RTU -> node
    std::map<int32_t, saltrune_test::FakeScan> scans;
    // The scheduler of q holds the RTU in the state.
    void vScanState(int32_t q, int32_t iRtu, int32_t iState) {
        saltrune::scan::ScanRtuStatus st;
        st.iState = iState;
        scans[q].vRtu(iRtu, st);
    }

    // A database whose replies are given in order, not computed.
    static constexpr int32_t DBM_QID_SCRIPTED = 501;
    // When set, queue 501 is answered from dbmScript, ahead of any node in dbms under the same id.
    bool bScriptDbm = false;
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> dbmScript;

    // The own queue's inbox: replies and scripted requests.
    std::deque<std::pair<ModuleMessage, size_t>> inbox;
    bool bQueueCreated = false;
    bool bQueueRemoved = false;
    // Counts the waiting receives that found nothing; those with bNoWait are left out.
    int iTimeouts = 0;

    // What left the process.
    std::vector<Published> published;
    std::vector<std::string> subscribed;
    std::vector<ParentLog> logs;
    bool bParentFull = false;  // the parent takes nothing: a waiting send lapses
    int iParentWaits = 0;
    // Messages to a queue that is neither the parent, nor a database, nor a scheduler.
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> otherSends;  // (queue, message bytes after type)
    std::vector<size_t> otherSendLens;
    std::string out, err;

    // Broker.
    bool bCreated = false;
    bool bDestroyed = false;
    int iConnectResult = 0;  // what iMqttConnect returns
    int iPublishResult = 0;  // non-zero: every publish fails so (no connection)
    int iConnackResult = 0;  // what the connect callback reports
    // Once set, iMqttLoop reports no further connection result.
    bool bConnackSent = false;
    bool bHoldSubAcks = false;  // the broker never acknowledges a subscription
    int iSubscribes = 0;
    int iSubAcked = 0;
    spbridge::MqttConnectParams connect;
    int iConnects = 0;
    int iLoops = 0;
    // iMqttLoop delivers one of these per call, so three messages take three loops.
    std::deque<Published> toDeliver;
    // Runs at the end of each iMqttLoop, after the acknowledgements and the delivery, so what it
    // queues in toDeliver arrives in the next loop.
    std::function<void(FakeIo&, spbridge::Bridge&)> onLoop;

    // Clock, files, signals.
    time_t tClock = 1700000000;
    uint64_t ullSleptMs = 0;
    std::vector<uint32_t> sleeps;
    std::map<std::string, std::string> files;
    std::map<std::string, mode_t> modes;
    unsigned uSignals = 0;

    // Creates the database and the node if they are missing. From then on the RTU is known and no
    // longer gets ERR_NOT_FOUND.
    FakeNode& node(int32_t dbmQid, int32_t rtu) { return dbms[dbmQid][rtu]; }

    // --------------------------------------------------------- BridgeIo
    bool bMqttCreate(const spbridge::MqttConnectParams&) override {
        bCreated = true;
        return true;
    }
    // The parameters are kept and the attempt is counted even when the result is a failure.
    int iMqttConnect(const spbridge::MqttConnectParams& p) override {
        connect = p;
        ++iConnects;
        return iConnectResult;
    }
    int iMqttPublish(const std::string& t, std::span<const uint8_t> payload, int, bool) override {
        if (iPublishResult != 0) return iPublishResult;
        // Only successful publishes are recorded. The acknowledgement count of that moment goes
        // with each, so a test can check that something was held back until the subscriptions were
        // confirmed.
        published.push_back({t, {payload.begin(), payload.end()}, iSubAcked});
        return 0;
    }
    int iMqttSubscribe(const std::string& t, int, int* mid) override {
        subscribed.push_back(t);
        // Ids run 1, 2, 3 and so on, so iSubscribes is also the last id given and iSubAcked the
        // last one acknowledged.
        if (mid) *mid = ++iSubscribes;
        return 0;
    }
    // Plays the broker in a fixed order: the connection result once, then the outstanding
    // subscription acknowledgements, then at most one message, then the test's hook. Subscriptions
    // made inside vOnConnect are thus acknowledged in the same loop, unless bHoldSubAcks is set.
    int iMqttLoop(spbridge::Bridge& b) override {
        ++iLoops;
        if (!bConnackSent) {
            bConnackSent = true;
            spbridge::vOnConnect(b, iConnackResult);
        }
        // A broker acknowledges subscriptions in the order they were sent.
        static const int granted[] = {0};
        while (!bHoldSubAcks && iSubAcked < iSubscribes) spbridge::vOnSubscribe(b, ++iSubAcked, granted);
        if (!toDeliver.empty()) {
            // Copied and popped before delivery, so the bytes stay valid whatever the handler does
            // to the queue.
            Published p = toDeliver.front();
            toDeliver.pop_front();
            spbridge::vOnMessage(b, p.sTopic.c_str(), p.bytes.data(), static_cast<int>(p.bytes.size()));
        }
        if (onLoop) onLoop(*this, b);
        return 0;
    }
    void vMqttDestroy() override { bDestroyed = true; }

    int32_t iCreateOwnQueue() override {
        bQueueCreated = true;
        return OWN_QID;
    }
    void vRemoveOwnQueue() override {
        // Counts only after a creation. vSetUpRtus sets bQueueCreated itself because it skips
        // start-up.
        if (bQueueCreated) bQueueRemoved = true;
    }

    // Routes by queue id, and the order matters: the parent first, then the script, then
    // databases, schedulers, and last the plain record for the rest.
    int iSend(int32_t q, const ModuleMessage& m, size_t uLen, bool bWait) override {
        if (q == PARENT_QID) {
            if (bParentFull) {
                iParentWaits += bWait ? 1 : 0;
                // The same codes as the real iSend gives for a full queue: ETIMEDOUT after a wait,
                // EAGAIN without one.
                errno = bWait ? ETIMEDOUT : EAGAIN;
                return -1;
            }
            vTakeLog(m, uLen);
            return 0;
        }
        if (bScriptDbm && q == DBM_QID_SCRIPTED) {
            // Replies as scripted, whatever was asked.
            if (dbmScript.empty()) return 0;
            auto [cmd, bytes] = dbmScript.front();
            dbmScript.pop_front();
            vReply(m, cmd, bytes);
            return 0;
        }
        if (dbms.count(q)) return iServeDbm(q, m, uLen);
        if (scans.count(q)) return iServeScan(q, m, uLen);
        // uLen does not include lType, so the copy starts at the command word.
        std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&m.uCmd),
                                   reinterpret_cast<const uint8_t*>(&m.uCmd) + uLen);
        otherSends.push_back({q, bytes});
        otherSendLens.push_back(uLen);
        return 0;
    }

    // UTF-STRING segments: the id handed out (-1: none can be had).
    int32_t iUtfSegmentId = 4711;
    int iUtfSegments = 0, iUtfReleases = 0;
    int32_t iUtfSegment(size_t) override {
        ++iUtfSegments;
        return iUtfSegmentId;
    }
    void vReleaseUtfSegment() override { ++iUtfReleases; }

    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int) override {
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            // Takes the oldest message of exactly this type and leaves the others queued. The
            // special meanings System V gives to zero and negative types are not modelled.
            if (it->first.lType != lType) continue;
            // A longer message is cut to the limit and its rest is lost, as with MSG_NOERROR.
            const size_t n = it->second < uLimit ? it->second : uLimit;
            // sizeof(long) covers lType, which n does not count.
            std::memcpy(&m, &it->first, sizeof(long) + n);
            inbox.erase(it);
            return static_cast<ssize_t>(n);
        }
        if (bNoWait) {
            errno = ENOMSG;
            return -1;
        }
        ++iTimeouts;
        errno = ETIMEDOUT;
        return -1;
    }

    time_t tNow() override { return tClock; }
    void vSleepMs(uint32_t ms) override {
        ullSleptMs += ms;
        sleeps.push_back(ms);
        tClock += 0;  // the clock stays: tests do not depend on it passing
    }
    // Offset 0 here and gmtime_r in bLocalTime go together: results do not depend on the time zone
    // of the machine running the tests.
    void vTimeZone(long& off, int& dst) override {
        off = 0;
        dst = 0;
    }
    bool bLocalTime(time_t t, std::tm& tmOut) override { return gmtime_r(&t, &tmOut) != nullptr; }

    bool bReadFile(const std::string& p, std::string& s, size_t uMax) override {
        auto it = files.find(p);
        // A file over uMax fails with the same ENOENT as a missing one. On failure s keeps its old
        // content.
        if (it == files.end() || it->second.size() > uMax) {
            errno = ENOENT;
            return false;
        }
        s = it->second;
        return true;
    }
    bool bStat(const std::string& p, off_t& size, bool& bRegular) override {
        auto it = files.find(p);
        if (it == files.end()) {
            errno = ENOENT;
            return false;
        }
        size = static_cast<off_t>(it->second.size());
        bRegular = true;
        return true;
    }
    int iWriteFile(const std::string& p, std::string_view t, mode_t mode) override {
        files[p] = std::string(t);
        modes[p] = mode;
        return 0;
    }
    std::FILE* pOpen(const std::string& p, const char*) override {
        auto it = files.find(p);
        if (it == files.end()) return nullptr;
        // The caller gets a temporary copy to close itself; anything written to it does not come
        // back into files.
        std::FILE* f = std::tmpfile();
        if (!f) return nullptr;
        std::fwrite(it->second.data(), 1, it->second.size(), f);
        std::rewind(f);
        return f;
    }
    // A known path is its own real path, and any other gives the empty string, as the real one
    // does on failure.
    std::string sRealPath(const std::string& p) override { return files.count(p) ? p : std::string(); }
    void vOut(std::string_view s) override { out.append(s); }
    void vErr(std::string_view s) override { err.append(s); }
    unsigned uTakeSignals() override {
        // Reading clears the bits, so signals set by a test are seen once.
        const unsigned s = uSignals;
        uSignals = 0;
        return s;
    }

    // --------------------------------------------------------- scripting
    // A request to the bridge on its own queue.
    void vQueueRequest(const ModuleMessage& m, size_t uLen) { inbox.push_back({m, uLen}); }

    // Searches hex dumps as well as log texts, since both are kept in sText.
    bool bLogged(std::string_view needle) const {
        for (const auto& l : logs)
            if (l.sText.find(needle) != std::string::npos) return true;
        return false;
    }
    std::vector<Published> vOn(std::string_view kind) const {
        std::vector<Published> v;
        // The slashes on both sides make the kind match a whole topic level in the middle: DATA
        // does not match /DDATA/, and a topic that ends in the kind is not found.
        for (const auto& p : published)
            if (p.sTopic.find(std::string("/") + std::string(kind) + "/") != std::string::npos) v.push_back(p);
        return v;
    }

private:
    // The request's lType is copied so that lRecv finds the reply under the type the bridge waits
    // for. The payload must fit abData.
    void vReply(const ModuleMessage& req, uint32_t uCmd, std::span<const uint8_t> payload) {
        ModuleMessage r{};
        r.lType = req.lType;
        r.uCmd = uCmd;
        r.iReplyId = 1;
        if (!payload.empty()) std::memcpy(r.abData, payload.data(), payload.size());
        inbox.push_back({r, uSendLen(payload.size())});
    }
    // The error form is the request's command with the reply and error bits added, and the code as
    // the single payload word.
    void vError(const ModuleMessage& req, int32_t code) {
        const auto v = vWord(static_cast<uint32_t>(code));
        vReply(req, req.uCmd | MSG_REPLY | MSG_ERROR, v);
    }

    int iServeScan(int32_t q, const ModuleMessage& m, size_t uLen) {
        ModuleMessage r = m;
        const size_t n = scans[q].uAnswer(r, uLen, q);
        // A length of 0 means the scheduler has nothing to say, and a reply id of -1 that the
        // asker wants no answer; either way the inbox stays as it was.
        if (n && m.iReplyId != -1) inbox.push_back({r, n});
        return 0;
    }

    int iServeDbm(int32_t q, const ModuleMessage& m, size_t uLen) {
        ByteReader r = m.received(uLen);
        // The RTU number is taken as the first word, whatever the command.
        const int32_t rtu = r.i32();
        auto& nodes = dbms[q];
        // Asked with count because the index operator would create the unknown RTU.
        if (!nodes.count(rtu)) {
            vError(m, ERR_NOT_FOUND);
            return 0;
        }
        FakeNode& n = nodes[rtu];
        // The send succeeds and nothing comes back, so the bridge runs into its reply timeout.
        if (n.bSilent) return 0;
        uint8_t buf[4048] = {};
        ByteWriter w(buf, sizeof buf);
        switch (m.uCmd) {
            case CMD_CHECK_RBE: ++n.iChecks; return iAnswerRbe(n, m, uLen);
            case CMD_READ_RBE_TYPED: {
                dbm::RbeReadRequest ask;
                // Parsed from a fresh reader only to note what was asked; iAnswerRbe reads the
                // whole request again for itself.
                ByteReader rq = m.received(uLen);
                ask.bRead(rq);
                n.readMaxima.push_back(ask.iMaximum);
                n.readFrom.push_back(ask.iExpected);
                return iAnswerRbe(n, m, uLen);
            }
            case CMD_CTRL_RBE: return iAnswerRbe(n, m, uLen);
            default: vError(m, ERR_NOT_SUPPORTED); return 0;
        }
    }

    // The node's RBE requests answered through the shared fake over its
    // points, pending ones marked for every class.
    int iAnswerRbe(FakeNode& n, const ModuleMessage& req, size_t uLen) {
        // The points here are the master copy and are loaded into the core before each request, so
        // a test may change them at any time in between.
        for (const FakePoint& p : n.points)
            n.core.vSetRbePoint(static_cast<int32_t>(p.uAddr), p.uType, p.value, p.bPending ? 0xF : 0);
        ModuleMessage m{};
        m.lType = req.lType;
        m.uCmd = req.uCmd;
        m.iReplyId = req.iReplyId;
        // uHave limits the copy to the bytes that really came; the rest of m stays zero.
        std::memcpy(m.abData, req.abData, ModuleMessage::uHave(uLen));
        // The old form fills the whole maximum (the present one stops one
        // short of it) and names the next pending point behind.
        const bool bOld = n.bNextDescriptor && req.uCmd == CMD_READ_RBE_TYPED;
        if (bOld) {
            dbm::RbeReadRequest q;
            ByteReader rq(m.abData, dbm::RbeReadRequest::SIZE);
            q.bRead(rq);
            // A maximum of 10 becomes 11, so the core, which stops one short, fills the 10 the
            // bridge asked for.
            ++q.iMaximum;
            ByteWriter wq(m.abData, dbm::RbeReadRequest::SIZE);
            q.bWrite(wq);
        }
        // The answer replaces the request inside m, so what is still needed from the request is
        // read from req below.
        const size_t uSend = n.core.uAnswer(m, uLen, 1);
        ByteReader r = req.received(uLen);
        r.i32();
        const int32_t cls = r.i32();
        // Takes the core's marks back for the class asked. Without this the next request would
        // load points as pending again that the core had just cleared.
        for (FakePoint& p : n.points) p.bPending = n.core.bMarked(static_cast<int32_t>(p.uAddr), cls);
        size_t uPayload = ModuleMessage::uSent(uSend);
        // Error replies keep their form, as do payloads under 12 bytes. With no point left pending
        // the end item also stays.
        if (bOld && !(m.uCmd & MSG_ERROR) && uPayload >= 12) {
            for (const FakePoint& p : n.points) {
                if (!p.bPending) continue;
                // The last 8 bytes, the end item, give way to a 4-byte descriptor: a payload of 40
                // gets it at offset 32 and ends at 36.
                ByteWriter w(m.abData + uPayload - 8, 8);
                w.u32(dbm::PointDescriptor::uMake(p.uType, p.uAddr));
                uPayload -= 4;
                break;
            }
        }
        vReply(m, m.uCmd, {m.abData, uPayload});
        return 0;
    }

    // Every message to the parent adds one entry. A command other than these three leaves an empty
    // text at level 0, so the size of logs is the number of messages taken.
    void vTakeLog(const ModuleMessage& m, size_t uLen) {
        ParentLog l;
        if (m.uCmd == CMD_SPB_LOG) {
            saltrune::spb::bParseLog(m, uLen, l.iLevel, l.sText);
        } else if (m.uCmd == CMD_SPB_HEXDUMP) {
            std::vector<uint8_t> v;
            saltrune::spb::bParseHexDump(m, uLen, l.iLevel, v);
            l.sText.assign(v.begin(), v.end());
            l.bHex = true;
        } else if (m.uCmd == CMD_SPB_HELLO) {
            l.sText = "HELLO";
        }
        logs.push_back(l);
    }
};

// A decoded metric, for comparisons.
struct Metric {
    // The bHas flags tell a field that was absent from one sent as empty or zero.
    bool bHasName = false;
    std::string sName;
    bool bHasAlias = false;
    uint64_t ullAlias = 0;
    uint32_t uType = 0;
    // Says which value member below was filled; the others keep their defaults.
    uint32_t uWhich = 0;
    uint64_t ullInt = 0;  // int_value or long_value
    float f = 0;
    double d = 0;
    bool bBool = false;
    std::string sText;
    bool bHasTimestamp = false;
};

// When bOk is false the bytes did not decode and the rest holds only defaults.
struct Decoded {
    bool bOk = false;
    bool bHasSeq = false;
    uint64_t ullSeq = 0;
    std::vector<Metric> metrics;
    const Metric* pFind(uint64_t alias) const {
        // bHasAlias is tested too, because a metric without an alias also shows 0 and would be
        // taken for alias 0.
        for (const auto& m : metrics)
            if (m.bHasAlias && m.ullAlias == alias) return &m;
        return nullptr;
    }
};

inline Decoded xDecode(const std::vector<uint8_t>& bytes) {
    Decoded d;
    SpbPayload p{};
    if (!decode_payload(&p, bytes.data(), bytes.size())) return d;
    d.bOk = true;
    d.bHasSeq = p.has_seq;
    d.ullSeq = p.seq;
    for (pb_size_t i = 0; i < p.metrics_count; ++i) {
        const SpbMetric& s = p.metrics[i];
        Metric m;
        m.bHasName = s.name != nullptr;
        // Copied into a std::string, since free_payload below releases the decoder's own strings.
        if (s.name) m.sName = s.name;
        m.bHasAlias = s.has_alias;
        m.ullAlias = s.alias;
        m.uType = s.datatype;
        m.uWhich = s.which_value;
        m.bHasTimestamp = s.has_timestamp;
        // The value is a union, so only the member named by which_value may be read.
        switch (s.which_value) {
            case SPB_VALUE_INT: m.ullInt = s.value.int_value; break;
            case SPB_VALUE_LONG: m.ullInt = s.value.long_value; break;
            case SPB_VALUE_FLOAT: m.f = s.value.float_value; break;
            case SPB_VALUE_DOUBLE: m.d = s.value.double_value; break;
            case SPB_VALUE_BOOLEAN: m.bBool = s.value.boolean_value; break;
            case SPB_VALUE_STRING: m.sText = s.value.string_value ? s.value.string_value : ""; break;
            default: break;
        }
        d.metrics.push_back(m);
    }
    free_payload(&p);
    return d;
}

// A bridge set up as start-up leaves it, without a broker: RTUs on one
// database and one scanner.
inline constexpr int32_t DBM_QID = 501;
// Must differ from the database's id, since iSend looks through the databases first.
inline constexpr int32_t SCAN_QID = 502;
// No fake answers on this queue, so what the bridge sends there ends up in otherSends.
inline constexpr int32_t PROT_QID = 503;

// Fills in by hand what start-up would leave, so publishing and dispatching can be tested without
// a configuration file or a connection.
inline void vSetUpRtus(spbridge::Bridge& b, FakeIo& io, const std::vector<int32_t>& rtus) {
    b.cfg.sGroup = "G";
    b.cfg.sNode = "N";
    b.cfg.iRbeIndex = 1;
    b.cfg.iMsqidParent = PARENT_QID;
    b.iOwnQid = OWN_QID;
    io.bQueueCreated = true;
    b.uNumRtus = rtus.size();
    b.rtus.clear();
    // One default entry follows the real ones and is not counted in uNumRtus: for RTUs 5 and 6 the
    // count is 2 and the vector holds 3.
    b.rtus.resize(rtus.size() + 1);
    for (size_t i = 0; i < rtus.size(); ++i) {
        auto& r = b.rtus[i];
        r.uChan = 1;
        r.uRtu = static_cast<uint16_t>(rtus[i]);
        r.sRtuName = "RTU-" + std::to_string(rtus[i]);
        r.iDbmMSQID = DBM_QID;
        r.iScanMSQID = SCAN_QID;
        r.iProtMSQID = PROT_QID;
        io.vScanState(SCAN_QID, rtus[i], 1);
        // The bare index creates an empty node, so the database knows the RTU before the test
        // gives it any points.
        io.dbms[DBM_QID][rtus[i]];
    }
}

}  // namespace spbtest
